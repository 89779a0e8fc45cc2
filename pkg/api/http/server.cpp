// The transport: sockets and TLS (Asio), HTTP/1.1 request parsing (Beast),
// and our own response framing. This file and nothing outside pkg/api/http
// includes Asio or Beast.
//
// Each connection runs on a thread of its own with blocking I/O; deadlines
// are enforced by one watchdog thread per server that shuts a socket down
// when the operation blocked on it has run past its deadline (the way Go
// deadlines end a blocked read or write).
#include "pkg/api/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/log.h"

namespace tarnel::api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Steady = std::chrono::steady_clock;

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

}  // namespace

// Conn holds a Stream, so Stream is named outside the anonymous namespace
// (a member of an anonymous-namespace type would give Conn internal linkage).
namespace streamio {

// A blocking byte stream: plain TCP or TLS over TCP. The template members
// make it usable by Beast's synchronous read algorithms.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual size_t ReadSome(asio::mutable_buffer b, error_code& ec) = 0;
  virtual size_t WriteSome(asio::const_buffer b, error_code& ec) = 0;
  virtual tcp::socket& socket() = 0;

  template <class MB>
  size_t read_some(const MB& bufs, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return ReadSome(b, ec);
    }
    ec = {};
    return 0;
  }
  template <class MB>
  size_t read_some(const MB& bufs) {
    error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class CB>
  size_t write_some(const CB& bufs, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) return WriteSome(b, ec);
    }
    ec = {};
    return 0;
  }
  template <class CB>
  size_t write_some(const CB& bufs) {
    error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace streamio

using streamio::Stream;

namespace {

class PlainStream : public Stream {
 public:
  explicit PlainStream(tcp::socket s) : s_(std::move(s)) {}
  size_t ReadSome(asio::mutable_buffer b, error_code& ec) override { return s_.read_some(b, ec); }
  size_t WriteSome(asio::const_buffer b, error_code& ec) override { return s_.write_some(b, ec); }
  tcp::socket& socket() override { return s_; }

 private:
  tcp::socket s_;
};

class TlsStream : public Stream {
 public:
  TlsStream(tcp::socket s, asio::ssl::context& ctx) : s_(std::move(s), ctx) {}
  size_t ReadSome(asio::mutable_buffer b, error_code& ec) override { return s_.read_some(b, ec); }
  size_t WriteSome(asio::const_buffer b, error_code& ec) override { return s_.write_some(b, ec); }
  tcp::socket& socket() override { return s_.next_layer(); }
  void Handshake(error_code& ec) { s_.handshake(asio::ssl::stream_base::server, ec); }

 private:
  asio::ssl::stream<tcp::socket> s_;
};

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Go's texts for the failures that callers recognise.
std::string ErrorText(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::broken_pipe) return "broken pipe";
  return ec.message();
}

// The cache is never destroyed: a server still answering while the process
// exits (static destructors run while its workers do) must not read a freed
// text.
std::string HttpDate() {
  static auto* mu = new std::mutex;
  static time_t cached_sec = 0;
  static auto* cached = new std::string;
  time_t now = time(nullptr);
  std::lock_guard<std::mutex> lock(*mu);
  if (now != cached_sec) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    *cached = buf;
    cached_sec = now;
  }
  return *cached;
}

// The least of Go's content sniffing: HTML, other text, or bytes.
std::string SniffContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  size_t i = head.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos) {
    std::string_view rest = head.substr(i);
    auto starts_ci = [&](std::string_view p) {
      return rest.size() >= p.size() && EqualFold(rest.substr(0, p.size()), p);
    };
    if (starts_ci("<!DOCTYPE HTML") || starts_ci("<html") || starts_ci("<head") || starts_ci("<body")) {
      return "text/html; charset=utf-8";
    }
    if (starts_ci("<?xml")) return "text/xml; charset=utf-8";
  }
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

enum class Phase : int { None = 0, Idle = 1, Reading = 2, Writing = 3 };

}  // namespace

