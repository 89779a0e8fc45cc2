// The /webdav/ tree of a running server, read by an independent WebDAV
// client (rclone) over 127.0.0.1: a tree copy, byte ranges, refused
// changes, and lost blobs that must never arrive as content.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <map>

#include "pkg/api/http/testing/client.h"
#include "pkg/api/settings.h"
#include "pkg/api/testing/rclone_util.h"
#include "pkg/api/testing/webdav_test_util.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/certs/certs.h"
#include "pkg/platform/process.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;

class WebDAVRcloneTest : public testing::WebDAVSnapshotFixture {
 protected:
  void SetUp() override {
    WebDAVSnapshotFixture::SetUp();
    auto exe = platform::LookPath("rclone");
    ASSERT_TRUE(exe.ok()) << "rclone is not installed (scripts/deps.txt)";
    rclone = *exe;
    work = env.t.dir.path() / "rclone";
    fs::create_directories(work / "cache");
    services::testing::WriteBytes(work / "rclone.conf", "");
  }
  void TearDown() override {
    if (live) {
      EXPECT_TRUE(live->Stop().ok());
    }
    live.reset();
    if (tlsCtx) SSL_CTX_free(tlsCtx);
    WebDAVSnapshotFixture::TearDown();
  }

  // A server of its own on 127.0.0.1 over the fixture's container (with
  // TLS: HTTPS on the main port and the plain localhost listener beside
  // it), and a session on snapshot t asked on the plain listener.
  void StartLive(int64_t t, bool tls = false) {
    ServerDeps deps;
    deps.settings = settingsOverService(settings);
    auto s = NewServer(ctr, 0, "127.0.0.1", deps);
    ASSERT_TRUE(s.ok()) << s.error().message();
    live = *s;
    if (tls) {
      auto cert = certs::EnsureLocalCert((work / "certs").string(), {});
      ASSERT_TRUE(cert.ok()) << cert.error().message();
      live->SetTLS(cert->certFile, cert->keyFile);
      tlsCtx = SSL_CTX_new(TLS_client_method());
      ASSERT_EQ(SSL_CTX_load_verify_locations(tlsCtx, (work / "certs" / "ca.crt").c_str(), nullptr), 1);
      SSL_CTX_set_verify(tlsCtx, SSL_VERIFY_PEER, nullptr);
    }
    ASSERT_TRUE(live->Start().ok());
    port = tls ? live->HTTPPort() : live->BoundPort();
    ASSERT_NE(port, 0);
    http::testing::Client c(port);
    ASSERT_TRUE(c.connected());
    auto j = AskSession(c, t, "127.0.0.1:" + std::to_string(port));
    url = j.value("url", "");
    token = j.value("session_id", "");
    // Asked on a plain listener: a plain URL on that listener.
    ASSERT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/webdav/" + token + "/");
  }
  base::Json AskSession(http::testing::Client& c, int64_t t, const std::string& host) {
    std::string body = R"({"source_id":)" + std::to_string(sourceID) + R"(,"snapshot_time":)" + std::to_string(t) + "}";
    EXPECT_TRUE(c.Send(
        "POST /api/v1/webdav/session HTTP/1.1\r\nHost: " + host + "\r\nX-Tarnel-Token: " + live->Token() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    auto a = c.Read();
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    if (!a) return base::Json::object();
    auto j = base::JsonParse(a->body);
    return j.ok() ? *j : base::Json::object();
  }

  // rclone with the session's URL as the ":webdav:" remote.
  platform::CommandResult Rclone(std::vector<std::string> args) { return testing::RunRclone(url, args, work); }

  std::string rclone;
  fs::path work;
  std::shared_ptr<Server> live;
  int port = 0;
  std::string url, token;
  SSL_CTX* tlsCtx = nullptr;
};

TEST_F(WebDAVRcloneTest, TreeCopyRangesAndRefusedWrites) {
  const std::string big = Noise((17 << 20) + 4321);
  Put("docs/a.txt", "alpha\n");
  Put("docs/Ünïcode naïve.txt", "non-ascii name\n");
  Put("nested/deeper/still/c.txt", std::string(5000, 'c'));
  Put("big.bin", big);
  Put("empty.txt", "");
  const int64_t t = Backup();
  ASSERT_NE(t, 0);
  StartLive(t);

  const fs::path dest = work / "copy";
  auto copy = Rclone({"copy", ":webdav:", dest.string()});
  ASSERT_TRUE(copy.status.Success()) << copy.output << copy.errors;
  auto want = testing::TreeOf(src), got = testing::TreeOf(dest);
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [name, content] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_TRUE(got[name] == content) << name;
  }

  struct Range {
    int64_t offset, count;
  } ranges[] = {{0, 1}, {5, 100}, {16 << 20, 4096}, {static_cast<int64_t>(big.size()) - 7, 7}};
  for (const auto& r : ranges) {
    auto cat = Rclone(
        {"cat", ":webdav:big.bin", "--offset=" + std::to_string(r.offset), "--count=" + std::to_string(r.count)});
    ASSERT_TRUE(cat.status.Success()) << cat.errors;
    EXPECT_TRUE(cat.output == big.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.count)))
        << "offset " << r.offset << ": " << cat.output.size() << " bytes";
  }

  services::testing::WriteBytes(work / "local.txt", "not allowed");
  struct Write {
    std::string name;
    std::vector<std::string> args;
  } writes[] = {
      {"upload", {"copyto", (work / "local.txt").string(), ":webdav:docs/new.txt"}},
      {"overwrite", {"copyto", (work / "local.txt").string(), ":webdav:docs/a.txt"}},
      {"mkdir", {"mkdir", ":webdav:newdir"}},
      {"delete", {"deletefile", ":webdav:docs/a.txt"}},
      {"move", {"moveto", ":webdav:docs/a.txt", ":webdav:docs/b.txt"}},
  };
  for (const auto& w : writes) {
    auto r = Rclone(w.args);
    EXPECT_FALSE(r.status.Success()) << w.name << ": " << r.output;
  }
  auto after = Rclone({"cat", ":webdav:docs/a.txt"});
  EXPECT_EQ(after.output, "alpha\n");
  auto list = Rclone({"lsf", "-R", ":webdav:"});
  EXPECT_EQ(list.output.find("new.txt"), std::string::npos) << list.output;
  EXPECT_EQ(list.output.find("newdir"), std::string::npos) << list.output;
}

