/*
 * Gives the three row records their Scan. scanRecord walks a record's jsonFields() tuple and hands
 * each member to a ColumnReader, whose typed read overload fills it from the next column, so
 * column i of the row lands in the i-th listed member. The reader keeps the first failed read and
 * turns it into the result in done. The same tuple supplies the statements' column lists, so
 * member order and SELECT or RETURNING column order stay matched.
 */
#include "registry/database/gen/models.hpp"

#include <optional>
#include <tuple>

namespace gen {

namespace {

// Reads columns left to right and keeps the first failure; later reads are skipped.
class ColumnReader {
 public:
  explicit ColumnReader(const database::Row& row) : row_(row) {}

  template <class T, class Read>
  ColumnReader& into(T& out, Read&& read) {
    // The column index advances even after a failure, so each call stays paired with its own
    // column; once err_ is set the read itself is skipped and out keeps its default.
    int col = next_++;
    if (err_) return *this;
    auto r = read(row_, col);
    if (!r)
      err_ = r.error();
    else
      out = std::move(*r);
    return *this;
  }

  // One reader per column type.
  ColumnReader& read(model::UUID& out) { return into(out, ScanUUID); }
  ColumnReader& read(std::string& out) {
    return into(out, [](const database::Row& r, int c) { return r.Text(c); });
  }
  ColumnReader& read(bool& out) {
    return into(out, [](const database::Row& r, int c) { return r.Bool(c); });
  }
  ColumnReader& read(text::Time& out) {
    return into(out, [](const database::Row& r, int c) { return r.Time(c); });
  }
  ColumnReader& read(std::vector<std::string>& out) {
    return into(out, [](const database::Row& r, int c) { return r.TextArray(c); });
  }
  ColumnReader& read(Status& out) { return into(out, Status::Scan); }
  ColumnReader& read(NullText& out) { return into(out, NullText::Scan); }
  ColumnReader& read(NullTime& out) { return into(out, NullTime::Scan); }
  ColumnReader& read(Bytes& out) { return into(out, Bytes::Scan); }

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

// Reads a row whose columns are the record's column list, member by member.
template <class T>
errors::Result<T> scanRecord(const database::Row& row) {
  T out;
  ColumnReader r(row);
  // A comma fold runs left to right, so reads happen in tuple order: for Server, column 0 fills ID
  // and column 24 fills Adapters.
  std::apply([&](const auto&... field) { (r.read(out.*(field.member)), ...); }, T::jsonFields());
  return r.done(std::move(out));
}

}  // namespace

errors::Result<Server> Server::Scan(const database::Row& row) { return scanRecord<Server>(row); }

errors::Result<ApprovalHistory> ApprovalHistory::Scan(const database::Row& row) {
  return scanRecord<ApprovalHistory>(row);
}

errors::Result<SecretTemplate> SecretTemplate::Scan(const database::Row& row) {
  return scanRecord<SecretTemplate>(row);
}

}  // namespace gen
