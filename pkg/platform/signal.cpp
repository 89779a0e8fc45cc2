// Signal notifiers and the fatal-crash report.
//
// Notifiers: one process-wide self-pipe; the handler only writes the signal
// number into it, and a dispatcher thread hands each number to every
// notifier that asked for that signal.
//
// Crash report: everything in the fatal handler is async-signal-safe except
// backtrace(), whose one unsafe part (loading the unwinder on first use) is
// done ahead, when the report's destination is set.
#include "pkg/platform/signal.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/base/format.h"

namespace platform {

// ---------------------------------------------------------------------------
// Notifiers

namespace {

// The handler writes to [1] and Dispatch reads from [0]. The pipe is opened before the first
// handler is installed and then stays open, because a handler may run at any moment.
int g_signal_pipe[2] = {-1, -1};

// Linux signal numbers fit in one byte. errno is put back because the handler may interrupt code
// between a failed call and its look at errno.
void NotifyHandler(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: a full pipe drops the signal, as a full queue would.
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

class NotifierImpl;

// mu guards all the fields. Lock order is this mutex first, then a notifier's own mu_, as Dispatch
// does through Deliver; taking them the other way round could deadlock.
struct Registry {
  std::mutex mu;
  std::set<NotifierImpl*> notifiers;
  std::map<int, int> refs;  // signal -> number of notifiers that want it
  // The action found when a signal's count went from 0 to 1, put back when the count returns to 0.
  std::map<int, struct sigaction> previous;
  bool started = false;
};

Registry& Reg() {
  static Registry* r = new Registry();  // never destroyed: the dispatcher outlives main
  return *r;
}

// The registry holds plain pointers to these objects. The destructor removes its own under the
// registry lock, the same lock Dispatch holds while calling Deliver, so no signal reaches a
// destroyed notifier.
class NotifierImpl : public SignalNotifier {
 public:
  explicit NotifierImpl(std::vector<int> sigs) : sigs_(std::move(sigs)) {}
  ~NotifierImpl() override;

  std::optional<int> Wait(const base::Context& ctx) override { return WaitImpl(ctx, std::nullopt); }
  std::optional<int> WaitFor(const base::Context& ctx, base::Duration timeout) override {
    // The timeout becomes a fixed point in time once, so wakeups without a signal do not lengthen
    // the wait.
    return WaitImpl(ctx, std::chrono::steady_clock::now() + timeout);
  }

  // Called by the dispatcher under the registry lock.
  void Deliver(int sig) {
    if (std::find(sigs_.begin(), sigs_.end(), sig) == sigs_.end()) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (!pending_) pending_ = sig;  // a queue of one: later signals are dropped
    cv_.notify_all();
  }
  const std::vector<int>& sigs() const { return sigs_; }

 private:
  std::optional<int> WaitImpl(const base::Context& ctx, std::optional<base::SteadyTime> until) {
    // The callback takes mu_ before notifying; otherwise the context could end between the check
    // of ready and the sleep, and the wakeup would be lost. reg is declared before lk, so mu_ is
    // already released when reg is destroyed and a callback running then can still take it.
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    auto ready = [&] { return pending_.has_value() || ctx.Done(); };
    if (until) {
      cv_.wait_until(lk, *until, ready);
    } else {
      cv_.wait(lk, ready);
    }
    // A pending signal wins over a context that has ended or a timeout; nullopt means there was
    // none. Taking it empties the queue, so with several waiters on one notifier a signal goes to
    // one of them.
    std::optional<int> s = pending_;
    pending_.reset();
    return s;
  }

  const std::vector<int> sigs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> pending_;
};

void Dispatch() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_signal_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Locked only after read returns, so notifiers can be created and destroyed while the
    // dispatcher sleeps.
    std::lock_guard<std::mutex> lk(Reg().mu);
    for (auto* notifier : Reg().notifiers) notifier->Deliver(b);
  }
}

NotifierImpl::~NotifierImpl() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  r.notifiers.erase(this);
  for (int s : sigs_) {
    // With two notifiers for SIGTERM the count goes 2, 1, 0: the first to go leaves the handler in
    // place, and the second restores the earlier action.
    if (--r.refs[s] == 0) {
      ::sigaction(s, &r.previous[s], nullptr);
      r.refs.erase(s);
      r.previous.erase(s);
    }
  }
}

}  // namespace

