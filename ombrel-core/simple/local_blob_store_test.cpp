#include "ombrel-core/simple/local_blob_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/testing/blob_key_test_util.h"
#include "ombrel-core/simple/testing/faulty_blob_env.h"
#include "ombrel-core/simple/testing/faulty_dir_reader.h"
#include "pkg/base/format.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

namespace fs = std::filesystem;

class LocalStoreTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"blobstore-test"};
  void SetUp() override {
    root_ = tmp_.path().string();
    store_ = NewLocalBlobStore(root_);
  }
  std::vector<std::string> FilesUnder(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    return out;
  }
  base::Context ctx_ = base::Context::Background();
  std::string root_;
  std::shared_ptr<LocalBlobStore> store_;
};

TEST_F(LocalStoreTest, PutGetStreamExistsDelete) {
  const std::string key = KeyOf('a', "0f");
  EXPECT_EQ(store_->BlobPath(key), root_ + "/qz/0f/" + key + ".qz");
  EXPECT_FALSE(*store_->Exists(ctx_, key));
  ASSERT_TRUE(store_->Put(ctx_, key, base::AsBytes("record bytes")).ok());
  EXPECT_TRUE(*store_->Exists(ctx_, key));
  EXPECT_EQ(base::AsString(*store_->Get(ctx_, key)), "record bytes");
  auto rd = *store_->GetStream(ctx_, key);
  uint8_t buf[64];
  size_t n = *rd->Read(buf);
  EXPECT_EQ(std::string(buf, buf + n), "record bytes");
  EXPECT_TRUE(rd->Close().ok());
  EXPECT_EQ(FilesUnder(root_ + "/qz"), std::vector<std::string>{key + ".qz"});

  ASSERT_TRUE(store_->Delete(ctx_, key).ok());
  EXPECT_FALSE(*store_->Exists(ctx_, key));
  EXPECT_TRUE(store_->Delete(ctx_, key).ok());
  auto g = store_->Get(ctx_, key);
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(base::Is(g.error(), ErrBlobNotFound));
  EXPECT_EQ(g.error().message().rfind("get blob " + key + ": blob not found: ", 0), 0u) << g.error().message();
  auto o = store_->GetStream(ctx_, key);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(base::Is(o.error(), ErrBlobNotFound));
  EXPECT_EQ(o.error().message().rfind("open blob " + key, 0), 0u);
}

