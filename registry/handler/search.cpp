// The outside registry search: one GET to the caller's chosen registry, its JSON object
// handed back without an envelope.
#include "common/errors/apperror.hpp"
#include "common/errors/respond.hpp"
#include "common/httpclient/httpclient.hpp"
#include "common/text/text.hpp"
#include "registry/handler/handler.hpp"
#include "registry/handler/internal.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <map>
#include <string>

namespace handler {

namespace {

constexpr std::string_view kAccept = "application/json, application/problem+json";
constexpr std::string_view kUserAgent = "Korvane-Registry-Proxy/1.0";
constexpr std::string_view kSchemeHostMessage =
    "Registry URL must include scheme and host (e.g., https://registry.example.com)";

// Only plain and TLS HTTP leave the process: other schemes could reach local files or
// internal services through the search.
bool supportedScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string schemeOf(std::string_view url) { return text::ToLower(url.substr(0, url.find(':'))); }

}  // namespace

std::pair<int64_t, std::optional<errors::Error>> parseLimit(std::string_view limitStr) {
  auto parsed = text::ParseInt(limitStr);
  if (!parsed) {
    return {10, errors::New("invalid limit " + text::Quote(limitStr))};
  }
  int64_t v = *parsed;
  if (v <= 0) return {10, std::nullopt};
  return {v, std::nullopt};
}

namespace detail {

errors::Result<std::string> buildRegistrySearchURL(std::string_view registryURL, std::string_view search, int64_t limit,
                                                   const logger::Logger& log) {
  if (registryURL.empty()) return errors::Fail(errors::NewValidationError("registry_url is required"));

  auto parsed = boost::urls::parse_uri_reference(registryURL);
  if (!parsed) {
    log.Error("error while parsing registry url", {logger::String("error", parsed.error().message())});
    return errors::Fail(errors::NewValidationError("Invalid registry URL format"));
  }
  boost::urls::url_view base = *parsed;
  if (!base.has_scheme() || base.scheme().empty() || base.encoded_host_and_port().empty()) {
    return errors::Fail(errors::NewValidationError(std::string(kSchemeHostMessage)));
  }

  // Only scheme, host and port are kept: user information, query and fragment are dropped.
  std::string origin = text::ToLower(base.scheme()) + "://" + std::string(base.encoded_host_and_port());
  auto target = boost::urls::parse_absolute_uri(origin);
  if (!target) {
    auto err = errors::New(target.error().message());
    log.Error("error constructing registry search url", {logger::Err(err)});
    return errors::Fail(errors::NewInternalError("Failed to construct registry URL", err));
  }
  boost::urls::url out = *target;

  std::string path(base.encoded_path());
  if (path.empty()) path = "/";
  else if (path.back() != '/') path += '/';
  path += "servers";
  out.set_encoded_path(path);

  std::multimap<std::string, std::string> query{{"limit", std::to_string(limit)}};
  if (!search.empty()) query.emplace("search", std::string(search));
  out.set_encoded_query(text::FormQuery(query));
  return std::string(out.buffer());
}

}  // namespace detail

void Handler::proxyRegistrySearch(http::Exchange& c) const {
  std::string registryURL = c.Query("registry_url");
  std::string search = c.Query("search");
  std::string limitStr = c.DefaultQuery("limit", "10");

  auto [limit, limitErr] = parseLimit(limitStr);
  auto url = detail::buildRegistrySearchURL(registryURL, search, limit, logger_);
  if (!url) {
    errors::RespondError(c, url.error());
    return;
  }

  // The scheme first: a file:// or other URL never reaches the request builder, which
  // reads some of them (a file URL with a port) as malformed.
  if (std::string scheme = schemeOf(*url); !supportedScheme(scheme)) {
    logger_.Error("failed to fetch from registry",
                  {logger::String("error", "unsupported protocol scheme " + text::Quote(scheme))});
    errors::RespondError(c, errors::NewUnavailableError("Failed to fetch from registry"));
    return;
  }

  if (auto st = httpclient::CheckURL(*url); !st) {
    logger_.Error("failed to create request", {logger::Err(st.error())});
    errors::RespondError(c, errors::NewInternalError("Failed to create request", st.error()));
    return;
  }

  httpclient::Request req;
  req.URL = *url;
  req.Header = {{"Accept", std::string(kAccept)}, {"User-Agent", std::string(kUserAgent)}};
  // The caller's token is good against this platform: it goes only to origins the
  // operator listed, compared by scheme too, so a listed https origin never gets it over
  // plain http.
  if (std::string_view auth = c.GetHeader("Authorization"); !auth.empty()) {
    auto origin = httpclient::OriginOf(*url);
    const auto& allowed = search_.ForwardAuthorizationTo;
    if (origin && std::find(allowed.begin(), allowed.end(), *origin) != allowed.end()) {
      req.Header.emplace_back("Authorization", std::string(auth));
    }
  }
  // Any answer but 200 is refused without reading its body.
  req.BodyOnlyOnOK = true;

  httpclient::Options opts;
  opts.Timeout = std::chrono::ceil<std::chrono::milliseconds>(search_.Timeout);
  opts.MaxBodyBytes = search_.MaxBodyBytes;
  opts.Destinations = destinations_;
  httpclient::Client client(opts);

  // The request's context ends the exchange as soon as the caller goes away.
  auto resp = client.Do(c.Context(), req);
  if (!resp) {
    if (errors::Is(resp.error(), httpclient::ErrBodyTooLarge)) {
      // An oversized answer is not held in memory; it counts as one that cannot be decoded.
      logger_.Error("failed to decode registry response", {logger::Err(resp.error())});
      errors::RespondError(c, errors::NewInternalError("Failed to decode registry response", resp.error()));
      return;
    }
    logger_.Error("failed to fetch from registry", {logger::Err(resp.error())});
    errors::RespondError(c, errors::NewUnavailableError("Failed to fetch from registry"));
    return;
  }

  if (resp->Status != 200) {
    logger_.Error("registry returned error", {logger::Int("status", resp->Status)});
    errors::RespondError(c, errors::NewUnavailableError("Registry returned error"));
    return;
  }

  auto doc = detail::decodeFirstValue(resp->Body);
  if (doc && !doc->is_object()) {
    doc = errors::Fail(errors::New(std::string("json: cannot unmarshal ") + std::string(json::KindName(*doc)) +
                                   " into value of type object"));
  }
  if (!doc) {
    logger_.Error("failed to decode registry response", {logger::Err(doc.error())});
    errors::RespondError(c, errors::NewInternalError("Failed to decode registry response", doc.error()));
    return;
  }

  // Re-encoded, not copied: keys in ascending order at every level, numbers as doubles.
  json::Writer w;
  w.Any(*doc);
  c.JSON(200, w.str());
}

}  // namespace handler