struct Conn;

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  std::string bound_addr;
  int bound_port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::set<Conn*> conns;
  bool shutting_down = false;
  bool draining = false;  // Drain was called: no accepting, new requests get 503
  bool serving = false;
  bool watchdog_stop = false;
  // The watchdog's own wake-up: it looks every 50 ms, and only its stop
  // wakes it early. The ends of requests and connections notify cv, which
  // it would otherwise answer with a pass over every connection each time.
  std::condition_variable watchdog_cv;
  std::thread watchdog;
  int wake_fd = -1;  // eventfd that ends the accept loop

  void Log(std::string_view line) {
    if (opts.error_log) {
      opts.error_log(line);
    } else {
      base::Log().Warn("http server error", {{"component", "api"}, {"msg", line}});
    }
  }
  // Connection threads: each serves one connection, then waits up to 60 s
  // for the next one (the prestarted ones wait for good).
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<Conn*> queue;
  int idle = 0;
  int workers = 0;
  bool pool_stop = false;
  bool prestarted = false;
  // Every connection thread is joined: one that has left its loop is
  // joined by the next dispatch or by StopWorkers, so no thread (and none of
  // its thread-local state, such as the crypto library's per-thread random
  // generator) outlives the server.
  std::vector<std::thread> threads;
  std::vector<std::thread::id> exited;
  std::vector<std::thread> TakeExitedLocked();
  static void JoinAll(std::vector<std::thread>& ts);
  static void Worker(std::shared_ptr<Impl> im, Conn* c, bool warm_up);
  static void Dispatch(const std::shared_ptr<Impl>& im, Conn* c);
  static void StartWorkers(const std::shared_ptr<Impl>& im, int n);
  void StopWorkers();

  // Below the connection cap and the share of the address `ip`, after
  // closing a connection to make room when at one of them; false when
  // every connection that could go is busy. Holds mu.
  // `per_addr` says which limit refused.
  bool MakeRoomLocked(const std::string& ip, bool* per_addr);
  std::thread StartThread(std::function<void()> fn) {
    return opts.start_thread ? opts.start_thread(std::move(fn)) : std::thread(std::move(fn));
  }

  void StartWatchdog();
  void StopWatchdog();
};

struct Conn {
  std::shared_ptr<Server::Impl> srv;
  std::unique_ptr<Stream> stream;
  int fd = -1;
  std::shared_ptr<ConnInfo> info;
  std::string peer_ip;  // the client address without its port
  std::atomic<int> phase{static_cast<int>(Phase::None)};
  std::atomic<int64_t> idle_since{0};  // when the current idle wait began (accepted: the accept)
  // Set once the header of the first request is read: before that the
  // connection has cost its client nothing and may be closed for room.
  std::atomic<bool> started{false};
  std::atomic<int64_t> read_deadline{0};
  std::atomic<int64_t> write_deadline{0};
  std::atomic<int64_t> idle_deadline{0};
  std::atomic<bool> killed{false};
  // The context of the request being handled, cancelled when the client
  // goes away (the watchdog sees the peer's hang-up) or the handler returns.
  std::mutex cancel_mu;
  base::CancelFunc cancel;
  std::atomic<bool> in_handler{false};

  // Ends every blocked operation on the socket; safe from any thread.
  void Kill() {
    if (!killed.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }
  bool Expired(int64_t now) const {
    switch (static_cast<Phase>(phase.load())) {
      case Phase::Idle: {
        int64_t d = idle_deadline.load();
        return d != 0 && now > d;
      }
      case Phase::Reading: {
        int64_t d = read_deadline.load();
        return d != 0 && now > d;
      }
      case Phase::Writing: {
        int64_t d = write_deadline.load();
        return d != 0 && now > d;
      }
      default: return false;
    }
  }

  struct PhaseGuard {
    Conn& c;
    PhaseGuard(Conn& conn, Phase p) : c(conn) { c.phase.store(static_cast<int>(p)); }
    ~PhaseGuard() { c.phase.store(static_cast<int>(Phase::None)); }
  };

  base::Status WriteAll(std::string_view data) {
    int64_t d = write_deadline.load();
    if (d != 0 && NowNs() > d) return base::Error(ErrTimeout);
    PhaseGuard g(*this, Phase::Writing);
    error_code ec;
    asio::write(*stream, asio::buffer(data.data(), data.size()), ec);
    if (ec) {
      if (killed.load() || (d != 0 && NowNs() > d)) return base::Error(ErrTimeout);
      return base::Error::OfKind(ErrConnectionClosed, ErrorText(ec));
    }
    return base::OkStatus();
  }

  void Run();
  // After an answer sent while the client may still be sending its body:
  // ends the sending side and reads and drops what still comes for up to
  // two seconds, so that closing with unread bytes (which resets the
  // connection and may throw away the answer at the client) is avoided.
  void Linger();
  bool linger = false;  // set by Run: the last request's body was not read to its end
};

bool Server::Impl::MakeRoomLocked(const std::string& ip, bool* per_addr) {
  *per_addr = false;
  // Connections already closed to make room leave the set only when their
  // thread ends; they no longer count. The one to close first: one that
  // has not started a request, then the one idle the longest.
  auto better = [](Conn* a, Conn* b) {
    if (!b) return true;
    bool as = a->started.load(), bs = b->started.load();
    if (as != bs) return !as;
    return a->idle_since.load() < b->idle_since.load();
  };
  auto evictable = [](Conn* c) { return !c->started.load() || static_cast<Phase>(c->phase.load()) == Phase::Idle; };
  size_t live = 0;
  size_t mine = 0;
  Conn* pick = nullptr;
  Conn* pick_mine = nullptr;
  for (Conn* c : conns) {
    if (c->killed.load()) continue;
    ++live;
    bool same = c->peer_ip == ip;
    if (same) ++mine;
    if (!evictable(c)) continue;
    if (better(c, pick)) pick = c;
    if (same && better(c, pick_mine)) pick_mine = c;
  }
  if (opts.max_conns_per_addr > 0 && mine >= static_cast<size_t>(opts.max_conns_per_addr)) {
    *per_addr = true;
    if (!pick_mine) return false;
    pick_mine->Kill();
    return true;
  }
  if (opts.max_conns <= 0 || live < static_cast<size_t>(opts.max_conns)) return true;
  if (!pick) return false;
  pick->Kill();
  return true;
}

void Server::Impl::StartWatchdog() {
  watchdog = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu);
    while (!watchdog_stop) {
      watchdog_cv.wait_for(lock, std::chrono::milliseconds(50));
      if (watchdog_stop) break;
      int64_t now = NowNs();
      for (Conn* c : conns) {
        if (c->Expired(now)) {
          c->Kill();
        } else if (c->in_handler.load(std::memory_order_acquire)) {
          // A client that hung up no longer waits for the answer.
          pollfd p{c->fd, POLLRDHUP, 0};
          if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            std::lock_guard<std::mutex> cl(c->cancel_mu);
            c->cancel();
          }
        }
      }
    }
  });
}

