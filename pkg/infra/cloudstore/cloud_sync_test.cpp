// The blob sync from a local repository through the cached cloud store over
// the in-memory backend: what each key situation uploads (and the refusal),
// the hash set, the index answers, failures, aborts, decrypt failures,
// cancellation with every worker joined, the preflight and the worker count.
#include "pkg/infra/cloudstore/cloud_sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "ombrel-core/crypto/records.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "pkg/base/sha256.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/cloud/retry.h"
#include "pkg/infra/cloudstore/testing/counting_backend.h"

namespace tarnel::cloudsync_test {
namespace {

using cloudstore::CachedCloudBlobStore;
using cloudstore::CloudSyncConfig;
using cloudstore::CloudSyncOutcome;
using cloudstore::testing::CountingBackend;
using ombrel::simple::BlobKey;

base::SecretBytes Key(uint8_t fill) { return base::SecretBytes(base::Bytes(32, fill)); }

std::string Content(int i) { return "content of blob " + std::to_string(i) + std::string(100, 'x'); }
std::string H(int i) { return base::Sha256Hex(std::string_view(Content(i))); }

std::string Text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// A backend that offers the folder preflight and records its folders.
class PreflightBackend : public CountingBackend, public cloud::FolderPreflight {
 public:
  using CountingBackend::CountingBackend;
  base::Status PreflightFolders(const base::Context&, const std::vector<std::string>& f) override {
    folders = f;
    return fail.empty() ? base::OkStatus() : base::Status(base::Error(fail));
  }
  std::vector<std::string> folders;
  std::string fail;
};

// Holds Puts back: each Put waits until `open` lets it through or its
// context ends, counting the Puts in flight and their maximum.
struct PutGate {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, maxInFlight = 0, passed = 0;
  int permits = 0;         // Puts let through without waiting
  int openAtInFlight = 0;  // above 0: every Put passes once this many wait together
  bool open = false;

  base::Status Wait(const base::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    if (permits > 0) {
      --permits;
      ++passed;
      return base::OkStatus();
    }
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    if (openAtInFlight > 0 && inFlight >= openAtInFlight) open = true;
    cv.notify_all();
    cv.wait(l, [&] { return open || ctx.Done(); });
    --inFlight;
    cv.notify_all();
    if (!open) return ctx.Err();
    ++passed;
    return base::OkStatus();
  }
  bool WaitInFlight(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return inFlight >= n; });
  }
};

class CloudSyncTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp;
  std::string repo = (tmp.path() / "local").string();
  std::shared_ptr<cloud::testing::FakeStore> objects = std::make_shared<cloud::testing::FakeStore>();
  std::shared_ptr<cloud::testing::FakeBackend> fake = std::make_shared<cloud::testing::FakeBackend>(objects, "a");
  std::shared_ptr<CountingBackend> counted = std::make_shared<CountingBackend>(fake);
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background();

  std::unique_ptr<CachedCloudBlobStore> Open(std::shared_ptr<cloud::Backend> b = nullptr) {
    const std::string path = "cloud://7/a";
    return std::make_unique<CachedCloudBlobStore>(std::make_unique<cloudstore::CloudBlobStore>(b ? b : counted, ""),
                                                  cloud::RepoCacheDir(tmp.path().string(), path), path, clock);
  }

  // Blobs 0..n-1 in the local repository, sealed with `key` when it is not
  // empty, and a manifest of one file per blob.
  ombrel::simple::Manifest WriteBlobs(int n, const base::SecretBytes& key = {}) {
    auto local = ombrel::simple::NewLocalBlobStore(repo);
    auto enc = ombrel::crypto::NewEncryptor(key.view(), 0);
    ombrel::simple::Manifest m;
    auto& dir = m.Dirs[""].emplace();
    for (int i = 0; i < n; ++i) {
      const std::string c = Content(i);
      base::Bytes stored(c.begin(), c.end());
      if (!key.empty()) stored = *enc->Encrypt(stored);
      EXPECT_TRUE(local->Put(ctx, H(i), stored).ok());
      ombrel::simple::FileEntry f;
      f.Name = "f" + std::to_string(i);
      f.ContentHash = H(i);
      dir.Files.push_back(f);
    }
    return m;
  }

  CloudSyncConfig Config() {
    CloudSyncConfig c;
    c.SourceID = 3;
    c.SessionID = "s1";
    c.LocalRepoPath = repo;
    c.MaxWorkers = 1;
    return c;
  }

  CloudSyncOutcome Sync(const ombrel::simple::Manifest& m, CloudSyncConfig c,
                        std::shared_ptr<cloud::Backend> b = nullptr) {
    auto store = Open(std::move(b));
    auto out = cloudstore::SyncOMBRELToCloud(ctx, m, *store, std::move(c));
    EXPECT_TRUE(store->Close().ok());
    return out;
  }

  std::optional<std::string> Remote(int i) { return fake->Object(BlobKey(H(i))); }
};

