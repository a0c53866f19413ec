/*
 * Checks the served Swagger document and the document registry around it: the registration record,
 * template filling and its errors, registration and lookup, each documented operation against a
 * fixed table, response schemas, definitions against the records' JSON field lists, and the routes
 * derived from the paths. Most tests parse what docs::ReadDoc() serves, so they check the same
 * text clients receive. The validator tests write the document to a temporary file and run a
 * Swagger 2.0 validator with Node.js through popen; its paths come from REGISTRY_DOCS_NODE and
 * REGISTRY_DOCS_VALIDATOR.
 */
#include "registry/docs/docs.hpp"

#include "common/json/json.hpp"
#include "common/vault/vault.hpp"
#include "registry/model/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// A read or parse failure is recorded as a test failure instead of aborting. A failed read parses
// "null", and a failed parse returns an empty Value, so the caller's own assertions then show what
// is missing.
json::Value parseServed() {
  auto text = docs::ReadDoc();
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message());
  auto v = json::Parse(text ? *text : "null");
  EXPECT_TRUE(v.has_value());
  return v ? *v : json::Value();
}

// Keeps the object's member order, which lets ElementsAre check the document's member order.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.emplace_back(k);
  return keys;
}

std::string str(const json::Value& v) { return std::string(v.as_string()); }

// The JSON keys a record declares, in declaration order.
template <class T>
std::vector<std::string> fieldNames() {
  // jsonFields() yields a tuple of field descriptors; std::apply unpacks it and collects each
  // descriptor's name in declaration order.
  return std::apply([](const auto&... f) { return std::vector<std::string>{std::string(f.name)...}; },
                    T::jsonFields());
}

// The expected top-level order follows the template, minus the host and basePath lines, which are
// dropped because the record leaves them empty.
TEST(SwaggerDocument, ServedDocumentCarriesTheRegisteredValues) {
  json::Value doc = parseServed();
  ASSERT_TRUE(doc.is_object());
  EXPECT_THAT(keysOf(doc), ElementsAre("schemes", "swagger", "info", "paths", "definitions", "securityDefinitions"))
      << "empty host and base path are left out; the rest keeps its order";
  EXPECT_EQ(str(doc.at("swagger")), "2.0");
  ASSERT_TRUE(doc.at("schemes").is_array());
  // Empty Schemes still renders as [], because the schemes line is never dropped.
  EXPECT_TRUE(doc.at("schemes").as_array().empty());

  const auto& info = doc.at("info");
  EXPECT_THAT(keysOf(info), ElementsAre("description", "title", "termsOfService", "contact", "license", "version"));
  EXPECT_EQ(str(info.at("title")), "Korvane-Registry-API");
  EXPECT_EQ(str(info.at("description")),
            "API for managing MCP server registry such as servers, versions, and configs");
  EXPECT_EQ(str(info.at("version")), "1.0.0");
  EXPECT_FALSE(str(info.at("license").at("name")).empty());

  const auto& bearer = doc.at("securityDefinitions").at("BearerAuth");
  EXPECT_EQ(str(bearer.at("type")), "apiKey");
  EXPECT_EQ(str(bearer.at("in")), "header");
  EXPECT_EQ(str(bearer.at("name")), "Authorization");
  EXPECT_THAT(str(bearer.at("description")), ::testing::HasSubstr("\"Bearer \" followed by a JWT"));
}

TEST(SwaggerDocument, RegistrationRecord) {
  const docs::Spec& info = docs::SwaggerInfo();
  EXPECT_EQ(info.Version, "1.0.0");
  EXPECT_EQ(info.Host, "");
  EXPECT_EQ(info.BasePath, "");
  EXPECT_TRUE(info.Schemes.empty());
  EXPECT_EQ(info.Title, "Korvane-Registry-API");
  EXPECT_EQ(info.InstanceName(), "swagger");
  EXPECT_EQ(info.LeftDelim, "{{");
  EXPECT_EQ(info.RightDelim, "}}");
  // The record holds the template unfilled; placeholders are replaced only when the document is
  // read.
  EXPECT_NE(info.SwaggerTemplate.find("{{title}}"), std::string::npos) << "the embedded template is the raw one";
}

