// The blob operations of the cloud store over the in-memory backend, in both
// listing depths (every object under a prefix, as S3; one level with folder
// entries, as SFTP), and the engine's blob-store contract on them.
#include "pkg/infra/cloudstore/cloud_blob_store.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "ombrel-core/ratelimit/limiter.h"
#include "ombrel-core/simple/testing/blob_store_contract.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/cloud/s3.h"

// Outside the store's namespace: the fixture has the store's name.
namespace tarnel::cloudstore_test {
namespace {

using ombrel::simple::ErrBlobNotFound;
using ombrel::simple::ErrBlobStorePermissionDenied;
using ombrel::simple::ErrInvalidBlobHash;
using ombrel::simple::KeyOf;

// The contract kinds: one fake store per folder root, under the prefix
// "repo/", so that two stores over one root see the same records.
template <bool OneLevel>
struct FakeCloudKind {
  static std::shared_ptr<ombrel::simple::SimpleBlobStore> Open(const std::string& root) {
    auto backend = std::make_shared<cloud::testing::FakeBackend>(cloud::testing::FakeStoreNamed(root), "");
    backend->oneLevelListing = OneLevel;
    return std::make_shared<cloudstore::CloudBlobStore>(backend, "repo/");
  }
  static ombrel::simple::testing::BlobStoreTraits Traits() {
    ombrel::simple::testing::BlobStoreTraits t;
    t.putUploadsAgain = true;
    t.streamErrorPrefix = "read blob stream: ";
    t.listsModTimes = false;  // the fake keeps no times
    return t;
  }
};
[[maybe_unused]] const bool kFakeCloud =
    ombrel::simple::testing::RegisterBlobStoreContract<FakeCloudKind<false>>("CloudFake");
[[maybe_unused]] const bool kFakeCloudOneLevel =
    ombrel::simple::testing::RegisterBlobStoreContract<FakeCloudKind<true>>("CloudFakeOneLevel");

class CloudBlobStore : public ::testing::TestWithParam<bool> {
 protected:
  CloudBlobStore() : backend(std::make_shared<cloud::testing::FakeBackend>()) { backend->oneLevelListing = GetParam(); }
  cloudstore::CloudBlobStore Store(const std::string& prefix = "") {
    return cloudstore::CloudBlobStore(backend, prefix);
  }
  int Requests() {
    int n = 0;
    for (const char* op : {"put", "get", "delete", "exists", "list"}) n += backend->Calls(op);
    return n;
  }
  base::Context ctx = base::Context::Background();
  std::shared_ptr<cloud::testing::FakeBackend> backend;
};

TEST_P(CloudBlobStore, EveryOperationRefusesABadHashBeforeAnyRequest) {
  auto store = Store();
  const std::string bad[] = {std::string(63, 'a'),         std::string(64, 'A'),
                             "../" + std::string(61, 'a'), "ab/../../" + std::string(55, 'a'),
                             std::string(2, 'a'),          ""};
  for (const auto& h : bad) {
    ombrel::simple::testing::StringSource src("x");
    EXPECT_EQ(store.Put(ctx, h, base::AsBytes("x")).message(), ErrInvalidBlobHash.message()) << h;
    EXPECT_EQ(store.PutStream(ctx, h, src, 1).message(), ErrInvalidBlobHash.message()) << h;
    EXPECT_EQ(src.reads, 0);
    EXPECT_TRUE(base::Is(store.Get(ctx, h), ErrInvalidBlobHash)) << h;
    EXPECT_TRUE(base::Is(store.GetStream(ctx, h), ErrInvalidBlobHash)) << h;
    EXPECT_TRUE(base::Is(store.Exists(ctx, h), ErrInvalidBlobHash)) << h;
    EXPECT_EQ(store.Delete(ctx, h).message(), ErrInvalidBlobHash.message()) << h;
  }
  EXPECT_EQ(Requests(), 0);
  EXPECT_TRUE(backend->Keys().empty());
}

TEST_P(CloudBlobStore, KeysLieUnderThePrefixAndListingsReadThemBack) {
  auto store = Store("repo/");
  const std::string h = KeyOf('1', "ab");
  ASSERT_TRUE(store.Put(ctx, h, base::AsBytes("record")).ok());
  EXPECT_EQ(backend->Keys(), std::vector<std::string>{"repo/qz/ab/" + h + ".qz"});
  EXPECT_EQ(*store.List(ctx, ""), std::vector<std::string>{h});
  EXPECT_EQ(*store.List(ctx, "ab"), std::vector<std::string>{h});
  EXPECT_EQ(*store.List(ctx, "a"), std::vector<std::string>{h});
  EXPECT_TRUE(store.List(ctx, "ac")->empty());
  EXPECT_EQ(base::AsString(*store.Get(ctx, h)), "record");
  EXPECT_TRUE(*store.Exists(ctx, h));
  // A declared size far above what the stream holds allocates nothing for
  // it and uploads nothing.
  ombrel::simple::testing::StringSource shortSrc("abc");
  EXPECT_EQ(store.PutStream(ctx, KeyOf('2'), shortSrc, int64_t{1} << 40).message(),
            "read blob stream: reader ended after 3 bytes, declared 1099511627776");
  EXPECT_EQ(backend->Calls("put"), 1);
}

TEST_P(CloudBlobStore, ListingsTakeOnlyValidHashesAtTheirOwnKeyInHashOrder) {
  auto store = Store();
  const std::string a = KeyOf('9', "ab"), b = KeyOf('1', "ab"), c = KeyOf('0', "cd");
  // Not blobs: a folder marker, an object directly in qz/, 63 characters, upper
  // case, a hash in another hash's shard, a nested key, metadata.
  backend->SetObject("qz/ab/", "");
  backend->SetObject("qz/" + a + ".qz", "x");
  backend->SetObject("qz/ab/" + std::string(63, 'a') + ".qz", "x");
  backend->SetObject("qz/ab/" + std::string("AB") + std::string(62, 'C') + ".qz", "x");
  backend->SetObject("qz/cd/" + a + ".qz", "x");
  backend->SetObject("qz/ab/x/" + a + ".qz", "x");
  backend->SetObject(".tarnel-backup/manifests/d1/1/1_d1.json.zst", "x");
  // Blobs, out of order, one without ".qz".
  backend->SetObject("qz/cd/" + c + ".qz", "ccc");
  backend->SetObject("qz/ab/" + a + ".qz", "aaaa");
  backend->SetObject("qz/ab/" + b, "b");
  auto list = store.List(ctx, "");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (std::vector<std::string>{b, a, c}));
  auto infos = store.ListWithModTime(ctx, "");
  ASSERT_TRUE(infos.ok());
  ASSERT_EQ(infos->size(), 3u);
  EXPECT_EQ((*infos)[0].Hash, b);
  EXPECT_EQ((*infos)[1].Size, 4);
  EXPECT_EQ((*infos)[2].Hash, c);
  EXPECT_EQ((*infos)[2].Size, 3);
}

TEST_P(CloudBlobStore, ListingFailuresComeBackUnchanged) {
  auto store = Store();
  backend->SetObject("qz/ab/" + KeyOf('1', "ab") + ".qz", "x");
  // The blob folder itself, and (one-level) the shard folder below it.
  backend->Fail("list", GetParam() ? "qz/ab/" : "qz/", "connection reset by peer");
  EXPECT_EQ(store.List(ctx, "").error().message(), "connection reset by peer");
  EXPECT_EQ(store.ListWithModTime(ctx, "").error().message(), "connection reset by peer");
}

TEST_P(CloudBlobStore, DeleteTreatsAbsenceAsDoneAndPassesObjectLockThrough) {
  auto store = Store();
  const std::string h = KeyOf('4', "40");  // "404" sits in the key and so in error texts
  const std::string key = "qz/40/" + h + ".qz";
  EXPECT_TRUE(store.Delete(ctx, h).ok());

  struct Case {
    std::string backendError;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"object not found: " + key, true, ""},
      {"https response error StatusCode: 404", true, ""},
      // The hash holds "404" but no whole number does: a real failure.
      {"delete " + key + ": connection refused", false,
       "delete blob " + h + ": transient blob store failure: delete " + key + ": connection refused"},
      {"delete " + key + ": quota exhausted", false, "delete blob " + h + ": delete " + key + ": quota exhausted"},
  };
  for (const auto& c : cases) {
    backend->SetObject(key, "x");
    backend->Fail("delete", key, c.backendError);
    base::Status st = store.Delete(ctx, h);
    EXPECT_EQ(st.ok(), c.ok) << c.backendError;
    EXPECT_EQ(st.message(), c.want) << c.backendError;
    backend->ClearFailures();
  }
  // The sentinel itself, found by identity through the backend's wrapping.
  class LockedBackend : public cloud::testing::FakeBackend {
   public:
    base::Status Delete(const base::Context&, const std::string&) override {
      return base::Error::Wrap("all 4 attempts failed, last error", base::Error(cloud::ErrObjectLocked));
    }
  };
  cloudstore::CloudBlobStore locked(std::make_shared<LockedBackend>(), "");
  base::Status st = locked.Delete(ctx, h);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), &cloud::ErrObjectLocked);
}