void Server::Impl::StopWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mu);
    watchdog_stop = true;
  }
  watchdog_cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
}

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The request body, read from the connection as the handler asks for it.
class ConnBody : public BodyReader {
 public:
  ConnBody(Conn& c, Parser& p, beast::flat_buffer& buf, bool expect_continue)
      : c_(c), p_(p), buf_(buf), expect_continue_(expect_continue) {}

  base::Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return base::Error(ErrConnectionClosed);
    if (n == 0 || p_.is_done()) return size_t{0};
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      auto st = c_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
      if (!st.ok()) {
        failed_ = true;
        return st.error();
      }
    }
    int64_t d = c_.read_deadline.load();
    if (d != 0 && NowNs() > d) {
      failed_ = true;
      return base::Error(ErrTimeout);
    }
    Conn::PhaseGuard g(c_, Phase::Reading);
    for (;;) {
      auto& b = p_.get().body();
      b.data = out;
      b.size = n;
      error_code ec;
      bhttp::read_some(*c_.stream, buf_, p_, ec);
      size_t got = n - b.size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        if (c_.killed.load()) return base::Error(ErrTimeout);
        if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
          return base::Error::OfKind(ErrConnectionClosed, "unexpected EOF");
        }
        return base::Error::OfKind(ErrConnectionClosed, ErrorText(ec));
      }
      if (got > 0 || p_.is_done()) return got;
    }
  }

  // Reads and drops what is left, up to `limit` bytes; true when the body
  // ended, so the connection can carry another request.
  bool Drain(size_t limit) {
    if (p_.is_done()) return true;
    if (failed_ || (expect_continue_ && !sent_continue_)) return false;
    char buf[8192];
    size_t total = 0;
    while (total <= limit) {
      auto n = Read(buf, sizeof(buf));
      if (!n.ok()) return false;
      if (*n == 0) return true;
      total += *n;
    }
    return false;
  }

 private:
  Conn& c_;
  Parser& p_;
  beast::flat_buffer& buf_;
  bool expect_continue_;
  bool sent_continue_ = false;
  bool failed_ = false;
};

