// The cached cloud store over the in-memory backend on a fake clock: the
// per-repository index file, existence answers, the network-down waits,
// validation, the blob cache and deferred mode, and the engine's blob-store
// contract.
#include "pkg/infra/cloudstore/cached_cloud_blob_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/testing/blob_store_contract.h"
#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/cloud/retry.h"

namespace tarnel::cloudstore_test {
namespace {

namespace fs = std::filesystem;
using cloudstore::CachedCloudBlobStore;
using ombrel::simple::BlobKey;

// Contract kind: the cache folder lives under the root, beside the records.
struct CachedKind {
  static std::shared_ptr<ombrel::simple::SimpleBlobStore> Open(const std::string& root) {
    // The root names the fake object store and also holds the cache folder, so both halves of the
    // store follow from this one argument.
    auto backend = std::make_shared<cloud::testing::FakeBackend>(cloud::testing::FakeStoreNamed(root), "");
    return std::make_shared<CachedCloudBlobStore>(std::make_unique<cloudstore::CloudBlobStore>(backend, ""),
                                                  root + "/cache", "cloud://1/r");
  }
  static ombrel::simple::testing::BlobStoreTraits Traits() {
    ombrel::simple::testing::BlobStoreTraits t;
    // A Put of a hash the index already holds still goes to the backend.
    // FailedUploadLeavesTheIndexAndIsSavedAtOnce relies on this, because its second Put of an
    // indexed hash has to meet the failing backend.
    t.putUploadsAgain = true;
    t.streamErrorPrefix = "cache write: ";
    t.listsModTimes = false;
    // Together with streamErrorPrefix this gives the full text, for example "cache write: short
    // stream, wrote 99 bytes, want 100".
    t.streamLengthError = [](int64_t got, int64_t declared) {
      return "short stream, wrote " + std::to_string(got) + " bytes, want " + std::to_string(declared);
    };
    t.unknownSizeAtOrBelowZero = true;
    return t;
  }
};
// The call runs while the program's statics are initialized, before main. Its result is not read
// again, hence maybe_unused.
[[maybe_unused]] const bool kCached = ombrel::simple::testing::RegisterBlobStoreContract<CachedKind>("CachedCloud");

// The hash is taken from the label "blob-<i>", not from the content a test stores under it, so
// H(1) names the same blob in every test whatever bytes are put there.
std::string H(int i) { return base::Sha256Hex(std::string_view("blob-" + std::to_string(i))); }

void WriteText(const std::string& path, const std::string& text) {
  // An ofstream does not create folders, so without this the write into a new cache folder would
  // silently produce no file.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // A missing path gives 0, which matches none of the expected modes, so an absent file fails the
  // comparison too.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // these also breaks the equality with 0600 or 0700.
  return st.st_mode & 07777;
}

// One backend store holding the repositories "a" and "b" of backend 7 under
// their base paths, and the data folder of their caches.
class CachedCloudBlobStoreTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp;
  std::shared_ptr<cloud::testing::FakeStore> objects = std::make_shared<cloud::testing::FakeStore>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::map<std::string, std::shared_ptr<cloud::testing::FakeBackend>> backends;
  base::Context ctx = base::Context::Background();