TEST_F(LocalStoreTest, PutOfPresentKeyKeepsOldFile) {
  const std::string key = KeyOf('b');
  ASSERT_TRUE(store_->Put(ctx_, key, base::AsBytes("old")).ok());
  struct stat before {};
  ::stat(store_->BlobPath(key).c_str(), &before);
  // A fresh store object (empty cache) also sees the file and writes nothing.
  auto other = NewLocalBlobStore(root_);
  ASSERT_TRUE(other->Put(ctx_, key, base::AsBytes("new content")).ok());
  ASSERT_TRUE(store_->Put(ctx_, key, base::AsBytes("newer")).ok());
  EXPECT_EQ(base::AsString(*other->Get(ctx_, key)), "old");
  struct stat after {};
  ::stat(store_->BlobPath(key).c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(FilesUnder(root_ + "/qz").size(), 1u);
}

TEST_F(LocalStoreTest, BadKeysHaveNoPathAndTouchNoFile) {
  const std::string bad[] = {std::string(64, 'A'), std::string(63, 'a'), std::string(63, 'a') + "g",
                             std::string(65, 'a'), ""};
  for (const std::string& k : bad) {
    EXPECT_EQ(store_->BlobPath(k), "");
    EXPECT_TRUE(base::Is(store_->Put(ctx_, k, base::AsBytes("x")), ErrInvalidBlobHash));
  }
  EXPECT_FALSE(fs::exists(root_ + "/qz"));
}

TEST_F(LocalStoreTest, ListingsSkipNoiseAndWarmCacheTakesEveryRecord) {
  const std::vector<std::string> keys = {KeyOf('1', "a0"), KeyOf('3', "ab"), KeyOf('4', "ab"), KeyOf('5', "b1")};
  for (const auto& k : keys) ASSERT_TRUE(store_->Put(ctx_, k, base::AsBytes(k.substr(60))).ok());
  // Names that are never records: a temporary file, stems that are not
  // keys, a file beside the shards, and a shard not named after its keys.
  std::ofstream(root_ + "/qz/ab/" + KeyOf('6', "ab") + ".qz." + base::NewUUID() + ".tmp") << "partial";
  std::ofstream(root_ + "/qz/ab/notakey.qz") << "x";
  std::ofstream(root_ + "/qz/ab/" + std::string(64, 'F') + ".qz") << "x";
  std::ofstream(root_ + "/qz/stray.qz") << "x";
  fs::create_directories(root_ + "/qz/zz");
  std::ofstream(root_ + "/qz/zz/" + KeyOf('7', "c0") + ".qz") << "moved";
  const std::vector<std::string> all = {keys[0], keys[1], keys[2], keys[3], KeyOf('7', "c0")};
  EXPECT_EQ(*store_->List(ctx_, ""), all);
  EXPECT_EQ(store_->ListWithModTime(ctx_, "")->size(), all.size());
  EXPECT_EQ(*store_->List(ctx_, "c"), std::vector<std::string>{}) << "the shard name selects, not the key";

  // A fresh object warmed from the listing knows every record.
  auto fresh = NewLocalBlobStore(root_);
  ASSERT_TRUE(fresh->WarmExistsCache(ctx_).ok());
  fs::remove(fresh->BlobPath(keys[0]));  // deleted by someone else: still cached
  EXPECT_TRUE(*fresh->Exists(ctx_, keys[0]));
  auto batch = *fresh->ExistsBatch(ctx_, {keys[0], keys[3], KeyOf('9')});
  EXPECT_TRUE(batch[keys[0]]);
  EXPECT_TRUE(batch[keys[3]]);
  EXPECT_EQ(batch.count(KeyOf('9')), 0u);
}

TEST(BlobErrors, Classification) {
  base::Error notFound = fsutil::PathError("stat", "/r/qz/aa/x", ENOENT);
  base::Error denied = fsutil::PathError("stat", "/r/qz/aa/x", EACCES);
  base::Error io = fsutil::PathError("stat", "/r/qz/aa/x", EIO);
  EXPECT_TRUE(ClassifyPathError("get", "h", base::Status()).ok());
  EXPECT_TRUE(classifyOSError("get", "h", base::Status()).ok());

  base::Status a = ClassifyPathError("exists", "h", notFound);
  EXPECT_TRUE(base::Is(a, ErrBlobNotFound));
  EXPECT_TRUE(base::Is(a, fsutil::ErrNotExist));
  EXPECT_EQ(a.message(), "exists blob h: blob not found: stat /r/qz/aa/x: no such file or directory");
  base::Status b = ClassifyPathError("exists-batch", "h", denied);
  EXPECT_TRUE(base::Is(b, ErrBlobStorePermissionDenied));
  EXPECT_EQ(b.message(), "exists-batch blob h: blob store permission denied: stat /r/qz/aa/x: permission denied");
  base::Status c = ClassifyPathError("exists", "h", io);
  EXPECT_FALSE(base::Is(c, ErrBlobNotFound) || base::Is(c, ErrBlobStorePermissionDenied));
  EXPECT_EQ(fsutil::ErrnoOf(c.error()), EIO);

  EXPECT_TRUE(base::Is(classifyOSError("get", "h", notFound), ErrBlobNotFound));
  base::Status d = classifyOSError("get", "h", denied);
  EXPECT_FALSE(base::Is(d, ErrBlobStorePermissionDenied));
  EXPECT_EQ(d.message(), "get blob h: stat /r/qz/aa/x: permission denied");
}

TEST_F(LocalStoreTest, PermissionRefusedOnDisk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores file permissions";
  const std::string key = KeyOf('9', "cc");
  ASSERT_TRUE(store_->Put(ctx_, key, base::AsBytes("x")).ok());
  ::chmod((root_ + "/qz/cc").c_str(), 0);
  auto fresh = NewLocalBlobStore(root_);
  auto e = fresh->Exists(ctx_, key);
  auto g = fresh->Get(ctx_, key);
  ::chmod((root_ + "/qz/cc").c_str(), 0755);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(base::Is(e.error(), ErrBlobStorePermissionDenied));
  ASSERT_FALSE(g.ok());
  EXPECT_FALSE(base::Is(g.error(), ErrBlobStorePermissionDenied));
}

using testing::FaultyBlobEnv;
using Op = FaultyBlobEnv::Op;

std::vector<std::string> SyncedDirs(FaultyBlobEnv& env, size_t from = 0) {
  std::vector<std::string> out;
  auto log = env.Log();
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].first == Op::SyncDir) out.push_back(log[i].second);
  }
  return out;
}

