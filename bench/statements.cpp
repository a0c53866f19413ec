// Prints a statement of the query layer as pgbench runs it: comment lines dropped, one
// line, "$1" as pgbench's ":id" variable, a closing semicolon.
//
//   bench_statements Server | SecretTemplate
#include "registry/database/gen/queries.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  const std::map<std::string_view, std::string_view> statements = {
      {"Server", gen::kServer},
      {"SecretTemplate", gen::kSecretTemplate},
  };
  auto it = argc == 2 ? statements.find(argv[1]) : statements.end();
  if (it == statements.end()) {
    std::fprintf(stderr, "usage: bench_statements Server|SecretTemplate\n");
    return 2;
  }
  std::string out;
  std::string_view sql = it->second;
  while (!sql.empty()) {
    auto nl = sql.find('\n');
    std::string_view line = sql.substr(0, nl);
    sql = nl == std::string_view::npos ? std::string_view() : sql.substr(nl + 1);
    auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line.substr(first).starts_with("--")) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  for (auto pos = out.find("$1"); pos != std::string::npos; pos = out.find("$1", pos)) out.replace(pos, 2, ":id");
  std::printf("%s;\n", out.c_str());
  return 0;
}
