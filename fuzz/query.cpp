// The query strings of the list and search endpoints. Even first byte: the list endpoint
// through the router ("offset", "limit", "search"), answered 200, or 400 for a negative
// offset or limit. Odd: the search endpoint's reading of
// its query ("registry_url", "search", "limit") up to the URL it would fetch, which must
// then be an absolute http(s) URL ending in "/servers" with the limit in its query.
#include "common/httpclient/httpclient.hpp"
#include "common/logger/logger.hpp"
#include "fuzz/front.hpp"
#include "fuzz/support.hpp"
#include "registry/handler/handler.hpp"
#include "registry/handler/internal.hpp"

#include <boost/url/parse.hpp>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  bool list = in.Byte() % 2 == 0;
  http::Request req;
  req.target = std::string(list ? "/v1/servers?" : "/v1/registry/search?") + std::string(in.Rest());
  req.remoteAddr = "127.0.0.1:40000";
  http::Exchange x(std::move(req));
  if (!x.ValidTarget()) return 0;

  if (list) {
    int status = fuzz::Serve(x);
    // A negative offset or limit is the one refusal: 400 naming the parameter.
    bool refusedCount = status == 400 && x.ResponseBody().find(R"("message":"Invalid query parameters")") !=
                                             std::string::npos;
    if (status != 200 && !refusedCount)
      fuzz::Fail("list answered " + std::to_string(status) + ": " + x.ResponseBody());
    return 0;
  }

  auto [limit, limitErr] = handler::parseLimit(x.DefaultQuery("limit", "10"));
  if (limit <= 0) fuzz::Fail("a limit below one was let through");
  auto url = handler::detail::buildRegistrySearchURL(x.Query("registry_url"), x.Query("search"), limit,
                                                     logger::Logger::Nop());
  if (!url) return 0;
  auto parsed = boost::urls::parse_absolute_uri(*url);
  if (!parsed) fuzz::Fail("built an URL that does not parse: " + *url);
  if (!parsed->encoded_path().ends_with("/servers")) fuzz::Fail("built URL has another path: " + *url);
  if (parsed->encoded_query().find("limit=" + std::to_string(limit)) == std::string_view::npos)
    fuzz::Fail("built URL lost the limit: " + *url);
  (void)httpclient::CheckURL(*url);
  return 0;
}
