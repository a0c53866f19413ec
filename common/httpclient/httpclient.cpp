#include "common/httpclient/httpclient.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/ctx/suspend.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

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

// How a transfer ended.
struct Outcome {
  CURLcode rc = CURLE_OK;
  CURLMcode mc = CURLM_OK;
  bool finished = false;
  bool canceled = false;
};

// Runs one transfer on the calling thread, in a multi handle of its own, until it ends or
// c is done.
Outcome performHere(const ctx::Context& c, CURL* e) {
  Outcome out;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    out.mc = CURLM_OUT_OF_MEMORY;
    return out;
  }
  curl_multi_add_handle(multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  // Wakes the poll below at once when the caller's context ends.
  ctx::Registration reg = c.OnDone([waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });
  for (;;) {
    int running = 0;
    out.mc = curl_multi_perform(multi, &running);
    if (out.mc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        out.rc = msg->data.result;
        out.finished = true;
      }
    }
    if (out.finished || running == 0) break;
    if (c.Done()) {
      out.canceled = true;
      break;
    }
    out.mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (out.mc != CURLM_OK) break;
  }
  reg.reset();
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);
  return out;
}

// Runs the transfers of request coroutines, all in one multi handle on one thread of
// its own: a coroutine hands its transfer over and is suspended until the transfer
// ends, so any number of waiting outbound calls (a slow outside registry, a key-set
// download) hold this one thread and no I/O thread. libcurl 7.88 offers no way to
// learn every descriptor a transfer waits on (the resolver's included) that would let
// the I/O threads' event loops drive it directly. Started on first use, joined at exit.
class Driver {
 public:
  static Driver& instance() {
    static Driver d;
    return d;
  }

  // Runs e until it ends or c is done; a cancelled transfer is taken out of the multi
  // handle before this returns, so the caller may free it at once.
  Outcome perform(const ctx::Context& c, CURL* e) {
    Job job;
    job.easy = e;
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      job.id = ++lastId_;
      adds_.push_back(&job);
    }
    curl_multi_wakeup(multi_);
    std::unique_lock lk(job.mu);
    bool cancelAsked = false;
    while (!job.done) {
      if (!cancelAsked && c.Done()) {
        cancelAsked = true;
        // The driver takes mu_ before a job's mu: never hold both the other way round.
        lk.unlock();
        {
          std::lock_guard g(mu_);
          cancels_.push_back(job.id);  // by number: the job may be over and gone when it is read
        }
        curl_multi_wakeup(multi_);
        lk.lock();
        continue;
      }
      // Once the cancellation is asked for, only the driver's confirmation is awaited.
      job.cv.Wait(lk, cancelAsked ? ctx::Context::Background() : c);
    }
    return job.out;
  }

  ~Driver() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
  }

 private:
  struct Job {
    CURL* easy = nullptr;
    uint64_t id = 0;
    std::mutex mu;  // guards done and out
    ctx::Cond cv;
    bool done = false;
    Outcome out;
  };

  Driver() : multi_(curl_multi_init()) {}

  static void finish(Job* job, Outcome out) {
    std::lock_guard lk(job->mu);
    job->out = out;
    job->done = true;
    job->cv.NotifyAll();  // under mu: the job's owner frees it once it sees done
  }

  void run() {
    // This thread's own: the transfers in the multi handle.
    std::unordered_map<uint64_t, Job*> active;
    std::unordered_map<CURL*, uint64_t> ids;
    auto remove = [&](uint64_t id) {
      Job* j = active.at(id);
      curl_multi_remove_handle(multi_, j->easy);
      ids.erase(j->easy);
      active.erase(id);
      return j;
    };
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stop_) break;
        for (Job* j : adds_) {
          if (curl_multi_add_handle(multi_, j->easy) == CURLM_OK) {
            active.emplace(j->id, j);
            ids.emplace(j->easy, j->id);
          } else {
            finish(j, Outcome{.mc = CURLM_BAD_EASY_HANDLE});
          }
        }
        adds_.clear();
        for (uint64_t id : cancels_) {
          if (!active.contains(id)) continue;  // ended meanwhile: already told
          finish(remove(id), Outcome{.canceled = true});
        }
        cancels_.clear();
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = ids.find(msg->easy_handle);
        if (it == ids.end()) continue;
        CURLcode rc = msg->data.result;
        Job* j = remove(it->second);  // msg is invalid from here
        finish(j, Outcome{.rc = rc, .finished = true});
      }
      if (mc != CURLM_OK) {
        // The multi handle itself failed: every transfer in it ends with that.
        while (!active.empty()) finish(remove(active.begin()->first), Outcome{.mc = mc});
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    while (!active.empty()) finish(remove(active.begin()->first), Outcome{.canceled = true});
  }

  CURLM* multi_;
  // Guards adds_, cancels_, lastId_, stop_ and the start of thread_. Lock order: mu_, then
  // a job's mu (the driver finishes jobs while holding mu_).
  std::mutex mu_;
  std::vector<Job*> adds_;
  std::vector<uint64_t> cancels_;
  uint64_t lastId_ = 0;
  bool stop_ = false;
  std::thread thread_;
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

  // In a request's coroutine the transfer runs on the driver's thread while the
  // coroutine is suspended; elsewhere on this thread.
  Outcome out = ctx::Current() != nullptr ? Driver::instance().perform(c, e) : performHere(c, e);
  if (out.mc == CURLM_OUT_OF_MEMORY && !out.finished)
    return errors::Fail(errors::New(where + ": cannot create a transfer handle"));
  const CURLcode rc = out.rc;
  const bool canceled = out.canceled;
  const bool finished = out.finished;
  const CURLMcode mc = out.mc;
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);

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
