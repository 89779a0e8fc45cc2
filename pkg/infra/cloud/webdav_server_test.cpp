// The WebDAV backend against Apache with mod_dav of the fixtures: https
// behind the fixture CA, unchecked certificates, names that need encoding,
// a base folder that does not exist, and the factory's plain-http rule.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/factory.h"
#include "pkg/infra/cloud/webdav.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::cloud {
namespace {

using namespace std::chrono_literals;
using base::testing::bg;
namespace fs = std::filesystem;

// The server starts on the first call and the static keeps it for the rest of the process, so a
// later call reuses it. A failed start is kept as well: the error is thrown again on every call
// and no second start is tried.
fixtures::WebDAVServer& tlsServer() {
  static base::Result<std::unique_ptr<fixtures::WebDAVServer>> s = fixtures::StartWebDAV({.https = true});
  if (!s.ok()) throw std::runtime_error(s.error().message());
  return **s;
}

// Works like tlsServer, but with the default options. Several tests share this one server and its
// root, so they stay apart by using base folders of their own.
fixtures::WebDAVServer& plainServer() {
  static base::Result<std::unique_ptr<fixtures::WebDAVServer>> s = fixtures::StartWebDAV();
  if (!s.ok()) throw std::runtime_error(s.error().message());
  return **s;
}

// Shortens the waits between attempts to milliseconds and leaves the rest of the default policy as
// it is. An empty caFile leaves the client without the fixture CA, which the refusal in the https
// test relies on.
WebDAVDeps quick(std::string caFile = "") {
  WebDAVDeps d;
  RetryPolicy p = DefaultRetryPolicy();
  p.BaseDelay = 1ms;
  p.MaxDelay = 4ms;
  d.retry = p;
  d.caFile = std::move(caFile);
  return d;
}

TEST(WebDAVServer, HTTPSBehindTheFixtureCAAndUncheckedCertificates) {
  auto& s = tlsServer();
  ASSERT_EQ(s.url().rfind("https://127.0.0.1:", 0), 0u);
  ASSERT_TRUE(s.MakeFolder("tls").ok());
  auto trusted = *NewWebDAVBackend(s.url(), s.user(), s.password(), "tls", "tls", false, quick(s.caFile()));
  ASSERT_TRUE(trusted->TestConnection(bg).ok());
  ASSERT_TRUE(trusted->Put(bg, "qz/ab/blob", base::ToBytes("over tls")).ok());
  auto got = trusted->Get(bg, "qz/ab/blob");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(base::AsString(*got), "over tls");
  // Reads the blob from the server's own root, so the check does not depend on the backend's Get
  // agreeing with its Put.
  EXPECT_EQ(base::testing::ReadFileText(s.root() + "/tls/qz/ab/blob"), "over tls");

  // Without the CA the certificate is refused; no request goes through.
  auto unknownCA = *NewWebDAVBackend(s.url(), s.user(), s.password(), "tls", "tls", false, quick());
  auto refused = unknownCA->Get(bg, "qz/ab/blob");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().find(s.password()), std::string::npos);

  base::testing::CaptureLog log;
  // Two separate backends carry the same name here, so a count of 1 shows that the warning is tied
  // to the name and not to the instance.
  for (int i = 0; i < 2; ++i) {
    auto insecure = *NewWebDAVBackend(s.url(), s.user(), s.password(), "tls", "unchecked", true, quick());
    auto any = insecure->Get(bg, "qz/ab/blob");
    ASSERT_TRUE(any.ok()) << any.error().message();
    EXPECT_EQ(base::AsString(*any), "over tls");
  }
  EXPECT_EQ(log.Count("WARNING: TLS certificate verification is DISABLED for WebDAV backend"), 1u)
      << "warned once per name";
  EXPECT_EQ(log.Count("backend=unchecked"), 1u);
}

