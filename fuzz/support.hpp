// Shared pieces of the fuzz targets: the registry's HTTP front (router, global middleware,
// endpoints) over an in-memory catalogue, and a reader that splits fuzz input into parts.
#pragma once

#include "common/http/exchange.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// Runs one request through the registry's router as the server hands it over: the same
// route table, global middleware and endpoints, with a catalogue in memory (every entry
// exists, every store succeeds) and an authentication step that lets every caller in.
// Returns the answer's status. The outside registry search is not served (it would leave
// the process); its request reading is fuzzed on its own.
int Serve(http::Exchange& x);

// Whether the status is one an endpoint of this front may answer. A 500 here is a fault:
// the in-memory catalogue never fails, so only an escaped exception or a broken invariant
// answers it.
bool ExpectedStatus(int status);

// Stops the fuzzer with a message: an invariant of the parser under test did not hold.
[[noreturn]] void Fail(std::string_view what);

// Consumes fuzz input from the front: single bytes for choices, the rest as text.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(reinterpret_cast<const char*>(data)), n_(size) {}
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return static_cast<uint8_t>(*p_++);
  }
  // Up to the next '\n' (dropped); all that is left when there is none.
  std::string_view Line() {
    std::string_view rest(p_, n_);
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    size_t used = nl == std::string_view::npos ? n_ : nl + 1;
    p_ += used;
    n_ -= used;
    return line;
  }
  std::string_view Rest() {
    std::string_view rest(p_, n_);
    p_ += n_;
    n_ = 0;
    return rest;
  }
  size_t Left() const { return n_; }

 private:
  const char* p_;
  size_t n_;
};

}  // namespace fuzz
