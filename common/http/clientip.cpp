/*
 * Parses the trusted proxy list into IPv4 and IPv6 networks and uses it to pick the client address
 * for a request. Parse turns each entry into a canonical network, a bare address becoming a /32 or
 * /128. Contains tests an address against every network of its family, treating IPv4-mapped IPv6
 * addresses as IPv4. ClientIP calls Contains first on the peer and then on each X-Forwarded-For
 * hop from the right.
 */
#include "common/http/clientip.hpp"

#include <boost/asio/ip/address.hpp>

namespace http {
namespace {

// Strips only spaces and tabs at both ends, as found around comma-separated header items.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

errors::Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const auto& raw : entries) {
    std::string entry(trim(raw));
    boost::system::error_code ec;
    if (entry.find('/') == std::string::npos) {
      auto a = boost::asio::ip::make_address(entry, ec);
      if (!ec && a.is_v4()) out.v4_.emplace_back(a.to_v4(), 32);
      else if (!ec) out.v6_.emplace_back(a.to_v6(), 128);
    } else if (entry.find(':') == std::string::npos) {
      auto n = boost::asio::ip::make_network_v4(entry, ec);
      if (!ec) out.v4_.push_back(n.canonical());
    } else {
      auto n = boost::asio::ip::make_network_v6(entry, ec);
      if (!ec) out.v6_.push_back(n.canonical());
    }
    // Any bad entry fails the whole parse, so no partly accepted list is returned.
    if (ec) return errors::Fail(errors::New("invalid trusted proxy \"" + entry + "\": want an IP address or network"));
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    for (const auto& n : v4_) {
      auto host = boost::asio::ip::network_v4(a.to_v4(), n.prefix_length()).canonical();
      if (host.network() == n.network()) return true;
    }
    return false;
  }
  for (const auto& n : v6_) {
    auto host = boost::asio::ip::network_v6(a.to_v6(), n.prefix_length()).canonical();
    if (host.network() == n.network()) return true;
  }
  return false;
}

std::string TrustedProxies::ClientIP(std::string_view peerIP, const std::vector<std::string_view>& forwardedFor) const {
  std::string client(peerIP);
  // With no proxies configured or an untrusted peer the header is ignored and the peer address is
  // the answer.
  if (Empty() || !Contains(peerIP)) return client;
  std::vector<std::string_view> hops;
  // Several header lines are taken in order and each is split at commas, so "a, b" and "c" give
  // hops a, b, c.
  for (auto value : forwardedFor) {
    while (!value.empty()) {
      auto comma = value.find(',');
      hops.push_back(trim(value.substr(0, comma)));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(*it), ec);
    // An unparsable or empty hop leaves client at the last trusted address already accepted, or at
    // the peer.
    if (ec) break;
    // to_string gives the parsed address in its standard text form rather than as written in the
    // header.
    client = a.to_string();
    if (!Contains(client)) break;
  }
  return client;
}

}  // namespace http
