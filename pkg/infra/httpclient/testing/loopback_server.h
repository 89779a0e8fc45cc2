// A small HTTP/1.1 server on 127.0.0.1 for the tests of the HTTP client and
// of its users: it reads each request whole (headers and a Content-Length
// body), records it, and answers with what the handler returns for it, one
// request per connection. Tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnel::httpclient::testing {

// A whole answer with a Content-Length and "Connection: close".
inline std::string HTTPResponse(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "Connection: close\r\n\r\n" + body;
}

// A listening TCP socket on 127.0.0.1 at a port of the kernel's choice.
inline int ListenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  ::listen(fd, 8);
  return fd;
}

// The same on ::1, for IPv6 literals.
inline int ListenLoopback6(int* port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin6_port);
  ::listen(fd, 8);
  return fd;
}

// A handler's answer that closes the connection without a byte of answer,
// after the whole request was read (a peer that fails after receiving).
inline const std::string kHangUp("\0hang-up", 8);
inline const std::string& kCloseUnanswered = kHangUp;

class LoopbackServer {
 public:
  // The handler gets the raw request; an empty answer sends nothing and
  // keeps the connection open until the server stops (a peer that hangs);
  // kHangUp closes the connection at once.
  using Handler = std::function<std::string(const std::string& request)>;

  // On 127.0.0.1, or on ::1 when `ipv6`.
  explicit LoopbackServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)) {
    fd_ = ipv6 ? ListenLoopback6(&port_) : ListenLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  // Answers every request with the same response.
  explicit LoopbackServer(std::string response)
      : LoopbackServer([r = std::move(response)](const std::string&) { return r; }) {}
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (int c : held_) ::shutdown(c, SHUT_RDWR);
    }
    thread_.join();
    for (int c : held_) ::close(c);
  }

  int port() const { return port_; }
  // Connections accepted so far (counted before their request is read).
  int accepted() const { return accepted_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  static std::string readRequest(int c) {
    std::string req;
    char buf[4096];
    while (true) {
      const size_t head = req.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t cl = req.find("Content-Length: ");
        const size_t want = cl == std::string::npos || cl > head ? 0 : std::stoul(req.substr(cl + 16));
        if (req.size() >= head + 4 + want) return req;
      }
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return req;
      req.append(buf, static_cast<size_t>(n));
    }
  }

  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      const std::string req = readRequest(c);
      std::string resp = handler_(req);
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(req);
        if (resp.empty()) {
          held_.push_back(c);
          continue;
        }
      }
      if (resp == kHangUp) resp.clear();
      size_t done = 0;
      while (done < resp.size()) {
        const ssize_t n = ::send(c, resp.data() + done, resp.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

// Whether no connection reached the server before this call: one probe
// request is sent and waited for. Connections are accepted and read one
// after the other in the order they arrive, so once the probe is recorded
// any earlier connection has been counted.
inline bool NoConnectionSoFar(LoopbackServer& s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(s.port()));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string probe = "GET /no-connection-probe HTTP/1.1\r\n\r\n";
  ok = ok && ::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(probe.size());
  auto probed = [&] {
    for (const auto& r : s.requests()) {
      if (r.find("/no-connection-probe") != std::string::npos) return true;
    }
    return false;
  };
  while (ok && !probed()) std::this_thread::yield();
  ::close(fd);
  return ok && s.accepted() == 1;
}

}  // namespace tarnel::httpclient::testing
