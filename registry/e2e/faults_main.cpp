// The registry with extra routes for end-to-end tests of failures through the real server
// and middleware chain: GET /faults/throw throws from its handler; GET /faults/block blocks
// its I/O thread for one second, which the stall detector must report.
// Built for tests only; the registry binary has no such route.
#include "common/http/router.hpp"
#include "registry/application.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

int main(int argc, char** argv) {
  return registry::Main(argc, argv, [](http::Router& r) {
    r.GET("/faults/throw", [](http::Exchange&) { throw std::runtime_error("injected failure <test>"); });
    r.GET("/faults/block", [](http::Exchange& x) {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // deliberately: the stall to be found
      x.String(200, "blocked");
    });
  });
}
