// The loopback WebDAV servers of snapshot mounts (see mount_server.h).
#include "pkg/api/webdav/mount_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "pkg/api/http/server.h"
#include "pkg/api/webdav/webdav.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"

namespace tarnel::api::webdav {

namespace {

// Records the last status the handler passed to WriteHeader, for the
// request's log line (0 when it never called it), and whether anything was
// sent, so that a crash is answered only while nothing was.
class statusWriter : public http::ForwardingWriter {
 public:
  using http::ForwardingWriter::ForwardingWriter;
  // Keeps the status before forwarding it; the handler below logs it once the request is done.
  void WriteHeader(int s) override {
    status = s;
    sent = true;
    http::ForwardingWriter::WriteHeader(s);
  }
  base::Result<size_t> Write(std::string_view data) override {
    sent = true;
    return http::ForwardingWriter::Write(data);
  }
  int status = 0;
  bool sent = false;
};

// True when the request carries Basic credentials "tarnel:<password>".
bool authorized(const http::Request& r, const std::string& expected) {
  std::string_view h = r.header.Get("Authorization");
  constexpr std::string_view scheme = "Basic ";
  // The length test comes first, so strncasecmp compares six characters that are there. It also
  // refuses a header that ends right after the scheme.
  if (h.size() <= scheme.size() || strncasecmp(h.data(), scheme.data(), scheme.size()) != 0) return false;
  auto decoded = base::Base64Decode(h.substr(scheme.size()));
  if (!decoded.ok()) return false;
  // User and password are compared as one string, so a wrong user and a wrong password fail alike.
  return base::ConstantTimeEqual(base::ByteView(*decoded), base::AsBytes(expected));
}

// One GET of "/" with the credential: true when any HTTP answer came back.
bool probeOnce(int port, const std::string& authorization) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bounds each blocked send or receive to one second, so that a server that accepts but stays
  // silent cannot hold up Start for good.
  struct timeval tv {
    1, 0
  };
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
    // SIGPIPE, which would by default end the process. A partial send counts as a failed attempt.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[16];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Five bytes settle it: the status code is not looked at, so even an error answer shows that
      // the server is up.
      ok = n >= 5 && std::string_view(buf, 5) == "HTTP/";
    }
  }
  ::close(fd);
  return ok;
}

// Owns one HTTP server and the background task that runs its accept loop. Both public stops and
// the destructor go through stop(), which does its work once.
class loopbackServer : public mount::LoopbackServer {
 public:
  loopbackServer(std::unique_ptr<http::Server> s) : server_(std::move(s)) {}
  // The serving task uses this object, so it must have ended before the members are destroyed.
  ~loopbackServer() override { StopUnbounded(); }
  int Port() const override { return server_->Port(); }
  void Stop() override { stop(std::chrono::seconds(3)); }
  // A year stands in for "no limit", so that both stops share one path.
  void StopUnbounded() override { stop(std::chrono::hours(24 * 365)); }
  // Call it once, after the server listens: the port is read here and copied into the task for its
  // error line.
  void start() {
    const int port = Port();
    tasks_.Go(base::Context::Background(), [this, port](const base::Context&) {
      auto st = server_->Serve();
      // ErrServerClosed is how Serve ends after an ordinary stop, so it is not logged as a
      // failure.
      if (!st.ok() && !base::Is(st.error(), http::ErrServerClosed)) {
        base::Log().Error("server error", {{"component", "webdav"}, {"error", st.error().message()}, {"port", port}});
      }
    });
  }

 private:
  void stop(base::Duration d) {
    // The lock is held through the shutdown and the wait, so a second caller arriving meanwhile
    // returns only when the server is down. The first caller's time limit is the one that counts.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    (void)server_->Shutdown(d);
    // Serve must have returned before server_ may go away.
    tasks_.Wait();
  }
  std::unique_ptr<http::Server> server_;
  base::WaitGroup tasks_;
  std::mutex mu_;
  bool stopped_ = false;
};

