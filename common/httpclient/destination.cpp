/*
 * Decides whether an outbound connection may be made, and parses origins. IsInternalAddress tests
 * an IPv4 address against fixed ranges; for IPv6 it checks the address's own ranges, or the IPv4
 * address embedded in the mapped, compatible, NAT64 or 6to4 forms. DestinationPolicy::Make sorts
 * each allowed entry into a name, v4 network or v6 network. Allows consults only those lists when
 * any entry was given, and otherwise falls back to the internal check. OriginOf takes scheme, host
 * and port from libcurl's URL parser, and ParseOrigin rejects extra parts first.
 */
#include "common/httpclient/destination.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

namespace httpclient {

const errors::Error ErrDestinationRefused = errors::New("destination refused");

namespace {

namespace ip = boost::asio::ip;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

// Brackets are removed only as a pair, then every trailing dot, then case, so "[::1]" matches
// "::1" and "Example.COM." matches "example.com"; "[]" and "." become empty.
std::string normalName(std::string_view host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return lower(host);
}

bool inV4(ip::address_v4 a, uint32_t net, int prefix) {
  // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined; prefix 12
  // gives 0xFFF00000.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (a.to_uint() & mask) == (net & mask);
}

bool internalV4(ip::address_v4 a) {
  struct Range {
    uint32_t net;
    int prefix;
  };
  static constexpr std::array<Range, 14> kRanges{{
      {0x00000000, 8},   // "this network", unspecified
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // carrier-grade NAT
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local, cloud metadata
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  }};
  return std::any_of(kRanges.begin(), kRanges.end(), [&](const Range& r) { return inV4(a, r.net, r.prefix); });
}

// Takes four bytes from index at, most significant first: at 12 gives the last four bytes, and at
// 2 gives the bytes just after a 6to4 prefix.
ip::address_v4 embeddedV4(const ip::address_v6::bytes_type& b, size_t at) {
  return ip::address_v4(ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

bool internalV6(const ip::address_v6& a) {
  auto b = a.to_bytes();
  // These return before the zero-prefix test below, which would otherwise also catch :: and ::1.
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return true;
  if (a.is_link_local() || a.is_site_local()) return true;   // fe80::/10, fec0::/10
  if ((b[0] & 0xfe) == 0xfc) return true;                    // unique-local fc00::/7
  if (a.is_v4_mapped()) return internalV4(embeddedV4(b, 12));  // ::ffff:a.b.c.d
  // IPv4-compatible ::a.b.c.d (deprecated, but still routed by some stacks).
  if (std::all_of(b.begin(), b.begin() + 12, [](unsigned char x) { return x == 0; })) return internalV4(embeddedV4(b, 12));
  // NAT64 64:ff9b::/96 carries an IPv4 address in its last four bytes.
  static constexpr std::array<unsigned char, 12> kNAT64{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(kNAT64.begin(), kNAT64.end(), b.begin())) return internalV4(embeddedV4(b, 12));
  // 6to4 2002::/16 carries one right after the prefix.
  if (b[0] == 0x20 && b[1] == 0x02) return internalV4(embeddedV4(b, 2));
  // Every other IPv6 address, global unicast included, counts as public.
  return false;
}

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// Any error or absent part yields "", which callers reject as a missing host or port.
std::string part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(h, which, &s, flags) != CURLUE_OK || s == nullptr) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

}  // namespace

bool IsInternalAddress(const ip::address& addr) {
  return addr.is_v4() ? internalV4(addr.to_v4()) : internalV6(addr.to_v6());
}

// The first bad entry fails the whole policy. Duplicates are kept.
errors::Result<DestinationPolicy> DestinationPolicy::Make(const std::vector<std::string>& allowedHosts,
                                                          bool allowPrivate) {
  DestinationPolicy p;
  p.allowPrivate_ = allowPrivate;
  // Set from the raw list, so a list of names alone still refuses every unlisted address.
  p.restricted_ = !allowedHosts.empty();
  for (const auto& raw : allowedHosts) {
    std::string entry = normalName(raw);
    // Reached for "", "." or "[]".
    if (entry.empty()) return errors::Fail(errors::New("invalid allowed host \"\": want a host name, address or network"));
    boost::system::error_code ec;
    if (entry.find('/') != std::string::npos) {
      if (entry.find(':') == std::string::npos) {
        auto n = ip::make_network_v4(entry, ec);
        if (!ec) p.v4_.push_back(n.canonical());
      } else {
        auto n = ip::make_network_v6(entry, ec);
        if (!ec) p.v6_.push_back(n.canonical());
      }
      if (ec) return errors::Fail(errors::New("invalid allowed network \"" + raw + "\""));
      continue;
    }
    auto a = ip::make_address(entry, ec);
    // A plain address becomes a single-host network (/32 or /128).
    if (!ec && a.is_v4()) p.v4_.emplace_back(a.to_v4(), 32);
    else if (!ec) p.v6_.emplace_back(a.to_v6(), 128);
    else if (entry.find_first_of(" \t:/@?#") != std::string::npos)
      return errors::Fail(errors::New("invalid allowed host \"" + raw + "\": want a host name, address or network"));
    else p.names_.push_back(std::move(entry));
  }
  return p;
}

bool DestinationPolicy::listed(std::string_view host, const ip::address& addr) const {
  std::string name = normalName(host);
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
  ip::address a = addr;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    return std::any_of(v4_.begin(), v4_.end(), [&](const ip::network_v4& n) {
      return ip::network_v4(a.to_v4(), n.prefix_length()).canonical().network() == n.network();
    });
  }
  return std::any_of(v6_.begin(), v6_.end(), [&](const ip::network_v6& n) {
    return ip::network_v6(a.to_v6(), n.prefix_length()).canonical().network() == n.network();
  });
}

bool DestinationPolicy::Allows(std::string_view host, const ip::address& addr) const {
  // A restricted policy skips the internal check, so a listed internal address is reachable even
  // without allowPrivate.
  if (restricted_) return listed(host, addr);
  return allowPrivate_ || !IsInternalAddress(addr);
}

errors::Result<Origin> OriginOf(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return errors::Fail(errors::New("out of memory"));
  std::string in(url);
  // Unsupported schemes still parse, so the check below reports the scheme rather than a parse
  // failure.
  if (curl_url_set(h.get(), CURLUPART_URL, in.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return errors::Fail(errors::New("not an absolute URL"));
  Origin o;
  o.Scheme = lower(part(h.get(), CURLUPART_SCHEME));
  if (o.Scheme != "http" && o.Scheme != "https") return errors::Fail(errors::New("scheme is not http or https"));
  o.Host = normalName(part(h.get(), CURLUPART_HOST));
  if (o.Host.empty()) return errors::Fail(errors::New("no host"));
  std::string port = part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  unsigned long n = port.empty() ? 0 : std::strtoul(port.c_str(), nullptr, 10);
  if (n == 0 || n > 65535) return errors::Fail(errors::New("invalid port"));
  o.Port = static_cast<uint16_t>(n);
  return o;
}

errors::Result<Origin> ParseOrigin(std::string_view text) {
  std::string_view rest = text;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  auto slash = rest.find('/');
  bool onlyOrigin = slash == std::string_view::npos || rest.substr(slash) == "/";
  if (!onlyOrigin || rest.find_first_of("?#@") != std::string_view::npos)
    return errors::Fail(errors::New("invalid origin \"" + std::string(text) + "\": want scheme://host[:port]"));
  auto o = OriginOf(text);
  if (!o) return errors::Fail(errors::New("invalid origin \"" + std::string(text) + "\": " + o.error().message()));
  return o;
}

}  // namespace httpclient
