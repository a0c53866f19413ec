// Files embedded into the binary at build time (see CMakeLists.txt): the document
// template and the API browser's static files. Internal to registry/docs.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace docs::detail {

// Plain pointers, so that the table is constant-initialized and usable from other
// translation units' static initializers.
struct EmbeddedFile {
  const char* name;   // the file's name, without a folder: "swagger-ui.css"
  const char* begin;  // its bytes, in static storage
  const char* end;
  std::string_view data() const { return {begin, static_cast<size_t>(end - begin)}; }
};

// Every embedded file, in build order.
std::span<const EmbeddedFile> EmbeddedFiles();

// The embedded file of that name, or null.
const EmbeddedFile* FindEmbedded(std::string_view name);

}  // namespace docs::detail
