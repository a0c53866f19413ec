/*
 * Keeps a process-wide registry of named Swagger documents and renders the registry's own document
 * by filling the embedded template from a Spec. The registry is a map behind a shared mutex:
 * Register takes the writer lock and refuses a name that is already taken, while ReadDoc takes the
 * reader lock only to look the document up and renders it after the lock is released. A
 * namespace-scope initializer registers the "swagger" record before main. DocumentedRoutes renders
 * that same record, parses it as JSON, and turns each path operation into a method, a documented
 * path and a router pattern.
 */
#include "registry/docs/docs.hpp"

#include "common/json/json.hpp"
#include "common/text/text.hpp"
#include "registry/docs/assets.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace docs {
namespace {

// JSON string content of s (escaped, without the enclosing quotes).
std::string jsonContent(std::string_view s) {
  // AppendString writes a complete quoted JSON string. Removing the first and last characters
  // leaves only the escaped content: a"b becomes a\"b, ready to sit between the template's own
  // quotes.
  std::string quoted;
  json::AppendString(quoted, s);
  return quoted.substr(1, quoted.size() - 2);
}

// Produces a whole JSON value, brackets included, because the schemes placeholder stands for an
// array. {"https","http"} becomes ["https","http"], and an empty list becomes [].
std::string jsonArray(const std::vector<std::string>& items) {
  json::Writer w;
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
  return w.take();
}

// Strips only spaces and tabs, so a placeholder written as {{ title }} looks up "title".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Placeholder {
  std::string value;
  // An empty value drops the template line that holds the placeholder: Swagger 2.0
  // refuses an empty "host" or "basePath", while leaving them out means what an empty
  // value means (the serving host; paths as written).
  bool dropLineWhenEmpty = false;
};

class DocRegistry {
 public:
  // Refusing null means find never hands out a registered null. A duplicate name fails and keeps
  // the first registration.
  errors::Status add(std::string_view name, std::shared_ptr<const Swagger> doc) {
    if (doc == nullptr) return errors::Fail(errors::New("cannot register an absent document"));
    std::unique_lock lock(mu_);
    if (docs_.contains(name)) {
      return errors::Fail(errors::New(fmt::format("document {} is already registered", text::Quote(name))));
    }
    docs_.emplace(std::string(name), std::move(doc));
    return {};
  }

  // Returns a shared_ptr copy, so the document stays alive after the lock is released and during
  // rendering.
  std::shared_ptr<const Swagger> find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = docs_.find(name);
    return it == docs_.end() ? nullptr : it->second;
  }

 private:
  mutable std::shared_mutex mu_;  // guards docs_
  std::map<std::string, std::shared_ptr<const Swagger>, std::less<>> docs_;
};

// A function-local static is built on first use, so it exists even when registeredAtStart below
// runs before other static initializers.
DocRegistry& registry() {
  static DocRegistry r;
  return r;
}

// Registers the registry's own document before main runs, so that the file server
// finds it under "swagger" whatever order start-up takes.
[[maybe_unused]] const bool registeredAtStart = [] {
  // SwaggerInfo() is a function-local static that lives until exit: no ownership.
  auto st = Register(kInstanceName, std::shared_ptr<const Swagger>(&SwaggerInfo(), [](const Swagger*) {}));
  // Only the success flag is kept. If registration failed, ReadDoc("swagger") reports that no
  // document is registered.
  return st.has_value();
}();

}  // namespace

