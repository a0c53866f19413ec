#include "common/auth/claims.hpp"

#include <cmath>
#include <limits>

namespace auth {

namespace {

// Seconds (possibly fractional) to a time point, saturating far outside the representable
// range so that absurd values stay absurd instead of wrapping around.
NumericDate fromSeconds(double secs) {
  constexpr double kMaxSecs = static_cast<double>(std::numeric_limits<int64_t>::max() / 1'000'000'000) - 1;
  if (secs >= kMaxSecs) return NumericDate(std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()));
  if (secs <= -kMaxSecs) return NumericDate(std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()));
  double whole = std::floor(secs);
  auto ns = static_cast<int64_t>(whole) * 1'000'000'000 + static_cast<int64_t>(std::llround((secs - whole) * 1e9));
  return NumericDate(std::chrono::nanoseconds(ns));
}

errors::Status readDate(const json::Object& obj, std::string_view key, std::optional<NumericDate>& out) {
  const json::Value* v = json::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  double secs = 0;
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
    out = {std::string(v->get_string())};
    return {};
  }
  if (v->is_array()) {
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
  if (const json::Value* v = json::FindKey(obj, key)) return json::Read(*v, out, key);
  return {};
}

void writeDate(json::Writer& w, std::string_view key, const std::optional<NumericDate>& d) {
  if (!d) return;
  w.Key(key);
  auto ns = d->time_since_epoch().count();
  if (ns % 1'000'000'000 == 0)
    w.Int(ns / 1'000'000'000);
  else
    w.Double(static_cast<double>(ns) / 1e9);
}

void writeText(json::Writer& w, std::string_view key, const std::string& s) {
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
  if (!v.is_object()) return errors::Fail(json::TypeError(v, "", "Claims"));
  const auto& obj = v.get_object();
  Claims c;
  errors::Status st;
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
  if (EmailVerified) w.Key("email_verified").Bool(true);
  writeText(w, "name", Name);
  writeText(w, "azp", AuthorizedParty);
  w.EndObject();
}

}  // namespace auth