class loopbackFactory : public mount::LoopbackServerFactory {
 public:
  base::Result<std::unique_ptr<mount::LoopbackServer>> Start(std::shared_ptr<platform::SnapshotFS> fs,
                                                             const std::string& password,
                                                             std::function<void(const std::string&)> log) override {
    // With an empty password the bare string "tarnel:" would be a valid credential.
    if (password.empty()) return base::Error("start WebDAV server: empty password");
    // Holds its own copy of the callback, because the request handler keeps using it after Start
    // has returned. An empty callback is skipped.
    auto debug = [log](const std::string& line) {
      if (log) log(line);
    };
    auto dav = std::make_shared<Handler>();
    dav->Prefix = "";
    dav->FileSystem = std::move(fs);
    // A table per mount keeps locks on the same path in two mounts apart.
    dav->Locks = std::make_shared<LockTable>();
    dav->Logger = [](const http::Request& r, const base::Error& err) {
      base::Log().Info("webdav error",
                       {{"component", "webdav-err"}, {"error", err.message()}, {"path", r.path}, {"method", r.method}});
    };
    const std::string expected = "tarnel:" + password;
    http::Handler h = [dav, expected, debug](http::ResponseWriter& w, http::Request& r) {
      const std::string depth(r.header.Get("Depth"));
      // The same message for every method, as the request's own name.
      base::Log().Info("PROPFIND",
                       {{"component", "webdav-req"}, {"depth", depth}, {"path", r.path}, {"method", r.method}});
      debug(base::Format("REQ: %s %s (Depth: %s)", r.method, r.path, depth));
      // The 401, the handler's own answer and the 500 after a crash all go through this writer, so
      // the log line below sees whichever was sent.
      statusWriter sw(w);
      if (!authorized(r, expected)) {
        sw.header().Set("WWW-Authenticate", R"(Basic realm="tarnel-mount")");
        http::Error(sw, "Unauthorized", 401);
      } else {
        // An exception from the handler or the file system ends here as a message, and the RES
        // line is still written.
        auto crash = base::CatchPanic([&] { dav->ServeHTTP(sw, r); });
        if (crash) {
          base::Log().Info("webdav panic",
                           {{"component", "webdav-panic"}, {"error", *crash}, {"path", r.path}, {"method", r.method}});
          debug(base::Format("PANIC: %s %s: %v", r.method, r.path, *crash));
          // Once a status or body bytes are out, a second answer would land in the middle of the
          // first, so the crash is then only logged.
          if (!sw.sent) http::Error(sw, "Internal Server Error", 500);
        }
      }
      base::Log().Info("webdav response",
                       {{"component", "webdav-res"}, {"status", sw.status}, {"path", r.path}, {"method", r.method}});
      debug(base::Format("RES: %s %s status=%d", r.method, r.path, sw.status));
    };
    http::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.read_timeout = base::Duration{0};
    opts.write_timeout = base::Duration{0};
    auto server = std::make_unique<http::Server>(opts, std::move(h));
    // With port 0 the real number exists only after Listen, so Port() is read below this line.
    if (auto st = server->Listen(); !st.ok()) return base::Errorf("find port: %w", st.error());
    auto s = std::make_unique<loopbackServer>(std::move(server));
    const int port = s->Port();
    base::Log().Info("WebDAV server starting on port", {{"component", "mount"}, {"on_port", port}});
    debug(base::Format("WebDAV server starting on port %d", port));
    // Serving starts before the probe, which needs a running handler to answer it.
    s->start();
    // Readiness: up to 30 GETs of "/" 100 ms apart; the mount goes on when
    // none is answered, since requests are served once the server is up.
    const std::string authorization = "Basic " + base::Base64Encode(base::AsBytes(expected));
    for (int attempt = 0; attempt < 30; ++attempt) {
      if (probeOnce(port, authorization)) {
        // Counts only the pauses: success on the fourth try, attempt 3, logs 300 however long the
        // probes took.
        base::Log().Info("Server ready after ms", {{"component", "webdav"}, {"after", attempt * 100}});
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::unique_ptr<mount::LoopbackServer>(std::move(s));
  }
};

}  // namespace

std::shared_ptr<mount::LoopbackServerFactory> NewLoopbackServerFactory() { return std::make_shared<loopbackFactory>(); }

}  // namespace tarnel::api::webdav
