/*
 * Converts a token's claim set between JSON and the Claims record. Claims::readJSON walks a parsed
 * JSON tree one key at a time, and writeJSON emits the inverse, leaving out empty texts, empty
 * lists, absent dates and a false email_verified. DecodeClaims first streams the payload through
 * PayloadReader, a Boost.JSON parser handler that fills a Claims directly and stops the parser on
 * any shape it does not handle. Only then does it build a tree and fall back to readJSON. Both
 * decoding paths turn dates into time points with fromSeconds, so they agree on the value.
 */
#include "common/auth/claims.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <limits>

namespace auth {

namespace {

// Seconds (possibly fractional) to a time point, saturating far outside the representable
// range so that absurd values stay absurd instead of wrapping around.
NumericDate fromSeconds(double secs) {
  // kMaxSecs is 9223372035, one under the whole seconds an int64 nanosecond count can hold, so the
  // multiplication below cannot overflow even after the rounded fraction adds up to one more
  // second.
  constexpr double kMaxSecs = static_cast<double>(std::numeric_limits<int64_t>::max() / 1'000'000'000) - 1;
  if (secs >= kMaxSecs) return NumericDate(std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()));
  if (secs <= -kMaxSecs) return NumericDate(std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()));
  // Flooring keeps the fraction in [0,1) for negative input too: -1.5 gives whole -2 and fraction
  // 0.5, so -2e9 + 5e8 = -1.5e9 ns.
  double whole = std::floor(secs);
  auto ns = static_cast<int64_t>(whole) * 1'000'000'000 + static_cast<int64_t>(std::llround((secs - whole) * 1e9));
  return NumericDate(std::chrono::nanoseconds(ns));
}

errors::Status readDate(const json::Object& obj, std::string_view key, std::optional<NumericDate>& out) {
  const json::Value* v = json::FindKey(obj, key);
  // A missing or null claim leaves out untouched and counts as success.
  if (v == nullptr || v->is_null()) return {};
  double secs = 0;
  // Integers of either signedness and finite doubles are accepted; any other value fails with the
  // claim's name in the message.
  if (v->is_int64())
    secs = static_cast<double>(v->get_int64());
  else if (v->is_uint64())
    secs = static_cast<double>(v->get_uint64());
  else if (v->is_double() && std::isfinite(v->get_double()))
    secs = v->get_double();
  else
    return errors::Fail(errors::New("claim \"" + std::string(key) + "\" is not a number"));
  out = fromSeconds(secs);
  return {};
}

errors::Status readAudience(const json::Object& obj, std::vector<std::string>& out) {
  const json::Value* v = json::FindKey(obj, "aud");
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) {
    // A single text replaces the list with one element.
    out = {std::string(v->get_string())};
    return {};
  }
  if (v->is_array()) {
    // Elements are appended, so out should start empty; the first non-text element fails, leaving
    // the earlier elements in out.
    for (const auto& e : v->get_array()) {
      if (!e.is_string()) return errors::Fail(errors::New("claim \"aud\" holds a value that is not a text"));
      out.emplace_back(e.get_string());
    }
    return {};
  }
  return errors::Fail(errors::New("claim \"aud\" is neither a text nor a list of texts"));
}

template <class M>
errors::Status readField(const json::Object& obj, std::string_view key, M& out) {
  // An absent key succeeds without touching out; a present key, even a null one, is handed to
  // json::Read, which decides how the value maps onto M.
  if (const json::Value* v = json::FindKey(obj, key)) return json::Read(*v, out, key);
  return {};
}

