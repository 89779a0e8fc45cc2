// What the write-rate wrapper adds to the store contract (blob_store_test.cpp
// runs the contract on it): who pays tokens, cancelled waits, and finding
// abilities through wrappers.
#include "ombrel-core/simple/rate_limited_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "ombrel-core/ratelimit/limiter.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/testing/blob_key_test_util.h"
#include "pkg/base/clock.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

namespace fs = std::filesystem;

class WholeStringSource : public ByteSource {
 public:
  explicit WholeStringSource(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = std::min(out.size(), s_.size() - pos_);
    std::memcpy(out.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

class RateLimitedStoreTest : public ::testing::Test {
 protected:
  // A limiter on a clock that never moves: its bucket (the rate) is all the
  // tokens there are, so every token taken shows.
  std::shared_ptr<ratelimit::Limiter> Limiter(int64_t rate) { return ratelimit::NewLimiter(rate, clock_); }
  std::vector<std::string> FilesUnderRoot() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    return out;
  }
  base::testing::TempDir tmp_{"rate-limited-store"};
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<LocalBlobStore> inner_ = NewLocalBlobStore(tmp_.path().string());
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RateLimitedStoreTest, TokensPayForTheBytesWrittenOnly) {
  auto lim = Limiter(1000000);
  auto store = NewRateLimitedBlobStore(inner_, lim);
  ASSERT_EQ(lim->Available(), 1000000);

  ASSERT_TRUE(store->Put(ctx_, KeyOf('1'), base::Bytes(1000, 7)).ok());
  EXPECT_EQ(lim->Available(), 999000);
  // A present record is not written, so it costs nothing.
  ASSERT_TRUE(store->Put(ctx_, KeyOf('1'), base::Bytes(1000, 8)).ok());
  WholeStringSource again(std::string(1000, 'x'));
  ASSERT_TRUE(store->PutStream(ctx_, KeyOf('1'), again, 1000).ok());
  EXPECT_EQ(lim->Available(), 999000);

  WholeStringSource five(std::string(500, 'y'));
  ASSERT_TRUE(store->PutStream(ctx_, KeyOf('2'), five, 500).ok());
  EXPECT_EQ(lim->Available(), 998500);
  EXPECT_EQ(base::AsString(*inner_->Get(ctx_, KeyOf('2'))), std::string(500, 'y'));

  // Bytes beyond the declared size fail the put and are not paid for.
  WholeStringSource tooMany(std::string(11, 'z'));
  EXPECT_EQ(store->PutStream(ctx_, KeyOf('3'), tooMany, 10).message(),
            "write tmp blob stream: reader produced more than declared 10 bytes");
  EXPECT_EQ(lim->Available(), 998490);
  EXPECT_FALSE(*inner_->Exists(ctx_, KeyOf('3')));
}

TEST_F(RateLimitedStoreTest, CancelledWaitFailsThePutAndPlacesNothing) {
  auto lim = Limiter(10);  // 10 tokens, and the clock never refills them
  auto store = NewRateLimitedBlobStore(inner_, lim);
  auto [done, cancelDone] = base::WithCancel(base::Context::Background());
  cancelDone();
  base::Status put = store->Put(done, KeyOf('4'), base::Bytes(100, 1));
  EXPECT_TRUE(base::Is(put, base::ErrCanceled)) << put.message();
  WholeStringSource src(std::string(100, 's'));
  base::Status stream = store->PutStream(done, KeyOf('5'), src, 100);
  EXPECT_TRUE(base::Is(stream, base::ErrCanceled)) << stream.message();

  // A wait under way ends with the context, while the store writes.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status later;
  std::thread t([&, c = ctx] { later = store->Put(c, KeyOf('6'), base::Bytes(100, 2)); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  cancel();
  t.join();
  EXPECT_TRUE(base::Is(later, base::ErrCanceled)) << later.message();

  EXPECT_TRUE(FilesUnderRoot().empty()) << "no record and no temporary file";
  EXPECT_TRUE(inner_->List(ctx_, "")->empty());
}

TEST_F(RateLimitedStoreTest, AbilitiesAreFoundThroughWrappers) {
  auto once = NewRateLimitedBlobStore(inner_, Limiter(1 << 20));
  std::shared_ptr<SimpleBlobStore> twice = NewRateLimitedBlobStore(once, nullptr);
  EXPECT_EQ(twice->Unwrap(), once.get());
  EXPECT_EQ(once->Unwrap(), inner_.get());
  EXPECT_EQ(inner_->Unwrap(), nullptr);

  EXPECT_EQ(As<LocalBlobStore>(twice), inner_.get());
  EXPECT_EQ(As<BatchExistencer>(twice), static_cast<BatchExistencer*>(inner_.get()));
  EXPECT_EQ(As<ExistsCacheWarmer>(twice), static_cast<ExistsCacheWarmer*>(inner_.get()));
  // The outermost match wins; nothing outside the chain is found.
  EXPECT_EQ(As<RateLimitedBlobStore>(twice), twice.get());
  EXPECT_EQ(As<RateLimitedBlobStore>(inner_), nullptr);
  EXPECT_EQ(As<LocalBlobStore>(static_cast<SimpleBlobStore*>(nullptr)), nullptr);

  // The abilities found act on the wrapped records.
  ASSERT_TRUE(twice->Put(ctx_, KeyOf('a'), base::AsBytes("x")).ok());
  auto fresh = NewRateLimitedBlobStore(NewLocalBlobStore(tmp_.path().string()), nullptr);
  ASSERT_TRUE(As<ExistsCacheWarmer>(fresh)->WarmExistsCache(ctx_).ok());
  auto got = *As<BatchExistencer>(fresh)->ExistsBatch(ctx_, {KeyOf('a'), KeyOf('b')});
  EXPECT_TRUE(got[KeyOf('a')]);
  EXPECT_EQ(got.count(KeyOf('b')), 0u);
}

}  // namespace
}  // namespace ombrel::simple
