// A small HTTPS/1.1 server on 127.0.0.1 for the tests of the HTTP client and
// its users: the server certificate of a local CA made (or kept) in a folder
// of the test's choice, one request per connection read up to the end of
// its headers, answered with what the handler returns. Tests only.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/infra/certs/certs.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"

namespace tarnel::httpclient::testing {

class TLSServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  // Serves the certificate of certDir (made there when missing).
  explicit TLSServer(const std::string& certDir, Handler handler = {}) : handler_(std::move(handler)) {
    auto made = certs::EnsureLocalCert(certDir, {});
    if (!made.ok()) throw std::runtime_error(made.error().message());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, made->certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, made->keyFile.c_str(), SSL_FILETYPE_PEM);
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;
  ~TLSServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Requests answered (their handshake passed); counted after the answer
  // is written, so a caller may see its answer first. requests() holds a
  // request before it is answered.
  int answered() const { return answered_; }
  // TCP connections accepted, handshakes that failed included.
  int accepted() const { return accepted_; }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lk(mu_);
          requests_.push_back(req);
        }
        const std::string resp = handler_ ? handler_(req) : HTTPResponse(200, "secure");
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        ++answered_;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> answered_{0};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarnel::httpclient::testing
