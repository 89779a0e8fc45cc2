// Child processes started with an argument vector (posix_spawn, never a
// shell), their exit status, and the facts about the running process that
// the server program needs to start a copy of itself.
//
// A ChildProcess may be signalled from one thread while another waits for
// it: the wait looks at the child's end without reaping it first, and the
// process id is released only under the same lock that Signal takes, so a
// signal can never reach an unrelated process that inherited the id.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace platform {

// How a child process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds its exit code
  int code = -1;
  bool signaled = false;  // ended by a signal; `signal` holds its number
  int signal = 0;
  bool core_dumped = false;

  bool Success() const { return exited && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
};

// The lower-case description of a signal ("killed", "terminated").
std::string SignalDescription(int sig);

struct SpawnOptions {
  std::string path;               // program to run (not searched in PATH)
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries, the child's whole environment
  // When set, the child's standard output is a pipe whose read end the
  // caller takes with ChildProcess::TakeStdout. Otherwise it goes nowhere.
  bool pipe_stdout = false;
  // With pipe_stdout: standard error goes into the same pipe, so both
  // streams arrive interleaved as the child wrote them. Otherwise standard
  // error is not connected (/dev/null).
  bool stderr_to_stdout = false;
  // When not -1 (and pipe_stdout is not set), the child's standard output
  // is this descriptor, which stays the caller's.
  int stdout_fd = -1;
  // Standard error is a pipe of its own, taken with TakeStderr (ignored
  // with stderr_to_stdout).
  bool pipe_stderr = false;
  // The child leads a new process group, so that Signal reaches it and
  // every process it started.
  bool new_process_group = false;
  // The child leads a new session (setsid), with no controlling terminal
  // and a process group of its own (new_process_group is then implied), so
  // that it outlives the caller's terminal and group.
  bool new_session = false;
  // Every descriptor above standard error is closed in the child, also
  // those the caller opened without close-on-exec.
  bool close_other_fds = false;
  // The child's working folder; empty keeps the caller's.
  std::string dir{};
  // RunContext keeps at most this many bytes of each piped stream (the
  // rest is read and dropped, so the child never blocks); 0 keeps all.
  size_t max_output = 0;
  // Standard input is not connected (/dev/null).
};

class ChildProcess {
 public:
  ChildProcess(pid_t pid, int stdout_fd, int stderr_fd = -1, bool group = false)
      : pid_(pid), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd), group_(group) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the child's standard output (-1 when none or taken).
  // The caller owns and closes it.
  int TakeStdout();
  // The read end of the child's own standard-error pipe, likewise.
  int TakeStderr();
  // Blocks until the child ends and reaps it. Later calls return the same
  // status. Errors only when the kernel refuses the wait.
  base::Result<ExitStatus> Wait();
  // Sends sig to the child (to its whole process group when it leads one)
  // unless it has already been reaped (then no-op).
  base::Status Signal(int sig);
  // True once Wait has reaped the child.
  bool Reaped() const;

 private:
  const pid_t pid_;
  int stdout_fd_;
  int stderr_fd_;
  const bool group_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
  std::mutex wait_mu_;  // one waiter at a time
};

// A run of RunCollect that was killed at its time limit.
inline const base::ErrorKind ErrCommandTimeout{"command timed out"};

// The outcome of one program run whose output was collected.
struct CommandResult {
  ExitStatus status;
  std::string output;  // standard output (with standard error when joined)
  std::string errors;  // standard error when it had a pipe of its own
  // Set when RunContext killed the child because ctx ended:
  // ErrCommandTimeout at the deadline, otherwise ctx's error.
  base::Status killed;
};

// Runs path with argv (argv[0] included) and env, collects its standard
// output and standard error together, and kills it when it has not ended
// within timeout. A run that was killed fails with ErrCommandTimeout (the
// collected output in the message); a run that could not start fails with
// the spawn error. A non-zero exit is not an error here: callers read
// `status`.
base::Result<CommandResult> RunCollect(const std::string& path, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env, base::Duration timeout);

// Runs a child to its end under ctx: collects what arrives on its piped
// standard output and standard error, and kills it (with its process
// group when it leads one) as soon as ctx ends, noting why in `killed`.
// Fails only when the child cannot be started or waited for; a non-zero
// exit or a kill is not an error here.
base::Result<CommandResult> RunContext(const base::Context& ctx, const SpawnOptions& opts);

// Starts a child process. The child's signal mask is cleared and SIGINT,
// SIGTERM, SIGHUP and SIGPIPE get their default actions, whatever the
// caller had set. A start that fails ("fork/exec <path>: <reason>") carries
// its errno, read with SpawnErrno.
base::Result<std::unique_ptr<ChildProcess>> Spawn(const SpawnOptions& opts);

// The errno of a failed start of Spawn (EACCES, ENOEXEC, ...); 0 for any
// other error.
int SpawnErrno(const base::Error& err);

// The absolute path of the running executable.
base::Result<std::string> ExecutablePath();

// Go's exec.LookPath: the first executable file named `name` in the folders
// of $PATH (or `name` itself when it holds a slash).
base::Result<std::string> LookPath(const std::string& name);

// The process's environment as "NAME=value" entries.
std::vector<std::string> Environment();

// `env` with each of `overrides` ("NAME=value") put in place of any entry of
// the same name, appended at the end in the given order.
std::vector<std::string> WithEnv(std::vector<std::string> env, const std::vector<std::string>& overrides);

// Asks the kernel to send `sig` to this process when its parent ends, then
// checks that the parent is still `expected_parent`: when it ended before
// the request took hold, the signal is raised at once. Used by a child that
// must never outlive the process that started it.
base::Status BindLifetimeToParent(pid_t expected_parent, int sig);

}  // namespace platform
