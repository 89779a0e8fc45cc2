/*
 * Starts loopback servers over test trees and checks them from two sides: by the answers to HTTP
 * requests and by the debug lines the servers write. Each test hands the factory a tree, a
 * password and a line collector, takes the port from the started server and sends its requests
 * there. The servers write lines from their own tasks while the test reads them, so the collector
 * guards them with a mutex. One test covers credentials, reads and stopping; the other covers
 * request logging and a file system that throws.
 */
#include "pkg/api/webdav/mount_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "pkg/api/webdav/testing/mount_client.h"
#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"
#include "pkg/platform/testing/tree_fs.h"

namespace tarnel::api::webdav {
namespace {

using testing::BasicAuth;
using testing::Request;

// The debug lines a server wrote, from its request tasks.
class debugLines {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive the servers
  // that log to it. The tests declare it before them, and it is therefore destroyed after them.
  std::function<void(const std::string&)> writer() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    };
  }
  // The predicate runs with the mutex held, so it must not call back into this object.
  bool any(const std::function<bool(const std::string&)>& pred) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), pred);
  }
  // Returns a copy, which the caller can walk without the lock.
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(MountServer, CredentialIsRequiredAndReadsWorkWithIt) {
  auto factory = NewLoopbackServerFactory();
  debugLines lines;
  auto log = lines.writer();
  const std::string pw = "s3cr3t-password_value";
  auto a = factory->Start(std::make_shared<platform::testing::treeFS>(), pw, log);
  ASSERT_TRUE(a.ok()) << a.error().message();
  // A second server runs at the same time, so that its password can be tried on the first one.
  auto b = factory->Start(std::make_shared<platform::testing::treeFS>(), "other", log);
  ASSERT_TRUE(b.ok());
  const int port = (*a)->Port();
  EXPECT_GT(port, 0);
  EXPECT_NE((*b)->Port(), port);

  struct tc {
    const char* name;
    std::string headers;
    int status;
  };
  for (const tc& c :
       {tc{"none", "", 401}, tc{"wrong password", BasicAuth("tarnel:nope"), 401},
        tc{"wrong user", BasicAuth("admin:" + pw), 401}, tc{"other mount's", BasicAuth("tarnel:other"), 401},
        tc{"not basic", "Authorization: Bearer " + pw + "\r\n", 401}, tc{"right", BasicAuth("tarnel:" + pw), 200}}) {
    SCOPED_TRACE(c.name);
    auto r = Request(port, "GET", "/docs/a.txt", c.headers);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r->Get("WWW-Authenticate"), R"(Basic realm="tarnel-mount")");
    } else {
      EXPECT_EQ(r->body, "hello world");
    }
  }

  auto pf = Request(port, "PROPFIND", "/docs/", BasicAuth("tarnel:" + pw) + "Depth: 1\r\n");
  ASSERT_TRUE(pf.has_value());
  EXPECT_EQ(pf->status, 207);
  EXPECT_NE(pf->body.find("a.txt"), std::string::npos);
  // Both ends of a range are inclusive: bytes 6 to 8 of "hello world" are "wor".
  auto range = Request(port, "GET", "/docs/a.txt", BasicAuth("tarnel:" + pw) + "Range: bytes=6-8\r\n");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "wor");
  // A read that fails is an error answer (or a cut connection), never data.
  auto broken = Request(port, "GET", "/broken.bin", BasicAuth("tarnel:" + pw));
  if (broken.has_value()) EXPECT_GE(broken->status, 500);

  (*a)->Stop();
  (*b)->StopUnbounded();
  // Even a 401 would give a value here, so an empty result shows that nothing answers on the port
  // any more.
  EXPECT_FALSE(Request(port, "GET", "/", BasicAuth("tarnel:" + pw)).has_value());
  const auto written = lines.all();
  EXPECT_FALSE(written.empty());
  // REQ and RES lines are built from method, path, Depth and status, so the password must not turn
  // up in them.
  for (const auto& l : written) EXPECT_EQ(l.find(pw), std::string::npos) << l;
}

// A tree whose entries named "crash" throw when looked up or opened, as a faulty file system might.
class crashingFS : public platform::testing::treeFS {
 public:
  base::Result<platform::SnapshotFileInfo> Stat(const base::Context& ctx, std::string_view path) override {
    // Matches "crash" anywhere in the path. Open throws the same text, so the expected PANIC line
    // does not depend on which of the two is called first.
    if (path.find("crash") != std::string_view::npos) throw std::runtime_error("stat blew up");
    return treeFS::Stat(ctx, path);
  }
  base::Result<std::shared_ptr<platform::SnapshotFile>> Open(const base::Context& ctx, std::string_view path) override {
    if (path.find("crash") != std::string_view::npos) throw std::runtime_error("stat blew up");
    return treeFS::Open(ctx, path);
  }
};

TEST(MountServer, EveryRequestIsLoggedAndACrashIsAnswered) {
  auto factory = NewLoopbackServerFactory();
  debugLines lines;
  auto log = lines.writer();
  auto s = factory->Start(std::make_shared<crashingFS>(), "pw", log);
  ASSERT_TRUE(s.ok()) << s.error().message();
  const int port = (*s)->Port();
  auto has = [&](const std::string& want) { return lines.any([&](const std::string& l) { return l == want; }); };
  // The start and the readiness probe's own GET of "/", with its answer.
  EXPECT_TRUE(has("WebDAV server starting on port " + std::to_string(port)));
  // The probe sends no Depth header, hence the empty value. The line is written before the request
  // is handled, so it needs no waiting.
  EXPECT_TRUE(has("REQ: GET / (Depth: )"));
  // The RES line comes after the answer has been handed on, so Start may return before it is
  // written.
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return lines.any([](const std::string& l) { return l.starts_with("RES: GET / status="); }); }));

  auto crash = Request(port, "GET", "/crash.txt", BasicAuth("tarnel:pw"));
  ASSERT_TRUE(crash.has_value());
  // Open throws before the GET has sent anything, which is what leaves room for a 500.
  EXPECT_EQ(crash->status, 500);
  EXPECT_EQ(crash->body, "Internal Server Error\n");
  EXPECT_TRUE(has("PANIC: GET /crash.txt: stat blew up"));
  EXPECT_TRUE(has("RES: GET /crash.txt status=500"));
  // The server goes on serving.
  auto after = Request(port, "PROPFIND", "/docs/", BasicAuth("tarnel:pw") + "Depth: 1\r\n");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 207);
  EXPECT_TRUE(has("REQ: PROPFIND /docs/ (Depth: 1)"));
  EXPECT_TRUE(has("RES: PROPFIND /docs/ status=207"));
  auto denied = Request(port, "GET", "/docs/a.txt", "");
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->status, 401);
  EXPECT_TRUE(has("RES: GET /docs/a.txt status=401"));
  (*s)->Stop();
}

}  // namespace
}  // namespace tarnel::api::webdav
