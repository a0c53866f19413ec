// Parsers for configuration files. Keys keep their spelling; the store lower-cases them.
// Error texts name the file and the line (and column where known) but never quote the
// file's content, which may hold secrets.
#pragma once

#include "common/config/value.hpp"
#include "common/errors/errors.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::config {

// A YAML mapping document. Plain scalars resolve as YAML 1.1 types do (ints, floats,
// true/false/yes/no/on/off, null); quoted scalars stay strings; "30s" stays text.
// An empty document is an empty map.
errors::Result<Map> ParseYAML(std::string_view text, std::string_view file);

// A JSON object document. Integers stay ints, other numbers are floats.
errors::Result<Map> ParseJSON(std::string_view text, std::string_view file);

// A dotenv document: NAME=VALUE lines, blank lines and "#" comments, an optional
// "export " before the name, single-quoted (literal) or double-quoted values (with
// \n \t \" \\ escapes), and " #" comments after unquoted values. Pairs in file order.
errors::Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text,
                                                                            std::string_view file);

}  // namespace common::config
