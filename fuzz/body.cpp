// Request bodies of the catalogue endpoints: an entry (publish, create), an update of an
// entry, a secret template and an approval decision, each sent to its endpoint through
// the registry's router. The first byte picks the endpoint; the rest is the body.
#include "fuzz/front.hpp"
#include "fuzz/support.hpp"

#include <array>
#include <string>

namespace {

struct Endpoint {
  const char* method;
  const char* target;
};

constexpr std::array<Endpoint, 6> kEndpoints{{
    {"POST", "/v1/publish"},
    {"POST", "/v1/servers"},
    {"PUT", "/v1/servers/6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
    {"POST", "/v1/secrets/templates"},
    {"POST", "/v1/servers/6ba7b810-9dad-11d1-80b4-00c04fd430c8/approve"},
    {"POST", "/v1/servers/6ba7b810-9dad-11d1-80b4-00c04fd430c8/reject"},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const Endpoint& e = kEndpoints[in.Byte() % kEndpoints.size()];
  http::Request req;
  req.method = e.method;
  req.target = e.target;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::string(in.Rest());
  req.remoteAddr = "127.0.0.1:40000";
  http::Exchange x(std::move(req));
  int status = fuzz::Serve(x);
  if (!fuzz::ExpectedStatus(status)) fuzz::Fail("body answered " + std::to_string(status) + ": " + x.ResponseBody());
  return 0;
}