  std::string Repo(const std::string& sub) { return "cloud://7/" + sub; }
  std::string Dir(const std::string& sub) { return cloud::RepoCacheDir(tmp.path().string(), Repo(sub)); }
  cloud::testing::FakeBackend& Backend(const std::string& sub) {
    // One backend is kept per repository, so stores opened one after another share its call counts
    // and injected failures. That is why the tests mostly compare counts with a value taken just
    // before.
    auto& b = backends[sub];
    if (!b) b = std::make_shared<cloud::testing::FakeBackend>(objects, sub);
    return *b;
  }
  std::unique_ptr<CachedCloudBlobStore> Open(const std::string& sub = "a") {
    // This call creates the map entry. Without it, backends[sub] below would insert a null pointer
    // and hand that to the store.
    Backend(sub);
    return std::make_unique<CachedCloudBlobStore>(std::make_unique<cloudstore::CloudBlobStore>(backends[sub], ""),
                                                  Dir(sub), Repo(sub), clock);
  }
  base::Json IndexFile(const std::string& sub = "a") {
    auto j = base::JsonParse(base::testing::ReadFileText(Dir(sub) + "/index.json"));
    return j.ok() ? *j : base::Json();
  }
};

TEST_F(CachedCloudBlobStoreTest, IndexFilesThatAreSetAside) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    bool warns;
  };
  const std::string h = H(1);
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false},
      {"empty object of another repository", "{}", true},
      {"not JSON", "{not json", true},
      {"another repository", R"({"version":1,"repoPath":"cloud://7/b","hashes":{")" + h + R"(":true}})", true},
      {"no repository (a per-backend index)", R"({"version":1,"repoPath":"","hashes":{")" + h + R"(":true}})", true},
      {"hashes of the wrong type", R"({"repoPath":"cloud://7/a","hashes":[1]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir("a"));
    if (c.file) WriteText(Dir("a") + "/index.json", *c.file);
    // The backend does hold the blob, so a store that asked it would answer "present". A false
    // answer below with an unchanged call count can therefore come only from the empty index.
    Backend("a").SetObject(BlobKey(h), "x");
    auto s = Open();
    base::testing::CaptureLog log;
    ASSERT_TRUE(s->LoadIndex().ok());
    EXPECT_EQ(log.Count("OMBREL cloud index corrupt, rebuilding"), c.warns ? 1u : 0u);
    EXPECT_EQ(s->IndexHashCount(), 0u);
    // An empty held index answers "absent" without a request.
    const int before = Backend("a").Calls("exists");
    EXPECT_FALSE(*s->Exists(ctx, h));
    EXPECT_EQ(Backend("a").Calls("exists"), before);
  }
}

TEST_F(CachedCloudBlobStoreTest, IndexOfItsOwnRepositoryIsReadAndSavedPrivately) {
  {
    auto s = Open();
    // With no file yet this gives an empty held index. It has to come before the Put, since saving
    // writes nothing when no index is held.
    ASSERT_TRUE(s->LoadIndex().ok());
    ASSERT_TRUE(s->Put(ctx, H(1), base::AsBytes(std::string_view("one"))).ok());
    ASSERT_TRUE(s->Close().ok());
  }
  const base::Json j = IndexFile();
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["repoPath"], "cloud://7/a");
  EXPECT_TRUE(j["hashes"].contains(H(1)));
  // With nothing pending, the file has no such key at all rather than an empty list.
  EXPECT_FALSE(j.contains("pending"));
  EXPECT_EQ(ModeOf(Dir("a") + "/index.json"), 0600u);
  EXPECT_EQ(ModeOf(Dir("a")), 0700u);
  EXPECT_EQ(ModeOf(Dir("a") + "/qz/" + H(1).substr(0, 2)), 0700u);
  // The cached copy lies under qz, in a folder named by the first two hex digits of the hash, and
  // both the folder and the file carry the private modes.
  EXPECT_EQ(ModeOf(Dir("a") + "/qz/" + H(1).substr(0, 2) + "/" + H(1) + ".qz"), 0600u);

  auto again = Open();
  ASSERT_TRUE(again->LoadIndex().ok());
  EXPECT_EQ(again->IndexHashCount(), 1u);
  const int before = Backend("a").Calls("exists");
  EXPECT_TRUE(*again->Exists(ctx, H(1)));
  EXPECT_EQ(Backend("a").Calls("exists"), before);
}

TEST_F(CachedCloudBlobStoreTest, TwoRepositoriesOnOneBackendKeepTheirOwnIndex) {
  auto a = Open("a");
  ASSERT_TRUE(a->LoadIndex().ok());
  ASSERT_TRUE(a->Put(ctx, H(1), base::AsBytes(std::string_view("one"))).ok());
  ASSERT_TRUE(a->Close().ok());

  auto b = Open("b");
  ASSERT_TRUE(b->LoadIndex().ok());
  // The index that "a" saved holds H(1), yet "b" starts empty, because each repository path leads
  // to its own cache folder.
  EXPECT_EQ(b->IndexHashCount(), 0u);
  EXPECT_FALSE(*b->Exists(ctx, H(1)));
  ASSERT_TRUE(b->Put(ctx, H(1), base::AsBytes(std::string_view("one"))).ok());
  // The same hash already exists under the base path of "a"; "b" still needs an object of its own,
  // and this shows that it was uploaded.
  EXPECT_TRUE(Backend("b").Object(BlobKey(H(1))).has_value());
  ASSERT_TRUE(b->Close().ok());
  EXPECT_NE(Dir("a"), Dir("b"));

  // Invalidating the backend reaches both repositories' indexes.
  cloud::InvalidateCloudCache(cloud::BackendCacheDir(tmp.path().string(), Repo("a")));
  // Only the path of "a" was passed in, but the folder invalidated is that of backend 7, which
  // both repositories share.
  EXPECT_FALSE(fs::exists(Dir("a") + "/index.json"));
  EXPECT_FALSE(fs::exists(Dir("b") + "/index.json"));
}