// Puts flush their own files but no folder; the barrier flushes each folder
// that gained a name since the last barrier once, shards before the folders
// above them, and nothing when no put came in between.
TEST_F(LocalStoreTest, BarrierFlushesEachFolderThatReceivedARecordOnce) {
  auto env = std::make_shared<FaultyBlobEnv>();
  auto store = NewLocalBlobStore(root_, env);
  const std::string a1 = KeyOf('1', "aa"), a2 = KeyOf('2', "aa"), b1 = KeyOf('1', "bb");
  for (const auto& k : {a1, a2, b1}) ASSERT_TRUE(store->Put(ctx_, k, base::AsBytes("r")).ok());
  EXPECT_EQ(env->Count(Op::SyncFile), 3);
  EXPECT_EQ(env->Count(Op::SyncDir), 0);

  ASSERT_TRUE(store->SyncBarrier(ctx_).ok());
  EXPECT_EQ(SyncedDirs(*env), (std::vector<std::string>{root_ + "/qz/bb", root_ + "/qz/aa", root_ + "/qz", root_}));

  const size_t mark = env->Log().size();
  ASSERT_TRUE(store->SyncBarrier(ctx_).ok());
  ASSERT_TRUE(store->Put(ctx_, a1, base::AsBytes("r")).ok());  // present: nothing written
  ASSERT_TRUE(store->SyncBarrier(ctx_).ok());
  EXPECT_TRUE(SyncedDirs(*env, mark).empty());

  ASSERT_TRUE(store->Put(ctx_, KeyOf('3', "aa"), base::AsBytes("r")).ok());
  ASSERT_TRUE(store->SyncBarrier(ctx_).ok());
  EXPECT_EQ(SyncedDirs(*env, mark), std::vector<std::string>{root_ + "/qz/aa"});
  // A store whose puts are flushed together is found through SyncBlobStore.
  EXPECT_TRUE(SyncBlobStore(ctx_, store.get()).ok());
}

// A put whose flush, close or move fails leaves no record and no temporary
// file, and says that the record is not durable; a failed create or write
// is an ordinary put failure.
TEST_F(LocalStoreTest, FailedFileStepsLeaveNothingAndTellNonDurability) {
  struct Case {
    Op op;
    std::string text;
    bool notDurable;
  };
  const Case cases[] = {
      {Op::CreateFile, "create tmp blob: open ", false},     {Op::WriteAll, "write tmp blob: write ", false},
      {Op::SyncFile, "sync tmp blob: sync ", true},          {Op::CloseFile, "close tmp blob: close ", true},
      {Op::MoveNoReplace, "rename tmp blob: rename ", true},
  };
  char c = '1';
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto env = std::make_shared<FaultyBlobEnv>();
    auto store = NewLocalBlobStore(root_, env);
    const std::string key = KeyOf(c++, "dd");
    env->FailAt(k.op, 1);
    base::Status st = store->Put(ctx_, key, base::AsBytes("record"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().rfind(k.text, 0), 0u) << st.message();
    EXPECT_NE(st.message().find("input/output error"), std::string::npos) << st.message();
    EXPECT_EQ(base::Is(st, ErrBlobNotDurable), k.notDurable);
    EXPECT_FALSE(*NewLocalBlobStore(root_)->Exists(ctx_, key));
    EXPECT_FALSE(*store->Exists(ctx_, key));
    for (const auto& f : FilesUnder(root_ + "/qz")) EXPECT_FALSE(f.ends_with(".tmp")) << f;
  }
}

