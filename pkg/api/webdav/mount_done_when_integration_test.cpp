// Snapshot mounts end to end: the mount service over snapshots the engine
// wrote into a temporary encrypted repository, read through real FUSE slots
// with ordinary file calls and through the loopback WebDAV fallback with and
// without its credential.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/simple/layout.h"
#include "pkg/api/testing/rclone_util.h"
#include "pkg/api/webdav/mount_server.h"
#include "pkg/api/webdav/testing/mount_client.h"
#include "pkg/base/bytes.h"
#include "pkg/base/escape.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/mount/mount_service.h"
#include "pkg/infra/services/snapshot/testing/snapshot_service_fixture.h"
#include "pkg/platform/fuse_host.h"
#include "pkg/platform/process.h"

namespace tarnel::api::webdav {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;

constexpr int64_t MiB = 1024 * 1024;
const char* const kNoFuse = "no /dev/fuse here: FUSE mount tests skipped";
const std::string kBig = "media/video/big.bin";
const std::string kNonASCII = "Über café/Résumé – naïve ✓.txt";

std::string noise(size_t n) {
  auto b = base::RandomBytes(n);
  EXPECT_TRUE(b.ok());
  return b.ok() ? std::string(b->begin(), b->end()) : std::string();
}

using testing::BasicAuth;
using testing::Request;

// The parts of a WebDAV mount point "http://tarnel:<password>@127.0.0.1:<port>/".
struct davPoint {
  std::string url;
  std::string password;
  int port = 0;
};
std::optional<davPoint> parseDavPoint(const std::string& point) {
  static const std::regex re(R"(^http://tarnel:([A-Za-z0-9_-]{43})@127\.0\.0\.1:([0-9]+)/$)");
  std::smatch m;
  if (!std::regex_match(point, m, re)) return std::nullopt;
  return davPoint{point, m[1].str(), std::stoi(m[2].str())};
}

bool slotListed(const std::string& folder) {
  for (const auto& m : services::parseMountInfo(base::testing::ReadFileText("/proc/self/mountinfo"))) {
    if (m.MountPoint == folder) return true;
  }
  return false;
}

// n bytes at off of a file, read with pread; errno on failure.
struct preadResult {
  std::string data;
  int err = 0;
};
preadResult preadFile(const std::string& path, int64_t off, size_t n) {
  preadResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  r.data.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, r.data.data() + got, n - got, off + static_cast<int64_t>(got));
    if (k < 0) {
      r.err = errno;
      break;
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  r.data.resize(got);
  ::close(fd);
  return r;
}

// A source folder backed up once by the engine into an encrypted repository,
// and mount services over it built as the server's wiring builds them.
class mountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = env.Repo("repo", true);
    sourceID = env.AddSource({repo});
    src = env.t.dir.path() / "src";
    files = {
        {"readme.txt", "hello mount\n"},          {"empty.txt", ""},
        {"docs/a.txt", std::string(300000, 'a')}, {"docs/deep/er/small.bin", noise(70000)},
        {kNonASCII, "naïve content ✓\n"},         {kBig, noise(40 * MiB)},
    };
    for (const auto& [p, c] : files) services::testing::WriteBytes(src / p, c);
    fs::create_directories(src / "docs/empty-dir");
    snapTime = env.NextBackup(sourceID, src.string(), repo);
    ASSERT_NE(snapTime, 0);
    snapshots = env.Service();
    blobs = std::make_shared<services::restoreHelper>();
    blobs->keyStore = env.keys;
    blobs->encryptor = ombrel::crypto::NewAESEncryptor();
    data = (env.t.dir.path() / "data").string();
    debugLog = (env.t.dir.path() / "home/.tarnel-backup/logs/mount_debug.log").string();
  }
  void TearDown() override {
    services.clear();
    if (snapshots) snapshots->Close();
    EXPECT_EQ(base::testing::ReadFileText("/proc/self/mountinfo").find(data + "/mounts/"), std::string::npos)
        << "a slot stayed mounted";
  }

  // A mount service as the wiring builds it; FUSE only when asked and
  // available.
  services::mountService& Service(bool fuse) {
    services::mountServiceDeps d;
    d.dataDir = data;
    d.debugLogPath = debugLog;
    services::useSnapshotFS(d, snapshots, ombrel::crypto::NewAESEncryptor(), env.keys, blobs, env.sources,
                            [this](const std::string& hash) {
                              std::lock_guard lock(mu);
                              fetched.push_back(hash);
                            });
    if (fuse) services::useFUSEHost(d, nullptr);
    d.openExplorer = nullptr;
    d.loopback = NewLoopbackServerFactory();
    services.push_back(std::make_unique<services::mountService>(std::move(d)));
    return *services.back();
  }

  // A WebDAV mount of the snapshot (or a folder of it): the parts of its
  // address, a port of 0 when the mount failed or is not a WebDAV one.
  davPoint MountDAV(services::mountService& svc, const std::string& scope = "") {
    auto m = svc.Mount(bg, sourceID, snapTime, scope, false);
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (!m.ok()) return {};
    EXPECT_EQ(m->Type, mount::MountTypeWebDAV);
    auto p = parseDavPoint(m->MountPoint);
    EXPECT_TRUE(p.has_value()) << "not a loopback address with a credential: " << m->MountPoint;
    return p.value_or(davPoint{});
  }

  // The big file's chunks with their offsets, from the snapshot service.
  std::vector<snapshot::ChunkRef> BigChunks() {
    snapshot::BrowseRequest req{sourceID, repo, snapTime, "media/video", 1000, 0};
    auto page = snapshots->BrowseDirectory(bg, req);
    EXPECT_TRUE(page.ok() && page->Entries);
    std::vector<snapshot::ChunkRef> out;
    if (!page.ok() || !page->Entries) return out;
    for (const auto& e : *page->Entries) {
      if (e.Name == "big.bin" && e.Chunks) out = *e.Chunks;
    }
    int64_t off = 0;
    for (auto& c : out) {
      c.Offset = off;
      off += c.Size;
    }
    EXPECT_EQ(off, 40 * MiB);
    return out;
  }

  // Flips one byte in the middle of the stored blob of a chunk.
  void Corrupt(const std::string& hash) {
    auto path = fs::path(ombrel::simple::BlobPath(repo, hash));
    std::string stored = base::testing::ReadFileText(path.string());
    ASSERT_GT(stored.size(), 100u);
    stored[stored.size() / 2] ^= 0x01;
    services::testing::WriteBytes(path, stored);
  }

  std::vector<std::string> Fetched() {
    std::lock_guard lock(mu);
    return fetched;
  }
  void ClearFetched() {
    std::lock_guard lock(mu);
    fetched.clear();
  }

  services::testing::SnapshotEnv env;
  std::string repo;
  int64_t sourceID = 0;
  int64_t snapTime = 0;
  fs::path src;
  std::map<std::string, std::string> files;
  std::shared_ptr<services::snapshotService> snapshots;
  std::shared_ptr<services::restoreHelper> blobs;
  std::string data;
  std::string debugLog;
  std::mutex mu;
  std::vector<std::string> fetched;
  std::vector<std::unique_ptr<services::mountService>> services;
};

