// The registry process: start-up order, serving, and shutdown order.
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/logger/logger.hpp"
#include "registry/config/config.hpp"

#include <functional>
#include <memory>

namespace database {
class Pool;
class Connection;
class StatementTimes;
}  // namespace database
namespace gen {
class Queries;
}  // namespace gen
namespace http {
class Router;
}  // namespace http

namespace registry {

// Owns the process-wide components. Handles that stay empty are skipped by Shutdown.
class RegistryApplication {
 public:
  RegistryApplication(std::shared_ptr<config::Config> cfg, logger::Logger log);
  ~RegistryApplication();

  // Builds the message bus, auth provider, telemetry, service, handler and routes.
  errors::Status initializeServices(const ctx::Context& c);
  // Launches the serving task; fails only when there is no server.
  errors::Status Start();
  // Stops every component that exists, in order; returns the last failure.
  errors::Status Shutdown(const ctx::Context& c);

  std::shared_ptr<config::Config> config;
  logger::Logger logger;
  std::shared_ptr<database::Pool> dbpool;
  // The shared pool's statement times; recorded once telemetry is up.
  std::shared_ptr<database::StatementTimes> statementTimes;
  std::shared_ptr<database::Connection> connection;
  std::shared_ptr<gen::Queries> queries;
  // Called with the router after the registry's own routes are registered; empty in the
  // registry binary. Test builds use it to add routes that exercise failure paths.
  std::function<void(http::Router&)> extraRoutes;

 private:
  struct Components;  // the parts that later start-up steps fill
  std::unique_ptr<Components> parts_;
};

// The program: parses the command line, starts, serves until SIGINT/SIGTERM, shuts down.
int Main(int argc, char** argv);
// The same, with routes added after the registry's own (see extraRoutes).
int Main(int argc, char** argv, std::function<void(http::Router&)> extraRoutes);

}  // namespace registry
