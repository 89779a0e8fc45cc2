// The host functions of the plugins. File access is confined: a path must
// be absolute after expansion, and a path that equals or lies under the
// server's data directory, the default data directory, the plugin folder
// or the kernel's /proc, /sys and /dev (links of the existing part
// followed) is refused, so that a plugin can neither read the server's
// keys nor plant or change another plugin.
#include "pkg/infra/plugin/host_functions.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "pkg/base/errno.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/infra/httpclient/address_class.h"
#include "pkg/infra/httpclient/httpclient.h"
#include "pkg/platform/process.h"

namespace tarnel::plugin {

namespace {

constexpr size_t kHTTPBodyLimit = 10 * 1024 * 1024;
constexpr size_t kCommandOutputLimit = 10 * 1024 * 1024;
// 64 MiB, or 67,108,864 bytes. The type is signed to compare directly with st_size and with the
// running total in ReadFile.
constexpr int64_t kReadFileLimit = 64 * 1024 * 1024;
constexpr int kMaxRedirects = 10;

std::string hostLower(std::string s) {
  // The cast matters because tolower is undefined for negative values other than EOF, and bytes
  // above 127 can be negative in a plain char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string hostUpper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Tells whether path is root or lies below it. Both must be absolute and cleaned. With root
// "/data", the paths "/data" and "/data/x" match but "/database" does not, because the character
// after the root must be a slash. An empty root matches nothing.
bool hostPathWithin(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  // The general test below would fail for this root: in "/a" the character after "/" is "a", not
  // another slash.
  if (root == "/") return true;
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// The error number is a parameter so that a caller can save errno before a cleanup call such as
// close changes it.
std::string pathErr(const char* op, const std::string& path, int err) {
  return base::Format("%s %s: %s", op, path, base::ErrnoText(err));
}

// The path with the existing part's links resolved and the rest appended.
std::string resolveExistingPart(const std::string& clean) {
  // Moves elements from head to tail until head resolves. If "/u/link" points to "/srv/d" and
  // "new" does not exist, "/u/link/new/f" takes two steps: head becomes "/u/link", tail "new/f",
  // and the result is "/srv/d/new/f".
  std::string head = clean;
  std::string tail;
  while (true) {
    char buf[PATH_MAX];
    // Any failure of realpath leads one level up, not just a missing file, so an unreadable
    // directory is handled the same way.
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string out = buf;
      if (!tail.empty()) out = base::CleanPath(out + "/" + tail);
      return out;
    }
    size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return clean;
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    // For "/a" the slash is at position 0, and an empty head would never resolve, so the root is
    // set explicitly.
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// Writes a header name in its usual form: "content-TYPE" becomes "Content-Type". Requests and
// responses both pass through here, so a plugin finds a header under one spelling.
std::string canonicalHeaderKey(const std::string& name) {
  std::string out = name;
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Reads one part of a parsed URL, or "" when that part is absent. The text is allocated by libcurl
// and has to be released with curl_free, so it is copied first.
std::string curlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The value of a variable, as path expansion may see it: a sensitive name
// counts as unset.
std::string expandableVar(const std::string& name) {
  if (name.empty() || IsSensitiveEnvName(name)) return "";
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Go's os.ExpandEnv: $NAME and ${NAME}; "$" before anything else is eaten,
// a "$" at the end kept.
std::string expandShellForms(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      // An unclosed or empty brace form loses just its first two characters, so "${}a" becomes
      // "}a".
      if (close == std::string::npos || close == i + 2) {
        i += 1;  // bad syntax: the two characters are eaten
        continue;
      }
      out += expandableVar(s.substr(i + 2, close - i - 2));
      i = close;
      continue;
    }
    // These names are one character long: "$10" is the variable "1" followed by a literal 0.
    if (std::string_view("*#$@!?-").find(s[i + 1]) != std::string_view::npos ||
        std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += expandableVar(s.substr(i + 1, 1));
      i += 1;
      continue;
    }
    size_t end = i + 1;
    while (end < s.size() && isNameChar(s[end])) ++end;
    if (end == i + 1) {
      i += 1;  // "$" followed by no name: both characters are eaten
      continue;
    }
    out += expandableVar(s.substr(i + 1, end - i - 1));
    // Stops on the name's last character, because the loop's own increment moves past it.
    i = end - 1;
  }
  return out;
}

// Creates a directory after its missing parents, by calling itself on the parent path first. An
// existing directory ends the recursion, and since stat follows links, a link to a directory
// counts as one.
base::Status mkdirAllMode(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::OkStatus();
    return base::Error(pathErr("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) BASE_RETURN_IF_ERROR(mkdirAllMode(dir.substr(0, slash), mode));
  // Another process may create the directory between the stat above and this call, so EEXIST is no
  // failure.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::Error(pathErr("mkdir", dir, errno));
  return base::OkStatus();
}

// Compares a process with a name that the caller has already lowercased. The file name of its
// executable is tried first, then the kernel's short command name.
bool processMatches(const std::string& pidDir, const std::string& want) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink((pidDir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    // Linux adds this 10-character suffix when the program's file has been removed or replaced
    // while it runs, for example by an update.
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    if (hostLower(exe.substr(exe.rfind('/') + 1)) == want) return true;
  }
  // Reached when the exe link cannot be read, as for many processes of other users, or when its
  // name differs. Linux cuts comm to 15 characters, so a longer name can match through the
  // executable alone.
  int fd = ::open((pidDir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return false;
  std::string comm(buf, static_cast<size_t>(got));
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return hostLower(comm) == want;
}

// The constructor fills in the defaults and the list of refused directories, and the methods only
// read them afterwards. The file methods share one path: expand the given path, pass it through
// confine, then make the system call.
class hostFunctions final : public HostFunctions {
 public:
  explicit hostFunctions(HostOptions o) : opts_(std::move(o)) {
    // Must come before the roots are built, because two of them lie under home, and "~" expansion
    // uses the same value.
    if (opts_.home.empty()) opts_.home = UserHomeDir();
    if (!opts_.addressAllowed) {
      opts_.addressAllowed = [](const std::string& ip, int) { return httpclient::IsPublicAddress(ip); };
    }
    std::vector<std::string> roots = {"/proc", "/sys", "/dev"};
    if (!opts_.dataDir.empty()) roots.push_back(base::CleanPath(opts_.dataDir));
    if (!opts_.home.empty()) {
      roots.push_back(base::CleanPath(opts_.home + "/.tarnel-backup"));
      roots.push_back(base::CleanPath(opts_.home + "/.tarnel/plugins"));
    }
    for (const auto& r : roots) {
      if (r.empty() || r[0] != '/') continue;
      forbidden_.push_back(r);
      std::string real = resolveExistingPart(r);
      // Keeps both spellings when a root is reached through a link. If "/var/d" points to
      // "/mnt/d", a plugin naming "/mnt/d/x" directly is caught only by the second entry.
      if (real != r) forbidden_.push_back(real);
    }
  }

  // Tries a leading %NAME%, then a leading "~", then the "$" forms. With APPDATA set to "/a",
  // "%APPDATA%/x" gives "/a/x". If the variable is unset or sensitive, the text stays as written,
  // and confine then refuses it as not absolute.
  std::string ResolveEnvPath(const std::string& path) override {
    if (path.size() > 2 && path[0] == '%') {
      size_t close = path.find('%', 1);
      if (close != std::string::npos && close > 1) {
        std::string v = expandableVar(path.substr(1, close - 1));
        if (!v.empty()) return v + path.substr(close + 1);
      }
    }
    // This returns at once, so a "$NAME" later in a "~" path is not expanded. JoinPath removes the
    // double slash that "~/x" would leave.
    if (!path.empty() && path[0] == '~' && !opts_.home.empty()) return JoinPath({opts_.home, path.substr(1)});
    return expandShellForms(path);
  }

  std::string JoinPath(const std::vector<std::string>& elems) override {
    std::string joined;
    for (const auto& e : elems) {
      if (e.empty()) continue;
      if (!joined.empty()) joined += "/";
      joined += e;
    }
    // A list with nothing but empty elements gives an empty path, which confine refuses.
    if (joined.empty()) return "";
    return base::CleanPath(joined);
  }

  base::Result<base::Bytes> ReadFile(const base::Context&, const std::string& given) override {
    // Expansion has to come before the check, since a variable may lead into a refused directory.
    // A refusal returns from the method here.
    const std::string path = BASE_TRY(confine(ResolveEnvPath(given)));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error(pathErr("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Error(pathErr("stat", path, e));
    }
    if (st.st_size > kReadFileLimit) {
      ::close(fd);
      return base::Errorf("plugin host: file too large: %s", path);
    }
    base::Bytes out;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return base::Error(pathErr("read", path, e));
      }
      if (n == 0) break;
      // The limit is checked again while reading, since a file can grow after fstat or report a
      // size smaller than its content.
      if (static_cast<int64_t>(out.size()) + n > kReadFileLimit) {
        ::close(fd);
        return base::Errorf("plugin host: file too large: %s", path);
      }
      out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
  }

  base::Status WriteFile(const base::Context&, const std::string& given, base::ByteView data, uint32_t mode) override {
    const std::string path = BASE_TRY(confine(ResolveEnvPath(given)));
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      // Missing parent directories get 0755, less the process's umask, whatever mode the plugin
      // asked for its file.
      if (auto st = mkdirAllMode(path.substr(0, slash), 0755); !st.ok()) {
        return base::Error::Wrap("plugin host write file mkdir", st.error());
      }
    }
    // The last element is never followed: a planted link cannot redirect
    // the write.
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
    // A link as the last element ends up here with ELOOP. The mode applies when the open creates
    // the file; an existing file keeps its permissions and is emptied.
    if (fd < 0) return base::Error(pathErr("open", path, errno));
    size_t off = 0;
    // One write may take fewer bytes than offered, so the offset advances by what was really
    // written.
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return base::Error(pathErr("write", path, e));
      }
      off += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so this result decides whether the
    // call succeeded.
    if (::close(fd) != 0) return base::Error(pathErr("close", path, errno));
    return base::OkStatus();
  }

  base::Result<std::vector<DirEntry>> ReadDir(const base::Context&, const std::string& given) override {
    auto path = confine(ResolveEnvPath(given));
    if (!path.ok()) return base::Error::Wrap("plugin host read dir", path.error());
    DIR* d = ::opendir(path->c_str());
    if (d == nullptr) return base::Error::Wrap("plugin host read dir", base::Error(pathErr("open", *path, errno)));
    std::vector<DirEntry> out;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Links are not followed: a link to a directory is listed as a non-directory with the link's
      // own size. An entry that vanishes after readdir is left out and does not fail the listing.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      out.push_back(DirEntry{name, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)});
    }
    ::closedir(d);
    // The order from readdir is unspecified; sorting gives plugins a stable result.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
    return out;
  }

  base::Result<FileInfo> Stat(const base::Context&, const std::string& given) override {
    auto path = confine(ResolveEnvPath(given));
    if (!path.ok()) return base::Error::Wrap("plugin host stat", path.error());
    struct stat st {};
    // Follows links, unlike ReadDir, so the size and type are those of the target.
    if (::stat(path->c_str(), &st) != 0) {
      return base::Error::Wrap("plugin host stat", base::Error(pathErr("stat", *path, errno)));
    }
    std::string name = *path == "/" ? "/" : path->substr(path->rfind('/') + 1);
    return FileInfo{name, static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_mtime)};
  }

  // Missing, refused and unreadable paths all give false, so the plugin cannot tell them apart.
  bool Exists(const base::Context& ctx, const std::string& path) override { return Stat(ctx, path).ok(); }

  bool IsProcessRunning(const base::Context&, const std::string& name) override {
    const std::string want = hostLower(name);
    if (want.empty()) return false;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      std::string_view pid = e->d_name;
      // The all-digit names in /proc are the process IDs; the other entries are kernel files and
      // are skipped.
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      if (processMatches("/proc/" + std::string(pid), want)) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    return found;
  }

  void Log(const std::string& level, const std::string& message) override {
    const std::string l = hostLower(level);
    if (l == "warn") {
      base::Log().Warn(message, {{"component", "plugin"}});
    } else if (l == "error") {
      base::Log().Error(message, {{"component", "plugin"}});
    } else {
      // An unknown level is logged as Info, so the message is not lost.
      base::Log().Info(message, {{"component", "plugin"}});
    }
  }

  std::string GetEnv(const std::string& name) override {
    if (IsSensitiveEnvName(name)) {
      // Logs the variable's name but not its value. The plugin gets the same empty string as for
      // an unset variable.
      base::Log().Warn("plugin host: blocked read of sensitive env var", {{"component", "plugin"}, {"key", name}});
      return "";
    }
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  }

  base::Result<HTTPResponse> HTTPRequest(const base::Context& ctx, const ::tarnel::plugin::HTTPRequest& req) override;
  base::Result<CommandResult> ExecuteCommand(const base::Context& ctx, const CommandRequest& req) override;

 private:
  // The absolute, cleaned path when a plugin may touch it.
  base::Result<std::string> confine(const std::string& path) const {
    if (path.empty() || path[0] != '/') return base::Errorf("plugin host: path must be absolute: %s", path);
    const std::string clean = base::CleanPath(path);
    const std::string real = resolveExistingPart(clean);
    for (const auto& root : forbidden_) {
      // Both forms are needed: the cleaned path catches a refused directory named directly, the
      // resolved one catches a link that leads into it.
      if (hostPathWithin(clean, root) || hostPathWithin(real, root)) {
        return base::Errorf("plugin host: path not allowed: %s", path);
      }
    }
    // Returns the unresolved form on purpose: in WriteFile, O_NOFOLLOW can refuse a link as the
    // last element only if that link is still in the path.
    return clean;
  }

  // The allow-list entry the command matches (letter case ignored), or
  // nothing.
  std::optional<std::string> commandAllowed(const std::string& command) const {
    const std::string whole = hostLower(command);
    const std::string last = hostLower(command.substr(command.find_last_of('/') + 1));
    for (const auto& a : opts_.allowedCommands) {
      const std::string entry = hostLower(a);
      // Returns the list's own spelling, which ExecuteCommand looks up for a bare name. With the
      // entry "git", the command "Git" gives "git".
      if (entry == whole || entry == last) return a;
    }
    return std::nullopt;
  }

  HostOptions opts_;
  // Absolute, cleaned directories, the form hostPathWithin needs. Filled by the constructor only.
  std::vector<std::string> forbidden_;
};

// Names a child never inherits: sensitive ones and the server's own.
bool hiddenFromChild(const std::string& name) {
  return IsSensitiveEnvName(name) || hostUpper(name).rfind("TARNEL_", 0) == 0;
}

base::Result<CommandResult> hostFunctions::ExecuteCommand(const base::Context& ctx, const CommandRequest& req) {
  const auto entry = commandAllowed(req.Command);
  if (!entry) return base::Errorf("plugin host: command not allowed: %s", req.Command);
  // A value outside 1 to 300 is replaced, not clamped: 0, -5 and 301 all give 30 seconds.
  const base::Duration limit = std::chrono::seconds(req.Timeout >= 1 && req.Timeout <= 300 ? req.Timeout : 30);
  // A bare name is looked up as the allow-list spells it: file names here
  // are case-sensitive, the allow-list match is not.
  auto program = platform::LookPath(req.Command.find('/') == std::string::npos ? *entry : req.Command);
  if (!program.ok()) return base::Error::Wrap("plugin host execute command", program.error());
  platform::SpawnOptions so;
  so.path = *program;
  // The child sees the command as the plugin wrote it in argv[0], while so.path decides which file
  // runs.
  so.argv.push_back(req.Command);
  for (const auto& a : req.Args) so.argv.push_back(a);
  for (const auto& e : platform::Environment()) {
    if (!hiddenFromChild(e.substr(0, e.find('=')))) so.env.push_back(e);
  }
  std::vector<std::string> extra;
  for (const auto& [k, v] : req.Env) {
    // The plugin's own variables go through the same filter, so it cannot set a TARNEL_ variable
    // for the child; such entries are dropped without an error.
    if (!hiddenFromChild(k)) extra.push_back(k + "=" + v);
  }
  so.env = platform::WithEnv(std::move(so.env), extra);
  if (!req.Dir.empty()) so.dir = ResolveEnvPath(req.Dir);
  so.pipe_stdout = true;
  so.pipe_stderr = true;
  // With a group of its own, one signal can reach the command together with the children it
  // starts.
  so.new_process_group = true;
  so.close_other_fds = true;
  so.max_output = kCommandOutputLimit;
  auto [runCtx, cancel] = base::WithTimeout(ctx, limit);
  auto res = platform::RunContext(runCtx, so);
  cancel();
  if (!res.ok()) return base::Error::Wrap("plugin host execute command", res.error());
  CommandResult out;
  out.Stdout = std::move(res->output);
  out.Stderr = std::move(res->errors);
  // Tested before the exit status, because a killed command did not exit by itself and would
  // otherwise report -1. The output collected so far is still returned, and the call counts as a
  // success.
  if (!res->killed.ok()) {
    out.ExitCode = 1;
  } else if (res->status.exited) {
    out.ExitCode = res->status.code;
  } else {
    out.ExitCode = -1;
  }
  return out;
}

// Follows redirects itself, one client call per hop, so that each target passes CheckPluginURL
// before anything connects to it.
base::Result<HTTPResponse> hostFunctions::HTTPRequest(const base::Context& ctx,
                                                      const ::tarnel::plugin::HTTPRequest& req) {
  std::string url = req.URL;
  // Each cause of refusal gives the same message below, so the plugin does not learn whether a
  // lookup failed or an address was refused.
  auto checked = CheckPluginURL(url, opts_.addressAllowed);
  if (!checked.ok()) return base::Errorf("plugin host: URL not allowed: %s", url);
  std::string method = req.Method.empty() ? "GET" : req.Method;
  // The method becomes part of the request line, where a space or a line break would change its
  // meaning.
  for (char c : method) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      return base::Errorf("plugin host http request: net/http: invalid method %q", method);
    }
  }
  const base::Duration limit = std::chrono::seconds(req.Timeout >= 1 && req.Timeout <= 60 ? req.Timeout : 10);
  // Created once before the loop, so the deadline covers the whole redirect chain and does not
  // start again with each hop.
  auto [reqCtx, cancel] = base::WithTimeout(ctx, limit);
  httpclient::Request hr;
  hr.method = method;
  hr.body = req.Body;
  for (const auto& [k, v] : req.Headers) hr.headers.emplace_back(canonicalHeaderKey(k), v);
  auto allowed = opts_.addressAllowed;
  for (int redirects = 0;; ++redirects) {
    hr.url = url;
    httpclient::Options o;
    o.timeout = limit;
    o.followRedirects = false;
    // A proxy would connect to addresses nobody checked: plugins go direct.
    o.proxyFromEnvironment = false;
    // Ties the connection to the addresses that were just checked, so a different DNS answer in
    // the meantime cannot replace them.
    o.pin = httpclient::PinnedHost{checked->host, checked->port, checked->addresses};
    o.checkAddress = [allowed](const std::string& ip, int port) -> base::Status {
      if (allowed(ip, port)) return base::OkStatus();
      return base::Errorf("connection to non-public address %s refused", ip);
    };
    auto resp = httpclient::New(o)->Do(reqCtx, hr, kHTTPBodyLimit);
    if (!resp.ok()) {
      cancel();
      return base::Error::Wrap("plugin host http do", resp.error());
    }
    const int code = resp->status;
    const std::string location = resp->Header("Location");
    const bool redirect =
        (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && !location.empty();
    if (!redirect) {
      cancel();
      HTTPResponse out;
      out.StatusCode = code;
      // try_emplace keeps the first value of a repeated header; a second Set-Cookie, for example,
      // is dropped.
      for (const auto& [k, v] : resp->headers) out.Headers.try_emplace(canonicalHeaderKey(k), v);
      out.Body = std::move(resp->body);
      return out;
    }
    // The counter holds the redirects already followed. Ten are followed, and the eleventh
    // redirect answer ends the request with this error.
    if (redirects >= kMaxRedirects) {
      cancel();
      return base::Errorf("plugin host http do: %s %q: stopped after 10 redirects", method, url);
    }
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    // Setting a second URL on the same handle resolves it against the first: from "/x/y", a
    // Location of "z" becomes "/x/z" on the same host.
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
      cancel();
      return base::Errorf("plugin host http do: %s %q: failed to parse Location header %q", method, url, location);
    }
    const std::string next = curlPart(u.get(), CURLUPART_URL);
    auto nextChecked = CheckPluginURL(next, allowed);
    if (!nextChecked.ok()) {
      cancel();
      return base::Error::Wrap("plugin host http do",
                               base::Errorf("%s %q: redirect to %s: %w", method, url, next, nextChecked.error()));
    }
    // A 303, or a 301 or 302 after POST, continues as GET without a body. Other cases keep both,
    // so a PUT answered with 302 or 307 is sent again as PUT.
    if (code == 303 || ((code == 301 || code == 302) && method == "POST")) {
      method = method == "HEAD" ? "HEAD" : "GET";
      hr.method = method;
      hr.body.clear();
    }
    url = next;
    // Must change together with url, because the next pass takes its pinned host, port and
    // addresses from here.
    checked = std::move(nextChecked);
  }
}

}  // namespace

const std::vector<std::string>& DefaultAllowedCommands() {
  static const std::vector<std::string> list = {"code", "code-insiders", "git",   "docker", "docker-compose",
                                                "npm",  "node",          "steam", "reg",    "powershell"};
  return list;
}

std::shared_ptr<HostFunctions> NewHostFunctions(HostOptions opts) {
  return std::make_shared<hostFunctions>(std::move(opts));
}

// HOME wins when it is set and not empty, then the user's entry in the password database. If both
// are missing the result is empty, and "~" is left unexpanded.
std::string UserHomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
    // pw_dir points into buf, so the conversion to a string here is what keeps the value after the
    // function returns.
    return res->pw_dir;
  }
  return "";
}