// Starting from the real record fills the real template. The non-empty host and base path keep the
// two lines the served document drops.
TEST(SwaggerDocument, FillsEveryPlaceholderFromTheRecord) {
  docs::Spec s = docs::SwaggerInfo();
  s.Host = "registry.internal:8080";
  s.BasePath = "/api";
  s.Schemes = {"https", "http"};
  s.Title = "T \"quoted\"";
  s.Description = "line one\nline <two> & \\ three";
  s.Version = "2.3.4";
  auto text = s.ReadDoc();
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(text->find("{{"), std::string::npos);
  EXPECT_NE(text->find("line \\u003ctwo\\u003e \\u0026"), std::string::npos) << "escaped for a JSON string";

  auto doc = json::Parse(*text);
  ASSERT_TRUE(doc.has_value()) << "a filled document is JSON whatever the values hold";
  // Host and basePath appear where the template places them, between info and paths.
  EXPECT_THAT(keysOf(*doc), ElementsAre("schemes", "swagger", "info", "host", "basePath", "paths", "definitions",
                                        "securityDefinitions"));
  EXPECT_EQ(json::Marshal(doc->at("schemes")), R"(["https","http"])");
  EXPECT_EQ(str(doc->at("host")), "registry.internal:8080");
  EXPECT_EQ(str(doc->at("basePath")), "/api");
  EXPECT_EQ(str(doc->at("info").at("title")), s.Title);
  EXPECT_EQ(str(doc->at("info").at("description")), s.Description);
  EXPECT_EQ(str(doc->at("info").at("version")), "2.3.4");
}

TEST(SwaggerDocument, TemplateErrorsAndOtherDelimiters) {
  docs::Spec s;
  s.Title = "x";
  // The spaces inside the delimiters are trimmed, so the error quotes the bare name "nope".
  s.SwaggerTemplate = "{\"a\": \"{{ nope }}\"}";
  auto unknown = s.ReadDoc();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().message(), ::testing::HasSubstr("unknown placeholder \"nope\""));

  // "{{" opens on the first line, but no "}}" follows on that line. Each line is scanned on its
  // own, so nothing on a later line could close it.
  s.SwaggerTemplate = "{\"a\": \"{{title\"}\n}";
  auto unclosed = s.ReadDoc();
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_THAT(unclosed.error().message(), ::testing::HasSubstr("unclosed placeholder"));

  s.LeftDelim = "[[";
  s.RightDelim = "]]";
  // With [[ and ]] as delimiters, {{title}} is plain text and is copied unchanged.
  s.SwaggerTemplate = "{\"t\": \"[[ title ]]\", \"keep\": \"{{title}}\"}";
  auto other = s.ReadDoc();
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(*other, "{\"t\": \"x\", \"keep\": \"{{title}}\"}");
}

// The registry is process-wide, and names cannot be removed, so this test uses names that no other
// test registers.
TEST(SwaggerDocument, DocumentRegistry) {
  EXPECT_TRUE(docs::ReadDoc("swagger").has_value()) << "registered before main";
  // A second registration under "swagger" is refused, and the document registered before main
  // stays in place.
  auto dup = docs::Register("swagger", std::make_shared<docs::Spec>());
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error().message(), ::testing::HasSubstr("already registered"));

  auto missing = docs::ReadDoc("docs-test-unknown");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("no document registered"));

  auto own = std::make_shared<docs::Spec>();
  own->Title = "Other";
  // A one-line template of the caller's own choosing is filled the same way as the embedded one.
  own->SwaggerTemplate = "{\"title\":\"{{title}}\"}";
  ASSERT_TRUE(docs::Register("docs-test-other", own).has_value());
  auto read = docs::ReadDoc("docs-test-other");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "{\"title\":\"Other\"}");
}

// One row per documented operation: what clients read in the browser.
struct OperationRow {
  std::string method;  // lower case, as in the document
  std::string path;
  std::string tag;
  std::string summary;
  std::string description;
  std::vector<std::string> parameters;  // "in:name" plus "!" when required
  std::vector<std::string> statuses;
  // secured means the operation requires BearerAuth. consumesJSON and producesJSON mean it
  // declares application/json for the request and for the answer.
  bool secured;
  bool consumesJSON;
  bool producesJSON;
};