TEST(WebDAVServer, NamesThatNeedEncodingRoundTripAndListAsTheyWere) {
  auto& s = plainServer();
  ASSERT_TRUE(s.MakeFolder("my base").ok());
  // The URL ends in a slash and the base path has one at both ends, so joining them has to cope
  // with doubled slashes.
  auto b = *NewWebDAVBackend(s.url() + "/", s.user(), s.password(), "/my base/", "enc", false, quick());
  // Must stay in byte order, as the sorted listing is compared with it directly. Each key is also
  // its own content, which lets the size be checked: "plain/ünï" has 9 characters but 11 bytes in
  // UTF-8.
  const std::vector<std::string> keys = {"a b/100% sure.txt", "a b/hash#tag", "a b/q?x=1", "plain/ünï"};
  for (const auto& k : keys) {
    ASSERT_TRUE(b->Put(bg, k, base::ToBytes(k)).ok()) << k;
    auto got = b->Get(bg, k);
    ASSERT_TRUE(got.ok()) << k << ": " << got.error().message();
    EXPECT_EQ(base::AsString(*got), k);
    EXPECT_EQ(base::testing::ReadFileText(s.root() + "/my base/" + k), k) << "stored under its own name";
  }
  auto list = b->List(bg, "");
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> listed;
  for (const auto& o : *list) {
    listed.push_back(o.Key);
    EXPECT_EQ(o.Size, static_cast<int64_t>(o.Key.size())) << o.Key;
    EXPECT_GT(o.LastModified, 0) << o.Key;
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, keys);
}

TEST(WebDAVServer, AMissingBaseFolderIsMadeFromTheRootDown) {
  auto& s = plainServer();
  auto b = *NewWebDAVBackend(s.url(), s.user(), s.password(), "not-there/deeper", "missing", false, quick());
  ASSERT_FALSE(fs::exists(s.root() + "/not-there"));
  auto list = b->List(bg, "");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_TRUE(list->empty()) << "a listing makes nothing";
  // This one Put has to make four folders, one below the other: not-there, deeper, qz and ab.
  ASSERT_TRUE(b->Put(bg, "qz/ab/x", base::ToBytes("x")).ok());
  EXPECT_EQ(base::testing::ReadFileText(s.root() + "/not-there/deeper/qz/ab/x"), "x");

  // Writers racing to make one new folder tree all succeed (Apache answers
  // 403 to the loser of two MKCOLs of one folder).
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 6; ++i) {
    writers.emplace_back([&, i] {
      // Each writer has its own backend and so its own folder cache; with a shared one, the first
      // writer's entries could spare the others their MKCOLs and with them the race.
      auto w = *NewWebDAVBackend(s.url(), s.user(), s.password(), "race/base", "race", false, quick());
      if (!w->Put(bg, "qz/cd/" + std::to_string(i), base::ToBytes("r")).ok()) ++failed;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(fs::exists(s.root() + "/race/base/qz/cd/" + std::to_string(i))) << i;
}

TEST(WebDAVServer, TheFactoryOpensALoopbackServerOverPlainHTTP) {
  auto& s = plainServer();
  ASSERT_TRUE(s.MakeFolder("factory").ok());
  base::testing::ScopedEnv internal("TARNEL_ALLOW_INTERNAL_ENDPOINTS", "1");
  // With the override unset, the plain http URL has to be accepted for its loopback host alone.
  base::testing::ScopedEnv plain("TARNEL_ALLOW_PLAIN_HTTP_WEBDAV", nullptr);
  BackendConfig c;
  c.Type = "webdav";
  c.Name = "loopback";
  c.URL = s.url();
  c.Username = s.user();
  c.Password = s.password();
  c.BasePath = "factory";
  auto b = NewBackendFactory()->Create(c, "");
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_TRUE((*b)->TestConnection(bg).ok());
  ASSERT_TRUE((*b)->Put(bg, "x", base::ToBytes("y")).ok());
  EXPECT_EQ(base::testing::ReadFileText(s.root() + "/factory/x"), "y");
}

}  // namespace
}  // namespace tarnel::cloud
