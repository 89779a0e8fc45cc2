// The start-up failure report (see startup_failure.h).
#include "pkg/bootstrap/startup_failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <fstream>

#include "ombrel-core/fsutil/os_error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/bootstrap/boot_util.h"
#include "pkg/bootstrap/host.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/platform/arch.h"
#include "pkg/platform/host.h"
#include "pkg/platform/process.h"

namespace tarnel::bootstrap {

namespace {

// Collects facts about the host, the certificate files, the API port and the logs into one
// indented JSON text and stores it in the data folder. The writer asks the builder for the text
// and stops if it is empty; the builder reads two logs by line count and the crash log by byte
// count. A log that cannot be read becomes empty text with a count of 0, so one bad log does not
// stop the report. A new report replaces an older one by a rename.
constexpr size_t kMaxFailureLine = 65535;

std::string HostName() { return platform::Hostname(); }

bool IsASCII(const std::string& s) {
  for (unsigned char c : s) {
    if (c > 127) return false;
  }
  return true;
}

}  // namespace

// Reads the file from the start but keeps only the newest n lines, so a big log does not fill
// memory. With n = 2 and the lines a, b, c, the line a is dropped when c is added, and the count
// is 2.
Tail tailFile(const std::string& path, int n) {
  std::ifstream in(path, std::ios::binary);
  if (!in || n <= 0) return {};
  std::deque<std::string> lines;
  std::string line;
  char c;
  // Marks a last line that has no line feed yet; a file that ends in a line feed must not gain an
  // empty extra line.
  bool pending = false;
  while (in.get(c)) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      line.clear();
      pending = false;
      if (lines.size() > static_cast<size_t>(n)) lines.pop_front();
      continue;
    }
    line.push_back(c);
    pending = true;
    // A line this long is a read error: the whole tail is given up.
    if (line.size() > kMaxFailureLine) return {};
  }
  // Reaching the end also sets the fail bit, so only the bad bit tells of a real read error.
  if (in.bad()) return {};
  if (pending) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lines.size() > static_cast<size_t>(n)) lines.pop_front();
  }
  Tail t;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) t.text += "\n";
    t.text += lines[i];
  }
  t.count = static_cast<int64_t>(lines.size());
  return t;
}

Tail readFileLimited(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return {};
  }
  // A file of 100,000 bytes with a limit of 65,536 is read from offset 34,464, so the text may
  // begin in the middle of a line.
  if (st.st_size > limit && ::lseek(fd, st.st_size - limit, SEEK_SET) < 0) {
    ::close(fd);
    return {};
  }
  Tail t;
  std::string buf(static_cast<size_t>(limit > 0 ? limit : 0), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    // An interrupted read is tried again; another error or the end of the file keeps the bytes
    // read so far.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  buf.resize(got);
  t.text = std::move(buf);
  t.count = static_cast<int64_t>(got);
  return t;
}

std::string buildDiagnosticJSON(const std::string& data_dir_arg, const WatchdogLimits& limits) {
  auto home = UserHomeDir();
  // The home folder must be known even when data_dir_arg is given.
  if (!home.ok()) return "";
  std::string data = data_dir_arg.empty() ? repository::DefaultDataDir(*home) : data_dir_arg;
  std::string host = HostName();
  auto exe = platform::ExecutablePath();
  std::string certs = data + "/certs";
  std::string app_log = data + "/logs/tarnel.log";
  std::string crash_log = data + "/logs/crash.log";
  std::string dbg = debugLogPath();
  Tail app = tailFile(app_log, 50);
  Tail crash = readFileLimited(crash_log, 65536);
  Tail dbg_tail = tailFile(dbg, 50);
  int64_t port = recordedAPIPort();
  // Without a positive recorded port, the default one is both reported and probed.
  if (port <= 0) port = kDefaultAPIPort;

  base::Json j = base::Json::object();
  j["schema_version"] = 1;
  j["generated_at"] = base::Now().Local().FormatRFC3339();
  j["hostname"] = host;
  j["hostname_is_ascii"] = IsASCII(host);
  j["os"] = "linux";
  j["arch"] = platform::ArchName();
  j["exe_path"] = exe.ok() ? *exe : std::string();
  j["data_dir"] = data;
  j["api_port"] = port;
  j["port_in_use"] = isPortInUse(port);
  base::Json c = base::Json::object();
  c["dir"] = certs;
  c["ca_crt_exists"] = Exists(certs + "/ca.crt");
  c["ca_key_exists"] = Exists(certs + "/ca.key");
  c["server_crt_exists"] = Exists(certs + "/server.crt");
  c["server_key_exists"] = Exists(certs + "/server.key");
  j["certs"] = c;
  base::Json l = base::Json::object();
  l["tarnel_log_path"] = app_log;
  l["tarnel_log_tail"] = app.text;
  l["tarnel_log_tail_lines"] = app.count;
  l["crash_log_path"] = crash_log;
  l["crash_log_content"] = crash.text;
  l["crash_log_bytes"] = crash.count;
  l["debug_log_path"] = dbg;
  l["debug_log_tail"] = dbg_tail.text;
  j["logs"] = l;
  base::Json w = base::Json::object();
  w["max_restarts"] = limits.max_restarts;
  w["crash_window"] = base::FormatDuration(limits.crash_window);
  w["restart_cooldown"] = base::FormatDuration(limits.restart_cooldown);
  j["watchdog"] = w;
  return base::JsonEncodeIndent(j, 2);
}

void writeDiagnosticJSON(const std::string& data_dir_arg, const WatchdogLimits& limits) {
  std::string text = buildDiagnosticJSON(data_dir_arg, limits);
  if (text.empty()) return;
  auto home = UserHomeDir();
  std::string data = data_dir_arg.empty() ? repository::DefaultDataDir(*home) : data_dir_arg;
  (void)ombrel::fsutil::MkdirAll(data, 0700);
  std::string path = data + "/startup-failure.json";
  // The text goes to a neighbour file first and is renamed over the target, so a reader does not
  // meet a half-written report.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  // A short write skips the rename, so an earlier report stays in place.
  if (n != static_cast<ssize_t>(text.size()) || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace tarnel::bootstrap
