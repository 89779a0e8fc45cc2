// Errors as values: base::Error, base::Result<T> and base::Status.
//
// Every failure that crosses a package boundary is returned, never thrown.
// An Error is an immutable, cheaply copyable value (a shared pointer to its
// node) that carries:
//   - its full message, as it prints ("open database: disk full");
//   - an optional sentinel kind (an ErrorKind object compared by address);
//   - the causes it wraps (one for Wrap, several for Join);
//   - an optional typed payload (base::As<T>).
// base::Is and base::As walk the whole cause tree, depth first, the way the
// callers of each package test for "not found", "already running", ...
//
// Thread safety: Error, Result and Status values are safe to copy and read
// from several threads at once; a single Result object is not synchronised.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace base {

// A sentinel error identity. Declare one object per sentinel, in a header:
//   inline const base::ErrorKind ErrBlobNotFound{"blob not found"};
// Two kinds are the same only when they are the same object.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view message) : message_(message) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr std::string_view message() const { return message_; }

 private:
  std::string_view message_;
};

class Error;

namespace detail {
struct ErrorNode {
  std::string message;
  const ErrorKind* kind = nullptr;
  std::vector<Error> causes;
  std::shared_ptr<const void> payload;
  const std::type_info* payload_type = nullptr;
};
}  // namespace detail

class Error {
 public:
  // A plain error with a message and nothing to inspect.
  explicit Error(std::string message);
  // The sentinel itself: message is the kind's message.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor): sentinels return as errors.

  // "op: <cause>", with the cause kept in the chain.
  static Error Wrap(std::string_view op, const Error& cause);
  // A message of the caller's choosing that wraps a cause (Go's "%w" at
  // any place in the format; see base::Errorf for the formatting form).
  static Error WithCause(std::string message, const Error& cause);
  static Error WithCauses(std::string message, std::vector<Error> causes);
  // An error that is the sentinel `kind` but prints `message`.
  static Error OfKind(const ErrorKind& kind, std::string message);
  // An error carrying a typed payload, found again with base::As<T>.
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    auto node = std::make_shared<detail::ErrorNode>(*e.node_);
    node->payload = std::make_shared<const T>(std::move(payload));
    node->payload_type = &typeid(T);
    e.node_ = std::move(node);
    return e;
  }

  const std::string& message() const { return node_->message; }
  const ErrorKind* kind() const { return node_->kind; }
  const std::vector<Error>& causes() const { return node_->causes; }
  const detail::ErrorNode& node() const { return *node_; }

 private:
  Error() = default;
  std::shared_ptr<const detail::ErrorNode> node_;
};

// True when `kind` is the kind of err or of any error in its cause tree.
bool Is(const Error& err, const ErrorKind& kind);

// The sentinel of an operation that an object does not offer, such as every
// answer of the domains' Unimplemented* bases, from which test fakes start.
inline const ErrorKind ErrNotImplemented{"not implemented"};
// "not implemented: <operation>", an error that is ErrNotImplemented.
Error NotImplemented(std::string_view operation);

// The first payload of type T in the cause tree, or nullptr.
template <class T>
const T* As(const Error& err) {
  const auto& n = err.node();
  if (n.payload && n.payload_type && *n.payload_type == typeid(T)) {
    return static_cast<const T*>(n.payload.get());
  }
  for (const auto& c : n.causes) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// Go's errors.Join: the messages joined by newlines; every error stays in the
// chain. Joining nothing is not an error, so the result is a Status.
class Status;
Status Join(const std::vector<Error>& errs);

// Thrown by Result::value() on an error result: a programming error.
[[noreturn]] void PanicBadAccess(const Error& err);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}           // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}           // NOLINT
  Result(const ErrorKind& kind) : v_(std::in_place_index<1>, Error(kind)) {}  // NOLINT
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, ErrorKind>) Result(U&& value)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    if (!ok()) PanicBadAccess(error());
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) PanicBadAccess(error());
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) PanicBadAccess(error());
    return std::get<0>(std::move(v_));
  }
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only valid when !ok().
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, with no value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::make_shared<Error>(std::move(err))) {}           // NOLINT
  Status(const ErrorKind& kind) : err_(std::make_shared<Error>(Error(kind))) {}  // NOLINT
  static Status Ok() { return Status(); }

  bool ok() const { return err_ == nullptr; }
  explicit operator bool() const { return ok(); }
  // Only valid when !ok().
  const Error& error() const { return *err_; }
  // The message, or "" on success.
  std::string message() const { return ok() ? std::string() : err_->message(); }

 private:
  std::shared_ptr<const Error> err_;
};

template <>
class [[nodiscard]] Result<void> : public Status {
 public:
  using Status::Status;
  Result(Status s) : Status(std::move(s)) {}  // NOLINT
};

inline Status OkStatus() { return Status(); }

// Is over a Status: false on success.
inline bool Is(const Status& s, const ErrorKind& kind) { return !s.ok() && Is(s.error(), kind); }
template <class T>
bool Is(const Result<T>& r, const ErrorKind& kind) {
  return !r.ok() && Is(r.error(), kind);
}

}  // namespace base

// Propagation helpers. BASE_TRY evaluates a Result<T> and yields its value, or
// returns its error from the enclosing function (whose return type must be
// constructible from base::Error).
#define BASE_TRY(expr)                                 \
  __extension__({                                      \
    auto&& base_try_r_ = (expr);                       \
    if (!base_try_r_.ok()) return base_try_r_.error(); \
    std::move(base_try_r_).value();                    \
  })

// As BASE_TRY, but wraps the error as "op: <cause>".
#define BASE_TRY_WRAP(op, expr)                                                 \
  __extension__({                                                               \
    auto&& base_try_r_ = (expr);                                                \
    if (!base_try_r_.ok()) return ::base::Error::Wrap(op, base_try_r_.error()); \
    std::move(base_try_r_).value();                                             \
  })

#define BASE_RETURN_IF_ERROR(expr)                     \
  do {                                                 \
    auto&& base_rie_s_ = (expr);                       \
    if (!base_rie_s_.ok()) return base_rie_s_.error(); \
  } while (0)

#define BASE_RETURN_IF_ERROR_WRAP(op, expr)                                     \
  do {                                                                          \
    auto&& base_rie_s_ = (expr);                                                \
    if (!base_rie_s_.ok()) return ::base::Error::Wrap(op, base_rie_s_.error()); \
  } while (0)