TEST_P(CloudBlobStore, BackendFailuresAreClassifiedPerOperation) {
  auto store = Store();
  const std::string h = KeyOf('7', "77");
  const std::string key = "qz/77/" + h + ".qz";
  backend->Fail("get", key, "AccessDenied: no read right");
  backend->Fail("exists", key, "i/o timeout");
  backend->Fail("put", key, "Forbidden");
  auto got = store.Get(ctx, h);
  EXPECT_TRUE(base::Is(got, ErrBlobStorePermissionDenied));
  EXPECT_EQ(got.error().message(), "get blob " + h + ": blob store permission denied: AccessDenied: no read right");
  auto stream = store.GetStream(ctx, h);
  EXPECT_EQ(stream.error().message().rfind("open blob " + h + ": ", 0), 0u);
  auto ex = store.Exists(ctx, h);
  EXPECT_TRUE(base::Is(ex, ombrel::simple::ErrBlobTransient));
  EXPECT_EQ(store.Put(ctx, h, base::AsBytes("x")).message(),
            "put blob " + h + ": blob store permission denied: Forbidden");
  ombrel::simple::testing::StringSource src("x");
  EXPECT_EQ(store.PutStream(ctx, h, src, 1).message(),
            "put-stream blob " + h + ": blob store permission denied: Forbidden");
  backend->ClearFailures();
  EXPECT_TRUE(base::Is(store.Get(ctx, h), ErrBlobNotFound));
  EXPECT_FALSE(*store.Exists(ctx, h));
}

