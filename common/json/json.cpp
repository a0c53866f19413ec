/*
 * Writes JSON text and reads it back. AppendString escapes strings, Writer appends tokens and uses
 * a stack of first-member flags to place commas, and Any writes Boost.JSON values with sorted
 * keys. StreamParser drives Boost.JSON's incremental parser with a handler that rebuilds the value
 * tree but re-reads each double from its full text with std::from_chars. Parse, FindKey, KindName
 * and TypeError serve the decoding templates.
 */
#include "common/json/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>

namespace json {

void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, replace invalid bytes with U+FFFD.
    size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of s is invalid.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2) ok = c >= 0xC2;  // no overlong forms
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // E0 followed by less than A0 is overlong; ED followed by A0 or more encodes U+D800 to
      // U+DFFF.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // no overlong, no surrogates
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // F0 below 90 is overlong; F4 from 90 up, and any lead above F4, lies beyond U+10FFFF.
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      out += "\\ufffd";
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.append(s.substr(i, len));
    // Skips the continuation bytes; the loop's ++i passes the last one.
    i += len - 1;
  }
  out += '"';
}

// A value right after a key gets no comma; otherwise every member but the first of the innermost
// container gets one, and top-level values get none. BeginObject, Key "a", Int 1, Key "b", Int 2
// writes {"a":1,"b":2}.
void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  sep();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  sep();
  AppendString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  sep();
  AppendString(out_, s);
  return *this;
}
Writer& Writer::Int(int64_t v) {
  sep();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  sep();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Double(double v) {
  sep();
  if (std::isnan(v) || std::isinf(v)) {
    out_ += "null";  // not representable in JSON
  } else {
    out_ += text::FormatFloat(v);
  }
  return *this;
}
Writer& Writer::Bool(bool v) {
  sep();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  sep();
  out_ += "null";
  return *this;
}
Writer& Writer::Time(const text::Time& t) {
  sep();
  AppendString(out_, text::FormatRFC3339(t));
  return *this;
}
// The text is inserted without checks and counts as one member for comma placement.
Writer& Writer::Raw(std::string_view encoded) {
  sep();
  out_ += encoded;
  return *this;
}

Writer& Writer::Any(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Null();
    case boost::json::kind::bool_: return Bool(v.get_bool());
    // Integers go through double, so 9007199254740993 is written as 9007199254740992.
    case boost::json::kind::int64: return Double(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64: return Double(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return Double(v.get_double());
    case boost::json::kind::string: return String(std::string_view(v.get_string()));
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Any(e);
      return EndArray();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Sorting pointers gives ascending byte order of keys whatever the object's insertion order.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      BeginObject();
      for (auto* kv : members) {
        Key(kv->key());
        Any(kv->value());
      }
      return EndObject();
    }
  }
  return *this;
}

namespace {

// Boost.JSON's own value builder, with doubles read again from their text.
struct ExactHandler {
  // Size limits the basic_parser handler interface expects.
  static constexpr size_t max_object_size = Object::max_size();
  static constexpr size_t max_array_size = Array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();
  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  boost::json::value_stack st;
  // A number split across write_some calls arrives as leading pieces in on_number_part and its
  // last piece in the final callback.
  std::string number;  // the leading parts of a number split across writes

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  // value_stack builds bottom-up: push_object and push_array take the last n pushed entries.
  bool on_object_end(size_t n, ec_t&) { st.push_object(n); return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(size_t n, ec_t&) { st.push_array(n); return true; }
  bool on_key_part(sv s, size_t, ec_t&) { st.push_chars(s); return true; }
  bool on_key(sv s, size_t, ec_t&) { st.push_key(s); return true; }
  bool on_string_part(sv s, size_t, ec_t&) { st.push_chars(s); return true; }
  bool on_string(sv s, size_t, ec_t&) { st.push_string(s); return true; }
  bool on_number_part(sv s, ec_t&) { number.append(s.data(), s.size()); return true; }
  // Buffered pieces are cleared because only on_double uses them.
  bool on_int64(int64_t i, sv, ec_t&) { number.clear(); st.push_int64(i); return true; }
  bool on_uint64(uint64_t u, sv, ec_t&) { number.clear(); st.push_uint64(u); return true; }
  bool on_double(double d, sv s, ec_t&) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(s.data(), s.size());
      text = number;
    }
    // Out of range (past a double's reach) keeps the parser's own value: infinite or zero.
    double exact;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
    // Kept only when from_chars reads the whole text without error; its result is the nearest
    // double.
    if (err == std::errc() && end == text.data() + text.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) { st.push_bool(b); return true; }
  bool on_null(ec_t&) { st.push_null(); return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

// Nesting deeper than maxDepth makes the parser fail.
boost::json::parse_options depthOptions(int maxDepth) {
  boost::json::parse_options opts;
  opts.max_depth = static_cast<size_t>(maxDepth);
  return opts;
}

}  // namespace

struct StreamParser::Impl {
  // Both the parser and the value_stack are reset before the first write, which the value_stack
  // needs before it accepts values.
  explicit Impl(int maxDepth) : p(depthOptions(maxDepth)) {
    p.reset();
    p.handler().st.reset();
  }
  boost::json::basic_parser<ExactHandler> p;
};

StreamParser::StreamParser(int maxDepth) : impl_(std::make_unique<Impl>(maxDepth)) {}
StreamParser::~StreamParser() = default;

size_t StreamParser::WriteSome(std::string_view text, boost::system::error_code& ec) {
  // more=true: running out of text midway is not an error yet, and parsing stops after the first
  // complete value.
  return impl_->p.write_some(true, text.data(), text.size(), ec);
}

size_t StreamParser::Write(std::string_view text, boost::system::error_code& ec) {
  size_t n = WriteSome(text, ec);
  // Calling fail leaves the parser in the error state, so later calls report the error too.
  if (!ec && n < text.size()) {
    ec = boost::json::error::extra_data;
    impl_->p.fail(ec);
  }
  return n;
}

// more=false marks the end of input, so an unfinished value reports incomplete.
void StreamParser::Finish(boost::system::error_code& ec) { impl_->p.write_some(false, nullptr, 0, ec); }

bool StreamParser::Done() const { return impl_->p.done(); }

Value StreamParser::Release() {
  if (!impl_->p.done()) {
    boost::system::error_code ec;
    Finish(ec);
    // A failure yields a null value, which looks the same as a parsed null.
    if (ec) return nullptr;
  }
  return impl_->p.handler().st.release();
}

errors::Result<Value> Parse(std::string_view textIn) {
  boost::system::error_code ec;
  StreamParser p;
  p.Write(textIn, ec);
  if (!ec) p.Finish(ec);
  if (ec) {
    // "{" reports unexpected end, as does empty text; "[1]x" reports invalid JSON with extra data.
    if (ec == boost::json::error::incomplete || textIn.empty())
      return errors::Fail(errors::New("unexpected end of JSON input"));
    return errors::Fail(errors::New("invalid JSON: " + ec.message()));
  }
  return p.Release();
}

// The exact lookup goes first; then a linear ASCII case-insensitive scan returns the first match
// in object order.
const Value* FindKey(const Object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj) {
    std::string_view k = kv.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &kv.value();
  }
  return nullptr;
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// A string value, field "age" and type "int" give "json: cannot unmarshal string into field age of
// type int".
errors::Error TypeError(const Value& v, std::string_view field, std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += KindName(v);
  if (!field.empty()) {
    msg += " into field ";
    msg += field;
  } else {
    msg += " into value";
  }
  msg += " of type ";
  msg += type;
  return errors::New(std::move(msg));
}

}  // namespace json
