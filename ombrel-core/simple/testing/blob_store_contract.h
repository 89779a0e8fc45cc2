// The contract of SimpleBlobStore (blob_store.h) as a suite that any test
// program runs on its own store or wrapper. A kind opens a store:
//
//   struct MyKind {
//     // A store over the records kept under the folder root; two stores
//     // opened over one root see the same records.
//     static std::shared_ptr<SimpleBlobStore> Open(const std::string& root);
//   };
//   [[maybe_unused]] const bool kMyKind = RegisterBlobStoreContract<MyKind>("Mine");
//
// A kind whose store keeps a rule differently declares it with
//   static BlobStoreTraits Traits();
// (the defaults are the local store's).
//
// registers the suite "BlobStoreContract/Mine" (one ctest test) at start-up,
// before main runs. Every test gets a fresh empty folder. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/testing/blob_key_test_util.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple::testing {

// What a store may do differently from the local store.
struct BlobStoreTraits {
  // A put of a present key uploads again, so the last put's bytes are stored
  // and a stream of it is read (remote stores, which cannot tell cheaply
  // whether a present object is complete).
  bool putUploadsAgain = false;
  // The start of PutStream's errors about a stream of the wrong length.
  std::string streamErrorPrefix = "write tmp blob stream: ";
  // Listings carry each record's modification time.
  bool listsModTimes = true;
  // The rest of PutStream's message about a stream of the wrong length
  // (bytes read, size declared); empty: "reader produced more than declared
  // %d bytes" and "reader ended after %d bytes, declared %d".
  std::function<std::string(int64_t, int64_t)> streamLengthError;
  // A declared size of 0 or less means "unknown" (no check) rather than an
  // invalid size.
  bool unknownSizeAtOrBelowZero = false;
};

template <class Kind>
BlobStoreTraits TraitsOf() {
  if constexpr (requires { Kind::Traits(); }) {
    return Kind::Traits();
  } else {
    return BlobStoreTraits{};
  }
}

// A byte source that hands out at most `step` bytes per read and counts its
// reads.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string s, size_t step = 7) : s_(std::move(s)), step_(step) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    ++reads;
    size_t n = std::min({out.size(), s_.size() - pos_, step_});
    std::memcpy(out.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string s_;
  size_t pos_ = 0;
  size_t step_;
};

