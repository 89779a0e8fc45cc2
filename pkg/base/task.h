// Background tasks, wait groups, bounded channels and ticker loops.
//
// base::Go starts a thread that catches every exception its body throws and
// hands a description to the caller's handler, so a crash of a background
// body never ends the process; each caller logs what its own rules require.
// Channel<T> is a bounded, closable queue with Go's semantics (capacity 0 is
// a rendezvous). All types here are safe to use from many threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"

namespace base {

// Called with the exception's text when a task's body throws.
using PanicHandler = std::function<void(const std::string& what)>;

// Runs fn(ctx) on a new detached thread. Exceptions go to on_panic (or, when
// it is empty, to the default logger as "panic recovered").
void Go(const Context& ctx, std::function<void(const Context&)> fn, PanicHandler on_panic = {});

// Runs fn, returning the exception text when it threw (empty when it did not).
std::optional<std::string> CatchPanic(const std::function<void()>& fn);

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Returns false when the timeout passed before the count reached zero.
  bool WaitFor(Duration timeout);
  // Add(1), then Go(...) with Done() when the body returns or throws.
  void Go(const Context& ctx, std::function<void(const Context&)> fn, PanicHandler on_panic = {});

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// RunLoop: waits first_delay, runs fn, then runs fn every interval until ctx
// ends. Like Go's ticker, a tick missed while fn ran is delivered once at once
// and the others are dropped. An exception in fn goes to on_panic and the loop
// continues.
void RunLoop(const Context& ctx, Clock& clock, Duration first_delay, Duration interval,
             const std::function<void(const Context&)>& fn, const PanicHandler& on_panic = {});

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : cap_(capacity) {}

  // Blocks until there is room (or, for capacity 0, until a receiver took the
  // value). Returns false when the channel is closed.
  bool Send(T v) { return SendImpl(std::move(v), nullptr); }
  // As Send, but gives up when ctx ends (returns false).
  bool Send(const Context& ctx, T v) { return SendImpl(std::move(v), &ctx); }
  // Never blocks: false when full or closed. For capacity 0 only succeeds
  // when a receiver is waiting.
  bool TrySend(T v) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return false;
    size_t room = cap_ == 0 ? waiting_receivers_ : cap_;
    if (q_.size() >= room) return false;
    q_.push_back(std::move(v));
    cv_recv_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt when the channel is closed and empty.
  std::optional<T> Receive() { return ReceiveImpl(nullptr, std::nullopt); }
  // As Receive, but nullopt also when ctx ends.
  std::optional<T> Receive(const Context& ctx) { return ReceiveImpl(&ctx, std::nullopt); }
  // As Receive, but nullopt also when the timeout passes (real time).
  std::optional<T> ReceiveFor(Duration timeout) {
    return ReceiveImpl(nullptr, std::chrono::steady_clock::now() + timeout);
  }
  std::optional<T> TryReceive() {
    std::unique_lock<std::mutex> lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    cv_send_.notify_all();
    return v;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_recv_.notify_all();
    cv_send_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  bool SendImpl(T v, const Context* ctx) {
    DoneRegistration reg;
    if (ctx) {
      if (ctx->Done()) return false;
      reg = ctx->OnDone([this] {
        std::lock_guard<std::mutex> lk(mu_);
        cv_send_.notify_all();
      });
    }
    std::unique_lock<std::mutex> lk(mu_);
    size_t room = cap_ == 0 ? 1 : cap_;
    cv_send_.wait(lk, [&] { return closed_ || q_.size() < room || (ctx && ctx->Done()); });
    if (closed_ || (ctx && ctx->Done() && q_.size() >= room)) return false;
    q_.push_back(std::move(v));
    uint64_t my_ticket = taken_ + q_.size();
    cv_recv_.notify_one();
    if (cap_ == 0) {
      // Rendezvous: wait until our value was taken.
      cv_send_.wait(lk, [&] { return taken_ >= my_ticket || closed_; });
      if (taken_ < my_ticket) return false;
    }
    return true;
  }

  std::optional<T> ReceiveImpl(const Context* ctx, std::optional<SteadyTime> until) {
    DoneRegistration reg;
    if (ctx) {
      reg = ctx->OnDone([this] {
        std::lock_guard<std::mutex> lk(mu_);
        cv_recv_.notify_all();
      });
    }
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_receivers_;
    auto ready = [&] { return !q_.empty() || closed_ || (ctx && ctx->Done()); };
    if (until) {
      cv_recv_.wait_until(lk, *until, ready);
    } else {
      cv_recv_.wait(lk, ready);
    }
    --waiting_receivers_;
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    cv_send_.notify_all();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_recv_, cv_send_;
  std::deque<T> q_;
  bool closed_ = false;
  size_t waiting_receivers_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace base