TEST_F(CloudSyncTest, KeySituations) {
  struct Case {
    std::string name;
    base::SecretBytes local, cloud;
    bool sameKey;
    // What the cloud holds, given the local record: the plaintext after
    // opening with the cloud key (when there is one), else the raw bytes.
    bool refused;
    bool byteForByte;
  };
  const std::vector<Case> cases = {
      {"same key: the record byte for byte", Key(1), Key(1), true, false, true},
      {"two keys: re-encrypted", Key(1), Key(2), false, false, false},
      {"no key: unchanged", {}, {}, false, false, true},
      {"cloud key only: encrypted with it", {}, Key(2), false, false, false},
      {"local key only: refused", Key(1), {}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(repo);
    std::filesystem::remove_all(tmp.path() / "cache");
    {
      std::lock_guard l(objects->mu);
      objects->objects.clear();
    }
    auto m = WriteBlobs(3, c.local);
    CloudSyncConfig cfg = Config();
    cfg.LocalKey = c.local;
    cfg.CloudKey = c.cloud;
    cfg.SameKey = c.sameKey;
    const int putsBefore = fake->Calls("put"), listsBefore = fake->Calls("list");
    auto out = Sync(m, cfg);
    if (c.refused) {
      EXPECT_TRUE(base::Is(out.err, cloudstore::ErrCloudSyncPlaintextRefused));
      EXPECT_EQ(out.err.message(),
                "cloud sync refused: the local repository is encrypted and no key is stored for the cloud repository");
      EXPECT_EQ(fake->Calls("put"), putsBefore);
      EXPECT_EQ(fake->Calls("list"), listsBefore);
      EXPECT_TRUE(fake->Keys().empty());
      EXPECT_EQ(out.result.Uploaded, 0);
      continue;
    }
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(out.result.Uploaded, 3);
    EXPECT_GT(out.result.Duration.count(), 0);
    auto local = ombrel::simple::NewLocalBlobStore(repo);
    int64_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
      auto remote = Remote(i);
      ASSERT_TRUE(remote.has_value());
      bytes += static_cast<int64_t>(remote->size());
      const std::string stored = Text(*local->Get(ctx, H(i)));
      if (c.byteForByte) {
        EXPECT_EQ(*remote, stored);
      } else {
        EXPECT_NE(*remote, stored);
        auto plain = ombrel::crypto::NewDecryptor(c.cloud.view(), 0)->Decrypt(base::AsBytes(*remote));
        ASSERT_TRUE(plain.ok()) << plain.error().message();
        EXPECT_EQ(Text(*plain), Content(i));
      }
    }
    EXPECT_EQ(out.result.Bytes, bytes);
  }
}