// Everything the reader gives, in small reads, up to its end or first error.
inline std::string ReadAll(BlobReader& r) {
  std::string out;
  uint8_t buf[5];
  for (;;) {
    auto n = r.Read(buf);
    if (!n.ok() || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

template <class Kind>
class BlobStoreContract : public ::testing::Test {
 protected:
  std::shared_ptr<SimpleBlobStore> Open() { return Kind::Open(tmp_.path().string()); }
  base::testing::TempDir tmp_{"blob-contract"};
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<SimpleBlobStore> store_ = Open();
};

// One test of the suite: a fixture subclass per test, registered for each
// kind by RegisterBlobStoreContract below.
#define OMBREL_BLOB_STORE_CONTRACT_TEST(Name)                       \
  template <class Kind>                                             \
  class BlobStoreContract_##Name : public BlobStoreContract<Kind> { \
   public:                                                          \
    void TestBody() override;                                       \
  };                                                                \
  template <class Kind>                                             \
  void BlobStoreContract_##Name<Kind>::TestBody()

OMBREL_BLOB_STORE_CONTRACT_TEST(PutGetExistsDeleteRoundTrip) {
  auto& s = *this->store_;
  const auto& ctx = this->ctx_;
  const std::string key = KeyOf('a', "0f");
  EXPECT_FALSE(*s.Exists(ctx, key));
  ASSERT_TRUE(s.Put(ctx, key, base::AsBytes("record bytes")).ok());
  EXPECT_TRUE(*s.Exists(ctx, key));
  EXPECT_EQ(base::AsString(*s.Get(ctx, key)), "record bytes");
  auto rd = s.GetStream(ctx, key);
  ASSERT_TRUE(rd.ok()) << rd.error().message();
  EXPECT_EQ(ReadAll(**rd), "record bytes");
  EXPECT_TRUE((*rd)->Close().ok());

  ASSERT_TRUE(s.Delete(ctx, key).ok());
  EXPECT_FALSE(*s.Exists(ctx, key));
  EXPECT_TRUE(s.Delete(ctx, key).ok());  // idempotent
  EXPECT_TRUE(base::Is(s.Get(ctx, key), ErrBlobNotFound));
  EXPECT_TRUE(base::Is(s.GetStream(ctx, key), ErrBlobNotFound));
  EXPECT_TRUE(s.List(ctx, "")->empty());

  // An empty record is a record.
  ASSERT_TRUE(s.Put(ctx, KeyOf('e'), {}).ok());
  EXPECT_TRUE(*s.Exists(ctx, KeyOf('e')));
  EXPECT_TRUE(s.Get(ctx, KeyOf('e'))->empty());
  EXPECT_TRUE(s.Close().ok());
}

OMBREL_BLOB_STORE_CONTRACT_TEST(PutOfAPresentKey) {
  auto& s = *this->store_;
  const auto& ctx = this->ctx_;
  const bool again = TraitsOf<Kind>().putUploadsAgain;
  const std::string key = KeyOf('b');
  ASSERT_TRUE(s.Put(ctx, key, base::AsBytes("old")).ok());
  // Through the same object (presence known) and a fresh one (not known).
  auto other = this->Open();
  ASSERT_TRUE(s.Put(ctx, key, base::AsBytes("newer")).ok());
  if (again) EXPECT_EQ(base::AsString(*other->Get(ctx, key)), "newer");
  ASSERT_TRUE(other->Put(ctx, key, base::AsBytes("new content")).ok());
  StringSource src("streamed");
  ASSERT_TRUE(other->PutStream(ctx, key, src, 8).ok());
  const std::string want = again ? "streamed" : "old";
  if (again) {
    EXPECT_GT(src.reads, 0) << "the reader is read for the upload";
  } else {
    EXPECT_EQ(src.reads, 0) << "the reader of a present key is not read";
  }
  EXPECT_EQ(base::AsString(*s.Get(ctx, key)), want);
  EXPECT_EQ(base::AsString(*other->Get(ctx, key)), want);
  EXPECT_EQ(*s.List(ctx, ""), std::vector<std::string>{key});
}

OMBREL_BLOB_STORE_CONTRACT_TEST(BadKeysAreRefusedUnwrappedAndCreateNothing) {
  auto& s = *this->store_;
  const auto& ctx = this->ctx_;
  const std::string bad[] = {std::string(64, 'A'), std::string(63, 'a'), std::string(63, 'a') + "g",
                             std::string(65, 'a'), ""};
  for (const std::string& k : bad) {
    StringSource src("x");
    EXPECT_EQ(s.Put(ctx, k, base::AsBytes("x")).message(), ErrInvalidBlobHash.message()) << k;
    EXPECT_EQ(s.PutStream(ctx, k, src, 1).message(), ErrInvalidBlobHash.message()) << k;
    EXPECT_EQ(src.reads, 0);
    EXPECT_TRUE(base::Is(s.Get(ctx, k), ErrInvalidBlobHash));
    EXPECT_TRUE(base::Is(s.GetStream(ctx, k), ErrInvalidBlobHash));
    EXPECT_TRUE(base::Is(s.Exists(ctx, k), ErrInvalidBlobHash));
    EXPECT_EQ(s.Delete(ctx, k).message(), ErrInvalidBlobHash.message());
  }
  if (auto* batch = As<BatchExistencer>(this->store_)) {
    EXPECT_TRUE(base::Is(batch->ExistsBatch(ctx, {KeyOf('a'), bad[0]}), ErrInvalidBlobHash));
  }
  EXPECT_TRUE(s.List(ctx, "")->empty());
  EXPECT_TRUE(std::filesystem::is_empty(this->tmp_.path()));
}

OMBREL_BLOB_STORE_CONTRACT_TEST(PutStreamTakesExactlyTheDeclaredSize) {
  auto& s = *this->store_;
  const auto& ctx = this->ctx_;
  struct Case {
    std::string content;
    int64_t declared;
    std::string err;  // "" for success
  };
  const auto traits = TraitsOf<Kind>();
  const std::string pre = traits.streamErrorPrefix;
  auto lengthError = [&](int64_t got, int64_t declared, std::string fallback) {
    return pre + (traits.streamLengthError ? traits.streamLengthError(got, declared) : fallback);
  };
  const Case cases[] = {
      {"", 0, ""},
      {std::string(100000, 'z'), 100000, ""},
      {"12345678901", 10, lengthError(11, 10, "reader produced more than declared 10 bytes")},
      {"123456789", 10, lengthError(9, 10, "reader ended after 9 bytes, declared 10")},
      {"x", -1, traits.unknownSizeAtOrBelowZero ? "" : pre + "invalid declared size -1"},
  };
  char c = '0';
  for (const Case& tc : cases) {
    const std::string key = KeyOf(c++);
    StringSource src(tc.content);
    base::Status st = s.PutStream(ctx, key, src, tc.declared);
    if (tc.err.empty()) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(base::AsString(*s.Get(ctx, key)), tc.content);
    } else {
      EXPECT_EQ(st.message(), tc.err);
      EXPECT_FALSE(*s.Exists(ctx, key)) << tc.err;
    }
  }
  EXPECT_EQ(s.List(ctx, "")->size(), traits.unknownSizeAtOrBelowZero ? 3u : 2u);
  // No partial record or temporary file survives a failure.
  for (auto& e : std::filesystem::recursive_directory_iterator(this->tmp_.path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

OMBREL_BLOB_STORE_CONTRACT_TEST(ListingsSelectShardsInKeyOrder) {
  auto& s = *this->store_;
  const auto& ctx = this->ctx_;
  const std::vector<std::string> keys = {KeyOf('1', "a0"), KeyOf('2', "a5"), KeyOf('3', "ab"), KeyOf('4', "ab"),
                                         KeyOf('5', "b1")};
  for (size_t i : {4, 2, 0, 3, 1}) ASSERT_TRUE(s.Put(ctx, keys[i], base::AsBytes(keys[i].substr(60))).ok());
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", keys}, {"a", {keys[0], keys[1], keys[2], keys[3]}}, {"ab", {keys[2], keys[3]}}, {"abc", {}}, {"c", {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(*s.List(ctx, c.prefix), c.want) << c.prefix;
    auto infos = *s.ListWithModTime(ctx, c.prefix);
    ASSERT_EQ(infos.size(), c.want.size()) << c.prefix;
    for (size_t i = 0; i < infos.size(); ++i) {
      EXPECT_EQ(infos[i].Hash, c.want[i]);
      EXPECT_EQ(infos[i].Size, 4);
      if (TraitsOf<Kind>().listsModTimes) EXPECT_GT(infos[i].ModTime, 1600000000);
    }
  }
}

OMBREL_BLOB_STORE_CONTRACT_TEST(EmptyStoreAnswersEmpty) {
  auto& s = *this->store_;
  const auto& ctx = this->ctx_;
  EXPECT_TRUE(s.List(ctx, "")->empty());
  EXPECT_TRUE(s.ListWithModTime(ctx, "")->empty());
  EXPECT_FALSE(*s.Exists(ctx, KeyOf('e')));
  EXPECT_TRUE(s.Delete(ctx, KeyOf('e')).ok());
  if (auto* warm = As<ExistsCacheWarmer>(this->store_)) {
    EXPECT_TRUE(warm->WarmExistsCache(ctx).ok());
  }
  if (auto* batch = As<BatchExistencer>(this->store_)) {
    EXPECT_TRUE(batch->ExistsBatch(ctx, {KeyOf('e')})->empty());
  }
}

OMBREL_BLOB_STORE_CONTRACT_TEST(AbsenceIsNeverCached) {
  const std::string key = KeyOf('f');
  EXPECT_FALSE(*this->store_->Exists(this->ctx_, key));
  auto other = this->Open();
  ASSERT_TRUE(other->Put(this->ctx_, key, base::AsBytes("x")).ok());
  EXPECT_TRUE(*this->store_->Exists(this->ctx_, key));
  if (auto* batch = As<BatchExistencer>(this->store_)) {
    auto got = *batch->ExistsBatch(this->ctx_, {key, KeyOf('9')});
    EXPECT_TRUE(got[key]);
    EXPECT_EQ(got.count(KeyOf('9')), 0u);
  }
}

OMBREL_BLOB_STORE_CONTRACT_TEST(WarmedPresenceOutlivesAnotherObjectsDelete) {
  auto* warm = As<ExistsCacheWarmer>(this->store_);
  if (warm == nullptr) GTEST_SKIP() << "store keeps no presence cache";
  const std::string key = KeyOf('7', "c3");
  auto other = this->Open();
  ASSERT_TRUE(other->Put(this->ctx_, key, base::AsBytes("x")).ok());
  ASSERT_TRUE(warm->WarmExistsCache(this->ctx_).ok());
  ASSERT_TRUE(other->Delete(this->ctx_, key).ok());
  EXPECT_TRUE(*this->store_->Exists(this->ctx_, key));
  // Its own delete is never answered from the cache.
  ASSERT_TRUE(this->store_->Delete(this->ctx_, key).ok());
  EXPECT_FALSE(*this->store_->Exists(this->ctx_, key));
}

// A size and presence are told only of a key: an upper-case spelling of a
// stored key, or any other text that is not a key, names no record (a
// store that looks keys up by the bytes they spell must still refuse it).
OMBREL_BLOB_STORE_CONTRACT_TEST(SizesAreToldOnlyOfKeys) {
  auto* repair = As<BlobRepairer>(this->store_);
  if (repair == nullptr) GTEST_SKIP() << "store does not repair records";
  auto& s = *this->store_;
  const auto& ctx = this->ctx_;
  const std::string key = KeyOf('b');
  ASSERT_TRUE(s.Put(ctx, key, base::AsBytes("x")).ok());
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& k :
       {upper, std::string(63, 'b'), std::string(63, 'b') + "g", std::string(65, 'b'), std::string()}) {
    EXPECT_TRUE(base::Is(repair->StoredSize(ctx, k), ErrInvalidBlobHash)) << k;
    EXPECT_TRUE(base::Is(s.Exists(ctx, k), ErrInvalidBlobHash)) << k;
  }
  EXPECT_EQ(*repair->StoredSize(ctx, key), std::optional<int64_t>(1));
  EXPECT_TRUE(*s.Exists(ctx, key));
}

// A store that repairs: sizes follow what is stored (also what another
// object or a damaged disk changed before a warm), and a replacement takes
// the place of the record a put would have kept.
OMBREL_BLOB_STORE_CONTRACT_TEST(RepairerTellsSizesAndReplacesRecords) {
  auto* repair = As<BlobRepairer>(this->store_);
  if (repair == nullptr) GTEST_SKIP() << "store does not repair records";
  const auto& ctx = this->ctx_;
  const std::string key = KeyOf('d', "d1");
  EXPECT_FALSE(repair->StoredSize(ctx, key)->has_value());
  ASSERT_TRUE(this->store_->Put(ctx, key, base::AsBytes("ten bytes!")).ok());
  EXPECT_EQ(*repair->StoredSize(ctx, key), std::optional<int64_t>(10));
  // A second put keeps the record; a replacement does not.
  ASSERT_TRUE(this->store_->Put(ctx, key, base::AsBytes("other")).ok());
  EXPECT_EQ(base::AsString(*this->store_->Get(ctx, key)), "ten bytes!");
  ASSERT_TRUE(repair->Replace(ctx, key, base::AsBytes("whole again")).ok());
  EXPECT_EQ(base::AsString(*this->store_->Get(ctx, key)), "whole again");
  EXPECT_EQ(*repair->StoredSize(ctx, key), std::optional<int64_t>(11));
  auto other = this->Open();
  EXPECT_EQ(base::AsString(*other->Get(ctx, key)), "whole again");
  // A record put by another object is sized when first asked, and the
  // warmed cache holds the sizes it found.
  const std::string late = KeyOf('e', "e2");
  ASSERT_TRUE(other->Put(ctx, late, base::AsBytes("123")).ok());
  if (auto* warm = As<ExistsCacheWarmer>(this->store_)) ASSERT_TRUE(warm->WarmExistsCache(ctx).ok());
  EXPECT_EQ(*repair->StoredSize(ctx, late), std::optional<int64_t>(3));
  EXPECT_EQ(repair->StoredSize(ctx, "not a key").error().message(), ErrInvalidBlobHash.message());
}

OMBREL_BLOB_STORE_CONTRACT_TEST(ConcurrentPutsOfOneKeyAllSucceedWithOneRecord) {
  const std::string key = KeyOf('f');
  auto other = this->Open();
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      auto& s = i % 2 ? *this->store_ : *other;
      // Half put a different key at the same time.
      if (s.Put(this->ctx_, key, base::AsBytes("same")).ok()) ++ok;
      if (s.Put(this->ctx_, KeyOf('0' + static_cast<char>(i)), base::AsBytes("own")).ok()) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(base::AsString(*this->store_->Get(this->ctx_, key)), "same");
  EXPECT_EQ(this->store_->List(this->ctx_, "")->size(), 9u);
}

#undef OMBREL_BLOB_STORE_CONTRACT_TEST

namespace detail {
template <class Kind, template <class> class Test>
void registerBlobStoreContractTest(const std::string& suite, const char* name) {
  ::testing::RegisterTest(suite.c_str(), name, nullptr, nullptr, __FILE__, __LINE__,
                          []() -> BlobStoreContract<Kind>* { return new Test<Kind>(); });
}
}  // namespace detail

// Registers every test of the suite for Kind as "BlobStoreContract/<kind_name>";
// call it once per kind, from a namespace-scope initialiser. Returns true.
template <class Kind>
bool RegisterBlobStoreContract(const std::string& kind_name) {
  const std::string suite = "BlobStoreContract/" + kind_name;
#define OMBREL_REGISTER(Name) detail::registerBlobStoreContractTest<Kind, BlobStoreContract_##Name>(suite, #Name)
  OMBREL_REGISTER(PutGetExistsDeleteRoundTrip);
  OMBREL_REGISTER(PutOfAPresentKey);
  OMBREL_REGISTER(BadKeysAreRefusedUnwrappedAndCreateNothing);
  OMBREL_REGISTER(PutStreamTakesExactlyTheDeclaredSize);
  OMBREL_REGISTER(ListingsSelectShardsInKeyOrder);
  OMBREL_REGISTER(EmptyStoreAnswersEmpty);
  OMBREL_REGISTER(AbsenceIsNeverCached);
  OMBREL_REGISTER(WarmedPresenceOutlivesAnotherObjectsDelete);
  OMBREL_REGISTER(RepairerTellsSizesAndReplacesRecords);
  OMBREL_REGISTER(ConcurrentPutsOfOneKeyAllSucceedWithOneRecord);
#undef OMBREL_REGISTER
  return true;
}

}  // namespace ombrel::simple::testing