base::Result<std::shared_ptr<SignalNotifier>> NotifySignals(const std::vector<int>& signals) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  if (!r.started) {
    // Only the write end is made non-blocking below: the handler must not stall the thread it
    // interrupted, while the dispatcher has to sleep in read.
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      return base::Error(base::Format("signal pipe: %s", std::strerror(errno)));
    }
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread(Dispatch).detach();
    r.started = true;
  }
  auto n = std::make_shared<NotifierImpl>(signals);
  for (int s : signals) {
    // Only the first user of a signal installs the handler, so the saved action is the earlier one
    // and not NotifyHandler itself. A signal listed twice counts twice here and twice in the
    // destructor, which keeps the count balanced.
    if (r.refs[s]++ == 0) {
      struct sigaction sa {};
      sa.sa_handler = NotifyHandler;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      struct sigaction old {};
      if (::sigaction(s, &sa, &old) != 0) {
        int e = errno;
        r.refs[s]--;
        return base::Error(base::Format("catch signal %d: %s", s, std::strerror(e)));
      }
      r.previous[s] = old;
    }
  }
  // The registry lock is still held, so a signal caught since the handler went in waits in
  // Dispatch and finds this notifier registered.
  r.notifiers.insert(n.get());
  return std::shared_ptr<SignalNotifier>(n);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: {
      const char* d = ::strsignal(sig);
      std::string s = d ? d : base::Format("signal %d", sig);
      // Lowercases the first letter to match the style of the fixed names: "Hangup" becomes
      // "hangup".
      if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
      return s;
    }
  }
}

// ---------------------------------------------------------------------------
// Crash report

namespace {

std::atomic<int> g_crash_fd{-1};
// The first thread to change this from 0 to 1 writes the report.
std::atomic<int> g_crashing{0};
// Handshake between DumpOtherThreads, which clears it before signalling a thread, and DumpHandler,
// which sets it when done.
std::atomic<int> g_dump_ack{0};
// A plain int is enough because it is set before the fatal handlers that lead to its use are
// installed. SIGRTMIN is known only at run time, so this cannot be a constant.
int g_dump_signal = 0;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kMaxFrames = 64;

// Async-signal-safe text output.
void Put(int fd, const char* s, size_t n) {
  // write may take only part of the text, so the rest is sent again; an error other than EINTR
  // drops it.
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void Put(int fd, const char* s) { Put(fd, s, std::strlen(s)); }
// Digits come out lowest first and are reversed at the end. With v = 7 and min_digits = 2, buf
// holds '7', '0' and the output is "07".
void PutUnsigned(int fd, unsigned long long v, int base = 10, int min_digits = 1) {
  char buf[32];
  int i = 0;
  do {
    int d = static_cast<int>(v % static_cast<unsigned>(base));
    buf[i++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= static_cast<unsigned>(base);
  } while (v > 0 && i < 30);
  while (i < min_digits && i < 30) buf[i++] = '0';
  char out[32];
  for (int k = 0; k < i; ++k) out[k] = buf[i - 1 - k];
  Put(fd, out, static_cast<size_t>(i));
}

const char* FatalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation violation)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (floating-point exception)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "unknown signal";
  }
}

// UTC date and time of a Unix second, "2006-01-02T15:04:05Z".
void PutUTC(int fd, long long t) {
  long long days = t / 86400, secs = t % 86400;
  // Division rounds toward zero, so times before 1970 need a correction: t = -1 gives days 0 and
  // secs -1, which becomes day -1, second 86399, or 23:59:59 on 1969-12-31.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil-from-days (proleptic Gregorian).
  long long z = days + 719468;
  // Years are counted from 1 March so that a leap day falls at the end. An era is 400 years, or
  // 146097 days. For 2000-02-29, days = 11016 gives z = 730484, era 4, doe 146096, yoe 399 and y =
  // 1999.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March = 0. Continuing the example, doy 365 gives mp 11, d = 365 - 337 +
  // 1 = 29 and m = 2.
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began the calendar year before, so
  // 1999 becomes 2000 in the example.
  if (m <= 2) y += 1;
  PutUnsigned(fd, static_cast<unsigned long long>(y), 10, 4);
  Put(fd, "-");
  PutUnsigned(fd, static_cast<unsigned long long>(m), 10, 2);
  Put(fd, "-");
  PutUnsigned(fd, static_cast<unsigned long long>(d), 10, 2);
  Put(fd, "T");
  PutUnsigned(fd, static_cast<unsigned long long>(secs / 3600), 10, 2);
  Put(fd, ":");
  PutUnsigned(fd, static_cast<unsigned long long>(secs / 60 % 60), 10, 2);
  Put(fd, ":");
  PutUnsigned(fd, static_cast<unsigned long long>(secs % 60), 10, 2);
  Put(fd, "Z");
}

void PutStack(int fd) {
  // The frames live on the stack and the symbols go straight to fd; backtrace_symbols would
  // allocate, which the handler must not do.
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, static_cast<int>(kMaxFrames));
  ::backtrace_symbols_fd(frames, n, fd);
}

long Tid() { return ::syscall(SYS_gettid); }

// Runs on every other thread when the crashing thread asks for its stack.
void DumpHandler(int) {
  int saved = errno;
  int fd = g_crash_fd.load();
  if (fd >= 0) {
    Put(fd, "\nthread ");
    PutUnsigned(fd, static_cast<unsigned long long>(Tid()));
    Put(fd, ":\n");
    PutStack(fd);
  }
  // Set last, so the asking thread does not write on while this stack is still being printed. It
  // is set without a descriptor too, which spares the asker the full wait.
  g_dump_ack.store(1);
  errno = saved;
}