TEST_F(CachedCloudBlobStoreTest, AnIndexRebuiltFromTheListingAnswersAbsentAlone) {
  Backend("a").SetObject(BlobKey(H(1)), "one");
  {
    auto s = Open();
    ASSERT_TRUE(s->RebuildIndex(ctx).ok());
    const int before = Backend("a").Calls("exists");
    EXPECT_TRUE(*s->Exists(ctx, H(1)));
    EXPECT_FALSE(*s->Exists(ctx, H(2)));  // not listed: absent, no request
    EXPECT_EQ(Backend("a").Calls("exists"), before);
    ASSERT_TRUE(s->Close().ok());
  }
  // The same index read back from its file is not a listing of this run:
  // a hash outside it is asked of the backend.
  Backend("a").SetObject(BlobKey(H(2)), "two");
  auto s = Open();
  ASSERT_TRUE(s->LoadIndex().ok());
  const int before = Backend("a").Calls("exists");
  EXPECT_TRUE(*s->Exists(ctx, H(2)));
  // The file's index holds H(1) alone, so the question about H(2) costs exactly one request.
  EXPECT_EQ(Backend("a").Calls("exists"), before + 1);
}

TEST_F(CachedCloudBlobStoreTest, FailedUploadLeavesTheIndexAndIsSavedAtOnce) {
  auto s = Open();
  // The listing is taken before the object is set, so the index starts held and empty, and H(1)
  // can enter it only through the Put below.
  ASSERT_TRUE(s->RebuildIndex(ctx).ok());
  Backend("a").SetObject(BlobKey(H(1)), "one");
  ASSERT_TRUE(s->Put(ctx, H(1), base::AsBytes(std::string_view("one"))).ok());
  ASSERT_TRUE(s->FlushIndex().ok());
  EXPECT_TRUE(IndexFile()["hashes"].contains(H(1)));
  Backend("a").Fail("put", "", "AccessDenied");
  EXPECT_FALSE(s->Put(ctx, H(1), base::AsBytes(std::string_view("one"))).ok());
  // No FlushIndex or Close stands between the failed Put and this read, so the failed Put itself
  // must have rewritten the file.
  EXPECT_FALSE(IndexFile()["hashes"].contains(H(1)));
  EXPECT_EQ(s->IndexHashCount(), 0u);
}