// One row per operation in the served document: the same sixteen method and path pairs that the
// DocumentedRoutes test lists.
const std::vector<OperationRow>& operationTable() {
  static const std::vector<OperationRow> rows = {
      {"get", "/health", "health", "Health check", "Basic liveness check for load balancers and orchestrators", {},
       {"200"}, false, false, false},
      {"get", "/ready", "health", "Readiness check",
       "Readiness check for load balancers: 200 OK when a pooled PostgreSQL connection answers and the Redis event "
       "bus passed its health check; 503 with the reason naming the dependency that failed (\"database "
       "unavailable: ...\", \"redis unavailable: ...\"). Answered from the last check, made at most once a second.",
       {}, {"200", "503"}, false, false, false},
      {"post", "/v1/publish", "servers", "Publish MCP server (MCP-compatible endpoint)",
       "Publish a new MCP server entry to the registry (MCP spec compatible)", {"body:server!"},
       {"201", "400", "401", "500"}, true, true, true},
      {"get", "/v1/groups", "groups", "List available server groups",
       "Get list of available groups for server assignment, combining predefined and existing groups", {},
       {"200", "500"}, true, false, true},
      {"get", "/v1/registry/search", "registry-proxy", "Search MCP registry",
       "Proxy search requests to any MCP registry with registry URL as parameter",
       {"query:registry_url!", "query:search", "query:limit"}, {"200", "400", "500"}, true, false, true},
      {"post", "/v1/secrets/templates", "secrets", "Create secret template",
       "Create a new secret template for an MCP server", {"body:request!"}, {"201", "400", "401", "500"}, true, true,
       true},
      {"get", "/v1/secrets/templates/{serverId}", "secrets", "Get secret template",
       "Get a secret template for an MCP server", {"path:serverId!"}, {"200", "401", "404", "500"}, true, false,
       true},
      {"delete", "/v1/secrets/templates/{serverId}", "secrets", "Delete secret template",
       "Delete a secret template for an MCP server", {"path:serverId!"}, {"204", "401", "404", "500"}, true, false,
       false},
      {"get", "/v1/servers", "servers", "List servers with execution configuration",
       "Get a paginated list of MCP servers with their latest version and execution config",
       {"query:search", "query:limit", "query:offset"}, {"200", "400", "500"}, true, false, true},
      {"post", "/v1/servers", "servers", "Create a new server", "Create a new MCP server with enhanced validation",
       {"body:server!"}, {"201", "400", "401", "500"}, true, true, true},
      {"get", "/v1/servers/{serverId}", "servers", "Get a server by ID", "Get a single MCP server by its ID",
       {"path:serverId!"}, {"200", "400", "404", "500"}, true, false, true},
      {"put", "/v1/servers/{serverId}", "servers", "Update a server",
       "Update an existing MCP server by ID with enhanced validation", {"path:serverId!", "body:server!"},
       {"200", "400", "401", "404", "500"}, true, true, true},
      {"delete", "/v1/servers/{serverId}", "servers", "Delete a server", "Delete a server by ID",
       {"path:serverId!"}, {"200", "400", "401", "500"}, true, false, true},
      {"post", "/v1/servers/{serverId}/approve", "servers", "Approve or Reject a server",
       "Handles server approval or rejection based on the URL path", {"path:serverId!", "body:request!"},
       {"200", "400", "401", "404", "500"}, true, true, true},
      {"post", "/v1/servers/{serverId}/reject", "servers", "Approve or Reject a server",
       "Handles server approval or rejection based on the URL path", {"path:serverId!", "body:request!"},
       {"200", "400", "401", "404", "500"}, true, true, true},
      {"post", "/v1/servers/{serverId}/deploy", "servers", "Redeploy an approved server",
       "Ask for a fresh deployment of an approved MCP server. The entry must be approved; the answer holds the "
       "entry as it was before the request. No request body is read.",
       {"path:serverId!"}, {"200", "400", "401", "404", "500"}, true, false, true},
  };
  return rows;
}