// A failed folder flush fails the barrier as not durable and is retried,
// with every folder it had not flushed, by the next barrier.
TEST_F(LocalStoreTest, FailedFolderFlushIsRetriedByTheNextBarrier) {
  auto env = std::make_shared<FaultyBlobEnv>();
  auto store = NewLocalBlobStore(root_, env);
  ASSERT_TRUE(store->Put(ctx_, KeyOf('1', "aa"), base::AsBytes("r")).ok());
  ASSERT_TRUE(store->Put(ctx_, KeyOf('1', "bb"), base::AsBytes("r")).ok());
  env->FailAt(Op::SyncDir, 2);  // qz/aa, after qz/bb went through
  base::Status st = store->SyncBarrier(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st, ErrBlobNotDurable));
  EXPECT_EQ(st.message().rfind("sync blob folder: fsync " + root_ + "/qz/aa", 0), 0u) << st.message();
  const size_t mark = env->Log().size();
  ASSERT_TRUE(store->SyncBarrier(ctx_).ok());
  EXPECT_EQ(SyncedDirs(*env, mark), (std::vector<std::string>{root_ + "/qz/aa", root_ + "/qz", root_}));
}

// Many shard folders are flushed together: each once, a failure in the
// midst of them names the first failed folder in reverse name order, the
// folders above are flushed only after every shard flush has ended (and not
// at all when one failed), and the next barrier flushes exactly what is left.
TEST_F(LocalStoreTest, BarrierOverManyShardsFlushesChildrenFirstAndKeepsWhatFailed) {
  class Watching : public FaultyBlobEnv {
   public:
    std::string root;
    std::set<std::string> failing;
    std::atomic<int> shardsInFlight{0};
    std::atomic<bool> parentWhileShard{false};
    base::Status SyncDir(const std::string& dir) override {
      const bool shard = dir.size() > root.size() + 4;  // <root>/qz/<kk>
      if (!shard && shardsInFlight.load() > 0) parentWhileShard = true;
      if (shard) ++shardsInFlight;
      base::Status st = FaultyBlobEnv::SyncDir(dir);
      if (failing.count(dir)) st = fsutil::PathError("fsync", dir, EIO);
      if (shard) --shardsInFlight;
      return st;
    }
  };
  auto env = std::make_shared<Watching>();
  env->root = root_;
  auto store = NewLocalBlobStore(root_, env);
  std::vector<std::string> shards;
  for (int i = 0; i < 48; ++i) {
    shards.push_back(base::Format("%02x", i));
    ASSERT_TRUE(store->Put(ctx_, KeyOf('5', shards.back()), base::AsBytes("r")).ok());
  }
  const std::string area = root_ + "/qz";

  // Every folder once, the shards before the area and the area before the
  // root, whatever order the shards took among themselves.
  ASSERT_TRUE(store->SyncBarrier(ctx_).ok());
  std::vector<std::string> synced = SyncedDirs(*env);
  ASSERT_EQ(synced.size(), shards.size() + 2);
  EXPECT_EQ(synced[shards.size()], area);
  EXPECT_EQ(synced.back(), root_);
  std::set<std::string> shardSet(synced.begin(), synced.end() - 2);
  EXPECT_EQ(shardSet.size(), shards.size());
  for (const auto& k : shards) EXPECT_EQ(shardSet.count(area + "/" + k), 1u) << k;
  EXPECT_FALSE(env->parentWhileShard.load());

  // A record in each shard, and in a new shard (whose name the area and the
  // root hold). Two shard flushes fail.
  for (const auto& k : shards) ASSERT_TRUE(store->Put(ctx_, KeyOf('6', k), base::AsBytes("r")).ok());
  ASSERT_TRUE(store->Put(ctx_, KeyOf('6', "fe"), base::AsBytes("r")).ok());
  env->failing = {area + "/07", area + "/1c"};
  size_t mark = env->Log().size();
  base::Status st = store->SyncBarrier(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st, ErrBlobNotDurable));
  EXPECT_EQ(st.message().rfind("sync blob folder: fsync " + area + "/1c", 0), 0u) << st.message();
  synced = SyncedDirs(*env, mark);
  EXPECT_EQ(synced.size(), shards.size() + 1);  // every shard tried, the area and the root not
  EXPECT_EQ(std::count(synced.begin(), synced.end(), area), 0);
  EXPECT_EQ(std::count(synced.begin(), synced.end(), root_), 0);
  EXPECT_FALSE(env->parentWhileShard.load());

  env->failing.clear();
  mark = env->Log().size();
  ASSERT_TRUE(store->SyncBarrier(ctx_).ok());
  EXPECT_EQ(SyncedDirs(*env, mark), (std::vector<std::string>{area + "/1c", area + "/07", area, root_}));
}

