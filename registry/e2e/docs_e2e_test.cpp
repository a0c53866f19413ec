// The API browser of the real registry binary, rendered by a headless Chromium: the page
// must load its scripts and the document from the registry itself and show every
// operation. A screenshot of the rendered page is kept under the build directory.
#include "common/json/json.hpp"
#include "registry/e2e/e2e.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// Status and body of one unauthenticated request.
std::pair<int, std::string> fetch(const std::string& method, const std::string& url) {
  auto a = e2e::Request(method, url);
  return {a.status, a.body};
}

// The browser breaks long paths after each "/" with <wbr> elements (older versions with
// zero-width spaces); neither is part of the path a reader sees.
std::string withoutBreakHints(std::string s) {
  for (const std::string hint : {"<wbr>", "\xE2\x80\x8B"}) {
    for (auto at = s.find(hint); at != std::string::npos; at = s.find(hint, at)) s.erase(at, hint.size());
  }
  return s;
}

// The rendered operation summaries, one "METHOD path" per opblock: the method label as
// shown, and the path both as the data attribute and as the visible text.
std::set<std::string> renderedOperations(const std::string& dom) {
  static const std::string start = "class=\"opblock opblock-";
  std::set<std::string> found;
  for (auto at = dom.find(start); at != std::string::npos;) {
    auto next = dom.find(start, at + start.size());
    std::string block = dom.substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next;
    static const std::string methodTag = "<span class=\"opblock-summary-method\">";
    static const std::string pathTag = "data-path=\"";
    auto m = block.find(methodTag);
    auto p = block.find(pathTag);
    if (m == std::string::npos || p == std::string::npos) continue;
    m += methodTag.size();
    p += pathTag.size();
    std::string method = block.substr(m, block.find('<', m) - m);
    std::string path = block.substr(p, block.find('"', p) - p);
    if (block.find("<span>" + path + "</span>") == std::string::npos) continue;
    found.insert(method + " " + path);
  }
  return found;
}

struct Operation {
  std::string method;  // lower case, as in the document
  std::string path;
};

// The operations of a served Swagger 2.0 document.
std::vector<Operation> operationsOf(const std::string& doc) {
  std::vector<Operation> ops;
  auto v = json::Parse(doc);
  if (!v || !v->is_object()) return ops;
  const auto* paths = v->as_object().if_contains("paths");
  if (!paths || !paths->is_object()) return ops;
  for (const auto& [path, item] : paths->as_object()) {
    if (!item.is_object()) continue;
    for (const auto& [method, op] : item.as_object()) {
      static const std::vector<std::string> verbs = {"get", "put", "post", "delete", "options", "head", "patch"};
      if (std::find(verbs.begin(), verbs.end(), std::string(method)) != verbs.end()) {
        ops.push_back({std::string(method), std::string(path)});
      }
    }
  }
  return ops;
}

class DocsBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reg = new e2e::Registry({.Name = "e2e_docs"}); }
  static void TearDownTestSuite() {
    if (reg && reg->Ok()) EXPECT_EQ(reg->Stop(), 0) << reg->Output();
    delete reg;
    reg = nullptr;
  }

  void SetUp() override {
    if (!e2e::Started(*reg)) GTEST_SKIP();
  }

  static std::string base() { return reg->Base(); }

  struct Run {
    std::optional<int> status;
    std::string out, err;
  };

  // One headless Chromium run against the API browser with its own fresh profile,
  // bounded by timeout(1) and by the wait here.
  static Run chromium(const std::vector<std::string>& extra) {
    testsupport::TempDir profile;
    std::vector<std::string> argv = {"/usr/bin/timeout",
                                     "-k",
                                     "10",
                                     "90",
                                     kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.path(),
                                     "--virtual-time-budget=15000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base() + "/swagger/index.html");
    testsupport::Process p(argv, {}, profile.path());
    Run r;
    r.status = p.Wait(120s);
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
  }

  static void requireChromium() {
    ASSERT_EQ(access(kChromium, X_OK), 0)
        << kChromium << " is missing: install the Debian package chromium (scripts/setup installs it)";
  }

  static inline e2e::Registry* reg = nullptr;
};

TEST_F(DocsBrowser, RendersTheTitleAndEveryOperation) {
  requireChromium();
  auto [docStatus, doc] = fetch("GET", base() + "/swagger/doc.json");
  ASSERT_EQ(docStatus, 200);
  auto ops = operationsOf(doc);
  ASSERT_FALSE(ops.empty()) << doc;

  auto run = chromium({"--dump-dom"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string dom = withoutBreakHints(run.out);
  ASSERT_THAT(dom, HasSubstr("Korvane-Registry-API")) << run.err << "\n" << dom.substr(0, 4000);
  EXPECT_THAT(dom, Not(HasSubstr("Failed to load API definition")));
  EXPECT_THAT(dom, HasSubstr("<span>/v1/servers/{serverId}</span>"));
  EXPECT_THAT(dom, HasSubstr("opblock-summary-method\">GET<"));

  // Every operation of the served document has its own summary line, and nothing else does.
  std::set<std::string> want;
  for (const auto& op : ops) {
    std::string method = op.method;
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    want.insert(method + " " + op.path);
  }
  EXPECT_EQ(renderedOperations(dom), want);
}

TEST_F(DocsBrowser, ScreenshotIsKeptAsAnArtifact) {
  requireChromium();
  std::string shot = testsupport::BuildPath("test-artifacts/swagger-ui.png");
  std::filesystem::create_directories(std::filesystem::path(shot).parent_path());
  std::filesystem::remove(shot);
  auto run = chromium({"--screenshot=" + shot, "--window-size=1280,2000"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(std::filesystem::exists(shot)) << run.err;
  EXPECT_GT(std::filesystem::file_size(shot), 0u);
}

// Every operation the document describes is answered by the running registry: the API
// routes stop at the authentication step (401), never at "no such route" (404).
TEST_F(DocsBrowser, EveryDocumentedOperationIsRoutedByTheBinary) {
  auto [docStatus, doc] = fetch("GET", base() + "/swagger/doc.json");
  ASSERT_EQ(docStatus, 200);
  auto ops = operationsOf(doc);
  ASSERT_FALSE(ops.empty());
  for (const auto& op : ops) {
    SCOPED_TRACE(op.method + " " + op.path);
    std::string path = op.path;
    for (auto at = path.find('{'); at != std::string::npos; at = path.find('{', at)) {
      path.replace(at, path.find('}', at) - at + 1, "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    }
    std::string method = op.method;
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto [status, body] = fetch(method, base() + path);
    if (path.starts_with("/v1/")) {
      EXPECT_EQ(status, 401) << body;
    } else {
      EXPECT_NE(status, 404) << body;
    }
  }
}

}  // namespace
