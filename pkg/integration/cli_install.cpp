/*
 * Reports, creates and removes one symbolic link in the user's home that leads to the client
 * beside the running program. The public calls without arguments gather the places from the
 * process and pass them to the variants ending in At, which do the work and keep no state between
 * calls. Those variants look at the disk anew through linkState, and its answer decides whether
 * there is nothing to do, something to change or a reason to refuse.
 */
#include "pkg/integration/cli_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "pkg/base/bytes.h"
#include "pkg/base/errno.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/platform/process.h"

namespace tarnel::integration {
namespace {

constexpr const char* kClientName = "tarnel";

// Empty when the program's folder is unknown, which isExecutableFile and linkState then treat as
// no client.
std::string clientPath(const CLIInstallPlaces& p) { return p.AppDir.empty() ? "" : p.AppDir + "/" + kClientName; }
std::string binDir(const CLIInstallPlaces& p) { return p.Home + "/.local/bin"; }
std::string linkPath(const CLIInstallPlaces& p) { return binDir(p) + "/" + kClientName; }

// stat follows links, so a link to a program counts. The regular-file test is needed because
// folders usually carry execute permission too and would pass access alone.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Returns "" when the path does not resolve, for example because a part of it is missing, so
// callers must test for empty before comparing two results.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// What stands at the link's name.
enum class LinkState { kAbsent, kOurs, kForeign };

LinkState linkState(const CLIInstallPlaces& p) {
  const std::string name = linkPath(p);
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link is still seen. Only a missing entry or a
  // parent that is no folder means absent; any other failure, such as denied access, counts as
  // foreign so that nothing gets changed on a guess.
  if (::lstat(name.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? LinkState::kAbsent : LinkState::kForeign;
  if (!S_ISLNK(st.st_mode)) return LinkState::kForeign;
  const std::string target = realPath(name);
  const std::string client = realPath(clientPath(p));
  // Both sides are fully resolved, so a link that reaches the client through other links is still
  // ours. Two unresolvable paths would both be "" and compare equal, hence the test for empty.
  return !target.empty() && target == client ? LinkState::kOurs : LinkState::kForeign;
}

// Gives the error the refusal kind, so callers can tell it from a failed system call by kind
// instead of by text.
base::Error refused(std::string text) { return base::Error::OfKind(ErrCLIInstallRefused, std::move(text)); }

}  // namespace

base::Json ToJson(const CLIInstallStatus& s) {
  base::Json j = base::Json::object();
  j["installed"] = s.Installed;
  if (!s.Path.empty()) j["path"] = s.Path;
  j["in_path"] = s.InPath;
  j["app_dir"] = s.AppDir;
  return j;
}

bool PathListHolds(const std::string& pathVar, const std::string& dir) {
  if (dir.empty()) return false;
  size_t start = 0;
  // The bound is inclusive so that the empty entry after a trailing ":" is visited too. For
  // "/a:/b/" the entries are "/a" and "/b/", the latter compared as "/b"; then start is 7, past
  // the size of 6, and the loop ends.
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string::npos) end = pathVar.size();
    std::string entry = pathVar.substr(start, end - start);
    // The length test keeps the root folder "/" from becoming empty.
    if (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    if (entry == dir) return true;
    start = end + 1;
  }
  return false;
}

CLIInstallPlaces CurrentCLIInstallPlaces() {
  CLIInstallPlaces p;
  if (auto exe = platform::ExecutablePath(); exe.ok()) {
    std::string resolved = realPath(*exe);
    if (resolved.empty()) resolved = *exe;
    const size_t slash = resolved.find_last_of('/');
    // "/opt/tarnel/bin/server" gives "/opt/tarnel/bin". A program directly under the root has its
    // slash at 0 and keeps that one character, since "" would mean unknown.
    if (slash != std::string::npos) p.AppDir = resolved.substr(0, slash == 0 ? 1 : slash);
  }
  if (const char* h = std::getenv("HOME")) p.Home = h;
  if (const char* path = std::getenv("PATH")) p.PathVar = path;
  return p;
}

CLIInstallStatus GetCLIInstallStatusAt(const CLIInstallPlaces& p) {
  CLIInstallStatus s;
  s.AppDir = p.AppDir;
  // Without a home the link path would start at the root folder, so the link is looked at only
  // when Home is set.
  s.InPath = !p.AppDir.empty() &&
             ((!p.Home.empty() && linkState(p) == LinkState::kOurs) || PathListHolds(p.PathVar, p.AppDir));
  // A PATH entry or a link is not an installed client when the file it
  // should find is missing (a build tree, a removed client).
  if (s.InPath && isExecutableFile(clientPath(p))) {
    s.Installed = true;
    s.Path = clientPath(p);
  }
  return s;
}

base::Status InstallCLIAt(const CLIInstallPlaces& p) {
  if (p.AppDir.empty()) return base::Error("cannot determine application directory");
  if (p.Home.empty()) return base::Error("cannot install: no home folder");
  const std::string client = clientPath(p);
  // Checked before anything is created, so a refusal leaves no folders behind.
  if (!isExecutableFile(client)) return refused(base::Format("cannot install: no command-line client at %s", client));
  const std::string name = linkPath(p);
  switch (linkState(p)) {
    case LinkState::kOurs: return base::OkStatus();
    case LinkState::kForeign:
      return refused(base::Format("cannot install: %s exists and is not a link to this server's client", name));
    case LinkState::kAbsent: break;
  }
  const std::string local = p.Home + "/.local";
  // mkdir makes one level at a time, so the parent comes first. A folder that already exists is
  // fine and keeps its mode.
  for (const std::string& dir : {local, binDir(p)}) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Errorf("create %s: %s", dir, base::ErrnoText(errno));
    }
  }
  // The link is made under a name of its own and renamed into place, so
  // that nobody sees a half-made entry; a name taken meanwhile is not
  // replaced (renameat2 without replacement is not needed: the state is
  // checked again right before).
  const std::string tmp = binDir(p) + "/.tarnel-" + base::NewUUID() + ".tmp";
  if (::symlink(client.c_str(), tmp.c_str()) != 0) {
    return base::Errorf("create link %s: %s", tmp, base::ErrnoText(errno));
  }
  if (linkState(p) != LinkState::kAbsent) {
    ::unlink(tmp.c_str());
    // Another install may have finished in the meantime; its link serves as well, so this counts
    // as success.
    if (linkState(p) == LinkState::kOurs) return base::OkStatus();
    return refused(base::Format("cannot install: %s exists and is not a link to this server's client", name));
  }
  if (::rename(tmp.c_str(), name.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename %s: %s", name, base::ErrnoText(e));
  }
  return base::OkStatus();
}

base::Status UninstallCLIAt(const CLIInstallPlaces& p) {
  if (p.AppDir.empty()) return base::Error("cannot determine application directory");
  // Without a home there is no place where a link could be, so there is nothing to remove.
  if (p.Home.empty()) return base::OkStatus();
  const std::string name = linkPath(p);
  switch (linkState(p)) {
    case LinkState::kAbsent: return base::OkStatus();
    case LinkState::kForeign:
      return refused(base::Format("cannot uninstall: %s is not a link to this server's client", name));
    case LinkState::kOurs: break;
  }
  // An entry that vanished after the check is already in the wanted state.
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove %s: %s", name, base::ErrnoText(errno));
  }
  return base::OkStatus();
}

CLIInstallStatus GetCLIInstallStatus() { return GetCLIInstallStatusAt(CurrentCLIInstallPlaces()); }
base::Status InstallCLI() { return InstallCLIAt(CurrentCLIInstallPlaces()); }
base::Status UninstallCLI() { return UninstallCLIAt(CurrentCLIInstallPlaces()); }

}  // namespace tarnel::integration
