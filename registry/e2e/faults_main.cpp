// The registry with test-only faults, so that end-to-end tests can drive failures through
// the real server and middleware chain: GET /faults/throw throws from its handler; GET
// /faults/block blocks its I/O thread for one second, which the stall detector must
// report; and a name service in which every name under "slow-lookup.test" takes 2 s to
// resolve to 127.0.0.1 (each such lookup is written to standard error). Built for tests
// only; the registry binary has none of them.
#include "common/http/router.hpp"
#include "common/resolve/resolve.hpp"
#include "registry/application.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

int main(int argc, char** argv) {
  resolve::SetLookupForTesting([](const std::string& host, const std::string& port) {
    if (host.ends_with(".slow-lookup.test")) {
      std::fprintf(stderr, "slow lookup of %s\n", host.c_str());
      std::this_thread::sleep_for(std::chrono::seconds(2));
      return resolve::SystemLookup("127.0.0.1", port);
    }
    return resolve::SystemLookup(host, port);
  });
  return registry::Main(argc, argv, [](http::Router& r) {
    r.GET("/faults/throw", [](http::Exchange&) { throw std::runtime_error("injected failure <test>"); });
    r.GET("/faults/block", [](http::Exchange& x) {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // deliberately: the stall to be found
      x.String(200, "blocked");
    });
  });
}
