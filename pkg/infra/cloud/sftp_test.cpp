// The SFTP backend against sshd of the fixtures: logins, host keys and their
// confirmation, the session pool, the address pin, and a server killed in
// the middle of an upload.
#include "pkg/infra/cloud/sftp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/factory.h"
#include "pkg/platform/process.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::cloud {
namespace {

using namespace std::chrono_literals;
using base::testing::bg;
namespace fs = std::filesystem;

fixtures::SSHDServer& server() {
  static base::Result<std::unique_ptr<fixtures::SSHDServer>> s = fixtures::StartSSHD();
  if (!s.ok()) throw std::runtime_error(s.error().message());
  return **s;
}

// "SHA256:..." as ssh-keygen -l prints it for the server's key.
std::string keygenFingerprint(const std::string& pubFile) {
  auto r = platform::RunCollect("/usr/bin/ssh-keygen", {"ssh-keygen", "-lf", pubFile}, platform::Environment(), 30s);
  if (!r.ok()) return "";
  std::istringstream words(r->output);
  std::string bits, fp;
  words >> bits >> fp;
  return fp;
}

RetryPolicy quickRetry() {
  RetryPolicy p = DefaultRetryPolicy();
  p.BaseDelay = 1ms;
  p.MaxDelay = 4ms;
  return p;
}

class SFTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = server().root() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(root_);
    if (::geteuid() == 0) {
      // The password login owns the fixture's folder; it writes here too.
      std::error_code ec;
      fs::permissions(root_, fs::perms::all, ec);
    }
  }
  std::string knownHosts() const { return (dir_.path() / "ssh" / "known_hosts").string(); }
  void trustFixture() {
    fs::create_directories(dir_.path() / "ssh");
    std::ofstream(knownHosts()) << "[127.0.0.1]:" << server().port() << " " << server().hostKeyPublic() << "\n";
  }
  SFTPDeps deps() const {
    SFTPDeps d;
    d.knownHostsFile = knownHosts();
    d.retry = quickRetry();
    return d;
  }
  base::Result<std::shared_ptr<SFTPBackend>> openKey(fixtures::SSHDServer& s, SFTPDeps d) {
    return NewSFTPBackend(s.host(), s.port(), s.keyUser(), "", s.privateKey(), root_, "t", std::move(d));
  }
  base::Result<std::shared_ptr<SFTPBackend>> openKey() { return openKey(server(), deps()); }

  base::testing::TempDir dir_{"tarnel-sftp-test"};
  std::string root_;
};

TEST_F(SFTPServerTest, KeyAndPasswordLoginsAndAWrongPasswordWithoutTheSecret) {
  trustFixture();
  auto& s = server();
  auto byKey = openKey();
  ASSERT_TRUE(byKey.ok()) << byKey.error().message();
  ASSERT_TRUE((*byKey)->Put(bg, "k/by-key", base::ToBytes("key")).ok());
  EXPECT_EQ(base::testing::ReadFileText(root_ + "/k/by-key"), "key");
  ASSERT_TRUE((*byKey)->TestConnection(bg).ok());
  EXPECT_FALSE(fs::exists(root_ + "/.tarnel-test")) << "the probe file is removed";

  // A key that cannot be read and no method at all.
  auto badKey = NewSFTPBackend(s.host(), s.port(), s.keyUser(), "", "-----BEGIN OPENSSH PRIVATE KEY-----\nnope\n",
                               root_, "t", deps());
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.error().message().rfind("parse private key: ", 0), 0u) << badKey.error().message();
  auto none = NewSFTPBackend(s.host(), s.port(), s.keyUser(), "", "", root_, "t", deps());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no authentication method provided: need password or private key");

  if (!s.hasPasswordLogin()) GTEST_SKIP() << "password logins need a throwaway user, which only root can make";
  auto byPassword = NewSFTPBackend(s.host(), s.port(), s.passwordUser(), s.password(), "", root_, "t", deps());
  ASSERT_TRUE(byPassword.ok()) << byPassword.error().message();
  ASSERT_TRUE((*byPassword)->Put(bg, "p/by-password", base::ToBytes("pw")).ok());
  auto got = (*byPassword)->Get(bg, "k/by-key");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(base::AsString(*got), "key");

  const std::string wrong = "wrong-" + s.password();
  auto refused = NewSFTPBackend(s.host(), s.port(), s.passwordUser(), wrong, "", root_, "t", deps());
  ASSERT_FALSE(refused.ok());
  const std::string text = refused.error().message();
  EXPECT_TRUE(base::Is(refused.error(), sftpAuthError)) << text;
  EXPECT_TRUE(IsRetryableError(refused.error()));
  EXPECT_NE(text.find(base::Format("ssh dial 127.0.0.1:%d: ", s.port())), std::string::npos) << text;
  EXPECT_NE(text.find("unable to authenticate"), std::string::npos) << text;
  EXPECT_EQ(text.find(wrong), std::string::npos) << text;
}