// Walks from the table to the document, checking each row's tags, texts, parameters, statuses,
// security and media types.
TEST(SwaggerDocument, EveryOperationAsListed) {
  json::Value doc = parseServed();
  const auto& paths = doc.at("paths");
  for (const auto& row : operationTable()) {
    SCOPED_TRACE(row.method + " " + row.path);
    const auto* item = paths.as_object().if_contains(row.path);
    ASSERT_NE(item, nullptr);
    const auto* op = item->as_object().if_contains(row.method);
    ASSERT_NE(op, nullptr);
    // Each operation carries exactly one tag.
    EXPECT_EQ(json::Marshal(op->at("tags")), "[\"" + row.tag + "\"]");
    EXPECT_EQ(str(op->at("summary")), row.summary);
    EXPECT_EQ(str(op->at("description")), row.description);

    std::vector<std::string> params;
    if (const auto* ps = op->as_object().if_contains("parameters")) {
      for (const auto& p : ps->as_array()) {
        // A parameter without "required" counts as optional.
        bool required = p.as_object().contains("required") && p.at("required").as_bool();
        params.push_back(str(p.at("in")) + ":" + str(p.at("name")) + (required ? "!" : ""));
      }
    }
    // Compared in order, so the document's parameter order is part of what is checked.
    EXPECT_EQ(params, row.parameters);

    // Only the set of status codes is compared; their order in the document is free.
    EXPECT_THAT(keysOf(op->at("responses")), UnorderedElementsAreArray(row.statuses));
    if (row.secured) {
      EXPECT_EQ(json::Marshal(op->at("security")), R"([{"BearerAuth":[]}])");
    } else {
      EXPECT_FALSE(op->as_object().contains("security"));
    }
    EXPECT_EQ(op->as_object().contains("consumes"), row.consumesJSON);
    if (row.consumesJSON) {
      EXPECT_EQ(json::Marshal(op->at("consumes")), R"(["application/json"])");
    }
    if (row.producesJSON) {
      EXPECT_EQ(json::Marshal(op->at("produces")), R"(["application/json"])");
    } else if (row.path == "/health" || row.path == "/ready") {
      EXPECT_EQ(json::Marshal(op->at("produces")), R"(["text/plain"])");
    } else {
      EXPECT_FALSE(op->as_object().contains("produces"));
    }
  }
}