TEST_P(CloudBlobStore, OnlyBlobPutsWaitOnTheLimiterAndACancelledWaitSendsNothing) {
  auto store = Store();
  // 1000 bytes a second with its burst spent: a 100 kB blob waits.
  auto limiter = ombrel::ratelimit::NewLimiter(1000);
  ASSERT_TRUE(limiter->WaitN(ctx, limiter->Available()).ok());
  store.SetUploadLimiter(limiter);
  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  const std::string big(100000, 'x');
  base::Status st = store.Put(cctx, KeyOf('1'), base::AsBytes(big));
  EXPECT_EQ(st.message(), "upload rate limit: context canceled");
  EXPECT_TRUE(base::Is(st, base::ErrCanceled));
  ombrel::simple::testing::StringSource src(big, 100000);
  EXPECT_EQ(store.PutStream(cctx, KeyOf('2'), src, 100000).message(), "upload rate limit: context canceled");
  EXPECT_EQ(backend->Calls("put"), 0);

  // Metadata never waits, even on an ended context's limiter.
  ombrel::simple::SourceRegistry reg;
  reg.CloudID = "d1/1";
  EXPECT_TRUE(store.UploadSourceRegistry(ctx, reg).ok());
  store.UploadAliveSummary(ctx, {KeyOf('a')});
  EXPECT_EQ(backend->Calls("put"), 2);
}

INSTANTIATE_TEST_SUITE_P(Listing, CloudBlobStore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneLevel" : "Recursive"; });

}  // namespace
}  // namespace tarnel::cloudstore_test