TEST_F(SFTPServerTest, AnUnknownHostIsNotTrustedUntilItsFingerprintIsConfirmed) {
  auto& s = server();
  const std::string fp = keygenFingerprint(s.hostKeyPublicFile());
  ASSERT_EQ(fp.rfind("SHA256:", 0), 0u) << fp;

  auto unknown = openKey();
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(base::Is(unknown.error(), ErrHostKeyUnconfirmed));
  EXPECT_FALSE(base::Is(unknown.error(), sftpAuthError));
  EXPECT_FALSE(IsRetryableError(unknown.error()));
  EXPECT_EQ(unknown.error().message(),
            base::Format("ssh dial 127.0.0.1:%d: host key not confirmed: ssh-ed25519 %s", s.port(), fp));
  EXPECT_FALSE(fs::exists(knownHosts()));
  EXPECT_FALSE(fs::exists(fs::path(knownHosts()).parent_path())) << "nothing is written";

  auto mismatch =
      TrustSFTPHostKey(bg, s.host(), s.port(), "SHA256:imESURsoOuGOIq8AxJaWY0ID7boAundmXLmiv7lRJkU", deps());
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.message(),
            base::Format("host key fingerprint mismatch for 127.0.0.1:%d: offered %s", s.port(), fp));
  EXPECT_FALSE(fs::exists(knownHosts()));

  // Typed without the prefix and with the padding.
  ASSERT_TRUE(TrustSFTPHostKey(bg, s.host(), s.port(), fp.substr(7) + "=", deps()).ok());
  ASSERT_TRUE(TrustSFTPHostKey(bg, s.host(), s.port(), fp, deps()).ok()) << "a listed key is confirmed again";
  const std::string text = base::testing::ReadFileText(knownHosts());
  std::istringstream key(s.hostKeyPublic());
  std::string type, b64;
  key >> type >> b64;
  EXPECT_EQ(text, base::Format("[127.0.0.1]:%d ssh-ed25519 %s\n", s.port(), b64)) << "exactly one line";

  auto trusted = openKey();
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_TRUE((*trusted)->TestConnection(bg).ok());
}

TEST_F(SFTPServerTest, AChangedOrRevokedKeyIsRefused) {
  auto& s = server();
  fs::create_directories(fs::path(knownHosts()).parent_path());
  const std::string other = "AAAAC3NzaC1lZDI1NTE5AAAAINGCKx2XBdeUdkOSdCRZerYPSmBFGlQWJ3vyAIEn0IOu";
  std::ofstream(knownHosts()) << "[127.0.0.1]:" << s.port() << " ssh-ed25519 " << other << "\n";
  auto changed = openKey();
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(base::Is(changed.error(), sftpAuthError));
  EXPECT_NE(changed.error().message().find(base::Format(
                "handshake failed: SFTP host key changed for 127.0.0.1:%d: refusing connection", s.port())),
            std::string::npos)
      << changed.error().message();
  auto retrust = TrustSFTPHostKey(bg, s.host(), s.port(), keygenFingerprint(s.hostKeyPublicFile()), deps());
  ASSERT_FALSE(retrust.ok());
  EXPECT_NE(retrust.message().find("SFTP host key changed"), std::string::npos) << retrust.message();

  std::ofstream(knownHosts()) << "@revoked * " << s.hostKeyPublic() << "\n"
                              << "[127.0.0.1]:" << s.port() << " " << s.hostKeyPublic() << "\n";
  auto revoked = openKey();
  ASSERT_FALSE(revoked.ok());
  EXPECT_NE(revoked.error().message().find("revoked"), std::string::npos) << revoked.error().message();
}

