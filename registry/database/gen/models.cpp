#include "registry/database/gen/models.hpp"

#include <optional>

namespace gen {

namespace {

// Reads columns left to right and keeps the first failure; later reads are skipped.
class ColumnReader {
 public:
  explicit ColumnReader(const database::Row& row) : row_(row) {}

  template <class T, class Read>
  ColumnReader& into(T& out, Read&& read) {
    int col = next_++;
    if (err_) return *this;
    auto r = read(row_, col);
    if (!r)
      err_ = r.error();
    else
      out = std::move(*r);
    return *this;
  }

  ColumnReader& uuid(model::UUID& out) { return into(out, ScanUUID); }
  ColumnReader& text(std::string& out) {
    return into(out, [](const database::Row& r, int c) { return r.Text(c); });
  }
  ColumnReader& boolean(bool& out) {
    return into(out, [](const database::Row& r, int c) { return r.Bool(c); });
  }
  ColumnReader& time(text::Time& out) {
    return into(out, [](const database::Row& r, int c) { return r.Time(c); });
  }
  ColumnReader& textArray(std::vector<std::string>& out) {
    return into(out, [](const database::Row& r, int c) { return r.TextArray(c); });
  }
  ColumnReader& status(Status& out) { return into(out, Status::Scan); }
  ColumnReader& nullText(NullText& out) { return into(out, NullText::Scan); }
  ColumnReader& nullTime(NullTime& out) { return into(out, NullTime::Scan); }
  ColumnReader& bytes(Bytes& out) { return into(out, Bytes::Scan); }

  template <class T>
  errors::Result<T> done(T value) {
    if (err_) return errors::Fail(*err_);
    return value;
  }

 private:
  const database::Row& row_;
  int next_ = 0;
  std::optional<errors::Error> err_;
};

}  // namespace

errors::Result<Server> Server::Scan(const database::Row& row) {
  Server s;
  ColumnReader r(row);
  r.uuid(s.ID)
      .text(s.Name)
      .text(s.Description)
      .status(s.Status)
      .text(s.RegistryUrl)
      .text(s.RegistrySource)
      .text(s.Version)
      .bytes(s.Packages)
      .nullTime(s.CreatedAt)
      .nullTime(s.UpdatedAt)
      .nullTime(s.DeletedAt)
      .text(s.CreatedBy)
      .textArray(s.Groups)
      .text(s.ProtocolVersion)
      .boolean(s.IsKorvaneInstance)
      .boolean(s.RequiresSecrets)
      .nullText(s.RemoteUrl)
      .nullTime(s.PublishedAt)
      .boolean(s.IsLatest)
      .nullTime(s.ReleaseDate)
      .bytes(s.Package)
      .nullText(s.Changelog)
      .nullText(s.ExternalID)
      .nullText(s.SecretsRequiredFor)
      .textArray(s.Adapters);
  return r.done(std::move(s));
}

errors::Result<ApprovalHistory> ApprovalHistory::Scan(const database::Row& row) {
  ApprovalHistory h;
  ColumnReader r(row);
  r.uuid(h.ID).uuid(h.ServerID).status(h.Status).nullText(h.Comments).text(h.Reviewer).time(h.CreatedAt);
  return r.done(std::move(h));
}

errors::Result<SecretTemplate> SecretTemplate::Scan(const database::Row& row) {
  SecretTemplate t;
  ColumnReader r(row);
  r.uuid(t.ID)
      .uuid(t.ServerID)
      .text(t.Name)
      .nullText(t.Description)
      .bytes(t.Secrets)
      .nullTime(t.CreatedAt)
      .nullTime(t.UpdatedAt);
  return r.done(std::move(t));
}

}  // namespace gen
