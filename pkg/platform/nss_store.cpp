// certutil runs against the user's NSS database, each with a time limit.
#include "pkg/platform/nss_store.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

base::Error ErrnoError(std::string_view op, int err) {
  return base::Error(base::Format("%s: %s", op, std::strerror(err)));
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Starts the program with standard output and standard error on the write
// end of one pipe; returns the child and the read end.
base::Result<std::unique_ptr<ChildProcess>> SpawnCollecting(const std::string& path,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<std::string>& env) {
  if (path.empty() || args.empty()) return base::Error("spawn: no program given");
  int pipefd[2] = {-1, -1};
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (err != 0) {
    ::close(pipefd[0]);
    return ErrnoError(base::Format("fork/exec %s", path), err);
  }
  return std::make_unique<ChildProcess>(pid, pipefd[0]);
}

}  // namespace

base::Result<CommandResult> RunCollect(const std::string& path, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env, base::Duration timeout) {
  auto child = SpawnCollecting(path, argv, env);
  if (!child.ok()) return child.error();
  int fd = (*child)->TakeStdout();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  CommandResult res;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output: every writer has closed the pipe
    res.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (timedOut) (void)(*child)->Signal(SIGKILL);
  auto st = (*child)->Wait();
  if (!st.ok()) return st.error();
  res.status = *st;
  if (timedOut) {
    return base::Error::OfKind(ErrCommandTimeout, base::Format("%s: killed after %s: %s", path,
                                                               base::FormatDuration(timeout), TrimSpace(res.output)));
  }
  return res;
}

std::vector<NSSCertEntry> ParseNSSListing(std::string_view output) {
  std::vector<NSSCertEntry> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    std::string line = TrimSpace(output.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    // The two header lines of the table.
    if (line.rfind("Certificate Nickname", 0) == 0 || line == "SSL,S/MIME,JAR/XPI") continue;
    size_t sp = line.find_last_of(" \t");
    if (sp == std::string::npos) continue;
    std::string trust = line.substr(sp + 1);
    // Trust flags are three comma-separated fields.
    if (std::count(trust.begin(), trust.end(), ',') != 2) continue;
    std::string nick = TrimSpace(std::string_view(line).substr(0, sp));
    if (nick.empty()) continue;
    out.push_back({std::move(nick), std::move(trust)});
  }
  return out;
}

NSSStore::NSSStore(NSSStoreOptions opts) : dbDir_(std::move(opts.dbDir)), certutil_(std::move(opts.certutil)) {
  timeout_ = opts.timeout;
  if (dbDir_.empty()) {
    const char* home = std::getenv("HOME");
    if (home && *home) dbDir_ = std::string(home) + "/.pki/nssdb";
  }
  if (certutil_.empty()) {
    auto found = LookPath("certutil");
    if (found.ok()) certutil_ = *found;
  }
}

base::Status NSSStore::Available() const {
  if (certutil_.empty() || ::access(certutil_.c_str(), X_OK) != 0) {
    return base::Error::OfKind(ErrNSSUnavailable,
                               "user certificate database not available: certutil not found (install libnss3-tools)");
  }
  if (dbDir_.empty()) {
    return base::Error::OfKind(ErrNSSUnavailable, "user certificate database not available: home folder unknown");
  }
  struct stat st {};
  std::string db = dbDir_ + "/cert9.db";
  if (::stat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Error::OfKind(ErrNSSUnavailable, base::Format("user certificate database not available: no %s", db));
  }
  return base::OkStatus();
}

base::Result<CommandResult> NSSStore::Run(const std::vector<std::string>& args) const {
  BASE_RETURN_IF_ERROR(Available());
  std::vector<std::string> argv = {certutil_, "-d", "sql:" + dbDir_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = RunCollect(certutil_, argv, Environment(), timeout_);
  if (!res.ok()) return res.error();
  if (!res->status.Success()) {
    return base::Error(base::Format("certutil: %s: %s", TrimSpace(res->output), res->status.String()));
  }
  return res;
}

base::Result<std::vector<NSSCertEntry>> NSSStore::List() const {
  auto res = Run({"-L"});
  if (!res.ok()) return res.error();
  return ParseNSSListing(res->output);
}

base::Result<std::string> NSSStore::ExportPEM(const std::string& nickname) const {
  auto res = Run({"-L", "-n", nickname, "-a"});
  if (!res.ok()) return res.error();
  return res->output;
}

base::Status NSSStore::Add(const std::string& nickname, const std::string& trust, const std::string& certFile) const {
  auto res = Run({"-A", "-n", nickname, "-t", trust, "-i", certFile});
  if (!res.ok()) return res.error();
  return base::OkStatus();
}

base::Status NSSStore::Delete(const std::string& nickname) const {
  auto res = Run({"-D", "-n", nickname});
  if (!res.ok()) return res.error();
  return base::OkStatus();
}

}  // namespace platform