class MountDoneWhen : public mountFixture {};

TEST_F(MountDoneWhen, FuseSlotServesSnapshot) {
  if (!platform::CheckFUSEAvailable().Available) GTEST_SKIP() << kNoFuse;
  auto& svc = Service(true);
  auto m = svc.Mount(bg, sourceID, snapTime, "", false);
  ASSERT_TRUE(m.ok()) << m.error().message();
  const std::string slot = data + "/mounts/Z";
  EXPECT_EQ(m->MountPoint, slot);
  EXPECT_EQ(m->Type, mount::MountTypeFUSE);
  ASSERT_TRUE(slotListed(slot));

  // diff -r of slot and source: same names (the non-ASCII one included),
  // same folders (the empty one included), same bytes.
  auto diff = platform::LookPath("diff");
  ASSERT_TRUE(diff.ok()) << "diff is not installed";
  auto r =
      platform::RunCollect(*diff, {"diff", "-r", slot, src.string()}, platform::Environment(), std::chrono::minutes(2));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->status.Success()) << r->status.String() << "\n" << r->output;
  EXPECT_TRUE(fs::is_directory(slot + "/docs/empty-dir"));
  EXPECT_EQ(base::testing::ReadFileText(slot + "/" + kNonASCII), files.at(kNonASCII));

  // Writes fail: a new file, an existing one opened for writing, a folder.
  errno = 0;
  EXPECT_LT(::open((slot + "/new.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600), 0);
  EXPECT_EQ(errno, EROFS);
  errno = 0;
  EXPECT_LT(::open((slot + "/readme.txt").c_str(), O_WRONLY | O_CLOEXEC), 0);
  EXPECT_EQ(errno, EROFS);
  std::error_code ec;
  EXPECT_FALSE(fs::create_directory(slot + "/docs/new-dir", ec));
  EXPECT_TRUE(ec);
  EXPECT_EQ(base::testing::ReadFileText(src / "readme.txt"), files.at("readme.txt"));

  ASSERT_TRUE(svc.UnmountAll(bg).ok());
  EXPECT_FALSE(slotListed(slot));
  EXPECT_TRUE(svc.ListMounts(bg).empty());
}

TEST_F(MountDoneWhen, RangeReadFetchesOnlyItsChunks) {
  if (!platform::CheckFUSEAvailable().Available) GTEST_SKIP() << kNoFuse;
  const auto chunks = BigChunks();
  ASSERT_GE(chunks.size(), 3u) << "the 40 MiB file should span several chunks";
  auto& svc = Service(true);
  auto m = svc.Mount(bg, sourceID, snapTime, "", false);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->Type, mount::MountTypeFUSE);
  ClearFetched();

  auto got = preadFile(m->MountPoint + "/" + kBig, 20 * MiB, MiB);
  ASSERT_EQ(got.err, 0) << std::strerror(got.err);
  ASSERT_EQ(got.data.size(), static_cast<size_t>(MiB));
  EXPECT_TRUE(got.data == files.at(kBig).substr(20 * MiB, MiB)) << "the range differs from the source";

  std::map<std::string, snapshot::ChunkRef> byHash;
  for (const auto& c : chunks) byHash[c.Hash] = c;
  const auto seen = Fetched();
  ASSERT_FALSE(seen.empty());
  for (const auto& h : seen) {
    auto it = byHash.find(h);
    ASSERT_NE(it, byHash.end()) << "fetched a blob that is not a chunk of the file: " << h;
    const auto& c = it->second;
    EXPECT_GT(c.Offset + c.Size, 20 * MiB) << "chunk ends before the range: " << c.Offset << "+" << c.Size;
    EXPECT_LE(c.Offset, 22 * MiB) << "chunk starts after the range: " << c.Offset;
  }
  // Every chunk the range covers was fetched.
  std::set<std::string> seenSet(seen.begin(), seen.end());
  for (const auto& c : chunks) {
    if (c.Offset < 21 * MiB && c.Offset + c.Size > 20 * MiB) EXPECT_TRUE(seenSet.count(c.Hash)) << c.Offset;
  }
}

TEST_F(MountDoneWhen, WebDAVFallbackNeedsCredential) {
  auto& svc = Service(false);
  auto m = svc.Mount(bg, sourceID, snapTime, "", false);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Type, mount::MountTypeWebDAV);
  auto point = parseDavPoint(m->MountPoint);
  ASSERT_TRUE(point.has_value()) << m->MountPoint;
  auto listed = svc.ListMounts(bg);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].MountPoint, m->MountPoint);
  EXPECT_EQ(listed[0].DriveLetter, "");

  struct tc {
    const char* name;
    std::string headers;
  };
  for (const tc& c : {tc{"none", ""}, tc{"wrong password", BasicAuth("tarnel:" + std::string(43, 'x'))},
                      tc{"wrong user", BasicAuth("admin:" + point->password)}}) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "PROPFIND"}) {
      auto r = Request(point->port, method, "/readme.txt", c.headers);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->Get("WWW-Authenticate"), R"(Basic realm="tarnel-mount")");
      EXPECT_EQ(r->body.find("hello"), std::string::npos);
    }
  }

  const std::string auth = BasicAuth("tarnel:" + point->password);
  auto pf = Request(point->port, "PROPFIND", "/", auth + "Depth: 1\r\n");
  ASSERT_TRUE(pf.has_value());
  EXPECT_EQ(pf->status, 207);
  for (const char* name : {"readme.txt", "docs", "media", "empty.txt"}) {
    EXPECT_NE(pf->body.find(name), std::string::npos) << name;
  }
  const int64_t from = 20 * MiB, to = 21 * MiB - 1;
  auto range = Request(point->port, "GET", "/" + kBig,
                       auth + "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to) + "\r\n");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->Get("Content-Range"),
            "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(40 * MiB));
  EXPECT_TRUE(range->body == files.at(kBig).substr(from, MiB)) << "the range differs from the source";

  ASSERT_TRUE(svc.Unmount(bg, sourceID, snapTime, "").ok());
  EXPECT_FALSE(Request(point->port, "GET", "/", auth).has_value());

  // The debug log shows the requests by the bare address and never the
  // credential.
  const std::string log = base::testing::ReadFileText(debugLog);
  EXPECT_NE(log.find("127.0.0.1:" + std::to_string(point->port)), std::string::npos) << log;
  EXPECT_NE(log.find("REQ: PROPFIND / (Depth: 1)"), std::string::npos) << log;
  EXPECT_NE(log.find("RES: GET /readme.txt status=401"), std::string::npos) << log;
  EXPECT_NE(log.find("RES: GET /" + kBig + " status=206"), std::string::npos) << log;
  EXPECT_EQ(log.find(point->password), std::string::npos);
  EXPECT_EQ(log.find(base::Base64Encode(base::AsBytes("tarnel:" + point->password))), std::string::npos);
}