// The response: headers until the status is sent, then the body, buffered
// in 4 KiB pieces; Content-Length when known at the first send, chunked
// (HTTP/1.1) or close-delimited (HTTP/1.0) otherwise.
class ConnWriter : public ResponseWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  ConnWriter(Conn& c, bool head, bool http11, bool keep_alive)
      : c_(c), head_(head), http11_(http11), keep_alive_(keep_alive) {}

  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || finished_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_ = header_;
    if (auto cl = sent_.Get("Content-Length"); !cl.empty()) {
      int64_t v = 0;
      bool ok = true;
      for (char ch : cl) {
        if (ch < '0' || ch > '9')
          ok = false;
        else
          v = v * 10 + (ch - '0');
      }
      if (ok)
        declared_length_ = v;
      else
        sent_.Del("Content-Length");
    }
  }

  base::Result<size_t> Write(std::string_view data) override {
    if (finished_) return base::Error(ErrWriteAfterClose);
    if (failed_) return base::Error(*failed_);
    if (status_ == 0) {
      if (!header_.Has("Content-Type") && !data.empty()) header_.Set("Content-Type", SniffContentType(data));
      WriteHeader(200);
    }
    if (head_) return data.size();
    if (!BodyAllowed()) return base::Error("http: request method or response status code does not allow body");
    if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_) {
      return base::Error("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    buffer_.append(data);
    if (buffer_.size() >= kBufferSize) {
      auto st = Send(false);
      if (!st.ok()) return st.error();
    }
    return data.size();
  }

  base::Status Flush() override {
    if (finished_) return base::OkStatus();
    if (failed_) return *failed_;
    if (status_ == 0) WriteHeader(200);
    return Send(false);
  }

  base::Status SetWriteDeadline(base::Time deadline) override {
    if (deadline == base::Time()) {
      c_.write_deadline.store(0);
    } else {
      auto left = deadline.Sub(base::Now());
      c_.write_deadline.store(NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
    return base::OkStatus();
  }

  // Completes the response after the handler returned.
  base::Status Finish() {
    if (finished_) return base::OkStatus();
    if (failed_) return *failed_;
    if (status_ == 0) WriteHeader(200);
    auto st = Send(true);
    finished_ = true;
    if (!st.ok()) return st;
    if (declared_length_ >= 0 && written_ < declared_length_ && BodyAllowed() && !head_) {
      // The client waits for bytes that will never come.
      keep_alive_ = false;
    }
    return base::OkStatus();
  }

  bool keep_alive() const { return keep_alive_; }
  bool committed() const { return committed_; }
  void ForceClose() { keep_alive_ = false; }

 private:
  bool BodyAllowed() const {
    if (status_ >= 100 && status_ < 200) return false;
    return status_ != 204 && status_ != 304;
  }

  base::Status Send(bool final) {
    std::string out;
    if (!committed_) {
      committed_ = true;
      out = Head(final);
    }
    if (!buffer_.empty() && !head_) {
      if (chunked_) {
        out += base::Format("%x\r\n", buffer_.size());
        out += buffer_;
        out += "\r\n";
      } else {
        out += buffer_;
      }
    }
    buffer_.clear();
    if (final && chunked_) out += "0\r\n\r\n";
    if (out.empty()) return base::OkStatus();
    auto st = c_.WriteAll(out);
    if (!st.ok()) {
      failed_ = st.error();
      keep_alive_ = false;
    }
    return st;
  }

  std::string Head(bool final) {
    if (declared_length_ < 0 && BodyAllowed() && !head_) {
      if (final) {
        declared_length_ = static_cast<int64_t>(buffer_.size());
        sent_.Set("Content-Length", std::to_string(buffer_.size()));
      } else if (http11_) {
        chunked_ = true;
        sent_.Set("Transfer-Encoding", "chunked");
      } else {
        keep_alive_ = false;
      }
    }
    if (!BodyAllowed()) {
      sent_.Del("Content-Length");
      sent_.Del("Transfer-Encoding");
    }
    if (EqualFold(sent_.Get("Connection"), "close")) keep_alive_ = false;
    {
      std::lock_guard<std::mutex> lock(c_.srv->mu);
      if (c_.srv->shutting_down) keep_alive_ = false;
    }
    if (!keep_alive_) sent_.Set("Connection", "close");
    if (!sent_.Has("Date")) sent_.Set("Date", HttpDate());
    std::string h = base::Format("HTTP/1.1 %d %s\r\n", status_, StatusText(status_));
    for (const auto& [k, v] : sent_.entries()) {
      // A header value never carries a line break into the response.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    h += "\r\n";
    return h;
  }

  Conn& c_;
  bool head_;
  bool http11_;
  bool keep_alive_;
  Header header_;
  Header sent_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  std::string buffer_;
  std::optional<base::Error> failed_;
};

class BodyRef : public BodyReader {
 public:
  explicit BodyRef(BodyReader& b) : b_(b) {}
  base::Result<size_t> Read(char* out, size_t n) override { return b_.Read(out, n); }

 private:
  BodyReader& b_;
};

void WriteSimple(Conn& c, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  (void)c.WriteAll(base::Format(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s",
      status, StatusText(status), body.size(), body));
}

}  // namespace

void Conn::Run() {
  const auto& opts = srv->opts;
  auto ns = [](base::Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
  int64_t read_ns = ns(opts.read_timeout);
  int64_t write_ns = ns(opts.write_timeout);
  int64_t idle_ns = opts.idle_timeout.count() > 0 ? ns(opts.idle_timeout) : read_ns;

  int64_t hs_ns = ns(opts.handshake_timeout);
  if (hs_ns <= 0 || (read_ns > 0 && read_ns < hs_ns)) hs_ns = read_ns;
  // The first request's header (plain) or the handshake (TLS) ends by then.
  int64_t first_deadline = hs_ns > 0 ? NowNs() + hs_ns : 0;
  if (auto* tls = dynamic_cast<TlsStream*>(stream.get())) {
    read_deadline.store(first_deadline);
    error_code ec;
    {
      PhaseGuard g(*this, Phase::Reading);
      tls->Handshake(ec);
    }
    if (ec) {
      std::string why =
          killed.load() ? "read tcp " + info->local_addr + "->" + info->remote_addr + ": i/o timeout" : ErrorText(ec);
      srv->Log(base::Format("http: TLS handshake error from %s: %s", info->remote_addr, why));
      return;
    }
  }

  beast::flat_buffer buf;
  for (;;) {
    // Idle: wait for the first byte of the next request.
    if (buf.size() == 0) {
      {
        std::lock_guard<std::mutex> lock(srv->mu);
        if (srv->shutting_down) return;
      }
      if (started.load()) idle_since.store(NowNs());
      int64_t idle_until = idle_ns > 0 ? NowNs() + idle_ns : 0;
      if (!started.load() && first_deadline != 0 && (idle_until == 0 || first_deadline < idle_until)) {
        idle_until = first_deadline;
      }
      idle_deadline.store(idle_until);
      error_code ec;
      size_t n;
      {
        PhaseGuard g(*this, Phase::Idle);
        n = stream->read_some(buf.prepare(4096), ec);
      }
      if (ec || n == 0) return;
      buf.commit(n);
    }
    const int64_t request_start = NowNs();
    bool plain_first = !started.load() && dynamic_cast<TlsStream*>(stream.get()) == nullptr;
    read_deadline.store(plain_first && first_deadline != 0 ? first_deadline
                                                           : (read_ns > 0 ? request_start + read_ns : 0));
    write_deadline.store(0);

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes + 4096));
    parser.body_limit(boost::none);
    error_code ec;
    {
      PhaseGuard g(*this, Phase::Reading);
      bhttp::read_header(*stream, buf, parser, ec);
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        WriteSimple(*this, 431, "431 Request Header Fields Too Large");
      } else if (!killed.load() && ec != asio::error::eof && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        WriteSimple(*this, 400, "400 Bad Request");
      }
      return;
    }
    if (!started.exchange(true)) read_deadline.store(read_ns > 0 ? request_start + read_ns : 0);
    if (write_ns > 0) write_deadline.store(NowNs() + write_ns);

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    // An absolute-form target ("http://host/path") carries its own path.
    if (req.path.rfind("http://", 0) == 0 || req.path.rfind("https://", 0) == 0) {
      size_t start = req.path.find('/', req.path.find("//") + 2);
      req.path = start == std::string::npos ? "/" : req.path.substr(start);
    }
    bool http11 = msg.version() >= 11;
    req.proto = http11 ? "HTTP/1.1" : "HTTP/1.0";
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = std::string(req.header.Get("Host"));
    req.remote_addr = info->remote_addr;
    req.tls = info->tls;
    req.conn = info;
    auto len = parser.content_length();
    req.content_length = len ? static_cast<int64_t>(*len) : (parser.chunked() ? -1 : 0);
    bool expect_continue = http11 && EqualFold(req.header.Get("Expect"), "100-continue") && !parser.is_done();
    // The connection keeps the body; the request gets a reader over it, so
    // a handler that replaces or drops r.body cannot cut the drain short.
    ConnBody conn_body(*this, parser, buf, expect_continue);
    ConnBody* body_ptr = &conn_body;
    req.body = std::make_unique<BodyRef>(conn_body);
    if (http11 && req.host.empty()) {
      WriteSimple(*this, 400, "400 Bad Request: missing required Host header");
      return;
    }
    if (req.header.Values("Host").size() > 1) {
      WriteSimple(*this, 400, "400 Bad Request: too many Host headers");
      return;
    }
    // A path whose decoded form holds a NUL would name another file than
    // it seems to (C strings end there).
    if (auto decoded = PathUnescape(req.path); decoded && decoded->find('\0') != std::string::npos) {
      WriteSimple(*this, 400, "400 Bad Request: invalid path");
      return;
    }
    // While the server drains no handler starts; the check and the mark of
    // a running handler are one step for Drain's count.
    {
      std::lock_guard<std::mutex> lock(srv->mu);
      if (!srv->draining) in_handler.store(true, std::memory_order_release);
    }
    if (!in_handler.load(std::memory_order_acquire)) {
      WriteSimple(*this, 503, "503 Service Unavailable: the server is shutting down");
      return;
    }

    ConnWriter w(*this, req.method == "HEAD", http11, msg.keep_alive());
    auto [req_ctx, req_cancel] = base::WithCancel(base::Context::Background());
    req.ctx = req_ctx;
    {
      std::lock_guard<std::mutex> cl(cancel_mu);
      cancel = req_cancel;
    }
    struct EndRequest {
      Conn& c;
      base::CancelFunc cancel;
      bool ended = false;
      // As soon as the handler returns, before the answer is completed.
      void End() {
        if (ended) return;
        ended = true;
        {
          std::lock_guard<std::mutex> lock(c.srv->mu);
          c.in_handler.store(false, std::memory_order_release);
        }
        c.srv->cv.notify_all();
        cancel();
        std::lock_guard<std::mutex> cl(c.cancel_mu);
        c.cancel = base::CancelFunc();
      }
      ~EndRequest() { End(); }
    } end_request{*this, req_cancel};
    bool crashed = false;
    try {
      srv->handler(w, req);
    } catch (const std::exception& e) {
      crashed = true;
      srv->Log(base::Format("http: panic serving %s: %s", info->remote_addr, e.what()));
    } catch (...) {
      crashed = true;
      srv->Log(base::Format("http: panic serving %s: unknown exception", info->remote_addr));
    }
    end_request.End();
    if (crashed) return;  // the client sees the connection end, as with a crashed handler in Go
    if (!w.Finish().ok()) return;
    if (!w.keep_alive()) {
      linger = !parser.is_done();
      return;
    }
    if (!body_ptr->Drain(256 << 10)) {
      linger = true;
      return;
    }
  }
}

