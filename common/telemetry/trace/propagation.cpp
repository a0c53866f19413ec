/*
 * Parses and formats the W3C traceparent, tracestate and baggage header values and wraps them in
 * propagators that move them between a context and a header carrier. TraceContextPropagator stores
 * the parsed span context and a normalised tracestate string, BaggagePropagator stores a Baggage
 * under BaggageKey, and Composite chains any list of propagators, passing each one's context to
 * the next. MapCarrier lower-cases keys on both write and read. The process-wide propagator is
 * guarded by globalMu and filled lazily with an empty composite.
 */
#include "common/telemetry/trace/propagation.hpp"

#include "common/telemetry/trace/trace.hpp"

#include <mutex>
#include <set>

namespace trace {

namespace {

// Only ASCII letters are folded; other bytes are copied unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool isOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOWS(s.back())) s.remove_suffix(1);
  return s;
}

// Always returns at least one piece, and empty pieces are kept: "a,,b" gives "a", "", "b", and ""
// gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Upper-case digits are rejected, so traceparent fields must be lower-case hex. anyHexDigit
// accepts both cases for percent-escapes.
int lowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int anyHexDigit(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return lowerHexDigit(c);
}

// Decodes 2*n lower-case hex digits into out; false on any other character.
bool decodeHex(std::string_view s, uint8_t* out, size_t n) {
  if (s.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = lowerHexDigit(s[2 * i]);
    int lo = lowerHexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Example: "a7" gives hi 10 and lo 7, so the byte is 10<<4|7 = 0xa7.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// ---- tracestate ----

bool validTraceStateKey(std::string_view k) {
  // A plain key must start with a lower-case letter. A "tenant@system" key lets the tenant start
  // with any key character, but the system part must start with a lower-case letter and be at most
  // 14 characters. So "1abc@vendor" passes and "1abc" fails.
  if (k.empty() || k.size() > 256) return false;
  auto keyChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/';
  };
  size_t at = k.find('@');
  std::string_view tenant = at == std::string_view::npos ? k : k.substr(0, at);
  if (tenant.empty()) return false;
  if (at == std::string_view::npos && !(tenant[0] >= 'a' && tenant[0] <= 'z')) return false;
  for (char c : tenant) {
    if (!keyChar(c)) return false;
  }
  if (at != std::string_view::npos) {
    std::string_view system = k.substr(at + 1);
    if (system.empty() || system.size() > 14 || !(system[0] >= 'a' && system[0] <= 'z')) return false;
    for (char c : system) {
      if (!keyChar(c)) return false;
    }
  }
  return true;
}

bool validTraceStateValue(std::string_view v) {
  // Values are printable ASCII from 0x20 to 0x7e, excluding ',' and '=', with no trailing space
  // and at most 256 characters.
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v) {
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

// The normalised list, or nullopt when it breaks the format (then it is dropped).
std::optional<std::string> normaliseTraceState(std::string_view header) {
  // Surrounding spaces and tabs are trimmed and empty members are skipped, so "a=1, ,b=2" becomes
  // "a=1,b=2". A bad member, a duplicate key or more than 32 members rejects the whole header.
  // seen holds views into header, which outlives the loop. An absent header yields an empty
  // string, which Inject later skips.
  std::string out;
  std::set<std::string_view> seen;
  size_t members = 0;
  for (auto raw : split(header, ',')) {
    auto m = trimOWS(raw);
    if (m.empty()) continue;
    size_t eq = m.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = m.substr(0, eq);
    auto value = m.substr(eq + 1);
    if (!validTraceStateKey(key) || !validTraceStateValue(value)) return std::nullopt;
    if (!seen.insert(key).second) return std::nullopt;
    if (++members > 32) return std::nullopt;
    if (!out.empty()) out += ',';
    out.append(m);
  }
  return out;
}

// ---- baggage ----

constexpr size_t maxBaggageMembers = 180;
// Applies to each raw member before trimming, so surrounding whitespace counts toward it.
constexpr size_t maxBaggageMemberBytes = 4096;
// Checked against the whole header before it is split.
constexpr size_t maxBaggageBytes = 8192;

// Baggage keys are limited to these characters.
bool tokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Printable ASCII without space, '"', ',', ';' and '\\'. '%' is included, which is why
// percentDecode tests for it first.
bool baggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) || (c >= 0x3c && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e);
}

// Example: "a%2Cb" decodes to "a,b". A '%' without two hex digits after it, or any byte outside
// baggageOctet such as an inner space, makes the whole value fail.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = anyHexDigit(s[i + 1]);
      int lo = anyHexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (baggageOctet(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// '%' is always escaped so that decoding restores it: "%" becomes "%25" and a space becomes "%20",
// using upper-case digits.
std::string percentEncode(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (baggageOctet(c) && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

// ---- propagators ----

class TraceContextPropagator : public TextMapPropagator {
 public:
  // An invalid traceparent leaves c unchanged and its tracestate is ignored. A broken tracestate
  // only empties the state, and the span context is still taken.
  ctx::Context Extract(const ctx::Context& c, const TextMapCarrier& carrier) const override {
    auto sc = ParseTraceParent(carrier.Get("traceparent"));
    if (!sc) return c;
    std::string state;
    if (auto ts = normaliseTraceState(carrier.Get("tracestate"))) state = std::move(*ts);
    // The state is always set, even when empty, so a tracestate already in c does not carry over
    // to the new span context.
    return ContextWithSpanContext(c, *sc).WithValue<TraceStateKey>(std::move(state));
  }
  void Inject(const ctx::Context& c, TextMapCarrier& carrier) const override {
    auto sc = SpanContextFromContext(c);
    if (!sc.Valid()) return;
    carrier.Set("traceparent", FormatTraceParent(sc));
    if (const auto* ts = c.Value<TraceStateKey, std::string>(); ts && !ts->empty()) carrier.Set("tracestate", *ts);
  }
  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }
};

class BaggagePropagator : public TextMapPropagator {
 public:
  ctx::Context Extract(const ctx::Context& c, const TextMapCarrier& carrier) const override {
    std::string header = carrier.Get("baggage");
    // An absent or rejected header leaves c unchanged, so baggage already present in c survives.
    if (header.empty()) return c;
    auto b = ParseBaggage(header);
    if (!b || b->members.empty()) return c;
    return c.WithValue<BaggageKey>(std::move(*b));
  }
  void Inject(const ctx::Context& c, TextMapCarrier& carrier) const override {
    const auto* b = c.Value<BaggageKey, Baggage>();
    if (!b || b->members.empty()) return;
    carrier.Set("baggage", FormatBaggage(*b));
  }
  std::vector<std::string> Fields() const override { return {"baggage"}; }
};

class Composite : public TextMapPropagator {
 public:
  explicit Composite(std::vector<std::shared_ptr<TextMapPropagator>> list) : list_(std::move(list)) {}
  ctx::Context Extract(const ctx::Context& c, const TextMapCarrier& carrier) const override {
    ctx::Context out = c;
    // Each propagator receives the previous output, so a later one can overwrite a value that an
    // earlier one stored under the same key.
    for (const auto& p : list_) out = p->Extract(out, carrier);
    return out;
  }
  void Inject(const ctx::Context& c, TextMapCarrier& carrier) const override {
    for (const auto& p : list_) p->Inject(c, carrier);
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    for (const auto& p : list_) {
      for (auto& f : p->Fields()) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  std::vector<std::shared_ptr<TextMapPropagator>> list_;
};

std::mutex globalMu;  // guards globalPropagator
std::shared_ptr<TextMapPropagator> globalPropagator;

}  // namespace

MapCarrier::MapCarrier(std::map<std::string, std::string> m) {
  // Keys differing only in case collapse into one entry. Since std::map iterates in key order, the
  // value whose key sorts last wins.
  for (auto& [k, v] : m) m_[lower(k)] = std::move(v);
}

std::string MapCarrier::Get(std::string_view key) const {
  auto it = m_.find(lower(key));
  return it == m_.end() ? std::string() : it->second;
}

void MapCarrier::Set(std::string_view key, std::string_view value) { m_[lower(key)] = std::string(value); }

std::shared_ptr<TextMapPropagator> NewTraceContext() { return std::make_shared<TraceContextPropagator>(); }
std::shared_ptr<TextMapPropagator> NewBaggage() { return std::make_shared<BaggagePropagator>(); }
std::shared_ptr<TextMapPropagator> NewCompositePropagator(std::vector<std::shared_ptr<TextMapPropagator>> list) {
  return std::make_shared<Composite>(std::move(list));
}

void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> p) {
  std::lock_guard lk(globalMu);
  globalPropagator = std::move(p);
}

std::shared_ptr<TextMapPropagator> GetTextMapPropagator() {
  std::lock_guard lk(globalMu);
  // The lazy default is an empty composite, which extracts and injects nothing. It also replaces a
  // null set by SetTextMapPropagator.
  if (!globalPropagator) globalPropagator = NewCompositePropagator({});
  return globalPropagator;
}

// Expected layout: "vv-" + 32 hex trace id + "-" + 16 hex span id + "-" + 2 hex flags, which is
// 2+1+32+1+16+1+2 = 55 characters. Version ff is rejected outright.
std::optional<ctx::SpanContext> ParseTraceParent(std::string_view value) {
  std::string_view v = trimOWS(value);
  if (v.size() < 55) return std::nullopt;
  uint8_t version = 0;
  if (!decodeHex(v.substr(0, 2), &version, 1) || version == 0xff) return std::nullopt;
  // Version 00 has exactly four fields; later versions may append more after a '-'.
  if (version == 0 && v.size() != 55) return std::nullopt;
  if (v.size() > 55 && v[55] != '-') return std::nullopt;
  if (v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;

  ctx::SpanContext sc;
  uint8_t flags = 0;
  if (!decodeHex(v.substr(3, 32), sc.traceId.data(), 16)) return std::nullopt;
  if (!decodeHex(v.substr(36, 16), sc.spanId.data(), 8)) return std::nullopt;
  if (!decodeHex(v.substr(53, 2), &flags, 1)) return std::nullopt;
  // Rejects what ctx::SpanContext::Valid refuses after the ids are decoded.
  if (!sc.Valid()) return std::nullopt;
  // Flag bits other than the sampled bit are dropped.
  sc.traceFlags = flags & FlagsSampled;
  sc.remote = true;
  return sc;
}

std::string FormatTraceParent(const ctx::SpanContext& sc) {
  uint8_t flags = sc.traceFlags & FlagsSampled;
  // Always written as version 00, whatever version was parsed.
  return "00-" + HexTraceID(sc.traceId) + "-" + HexSpanID(sc.spanId) + "-" + Hex(&flags, 1);
}

// Returns the first member with an exact, case-sensitive key match. ParseBaggage keeps keys
// unique.
const BaggageMember* Baggage::Member(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// A later duplicate replaces the earlier member in its original position, so "a=1,b=2,a=3" yields
// a=3 followed by b=2. Properties are not checked and are kept as trimmed text. An empty member,
// such as one after a trailing comma, has no '=' and rejects the whole header.
std::optional<Baggage> ParseBaggage(std::string_view value) {
  if (value.size() > maxBaggageBytes) return std::nullopt;
  Baggage b;
  auto parts = split(value, ',');
  if (parts.size() > maxBaggageMembers) return std::nullopt;
  for (auto raw : parts) {
    if (raw.size() > maxBaggageMemberBytes) return std::nullopt;
    auto m = trimOWS(raw);
    size_t semi = m.find(';');
    std::string_view kv = m.substr(0, semi);
    std::string_view props = semi == std::string_view::npos ? std::string_view() : trimOWS(m.substr(semi + 1));
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = trimOWS(kv.substr(0, eq));
    auto val = trimOWS(kv.substr(eq + 1));
    if (key.empty()) return std::nullopt;
    for (char c : key) {
      if (!tokenChar(c)) return std::nullopt;
    }
    auto decoded = percentDecode(val);
    if (!decoded) return std::nullopt;
    BaggageMember member{std::string(key), std::move(*decoded), std::string(props)};
    bool replaced = false;
    for (auto& existing : b.members) {
      if (existing.key == member.key) {
        existing = member;
        replaced = true;
      }
    }
    if (!replaced) b.members.push_back(std::move(member));
  }
  return b;
}

// Keys and properties are written as stored; only values are percent-encoded.
std::string FormatBaggage(const Baggage& b) {
  std::string out;
  for (const auto& m : b.members) {
    if (!out.empty()) out += ',';
    out += m.key;
    out += '=';
    out += percentEncode(m.value);
    if (!m.properties.empty()) {
      out += ';';
      out += m.properties;
    }
  }
  return out;
}

}  // namespace trace
