// Which peers may tell us the client's address. Behind a reverse proxy every connection
// comes from the proxy, so rate limits and logs would see one client; the proxy names the
// real one in X-Forwarded-For. That header is believed only when the connection comes
// from a configured proxy, so that a client cannot choose its own rate-limit key.
#pragma once

#include "common/errors/errors.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace http {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Entries are addresses ("10.0.0.7", "::1") or networks ("10.0.0.0/8", "fd00::/8").
  static errors::Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  bool Empty() const { return v4_.empty() && v6_.empty(); }
  bool Contains(std::string_view ip) const;

  // The client's address for a connection from peerIP whose request carried these
  // X-Forwarded-For values (in header order). Only a trusted peer's header counts; it is
  // read from the right, skipping trusted hops, and the first other address is the
  // client. A malformed hop ends the walk at the last trusted address (nothing to its
  // left can be believed); a chain of trusted hops only gives its leftmost address.
  std::string ClientIP(std::string_view peerIP, const std::vector<std::string_view>& forwardedFor) const;

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

}  // namespace http
