// The registry's API description: a Swagger 2.0 document fixed at build time.
//
// The document text is a template (doc.json.tmpl, embedded into the binary) with six
// placeholders between "{{" and "}}": schemes, description, title, version, host and
// basePath. They are filled from a Spec record each time the document is read.
//
// At process start the registry's record, SwaggerInfo(), is registered under the
// instance name "swagger" in the document registry below, where the API browser's file
// server (ui.hpp) reads it for "doc.json".
#pragma once

#include "common/errors/errors.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace docs {

// The instance name under which the registry's document is registered.
inline constexpr std::string_view kInstanceName = "swagger";

// Anything the document registry can hand out.
class Swagger {
 public:
  virtual ~Swagger() = default;
  // The document text.
  virtual errors::Result<std::string> ReadDoc() const = 0;
};

// The registration record of a document: the values filled into its template.
struct Spec : Swagger {
  std::string Version;
  // "host:port" the API is served on. Empty: clients use the host that served the
  // document, and the member is left out (Swagger 2.0 does not allow an empty host).
  std::string Host;
  // Empty: the paths are complete as written, and the member is left out (a present
  // basePath must start with "/").
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InfoInstanceName;
  std::string SwaggerTemplate;
  std::string LeftDelim = "{{";
  std::string RightDelim = "}}";

  // Fills the template. Every value is written as JSON string content (schemes as a
  // JSON array). Fails on a placeholder that names no value or is not closed.
  errors::Result<std::string> ReadDoc() const override;
  std::string InstanceName() const { return InfoInstanceName; }
};

// The registry's own record: version "1.0.0", empty host, base path and schemes, title
// "Korvane-Registry-API", instance name "swagger" and the embedded template.
const Spec& SwaggerInfo();

// The document registry. Register fails when the name is taken; names are registered
// during start-up and read while serving.
errors::Status Register(std::string_view name, std::shared_ptr<const Swagger> doc);
// The text of the document registered under name; an error when none is.
errors::Result<std::string> ReadDoc(std::string_view name = kInstanceName);

// One operation that the registry's document describes.
struct DocumentedRoute {
  std::string method;        // "GET", "POST", ...
  std::string path;          // as documented: "/v1/servers/{serverId}"
  std::string routePattern;  // as a router pattern: "/v1/servers/:serverId"
  friend bool operator==(const DocumentedRoute&, const DocumentedRoute&) = default;
};

// Every operation of the registry's document, in document order, read from the served
// document itself so that it cannot drift from what clients see.
errors::Result<std::vector<DocumentedRoute>> DocumentedRoutes();

}  // namespace docs
