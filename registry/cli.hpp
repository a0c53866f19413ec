// The registry's command line: one option, -config.
#pragma once

#include <string>
#include <vector>

namespace registry {

struct CommandLine {
  std::string configPath = "config/registry.yaml";
};

// What parsing decided: run with the options, or exit with a status after printing.
struct ParseOutcome {
  bool exit = false;
  int status = 0;
  std::string output;  // text for standard error (usage, the parser's complaint)
  CommandLine options;
};

// Accepts -config PATH, -config=PATH, --config PATH, --config=PATH; -h, -help, --help
// print the usage and exit 0; an unknown or malformed option prints the usage and exits 2.
// Parsing stops at the first argument that is not an option, or after "--".
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& program);

std::string UsageText(const std::string& program);

}  // namespace registry
