// Telemetry settings, filled from the "telemetry.*" keys.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace telemetry {

struct Config {
  std::string ServiceName;
  std::string ServiceVersion;
  std::string Environment;
  bool MetricsEnabled = false;
  std::string MetricsPath;
  // Distinct paths of unrouted requests kept as their own label; unset: the metrics' own
  // bound (see ServiceMetrics::MaxUnmatchedPaths).
  std::optional<std::size_t> MaxUnmatchedPaths;
  bool TracingEnabled = false;
  std::string OTLPEndpoint;
  bool TracingSecure = false;
  bool TracingConsole = false;
  std::map<std::string, std::string> ResourceAttributes;
};

}  // namespace telemetry
