// Cancellation tree, deadline timer and value chain of base::Context.
#include "pkg/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace base {
namespace detail {

// State shared by a context's copies and its CancelFunc; mu guards the fields. Ending has two
// phases: cancelling is set with err, then done once the child links have run. Callbacks are run
// without mu held.
struct CancelState {
  struct Callback {
    std::function<void()> fn;
    bool child = false;  // the link of a derived context to this one
  };
  std::mutex mu;
  std::condition_variable cv;
  bool cancelling = false;
  bool done = false;
  std::optional<Error> err;
  std::map<uint64_t, Callback> callbacks;
  // Ids start at 1 because DoneRegistration uses 0 for "nothing registered".
  uint64_t next_id = 1;
  std::optional<SteadyTime> deadline;
  // Our registration on the parent, dropped when we end first.
  DoneRegistration parent_reg;

  // The caller must hold mu.
  uint64_t AddLocked(std::function<void()> fn, bool child) {
    uint64_t id = next_id++;
    callbacks.emplace(id, Callback{std::move(fn), child});
    return id;
  }

  // Derived contexts end before this one is seen as done, so whoever wakes on
  // this context finds every child of it ended too.
  void Cancel(const Error& e) {
    std::vector<std::function<void()>> children;
    {
      std::lock_guard<std::mutex> lk(mu);
      // The first Cancel wins, so err is written once and later causes are ignored.
      if (done || cancelling) return;
      cancelling = true;
      err = e;
      for (auto it = callbacks.begin(); it != callbacks.end();) {
        if (it->second.child) {
          children.push_back(std::move(it->second.fn));
          it = callbacks.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Run without mu, since each link locks this same mutex to read err.
    for (auto& fn : children) fn();
    std::map<uint64_t, Callback> cbs;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Callbacks added while cancelling was set are still in the map and run below. Emptying it
      // in the same locked step as done means none is run twice.
      done = true;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, cb] : cbs) cb.fn();
    // The parent no longer needs to tell us anything.
    DoneRegistration drop;
    {
      // Only the move happens under mu; drop is destroyed after the lock is released.
      std::lock_guard<std::mutex> lk(mu);
      drop = std::move(parent_reg);
    }
  }
};

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  std::string key;
  std::any value;
};

namespace {

// One thread for all deadlines: a queue ordered by time of weak references.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Leaked on purpose: the thread lives as long as the process.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }
  // The thread starts with the first deadline. The notify makes Run look at the queue again, in
  // case the new item is due before the one it waits for.
  void Add(SteadyTime when, std::weak_ptr<CancelState> s) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      q_.push(Item{when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_all();
  }

 private:
  struct Item {
    SteadyTime when;
    std::weak_ptr<CancelState> state;
    // With std::greater this puts the earliest deadline on top.
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = q_.top().when;
      // After any wait the loop starts over, because an earlier item may have arrived or the
      // wakeup may be spurious.
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      // Null when the context is already gone; its entry simply stays queued until its time comes.
      auto s = q_.top().state.lock();
      q_.pop();
      if (s) {
        // Cancel runs callbacks, and one that derives a context with a deadline calls Add, which
        // would deadlock on mu_.
        lk.unlock();
        s->Cancel(Error(ErrDeadlineExceeded));
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    // Drops the registration held so far, or its callback would stay on the old context with no
    // way to remove it.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

// Finds nothing if Cancel has already taken the callback, and does not wait for one that is
// running.
void DoneRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    // Declared outside the locked block so that the callback's captures are destroyed after the
    // mutex is released.
    std::function<void()> drop;
    {
      std::lock_guard<std::mutex> lk(s->mu);
      auto it = s->callbacks.find(id_);
      if (it != s->callbacks.end()) {
        drop = std::move(it->second.fn);
        s->callbacks.erase(it);
      }
    }
  }
  id_ = 0;
  state_.reset();
}

// With no cancel state, the context never ends and has no deadline.
Context Context::Background() { return Context(nullptr, nullptr); }

bool Context::Done() const {
  if (!cancel_) return false;
  std::lock_guard<std::mutex> lk(cancel_->mu);
  return cancel_->done;
}

Status Context::Err() const {
  if (!cancel_) return Status();
  std::lock_guard<std::mutex> lk(cancel_->mu);
  if (!cancel_->done) return Status();
  // err is set before done, so it holds a value here.
  return *cancel_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard<std::mutex> lk(cancel_->mu);
  return cancel_->deadline;
}

// Walks from the newest node to the oldest, so an inner value hides an outer one with the same
// key. The pointer is valid only while its node is alive.
const std::any* Context::Value(std::string_view key) const {
  for (const detail::ValueNode* n = values_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

// Returns true if the context ended, false if t came first.
bool Context::WaitUntil(SteadyTime t) const {
  if (!cancel_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock<std::mutex> lk(cancel_->mu);
  return cancel_->cv.wait_until(lk, t, [&] { return cancel_->done; });
}

bool Context::WaitFor(Duration d) const {
  if (d.count() <= 0) return Done();
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

// Without a cancel state this never returns.
void Context::Wait() const {
  if (!cancel_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lk(cancel_->mu);
  cancel_->cv.wait(lk, [&] { return cancel_->done; });
}

namespace {

DoneRegistration AddCallback(const std::shared_ptr<detail::CancelState>& s, std::function<void()> fn, bool child) {
  if (!s) return DoneRegistration();
  {
    std::lock_guard<std::mutex> lk(s->mu);
    // Testing done and adding under one lock leaves no gap in which Cancel could finish and miss
    // the callback.
    if (!s->done) return DoneRegistration(s, s->AddLocked(std::move(fn), child));
  }
  // Already ended: fn runs at once on the calling thread, outside the lock.
  fn();
  return DoneRegistration();
}

}  // namespace

DoneRegistration Context::OnDone(std::function<void()> fn) const { return AddCallback(cancel_, std::move(fn), false); }

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Error(ErrCanceled));
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->Cancel(cause);
}

namespace {

std::pair<Context, CancelFunc> Derive(const Context& parent, std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<detail::CancelState>();
  auto parent_deadline = parent.Deadline();
  // The earlier deadline wins: a parent at 5 s and a child asking for 10 s gives 5 s.
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  s->deadline = deadline;
  Context ctx(s, parent.values());
  if (const auto& ps = parent.cancel_state()) {
    // Weak references keep the parent's callback list from holding the child alive.
    std::weak_ptr<detail::CancelState> weak = s;
    std::weak_ptr<detail::CancelState> pweak = ps;
    auto reg = AddCallback(
        ps,
        [weak, pweak] {
          auto child = weak.lock();
          auto par = pweak.lock();
          if (!child) return;
          // The child takes over the parent's cause, and falls back to ErrCanceled if the parent
          // is gone. err is readable here although the parent is not done yet.
          Error e(ErrCanceled);
          if (par) {
            std::lock_guard<std::mutex> lk(par->mu);
            if (par->err) e = *par->err;
          }
          child->Cancel(e);
        },
        true);
    std::lock_guard<std::mutex> lk(s->mu);
    // If the parent had already ended, AddCallback ran the link at once and s is done, so there is
    // nothing to keep.
    if (!s->done) s->parent_reg = std::move(reg);
  }
  if (deadline) {
    // A deadline already past ends the context before it is returned, without the timer thread. If
    // the parent's cause came first, it stays.
    if (std::chrono::steady_clock::now() >= *deadline) {
      s->Cancel(Error(ErrDeadlineExceeded));
    } else {
      detail::DeadlineTimer::Get().Add(*deadline, s);
    }
  }
  return {ctx, CancelFunc(s)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return Derive(parent, std::chrono::steady_clock::now() + timeout);
}

// Shares the parent's cancel state, so both end together; only the value chain grows.
Context WithValue(const Context& parent, std::string key, std::any value) {
  auto n = std::make_shared<detail::ValueNode>();
  n->parent = parent.values();
  n->key = std::move(key);
  n->value = std::move(value);
  return Context(parent.cancel_state(), std::move(n));
}

// Keeps the values but drops both cancellation and deadline.
Context WithoutCancel(const Context& parent) { return Context(nullptr, parent.values()); }

namespace {
constexpr const char* kTraceKey = "base.trace_id";
}

Context WithTraceID(const Context& parent, std::string trace_id) {
  return WithValue(parent, kTraceKey, std::move(trace_id));
}

// Returns an empty string when no trace id was set.
std::string TraceID(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::string>(kTraceKey);
  return v ? *v : std::string();
}

}  // namespace base
