// Background tasks, wait groups, clocks and ticker loops.
#include "pkg/base/task.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/log.h"

namespace base {

// ---------------------------------------------------------------- clocks ----

namespace {

class SystemClockImpl : public Clock {
 public:
  Time Now() const override { return base::Now(); }
  // The result of WaitFor is inverted: for callers such as RunLoop, true from Sleep means the time
  // passed and false means stop.
  bool Sleep(const Context& ctx, Duration d) override { return !ctx.WaitFor(d); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClockImpl>();
  return c;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

// One thread in Sleep; guarded by the clock's mutex. Shared with the
// context callback, which may run after Sleep returned. Whichever comes
// first, the clock reaching `wake` or the context ending, decides what Sleep
// returns, as it does on the system clock, however late the thread runs.
struct FakeClock::Sleeper {
  // The state leaves kWaiting once, under the clock's mutex, and does not change again.
  enum State { kWaiting, kTimeCame, kEnded };
  Time wake;
  State state = kWaiting;
};

// The caller must hold mu_ and notify cv_ afterwards. A sleeper is due when now equals its wake
// time, not only after it: one waiting for 5s is released by advances of 3s and 2s.
void FakeClock::releaseDue() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (!now_.Before((*it)->wake)) {
      (*it)->state = Sleeper::kTimeCame;
      --sleepers_;
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

bool FakeClock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  auto self = std::make_shared<Sleeper>();
  // Registered before mu_ is taken, because the callback locks mu_ itself and would deadlock if it
  // ran while this thread held it.
  auto reg = ctx.OnDone([this, self] {
    std::lock_guard<std::mutex> lk(mu_);
    if (self->state == Sleeper::kWaiting) {
      self->state = Sleeper::kEnded;
      // The context may end before this sleeper was queued. Then erase finds nothing and the count
      // must stay as it is.
      if (std::erase(waiting_, self) > 0) --sleepers_;
    }
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  if (self->state == Sleeper::kWaiting) {
    self->wake = now_.Add(d);
    // A zero or negative delay returns true at once, without counting as a sleeper.
    if (!now_.Before(self->wake)) return true;
    if (ctx.Done()) return false;
    ++sleepers_;
    waiting_.push_back(self);
    // Wakes WaitForSleepers, which waits on the same condition variable as the sleepers. That
    // sharing is why notify_all is used throughout.
    cv_.notify_all();
  }
  cv_.wait(lk, [&] { return self->state != Sleeper::kWaiting; });
  return self->state == Sleeper::kTimeCame;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    now_ = now_.Add(d);
    ++generation_;
    releaseDue();
  }
  cv_.notify_all();
}

// The time may also move backwards. Threads still asleep keep their absolute wake time and so wait
// longer, while those already released stay released.
void FakeClock::Set(Time t) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    now_ = t;
    ++generation_;
    releaseDue();
  }
  cv_.notify_all();
}

size_t FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sleepers_;
}

// Lets a caller make sure n threads are asleep before it moves the clock. The timeout runs in real
// time, not on this clock.
bool FakeClock::WaitForSleepers(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

// ----------------------------------------------------------------- tasks ----

std::optional<std::string> CatchPanic(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // An exception with empty text still gives a string, so callers must test whether the optional
    // has a value, not whether the text is empty.
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
  return std::nullopt;
}

void Go(const Context& ctx, std::function<void(const Context&)> fn, PanicHandler on_panic) {
  // The thread is detached and owns copies of ctx, fn and on_panic. Whatever fn refers to must
  // live until the body ends, as nothing here joins the thread.
  std::thread([ctx, fn = std::move(fn), on_panic = std::move(on_panic)] {
    auto what = CatchPanic([&] { fn(ctx); });
    if (!what) return;
    if (on_panic) {
      // A throwing handler must not end the process either.
      (void)CatchPanic([&] { on_panic(*what); });
    } else {
      Log().Error("panic recovered", {{"component", "base"}, {"error", *what}});
    }
  }).detach();
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ += n;
  // The count is held at zero, so a Done without a matching Add is lost rather than offset by a
  // later Add.
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return count_ == 0; });
}

void WaitGroup::Go(const Context& ctx, std::function<void(const Context&)> fn, PanicHandler on_panic) {
  // Counted before the thread starts; otherwise a Wait right after this call could see zero and
  // return too early.
  Add(1);
  base::Go(
      ctx,
      [this, fn = std::move(fn)](const Context& c) {
        // The destructor calls Done on return and on a throw alike. On a throw it runs during
        // unwinding, before on_panic is called, so Wait can return before the handler has
        // finished.
        struct Done_ {
          WaitGroup* wg;
          ~Done_() { wg->Done(); }
        } done{this};
        fn(c);
      },
      std::move(on_panic));
}

void RunLoop(const Context& ctx, Clock& clock, Duration first_delay, Duration interval,
             const std::function<void(const Context&)>& fn, const PanicHandler& on_panic) {
  auto run_once = [&] {
    auto what = CatchPanic([&] { fn(ctx); });
    if (what) {
      if (on_panic) {
        (void)CatchPanic([&] { on_panic(*what); });
      } else {
        Log().Error("panic recovered", {{"component", "base"}, {"error", *what}});
      }
    }
  };
  if (!clock.Sleep(ctx, first_delay)) return;
  if (ctx.Done()) return;
  run_once();
  // An interval of zero or less means a single run. It also protects the catch-up loop below,
  // which would never end if next did not move forward.
  if (interval.count() <= 0) return;
  // The cadence counts from the end of the first run, not from its start.
  Time next = clock.Now().Add(interval);
  for (;;) {
    Time now = clock.Now();
    if (now.Before(next)) {
      if (!clock.Sleep(ctx, next.Sub(now))) return;
    }
    // Needed even after the check in Sleep, since a late tick gets here without sleeping.
    if (ctx.Done()) return;
    run_once();
    // Schedule the next tick on the cadence after now; if one or more were
    // missed while fn ran, the first of them fires at once.
    Time after = clock.Now();
    next = next.Add(interval);
    // With an interval of 10, a tick due at 10 and fn busy until 35, next steps from 20 to 40. The
    // ticks at 20 and 30 become one immediate run, and the loop then sleeps until 40.
    if (!after.Before(next)) {
      while (!after.Before(next)) next = next.Add(interval);
      if (ctx.Done()) return;
      run_once();
    }
  }
}

}  // namespace base
