/*
 * Builds a service's configuration store by picking one file and layering the "MCP_" environment
 * on top. Load first tries the caller's path, falling back to "docker/<service>.example.yaml" when
 * that path is empty, fails to stat or gets no file source, and uses no file when the example
 * fails too. Each skipped file only logs a warning; only the store's own Load can make Load fail,
 * and its error is wrapped with the service name.
 */
#include "common/config/loader.hpp"

#include <filesystem>
#include <system_error>

namespace common::config {

namespace {

// The error of an existence test, or none when the path exists.
std::optional<errors::Error> statError(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) return errors::New(fmt::format("stat {}: {}", path, ec.message()));
  // status may report a missing path as type not_found rather than through ec; this case still
  // counts as an error, worded with the standard no-such-file message.
  if (st.type() == std::filesystem::file_type::not_found)
    return errors::New(fmt::format("stat {}: {}", path, std::make_error_code(std::errc::no_such_file_or_directory).message()));
  return std::nullopt;
}

}  // namespace

ServiceConfigLoader NewConfigLoader(std::string serviceName, logger::Logger log) {
  return ServiceConfigLoader(std::move(serviceName), std::move(log));
}

errors::Result<std::shared_ptr<Config>> ServiceConfigLoader::Load(const std::string& userPath) const {
  auto store = NewLayeredConfig();
  // The same service field is attached to every log entry below.
  const auto service = logger::String("service", serviceName_);

  bool haveFile = false;
  if (!userPath.empty()) {
    if (auto err = statError(userPath)) {
      logger_.Warn("User config file not found, falling back to example",
                   {service, logger::String("file", userPath), logger::Err(*err)});
    } else if (auto src = NewFileSource(userPath); !src) {
      logger_.Warn("Failed to load user config file", {service, logger::String("file", userPath), logger::Err(src.error())});
    } else {
      // The file source is registered before the environment source, so environment sections
      // loaded later replace the file's sections.
      store->RegisterSource(*src);
      haveFile = true;
      logger_.Info("Using user configuration file", {service, logger::String("file", userPath)});
    }
  }

  // The example file is tried only when no user file was registered, never both.
  if (!haveFile) {
    std::string example = fmt::format("docker/{}.example.yaml", serviceName_);
    if (auto err = statError(example)) {
      logger_.Warn("Example config file not found", {service, logger::String("file", example), logger::Err(*err)});
    } else if (auto src = NewFileSource(example); !src) {
      logger_.Warn("Failed to load example config file",
                   {service, logger::String("file", example), logger::Err(src.error())});
    } else {
      store->RegisterSource(*src);
      logger_.Info("Using example configuration as default", {service, logger::String("file", example)});
    }
  }

  store->RegisterSource(NewEnvSource("MCP_", "_"));
  logger_.Debug("Registered environment variable source", {service, logger::String("prefix", "MCP_")});

  // Files that exist but cannot be read or parsed fail here, inside the store's Load, not in the
  // checks above.
  if (auto st = store->Load(); !st)
    return errors::Fail(errors::Errorf("failed to load configuration for {}: {}", serviceName_, st.error()));

  logger_.Info("Configuration loaded successfully", {service});
  return std::shared_ptr<Config>(std::move(store));
}

}  // namespace common::config
