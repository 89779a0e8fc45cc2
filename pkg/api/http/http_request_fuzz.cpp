// Fuzz target: the HTTP server's request parser fed raw bytes over a real
// loopback connection. Whatever arrives, the connection ends with an
// answer that is HTTP or with nothing, and a handler never reads more body
// than the client sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/api/http/server.h"
#include "pkg/api/http/testing/loopback_server.h"
#include "pkg/api/http/types.h"
#include "pkg/base/testing/fuzz.h"

namespace {

// Sums the body bytes of every request parsed from one input, since a single connection may carry
// several.
std::atomic<size_t> httpFuzzBodyRead{0};

tarnel::api::http::testing::LoopbackServer& httpFuzzServer() {
  using namespace tarnel::api::http;
  // A function-local static starts the server on first use and shares it between inputs, so each
  // run costs one connection, not a server start.
  static testing::LoopbackServer srv(
      [](ResponseWriter& w, Request& r) {
        auto body = ReadAll(*r.body, 1 << 20);
        // A body whose read fails adds nothing to the count.
        if (body.ok()) httpFuzzBodyRead.fetch_add(body->size());
        w.header().Set("Content-Type", "text/plain");
        w.WriteHeader(200);
        (void)w.Write(r.method + " " + r.path + "\n");
      },
      [] {
        ServerOptions opts;
        // Two seconds is shorter than the client's five-second receive timeout, which leaves the
        // server time to give up on an incomplete request first.
        opts.read_timeout = std::chrono::seconds(2);
        opts.handshake_timeout = std::chrono::seconds(2);
        opts.max_header_bytes = 64 << 10;
        return opts;
      }());
  return srv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = httpFuzzServer().Port();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  // The reset comes before the first byte is sent, so the count covers this input only.
  httpFuzzBodyRead.store(0);
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; a SIGPIPE would end the
    // fuzzing process.
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    // The server may refuse early and close. Whatever it answered is still read below.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // rfind with position 0 is a prefix test, and an empty answer is accepted.
  if (!answer.empty()) base::fuzz::Check(answer.rfind("HTTP/1.", 0) == 0, "an answer is HTTP");
  base::fuzz::Check(httpFuzzBodyRead.load() <= size, "a handler reads no more body than was sent");
  return 0;
}
