// YAML documents whose node graph does not unfold to a finite, small tree: an alias inside
// the node it names (a cycle), nesting past the bound, and aliases of aliases that multiply
// a few lines into billions of values. Each is refused with a message instead of
// overflowing the stack or filling memory; ordinary aliases and deep-enough nesting pass.
#include "common/config/parse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace common::config {
namespace {

using ::testing::HasSubstr;

std::string Nested(int levels) {
  return "a: " + std::string(static_cast<size_t>(levels), '[') + "1" + std::string(static_cast<size_t>(levels), ']') +
         "\n";
}

// Ten aliases of the previous list at each of nine levels: 10^9 values once unfolded.
std::string Laughs() {
  std::string doc = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += (j ? ", " : "") + prev;
    doc += "]\n";
  }
  return doc;
}

TEST(YAMLLimits, DocumentsThatDoNotUnfoldToASmallTreeAreRefused) {
  struct Case {
    const char* name;
    std::string doc;
    const char* message;
  };
  const Case cases[] = {
      // The shape the fuzzer found: the merge key names the mapping it sits in.
      {"alias inside its own node", "base: &b\n  <<: *b\n  host: x\n", "alias inside the node it names"},
      {"alias of its own sequence", "a: &s [1, *s]\n", "alias inside the node it names"},
      {"nesting past the bound", Nested(100), "nested deeper than 64 levels"},
      {"aliases of aliases", Laughs(), "unfolds to more than 65536 values"},
  };
  for (const auto& c : cases) {
    auto m = ParseYAML(c.doc, "bad.yaml");
    ASSERT_FALSE(m) << c.name;
    EXPECT_THAT(m.error().message(), HasSubstr("bad.yaml")) << c.name;
    EXPECT_THAT(m.error().message(), HasSubstr(c.message)) << c.name;
  }
}

TEST(YAMLLimits, OrdinaryAliasesAndNestingWithinTheBoundAreRead) {
  auto m = ParseYAML("base: &b {port: 1}\nserver:\n  <<: *b\n  host: h\ncopy: *b\n" + Nested(60), "ok.yaml");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->contains("server"));
  EXPECT_TRUE(m->contains("copy"));
  EXPECT_TRUE(m->contains("a"));
}

}  // namespace
}  // namespace common::config
