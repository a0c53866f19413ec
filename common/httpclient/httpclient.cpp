#include "common/httpclient/httpclient.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace httpclient {

const errors::Error ErrBodyTooLarge = errors::New("response body too large");
const errors::Error ErrTimeout = errors::New("request timed out");

namespace {

// libcurl's global set-up, once per process before the first transfer.
void globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char ch : n) {
    if (ch <= 0x20 || ch >= 0x7f || ch == ':') return false;
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) { return ch == '\r' || ch == '\n' || ch == '\0'; });
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const ctx::Context* c = nullptr;
  std::size_t maxBody = 0;
  bool bodyOnlyOnOK = false;
  Response resp;
  bool tooLarge = false;
  bool skippedBody = false;
  // Destination check: the URL's host and the first refused address, if any.
  const DestinationPolicy* destinations = nullptr;
  std::string host;
  std::string refused;
};

// Called by libcurl for each socket it is about to connect: the one place that sees the
// address actually used, whatever the URL spelled or the resolver answered.
curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, struct curl_sockaddr* sa) {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN || sa == nullptr) return CURL_SOCKET_BAD;
  boost::asio::ip::address addr;
  if (sa->family == AF_INET && sa->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa->addr);
    addr = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  } else if (sa->family == AF_INET6 && sa->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa->addr);
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in6->sin6_addr.s6_addr, b.size());
    addr = boost::asio::ip::address_v6(b, in6->sin6_scope_id);
  } else {
    if (t->refused.empty()) t->refused = "an address of family " + std::to_string(sa->family);
    return CURL_SOCKET_BAD;
  }
  if (!t->destinations->Allows(t->host, addr)) {
    if (t->refused.empty()) t->refused = addr.to_string();
    return CURL_SOCKET_BAD;
  }
  return ::socket(sa->family, sa->socktype, sa->protocol);
}

// The URL's host as libcurl reads it, without the brackets of an IPv6 literal.
std::string hostOf(const std::string& url) {
  std::string out;
  CURLU* h = curl_url();
  if (h == nullptr) return out;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &s, 0) == CURLUE_OK && s != nullptr) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(h);
  if (out.size() > 1 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 1xx): keep only the final one's headers.
    t->resp.Header.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.Header.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->bodyOnlyOnOK) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      t->skippedBody = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (len > t->maxBody - t->resp.Body.size()) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp.Body.append(data, len);
  return len;
}

// Called by libcurl during the transfer; a non-zero answer aborts it.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->c->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Lets a context's done-callback wake the poll loop; the callback may still run after its
// registration is dropped, so it reaches the multi handle only through this guarded slot.
struct Waker {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
};

}  // namespace

std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

errors::Status CheckURL(std::string_view url) {
  globalInit();
  std::string in(url);
  CURLU* h = curl_url();
  if (h == nullptr) return errors::Fail(errors::New("invalid URL: out of memory"));
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, in.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return errors::Fail(errors::New(std::string("invalid URL: ") + curl_url_strerror(rc)));
  return {};
}

std::string RedactURL(std::string_view url) {
  globalInit();
  std::string in(url);
  CURLU* h = curl_url();
  if (h == nullptr) return "(url)";
  std::string out = "(invalid url)";
  if (curl_url_set(h, CURLUPART_URL, in.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    curl_url_set(h, CURLUPART_USER, nullptr, 0);
    curl_url_set(h, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(h, CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(h, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(h, CURLUPART_FRAGMENT, nullptr, 0);
    char* s = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &s, 0) == CURLUE_OK && s != nullptr) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(h);
  return out;
}

Client::Client(Options opts) : opts_(opts) { globalInit(); }

errors::Result<Response> Client::Do(const ctx::Context& c, const Request& req) const {
  globalInit();
  const std::string where = "GET " + RedactURL(req.URL);
  if (auto err = c.Err()) return errors::Fail(errors::Errorf("{}: {}", where, *err));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return errors::Fail(errors::New(where + ": cannot create a transfer handle"));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : req.Header) {
    if (!validHeaderName(name) || !validHeaderValue(value))
      return errors::Fail(errors::New(where + ": invalid header " + (validHeaderName(name) ? name : "name")));
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return errors::Fail(errors::New(where + ": out of memory"));
    (void)headers.release();
    headers.reset(next);
  }

  Transfer t;
  t.easy = easy.get();
  t.c = &c;
  t.maxBody = opts_.MaxBodyBytes;
  t.bodyOnlyOnOK = req.BodyOnlyOnOK;
  if (opts_.Destinations) {
    t.destinations = opts_.Destinations.get();
    t.host = hostOf(req.URL);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.Timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts_.MaxBodyBytes));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (t.destinations) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy from the environment: the checked address is the peer
  }

  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return errors::Fail(errors::New(where + ": cannot create a transfer handle"));
  curl_multi_add_handle(multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  // Wakes the poll below at once when the caller's context ends.
  ctx::Registration reg = c.OnDone([waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  CURLcode rc = CURLE_OK;
  bool finished = false;
  bool canceled = false;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (c.Done()) {
      canceled = true;
      break;
    }
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }

  reg.reset();
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);

  if (canceled || rc == CURLE_ABORTED_BY_CALLBACK) {
    auto err = c.Err().value_or(ctx::ErrCanceled);
    return errors::Fail(errors::Errorf("{}: {}", where, err));
  }
  if (mc != CURLM_OK) return errors::Fail(errors::New(where + ": " + curl_multi_strerror(mc)));
  if (!finished) return errors::Fail(errors::New(where + ": transfer ended without a result"));

  t.resp.Status = static_cast<int>(code);
  // An answer whose body the caller did not want is a complete response, whatever the body.
  if (req.BodyOnlyOnOK && code != 0 && code != 200 &&
      (rc == CURLE_OK || t.skippedBody || rc == CURLE_FILESIZE_EXCEEDED)) {
    t.resp.Body.clear();
    t.resp.BodyRead = false;
    return std::move(t.resp);
  }
  if (!t.refused.empty() && rc != CURLE_OK) {
    return errors::Fail(errors::Error::make(where + ": " + ErrDestinationRefused.message() + ": " + t.refused +
                                                " is not an allowed destination",
                                            {ErrDestinationRefused}));
  }
  if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return errors::Fail(errors::Errorf("{}: {} (limit {} bytes)", where, ErrBodyTooLarge, opts_.MaxBodyBytes));
  }
  if (rc != CURLE_OK) {
    std::string text = where + ": " + curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += std::string(" (") + errbuf + ")";
    if (rc == CURLE_OPERATION_TIMEDOUT) return errors::Fail(errors::Error::make(std::move(text), {ErrTimeout}));
    return errors::Fail(errors::New(std::move(text)));
  }
  return std::move(t.resp);
}

}  // namespace httpclient
