// Error values: a message plus an optional chain of causes.
//
//   auto err = errors::New("boom");                       // a fresh, distinct value
//   auto wrapped = errors::Errorf("failed to save: {}", err);  // text "failed to save: boom", keeps err
//   errors::Is(wrapped, err);                             // true: found in the chain
//
// Fixed error values (sentinels) are made once with errors::New and compared by
// identity, so two errors with the same text are still different values.
// Typed records (such as an HTTP AppError) travel as a payload: errors::Make(record)
// and errors::As<Record>(err) finds the first one in the chain.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace errors {

class Error {
 public:
  // The text of the error, including the texts of wrapped causes.
  const std::string& message() const { return node_->message; }
  const std::string& what() const { return node_->message; }
  // Wrapped causes, in the order they were given.
  const std::vector<Error>& causes() const { return node_->causes; }

  // Identity: true for copies of the same error value.
  bool operator==(const Error& other) const { return node_ == other.node_; }

  // The typed record carried by this very node (not the chain), or null.
  template <class T>
  const T* payload() const {
    if (node_->payloadType == nullptr || *node_->payloadType != typeid(T)) return nullptr;
    return static_cast<const T*>(node_->payload.get());
  }

  // Builders; prefer the free functions below.
  static Error make(std::string message, std::vector<Error> causes = {},
                    std::shared_ptr<const void> payload = nullptr,
                    const std::type_info* payloadType = nullptr);

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A new, distinct error value with the given text.
Error New(std::string message);

// Wraps cause with a prefix: text "prefix: cause".
Error Wrap(std::string_view prefix, const Error& cause);

// Formats like fmt::format; every Error argument is printed as its text and kept as a
// cause ("failed to update server: {}" with an error is a wrap). Two causes are allowed.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args);

// True when target is err itself or appears anywhere in err's chain of causes.
bool Is(const Error& err, const Error& target);

// The first record of type T in err's chain (depth first, err itself first), or null.
template <class T>
const T* As(const Error& err);

// An error carrying a typed record; the record provides the text through text.
template <class T>
Error Make(T record, std::string text, std::vector<Error> causes = {}) {
  auto p = std::make_shared<const T>(std::move(record));
  return Error::make(std::move(text), std::move(causes), std::move(p), &typeid(T));
}

// A result or an error. Status is used where there is no value: an empty optional is success.
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// ---- implementation details ----

namespace detail {
inline void collect(std::vector<Error>&) {}
template <class A, class... Rest>
void collect(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out.push_back(a);
  collect(out, rest...);
}
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  if (const T* p = err.payload<T>()) return p;
  for (const auto& c : err.causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

namespace errors {
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::collect(causes, args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return Error::make(std::move(text), std::move(causes));
}
}  // namespace errors
