// The ping's libcurl transport against a small HTTP server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "pkg/infra/telemetry/telemetry.h"

using namespace std::chrono_literals;

namespace {

// Accepts one connection, reads the whole request and answers with status.
class OneShotServer {
 public:
  explicit OneShotServer(int status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this, status] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (true) {
        size_t head = request_.find("\r\n\r\n");
        if (head != std::string::npos) {
          size_t cl = request_.find("Content-Length: ");
          size_t want = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
          if (request_.size() >= head + 4 + want) break;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      std::string resp =
          "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

}  // namespace

TEST(TelemetryCurl, PostsTheBodyAndCountsAnErrorStatusAsSent) {
  OneShotServer server(500);
  auto client = tarnel::telemetry::NewCurlClient(10s);
  auto st = client->Post(base::Context::Background(), server.url() + "/api/v1/telemetry/ping", "application/json",
                         R"({"install_id":"x"})");
  EXPECT_TRUE(st.ok()) << st.message();
  const std::string req = server.request();
  EXPECT_EQ(req.rfind("POST /api/v1/telemetry/ping HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(req.substr(req.size() - 18), R"({"install_id":"x"})");
}

TEST(TelemetryCurl, FailuresAndCancellation) {
  auto client = tarnel::telemetry::NewCurlClient(10s);
  auto refused = client->Post(base::Context::Background(), "http://127.0.0.1:1/p", "application/json", "{}");
  EXPECT_FALSE(refused.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = client->Post(ctx, "http://127.0.0.1:1/p", "application/json", "{}");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled, base::ErrCanceled));
}
