// Child processes: posix_spawn with an argument vector, waits that do not
// race with signals, and facts about the running executable.
#include "pkg/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"

extern char** environ;

namespace platform {

namespace {

// Takes the error number as an argument, so a caller can save errno before cleanup calls overwrite
// it.
base::Error ErrnoError(std::string_view op, int err) {
  return base::Error(base::Format("%s: %s", op, std::strerror(err)));
}

// The errno of a failed start, attached to its error.
struct spawnErrno {
  int code;
};

}  // namespace

// Only a leading ASCII capital is changed: strsignal's "Killed" becomes "killed".
std::string SignalDescription(int sig) {
  const char* d = ::strsignal(sig);
  std::string s = d ? d : base::Format("signal %d", sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// With neither flag set, as in a default-constructed status, the text is "exit status unknown".
std::string ExitStatus::String() const {
  if (exited) return base::Format("exit status %d", code);
  if (signaled) {
    std::string s = "signal: " + SignalDescription(signal);
    if (core_dumped) s += " (core dumped)";
    return s;
  }
  return "exit status unknown";
}

// Closes only the read ends nobody took. It neither signals nor waits, so the owner must call Wait
// for the child to be reaped.
ChildProcess::~ChildProcess() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

// Leaves -1 behind, so ownership moves to the caller, a second call gets -1, and the destructor
// does not close the descriptor again.
int ChildProcess::TakeStderr() {
  std::lock_guard<std::mutex> lk(mu_);
  int fd = stderr_fd_;
  stderr_fd_ = -1;
  return fd;
}

int ChildProcess::TakeStdout() {
  std::lock_guard<std::mutex> lk(mu_);
  int fd = stdout_fd_;
  stdout_fd_ = -1;
  return fd;
}

bool ChildProcess::Reaped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reaped_;
}

// Two locks, taken in the order wait_mu_, then mu_. wait_mu_ is held throughout, so a second
// waiter blocks and then returns the stored status. mu_ is free during the long wait; otherwise
// Signal could not reach a running child.
base::Result<ExitStatus> ChildProcess::Wait() {
  std::lock_guard<std::mutex> wl(wait_mu_);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (reaped_) return status_;
  }
  // Wait for the end without reaping, so the id stays ours while Signal
  // might still use it; then reap under the lock.
  siginfo_t info{};
  for (;;) {
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (r == 0) break;
    if (errno == EINTR) continue;
    return ErrnoError("wait", errno);
  }
  // The child has already ended, so waitpid returns promptly and Signal is held up only briefly.
  // Reaping and setting reaped_ under one lock leaves no moment in which the id is released but
  // still looks usable.
  std::lock_guard<std::mutex> lk(mu_);
  int wstatus = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &wstatus, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return ErrnoError("wait", errno);
  }
  reaped_ = true;
  ExitStatus st;
  if (WIFEXITED(wstatus)) {
    st.exited = true;
    st.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    st.signaled = true;
    st.signal = WTERMSIG(wstatus);
    st.core_dumped = WCOREDUMP(wstatus);
  }
  status_ = st;
  return st;
}

// A negative id addresses a process group: for a child 4321 that leads its group, kill gets -4321.
base::Status ChildProcess::Signal(int sig) {
  std::lock_guard<std::mutex> lk(mu_);
  if (reaped_) return base::OkStatus();
  if (::kill(group_ ? -pid_ : pid_, sig) != 0) return ErrnoError("signal child", errno);
  return base::OkStatus();
}

