#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/ratelimit/limiter.h"
#include "ombrel-core/simple/blob_store.h"

namespace ombrel::simple {
namespace {

namespace fs = std::filesystem;

std::string KeyOf(char c, const std::string& shard = "") {
  std::string k = shard + std::string(64 - shard.size(), c);
  return k;
}

class BytesSource : public ByteSource {
 public:
  explicit BytesSource(std::string s, size_t step = 7) : s_(std::move(s)), step_(step) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = std::min({out.size(), s_.size() - pos_, step_});
    std::memcpy(out.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
  size_t step_;
};

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/blobstore_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    store_ = NewLocalBlobStore(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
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

TEST_F(LocalStoreTest, BadKeysRefusedBeforeAnyFileAccess) {
  const std::string bad[] = {std::string(64, 'A'), std::string(63, 'a'), std::string(63, 'a') + "g",
                             std::string(65, 'a'), ""};
  BytesSource src("");
  for (const std::string& k : bad) {
    EXPECT_EQ(store_->Put(ctx_, k, base::AsBytes("x")).message(), ErrInvalidBlobHash.message());
    EXPECT_TRUE(base::Is(store_->PutStream(ctx_, k, src, 0), ErrInvalidBlobHash));
    EXPECT_TRUE(base::Is(store_->Get(ctx_, k), ErrInvalidBlobHash));
    EXPECT_TRUE(base::Is(store_->GetStream(ctx_, k), ErrInvalidBlobHash));
    EXPECT_TRUE(base::Is(store_->Exists(ctx_, k), ErrInvalidBlobHash));
    EXPECT_TRUE(base::Is(store_->Delete(ctx_, k), ErrInvalidBlobHash));
    EXPECT_EQ(store_->BlobPath(k), "");
  }
  EXPECT_TRUE(base::Is(store_->ExistsBatch(ctx_, {KeyOf('a'), bad[0]}), ErrInvalidBlobHash));
  EXPECT_FALSE(fs::exists(root_ + "/qz"));
}

TEST_F(LocalStoreTest, PutStreamDeclaredSizeRules) {
  for (bool withLimiter : {false, true}) {
    store_->SetWriteLimiter(withLimiter ? ratelimit::NewLimiter(1 << 30) : nullptr);
    struct Case {
      std::string content;
      int64_t declared;
      std::string err;  // "" for success
    };
    const Case cases[] = {
        {"", 0, ""},
        {std::string(100000, 'z'), 100000, ""},
        {"12345678901", 10, "write tmp blob stream: reader produced more than declared 10 bytes"},
        {"123456789", 10, "write tmp blob stream: reader ended after 9 bytes, declared 10"},
        {"x", -1, "write tmp blob stream: invalid declared size -1"},
    };
    char c = withLimiter ? '0' : '5';
    for (const Case& tc : cases) {
      const std::string key = KeyOf(c++);
      BytesSource src(tc.content);
      base::Status st = store_->PutStream(ctx_, key, src, tc.declared);
      if (tc.err.empty()) {
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(base::AsString(*store_->Get(ctx_, key)), tc.content);
      } else {
        EXPECT_EQ(st.message(), tc.err) << withLimiter;
        EXPECT_FALSE(*store_->Exists(ctx_, key));
      }
    }
  }
  // No temporary file survives any failure.
  for (const auto& f : FilesUnder(root_ + "/qz")) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

TEST_F(LocalStoreTest, ListingsAndWarmCache) {
  // Records in shards a0, a5, ab, b1; noise that must never be listed.
  const std::vector<std::string> keys = {KeyOf('1', "a0"), KeyOf('2', "a5"), KeyOf('3', "ab"), KeyOf('4', "ab"),
                                         KeyOf('5', "b1")};
  for (const auto& k : keys) ASSERT_TRUE(store_->Put(ctx_, k, base::AsBytes(k.substr(60))).ok());
  std::ofstream(root_ + "/qz/ab/" + KeyOf('6', "ab") + ".qz." + base::NewUUID() + ".tmp") << "partial";
  std::ofstream(root_ + "/qz/ab/notakey.qz") << "x";
  std::ofstream(root_ + "/qz/ab/" + std::string(64, 'F') + ".qz") << "x";
  std::ofstream(root_ + "/qz/stray.qz") << "x";

  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", keys}, {"a", {keys[0], keys[1], keys[2], keys[3]}}, {"ab", {keys[2], keys[3]}}, {"abc", {}}, {"c", {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(*store_->List(ctx_, c.prefix), c.want) << c.prefix;
    auto infos = *store_->ListWithModTime(ctx_, c.prefix);
    ASSERT_EQ(infos.size(), c.want.size());
    for (size_t i = 0; i < infos.size(); ++i) {
      EXPECT_EQ(infos[i].Hash, c.want[i]);
      EXPECT_EQ(infos[i].Size, 4);
      EXPECT_GT(infos[i].ModTime, 1600000000);
    }
  }
  // A fresh object warmed from the listing knows every record.
  auto fresh = NewLocalBlobStore(root_);
  ASSERT_TRUE(fresh->WarmExistsCache(ctx_).ok());
  fs::remove(fresh->BlobPath(keys[0]));  // deleted by someone else: still cached
  EXPECT_TRUE(*fresh->Exists(ctx_, keys[0]));
  auto batch = *fresh->ExistsBatch(ctx_, {keys[0], keys[4], KeyOf('9')});
  EXPECT_TRUE(batch[keys[0]]);
  EXPECT_TRUE(batch[keys[4]]);
  EXPECT_EQ(batch.count(KeyOf('9')), 0u);
}

TEST_F(LocalStoreTest, MissingBlobAreaIsEmpty) {
  EXPECT_TRUE(store_->List(ctx_, "")->empty());
  EXPECT_TRUE(store_->ListWithModTime(ctx_, "")->empty());
  EXPECT_TRUE(store_->WarmExistsCache(ctx_).ok());
  EXPECT_FALSE(*store_->Exists(ctx_, KeyOf('e')));
}

TEST_F(LocalStoreTest, AbsenceIsNotCached) {
  const std::string key = KeyOf('f');
  EXPECT_FALSE(*store_->Exists(ctx_, key));
  auto other = NewLocalBlobStore(root_);
  ASSERT_TRUE(other->Put(ctx_, key, base::AsBytes("x")).ok());
  EXPECT_TRUE(*store_->Exists(ctx_, key));
}

TEST_F(LocalStoreTest, ConcurrentPutsOfOneKey) {
  const std::string key = KeyOf('7');
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      auto s = i % 2 ? store_ : NewLocalBlobStore(root_);
      if (s->Put(ctx_, key, base::AsBytes("same")).ok()) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(FilesUnder(root_ + "/qz"), std::vector<std::string>{key + ".qz"});
}

TEST_F(LocalStoreTest, CancelledLimiterWaitFailsThePut) {
  auto lim = ratelimit::NewLimiter(10);  // 10 bytes at once, then slow
  store_->SetWriteLimiter(lim);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Status st = store_->Put(ctx, KeyOf('8'), base::Bytes(100, 1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("write tmp blob: ", 0), 0u) << st.message();
  EXPECT_TRUE(FilesUnder(root_ + "/qz").empty());
  lim->Stop();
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

}  // namespace
}  // namespace ombrel::simple