void Conn::Linger() {
  if (killed.load()) return;
  ::shutdown(fd, SHUT_WR);
  idle_deadline.store(NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(2)).count());
  PhaseGuard g(*this, Phase::Idle);  // the watchdog or a shutdown ends the wait
  // The rest of an unread body is read only so far: enough for a client
  // that stops sending on the answer to see it, never gigabytes of an
  // upload that was already refused.
  constexpr size_t kLingerMaxBytes = size_t{32} << 20;
  char buf[65536];
  size_t taken = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      taken += static_cast<size_t>(n);
      if (taken >= kLingerMaxBytes) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->handler = std::move(handler);
  if (!impl_->opts.owner_lookup) impl_->opts.owner_lookup = SystemPeerOwner;
}

Server::~Server() {
  (void)Shutdown(std::chrono::seconds(10));
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->conns.empty() && !impl_->serving; });
  lock.unlock();
  impl_->StopWatchdog();
  impl_->StopWorkers();
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

base::Status Server::Listen() {
  auto& im = *impl_;
  std::string host;
  std::string port;
  if (auto split = SplitHostPort(im.opts.addr)) {
    host = split->first;
    port = split->second;
  } else {
    return base::Errorf("address %s: missing port in address", im.opts.addr);
  }
  error_code ec;
  asio::ip::address addr = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                        : asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return base::Errorf("lookup %s: no such host", host);
  unsigned long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || p > 65535) return base::Errorf("address %s: invalid port", im.opts.addr);
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (p > 65535) return base::Errorf("address %s: invalid port", im.opts.addr);
  tcp::endpoint ep(addr, static_cast<unsigned short>(p));
  auto acc = std::make_unique<tcp::acceptor>(im.io);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return base::Errorf("listen tcp %s: %s", im.opts.addr,
                        ec == asio::error::address_in_use ? std::string("bind: address already in use") : ec.message());
  }
  auto local = acc->local_endpoint(ec);
  im.bound_addr = EndpointText(local);
  im.bound_port = local.port();
  im.acceptor = std::move(acc);
  im.acceptor->non_blocking(true, ec);
  if (im.wake_fd < 0) im.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!im.prestarted && im.opts.prestart_workers > 0) {
    im.prestarted = true;
    Impl::StartWorkers(impl_, im.opts.prestart_workers);
  }
  return base::OkStatus();
}