TEST(SwaggerDocument, BodiesAndErrorsUseTheRecordsAndEnvelope) {
  json::Value doc = parseServed();
  const auto& paths = doc.at("paths");
  auto schemaOf = [&](const std::string& path, const std::string& method, const std::string& status) {
    return json::Marshal(paths.at(path).at(method).at("responses").at(status).at("schema"));
  };
  // Free-form values marshal with sorted keys.
  const std::string envelopeWithServer =
      R"({"allOf":[{"$ref":"#/definitions/model.Response"},{"properties":{"data":{"$ref":"#/definitions/model.Server"}},"type":"object"}]})";
  // Single-server answers combine the Response envelope and a data member holding model.Server
  // through allOf.
  EXPECT_EQ(schemaOf("/v1/servers/{serverId}", "get", "200"), envelopeWithServer);
  EXPECT_EQ(schemaOf("/v1/servers", "post", "201"), envelopeWithServer);
  EXPECT_EQ(schemaOf("/v1/servers/{serverId}/approve", "post", "200"), envelopeWithServer);
  // The list answer uses the same envelope, with data as an array of model.Server.
  EXPECT_EQ(
      schemaOf("/v1/servers", "get", "200"),
      R"({"allOf":[{"$ref":"#/definitions/model.Response"},{"properties":{"data":{"items":{"$ref":"#/definitions/model.Server"},"type":"array"}},"type":"object"}]})");
  EXPECT_EQ(schemaOf("/v1/secrets/templates/{serverId}", "get", "200"),
            R"({"$ref":"#/definitions/vault.SecretTemplate"})");
  EXPECT_EQ(schemaOf("/health", "get", "200"), R"({"type":"string"})");
  // The probes answer plain text, failures included.
  EXPECT_EQ(schemaOf("/ready", "get", "200"), R"({"type":"string"})");
  EXPECT_EQ(schemaOf("/ready", "get", "503"), R"({"type":"string"})");

  // Every error answer of the JSON API is the envelope.
  for (const auto& [path, item] : paths.as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      const auto* produces = op.as_object().if_contains("produces");
      // The plain-text probes are skipped because their 503 answer is a string, not the envelope.
      if (produces && json::Marshal(*produces) == R"(["text/plain"])") continue;
      for (const auto& [status, resp] : op.at("responses").as_object()) {
        // Three characters starting at '4' or higher select the 4xx and 5xx codes.
        if (status.size() == 3 && status[0] >= '4') {
          SCOPED_TRACE(std::string(method) + " " + std::string(path) + " " + std::string(status));
          EXPECT_EQ(json::Marshal(resp.at("schema")), R"({"$ref":"#/definitions/model.Response"})");
        }
      }
    }
  }

  // Limits published for the server records.
  const auto& server = doc.at("definitions").at("model.Server");
  // Both records require name and protocol_version, in that order.
  EXPECT_EQ(json::Marshal(server.at("required")), R"(["name","protocol_version"])");
  EXPECT_EQ(server.at("properties").at("name").at("minLength").as_int64(), 1);
  EXPECT_EQ(server.at("properties").at("name").at("maxLength").as_int64(), 100);
  EXPECT_EQ(server.at("properties").at("description").at("maxLength").as_int64(), 1000);
  const auto& create = doc.at("definitions").at("model.CreateServerRequest");
  EXPECT_EQ(json::Marshal(create.at("required")), R"(["name","protocol_version"])");
  // The create request allows a longer name (255) than the server record (100); both cap the
  // description at 1000.
  EXPECT_EQ(create.at("properties").at("name").at("maxLength").as_int64(), 255);
  EXPECT_EQ(create.at("properties").at("description").at("maxLength").as_int64(), 1000);
  EXPECT_EQ(str(doc.at("definitions").at("model.ServerApprovalRequest").at("properties").at("environment").at(
                "description")),
            "Target environment for deployment");
}

// Compares each definition's property names with the JSON fields of the matching record, so a
// field added to a record without updating the document fails here.
TEST(SwaggerDocument, DefinitionsMatchTheRecordsClientsExchange) {
  json::Value doc = parseServed();
  const auto& defs = doc.at("definitions");
  auto members = [&](const std::string& name) { return keysOf(defs.at(name).at("properties")); };

  // The wire records: the definitions must not drift from what the registry writes.
  EXPECT_EQ(members("model.Server"), fieldNames<model::Server>());
  EXPECT_EQ(members("model.Package"), fieldNames<model::Package>());
  EXPECT_EQ(members("model.Argument"), fieldNames<model::Argument>());
  EXPECT_EQ(members("model.KeyValueInput"), fieldNames<model::KeyValueInput>());
  EXPECT_EQ(members("model.Metadata"), fieldNames<model::Metadata>());
  EXPECT_EQ(members("model.ServerApprovalRequest"), fieldNames<model::ServerApprovalRequest>());
  EXPECT_EQ(members("vault.SecretTemplate"), fieldNames<vault::SecretTemplate>());
  EXPECT_EQ(members("vault.SecretSpec"), fieldNames<vault::SecretSpec>());
  EXPECT_EQ(members("vault.SecretInjection"), fieldNames<vault::SecretInjection>());

  // These definitions are compared with literal lists of names instead of a record's field list.
  EXPECT_THAT(members("model.CreateServerRequest"), ElementsAre("name", "description", "groups", "protocol_version"));
  EXPECT_THAT(members("model.Response"), ElementsAre("success", "data", "metadata", "error"));
  EXPECT_EQ(json::Marshal(defs.at("model.Response").at("properties").at("error")),
            R"({"$ref":"#/definitions/model.APIError"})");
  EXPECT_THAT(members("model.APIError"),
              ElementsAre("type", "message", "request_id", "trace_id", "details", "field_errors"));
  // The full set of definitions, in any order, so adding or removing a definition means updating
  // this list.
  EXPECT_THAT(keysOf(defs), UnorderedElementsAreArray({"model.APIError", "model.Argument", "model.CreateServerRequest",
                                                       "model.KeyValueInput", "model.Metadata", "model.Package",
                                                       "model.Response", "model.Server", "model.ServerApprovalRequest",
                                                       "vault.SecretInjection", "vault.SecretSpec",
                                                       "vault.SecretTemplate"}));
}

TEST(SwaggerDocument, DocumentedRoutes) {
  auto routes = docs::DocumentedRoutes();
  ASSERT_TRUE(routes.has_value()) << routes.error().message();
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& r : *routes) got.emplace_back(r.method, r.path, r.routePattern);
  // Compared without order, since DocumentedRoutes follows the document's order, which this test
  // does not fix.
  EXPECT_THAT(got, UnorderedElementsAreArray(std::vector<std::tuple<std::string, std::string, std::string>>{
                       {"GET", "/health", "/health"},
                       {"GET", "/ready", "/ready"},
                       {"POST", "/v1/publish", "/v1/publish"},
                       {"POST", "/v1/servers", "/v1/servers"},
                       {"GET", "/v1/servers", "/v1/servers"},
                       {"GET", "/v1/servers/{serverId}", "/v1/servers/:serverId"},
                       {"PUT", "/v1/servers/{serverId}", "/v1/servers/:serverId"},
                       {"DELETE", "/v1/servers/{serverId}", "/v1/servers/:serverId"},
                       {"POST", "/v1/servers/{serverId}/approve", "/v1/servers/:serverId/approve"},
                       {"POST", "/v1/servers/{serverId}/reject", "/v1/servers/:serverId/reject"},
                       {"POST", "/v1/servers/{serverId}/deploy", "/v1/servers/:serverId/deploy"},
                       {"POST", "/v1/secrets/templates", "/v1/secrets/templates"},
                       {"GET", "/v1/secrets/templates/{serverId}", "/v1/secrets/templates/:serverId"},
                       {"DELETE", "/v1/secrets/templates/{serverId}", "/v1/secrets/templates/:serverId"},
                       {"GET", "/v1/registry/search", "/v1/registry/search"},
                       {"GET", "/v1/groups", "/v1/groups"},
                   }));
}

// ---- the pinned Swagger 2.0 validator, run with Node.js ----

struct ProcessResult {
  // Stays -1 when popen fails or the validator does not exit normally.
  int status = -1;
  std::string output;
};

// Runs the validator on text; output holds its standard output and error.
ProcessResult validate(const std::string& text) {
  namespace fs = std::filesystem;
  // The process id and a call counter give every call its own file name, so test processes running
  // side by side do not overwrite each other's files.
  static int counter = 0;
  fs::path file = fs::temp_directory_path() /
                  ("registry-docs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".json");
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  // Each path is wrapped in single quotes for the shell, and 2>&1 sends the validator's errors
  // into the captured output.
  std::string cmd = std::string("'") + REGISTRY_DOCS_NODE + "' '" + REGISTRY_DOCS_VALIDATOR + "' '" +
                    file.string() + "' 2>&1";
  ProcessResult r;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = ::pclose(p);
    // The exit code is used only after a normal exit; a process ended by a signal gives -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The temporary file is removed whether or not the validator ran.
  fs::remove(file);
  return r;
}

TEST(SwaggerDocumentValidator, ServedDocumentIsValidSwagger20) {
  ASSERT_STRNE(REGISTRY_DOCS_NODE, "") << "Node.js was not found when the build was configured";
  ASSERT_TRUE(std::filesystem::exists(REGISTRY_DOCS_VALIDATOR));
  auto text = docs::ReadDoc();
  ASSERT_TRUE(text.has_value());
  auto r = validate(*text);
  EXPECT_EQ(r.status, 0) << r.output;

  // The same document for a deployment with a fixed host, base path and schemes.
  docs::Spec s = docs::SwaggerInfo();
  s.Host = "registry.internal:8080";
  s.Schemes = {"https"};
  auto filled = s.ReadDoc();
  ASSERT_TRUE(filled.has_value());
  r = validate(*filled);
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(SwaggerDocumentValidator, RejectsBrokenDocuments) {
  ASSERT_STRNE(REGISTRY_DOCS_NODE, "");
  auto text = docs::ReadDoc();
  ASSERT_TRUE(text.has_value());

  // An empty host written out, as a plain fill of the template would.
  std::string emptyHost = *text;
  // Inserts "host": "" before "paths". The template avoids this by dropping the line, and the
  // validator must reject it and name host in its output.
  emptyHost.replace(emptyHost.find("\"paths\""), 0, "\"host\": \"\",\n    ");
  auto r = validate(emptyHost);
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.output, ::testing::HasSubstr("host"));

  // A reference to a definition that does not exist.
  std::string dangling = *text;
  // Renames one reference so it points at a definition that does not exist, which the validator
  // must reject.
  size_t at = dangling.find("#/definitions/vault.SecretTemplate");
  ASSERT_NE(at, std::string::npos);
  dangling.replace(at, std::string("#/definitions/vault.SecretTemplate").size(), "#/definitions/vault.Missing");
  r = validate(dangling);
  EXPECT_NE(r.status, 0) << r.output;
}

}  // namespace
