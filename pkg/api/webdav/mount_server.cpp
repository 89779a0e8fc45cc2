// The loopback WebDAV servers of snapshot mounts (see mount_server.h).
#include "pkg/api/webdav/mount_server.h"

#include "pkg/api/http/server.h"
#include "pkg/api/webdav/webdav.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"

namespace tarnel::api::webdav {

namespace {

// Records the status a handler sent, for the request's log line.
class statusWriter : public http::ForwardingWriter {
 public:
  using http::ForwardingWriter::ForwardingWriter;
  void WriteHeader(int s) override {
    if (status == 0) status = s;
    http::ForwardingWriter::WriteHeader(s);
  }
  base::Result<size_t> Write(std::string_view data) override {
    if (status == 0) status = 200;
    return http::ForwardingWriter::Write(data);
  }
  int status = 0;
};

// True when the request carries Basic credentials "tarnel:<password>".
bool authorized(const http::Request& r, const std::string& expected) {
  std::string_view h = r.header.Get("Authorization");
  constexpr std::string_view scheme = "Basic ";
  if (h.size() <= scheme.size() || strncasecmp(h.data(), scheme.data(), scheme.size()) != 0) return false;
  auto decoded = base::Base64Decode(h.substr(scheme.size()));
  if (!decoded.ok()) return false;
  return base::ConstantTimeEqual(base::ByteView(*decoded), base::AsBytes(expected));
}

class loopbackServer : public mount::LoopbackServer {
 public:
  loopbackServer(std::unique_ptr<http::Server> s) : server_(std::move(s)) {}
  ~loopbackServer() override { StopUnbounded(); }
  int Port() const override { return server_->Port(); }
  void Stop() override { stop(std::chrono::seconds(3)); }
  void StopUnbounded() override { stop(std::chrono::hours(24 * 365)); }
  void start() {
    tasks_.Go(base::Context::Background(), [this](const base::Context&) { (void)server_->Serve(); });
  }

 private:
  void stop(base::Duration d) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    (void)server_->Shutdown(d);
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
    if (password.empty()) return base::Error("start WebDAV server: empty password");
    auto dav = std::make_shared<Handler>();
    dav->Prefix = "";
    dav->FileSystem = std::move(fs);
    dav->Locks = std::make_shared<LockTable>();
    dav->Logger = [log](const http::Request& r, const base::Error& err) {
      if (log) log(base::Format("WebDAV error: %s %s: %s", r.method, r.path, err.message()));
    };
    const std::string expected = "tarnel:" + password;
    http::Handler h = [dav, expected, log](http::ResponseWriter& w, http::Request& r) {
      if (!authorized(r, expected)) {
        w.header().Set("WWW-Authenticate", R"(Basic realm="tarnel-mount")");
        w.WriteHeader(401);
        if (log) log(base::Format("WebDAV %s %s: 401 without credential", r.method, r.path));
        return;
      }
      statusWriter sw(w);
      auto crash = base::CatchPanic([&] { dav->ServeHTTP(sw, r); });
      if (crash) {
        base::Log().Error("WebDAV handler crashed", {{"component", "mount"}, {"error", *crash}});
        if (sw.status == 0) sw.WriteHeader(500);
      }
      if (log) log(base::Format("WebDAV %s %s -> %d", r.method, r.path, sw.status));
    };
    http::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.read_timeout = base::Duration{0};
    opts.write_timeout = base::Duration{0};
    auto server = std::make_unique<http::Server>(opts, std::move(h));
    if (auto st = server->Listen(); !st.ok()) return base::Errorf("find port: %w", st.error());
    auto s = std::make_unique<loopbackServer>(std::move(server));
    s->start();
    if (log) log(base::Format("WebDAV server started on 127.0.0.1:%d", s->Port()));
    return std::unique_ptr<mount::LoopbackServer>(std::move(s));
  }
};

}  // namespace

std::shared_ptr<mount::LoopbackServerFactory> NewLoopbackServerFactory() { return std::make_shared<loopbackFactory>(); }

}  // namespace tarnel::api::webdav