// The move never replaces a file: a record another writer placed under the
// final name meanwhile stays as it is, and the put succeeds without a
// temporary file left.
TEST_F(LocalStoreTest, MoveKeepsARecordPlacedMeanwhile) {
  class Racing : public FaultyBlobEnv {
   public:
    base::Status MoveNoReplace(const std::string& from, const std::string& to) override {
      std::ofstream(to, std::ios::binary) << "other writer";
      return FaultyBlobEnv::MoveNoReplace(from, to);
    }
  };
  auto store = NewLocalBlobStore(root_, std::make_shared<Racing>());
  const std::string key = KeyOf('e', "ee");
  ASSERT_TRUE(store->Put(ctx_, key, base::AsBytes("mine")).ok());
  EXPECT_EQ(base::AsString(*store->Get(ctx_, key)), "other writer");
  EXPECT_EQ(FilesUnder(root_ + "/qz"), std::vector<std::string>{key + ".qz"});
}

TEST_F(LocalStoreTest, FailedStatIsAnErrorForExistsAndAnUnknownTimeForListings) {
  auto env = std::make_shared<FaultyBlobEnv>();
  const std::string broken = KeyOf('b', "1a"), fine = KeyOf('c', "1a");
  ASSERT_TRUE(store_->Put(ctx_, broken, base::AsBytes("bb")).ok());
  ASSERT_TRUE(store_->Put(ctx_, fine, base::AsBytes("ccc")).ok());
  const std::string path = store_->BlobPath(broken);
  env->FailWhere(Op::Stat, [path](const std::string& p) { return p == path; });
  auto store = NewLocalBlobStore(root_, env);  // nothing cached as present

  auto e = store->Exists(ctx_, broken);
  ASSERT_FALSE(e.ok()) << "a failed stat is no answer, not an absence";
  EXPECT_EQ(fsutil::ErrnoOf(e.error()), EIO);
  EXPECT_TRUE(*store->Exists(ctx_, fine));
  auto listed = store->ListWithModTime(ctx_, "");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& b : *listed) {
    SCOPED_TRACE(b.Hash);
    const bool isBroken = b.Hash == broken;
    EXPECT_EQ(b.ModTime == 0, isBroken) << "the time of a record that cannot be stat'ed is unknown";
    EXPECT_EQ(b.Size, isBroken ? 0 : 3);
  }
  EXPECT_EQ(env->Count(Op::Stat), 4) << "both calls ask the file layer for every record";
  env->Heal();
  EXPECT_TRUE(*store->Exists(ctx_, broken));
}

TEST_F(LocalStoreTest, InstalledFolderReaderServesEveryFolderReadUntilRemoved) {
  const std::string folder = root_ + "/manifests";
  fs::create_directories(folder + "/dev/2");
  fs::create_directories(folder + "/dev/1");
  auto faulty = std::make_shared<testing::FaultyDirReader>();
  {
    testing::ScopedDirReader installed(faulty);
    auto sorted = ReadDirSorted(folder + "/dev");
    ASSERT_TRUE(sorted.ok());
    ASSERT_EQ(sorted->size(), 2u);
    EXPECT_EQ((*sorted)[0].name, "1") << "entries come sorted whatever the reader's order";
    faulty->FailDir(folder + "/dev", EIO);
    auto ids = ListSourceCloudIDs(folder);
    ASSERT_FALSE(ids.ok()) << "an unreadable device folder fails the listing";
    EXPECT_EQ(fsutil::ErrnoOf(ids.error()), EIO);
    EXPECT_EQ(faulty->Reads(folder + "/dev"), 2);
  }
  auto ids = ListSourceCloudIDs(folder);
  ASSERT_TRUE(ids.ok()) << "removed, the system's reads are back";
  EXPECT_EQ(*ids, (std::vector<std::string>{"dev/1", "dev/2"}));
  EXPECT_EQ(faulty->Reads(folder + "/dev"), 2);
}

}  // namespace
}  // namespace ombrel::simple
