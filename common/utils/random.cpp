#include "common/utils/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace utils {

namespace {

void fill(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  // Small reads (ids, nonces: one or more per request) come from a per-thread buffer of
  // the kernel's bytes, refilled 512 bytes at a time, which saves a system call each.
  // Every byte is used once. The process never forks without exec, so no child shares it.
  constexpr size_t kBuffer = 512, kSmall = 64;
  thread_local uint8_t buf[kBuffer];
  thread_local size_t left = 0;
  if (out.size() > kSmall) return fill(out);
  if (left < out.size()) {
    fill(std::span<uint8_t>(buf, kBuffer));
    left = kBuffer;
  }
  std::memcpy(out.data(), buf + (kBuffer - left), out.size());
  std::memset(buf + (kBuffer - left), 0, out.size());
  left -= out.size();
}

UUIDBytes NewUUIDv4() {
  UUIDBytes b{};
  RandomBytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

std::string FormatUUID(const UUIDBytes& b) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::string NewUUIDv4String() { return FormatUUID(NewUUIDv4()); }

}  // namespace utils