TEST_F(SFTPServerTest, EightTasksShareAPoolOfAtMostFourSessions) {
  trustFixture();
  auto b = openKey();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ((*b)->sessionsOpen(), 1);
  std::atomic<int> failures{0};
  std::atomic<int> most{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      const base::Bytes data(200000 + static_cast<size_t>(t), static_cast<uint8_t>(t));
      for (int i = 0; i < 6; ++i) {
        const std::string key = "pool/" + std::to_string(t) + "/" + std::to_string(i);
        if (!(*b)->Put(bg, key, data).ok()) ++failures;
        auto got = (*b)->Get(bg, key);
        if (!got.ok() || *got != data) ++failures;
        auto range = (*b)->GetRange(bg, key, 1000, 10);
        if (!range.ok() || range->size() != 10 || (*range)[0] != static_cast<uint8_t>(t)) ++failures;
        int open = (*b)->sessionsOpen();
        for (int seen = most.load(); open > seen && !most.compare_exchange_weak(seen, open);) {
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 4);
  EXPECT_GT(most.load(), 1) << "eight tasks at once opened no second session";
  auto listed = (*b)->List(bg, "pool/");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(listed->size(), 8u);
  for (const auto& o : *listed) EXPECT_EQ(o.Key.back(), '/') << o.Key;
  ASSERT_TRUE((*b)->Close().ok());
  EXPECT_EQ((*b)->sessionsOpen(), 0);
}

// Reads move in pipelined pieces of 32 KiB, at most 64 in flight, and a
// whole read learns the end of the file from one more piece: every size
// around those edges comes back whole, and so do ranges that run past the
// end. One session serves them all in turn, so answers a read left unread
// would show up in the reads after it.
TEST_F(SFTPServerTest, ReadsOfEverySizeAroundThePiecesAndThePipeline) {
  trustFixture();
  auto b = openKey();
  ASSERT_TRUE(b.ok()) << b.error().message();
  constexpr size_t kPiece = 32 << 10, kPipeline = 64 * kPiece;
  for (const size_t size : {size_t{0}, size_t{1}, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece, kPipeline - 1, kPipeline,
                            kPipeline + 1, kPipeline + kPiece, 3 * kPipeline + 12345}) {
    base::Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 131 + size) >> 3);
    const std::string key = "sizes/" + std::to_string(size);
    ASSERT_TRUE((*b)->Put(bg, key, data).ok()) << size;
    auto got = (*b)->Get(bg, key);
    ASSERT_TRUE(got.ok()) << size << ": " << got.error().message();
    EXPECT_TRUE(*got == data) << size << ": " << got->size() << " bytes back";
    // From the middle to well past the end.
    const size_t from = size / 2;
    auto tail = (*b)->GetRange(bg, key, static_cast<int64_t>(from), static_cast<int64_t>(size + 5 * kPiece));
    ASSERT_TRUE(tail.ok()) << size << ": " << tail.error().message();
    EXPECT_TRUE(*tail == base::Bytes(data.begin() + static_cast<ptrdiff_t>(from), data.end()))
        << size << ": " << tail->size() << " bytes back from " << from;
  }
  EXPECT_EQ((*b)->sessionsOpen(), 1);
}

TEST_F(SFTPServerTest, ListingsHideUnfinishedUploadsOnly) {
  trustFixture();
  auto b = openKey();
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_TRUE((*b)->Put(bg, "d/real", base::ToBytes("1")).ok());
  std::ofstream(root_ + "/d/.tmp-0123456789abcdef0123456789abcdef") << "half";
  std::ofstream(root_ + "/d/.tmp-notours") << "x";
  auto list = (*b)->List(bg, "d/");
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> keys;
  for (const auto& o : *list) keys.push_back(o.Key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"d/.tmp-notours", "d/real"}));
  // A replaced object leaves no temporary file behind.
  ASSERT_TRUE((*b)->Put(bg, "d/real", base::ToBytes("2")).ok());
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(root_ + "/d")) files += e.path().filename().string().size() == 37;
  EXPECT_EQ(files, 1u) << "only the file planted above has a temporary name";
}