TEST_F(CloudSyncTest, HashSetOfTheManifestAndTheExtras) {
  ombrel::simple::Manifest m;
  auto& d = m.Dirs["docs"].emplace();
  ombrel::simple::FileEntry chunked;
  chunked.ContentHash = "aa" + std::string(62, '0');  // not copied: the file has chunks
  chunked.Chunks = {{"11" + std::string(62, '1'), 1}, {"", 0}, {"22" + std::string(62, '2'), 1}};
  ombrel::simple::FileEntry whole;
  whole.ContentHash = "22" + std::string(62, '2');  // shared with a chunk: once
  ombrel::simple::FileEntry nothing;
  d.Files = {chunked, whole, nothing};
  m.Dirs["gone"] = std::nullopt;
  EXPECT_EQ(cloudstore::ManifestBlobHashes(m),
            (std::set<std::string>{"11" + std::string(62, '1'), "22" + std::string(62, '2')}));

  // The extras are copied with the manifest's blobs.
  auto two = WriteBlobs(2);
  auto extra = WriteBlobs(3);  // blob 2 only in the extras
  (void)extra;
  CloudSyncConfig cfg = Config();
  cfg.ExtraHashes = {H(2)};
  auto out = Sync(two, cfg);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.result.Uploaded, 3);
  EXPECT_TRUE(Remote(2).has_value());
}

TEST_F(CloudSyncTest, IndexAnswersWithoutExistenceRequests) {
  auto m = WriteBlobs(5);
  // A new, empty repository: the rebuild lists nothing, and the index made
  // from that listing answers "absent" for every blob without a request.
  auto first = Sync(m, Config());
  ASSERT_TRUE(first.err.ok());
  EXPECT_EQ(first.result.Uploaded, 5);
  EXPECT_EQ(counted->Calls("exists"), 0);
  EXPECT_EQ(counted->Calls("list"), 1);
  // The rerun: the saved index knows every hash. Its validation sample asks
  // the backend about the indexed hashes, and the blobs themselves cost
  // nothing more.
  const int existsBefore = counted->Calls("exists");
  auto second = Sync(m, Config());
  ASSERT_TRUE(second.err.ok());
  EXPECT_EQ(second.result.Skipped, 5);
  EXPECT_EQ(second.result.Uploaded, 0);
  EXPECT_EQ(counted->Calls("exists") - existsBefore, 5);  // the sample only
  EXPECT_EQ(counted->Calls("put"), 5);

  // A blob deleted behind the index: the sample finds it, the index is
  // rebuilt, and only that blob goes up again.
  ASSERT_TRUE(fake->Delete(ctx, BlobKey(H(3))).ok());
  auto third = Sync(m, Config());
  ASSERT_TRUE(third.err.ok());
  EXPECT_EQ(third.result.Uploaded, 1);
  EXPECT_EQ(third.result.Skipped, 4);
  EXPECT_EQ(third.result.UploadedHashes, std::vector<std::string>{H(3)});
}

TEST_F(CloudSyncTest, FailuresNotesAndAborts) {
  struct Case {
    std::string name;
    int failing;          // blobs 0..failing-1 fail their upload
    std::string message;  // of each failure
    bool aborted;
    int failed;
  };
  const std::vector<Case> cases = {
      {"49 failures: every blob tried", 49, "AccessDenied: no", false, 49},
      {"the 50th failure aborts", 55, "AccessDenied: no", true, 50},
      {"invalid_grant aborts at once", 5, "oauth2: invalid_grant", true, 1},
  };
  auto m = WriteBlobs(60);
  std::vector<std::string> sorted;
  for (int i = 0; i < 60; ++i) sorted.push_back(H(i));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.path() / "cache");
    {
      std::lock_guard l(objects->mu);
      objects->objects.clear();
    }
    fake->ClearFailures();
    std::set<std::string> failing;
    for (int i = 0; i < c.failing; ++i) {
      fake->Fail("put", BlobKey(H(i)), c.message);
      failing.insert(H(i));
    }
    auto out = Sync(m, Config());
    EXPECT_EQ(out.result.Failed, c.failed);
    EXPECT_EQ(out.result.Aborted, c.aborted);
    EXPECT_EQ(out.result.FailedHashes.size(), static_cast<size_t>(c.failed));
    for (const auto& h : out.result.FailedHashes) EXPECT_TRUE(failing.count(h)) << h;
    for (const auto& h : out.result.UploadedHashes) EXPECT_FALSE(failing.count(h)) << h;
    if (c.aborted) {
      EXPECT_EQ(
          out.err.message().rfind("cloud sync aborted: " + std::to_string(c.failed) + " blob(s) failed; hash=", 0), 0u)
          << out.err.message();
      // The notes carry the cause: a permanent authorisation failure is
      // recognisable in the abort error.
      EXPECT_EQ(cloud::IsPermanentAuthError(out.err), c.message.find("invalid_grant") != std::string::npos);
      EXPECT_EQ(out.result.Duration.count(), 0);
      continue;
    }
    EXPECT_EQ(out.result.Uploaded, 60 - c.failing);
    // The notes of the first three failures, in the order they arrived
    // (one worker takes the hashes in order).
    std::vector<std::string> firstFailing;
    const std::set<std::string> ordered(sorted.begin(), sorted.end());
    for (const auto& h : ordered) {
      if (failing.count(h) && firstFailing.size() < 3) firstFailing.push_back(h);
    }
    const std::string msg = out.err.message();
    EXPECT_EQ(msg.rfind("cloud sync partially failed: 49 blob(s) failed out of 60; hash=" +
                            firstFailing[0].substr(0, 16) + " err=put: ",
                        0),
              0u)
        << msg;
    for (const auto& h : firstFailing) EXPECT_NE(msg.find("hash=" + h.substr(0, 16) + " err="), std::string::npos);
    size_t notes = 0;
    for (size_t at = msg.find("; hash="); at != std::string::npos; at = msg.find("; hash=", at + 1)) ++notes;
    EXPECT_EQ(notes, 3u);
  }
}

