/*
 * Checks the owner lookup against a real loopback connection of this process and against
 * hand-written tables in the format of /proc/net. The live test can only expect the current user,
 * so the written tables supply other uids and show that the right row and column are read.
 */
#include "pkg/api/http/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"

namespace tarnel::api::http {
namespace {

// A connected loopback pair: the client socket and the accepted one.
struct Pair {
  // Port 0 in the bind lets the kernel choose a free port, which getsockname then reports. The
  // connect completes against the listen backlog before accept is called, so one thread can play
  // both ends.
  Pair() {
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(lfd, 1);
    socklen_t len = sizeof(a);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    server_port = ntohs(a.sin_port);
    cfd = socket(AF_INET, SOCK_STREAM, 0);
    connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    sfd = accept(lfd, nullptr, nullptr);
    sockaddr_in c{};
    len = sizeof(c);
    getsockname(cfd, reinterpret_cast<sockaddr*>(&c), &len);
    client_port = ntohs(c.sin_port);
  }
  ~Pair() {
    close(cfd);
    close(sfd);
    close(lfd);
  }
  std::string client() const { return "127.0.0.1:" + std::to_string(client_port); }
  std::string server() const { return "127.0.0.1:" + std::to_string(server_port); }
  // Listener, client end and accepted end. All stay open for the life of the pair, so the kernel
  // still lists the connection during the lookups.
  int lfd, cfd, sfd;
  int client_port = 0, server_port = 0;
};

TEST(PeerOwner, FindsOurOwnClientSocket) {
  Pair p;
  auto diag = PeerOwnerBySockDiag(p.client(), p.server());
  auto proc = PeerOwnerByProcNet(p.client(), p.server());
  // Either source may be unavailable on a given system, so one answer is enough, but each answer
  // given must be right.
  ASSERT_TRUE(diag.has_value() || proc.has_value());
  if (diag) {
    EXPECT_EQ(*diag, CurrentUid());
  }
  if (proc) {
    EXPECT_EQ(*proc, CurrentUid());
  }
  EXPECT_EQ(SystemPeerOwner(p.client(), p.server()), CurrentUid());
  // The accepted socket seen the other way round is a different socket, and
  // a port nobody uses has no owner at all.
  EXPECT_FALSE(SystemPeerOwner("127.0.0.1:1", p.server()).has_value());
  // Text that does not parse as an address ends in nullopt.
  EXPECT_FALSE(SystemPeerOwner("not an address", p.server()).has_value());
}

TEST(PeerOwner, ProcTableFallbackReadsTheOwnerColumn) {
  base::testing::TempDir tmp("tarnel-proc");
  const std::filesystem::path& root = tmp.path();
  std::filesystem::create_directories(root / "net");
  // 127.0.0.1:40000 -> 127.0.0.1:9275 owned by uid 1234, and its reverse
  // (the server's own socket) owned by uid 1000.
  std::ofstream(root / "net" / "tcp")
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      << "   0: 0100007F:243B 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 11 1 0\n"
      << "   1: 0100007F:9C40 0100007F:243B 01 00000000:00000000 00:00000000 00000000  1234        0 12 1 0\n";
  std::ofstream(root / "net" / "tcp6")
      << "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
         "tm->when retrnsmt   uid  timeout inode\n"
      << "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:243B 01 00000000:00000000 "
         "00:00000000 00000000  4321        0 13 1 0\n";
  EXPECT_EQ(PeerOwnerByProcNet("127.0.0.1:40000", "127.0.0.1:9275", root.string()), 1234u);
  EXPECT_EQ(PeerOwnerByProcNet("[::1]:40001", "[::1]:9275", root.string()), 4321u);
  // Port 40001 is listed only in tcp6, so an IPv4 lookup must not find it.
  EXPECT_FALSE(PeerOwnerByProcNet("127.0.0.1:40001", "127.0.0.1:9275", root.string()).has_value());
}

}  // namespace
}  // namespace tarnel::api::http
