// Picks the configuration file for a service and loads it with the environment.
//
//   auto store = common::config::NewConfigLoader("registry", log).Load(path);
//
// The user's file is used when it exists and has a known type; otherwise the
// service's example file "docker/<service>.example.yaml" (relative to the working
// directory); otherwise no file. "MCP_" environment variables are always added.
#pragma once

#include "common/config/config.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/logger.hpp"

#include <memory>
#include <string>

namespace common::config {

class ServiceConfigLoader {
 public:
  ServiceConfigLoader(std::string serviceName, logger::Logger log)
      : serviceName_(std::move(serviceName)), logger_(std::move(log)) {}

  // The loaded store, or "failed to load configuration for <service>: <cause>" when a
  // chosen file cannot be read or parsed. A missing or unusable file only warns.
  errors::Result<std::shared_ptr<Config>> Load(const std::string& userPath) const;

 private:
  std::string serviceName_;
  logger::Logger logger_;
};

ServiceConfigLoader NewConfigLoader(std::string serviceName, logger::Logger log);

}  // namespace common::config
