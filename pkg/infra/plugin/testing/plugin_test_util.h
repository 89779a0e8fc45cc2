// Helpers of the plugin tests: small files, plugin folders, a listener
// that records whether anything connected, and a C++ plugin whose
// behaviour each test sets (slow, crashing, failing). Tests only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/domain/plugin/plugin.h"

namespace tarnel::plugin::testing {

inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A plugin folder with a manifest and a main script, private to the user
// (folder 0700, files 0600) as the loader requires.
inline void WritePluginFolder(const std::filesystem::path& dir, const std::string& manifest, const std::string& main,
                              const std::string& script) {
  WriteText(dir / "manifest.json", manifest);
  if (!main.empty()) WriteText(dir / main, script);
  ::chmod(dir.c_str(), 0700);
  ::chmod((dir / "manifest.json").c_str(), 0600);
  if (!main.empty()) ::chmod((dir / main).c_str(), 0600);
}

// A manifest with the given id, permissions (a JSON array text, or "" for
// none) and main "main.js".
inline std::string Manifest(const std::string& id, const std::string& permissions = "") {
  std::string m = R"({"id":")" + id + R"(","name":")" + id + R"(","version":"1.0.0","main":"main.js")";
  if (!permissions.empty()) m += R"(,"permissions":)" + permissions;
  return m + "}";
}

// A listening socket on addr at a port of the kernel's choice; -1 when the
// address cannot be bound.
inline int ListenOn(const char* addr, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Whether a connection waits to be accepted on the listener.
inline bool HasPendingConnection(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A C++ plugin whose detection and backup decision the test sets.
class FakePlugin : public Plugin {
 public:
  explicit FakePlugin(PluginInfo info) : info_(std::move(info)) {}
  std::function<base::Result<std::vector<DetectedApp>>(const base::Context&)> detect =
      [](const base::Context&) -> base::Result<std::vector<DetectedApp>> { return std::vector<DetectedApp>{}; };
  std::function<base::Result<BackupDecision>(const DetectedApp&)> before =
      [](const DetectedApp&) -> base::Result<BackupDecision> {
    return BackupDecision{true, ""};
  };
  std::atomic<int> beforeCalls{0};

  base::Status AfterBackup(const base::Context&, HostFunctions&, const DetectedApp&, const BackupResult&) override {
    return base::OkStatus();
  }
  base::Result<BackupDecision> BeforeBackup(const base::Context&, HostFunctions&, const DetectedApp& app) override {
    ++beforeCalls;
    return before(app);
  }
  base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions&) override {
    return detect(ctx);
  }
  PluginInfo Info() override { return info_; }
  base::Status Restore(const base::Context&, HostFunctions&, const DetectedApp&, const RestoreOptions&) override {
    return base::OkStatus();
  }

 private:
  PluginInfo info_;
};

inline PluginInfo FakeInfo(const std::string& id, const std::string& name, bool builtin = false,
                           const std::string& version = "1.0.0") {
  PluginInfo i;
  i.ID = id;
  i.Name = name;
  i.Version = version;
  i.Builtin = builtin;
  i.Category = "game";
  return i;
}

}  // namespace tarnel::plugin::testing
