// The router's path matching (static segments, ":param", "*catchall", groups, the
// trailing-slash redirect and 404) with the registry's own route table and global
// middleware. Input: a first line "METHOD TARGET", then "Name: value" header lines.
#include "fuzz/front.hpp"
#include "fuzz/support.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string_view first = in.Line();
  size_t sp = first.find(' ');
  http::Request req;
  req.method = std::string(first.substr(0, sp));
  req.target = sp == std::string_view::npos ? "/" : std::string(first.substr(sp + 1));
  if (req.method.empty()) req.method = "GET";
  while (in.Left() > 0) {
    std::string_view line = in.Line();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  req.remoteAddr = "10.0.0.1:5000";
  http::Exchange x(std::move(req));
  if (!x.ValidTarget()) return 0;  // the server answers 400 without routing
  int status = fuzz::Serve(x);
  if (!fuzz::ExpectedStatus(status)) fuzz::Fail("answered " + std::to_string(status) + ": " + x.ResponseBody());
  if (status == 301 || status == 307) {
    std::string_view location = x.ResponseHeader("Location");
    if (location.empty() || location.front() != '/' || location.starts_with("//"))
      fuzz::Fail("redirect off the origin: " + std::string(location));
  }
  return 0;
}