// Lists the threads with open and getdents64 because opendir allocates. Threads are asked one
// after another, so that their stacks do not mix in the report.
void DumpOtherThreads(int fd) {
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  long self = Tid();
  pid_t pid = ::getpid();
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // Mirrors the kernel's record layout. The name runs on past its one declared byte to a
      // terminating zero, so the step to the next record must use reclen, not sizeof.
      struct Dirent64 {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* d = reinterpret_cast<Dirent64*>(buf + off);
      off += d->reclen;
      long tid = 0;
      // Thread directories have purely numeric names; this leaves out "." and "..".
      bool numeric = d->name[0] != '\0';
      for (const char* p = d->name; *p; ++p) {
        if (*p < '0' || *p > '9') {
          numeric = false;
          break;
        }
        tid = tid * 10 + (*p - '0');
      }
      if (!numeric || tid == self) continue;
      // Cleared before the signal goes out, since clearing it afterwards could erase a quick
      // answer. A thread that has ended meanwhile makes tgkill fail and is passed over without a
      // wait.
      g_dump_ack.store(0);
      if (::syscall(SYS_tgkill, pid, tid, g_dump_signal) != 0) continue;
      // Give the thread up to one second to write its stack.
      struct timespec ms = {0, 1000000};
      int waited = 0;
      while (g_dump_ack.load() == 0 && waited < 1000) {
        ::nanosleep(&ms, nullptr);
        ++waited;
      }
      // A thread that keeps the dump signal blocked, for one, ends up here.
      if (g_dump_ack.load() == 0) {
        Put(fd, "\nthread ");
        PutUnsigned(fd, static_cast<unsigned long long>(tid));
        Put(fd, ": did not answer\n");
      }
    }
  }
  ::close(dir);
}

void FatalHandler(int sig, siginfo_t* info, void*) {
  int fd = g_crash_fd.load();
  // exchange returns 0 to one thread only. Later ones sleep for at most about 30 seconds and then
  // go on to die themselves, so a stuck report does not hold them forever.
  if (g_crashing.exchange(1) != 0) {
    // Another thread is writing the report; it ends the process.
    struct timespec s = {1, 0};
    for (int i = 0; i < 30; ++i) ::nanosleep(&s, nullptr);
  } else if (fd >= 0) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Put(fd, "\n==== fatal signal ");
    Put(fd, FatalName(sig));
    Put(fd, " at ");
    PutUTC(fd, now.tv_sec);
    Put(fd, " pid=");
    PutUnsigned(fd, static_cast<unsigned long long>(::getpid()));
    Put(fd, "\n");
    // These signals carry the address of the fault in si_addr; an abort has none to show.
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE) {
      Put(fd, "fault address: 0x");
      PutUnsigned(fd, reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
      Put(fd, "\n");
    }
    Put(fd, "\nthread ");
    PutUnsigned(fd, static_cast<unsigned long long>(Tid()));
    Put(fd, " (crashed):\n");
    PutStack(fd);
    DumpOtherThreads(fd);
    Put(fd, "==== end of report\n");
    ::fsync(fd);
  }
  // Die of the same signal, with its default action.
  struct sigaction dfl {};
  // The signal is blocked while its handler runs, so the raise below takes effect as the handler
  // returns. The default action then ends the process, and its parent sees the real signal.
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

alignas(16) char g_alt_stack[64 * 1024];

}  // namespace

base::Status SetCrashOutput(int fd) {
  // The minimum of 3 keeps the copy off the standard descriptors, and close-on-exec keeps it out
  // of programs started later. On failure the earlier destination stays in use.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return base::Error(base::Format("duplicate crash output: %s", std::strerror(errno)));
  // Load the unwinder now: its first use may allocate, which a signal
  // handler must not do.
  void* warm[4];
  ::backtrace(warm, 4);

  int old = g_crash_fd.exchange(own);
  if (old >= 0) ::close(old);

  static std::once_flag once;
  base::Status st;
  // Later calls only swap the descriptor, which the handlers read anew when they run.
  std::call_once(once, [&] {
    // An alternate stack lets the report be written after a stack overflow
    // on the thread that set it up (the server's main thread).
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&ss, nullptr);

    g_dump_signal = SIGRTMIN + 3;
    struct sigaction dump {};
    dump.sa_handler = DumpHandler;
    sigemptyset(&dump.sa_mask);
    dump.sa_flags = SA_RESTART;
    ::sigaction(g_dump_signal, &dump, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = FatalHandler;
    // An empty mask leaves the dump signal deliverable inside the handler, so a second crashing
    // thread asleep there can still print its stack.
    sigemptyset(&sa.sa_mask);
    // SA_SIGINFO supplies the fault address; SA_ONSTACK selects the alternate stack where a thread
    // has one.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int s : kFatalSignals) {
      if (::sigaction(s, &sa, nullptr) != 0) {
        st = base::Error(base::Format("install crash handler: %s", std::strerror(errno)));
      }
    }
  });
  return st;
}

}  // namespace platform