// Splits the template into lines, each one keeping its newline, and replaces that line's
// placeholders from left to right. A line is copied to the output only if none of its placeholders
// asked for it to be dropped.
errors::Result<std::string> Spec::ReadDoc() const {
  // With an empty delimiter, find would match at the current position every time, and the scan
  // could not move forward.
  if (LeftDelim.empty() || RightDelim.empty()) {
    return errors::Fail(errors::New("failed to read document: empty placeholder delimiters"));
  }
  // Each value is escaped once, here, before any line is scanned. Host and basePath are empty in
  // the registry's record, so the lines holding them disappear from the output.
  const std::map<std::string, Placeholder, std::less<>> values = {
      {"schemes", {jsonArray(Schemes)}},
      {"description", {jsonContent(Description)}},
      {"title", {jsonContent(Title)}},
      {"version", {jsonContent(Version)}},
      {"host", {jsonContent(Host), true}},
      {"basePath", {jsonContent(BasePath), true}},
  };

  std::string out;
  out.reserve(SwaggerTemplate.size() + 256);
  std::string_view rest = SwaggerTemplate;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    // Taking eol + 1 keeps the newline with its line. A dropped line then takes its newline with
    // it, and kept lines are copied byte for byte.
    std::string_view line = rest.substr(0, eol == std::string_view::npos ? rest.size() : eol + 1);
    rest.remove_prefix(line.size());

    std::string filled;
    bool drop = false;
    std::string_view l = line;
    for (;;) {
      size_t open = l.find(LeftDelim);
      if (open == std::string_view::npos) {
        filled.append(l);
        break;
      }
      // The right delimiter is searched for only after the left one, so a "}}" earlier on the line
      // is not taken as the close.
      size_t close = l.find(RightDelim, open + LeftDelim.size());
      if (close == std::string_view::npos) {
        return errors::Fail(errors::New(fmt::format("failed to read document: unclosed placeholder in line {}",
                                                    text::Quote(trim(line)))));
      }
      // The name is what lies between the delimiters, trimmed: {{ nope }} looks up "nope".
      std::string_view name = trim(l.substr(open + LeftDelim.size(), close - open - LeftDelim.size()));
      auto it = values.find(name);
      if (it == values.end()) {
        return errors::Fail(
            errors::New(fmt::format("failed to read document: unknown placeholder {}", text::Quote(name))));
      }
      // The rest of the line is still scanned, so an unknown or unclosed placeholder later on a
      // dropped line is still reported.
      if (it->second.value.empty() && it->second.dropLineWhenEmpty) drop = true;
      filled.append(l.substr(0, open));
      filled.append(it->second.value);
      // Scanning resumes after the right delimiter. Filled values are never scanned again, so a
      // value containing "{{" is written out as text.
      l.remove_prefix(close + RightDelim.size());
    }
    if (!drop) out.append(filled);
  }
  return out;
}

const Spec& SwaggerInfo() {
  static const Spec info = [] {
    Spec s;
    s.Version = "1.0.0";
    s.Host = "";
    s.BasePath = "";
    s.Schemes = {};
    s.Title = "Korvane-Registry-API";
    s.Description = "API for managing MCP server registry such as servers, versions, and configs";
    s.InfoInstanceName = std::string(kInstanceName);
    // If no embedded file has this name, the template stays empty and ReadDoc returns an empty
    // string.
    if (const auto* f = detail::FindEmbedded("doc.json.tmpl")) s.SwaggerTemplate = std::string(f->data());
    return s;
  }();
  return info;
}

errors::Status Register(std::string_view name, std::shared_ptr<const Swagger> doc) {
  return registry().add(name, std::move(doc));
}

errors::Result<std::string> ReadDoc(std::string_view name) {
  auto doc = registry().find(name);
  if (doc == nullptr) {
    return errors::Fail(errors::New(fmt::format("no document registered as {}", text::Quote(name))));
  }
  return doc->ReadDoc();
}

errors::Result<std::vector<DocumentedRoute>> DocumentedRoutes() {
  const Spec& info = SwaggerInfo();
  auto text = info.ReadDoc();
  if (!text) return errors::Fail(text.error());
  auto doc = json::Parse(*text);
  if (!doc) return errors::Fail(errors::Errorf("failed to parse document: {}", doc.error()));
  const auto* root = doc->if_object();
  const auto* paths = root ? root->if_contains("paths") : nullptr;
  if (paths == nullptr || !paths->is_object()) {
    return errors::Fail(errors::New("failed to read document: no \"paths\" object"));
  }

  // Path items can also hold non-operation keys such as "parameters"; only these seven method
  // names count as operations.
  static constexpr std::array<std::string_view, 7> kMethods = {"get", "put", "post", "delete",
                                                                "options", "head", "patch"};
  std::vector<DocumentedRoute> routes;
  for (const auto& [path, item] : paths->get_object()) {
    const auto* ops = item.if_object();
    if (ops == nullptr) continue;
    // Path items list operations in any order; keep the document's.
    for (const auto& [key, op] : *ops) {
      std::string_view method(key.data(), key.size());
      if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) continue;
      DocumentedRoute r;
      r.method = text::ToUpper(method);
      // The record's BasePath is the prefix. For the registry's own empty base path, this leaves
      // the document's paths unchanged.
      r.path = info.BasePath + std::string(path.data(), path.size());
      // "{serverId}" -> ":serverId"
      for (size_t i = 0; i < r.path.size(); ++i) {
        if (r.path[i] == '{') {
          size_t close = r.path.find('}', i);
          // A "{" with no "}" after it ends the conversion, and the pattern keeps only what was
          // converted before it.
          if (close == std::string::npos) break;
          r.routePattern += ':';
          r.routePattern.append(r.path, i + 1, close - i - 1);
          // Jumps to the "}", and the loop's ++i steps past it: "/v1/servers/{serverId}/approve"
          // becomes "/v1/servers/:serverId/approve".
          i = close;
        } else {
          r.routePattern += r.path[i];
        }
      }
      routes.push_back(std::move(r));
    }
  }
  return routes;
}

}  // namespace docs
