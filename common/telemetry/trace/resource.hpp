// Resource detection: what the process reports about itself with every span.
//
// Attribute keys follow the OpenTelemetry semantic conventions (service.*, host.name,
// os.*, process.*, telemetry.sdk.*).
#pragma once

#include "common/errors/errors.hpp"
#include "common/telemetry/trace/trace.hpp"

#include <functional>
#include <string>
#include <vector>

namespace trace {

// A detector yields attributes or fails; Detect fails with the first failure.
using Detector = std::function<errors::Result<Attributes>()>;

// Runs the detectors in order; a later one wins on equal keys.
errors::Result<Resource> Detect(const std::vector<Detector>& detectors);

// Fixed attributes.
Detector StaticDetector(Attributes attrs);
// OTEL_RESOURCE_ATTRIBUTES ("k1=v1,k2=v2", values percent-decoded) and OTEL_SERVICE_NAME
// (service.name, winning over the list). A malformed list fails.
Detector EnvDetector();
// host.name.
Detector HostDetector();
// os.type and os.description.
Detector OSDetector();
// process.pid, process.executable.name, process.executable.path, process.command_args,
// process.owner, process.runtime.name, process.runtime.version, process.runtime.description.
// Fails when the owner's user id has no name.
Detector ProcessDetector();
// telemetry.sdk.name, telemetry.sdk.language, telemetry.sdk.version.
Detector SDKDetector();

// The resource of the environment variables alone; empty when they are malformed.
Resource EnvironmentResource();

// Parses an OTEL_RESOURCE_ATTRIBUTES value.
errors::Result<Attributes> ParseResourceAttributes(std::string_view value);

// The process owner's name for a user id, or an error when the id has no name.
errors::Result<std::string> UserName(unsigned uid);

inline constexpr std::string_view SDKName = "korvane-telemetry";
inline constexpr std::string_view SDKLanguage = "cpp";
inline constexpr std::string_view SDKVersion = "1.0.0";

}  // namespace trace