TEST_F(CachedCloudBlobStoreTest, PendingHashesComeBackOnlyWithTheirCacheFile) {
  {
    auto s = Open();
    s->EnableDeferredMode();
    ASSERT_TRUE(s->LoadIndex().ok());
    ASSERT_TRUE(s->Put(ctx, H(1), base::AsBytes(std::string_view("one"))).ok());
    ASSERT_TRUE(s->Put(ctx, H(2), base::AsBytes(std::string_view("two"))).ok());
    // Nothing was uploaded, and nothing is taken as present.
    EXPECT_EQ(Backend("a").Calls("put"), 0);
    EXPECT_EQ(s->IndexHashCount(), 0u);
    ASSERT_TRUE(s->Close().ok());
  }
  const base::Json j = IndexFile();
  EXPECT_EQ(j["pending"].size(), 2u);
  EXPECT_TRUE(j["hashes"].empty());
  // A store opened only for its path names the cached copy of H(2). With that copy gone the
  // pending entry has no bytes left to upload, so the next load has to drop it.
  fs::remove(Open()->blobCachePath(H(2)));

  auto s = Open();
  ASSERT_TRUE(s->LoadIndex().ok());
  EXPECT_EQ(s->PendingHashes(), std::vector<std::string>{H(1)});
  // While a blob is pending the blob cache stays.
  base::testing::CaptureLog log;
  ASSERT_TRUE(s->CleanupBlobCache().ok());
  EXPECT_EQ(log.Count("cleanup skipped, pending uploads exist"), 1u);
  EXPECT_TRUE(fs::exists(s->blobCachePath(H(1))));

  // A failed upload stays pending and out of the index; a later one clears.
  Backend("a").Fail("put", "", "AccessDenied");
  // This store was not switched to deferred mode; what it uploads here is the pending list that
  // came back from the file.
  EXPECT_FALSE(s->UploadPending(ctx).ok());
  EXPECT_EQ(s->PendingHashes().size(), 1u);
  EXPECT_EQ(s->IndexHashCount(), 0u);
  Backend("a").ClearFailures();
  ASSERT_TRUE(s->UploadPending(ctx).ok());
  EXPECT_TRUE(s->PendingHashes().empty());
  EXPECT_EQ(Backend("a").Object(BlobKey(H(1))), "one");
  EXPECT_EQ(s->IndexHashCount(), 1u);
  // With the pending list now empty the cleanup goes ahead, and it removes the whole qz folder,
  // not just single blobs.
  ASSERT_TRUE(s->CleanupBlobCache().ok());
  EXPECT_FALSE(fs::exists(Dir("a") + "/qz"));
}

TEST_F(CachedCloudBlobStoreTest, NetworkDownWaitsInFiveSecondStepsAndGivesUpOnCancel) {
  auto s = Open();
  // The test rests on this message counting as transient. Checking it first makes a change in the
  // retry rules fail here instead of leaving the steps below waiting for a sleep that does not
  // come.
  ASSERT_TRUE(cloud::IsRetryableError(base::Error("connection refused")));
  Backend("a").Fail("put", "", "connection refused");
  // The fake clock stands still meanwhile, so the three failures fall well within 30 s of each
  // other and mark the network down.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s->Put(ctx, H(i), base::AsBytes(std::string_view("x"))).ok());
  Backend("a").ClearFailures();
  const int putsBefore = Backend("a").Calls("put");

  // Down: the next upload waits on the clock, step by step, and goes on once
  // 30 s have passed since the last failure.
  auto done = std::async(std::launch::async, [&] { return s->Put(ctx, H(9), base::AsBytes(std::string_view("x"))); });
  // Six steps of 5 s add up to the 30 s of kNetDownFor. Each step first waits until the upload
  // sleeps on the clock, because time advanced before the sleep began would not count towards it
  // and the upload would stay blocked.
  for (int step = 0; step < 6; ++step) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(Backend("a").Calls("put"), putsBefore);
    clock->Advance(std::chrono::seconds(5));
  }
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(Backend("a").Calls("put"), putsBefore + 1);

  // Down again, and the wait is cancelled: the upload fails at once.
  Backend("a").Fail("exists", "", "connection refused");
  // No index settles these hashes, so the questions reach the backend, and three failed Exists
  // calls mark the network down just as failed uploads do.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s->Exists(ctx, H(20 + i)).ok());
  auto [cctx, cancel] = base::WithCancel(ctx);
  auto failed =
      std::async(std::launch::async, [&, c = cctx] { return s->Put(c, H(30), base::AsBytes(std::string_view("x"))); });
  // Cancelling only once the upload is asleep makes sure the cancel ends the wait and is not
  // merely noticed on entry.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  cancel();
  // The clock is not advanced here, so the future can only become ready because the cancel broke
  // the sleep.
  const base::Status st = failed.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cloud backend unreachable (cached), skipping upload for " + H(30).substr(0, 8));
  EXPECT_EQ(Backend("a").Calls("put"), putsBefore + 1);
}

