// Outbound HTTP: a small GET client over libcurl.
//
//   httpclient::Client client({.Timeout = 30s, .MaxBodyBytes = 1 << 20});
//   auto resp = client.Get(ctx, "https://idp.example/certs", {{"Accept", "application/json"}});
//
// Every call is bounded by the client's whole-exchange time-out and by the caller's
// context: when the context is done the transfer is aborted at once and the call returns
// the context's error. Only http and https are spoken and redirects are never followed
// (a 3xx answer is returned as it is). A body larger than MaxBodyBytes is not kept: the
// transfer stops and the call fails with ErrBodyTooLarge in its chain.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ctx/ctx.hpp"
#include "common/errors/errors.hpp"
#include "common/httpclient/destination.hpp"

#include <memory>

namespace httpclient {

// The answer's body is larger than the client's limit.
extern const errors::Error ErrBodyTooLarge;  // "response body too large"
// The client's whole-exchange time-out passed.
extern const errors::Error ErrTimeout;  // "request timed out"

// Header lines in the order given or received; names keep their spelling.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the header called name (compared without regard to case), or empty.
std::string_view HeaderValue(const Headers& headers, std::string_view name);

struct Options {
  // Whole exchange: connection, request, answer and body. Zero means no limit.
  std::chrono::milliseconds Timeout{30000};
  // Largest body kept in memory.
  std::size_t MaxBodyBytes = 10u << 20;
  // When set, every address a connection is about to be made to (after name resolution,
  // so also one a name resolves to) is checked against it; a refused one is never
  // connected to and the call fails with ErrDestinationRefused in its chain. Proxies from
  // the environment are then not used, so that the checked address is the destination.
  std::shared_ptr<const DestinationPolicy> Destinations = nullptr;
};

struct Request {
  std::string URL;
  Headers Header;
  // Read the body only for a 200 answer; any other answer comes back with its status and
  // headers and an empty body, whatever its size.
  bool BodyOnlyOnOK = false;
};

struct Response {
  int Status = 0;
  Headers Header;
  std::string Body;
  // False when the body was left unread (BodyOnlyOnOK and a status other than 200).
  bool BodyRead = true;

  std::string_view Get(std::string_view name) const { return HeaderValue(Header, name); }
};

// Safe for concurrent use: each call makes its own transfer.
class Client {
 public:
  explicit Client(Options opts = {});

  const Options& options() const { return opts_; }

  // Sends a GET. Transport failures, the time-out (ErrTimeout), the context (its error)
  // and an oversized body (ErrBodyTooLarge) are errors; any HTTP status is a response.
  errors::Result<Response> Do(const ctx::Context& c, const Request& req) const;

  errors::Result<Response> Get(const ctx::Context& c, std::string url, Headers headers = {}) const {
    return Do(c, Request{std::move(url), std::move(headers), false});
  }

 private:
  Options opts_;
};

// Checks that url parses as an absolute URL (any scheme; unsupported ones fail when sent).
errors::Status CheckURL(std::string_view url);

// The URL without user information, query and fragment, for error texts and logs.
std::string RedactURL(std::string_view url);

}  // namespace httpclient
