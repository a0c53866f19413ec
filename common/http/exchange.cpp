/*
 * Turns a request target into a decoded path and query pairs when the Exchange is built, then
 * serves lookups over headers, query, path parameters and the store by linear scan. Next() and
 * Abort() drive the handler chain through the shared index_. Answers are buffered in status_,
 * resBody_ and a response header list. That list is taken from a thread-local cache in the
 * constructor and given back in the destructor: Header() compacts it, and AddHeader() reuses its
 * spare slots.
 */
#include "common/http/exchange.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include <limits>

namespace http {

namespace {

// Far beyond any chain length, so that Next() never reaches a handler after Abort().
constexpr int64_t kAbortIndex = std::numeric_limits<int64_t>::max() / 2;

// ASCII only: bytes outside 'A'..'Z', including non-ASCII ones, compare as they are.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-decodes s; '+' becomes a blank when plusAsSpace. Empty on a malformed escape.
std::optional<std::string> decode(std::string_view s, bool plusAsSpace) {
  // This fails on a malformed escape such as "%zz" or a cut-off "%4", which the caller turns into
  // nullopt.
  auto pct = boost::urls::make_pct_string_view(boost::urls::string_view(s.data(), s.size()));
  if (!pct) return std::nullopt;
  // The first flag makes '+' decode as a blank; paths pass false, so '+' stays '+' there.
  return pct->decode(boost::urls::encoding_opts(plusAsSpace, false, false));
}

// Used for the Redirect body, so that a quote or '<' in the location cannot end the href attribute
// or open a tag.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// The size check comes first, so index i is valid in both strings.
bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Upper-cases each letter at the start or after '-', lower-cases the rest and leaves other bytes
// alone: "x-REQUEST-id" gives "X-Request-Id".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool BodyAllowed(int code) { return !(code >= 100 && code <= 199) && code != 204 && code != 304; }

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // For an unknown code, Redirect's anchor text comes out empty.
    default: return {};
  }
}

namespace {

// Header lists given back by ended exchanges of this thread.
constexpr size_t kCachedHeaderLists = 64;
// Each thread has its own list, so no lock is taken. A list goes back to the cache of the thread
// that destroys the Exchange.
thread_local std::vector<HeaderList> cachedHeaderLists;

}  // namespace

Exchange::Exchange(Request req, ctx::Context c) : req_(std::move(req)), ctx_(std::move(c)) {
  // A reused list keeps its old entries as spare storage; resCount_ starts at 0, so none of them
  // belong to this answer.
  if (!cachedHeaderLists.empty()) {
    resHeaders_ = std::move(cachedHeaderLists.back());
    cachedHeaderLists.pop_back();
  } else {
    // The global middleware alone sets about ten answer headers: one allocation, not five.
    resHeaders_.reserve(12);
  }
  std::string_view target = req_.target;
  std::string_view rawPath = target;
  // The split is at the first '?': "/a%20b?x=1&y" gives rawPath "/a%20b" and rawQuery_ "x=1&y".
  if (auto q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    rawQuery_ = std::string(target.substr(q + 1));
  }
  // A fragment is never sent by conforming clients; drop it if one is.
  if (auto h = rawQuery_.find('#'); h != std::string::npos) rawQuery_.resize(h);
  if (auto h = rawPath.find('#'); h != std::string_view::npos) rawPath = rawPath.substr(0, h);

  // On failure path_ keeps the undecoded text, so routing code still sees a string, and
  // validTarget_ marks the request for a 400.
  if (auto p = decode(rawPath, false)) {
    path_ = std::move(*p);
  } else {
    path_ = std::string(rawPath);
    validTarget_ = false;
  }

  std::string_view rest = rawQuery_;
  // "a=1&&b&c=%zz" yields ("a","1") and ("b",""); the empty pair is skipped and c is dropped for
  // its bad escape.
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = decode(pair.substr(0, eq), true);
    auto value = decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    query_.emplace_back(std::move(*key), std::move(*value));
  }
}

std::string Exchange::Query(std::string_view key) const { return GetQuery(key).value_or(std::string{}); }

std::optional<std::string> Exchange::GetQuery(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Exchange::DefaultQuery(std::string_view key, std::string_view def) const {
  if (auto v = GetQuery(key)) return *v;
  return std::string(def);
}

std::vector<std::string> Exchange::QueryArray(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string_view Exchange::GetHeader(std::string_view name) const {
  for (const auto& h : req_.headers) {
    if (HeaderNameEquals(h.name, name)) return h.value;
  }
  return {};
}

std::vector<std::string_view> Exchange::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : req_.headers) {
    if (HeaderNameEquals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

bool Exchange::HasHeader(std::string_view name) const {
  for (const auto& h : req_.headers) {
    if (HeaderNameEquals(h.name, name)) return true;
  }
  return false;
}

std::string Exchange::ClientIP() const {
  if (!clientIP_.empty()) return clientIP_;
  std::string_view a = req_.remoteAddr;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close != std::string_view::npos) return std::string(a.substr(1, close - 1));
  }
  auto colon = a.rfind(':');
  // A bare IPv6 address (more than one colon) or no port at all: keep it whole.
  if (colon == std::string_view::npos || a.find(':') != colon) return std::string(a);
  return std::string(a.substr(0, colon));
}

std::string_view Exchange::Param(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.key == name) return p.value;
  }
  return {};
}