TEST_F(SFTPServerTest, TheFactoryDialsTheCheckedAddressNotASecondLookup) {
  auto& s = server();
  base::testing::ScopedEnv home("HOME", dir_.path().c_str());
  base::testing::ScopedEnv internal("TARNEL_ALLOW_INTERNAL_ENDPOINTS", "1");
  fs::create_directories(dir_.path() / ".ssh");
  std::ofstream(dir_.path() / ".ssh" / "known_hosts")
      << "[sftp.invalid]:" << s.port() << " " << s.hostKeyPublic() << "\n";
  // "sftp.invalid" resolves nowhere but through the factory's resolver.
  auto factory = NewBackendFactory(FactoryDeps{[](const std::string& host) -> base::Result<std::vector<std::string>> {
                                                 if (host == "sftp.invalid")
                                                   return std::vector<std::string>{"127.0.0.1"};
                                                 return base::Errorf("lookup %s: no such host", host);
                                               },
                                               nullptr});
  BackendConfig c;
  c.Type = "sftp";
  c.Name = "pinned";
  c.Host = "sftp.invalid";
  c.Port = s.port();
  c.Username = s.keyUser();
  c.PrivateKey = s.privateKey();
  c.BasePath = root_;
  auto b = factory->Create(c, "");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ((*b)->Type(), "sftp");
  ASSERT_TRUE((*b)->Put(bg, "pinned", base::ToBytes("p")).ok());
  EXPECT_EQ(base::testing::ReadFileText(root_ + "/pinned"), "p");
}

TEST_F(SFTPServerTest, AServerKilledDuringAPutLeavesTheOldObjectWholeAndANewSessionServesLater) {
  auto own = fixtures::StartSSHD();
  ASSERT_TRUE(own.ok()) << own.error().message();
  auto& s = **own;
  fs::create_directories(fs::path(knownHosts()).parent_path());
  std::ofstream(knownHosts()) << "[127.0.0.1]:" << s.port() << " " << s.hostKeyPublic() << "\n";
  root_ = s.root();
  auto b = openKey(s, deps());
  ASSERT_TRUE(b.ok()) << b.error().message();
  const base::Bytes old(1 << 20, 0x5a);
  ASSERT_TRUE((*b)->Put(bg, "obj/x.bin", old).ok());

  const base::Bytes replacement(256u << 20, 0xa5);
  base::Status put;
  std::thread t([&] { put = (*b)->Put(bg, "obj/x.bin", replacement); });
  // Kill the server once the upload's temporary file is growing.
  const bool writing = base::testing::WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root_ + "/obj", ec)) {
          if (e.path().filename().string().rfind(".tmp-", 0) == 0 && fs::file_size(e.path(), ec) > (1u << 20)) {
            return true;
          }
        }
        return false;
      },
      60s);
  s.Kill();
  t.join();
  ASSERT_TRUE(writing) << "the upload never began";
  ASSERT_FALSE(put.ok()) << "a put through a killed server succeeded";
  EXPECT_EQ(base::testing::ReadFileText(root_ + "/obj/x.bin"), base::AsString(old)) << "the previous object is whole";
  // While the server is down every request fails; once it is back the
  // broken sessions are gone and new ones serve.
  auto down = (*b)->Get(bg, "obj/x.bin");
  ASSERT_FALSE(down.ok());
  ASSERT_TRUE(s.Start().ok());
  auto after = (*b)->Get(bg, "obj/x.bin");
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(base::AsString(*after), base::AsString(old));
  EXPECT_TRUE((*b)->Put(bg, "obj/y.bin", old).ok());
}

}  // namespace
}  // namespace tarnel::cloud
