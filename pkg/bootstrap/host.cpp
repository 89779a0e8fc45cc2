// Shared host facts of the server program (see host.h).
#include "pkg/bootstrap/host.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "ombrel-core/fsutil/os_error.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/platform/desktop_open.h"
#include "pkg/platform/process.h"

namespace tarnel::bootstrap {

namespace {

// Keeps two process-wide values, the server URL under a reader-writer lock and the recorded API
// port in an atomic, next to helpers for files under the home folder, loopback addresses and open
// descriptors. The paths of the debug log and the URL file are worked out from $HOME at each call,
// so a changed HOME takes effect at once. Writing the URL file and opening the browser return
// nothing; their outcome goes to the debug log. The stored URL and the URL file are independent,
// and setting one leaves the other as it was.
std::shared_mutex g_url_mu;
std::string g_server_url;
std::atomic<int64_t> g_recorded_port{kDefaultAPIPort};

std::string ErrnoText(int e) { return std::strerror(e); }

}  // namespace

base::Result<std::string> UserHomeDir() {
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the debug log path would become "/tarnel-debug.log",
  // in the root folder.
  if (!h || !*h) return base::Error("$HOME is not defined");
  return std::string(h);
}

std::string debugLogPath() {
  auto home = UserHomeDir();
  if (!home.ok()) return "tarnel-debug.log";
  return *home + "/tarnel-debug.log";
}

void debugLog(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp + message + "\n";
  // With O_APPEND each write lands at the current end, so lines from several threads or processes
  // do not overwrite one another. The mode 0600 matters only when this call creates the file.
  int fd = ::open(debugLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void setServerURL(const std::string& url) {
  std::unique_lock<std::shared_mutex> lk(g_url_mu);
  g_server_url = url;
}

std::string getServerURL() {
  std::shared_lock<std::shared_mutex> lk(g_url_mu);
  return g_server_url;
}

void setRecordedAPIPort(int64_t port) { g_recorded_port.store(port); }
int64_t recordedAPIPort() { return g_recorded_port.load(); }

std::string urlFilePath() {
  auto home = UserHomeDir();
  if (!home.ok()) return "";
  return repository::DefaultDataDir(*home) + "/server-url.txt";
}

void writeURLFile(const std::string& url) {
  std::string path = urlFilePath();
  if (path.empty()) return;
  auto fail = [&](const std::string& why) { debugLog("writeURLFile: failed: " + why); };
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto st = ombrel::fsutil::MkdirAll(dir, 0700); !st.ok()) return fail(st.message());
  // Written to a temporary name and renamed, so a reader never sees half a URL.
  std::string tmp = path + ".tmp";
  // O_TRUNC clears whatever an interrupted earlier write left under the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(base::Format("open %s: %s", tmp, ErrnoText(errno)));
  ssize_t n = ::write(fd, url.data(), url.size());
  // Saved before close, which may change errno.
  int werr = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(url.size())) {
    ::unlink(tmp.c_str());
    // A short write sets no errno, so it gets a fixed text instead.
    return fail(base::Format("write %s: %s", tmp, n < 0 ? ErrnoText(werr) : "short write"));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(base::Format("rename %s: %s", path, ErrnoText(e)));
  }
  debugLog("writeURLFile: wrote " + url);
}

std::string readURLFile() { return readURLFileAt(urlFilePath()); }

std::string readURLFileAt(const std::string& path) {
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string url(base::TrimSpace(ss.str()));
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return url;
  return "";
}

std::string ServerURL(const std::string& scheme, int64_t port) {
  return base::Format("%s://127.0.0.1:%d", scheme, port);
}

std::string defaultServerURL(const RunSettings& s) {
  std::string scheme = "https";
  // Either file setting alone is enough to keep https. Without TLS settings, only the exact value
  // "1" selects http; "true" does not.
  if (s.tls_cert_file.empty() && s.tls_key_file.empty() && !s.tls_auto) {
    const char* b = std::getenv("TARNEL_HAS_BROWSER");
    if (b && std::string(b) == "1") scheme = "http";
  }
  int64_t port = s.port > 0 ? s.port : kDefaultAPIPort;
  return ServerURL(scheme, port);
}

bool isPortInUse(int64_t port, std::chrono::milliseconds timeout) {
  // The cast to uint16_t below would wrap a larger number: 70000 would probe port 4464.
  if (port <= 0 || port > 65535) return false;
  // Non-blocking, so that connect returns at once and poll sets the limit on the wait.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = false;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r == 0) {
    up = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A timeout (0) and a poll error (-1) both leave the port reported as free.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      // A refused connection also ends the wait, so SO_ERROR has to tell success from failure.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      up = err == 0;
    }
  }
  ::close(fd);
  return up;
}

void markDescriptorsCloseOnExec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, the standard three, and the descriptor of this
    // listing, which is closed below.
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

void openBrowserURL(const std::string& url) {
  debugLog("openBrowserURL: " + url);
  if (auto st = platform::OpenOnDesktop(url, "a browser"); !st.ok()) {
    base::Log().Error("failed to open browser", {{"url", url}, {"error", st.error().message()}});
    debugLog("openBrowser failed: " + st.error().message());
    return;
  }
  debugLog("openBrowser succeeded");
}

}  // namespace tarnel::bootstrap