TEST_F(MountDoneWhen, CorruptChunkIsAnError) {
  const auto chunks = BigChunks();
  ASSERT_GE(chunks.size(), 3u);
  const auto& bad = chunks[chunks.size() / 2];
  Corrupt(bad.Hash);
  const int64_t inside = bad.Offset + bad.Size / 2;

  // Every other file, and the big file's bytes before the damaged chunk,
  // read as stored; the damaged range is an error, never bytes.
  const bool fuse = platform::CheckFUSEAvailable().Available;
  if (fuse) {
    auto& svc = Service(true);
    auto m = svc.Mount(bg, sourceID, snapTime, "", false);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_EQ(m->Type, mount::MountTypeFUSE);
    auto broken = preadFile(m->MountPoint + "/" + kBig, inside, 4096);
    EXPECT_EQ(broken.err, EIO) << "read " << broken.data.size() << " bytes";
    auto head = preadFile(m->MountPoint + "/" + kBig, 0, 4096);
    EXPECT_EQ(head.err, 0);
    EXPECT_TRUE(head.data == files.at(kBig).substr(0, 4096));
    for (const auto& [p, c] : files) {
      if (p == kBig) continue;
      EXPECT_EQ(base::testing::ReadFileText(m->MountPoint + "/" + p), c) << p;
    }
    ASSERT_TRUE(svc.UnmountAll(bg).ok());
  } else {
    std::cout << kNoFuse << " (the WebDAV half runs)\n";
  }

  auto point = MountDAV(Service(false));
  ASSERT_NE(point.port, 0);
  const std::string auth = BasicAuth("tarnel:" + point.password);
  auto r = Request(point.port, "GET", "/" + kBig,
                   auth + "Range: bytes=" + std::to_string(inside) + "-" + std::to_string(inside + 4095) + "\r\n");
  // An error status, or a connection cut before the body was whole.
  if (r.has_value()) {
    EXPECT_GE(r->status, 500) << r->status;
    EXPECT_NE(r->body, files.at(kBig).substr(inside, 4096));
  }
  for (const auto& [p, c] : files) {
    if (p == kBig) continue;
    auto ok = Request(point.port, "GET", "/" + base::PercentEscape(p, "/-_.~", false), auth);
    ASSERT_TRUE(ok.has_value()) << p;
    EXPECT_EQ(ok->status, 200) << p;
    EXPECT_TRUE(ok->body == c) << p;
  }
}