// Creates the pipes, describes the child's descriptors and attributes, starts it, then keeps only
// the read ends. Every failure after the first pipe exists must go through closeAll, or
// descriptors leak.
base::Result<std::unique_ptr<ChildProcess>> Spawn(const SpawnOptions& opts) {
  if (opts.path.empty() || opts.argv.empty()) return base::Error("spawn: no program given");

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Joining applies only when standard output is piped. With stderr_to_stdout and pipe_stderr set
  // but pipe_stdout unset, standard error still gets its own pipe.
  const bool ownStderr = opts.pipe_stderr && !(opts.pipe_stdout && opts.stderr_to_stdout);
  auto closeAll = [&] {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // Close-on-exec keeps these ends out of other programs started meanwhile; an inherited write end
  // would delay the end of output. The copies made by dup2 onto 1 and 2 do not carry the flag.
  if (opts.pipe_stdout && ::pipe2(outPipe, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  if (ownStderr && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    // Saved first because close may change errno.
    int err = errno;
    closeAll();
    return ErrnoError("pipe", err);
  }

  // The child performs these actions in the order they are added, before it executes the program.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  } else if (opts.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, opts.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (opts.pipe_stdout && opts.stderr_to_stdout) {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  } else if (ownStderr) {
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Must follow the dup2 actions, which still need the original pipe ends that this closes.
  if (opts.close_other_fds) posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Exec resets caught signals by itself but leaves ignored ones ignored, so the defaults are
  // requested explicitly.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) {
    // A session leader also leads its own group; setpgid would fail in it.
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered after the child's own id, which is what lets Signal
    // address it as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // The pointers refer to strings owned by opts, which outlives the posix_spawn call. Both arrays
  // must end with a null pointer.
  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : opts.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  int err = ::posix_spawn(&pid, opts.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    closeAll();
    return base::Error::WithPayload(base::Format("fork/exec %s: %s", opts.path, std::strerror(err)), spawnErrno{err});
  }
  // While the parent held a write end, its own reads would never see the end of output.
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  return std::make_unique<ChildProcess>(pid, outPipe[0], errPipe[0], opts.new_process_group || opts.new_session);
}

int SpawnErrno(const base::Error& err) {
  const spawnErrno* e = base::As<spawnErrno>(err);
  return e == nullptr ? 0 : e->code;
}

// Drains the pipes first and waits afterwards, because a child blocked on a full pipe would never
// end. The callback shares ownership of the child and of the flag, so both stay valid for as long
// as it is registered.
base::Result<CommandResult> RunContext(const base::Context& ctx, const SpawnOptions& opts) {
  auto spawned = Spawn(opts);
  if (!spawned.ok()) return spawned.error();
  std::shared_ptr<ChildProcess> child = std::move(*spawned);
  CommandResult res;
  auto killed = std::make_shared<std::atomic<bool>>(false);
  {
    // Ends the child (and its group) the moment ctx ends; the reads below
    // then see the end of the pipes.
    base::DoneRegistration reg = ctx.OnDone([child, killed] {
      *killed = true;
      (void)child->Signal(SIGKILL);
    });
    // From here this function owns both descriptors and must close them; -1 marks a stream that is
    // absent or finished.
    int fds[2] = {child->TakeStdout(), child->TakeStderr()};
    std::string* sinks[2] = {&res.output, &res.errors};
    char buf[4096];
    while (fds[0] >= 0 || fds[1] >= 0) {
      // Only open streams are polled, and which maps a slot back to its stream: with only standard
      // error open, n is 1 and which[0] is 1.
      pollfd p[2];
      int n = 0, which[2];
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0) continue;
        p[n] = pollfd{fds[i], POLLIN, 0};
        which[n++] = i;
      }
      int r = ::poll(p, static_cast<nfds_t>(n), -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      for (int k = 0; k < n; ++k) {
        // Any event leads to a read, including a hang-up without data, which read reports as 0.
        if (p[k].revents == 0) continue;
        int i = which[k];
        ssize_t got = ::read(fds[i], buf, sizeof(buf));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {  // end of output: every writer has closed the pipe
          ::close(fds[i]);
          fds[i] = -1;
          continue;
        }
        size_t keep = static_cast<size_t>(got);
        // The inner min keeps the unsigned subtraction from wrapping. With a limit of 5000 and
        // 4096 bytes stored, a further 4096 are cut to 904; after that 0 are kept while reading
        // goes on.
        if (opts.max_output > 0) keep = std::min(keep, opts.max_output - std::min(opts.max_output, sinks[i]->size()));
        sinks[i]->append(buf, keep);
      }
    }
    // Descriptors are still open here only if poll itself failed.
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    auto st = child->Wait();
    reg.Reset();
    if (!st.ok()) return st.error();
    res.status = *st;
  }
  if (*killed) {
    auto why = ctx.Err();
    if (base::Is(why, base::ErrDeadlineExceeded)) {
      res.killed = base::Error::OfKind(ErrCommandTimeout, base::Format("%s: killed at its time limit", opts.path));
    } else {
      res.killed = base::Error::WithCause(base::Format("%s: killed: %s", opts.path, why.message()), why.error());
    }
  }
  return res;
}

// Turns the `killed` note of RunContext into an error. The context has no parent that could end it
// and cancel is called only after the run, so a kill here means the deadline passed.
base::Result<CommandResult> RunCollect(const std::string& path, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env, base::Duration timeout) {
  SpawnOptions opts{path, argv, env};
  opts.pipe_stdout = true;
  opts.stderr_to_stdout = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto res = RunContext(ctx, opts);
  cancel();
  if (!res.ok()) return res.error();
  if (!res->killed.ok()) {
    return base::Error::OfKind(
        ErrCommandTimeout,
        base::Format("%s: killed after %s: %s", path, base::FormatDuration(timeout), base::TrimSpace(res->output)));
  }
  return res;
}

// readlink adds no terminator and cuts silently, so a completely filled buffer counts as too long:
// 4095 bytes are accepted, 4096 are not.
base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
  if (static_cast<size_t>(n) >= buf.size()) return base::Error("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

base::Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) { return ::access(p.c_str(), X_OK) == 0; };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return base::Errorf("exec: %q: executable file not found", name);
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  // The comparison includes the end so that an empty last element is seen. "/bin:" has size 5;
  // after "/bin", start is 5 and the empty rest becomes ".", the current folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return base::Errorf("exec: %q: executable file not found in $PATH", name);
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// The name is compared with its "=", so "A=3" replaces "A=1" but leaves "AB=2" alone. Overrides
// without "=" are ignored in both passes.
std::vector<std::string> WithEnv(std::vector<std::string> env, const std::vector<std::string>& overrides) {
  for (const auto& o : overrides) {
    size_t eq = o.find('=');
    if (eq == std::string::npos) continue;
    std::string name = o.substr(0, eq + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
  }
  for (const auto& o : overrides) {
    if (o.find('=') != std::string::npos) env.push_back(o);
  }
  return env;
}

// The request must come before the parent check; in the opposite order a parent ending between the
// two would go unnoticed. An expected_parent of 0 or less skips the check.
base::Status BindLifetimeToParent(pid_t expected_parent, int sig) {
  if (::prctl(PR_SET_PDEATHSIG, sig) != 0) return ErrnoError("prctl PR_SET_PDEATHSIG", errno);
  // The parent may have ended between our start and the request above; the
  // kernel then never sends the signal, so send it ourselves.
  if (expected_parent > 0 && ::getppid() != expected_parent) ::raise(sig);
  return base::OkStatus();
}

}  // namespace platform
