// HTTP/1.1 request heads and bodies as the server reads them: the bytes of a connection
// arrive in pieces (sizes taken from the first byte), Beast's request parser is fed with
// the server's default header and body limits, each complete request is handed over as
// the server hands it (method, target, headers, body, version) and routed; pipelined
// requests follow on the same bytes until a parse error would close the connection.
#include "common/http/server.hpp"
#include "fuzz/front.hpp"
#include "fuzz/support.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // Pieces of two bytes or more. With single bytes, a chunked body whose last chunk
  // "0\r\n" is followed by one more byte trips an assertion of Beast 1.81's parser
  // (basic_parser.ipp: "n >= 5"), which is wrong: it was corrected upstream (Beast pull
  // request 2861), and with assertions off, as in a release build, the parse goes on
  // correctly. The server's debug builds still stop on it; see the issue note.
  const size_t chunk = 2 + in.Byte() % 63;
  std::string_view wire = in.Rest();
  const http::ServerOptions defaults;

  std::string buffer;  // received and not yet used, as the connection's buffer
  size_t sent = 0;
  for (int requests = 0; requests < 8; ++requests) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(
        static_cast<uint32_t>(std::min<size_t>(defaults.MaxHeaderBytes, std::numeric_limits<uint32_t>::max())));
    parser.body_limit(static_cast<uint64_t>(defaults.MaxBodyBytes));
    boost::system::error_code ec;
    while (true) {
      size_t used = buffer.empty() ? 0 : parser.put(boost::asio::buffer(buffer), ec);
      buffer.erase(0, used);
      if (ec == bhttp::error::need_more || (!ec && used == 0 && !parser.is_done())) {
        if (sent == wire.size()) return 0;  // the peer closed: the server closes without an answer
        size_t n = std::min(chunk, wire.size() - sent);
        buffer.append(wire.substr(sent, n));
        sent += n;
        ec = {};
        continue;
      }
      if (ec || parser.is_done()) break;
      // Part of the request was used and more of it is buffered: parse on, as the server does.
    }
    if (ec) return 0;  // answered 400, 413 or 431 and closed

    auto msg = parser.release();
    http::Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    for (const auto& f : msg) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    r.body = std::move(msg.body());
    r.remoteAddr = "192.0.2.1:1234";
    r.version = static_cast<int>(msg.version());
    if (r.body.size() > defaults.MaxBodyBytes) fuzz::Fail("body over the limit let through");
    bool keepAlive = msg.keep_alive();

    http::Exchange x(std::move(r));
    if (x.ValidTarget()) {
      int status = fuzz::Serve(x);
      if (!fuzz::ExpectedStatus(status)) fuzz::Fail("answered " + std::to_string(status) + ": " + x.ResponseBody());
    } else {
      keepAlive = false;
    }
    if (!keepAlive) return 0;
  }
  return 0;
}
