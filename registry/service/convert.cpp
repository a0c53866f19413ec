// validateServer and the conversions between catalogue entries and database rows.
#include "common/json/json.hpp"
#include "registry/service/registry_service.hpp"

namespace service {

// validateServer returns these values unwrapped, so a caller can compare the error it gets with ==
// against them.
const errors::Error ErrServerNameEmpty = errors::New("server name cannot be empty");
const errors::Error ErrServerNameTooLong = errors::New("server name too long");
const errors::Error ErrProtocolVersionEmpty = errors::New("protocol version cannot be empty");
const errors::Error ErrProtocolVersionFormat = errors::New("invalid protocol version format");

namespace {

// Counted in bytes, not characters: a name of 100 two-byte characters is 200 bytes and passes,
// while 256 bytes fails.
constexpr size_t kMaxNameBytes = 255;
// A protocol version is a date such as "2025-06-18": ten bytes beginning with "20".
constexpr size_t kProtocolVersionBytes = 10;

// A NULL column becomes the zero time; a valid one keeps its value, even when that value is itself
// the zero time.
text::Time timeOf(const gen::NullTime& t) { return t.Valid ? t.Time : text::Time{}; }

// The inverse of timeOf: a zero time is stored as NULL, so an unset PublishedAt or ReleaseDate
// stays unset after a round trip.
gen::NullTime nullTimeOf(const text::Time& t) { return t.IsZero() ? gen::NullTime{} : gen::NullTime::Of(t); }

// The package object for storage: its JSON text, "{}" when absent.
gen::Bytes packageBytes(const model::FreeMap& m) {
  if (!m.Present()) return gen::Bytes("{}");
  return gen::Bytes(json::Marshal(m));
}

}  // namespace

errors::Status validateServer(const model::Server& server) {
  // The checks run in this order and the first failure decides: an empty name with an empty
  // version gives ErrServerNameEmpty, not the version error.
  if (server.Name.empty()) return errors::Fail(ErrServerNameEmpty);
  if (server.Name.size() > kMaxNameBytes) return errors::Fail(ErrServerNameTooLong);
  if (server.ProtocolVersion.empty()) return errors::Fail(ErrProtocolVersionEmpty);
  // Only length and prefix are checked: "2025-6-18" has nine bytes and fails, while "20xxxxxxxx"
  // passes.
  if (server.ProtocolVersion.size() != kProtocolVersionBytes || !server.ProtocolVersion.starts_with("20")) {
    return errors::Fail(ErrProtocolVersionFormat);
  }
  return {};
}

// Passing withExternalID as false leaves ExternalID empty even when the row has one.
errors::Result<model::Server> serverFromRow(const gen::Server& row, bool withExternalID) {
  model::Server s;
  s.ID = row.ID;
  s.Name = row.Name;
  s.Description = row.Description;
  s.Version = row.Version;
  s.Status = row.Status.String();
  s.RegistryURL = row.RegistryUrl;
  s.RegistrySource = row.RegistrySource;
  s.CreatedAt = timeOf(row.CreatedAt);
  s.UpdatedAt = timeOf(row.UpdatedAt);
  // Unlike the other times, DeletedAt stays unset for a NULL column instead of becoming the zero
  // time.
  if (row.DeletedAt.Valid) s.DeletedAt = row.DeletedAt.Time;
  s.IsKorvaneInstance = row.IsKorvaneInstance;
  s.RemoteURL = row.RemoteUrl.String;
  s.RequiresSecrets = row.RequiresSecrets;
  s.SecretsRequiredFor = row.SecretsRequiredFor.String;
  s.ProtocolVersion = row.ProtocolVersion;
  s.PublishedAt = timeOf(row.PublishedAt);
  s.IsLatest = row.IsLatest;
  s.ReleaseDate = timeOf(row.ReleaseDate);
  s.Changelog = row.Changelog.String;
  s.Groups = row.Groups;
  s.CreatedBy = row.CreatedBy;
  if (withExternalID) s.ExternalID = row.ExternalID.String;
  s.Adapters = row.Adapters;

  // An empty column gives a present but empty map, the text null decodes to an absent map, and any
  // other JSON must be an object.
  if (row.Package.Empty()) {
    s.Package = model::FreeMap::Empty();
  } else {
    auto pkg = json::Unmarshal<model::FreeMap>(row.Package.Data());
    // A column that is not an object, such as [1, 2], fails the whole conversion with the JSON
    // error.
    if (!pkg) return errors::Fail(pkg.error());
    s.Package = std::move(*pkg);
  }
  return s;
}

gen::CreateServerParams createServerParams(const model::Server& server) {
  gen::CreateServerParams p;
  p.Name = server.Name;
  p.Description = server.Description;
  p.Version = server.Version;
  // Packages stay nil: a created entry stores none.
  p.RegistryUrl = server.RegistryURL;
  p.RegistrySource = server.RegistrySource;
  p.ProtocolVersion = server.ProtocolVersion;
  p.CreatedBy = server.CreatedBy;
  p.Groups = server.Groups;
  p.IsKorvaneInstance = server.IsKorvaneInstance;
  p.RequiresSecrets = server.RequiresSecrets;
  // NonEmpty stores an empty string as NULL; SecretsRequiredFor below uses Of instead, so it is
  // stored even when empty.
  p.RemoteUrl = gen::NullText::NonEmpty(server.RemoteURL);
  p.Package = packageBytes(server.Package);
  p.Changelog = gen::NullText::NonEmpty(server.Changelog);
  p.PublishedAt = nullTimeOf(server.PublishedAt);
  p.ReleaseDate = nullTimeOf(server.ReleaseDate);
  p.IsLatest = server.IsLatest;
  p.ExternalID = gen::NullText::NonEmpty(server.ExternalID);
  p.SecretsRequiredFor = gen::NullText::Of(server.SecretsRequiredFor);
  p.Adapters = server.Adapters;
  return p;
}

gen::UpdateServerParams updateServerParams(const model::Server& server) {
  gen::UpdateServerParams p;
  // Status, CreatedBy and ExternalID have no place in these params, so an update never carries
  // them.
  p.ID = server.ID;
  p.Name = server.Name;
  p.Description = server.Description;
  p.RegistrySource = server.RegistrySource;
  p.RegistryUrl = server.RegistryURL;
  p.Version = server.Version;
  // Absent Packages are stored as an empty JSON array, whereas create leaves them nil.
  p.Packages = gen::Bytes(server.Packages ? json::Marshal(*server.Packages) : std::string("[]"));
  p.ProtocolVersion = server.ProtocolVersion;
  p.IsKorvaneInstance = server.IsKorvaneInstance;
  p.RequiresSecrets = server.RequiresSecrets;
  p.RemoteUrl = gen::NullText::NonEmpty(server.RemoteURL);
  p.Groups = server.Groups;
  p.Package = packageBytes(server.Package);
  p.Changelog = gen::NullText::NonEmpty(server.Changelog);
  p.PublishedAt = nullTimeOf(server.PublishedAt);
  p.ReleaseDate = nullTimeOf(server.ReleaseDate);
  p.IsLatest = server.IsLatest;
  p.SecretsRequiredFor = gen::NullText::Of(server.SecretsRequiredFor);
  p.Adapters = server.Adapters;
  return p;
}

}  // namespace service
