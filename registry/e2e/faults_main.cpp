// The registry with one extra route whose handler throws, so that end-to-end tests can
// drive a failure that escapes an endpoint through the real server and middleware chain.
// Built for tests only; the registry binary has no such route.
#include "common/http/router.hpp"
#include "registry/application.hpp"

#include <stdexcept>

int main(int argc, char** argv) {
  return registry::Main(argc, argv, [](http::Router& r) {
    r.GET("/faults/throw", [](http::Exchange&) { throw std::runtime_error("injected failure <test>"); });
  });
}