TEST_F(CloudSyncTest, DecryptFailuresFailTheSyncWithoutAborting) {
  auto m = WriteBlobs(60, Key(1));
  CloudSyncConfig cfg = Config();
  cfg.LocalKey = Key(9);  // cannot open the records
  cfg.CloudKey = Key(9);
  cfg.SameKey = false;
  auto out = Sync(m, cfg);
  EXPECT_FALSE(out.result.Aborted);  // 60 decrypt failures: no abort
  EXPECT_EQ(out.result.DecryptSkipped, 60);
  EXPECT_EQ(out.result.Failed, 60);
  EXPECT_EQ(out.result.FailedHashes.size(), 60u);
  EXPECT_EQ(out.result.Uploaded, 0);
  EXPECT_EQ(out.err.message().rfind("cloud sync partially failed: 60 blob(s) failed out of 60; hash=", 0), 0u)
      << out.err.message();
  EXPECT_NE(out.err.message().find("err=decrypt: "), std::string::npos);
  EXPECT_TRUE(fake->Keys().empty());
}

TEST_F(CloudSyncTest, ExistenceErrors) {
  struct Case {
    std::string name, message;
    bool uploaded;
    std::string error;  // found in the sync's error
    bool aborted = false;
  };
  const std::vector<Case> cases = {
      {"transient: uploaded anyway", "503 Service Unavailable", true, ""},
      {"permanent auth: aborted", "invalid_grant", false, "cloud sync aborted: 1 blob(s) failed; hash=", true},
      {"other: failed", "AccessDenied", false, "; hash=" + H(1).substr(0, 16) + " err=exists: "},
  };
  auto m = WriteBlobs(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.path() / "cache");
    {
      std::lock_guard l(objects->mu);
      objects->objects.clear();
    }
    fake->ClearFailures();
    // A first sync leaves an index file naming blob 0; the next sync loads
    // it (no rebuild), so blob 1's existence is asked of the backend.
    ombrel::simple::Manifest only0 = m;
    only0.Dirs[""]->Files.resize(1);
    ASSERT_EQ(only0.Dirs[""]->Files[0].ContentHash, H(0));
    ASSERT_TRUE(Sync(only0, Config()).err.ok());
    fake->Fail("exists", BlobKey(H(1)), c.message);
    auto out = Sync(m, Config());
    if (!c.aborted) EXPECT_EQ(out.result.Skipped, 1);
    EXPECT_EQ(Remote(1).has_value(), c.uploaded);
    if (c.uploaded) {
      EXPECT_TRUE(out.err.ok()) << out.err.message();
      continue;
    }
    EXPECT_EQ(out.result.Failed, 1);
    EXPECT_EQ(out.result.Aborted, c.aborted);
    EXPECT_EQ(out.result.FailedHashes, std::vector<std::string>{H(1)});
    EXPECT_NE(out.err.message().find(c.error), std::string::npos) << out.err.message();
  }
}

