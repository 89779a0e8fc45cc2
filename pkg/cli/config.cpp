// The settings file, the server's URL file and its local CA.
#include "pkg/cli/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "pkg/base/errno.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/cli/api.h"

namespace tarnel::cli {
namespace {

// The client's folder below the home folder; the server keeps its files in
// the same folder.
constexpr std::string_view kHomeDirName = ".tarnel-backup";
constexpr std::string_view kConfigFileName = "cli.json";

// The result is "" when HOME is unset or empty, and callers test for that before adding a file
// name; without the test the paths would start at the root folder.
std::string homeFolder(const Env& env) {
  const std::string home = env.getenv("HOME");
  return home.empty() ? "" : home + "/" + std::string(kHomeDirName);
}

// Folds every read failure into "no text". The reason is dropped here, so callers that have to
// report it use readFile instead.
std::optional<std::string> readText(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// The two keys of a settings file. The server's own config.json counts
// only when it holds one of them: otherwise it is just the server's
// mirror, and the client has no settings.
std::optional<CLIConfig> readConfigFile(const std::string& path, bool needKeys) {
  auto text = readText(path);
  if (!text) return std::nullopt;
  auto doc = base::JsonParse(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  // One of the two keys is enough to pass, and without either the file is treated as if it were
  // absent.
  if (needKeys && !doc->contains("api_token") && !doc->contains("api_port")) return std::nullopt;
  CLIConfig c;
  if (!base::JsonGet(*doc, "api_token", &c.APIToken).ok() || !base::JsonGet(*doc, "api_port", &c.APIPort).ok()) {
    return std::nullopt;
  }
  // "config save" compares this path with configPath to tell settings from cli.json apart from
  // those of the server's config.json.
  c.path = path;
  return c;
}

// The error number comes in as a value because close and unlink may overwrite errno; callers copy
// it before they clean up.
base::Error pathError(std::string_view op, const std::string& path, int e) {
  return base::Error(base::Format("%s %s: %s", op, path, base::ErrnoText(e)));
}

// The whole text into path, mode 0600: written to a temporary name in the
// same folder, flushed, and renamed over path.
base::Status writePrivateFile(const std::string& path, const std::string& text) {
  // The same folder also means the same file system, which rename needs.
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears what an interrupted run may have left under the temporary name, and O_NOFOLLOW
  // makes the open fail when that name is a symbolic link.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return pathError("open", tmp, errno);
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from the first byte not yet
  // written.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return pathError("write", tmp, e);
    }
    done += static_cast<size_t>(n);
  }
  // The flush has to come before the rename: otherwise a crash could leave the final name pointing
  // at a file whose content never reached the disk. close is checked too, since some file systems
  // report a failed write only there.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return pathError("sync", tmp, e);
  }
  // The rename swaps the file in one step, so a reader sees the old text or the new one, never a
  // part of it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return pathError("rename", tmp, e);
  }
  return base::OkStatus();
}

}  // namespace

base::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string out;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the end of the file; an empty file thus gives an empty string and not an error.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return pathError("read", path, e);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string configPath(const Env& env) {
  const std::string dir = homeFolder(env);
  return dir.empty() ? "" : dir + "/" + std::string(kConfigFileName);
}

std::string configDisplayPath() { return "~/" + std::string(kHomeDirName) + "/" + std::string(kConfigFileName); }

std::optional<CLIConfig> loadConfig(const Env& env) {
  const std::string path = configPath(env);
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return readConfigFile(path, false);
  // Only a missing cli.json leads to the server's file. One that exists but cannot be read or
  // parsed gives no settings at all, and so does a folder that cannot be searched.
  if (errno != ENOENT) return std::nullopt;
  return readConfigFile(homeFolder(env) + "/config.json", true);
}

base::Status SaveConfig(const Env& env, const std::string& token, const std::string& port) {
  const std::string path = configPath(env);
  if (path.empty()) return base::Error("cannot determine config path");
  const std::string dir = homeFolder(env);
  // Makes the last folder level only, so the home folder itself must exist. A folder that is
  // already there is accepted and keeps its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("create config directory: %w", pathError("mkdir", dir, errno));
  }
  base::Json doc = base::Json::object();
  doc["api_token"] = token;
  doc["api_port"] = port;
  if (auto st = writePrivateFile(path, base::JsonEncodeIndent(doc, 2)); !st.ok()) {
    return base::Errorf("write config: %w", st.error());
  }
  return base::OkStatus();
}

std::optional<ServerURL> readServerURLFile(const Env& env) {
  const std::string dir = homeFolder(env);
  if (dir.empty()) return std::nullopt;
  auto text = readText(dir + "/server-url.txt");
  if (!text) return std::nullopt;
  // A view into *text, which therefore has to stay alive until the host and port have been copied
  // out.
  std::string_view url = base::TrimSpace(*text);
  ServerURL u;
  for (const char* scheme : {"http", "https"}) {
    const std::string prefix = std::string(scheme) + "://";
    if (url.starts_with(prefix)) {
      u.scheme = scheme;
      url.remove_prefix(prefix.size());
    }
  }
  if (u.scheme.empty()) return std::nullopt;
  if (const size_t slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[::1]:9275" splits into "[::1]" and "9275", and the brackets come off below.
  const size_t colon = url.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(url.substr(0, colon));
  u.port = std::string(url.substr(colon + 1));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The host is checked but not returned: the caller learns only the scheme and port of a server
  // on this machine.
  if (!isLoopbackHost(host) || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return u;
}

std::string localCAFile(const Env& env) {
  std::string data = env.getenv("TARNEL_DATA_DIR");
  if (data.empty()) data = homeFolder(env);
  if (data.empty()) return "";
  const std::string path = data + "/certs/ca.crt";
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, while a folder of that name
  // gives "".
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : "";
}

}  // namespace tarnel::cli