class MountWebDAVFallback : public mountFixture {
 protected:
  // rclone with `url` as the ":webdav:" remote.
  platform::CommandResult Rclone(const std::string& url, std::vector<std::string> args) {
    return api::testing::RunRclone(url, args, env.t.dir.path() / "rclone");
  }
};

TEST_F(MountWebDAVFallback, RcloneCopiesTheTreeWithTheMountPointAsGiven) {
  auto point = MountDAV(Service(false));
  ASSERT_NE(point.port, 0);

  const fs::path dest = env.t.dir.path() / "copy";
  auto copy = Rclone(point.url, {"copy", "--create-empty-src-dirs", ":webdav:", dest.string()});
  ASSERT_TRUE(copy.status.Success()) << copy.output;
  EXPECT_TRUE(api::testing::TreeOf(dest) == files) << "the copy differs from the source";
  EXPECT_TRUE(fs::is_directory(dest / "docs/empty-dir"));

  // The same address without its credential, or with another, is refused.
  const std::string bare = "http://127.0.0.1:" + std::to_string(point.port) + "/";
  const std::string wrong = "http://tarnel:" + std::string(43, 'A') + "@127.0.0.1:" + std::to_string(point.port) + "/";
  for (const auto& url : {bare, wrong}) {
    auto cat = Rclone(url, {"cat", ":webdav:readme.txt"});
    EXPECT_FALSE(cat.status.Success()) << url;
    EXPECT_EQ(cat.output.find("hello mount"), std::string::npos);
  }
  const std::string log = base::testing::ReadFileText(debugLog);
  EXPECT_NE(log.find("status=401"), std::string::npos) << "the refusals were not the server's";
  EXPECT_EQ(log.find(point.password), std::string::npos);
}

