/*
 * Turns the registry's arguments into a ParseOutcome, which holds either options to run with or an
 * exit, a status and text to print. UsageText supplies the usage that every exit prints.
 */
#include "registry/cli.hpp"

namespace registry {

std::string UsageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -config string\n"
         "    \tPath to configuration file (default \"config/registry.yaml\")\n";
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& program) {
  ParseOutcome out;
  // Every error exits with status 2. The complaint is the first line and the usage follows it.
  auto fail = [&](const std::string& why) {
    out.exit = true;
    out.status = 2;
    out.output = why + "\n" + UsageText(program);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
    if (a == "--") break;
    // Strips one or two dashes; "---config=x" keeps a leading dash in the name and is refused just
    // below.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.exit = true;
      out.status = 0;
      out.output = UsageText(program);
      return out;
    }
    if (name != "config") return fail("flag provided but not defined: -" + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    // A repeated -config keeps the last value.
    out.options.configPath = value;
  }
  return out;
}

}  // namespace registry