void writeDate(json::Writer& w, std::string_view key, const std::optional<NumericDate>& d) {
  if (!d) return;
  w.Key(key);
  auto ns = d->time_since_epoch().count();
  // Whole seconds are written as an integer, anything else as a double: 3'000'000'000 ns becomes
  // 3, and 1'500'000'000 ns becomes 1.5.
  if (ns % 1'000'000'000 == 0)
    w.Int(ns / 1'000'000'000);
  else
    w.Double(static_cast<double>(ns) / 1e9);
}

void writeText(json::Writer& w, std::string_view key, const std::string& s) {
  // Empty texts are omitted, so an empty claim comes back from a round trip as absent rather than
  // as an empty key.
  if (s.empty()) return;
  w.Key(key);
  w.String(s);
}

void writeList(json::Writer& w, std::string_view key, const std::vector<std::string>& l) {
  if (l.empty()) return;
  w.Key(key);
  json::Write(w, l);
}

}  // namespace

errors::Result<Claims> Claims::readJSON(const json::Value& v) {
  // Only an object holds claims; any other value fails before any field is read.
  if (!v.is_object()) return errors::Fail(json::TypeError(v, "", "Claims"));
  const auto& obj = v.get_object();
  Claims c;
  errors::Status st;
  // step keeps only the first failure, yet every field is still read, so the reported error
  // belongs to the earliest failing key in this order.
  auto step = [&](errors::Status s) {
    if (st && !s) st = std::move(s);
  };
  step(readField(obj, "iss", c.Issuer));
  step(readField(obj, "sub", c.Subject));
  step(readAudience(obj, c.Audience));
  step(readDate(obj, "exp", c.ExpiresAt));
  step(readDate(obj, "nbf", c.NotBefore));
  step(readDate(obj, "iat", c.IssuedAt));
  step(readField(obj, "jti", c.ID));
  step(readField(obj, "user_id", c.UserID));
  step(readField(obj, "username", c.Username));
  step(readField(obj, "email", c.Email));
  step(readField(obj, "roles", c.Roles));
  step(readField(obj, "group", c.Group));
  step(readField(obj, "token_type", c.TokenType));
  step(readField(obj, "tenant_id", c.TenantID));
  step(readField(obj, "resource", c.Resource));
  step(readField(obj, "scope", c.Scope));
  step(readField(obj, "preferred_username", c.PreferredUsername));
  step(readField(obj, "given_name", c.GivenName));
  step(readField(obj, "family_name", c.FamilyName));
  step(readField(obj, "email_verified", c.EmailVerified));
  step(readField(obj, "name", c.Name));
  step(readField(obj, "azp", c.AuthorizedParty));
  if (!st) return errors::Fail(st.error());
  return c;
}

void Claims::writeJSON(json::Writer& w) const {
  w.BeginObject();
  writeText(w, "iss", Issuer);
  writeText(w, "sub", Subject);
  writeList(w, "aud", Audience);
  writeDate(w, "exp", ExpiresAt);
  writeDate(w, "nbf", NotBefore);
  writeDate(w, "iat", IssuedAt);
  writeText(w, "jti", ID);
  writeText(w, "user_id", UserID);
  writeText(w, "username", Username);
  writeText(w, "email", Email);
  writeList(w, "roles", Roles);
  writeList(w, "group", Group);
  writeText(w, "token_type", TokenType);
  writeText(w, "tenant_id", TenantID);
  writeText(w, "resource", Resource);
  writeText(w, "scope", Scope);
  writeText(w, "preferred_username", PreferredUsername);
  writeText(w, "given_name", GivenName);
  writeText(w, "family_name", FamilyName);
  // email_verified is written only when true, so false and absent read back the same.
  if (EmailVerified) w.Key("email_verified").Bool(true);
  writeText(w, "name", Name);
  writeText(w, "azp", AuthorizedParty);
  w.EndObject();
}

namespace {

// ---- reading a payload without building its JSON tree ----
//
// The usual payload names each claim once, exactly, with a value of the expected type. For
// those, DecodeClaims fills the record straight from the parser's events. Anything else (a
// repeated claim, a claim under a key that differs in case, a null or a value of another
// type, not an object, not JSON) is left to json::Parse and Claims::readJSON, which then
// decide the result and the error texts; so both ways always agree.

enum class Claim {
  Issuer, Subject, Audience, ExpiresAt, NotBefore, IssuedAt, ID, UserID, Username, Email, Roles, Group, TokenType,
  TenantID, Resource, Scope, PreferredUsername, GivenName, FamilyName, EmailVerified, Name, AuthorizedParty, None,
};

// Dispatches on length, then on the first character, so a key costs at most two comparisons; any
// other key, including a claim name in different case, yields Claim::None.
Claim claimFor(std::string_view key) {
  auto is = [&](std::string_view name, Claim c) { return key == name ? c : Claim::None; };
  switch (key.size()) {
    case 3:
      switch (key[0]) {
        case 'i': return key == "iss" ? Claim::Issuer : is("iat", Claim::IssuedAt);
        case 's': return is("sub", Claim::Subject);
        case 'a': return key == "aud" ? Claim::Audience : is("azp", Claim::AuthorizedParty);
        case 'e': return is("exp", Claim::ExpiresAt);
        case 'n': return is("nbf", Claim::NotBefore);
        case 'j': return is("jti", Claim::ID);
        default: return Claim::None;
      }
    case 4: return is("name", Claim::Name);
    case 5:
      switch (key[0]) {
        case 'e': return is("email", Claim::Email);
        case 'r': return is("roles", Claim::Roles);
        case 'g': return is("group", Claim::Group);
        case 's': return is("scope", Claim::Scope);
        default: return Claim::None;
      }
    case 7: return is("user_id", Claim::UserID);
    case 8: return key == "username" ? Claim::Username : is("resource", Claim::Resource);
    case 9: return is("tenant_id", Claim::TenantID);
    case 10: return key == "token_type" ? Claim::TokenType : is("given_name", Claim::GivenName);
    case 11: return is("family_name", Claim::FamilyName);
    case 14: return is("email_verified", Claim::EmailVerified);
    case 18: return is("preferred_username", Claim::PreferredUsername);
    default: return Claim::None;
  }
}

// Whether key equals a claim name without regard to ASCII case (json::FindKey's fallback).
bool foldsToClaim(std::string_view key) {
  // The names are all lowercase, so lowering only the key's ASCII capitals is enough to compare
  // them.
  static constexpr std::string_view kNames[] = {
      "iss",        "sub",       "aud",      "exp",   "nbf",                "iat",        "jti",         "user_id",
      "username",   "email",     "roles",    "group", "token_type",         "tenant_id",  "resource",    "scope",
      "preferred_username", "given_name", "family_name", "email_verified", "name", "azp"};
  for (std::string_view name : kNames) {
    if (name.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) {
      char ch = key[i];
      same = (ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch) == name[i];
    }
    if (same) return true;
  }
  return false;
}

// Handler for boost::json::basic_parser. depth_ tracks nesting: 0 outside the payload, 1 among its
// members, 2 inside a member's list or object. Recognised values go straight into c_; a callback
// returning false through irregular() halts the parse.
class PayloadReader {
 public:
  // The limits of the tree-building parser.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  // basic_parser takes these size bounds from its handler, so the fast path rejects exactly the
  // sizes the tree path would.
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using ec_t = boost::json::error_code;
  using sv_t = boost::json::string_view;

  explicit PayloadReader(Claims& out) : c_(out) {}

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t& ec) {
    // Only the payload itself may open an object at depth 0. A nested object is allowed only
    // inside a skipped member, so an object as a known claim's value or inside a claim list stops
    // the parse.
    if (depth_ != 0 && !skipping()) return irregular(ec);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    // Returning to member level ends the skipped member, so the next value needs a new key.
    if (--depth_ == 1) claim_ = Claim::None;
    return true;
  }
  bool on_array_begin(ec_t& ec) {
    // A top-level array is not a claims payload.
    if (depth_ == 0) return irregular(ec);
    // Only roles, group and aud may hold a list, and list_ then receives each text at depth 2.
    // Arrays in unknown members are skipped and leave list_ null.
    if (depth_ == 1 && claim_ != Claim::None) {
      if (claim_ != Claim::Roles && claim_ != Claim::Group && claim_ != Claim::Audience) return irregular(ec);
      list_ = claim_ == Claim::Roles ? &c_.Roles : claim_ == Claim::Group ? &c_.Group : &c_.Audience;
    } else if (depth_ == 2 && list_) {
      return irregular(ec);  // a list inside a list of texts
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    // Leaving the list clears both the claim and the target list, so later values at depth 1 are
    // not filed under it.
    if (--depth_ == 1) {
      claim_ = Claim::None;
      list_ = nullptr;
    }
    return true;
  }
  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    // Key fragments are buffered only at member level; nested keys never matter.
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv_t s, std::size_t, ec_t& ec) {
    if (depth_ != 1) return true;
    std::string_view k(s.data(), s.size());
    // When parts were buffered, the last fragment completes key_; otherwise s is the whole key and
    // no copy is made.
    if (!key_.empty()) {
      key_.append(s.data(), s.size());
      k = key_;
    }
    claim_ = claimFor(k);
    bool ok = true;
    if (claim_ != Claim::None) {
      // Each claim owns one bit of seen_: iat, the sixth enumerator, is bit 5.
      auto bit = 1u << static_cast<unsigned>(claim_);
      ok = (seen_ & bit) == 0;  // a repeated claim: the tree keeps the last value
      seen_ |= bit;
    } else {
      // An unknown key that matches a claim name only in case is passed to the tree path, whose
      // lookup may resolve it as that claim.
      ok = !foldsToClaim(k);
    }
    // Clearing on every member-level key lets a later key that arrives in parts start from empty.
    key_.clear();
    return ok || irregular(ec);
  }
  bool on_string_part(sv_t s, std::size_t, ec_t& ec) { return text(s, ec); }
  bool on_string(sv_t s, std::size_t, ec_t& ec) {
    if (!text(s, ec)) return false;
    // Clearing sink_ marks the start of the next string. At depth 1 the value has consumed its
    // claim.
    sink_ = nullptr;
    if (depth_ == 1) claim_ = Claim::None;
    return true;
  }
  bool on_number_part(sv_t, ec_t&) { return true; }
  bool on_int64(int64_t i, sv_t, ec_t& ec) { return number(static_cast<double>(i), ec); }
  bool on_uint64(uint64_t u, sv_t, ec_t& ec) { return number(static_cast<double>(u), ec); }
  // A non-finite double stops the fast path even inside a skipped member.
  bool on_double(double d, sv_t, ec_t& ec) { return std::isfinite(d) ? number(d, ec) : irregular(ec); }
  bool on_bool(bool b, ec_t& ec) {
    if (skipping()) return true;
    // email_verified is the only boolean claim, so a boolean anywhere else, a claim list included,
    // goes to the tree path.
    if (depth_ != 1 || claim_ != Claim::EmailVerified) return irregular(ec);
    c_.EmailVerified = b;
    claim_ = Claim::None;
    return true;
  }
  // A null for a known claim goes to the tree path, which decides whether it means absent or an
  // error.
  bool on_null(ec_t& ec) { return skipping() || irregular(ec); }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  // True only when a callback stopped the parse over the payload's shape; a JSON syntax failure
  // leaves it false.
  bool Irregular() const { return irregular_; }

 private:
  // Whether the value that starts now is of no interest: inside an unknown member.
  bool skipping() const { return depth_ > 2 || (depth_ == 2 && !list_) || (depth_ == 1 && claim_ == Claim::None); }

  bool irregular(ec_t& ec) {
    irregular_ = true;
    ec = boost::json::error::exception;  // stops the parser; the tree path takes over
    return false;
  }

  // Maps the current claim to its text field. A claim that cannot be a text returns null, so the
  // caller stops the parse. For aud it appends a fresh element, making a lone text a one-element
  // list, as readAudience does.
  std::string* textClaim() {
    switch (claim_) {
      case Claim::Issuer: return &c_.Issuer;
      case Claim::Subject: return &c_.Subject;
      case Claim::ID: return &c_.ID;
      case Claim::UserID: return &c_.UserID;
      case Claim::Username: return &c_.Username;
      case Claim::Email: return &c_.Email;
      case Claim::TokenType: return &c_.TokenType;
      case Claim::TenantID: return &c_.TenantID;
      case Claim::Resource: return &c_.Resource;
      case Claim::Scope: return &c_.Scope;
      case Claim::PreferredUsername: return &c_.PreferredUsername;
      case Claim::GivenName: return &c_.GivenName;
      case Claim::FamilyName: return &c_.FamilyName;
      case Claim::Name: return &c_.Name;
      case Claim::AuthorizedParty: return &c_.AuthorizedParty;
      case Claim::Audience: return &c_.Audience.emplace_back();  // "aud" as one text
      default: return nullptr;
    }
  }

  bool text(sv_t s, ec_t& ec) {
    // The target is chosen once per string and later parts reuse sink_. A skipped string leaves
    // sink_ null, so each of its parts re-checks skipping and is dropped.
    if (sink_ == nullptr) {  // the first part of a string
      if (skipping()) return true;
      // At depth 2 this must be a list element, because skipping already covers depth 2 without a
      // list.
      sink_ = depth_ == 2 ? &list_->emplace_back() : textClaim();
      if (sink_ == nullptr) return irregular(ec);
    }
    sink_->append(s.data(), s.size());
    return true;
  }

  bool number(double secs, ec_t& ec) {
    if (skipping()) return true;
    // A number inside a claim list stops the fast path.
    if (depth_ != 1) return irregular(ec);
    // Only exp, nbf and iat take numbers, and fromSeconds converts each one as readDate does.
    std::optional<NumericDate>* date = claim_ == Claim::ExpiresAt   ? &c_.ExpiresAt
                                       : claim_ == Claim::NotBefore ? &c_.NotBefore
                                       : claim_ == Claim::IssuedAt  ? &c_.IssuedAt
                                                                    : nullptr;
    if (date == nullptr) return irregular(ec);
    *date = fromSeconds(secs);
    // The value consumes the claim, so a following value at depth 1 is skipped until a new key
    // arrives.
    claim_ = Claim::None;
    return true;
  }

  Claims& c_;
  std::size_t depth_ = 0;
  Claim claim_ = Claim::None;  // the claim whose value comes next at depth 1
  uint32_t seen_ = 0;          // claims met so far, by bit
  std::vector<std::string>* list_ = nullptr;  // the list being read (depth 2)
  std::string* sink_ = nullptr;               // where the current string's parts go
  std::string key_;                           // a key that arrived in parts
  bool irregular_ = false;
};

// None is 22, so the claims use bits 0 through 21.
static_assert(static_cast<unsigned>(Claim::None) <= 32, "claims are tracked in a 32-bit set");

}  // namespace

// On failure, the error's flag is true when the payload is not valid JSON and false when the JSON
// is not a valid claim set.
std::expected<Claims, ClaimsDecodeError> DecodeClaims(std::string_view payload) {
  Claims c;
  {
    boost::json::parse_options opts;
    opts.max_depth = 64;  // as json::Parse
    boost::json::basic_parser<PayloadReader> parser(opts, c);
    boost::json::error_code ec;
    // Passing false tells the parser the payload is complete. Success needs no error and every
    // byte consumed; a stopped parse leaves c partly filled, and c is then dropped because
    // readJSON builds its own record.
    std::size_t n = parser.write_some(false, payload.data(), payload.size(), ec);
    if (!ec && n == payload.size()) return c;
  }
  // Not JSON, or not the usual shape: the tree path decides.
  auto tree = json::Parse(payload);
  // The parser's error is moved into the result, marked as a JSON failure.
  if (!tree) return std::unexpected(ClaimsDecodeError{true, std::move(tree.error())});
  auto read = Claims::readJSON(*tree);
  if (!read) return std::unexpected(ClaimsDecodeError{false, std::move(read.error())});
  return std::move(*read);
}

}  // namespace auth