TEST_F(CachedCloudBlobStoreTest, ValidationSamplesAndClearsOnAnyMiss) {
  struct Case {
    std::string name;
    int hashes;
    int missing;
    bool apiError;
    int wantExists;
    size_t wantCount;  // afterwards
  };
  // With 1000 hashes the sample stops at kValidateSample, 20 requests. With one of 5 missing all 5
  // are still asked, and then the index is emptied. In the last case four answers are "absent" and
  // the fifth is an error, and the error wins: the count stays 5.
  const std::vector<Case> cases = {
      {"5 present", 5, 0, false, 5, 5},
      {"1000 present", 1000, 0, false, 20, 1000},
      {"one of 5 missing", 5, 1, false, 5, 0},
      {"all missing but an API error", 5, 4, true, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir("a"));
    objects->objects.clear();
    for (int i = 0; i < c.hashes; ++i) Backend("a").SetObject(BlobKey(H(i)), "x");
    auto s = Open();
    ASSERT_TRUE(s->RebuildIndex(ctx).ok());
    ASSERT_EQ(s->IndexHashCount(), static_cast<size_t>(c.hashes));
    // The blobs are deleted through the backend, past the store, so the index goes on holding
    // hashes that no longer exist.
    for (int i = 0; i < c.missing; ++i) (void)Backend("a").Delete(ctx, BlobKey(H(i)));
    // The failing key is the last hash, H(4) here, which is the one the loop above did not delete.
    if (c.apiError) Backend("a").Fail("exists", BlobKey(H(c.hashes - 1)), "InternalError");
    const int before = Backend("a").Calls("exists");
    base::testing::CaptureLog log;
    ASSERT_TRUE(s->ValidateIndex(ctx).ok());
    EXPECT_EQ(log.Count("clearing entire index"), c.wantCount == 0 ? 1u : 0u);
    EXPECT_EQ(Backend("a").Calls("exists") - before, c.wantExists);
    EXPECT_EQ(s->IndexHashCount(), c.wantCount);
    Backend("a").ClearFailures();
  }
}

TEST_F(CachedCloudBlobStoreTest, ValidationEndsWithTheContextAndChangesNothing) {
  for (int i = 0; i < 3; ++i) Backend("a").SetObject(BlobKey(H(i)), "x");
  auto s = Open();
  ASSERT_TRUE(s->RebuildIndex(ctx).ok());
  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  Backend("a").Fail("exists", "", "context canceled");
  EXPECT_FALSE(s->ValidateIndex(cctx).ok());
  EXPECT_EQ(s->IndexHashCount(), 3u);
  // The first failed request under a cancelled context ends the validation, although three hashes
  // are indexed. The plain count works because the backend is new in this test and the rebuild
  // uses the listing, not exists calls.
  EXPECT_EQ(Backend("a").Calls("exists"), 1);
}

TEST_F(CachedCloudBlobStoreTest, ShortStreamLeavesNoFile) {
  auto s = Open();
  ombrel::simple::testing::StringSource src(std::string(99, 'x'));
  const base::Status st = s->PutStream(ctx, H(1), src, 100);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cache write: short stream, wrote 99 bytes, want 100");
  // The shard folder itself outlives the failed write; what must not remain is an entry in it, a
  // partly written file under another name included.
  for (const auto& e : fs::directory_iterator(fs::path(s->blobCachePath(H(1))).parent_path())) {
    ADD_FAILURE() << "left behind: " << e.path();
  }
  EXPECT_FALSE(fs::exists(s->blobCachePath(H(1))));
  // The upload starts from the finished cache file, so a stream that ends short never reaches the
  // backend.
  EXPECT_EQ(Backend("a").Calls("put"), 0);
  // Both 0 and -1 switch the length check off, and the 99 bytes go through as they are.
  for (int64_t size : {int64_t{0}, int64_t{-1}}) {
    ombrel::simple::testing::StringSource any(std::string(99, 'y'));
    EXPECT_TRUE(s->PutStream(ctx, H(2), any, size).ok());
  }
  EXPECT_EQ(Backend("a").Object(BlobKey(H(2))), std::string(99, 'y'));
}

