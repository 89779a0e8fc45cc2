// A small blocking HTTP/1.1 client over loopback, plain or TLS, for the
// server's tests and benchmarks. It speaks raw bytes so tests can send
// malformed, partial or pipelined requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnel::api::http::testing {

// Holds one parsed response, filled in by a client that opens a loopback socket, optionally runs
// TLS over it, and then sends and reads on the calling thread. Bytes from the wire collect in buf_
// through Fill; ReadLine and ReadN cut lines and counted blocks off its front, so the start of a
// pipelined second response waits there for the next Read. The constructor doesn't throw on a
// failed connect or handshake, so check connected() before sending.
struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  // Ignores case and returns the first match; an absent header and an empty one both give "".
  std::string Get(const std::string& key) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), key.c_str()) == 0) return v;
    }
    return {};
  }
};

class Client {
 public:
  // Connects to 127.0.0.1:port; with ctx, runs a TLS handshake.
  explicit Client(int port, SSL_CTX* ctx = nullptr, const char* sni = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    // Turns off Nagle's algorithm, so a request sent in small pieces isn't held back waiting for
    // ACKs.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (ctx) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
      if (sni) SSL_set_tlsext_host_name(ssl_, sni);
      if (SSL_connect(ssl_) != 1) {
        handshake_failed_ = true;
        ERR_clear_error();
      }
    }
  }
  ~Client() {
    // SSL_set_fd leaves the descriptor with the caller, so freeing the session doesn't close it.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0 && !handshake_failed_; }
  bool handshake_failed() const { return handshake_failed_; }

  bool Send(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      // Either call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed peer into an error instead of a SIGPIPE.
      int n = ssl_ ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                   : static_cast<int>(::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one response; nullopt when the connection ended first or
  // nothing came within timeout_ms. The default leaves room for a server
  // slowed down by a loaded machine; an answer ends the wait at once.
  std::optional<ClientResponse> Read(bool head = false, int timeout_ms = 30000) {
    ClientResponse r;
    std::string line;
    if (!ReadLine(&line, timeout_ms)) return std::nullopt;
    // "HTTP/1.1 200" is 12 characters, with the code at offsets 9 to 11.
    if (line.size() < 12) return std::nullopt;
    r.status = std::stoi(line.substr(9, 3));
    for (;;) {
      if (!ReadLine(&line, timeout_ms)) return std::nullopt;
      if (line.empty()) break;
      size_t c = line.find(':');
      std::string v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      r.headers.emplace_back(line.substr(0, c), v);
    }
    // These have no body even if the headers announce a length, so reading on would wait for bytes
    // that never come. A 1xx is returned by itself; the final response takes another Read.
    if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
    if (strcasecmp(r.Get("Transfer-Encoding").c_str(), "chunked") == 0) {
      r.chunked = true;
      for (;;) {
        if (!ReadLine(&line, timeout_ms)) return std::nullopt;
        // The size is hex and parsing stops at the first other character: "1a;x=y" gives 26.
        size_t n = std::stoul(line, nullptr, 16);
        std::string part;
        // The extra 2 covers the CRLF after the data: "5", "hello" reads 7 bytes and keeps 5. For
        // the zero chunk it takes the closing blank line.
        if (!ReadN(n + 2, &part, timeout_ms)) return std::nullopt;
        if (n == 0) break;
        r.body += part.substr(0, n);
      }
    } else if (!r.Get("Content-Length").empty()) {
      if (!ReadN(std::stoul(r.Get("Content-Length")), &r.body, timeout_ms)) return std::nullopt;
    } else {
      std::string part;
      while (Fill(timeout_ms)) {
      }
      r.body = buf_;
      buf_.clear();
    }
    return r;
  }

  // True when the server closed the connection within timeout_ms.
  bool WaitClosed(int timeout_ms) {
    for (;;) {
      // A timeout leaves eof_ unset and so returns false; data that arrives meanwhile stays in
      // buf_.
      if (!Fill(timeout_ms)) return eof_;
    }
  }

  // Each header line in extra needs its own CRLF, since the one appended here ends the head.
  std::optional<ClientResponse> Get(const std::string& path, const std::string& extra = "") {
    if (!Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n")) return std::nullopt;
    return Read();
  }

 private:
  // Reads more bytes into buf_; false on end, error or timeout.
  bool Fill(int timeout_ms) {
    if (eof_) return false;
    // Bytes OpenSSL has already decrypted are invisible to poll, which could wait out the timeout
    // beside them.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
    }
    char tmp[16384];
    int n = ssl_ ? SSL_read(ssl_, tmp, sizeof(tmp)) : static_cast<int>(::recv(fd_, tmp, sizeof(tmp), 0));
    if (n <= 0) {
      // Sticky: later calls fail at once, though buffered bytes can still be read.
      eof_ = true;
      ERR_clear_error();
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool ReadLine(std::string* line, int timeout_ms) {
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      if (!Fill(timeout_ms)) return false;
    }
  }
  bool ReadN(size_t n, std::string* out, int timeout_ms) {
    while (buf_.size() < n) {
      if (!Fill(timeout_ms)) return false;
    }
    *out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool handshake_failed_ = false;
  bool eof_ = false;
  std::string buf_;
};

}  // namespace tarnel::api::http::testing