TEST_F(WebDAVRcloneTest, LostBlobs) {
  const std::string big = Noise((17 << 20) + 77);
  Put("docs/a.txt", "alpha\n");
  Put("big.bin", big);
  const int64_t t = Backup();
  ASSERT_NE(t, 0);
  StartLive(t);

  // The last chunk of the large file goes missing.
  auto chunks = ChunksOf(t, "/", "big.bin");
  ASSERT_GE(chunks.size(), 2u);
  ASSERT_TRUE(LoseBlob(chunks.back().Hash));

  // The transfer starts and the server then ends the connection: the
  // client never sees a complete answer.
  http::testing::Client c(port);
  ASSERT_TRUE(c.Send("GET /webdav/" + token + "/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_FALSE(c.Read()) << "a body with a lost chunk was answered in full";
  EXPECT_TRUE(c.WaitClosed(30000));

  const fs::path dest = work / "big.bin";
  auto copy = Rclone({"copyto", ":webdav:big.bin", dest.string()});
  EXPECT_FALSE(copy.status.Success()) << copy.output;
  EXPECT_TRUE(!fs::exists(dest) || base::testing::ReadFileText(dest) != big);
  // Ranges in the chunks still stored are served.
  auto head = Rclone({"cat", ":webdav:big.bin", "--count=64"});
  ASSERT_TRUE(head.status.Success()) << head.errors;
  EXPECT_TRUE(head.output == big.substr(0, 64));

  // Every blob gone: each read fails, none comes back empty.
  fs::remove_all(fs::path(repo) / "qz");
  auto cat = Rclone({"cat", ":webdav:docs/a.txt"});
  EXPECT_FALSE(cat.status.Success());
  EXPECT_EQ(cat.output.find("alpha"), std::string::npos) << cat.output;
  http::testing::Client c2(port);
  auto direct = c2.Get("/webdav/" + token + "/docs/a.txt");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 500);
}

TEST_F(WebDAVRcloneTest, TheURLTakesTheSchemeOfTheListenerAsked) {
  Put("docs/a.txt", "alpha\n");
  const int64_t t = Backup();
  ASSERT_NE(t, 0);
  // A TLS server: the session asked on its plain localhost listener is
  // served there, over plain HTTP.
  StartLive(t, true);
  auto cat = Rclone({"cat", ":webdav:docs/a.txt"});
  EXPECT_TRUE(cat.status.Success()) << cat.output;
  EXPECT_EQ(cat.output, "alpha\n");
  // Asked over TLS: an https URL.
  http::testing::Client c(live->BoundPort(), tlsCtx, "localhost");
  ASSERT_TRUE(c.connected());
  const std::string host = "localhost:" + std::to_string(live->BoundPort());
  auto j = AskSession(c, t, host);
  EXPECT_EQ(j.value("url", "").rfind("https://" + host + "/webdav/", 0), 0u) << j.dump();
}

}  // namespace
}  // namespace tarnel::api
