// base::Context: cancellation, deadlines and request-scoped values.
//
// Every blocking call takes a Context. A Context is a cheap value (two shared
// pointers) and may be copied and used from any number of threads at once.
// Cancelling a context cancels all contexts derived from it; a deadline
// cancels it with ErrDeadlineExceeded when it passes (one process-wide timer
// thread serves every deadline). Values are looked up by key, nearest first.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(10));
//   if (ctx.WaitFor(std::chrono::seconds(1))) return ctx.Err();  // cancelled
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace base {

inline const ErrorKind ErrCanceled{"context canceled"};
inline const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

// Unregisters a callback installed with Context::OnDone when destroyed (unless
// it already ran). Movable, not copyable.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<detail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // True once cancelled or past its deadline.
  bool Done() const;
  // OK while not done; then ErrCanceled or ErrDeadlineExceeded (or the cause
  // given to the cancel function).
  Status Err() const;
  std::optional<SteadyTime> Deadline() const;

  // The value stored under key by the nearest WithValue, or nullptr.
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Blocks for up to d (real time). Returns true when the context ended
  // before that, false when the time ran out.
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyTime t) const;
  // Blocks until the context ends (forever for Background).
  void Wait() const;

  // Runs fn once when the context ends, in the cancelling thread, or at once
  // in this thread if it has ended already. Never runs for a context that
  // cannot end. The callback must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Internal: used by the derivation functions below.
  Context(std::shared_ptr<detail::CancelState> c, std::shared_ptr<const detail::ValueNode> v)
      : cancel_(std::move(c)), values_(std::move(v)) {}
  const std::shared_ptr<detail::CancelState>& cancel_state() const { return cancel_; }
  const std::shared_ptr<const detail::ValueNode>& values() const { return values_; }

 private:
  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// Cancels its context. Safe to call several times and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  void operator()() const;
  // Cancels with a cause of the caller's choosing (Go's WithCancelCause).
  void operator()(const Error& cause) const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);
// Keeps the parent's values but never ends (Go's context.WithoutCancel).
Context WithoutCancel(const Context& parent);

// The trace id of a request or task, when one was attached.
Context WithTraceID(const Context& parent, std::string trace_id);
std::string TraceID(const Context& ctx);

}  // namespace base