TEST_F(CloudSyncTest, CancellationJoinsEveryWorker) {
  auto m = WriteBlobs(20);
  PutGate gate;
  gate.permits = 3;
  counted->beforePut = [&](const base::Context& c, const std::string&) { return gate.Wait(c); };
  auto [cctx, cancel] = base::WithCancel(ctx);
  auto store = Open();
  CloudSyncConfig cfg = Config();
  cfg.MaxWorkers = 2;
  auto running =
      std::async(std::launch::async, [&, c = cctx] { return cloudstore::SyncOMBRELToCloud(c, m, *store, cfg); });
  ASSERT_TRUE(gate.WaitInFlight(2));
  cancel();
  auto out = running.get();
  {
    std::lock_guard l(gate.mu);
    EXPECT_EQ(gate.inFlight, 0);  // every worker has stopped
  }
  EXPECT_TRUE(base::Is(out.err, base::ErrCanceled)) << out.err.message();
  EXPECT_FALSE(out.result.Aborted);
  EXPECT_EQ(out.result.Duration.count(), 0);
  EXPECT_EQ(out.result.Uploaded, 3);
  const int puts = counted->Calls("put");
  EXPECT_EQ(puts, 5);  // three passed, two cancelled in flight, none after
  EXPECT_TRUE(store->Close().ok());
}

TEST_F(CloudSyncTest, WorkerCount) {
  struct Case {
    int processors, maxWorkers, want;
  };
  const std::vector<Case> cases = {{16, 2, 2}, {4, 5, 4}, {1, 0, 2}, {16, 0, 8}, {3, 0, 3}, {6, -1, 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(cloudstore::SyncWorkerCount(c.processors, c.maxWorkers), c.want)
        << c.processors << " processors, bound " << c.maxWorkers;
  }
  // The pool itself, with an injected processor count: as many uploads at
  // once as workers, never more.
  auto m = WriteBlobs(24);
  for (const auto& c : std::vector<Case>{{16, 0, 8}, {3, 0, 3}, {16, 2, 2}}) {
    SCOPED_TRACE(std::to_string(c.processors) + " processors");
    std::filesystem::remove_all(tmp.path() / "cache");
    {
      std::lock_guard l(objects->mu);
      objects->objects.clear();
    }
    PutGate gate;
    gate.openAtInFlight = c.want;
    counted->beforePut = [&](const base::Context& cx, const std::string&) { return gate.Wait(cx); };
    CloudSyncConfig cfg = Config();
    cfg.Processors = c.processors;
    cfg.MaxWorkers = c.maxWorkers;
    auto out = Sync(m, cfg);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(gate.maxInFlight, c.want);
    counted->beforePut = nullptr;
  }
}

TEST_F(CloudSyncTest, FolderPreflight) {
  auto m = WriteBlobs(3);
  auto pre = std::make_shared<PreflightBackend>(fake);
  auto out = Sync(m, Config(), pre);
  ASSERT_TRUE(out.err.ok());
  std::set<std::string> want = {"qz"};
  for (int i = 0; i < 3; ++i) want.insert("qz/" + H(i).substr(0, 2));
  EXPECT_EQ(std::set<std::string>(pre->folders.begin(), pre->folders.end()), want);
  EXPECT_EQ(pre->folders.size(), want.size());

  // A failed preflight is logged and the sync goes on.
  std::filesystem::remove_all(tmp.path() / "cache");
  {
    std::lock_guard l(objects->mu);
    objects->objects.clear();
  }
  pre->fail = "quota";
  base::testing::CaptureLog log;
  out = Sync(m, Config(), pre);
  EXPECT_TRUE(out.err.ok());
  EXPECT_EQ(out.result.Uploaded, 3);
  EXPECT_EQ(log.Count("OMBREL cloud sync preflight folders failed"), 1u);
}

}  // namespace
}  // namespace tarnel::cloudsync_test
