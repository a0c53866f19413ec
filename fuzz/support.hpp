// Shared pieces of the fuzz targets: a reader that splits fuzz input into parts, and the
// stop on a broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// Stops the fuzzer with a message: an invariant of the parser under test did not hold.
[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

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
