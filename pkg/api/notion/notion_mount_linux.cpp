// The Linux glue of Notion mounts: the FUSE host in the shared slot folders,
// the liveness tests (the system's mount table, an HTTP probe with the
// mount's credential) and the file manager on a slot folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "pkg/api/notion/notion_internal.h"
#include "pkg/api/notion/notion_mount.h"
#include "pkg/api/webdav/mount_server.h"
#include "pkg/app/container.h"
#include "pkg/base/bytes.h"
#include "pkg/infra/services/mount/mount_service.h"
#include "pkg/platform/desktop_open.h"
#include "pkg/platform/fuse_host.h"

namespace tarnel::api {

namespace nv = notionview;

namespace {

class nmFuseHostMount : public notionFuseMount {
 public:
  explicit nmFuseHostMount(std::unique_ptr<platform::FuseHost> h) : h_(std::move(h)) {}
  void unmount() override { h_->Unmount(); }

 private:
  std::unique_ptr<platform::FuseHost> h_;
};

// Waits for fd to be ready for `events` until the deadline; false on time-out.
bool nmWaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// An HTTP GET of "/" on 127.0.0.1:port with HTTP Basic "tarnel" and the
// password; true when any HTTP answer begins within 2 s.
bool nmProbeLoopback(int port, const std::string& password) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0 || errno == EINPROGRESS) {
    int err = 0;
    socklen_t len = sizeof err;
    if (rc == 0 ||
        (nmWaitFd(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)) {
      const std::string auth = base::Base64Encode(base::AsBytes("tarnel:" + password));
      const std::string req =
          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + auth + "\r\nConnection: close\r\n\r\n";
      size_t sent = 0;
      while (sent < req.size() && nmWaitFd(fd, POLLOUT, deadline)) {
        ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      std::string got;
      while (sent == req.size() && got.size() < 5 && nmWaitFd(fd, POLLIN, deadline)) {
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ok = got.starts_with("HTTP/");
    }
  }
  ::close(fd);
  return ok;
}

// Whether the system's mount table shows a FUSE mount on folder.
bool nmFuseMountedOn(const std::string& mountInfoPath, const std::string& folder) {
  std::ifstream in(mountInfoPath);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  for (const auto& m : services::parseMountInfo(ss.str())) {
    if (m.MountPoint == folder && (m.FSType == "fuse" || m.FSType.starts_with("fuse."))) return true;
  }
  return false;
}

}  // namespace

NotionMountDeps notionMountDepsOf(const std::shared_ptr<app::Container>& ctr, std::shared_ptr<base::Clock> clock) {
  NotionMountDeps d;
  if (ctr) {
    d.notion = ctr->NotionService;
    d.snapshots = ctr->SnapshotService;
    d.slots = ctr->MountSlots;
  }
  d.loopback = webdav::NewLoopbackServerFactory();
  d.fuseAvailable = [] { return platform::CheckFUSEAvailable().Available; };
  d.fuseMount = [](std::shared_ptr<platform::SnapshotFS> fs,
                   const std::string& folder) -> base::Result<std::unique_ptr<notionFuseMount>> {
    platform::FuseMountOptions opts;
    opts.Uncached = true;
    auto h = platform::FuseHost::Mount(std::move(fs), folder, nullptr, nullptr, opts);
    if (!h.ok()) return h.error();
    return std::unique_ptr<notionFuseMount>(std::make_unique<nmFuseHostMount>(std::move(*h)));
  };
  d.fuseAlive = [](const std::string& folder) { return nmFuseMountedOn("/proc/self/mountinfo", folder); };
  d.probe = nmProbeLoopback;
  // Slot folders only, and only with a desktop: a WebDAV address carries
  // its credential.
  d.openExplorer = [](const std::string& folder) {
    if (!platform::HasDesktopDisplay()) return;
    if (auto st = platform::OpenOnDesktop(folder, "a file manager"); !st.ok()) {
      nv::Log().Warn("notion mount: file manager not opened", {{"error", st.error().message()}});
    }
  };
  d.clock = clock ? std::move(clock) : base::SystemClock();
  return d;
}

std::shared_ptr<notionMountManager> newNotionMountManager(const std::shared_ptr<app::Container>& ctr,
                                                          std::shared_ptr<base::Clock> clock) {
  return std::make_shared<notionMountManager>(notionMountDepsOf(ctr, std::move(clock)));
}

}  // namespace tarnel::api
