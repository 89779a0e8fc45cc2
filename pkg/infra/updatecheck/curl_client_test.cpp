// The libcurl transport against a small HTTP server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pkg/infra/updatecheck/updatecheck.h"

using namespace std::chrono_literals;
namespace uc = tarnel::updatecheck;

namespace {

// Answers every connection with one fixed response; records the requests.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(req);
      }
      size_t done = 0;
      while (done < response_.size()) {
        ssize_t n = ::send(c, response_.data() + done, response_.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string httpResponse(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

TEST(CurlClient, CheckerAgainstALoopbackServer) {
  LoopbackServer server(httpResponse(200, R"({"version":"0.2.0","download_url":"https://dl"})"));
  uc::Checker checker(server.url("/version.json"), uc::NewCurlClient(5s), 6h, nullptr);
  auto s = checker.Status(base::Context::Background(), "0.1.67", false);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Latest, "0.2.0");
  EXPECT_TRUE(s.HasUpdate);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rfind("GET /version.json HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("User-Agent: tarnel-backup-updatecheck\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Accept: application/json\r\n"), std::string::npos);
}

TEST(CurlClient, StatusBodyLimitAndFailures) {
  {
    LoopbackServer server(httpResponse(404, "missing"));
    auto r = uc::NewCurlClient(5s)->Do(base::Context::Background(), {"GET", server.url("/x"), {}, ""}, 100);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "missing");
  }
  {
    LoopbackServer server(httpResponse(200, std::string(200000, 'a')));
    auto r = uc::NewCurlClient(5s)->Do(base::Context::Background(), {"GET", server.url("/big"), {}, ""}, 65536);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body.size(), 65536u);
  }
  {
    uc::Checker checker("http://127.0.0.1:1/version.json", uc::NewCurlClient(5s), 6h, nullptr);
    auto s = checker.Status(base::Context::Background(), "0.1.67", false);
    EXPECT_EQ(s.Error.rfind("request manifest: ", 0), 0u) << s.Error;
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto r = uc::NewCurlClient(5s)->Do(ctx, {"GET", "http://127.0.0.1:1/", {}, ""}, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  }
  {
    uc::HTTPRequest req{"GET", "file:///etc/hostname", {}, ""};
    EXPECT_FALSE(uc::NewCurlClient(5s)->Do(base::Context::Background(), req, 100).ok());  // http and https only
  }
}