bool IsSensitiveEnvName(const std::string& name) {
  const std::string up = hostUpper(name);
  for (const char* part : {"KEY", "SECRET", "TOKEN", "PASSWORD", "CREDENTIAL", "AUTH"}) {
    // Matches anywhere in the name and in any letter case, so harmless names such as "MONKEY" or
    // "AUTHOR" count as sensitive too.
    if (up.find(part) != std::string::npos) return true;
  }
  for (const char* prefix : {"AWS_", "AZURE_", "GOOGLE_", "CREEM_", "RESEND_", "STRIPE_"}) {
    // Here only the start counts: "AWS_REGION" matches, "MY_AWS_REGION" does not.
    if (up.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Normalizes the host, refuses local names, then asks the caller's rule about each address. On
// success the result holds the host, port and addresses that HTTPRequest pins.
base::Result<CheckedURL> CheckPluginURL(const std::string& url,
                                        const std::function<bool(const std::string& ip, int port)>& allowed) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // The flag lets unknown schemes parse, so that they are refused below with a message naming the
  // scheme.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Error("invalid URL");
  }
  const std::string scheme = hostLower(curlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return base::Errorf("scheme %q not allowed", scheme);
  std::string host = curlPart(u.get(), CURLUPART_HOST);
  // URLs write IPv6 hosts in brackets, but the address functions take them bare: "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (size_t zone = host.find('%'); zone != std::string::npos) host = host.substr(0, zone);
  host = hostLower(host);
  // "localhost." names the same host as "localhost", so the dot must go before the comparison
  // below.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) {
    return base::Errorf("host %q not allowed", host);
  }
  const std::string port = curlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  CheckedURL out;
  out.host = host;
  out.port = port.empty() ? (scheme == "https" ? 443 : 80) : std::atoi(port.c_str());
  // A literal address is judged directly and needs no lookup.
  if (httpclient::ClassifyAddress(host).kind != httpclient::AddressKind::Invalid) {
    if (!allowed(host, out.port)) return base::Errorf("address %s not allowed", host);
    out.addresses = {host};
    return out;
  }
  auto addrs = httpclient::LookupHost(host);
  if (!addrs.ok()) return addrs.error();
  if (addrs->empty()) return base::Errorf("lookup %s: no addresses", host);
  for (const auto& a : *addrs) {
    // One refused address refuses the whole URL, even next to allowed ones, because the connection
    // could go to any address in the list.
    if (!allowed(a, out.port)) return base::Errorf("address %s not allowed", a);
  }
  out.addresses = *addrs;
  return out;
}

}  // namespace tarnel::plugin
