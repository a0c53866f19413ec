// Telemetry settings, filled from the "telemetry.*" keys.
#pragma once

#include <map>
#include <string>

namespace telemetry {

struct Config {
  std::string ServiceName;
  std::string ServiceVersion;
  std::string Environment;
  bool MetricsEnabled = false;
  std::string MetricsPath;
  bool TracingEnabled = false;
  std::string OTLPEndpoint;
  bool TracingSecure = false;
  bool TracingConsole = false;
  std::map<std::string, std::string> ResourceAttributes;
};

}  // namespace telemetry