TEST_F(MountWebDAVFallback, TwoMountsServeOnTwoPortsWithTheirOwnCredentials) {
  auto& svc = Service(false);
  auto a = MountDAV(svc);
  auto b = MountDAV(svc, "docs");
  ASSERT_TRUE(a.port != 0 && b.port != 0);
  EXPECT_NE(a.port, b.port);
  EXPECT_NE(a.password, b.password);
  // Asking again answers the same address.
  auto again = svc.Mount(bg, sourceID, snapTime, "docs", false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->MountPoint, b.url);
  EXPECT_EQ(svc.ListMounts(bg).size(), 2u);

  auto inWhole = Request(a.port, "GET", "/docs/a.txt", BasicAuth("tarnel:" + a.password));
  auto inScope = Request(b.port, "GET", "/a.txt", BasicAuth("tarnel:" + b.password));
  ASSERT_TRUE(inWhole && inScope);
  EXPECT_EQ(inWhole->status, 200);
  EXPECT_EQ(inScope->status, 200);
  EXPECT_TRUE(inWhole->body == files.at("docs/a.txt"));
  EXPECT_TRUE(inScope->body == files.at("docs/a.txt"));
  // One mount's credential does not open the other.
  auto crossed = Request(b.port, "GET", "/a.txt", BasicAuth("tarnel:" + a.password));
  ASSERT_TRUE(crossed.has_value());
  EXPECT_EQ(crossed->status, 401);

  ASSERT_TRUE(svc.Unmount(bg, sourceID, snapTime, "").ok());
  EXPECT_FALSE(Request(a.port, "GET", "/", BasicAuth("tarnel:" + a.password)).has_value());
  auto still = Request(b.port, "GET", "/a.txt", BasicAuth("tarnel:" + b.password));
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->status, 200);
  ASSERT_TRUE(svc.UnmountAll(bg).ok());
  EXPECT_FALSE(Request(b.port, "GET", "/", BasicAuth("tarnel:" + b.password)).has_value());
  const std::string log = base::testing::ReadFileText(debugLog);
  EXPECT_EQ(log.find(a.password), std::string::npos);
  EXPECT_EQ(log.find(b.password), std::string::npos);
}

class MountSlots : public mountFixture {};

TEST_F(MountSlots, StaleSlotOfAKilledProcessIsDetachedAtStart) {
  if (!platform::CheckFUSEAvailable().Available) GTEST_SKIP() << kNoFuse;
  const std::string slot = data + "/mounts/Z";
  fs::create_directories(slot);
  platform::SpawnOptions o;
  o.path = MOUNT_TEST_CHILD_PATH;
  o.argv = {"mount_test_child", slot};
  o.env = platform::Environment();
  o.pipe_stdout = true;
  o.close_other_fds = true;
  auto child = platform::Spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().message();
  // "mounted" arrives once the mount is up.
  const int out = (*child)->TakeStdout();
  std::string said(16, '\0');
  ssize_t n = ::read(out, said.data(), said.size());
  ::close(out);
  ASSERT_GT(n, 0);
  said.resize(static_cast<size_t>(n));
  ASSERT_EQ(said, "mounted\n");
  ASSERT_TRUE(slotListed(slot));
  ASSERT_TRUE((*child)->Signal(SIGKILL).ok());
  ASSERT_TRUE((*child)->Wait().ok());
  // Its mount outlives it, served by nobody.
  ASSERT_TRUE(slotListed(slot));
  struct stat st {};
  EXPECT_NE(::stat((slot + "/docs").c_str(), &st), 0);

  auto& svc = Service(true);
  EXPECT_FALSE(slotListed(slot));
  EXPECT_NE(base::testing::ReadFileText(debugLog).find("stale mount removed: " + slot), std::string::npos);
  // The slot is free again.
  auto m = svc.Mount(bg, sourceID, snapTime, "", false);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->MountPoint, slot);
  EXPECT_EQ(base::testing::ReadFileText(slot + "/readme.txt"), files.at("readme.txt"));
}

}  // namespace
}  // namespace tarnel::api::webdav