// index_ goes back to -1 so that the first Next() runs handler 0; a null fullPath leaves
// FullPath() empty.
void Exchange::setRoute(const HandlersChain* chain, const std::string* fullPath, PathParams params) {
  chain_ = chain;
  index_ = -1;
  fullPath_ = fullPath ? *fullPath : std::string{};
  params_ = std::move(params);
}

// An existing key is overwritten in place, so Keys() lists keys in the order they were first set.
void Exchange::Set(std::string key, std::any value) {
  for (auto& [k, v] : store_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  store_.emplace_back(std::move(key), std::move(value));
}

const std::any* Exchange::Lookup(std::string_view key) const {
  for (const auto& [k, v] : store_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::vector<std::string> Exchange::Keys() const {
  std::vector<std::string> out;
  out.reserve(store_.size());
  for (const auto& [k, v] : store_) out.push_back(k);
  return out;
}

void Exchange::AddError(errors::Error err, ErrorKind kind) {
  errors_.push_back(AttachedError{std::move(err), static_cast<uint64_t>(kind)});
}

// A handler that calls Next() runs the rest of the chain inside that call. For a chain of 3, h0's
// Next() runs h1 and h2 and leaves index_ at 3; the outer ++ makes it 4, so nothing runs twice.
// After Abort() the ++ on kAbortIndex stays far from overflow.
void Exchange::Next() {
  ++index_;
  while (chain_ && index_ >= 0 && index_ < static_cast<int64_t>(chain_->size())) {
    const Handler& h = (*chain_)[static_cast<size_t>(index_)];
    if (h) h(*this);
    ++index_;
  }
}

void Exchange::Abort() { index_ = kAbortIndex; }

bool Exchange::IsAborted() const { return index_ >= kAbortIndex; }

// The status is committed with an empty body, so a later Status() or Data() cannot change it.
void Exchange::AbortWithStatus(int code) {
  Status(code);
  WriteHeaderNow();
  Abort();
}

void Exchange::AbortWithStatusJSON(int code, std::string_view encodedJson) {
  Abort();
  JSON(code, encodedJson);
}

void Exchange::Status(int code) {
  if (!written_) status_ = code;
}

// At most 64 lists per thread are kept, each with at most 32 entries.
Exchange::~Exchange() {
  // A list that grew unusually large is not kept.
  if (cachedHeaderLists.size() < kCachedHeaderLists && resHeaders_.size() <= 32) {
    cachedHeaderLists.push_back(std::move(resHeaders_));
  }
}

// With [A, B, a, C], Header("A", "x") leaves [B, C] followed by two spare entries, then writes "A:
// x" into slot 2. The new value moves to the end.
void Exchange::Header(std::string_view name, std::string_view value) {
  // Removes every earlier value, keeping the order of the others; the removed entries
  // become spare.
  size_t kept = 0;
  for (size_t i = 0; i < resCount_; ++i) {
    if (HeaderNameEquals(resHeaders_[i].name, name)) continue;
    if (kept != i) std::swap(resHeaders_[kept], resHeaders_[i]);
    ++kept;
  }
  resCount_ = kept;
  if (!value.empty()) AddHeader(name, value);
}

void Exchange::AddHeader(std::string_view name, std::string_view value) {
  // assign() into a spare slot reuses that string's capacity instead of allocating.
  if (resCount_ < resHeaders_.size()) {
    resHeaders_[resCount_].name.assign(name);
    resHeaders_[resCount_].value.assign(value);
  } else {
    resHeaders_.push_back(HeaderField{std::string(name), std::string(value)});
  }
  ++resCount_;
}

std::string_view Exchange::ResponseHeader(std::string_view name) const {
  for (const auto& h : ResponseHeaders()) {
    if (HeaderNameEquals(h.name, name)) return h.value;
  }
  return {};
}

// Only the first write sets the status and content type. JSON(200, "a") followed by String(500,
// "b") gives status 200, body "ab" and the JSON content type.
void Exchange::Data(int code, std::string_view contentType, std::string_view body) {
  if (!written_) {
    status_ = code;
    if (!contentType.empty()) Header("Content-Type", contentType);
    written_ = true;
  }
  if (BodyAllowed(status_)) resBody_.append(body);
}

void Exchange::String(int code, std::string_view text) { Data(code, MIMEPlain, text); }

void Exchange::JSON(int code, std::string_view encodedJson) { Data(code, MIMEJSON, encodedJson); }

void Exchange::Redirect(int code, std::string_view location) {
  Header("Location", location);
  // HEAD goes through Data with an empty body, so it still gets the HTML Content-Type. Other
  // methods get the status and Location only.
  if (req_.method == "GET" || req_.method == "HEAD") {
    Data(code, MIMEHTML,
         req_.method == "GET"
             ? "<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(code)) + "</a>.\n\n"
             : std::string{});
  } else {
    Status(code);
    WriteHeaderNow();
  }
}

// After this call, ResponseSize() reports 0 instead of -1.
void Exchange::WriteHeaderNow() { written_ = true; }

// The headers become spare entries. Attached errors, the store and the chain position are left as
// they are.
void Exchange::ResetResponse() {
  status_ = 200;
  written_ = false;
  resCount_ = 0;
  resBody_.clear();
}

}  // namespace http
