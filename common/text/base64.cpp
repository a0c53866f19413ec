// Standard base64 (RFC 4648 section 4): the message envelope's payload and the
// database layer's byte columns in JSON.
#include "common/text/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace text {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value in kAlphabet and every other byte to -1, built at compile
// time.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();

errors::Error illegalAt(size_t pos) { return errors::New(fmt::format("illegal base64 data at input byte {}", pos)); }
}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Bytes are cast to uint8_t before shifting, so values above 0x7f do not sign-extend into the
    // other fields.
    uint32_t n = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  // A final one or two bytes are zero-filled to 24 bits: one byte gives two characters and "=="
  // ("M" encodes as "TQ=="), two bytes give three characters and "=".
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

errors::Result<std::string> DecodeBase64(std::string_view text) {
  // Positions refer to the input as given, line breaks included.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  size_t have = 0;
  size_t pads = 0;
  size_t lastPos = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    lastPos = pos;
    if (c == '=') {
      // Padding only in the last two places of a quantum, and only at the very end.
      if (have < 2) return errors::Fail(illegalAt(pos));
      ++pads;
      // Padding counts as a zero sextet, so the last quantum is completed and decoded after the
      // loop.
      quad[have++] = 0;
      if (have == 4) {
        // After a complete padded quantum only line breaks may follow.
        for (size_t rest = pos + 1; rest < text.size(); ++rest) {
          if (text[rest] != '\r' && text[rest] != '\n') return errors::Fail(illegalAt(rest));
        }
        break;
      }
      continue;
    }
    // A data character after '=' is refused, as in "TQ=A".
    if (pads > 0) return errors::Fail(illegalAt(pos));
    int8_t d = kDecode[static_cast<unsigned char>(c)];
    if (d < 0) return errors::Fail(illegalAt(pos));
    quad[have++] = static_cast<uint32_t>(d);
    if (have == 4) {
      uint32_t n = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += static_cast<char>((n >> 16) & 0xff);
      out += static_cast<char>((n >> 8) & 0xff);
      out += static_cast<char>(n & 0xff);
      have = 0;
    }
  }
  if (pads > 0) {
    // Padded input must end on a full quantum, so "TQ=" fails just past its last '='; two pads
    // yield one byte, one pad yields two.
    if (have != 4) return errors::Fail(illegalAt(lastPos + 1));
    uint32_t n = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pads == 1) out += static_cast<char>((n >> 8) & 0xff);
    return out;
  }
  // Unpadded leftovers such as "TQ" fail at text.size().
  if (have != 0) return errors::Fail(illegalAt(text.size()));
  return out;
}

}  // namespace text