// A source that gives its first half, then waits at a gate before the rest.
class GatedSource : public ombrel::simple::ByteSource {
 public:
  GatedSource(std::string s, std::shared_future<void> gate, std::promise<void>* halfway)
      : s_(std::move(s)), gate_(std::move(gate)), halfway_(halfway) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    // The signal is given at the start of the read after the first half, when the caller has
    // already received that half. The pointer is cleared because setting a promise twice throws.
    if (pos_ == s_.size() / 2 && halfway_) {
      halfway_->set_value();
      halfway_ = nullptr;
      gate_.wait();
    }
    // Capping a read at the midpoint makes sure pos_ lands on it exactly; a larger read could step
    // over it and the gate would never be reached. For the 3 MiB used below the stop is at byte
    // 1572864. Past the last byte n is 0, which ends the stream.
    const size_t end = pos_ < s_.size() / 2 ? s_.size() / 2 : s_.size();
    const size_t n = std::min(out.size(), end - pos_);
    std::memcpy(out.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
  std::shared_future<void> gate_;
  std::promise<void>* halfway_;
};

TEST_F(CachedCloudBlobStoreTest, ConcurrentStreamsOfOneHashEachKeepTheirFile) {
  // The first writer stops halfway; the second writes the same blob whole
  // meanwhile. Neither truncates the other's file.
  auto s = Open();
  const std::string content(3 << 20, 'q');
  std::promise<void> open, halfway;
  GatedSource first(content, open.get_future().share(), &halfway);
  base::Status firstDone;
  std::thread t([&] { firstDone = s->PutStream(ctx, H(5), first, static_cast<int64_t>(content.size())); });
  halfway.get_future().wait();
  ombrel::simple::testing::StringSource second(content, 1 << 20);
  // The whole second write runs while the first is held at the gate. EXPECT rather than ASSERT
  // matters here: an early return would skip the release and the join, and destroying a joinable
  // thread ends the program.
  EXPECT_TRUE(s->PutStream(ctx, H(5), second, static_cast<int64_t>(content.size())).ok());
  open.set_value();
  // The thread writes firstDone, so it may be read only after the join.
  t.join();
  EXPECT_TRUE(firstDone.ok()) << firstDone.message();
  EXPECT_EQ(base::testing::ReadFileText(s->blobCachePath(H(5))), content);
  EXPECT_EQ(Backend("a").Object(BlobKey(H(5))), content);
}

TEST_F(CachedCloudBlobStoreTest, EvictBeforeLoadAndDelete) {
  for (int i = 0; i < 3; ++i) Backend("a").SetObject(BlobKey(H(i)), "x");
  // The rebuild also saves, so this short-lived store leaves an index file with three hashes for
  // the next ones.
  ASSERT_TRUE(Open()->RebuildIndex(ctx).ok());
  auto s = Open();
  // Nothing is loaded yet, so the eviction first reads the three hashes from the file, drops H(0)
  // and saves two. The fresh store below confirms that the file was written.
  s->EvictFromIndex({H(0)});
  EXPECT_EQ(s->IndexHashCount(), 2u);
  auto fresh = Open();
  ASSERT_TRUE(fresh->LoadIndex().ok());
  EXPECT_EQ(fresh->IndexHashCount(), 2u);
  ASSERT_TRUE(fresh->Delete(ctx, H(1)).ok());
  EXPECT_EQ(fresh->IndexHashCount(), 1u);
  const int before = Backend("a").Calls("exists");
  EXPECT_FALSE(*fresh->Exists(ctx, H(1)));
  // H(2) is still indexed and the index came from the file, so it is neither empty nor a listing
  // of this run, and an unknown hash costs one request.
  EXPECT_EQ(Backend("a").Calls("exists"), before + 1);
}

TEST_F(CachedCloudBlobStoreTest, CloseReturnsTheBackendErrorFirst) {
  auto s = Open();
  ASSERT_TRUE(s->LoadIndex().ok());
  fs::create_directories(Dir("a"));
  // Without write permission an ordinary user cannot save the index here, so Close meets two
  // errors and has to choose. The folder is created first because setting permissions on a missing
  // path throws.
  fs::permissions(Dir("a"), fs::perms::owner_read | fs::perms::owner_exec);
  Backend("a").Fail("close", "", "close failed");
  const base::Status st = s->Close();
  // The permissions are restored before the assertions, since a failing ASSERT returns at once and
  // would leave a folder that cannot be emptied.
  fs::permissions(Dir("a"), fs::perms::owner_all);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "close failed");
  Backend("a").ClearFailures();
  // This store holds no index, so Close has nothing to save and succeeds.
  EXPECT_TRUE(Open()->Close().ok());
}

}  // namespace
}  // namespace tarnel::cloudstore_test
