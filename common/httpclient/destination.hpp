// Where outbound requests may go. A request whose destination the caller chooses (the
// outside registry search) must not reach this machine or the internal network: the
// check runs on the address a connection is about to be made to, after name resolution,
// so that every spelling of an address ("127.1", "0x7f000001", "[::ffff:127.0.0.1]",
// "localhost") and a name that resolves to an internal address are caught alike.
//
//   auto policy = httpclient::DestinationPolicy::Make({"registry.example.com", "203.0.113.0/24"}, false);
//   opts.Destinations = std::make_shared<const httpclient::DestinationPolicy>(*policy);
#pragma once

#include "common/errors/errors.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace httpclient {

// The connection was not made: its address is not an allowed destination.
extern const errors::Error ErrDestinationRefused;  // "destination refused"

// True for addresses reachable only on this machine or a private network: loopback,
// RFC 1918, carrier-grade NAT, link-local (169.254.0.0/16, fe80::/10), unique-local
// (fc00::/7), site-local (fec0::/10), unspecified, multicast, broadcast and the other
// reserved IPv4 ranges, and the IPv4-mapped, IPv4-compatible, NAT64 and 6to4 forms of
// any of those.
bool IsInternalAddress(const boost::asio::ip::address& addr);

class DestinationPolicy {
 public:
  // Public destinations only, any host.
  DestinationPolicy() = default;

  // allowedHosts: host names ("registry.example.com"), addresses ("203.0.113.7", "::1")
  // or networks ("10.0.0.0/8"). Empty: any public destination (and any internal one
  // when allowPrivate). Not empty: only the listed hosts, addresses and networks; an
  // entry listed explicitly is reachable even when it is internal, since the operator
  // named it.
  static errors::Result<DestinationPolicy> Make(const std::vector<std::string>& allowedHosts, bool allowPrivate);

  // Whether a connection to addr may be made for a URL whose host is host (a name or an
  // address literal, without brackets).
  bool Allows(std::string_view host, const boost::asio::ip::address& addr) const;

  bool AllowsPrivate() const { return allowPrivate_; }

 private:
  bool listed(std::string_view host, const boost::asio::ip::address& addr) const;

  std::vector<std::string> names_;  // lower case, no trailing dot
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
  bool restricted_ = false;  // allowedHosts was not empty
  bool allowPrivate_ = false;
};

// An origin as operators write it ("https://registry.example.com", "http://10.0.0.5:8080"):
// scheme and host in lower case and the port, the scheme's default when not written.
struct Origin {
  std::string Scheme;
  std::string Host;
  uint16_t Port = 0;

  bool operator==(const Origin&) const = default;
};

// Parses an origin: http or https, a host, an optional port, nothing after but "/".
errors::Result<Origin> ParseOrigin(std::string_view text);
// The origin of an absolute http(s) URL.
errors::Result<Origin> OriginOf(std::string_view url);

}  // namespace httpclient
