/*
 * Drives ParseCommandLine through two tables: forms that must run with an expected config path,
 * and help or error forms that must exit with a given status and first output line.
 */
#include "registry/cli.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "config/registry.yaml"},
      {{"-config", "a.yaml"}, "a.yaml"},
      {{"-config=b.yaml"}, "b.yaml"},
      {{"--config", "c.yaml"}, "c.yaml"},
      {{"--config=d.yaml"}, "d.yaml"},
      {{"-config=e.yaml", "extra", "-bogus"}, "e.yaml"},  // parsing stops at the first non-option
      {{"--", "-bogus"}, "config/registry.yaml"},
  };
  // No accepted form may ask to exit; the empty argument list checks the built-in default path.
  for (const auto& c : cases) {
    auto r = registry::ParseCommandLine(c.args, "registry");
    EXPECT_FALSE(r.exit);
    EXPECT_EQ(r.options.configPath, c.want);
  }
}

TEST(CommandLine, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, 0, "Usage of registry:"},
      {{"-help"}, 0, "Usage of registry:"},
      {{"--help"}, 0, "Usage of registry:"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"---config=x"}, 2, "bad flag syntax: ---config=x"},
  };
  for (const auto& c : cases) {
    auto r = registry::ParseCommandLine(c.args, "registry");
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.status, c.status);
    // Only the text before the first newline is compared: the complaint, or the usage heading for
    // help.
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.firstLine);
    // The usage follows in every exit, errors included.
    EXPECT_NE(r.output.find("Path to configuration file"), std::string::npos);
  }
}

}  // namespace