std::string Server::Addr() const { return impl_->bound_addr; }
int Server::Port() const { return impl_->bound_port; }
bool Server::IsTLS() const { return !impl_->opts.tls_cert_file.empty() && !impl_->opts.tls_key_file.empty(); }

base::Status Server::Serve() {
  auto& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.mu);
    if (im.shutting_down || im.draining) return base::Error(ErrServerClosed);
    if (!im.acceptor) return base::Error("http: Serve called before Listen");
    if (im.serving) return base::Error("http: Serve called twice");
    im.serving = true;
    if (!im.watchdog.joinable()) im.StartWatchdog();
  }
  auto done = [&](base::Status st) {
    std::lock_guard<std::mutex> lock(im.mu);
    im.serving = false;
    im.cv.notify_all();
    return st;
  };
  if (IsTLS()) {
    try {
      auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      ctx->use_certificate_chain_file(im.opts.tls_cert_file);
      ctx->use_private_key_file(im.opts.tls_key_file, asio::ssl::context::pem);
      im.tls = std::move(ctx);
    } catch (const std::exception& e) {
      return done(base::Errorf("tls: failed to load key pair %s, %s: %s", im.opts.tls_cert_file, im.opts.tls_key_file,
                               e.what()));
    }
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket sock(im.io);
    error_code ec;
    pollfd fds[2] = {{im.acceptor->native_handle(), POLLIN, 0}, {im.wake_fd, POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr > 0 && (fds[1].revents & POLLIN) == 0) {
      int nfd = ::accept4(im.acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (nfd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        ec = error_code(errno, boost::system::system_category());
      } else {
        sock.assign(im.acceptor->local_endpoint(ec).protocol(), nfd, ec);
      }
    }
    bool closing;
    {
      std::unique_lock<std::mutex> lock(im.mu);
      closing = im.shutting_down;
      if (!closing && im.draining) {
        // Drain: the listening socket closes now (the kernel refuses new
        // connections), and the loop waits for Shutdown.
        if (sock.is_open()) {
          error_code ignored;
          sock.close(ignored);
        }
        error_code ignored;
        im.acceptor->close(ignored);
        im.cv.notify_all();
        im.cv.wait(lock, [&] { return im.shutting_down; });
        closing = true;
      }
    }
    if (closing) return done(base::Error(ErrServerClosed));
    if (pr <= 0 || !sock.is_open()) {
      if (!ec) continue;
    }
    if (ec) {
      bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                       ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                       ec == asio::error::interrupted || ec.value() == EMFILE || ec.value() == ENFILE;
      if (!temporary) return done(base::Errorf("accept tcp %s: %s", im.bound_addr, ec.message()));
      backoff =
          backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      im.Log(base::Format("http: Accept error: accept tcp %s: %s; retrying in %v", im.bound_addr, ec.message(),
                          std::chrono::duration_cast<base::Duration>(backoff)));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_unique<Conn>();
    conn->srv = impl_;
    conn->fd = sock.native_handle();
    auto info = std::make_shared<ConnInfo>();
    info->remote_addr = EndpointText(sock.remote_endpoint(ec));
    info->local_addr = EndpointText(sock.local_endpoint(ec));
    info->tls = im.tls != nullptr;
    {
      // The owner of the client socket is looked up once, on first use.
      auto once = std::make_shared<std::once_flag>();
      auto same = std::make_shared<bool>(false);
      PeerOwnerLookup lookup = im.opts.owner_lookup;
      std::string remote = info->remote_addr;
      std::string local = info->local_addr;
      info->peer_is_same_user = [once, same, lookup, remote, local] {
        std::call_once(*once, [&] {
          auto uid = lookup(remote, local);
          *same = uid && *uid == CurrentUid();
        });
        return *same;
      };
    }
    conn->info = info;
    conn->peer_ip = sock.remote_endpoint(ec).address().to_string();
    conn->idle_since.store(NowNs());
    if (im.tls) {
      conn->stream = std::make_unique<TlsStream>(std::move(sock), *im.tls);
    } else {
      conn->stream = std::make_unique<PlainStream>(std::move(sock));
    }
    Conn* raw = conn.release();
    {
      std::lock_guard<std::mutex> lock(im.mu);
      bool per_addr = false;
      if (!im.MakeRoomLocked(raw->peer_ip, &per_addr)) {
        // Every connection that could go is busy with a request: this one
        // is closed.
        if (per_addr) {
          im.Log(base::Format("http: connection limit of %d per address reached; closing new connection from %s",
                              im.opts.max_conns_per_addr, raw->info->remote_addr));
        } else {
          im.Log(base::Format("http: connection limit %d reached; closing new connection from %s", im.opts.max_conns,
                              raw->info->remote_addr));
        }
        delete raw;
        continue;
      }
      im.conns.insert(raw);
    }
    Impl::Dispatch(impl_, raw);
  }
}

namespace {

// Serves one connection to its end and forgets it.
void ServeConn(Conn* raw) {
  std::unique_ptr<Conn> owned(raw);
  raw->Run();
  if (raw->linger) raw->Linger();
  error_code ignored;
  raw->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  raw->stream->socket().close(ignored);
  auto srv = raw->srv;
  std::lock_guard<std::mutex> lock(srv->mu);
  srv->conns.erase(raw);
  owned.reset();
  srv->cv.notify_all();
}

}  // namespace

void Server::Impl::Worker(std::shared_ptr<Impl> im, Conn* c, bool warm_up) {
  if (warm_up) {
    // Binds this thread's allocator arena and touches its stack now rather
    // than during its first request.
    std::string scratch(64 << 10, 'x');
    volatile char sink = scratch[scratch.size() - 1];
    (void)sink;
  }
  for (;;) {
    if (c) {
      ServeConn(c);
      c = nullptr;
    }
    std::unique_lock<std::mutex> lock(im->pool_mu);
    ++im->idle;
    im->pool_cv.notify_all();
    bool woke =
        im->pool_cv.wait_for(lock, std::chrono::seconds(60), [&] { return im->pool_stop || !im->queue.empty(); });
    --im->idle;
    if (!im->queue.empty()) {
      c = im->queue.front();
      im->queue.pop_front();
      continue;
    }
    if (im->pool_stop || (!woke && im->workers > im->opts.prestart_workers)) {
      --im->workers;
      im->exited.push_back(std::this_thread::get_id());
      im->pool_cv.notify_all();
      return;
    }
  }
}

std::vector<std::thread> Server::Impl::TakeExitedLocked() {
  std::vector<std::thread> done;
  if (exited.empty()) return done;
  for (auto it = threads.begin(); it != threads.end();) {
    if (std::find(exited.begin(), exited.end(), it->get_id()) != exited.end()) {
      done.push_back(std::move(*it));
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  exited.clear();
  return done;
}

void Server::Impl::JoinAll(std::vector<std::thread>& ts) {
  for (auto& t : ts) {
    if (!t.joinable()) continue;
    // A server torn down from one of its own connection threads cannot
    // wait for that thread; it ends right after.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void Server::Impl::Dispatch(const std::shared_ptr<Impl>& im, Conn* c) {
  std::vector<std::thread> done;
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(im->pool_mu);
    if (im->idle > static_cast<int>(im->queue.size())) {
      im->queue.push_back(c);
      im->pool_cv.notify_all();
      return;
    }
    ++im->workers;
    done = im->TakeExitedLocked();
    try {
      im->threads.push_back(im->StartThread([im, c] { Worker(im, c, false); }));
    } catch (const std::exception& e) {
      --im->workers;
      failure = e.what();
      if (failure.empty()) failure = "unknown error";
    }
  }
  JoinAll(done);
  if (failure.empty()) return;
  // No thread for this connection (the system is out of threads or
  // memory): the connection is closed and the server goes on.
  im->Log(base::Format("http: cannot start a connection thread: %s; closing connection from %s", failure,
                       c->info->remote_addr));
  {
    std::lock_guard<std::mutex> lock(im->mu);
    im->conns.erase(c);
  }
  delete c;
  im->cv.notify_all();
}

void Server::Impl::StartWorkers(const std::shared_ptr<Impl>& im, int n) {
  std::unique_lock<std::mutex> lock(im->pool_mu);
  int started = 0;
  for (; started < n; ++started) {
    try {
      im->threads.push_back(im->StartThread([im] { Worker(im, nullptr, true); }));
    } catch (const std::exception& e) {
      // Fewer warm threads; connections get theirs on demand.
      im->Log(base::Format("http: cannot start a connection thread: %s", e.what()));
      break;
    }
    ++im->workers;
  }
  im->pool_cv.wait(lock, [&] { return im->idle >= started; });
}

void Server::Impl::StopWorkers() {
  std::vector<std::thread> all;
  {
    std::unique_lock<std::mutex> lock(pool_mu);
    pool_stop = true;
    pool_cv.notify_all();
    pool_cv.wait(lock, [&] { return workers == 0; });
    all.swap(threads);
    exited.clear();
  }
  JoinAll(all);
}

base::Status Server::Drain(base::Duration timeout) {
  auto& im = *impl_;
  std::unique_lock<std::mutex> lock(im.mu);
  if (!im.draining && !im.shutting_down) {
    im.draining = true;
    if (im.serving && im.wake_fd >= 0) {
      uint64_t one = 1;
      (void)!::write(im.wake_fd, &one, sizeof(one));
    } else if (im.acceptor) {
      error_code ec;
      im.acceptor->close(ec);
    }
  }
  auto deadline = Steady::now() + timeout;
  auto quiet = [&] {
    // The listening socket is closed (Serve has seen the drain) and no
    // handler runs.
    if (im.serving && im.acceptor && im.acceptor->is_open()) return false;
    for (Conn* c : im.conns) {
      if (c->in_handler.load(std::memory_order_acquire)) return false;
    }
    return true;
  };
  while (!quiet()) {
    if (Steady::now() >= deadline) return base::Error(base::ErrDeadlineExceeded);
    im.cv.wait_until(lock, std::min(deadline, Steady::now() + std::chrono::milliseconds(20)));
  }
  return base::OkStatus();
}

base::Status Server::Shutdown(base::Duration timeout) {
  auto& im = *impl_;
  std::unique_lock<std::mutex> lock(im.mu);
  if (!im.shutting_down) {
    im.shutting_down = true;
    im.cv.notify_all();
    if (im.wake_fd >= 0) {
      // Wakes the accept loop of Serve.
      uint64_t one = 1;
      (void)!::write(im.wake_fd, &one, sizeof(one));
    }
  }
  // Idle connections end now; active ones after their current request.
  auto close_idle = [&] {
    for (Conn* c : im.conns) {
      auto p = static_cast<Phase>(c->phase.load());
      if (p == Phase::Idle) c->Kill();
    }
  };
  close_idle();
  auto deadline = Steady::now() + timeout;
  while (!im.conns.empty()) {
    if (im.cv.wait_until(lock, std::min(deadline, Steady::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        Steady::now() >= deadline) {
      break;
    }
    close_idle();
  }
  bool left = !im.conns.empty();
  im.cv.wait(lock, [&] { return !im.serving; });
  if (im.acceptor) {
    error_code ec;
    im.acceptor->close(ec);
  }
  if (left) return base::Error(base::ErrDeadlineExceeded);
  return base::OkStatus();
}

}  // namespace tarnel::api::http
