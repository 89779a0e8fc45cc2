// Reading blob records that are not what the store wrote: a FIFO or device
// in a record's place, or a file larger than any record the engine writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "ombrel-core/crypto/records.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_encode.h"
#include "ombrel-core/simple/blob_limits.h"
#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/chunker.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey(64, 'a');

class StoredBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(store_->BlobPath(kKey)).parent_path());
    path_ = store_->BlobPath(kKey);
  }
  void Sized(int64_t size) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // Get and GetStream of kKey; a read that still blocks after a while is let
  // go by opening the FIFO's other end, and reported.
  std::pair<base::Status, base::Status> ReadBoth() {
    std::atomic<int> done{0};
    std::atomic<bool> blocked{false};
    std::thread guard([&] {
      while (done < 2) {
        if (base::testing::WaitUntil([&] { return done == 2; }, 5s)) return;
        blocked = true;
        int w = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
    });
    base::Status get, open;
    auto g = store_->Get(ctx_, kKey);
    if (!g.ok()) get = g.error();
    ++done;
    auto s = store_->GetStream(ctx_, kKey);
    if (!s.ok()) open = s.error();
    ++done;
    guard.join();
    EXPECT_FALSE(blocked) << "a read blocked";
    return {get, open};
  }

  base::testing::TempDir tmp_{"stored-blob"};
  std::shared_ptr<LocalBlobStore> store_ = NewLocalBlobStore(tmp_.path().string());
  std::string path_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(StoredBlobTest, FifoOrDeviceInPlaceOfARecordIsRefused) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto [get, open] = ReadBoth();
  ASSERT_FALSE(get.ok());
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(get.message(), "get blob " + kKey + ": open " + path_ + ": not a regular file");
  EXPECT_EQ(open.message(), "open blob " + kKey + ": open " + path_ + ": not a regular file");
  EXPECT_TRUE(base::Is(get, fsutil::ErrNotRegularFile));
  EXPECT_FALSE(base::Is(get, ErrBlobNotFound));

  fs::remove(path_);
  fs::create_symlink("/dev/zero", path_);
  auto [get2, open2] = ReadBoth();
  EXPECT_TRUE(base::Is(get2, fsutil::ErrNotRegularFile)) << get2.message();
  EXPECT_TRUE(base::Is(open2, fsutil::ErrNotRegularFile)) << open2.message();
}

// A record of the largest size passes; one byte more, or a 5 GiB file, is
// refused before anything is read (the sparse file costs nothing).
TEST_F(StoredBlobTest, RecordsLargerThanTheEngineWritesAreRefused) {
  struct Case {
    int64_t size;
    bool ok;
  };
  for (const Case& c :
       {Case{kMaxBlobRecordSize, true}, Case{kMaxBlobRecordSize + 1, false}, Case{int64_t{5} << 30, false}}) {
    SCOPED_TRACE(c.size);
    Sized(c.size);
    auto [get, open] = ReadBoth();
    EXPECT_EQ(get.ok(), c.ok) << get.message();
    EXPECT_EQ(open.ok(), c.ok) << open.message();
    if (c.ok) continue;
    EXPECT_TRUE(base::Is(get, fsutil::ErrFileTooLarge));
    EXPECT_TRUE(base::Is(open, fsutil::ErrFileTooLarge));
    const std::string tail =
        ": " + std::to_string(c.size) + " bytes exceeds the limit of " + std::to_string(kMaxBlobRecordSize) + " bytes";
    EXPECT_EQ(get.message(), "get blob " + kKey + ": read " + path_ + tail);
    EXPECT_EQ(open.message(), "open blob " + kKey + ": open " + path_ + tail);
  }
}

// The limit is no smaller than what the engine writes: the largest chunk,
// framed although it does not compress, sealed, and sealed again as a
// remote repository's large record, all stay within it.
TEST(BlobLimits, TheLargestRecordsTheEngineWritesFit) {
  std::mt19937_64 rng(5);
  base::Bytes chunk(kCDCMaxSize);
  for (auto& b : chunk) b = static_cast<uint8_t>(rng());
  const uint8_t zstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
  std::copy(zstdMagic, zstdMagic + 4, chunk.begin());  // looks framed: always framed
  base::Bytes key(32, 9);
  base::testing::TempDir tmp("blob-limits");
  for (bool encrypted : {false, true}) {
    BlobEncoderOptions o;
    if (encrypted) o.key = key;
    BlobEncoder enc(NewLocalBlobStore(tmp.path().string()), o);
    auto rec = enc.encode(chunk, false, false);
    ASSERT_TRUE(rec.ok());
    EXPECT_GT(rec->size(), chunk.size()) << "the frame of random data is larger than the data";
    EXPECT_LE(static_cast<int64_t>(rec->size()), kMaxBlobRecordSize) << encrypted;
    auto large = crypto::NewEncryptor(key, crypto::kDefaultRecordChunkSize)->Encrypt(*rec);
    ASSERT_TRUE(large.ok());
    EXPECT_LE(static_cast<int64_t>(large->size()), kMaxBlobRecordSize) << encrypted;
  }
}

}  // namespace
}  // namespace ombrel::simple
