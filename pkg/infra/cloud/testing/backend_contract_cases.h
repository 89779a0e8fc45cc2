// The cases of the backend contract suite (see backend_contract.h): the
// including file declares tarnel::cloud::testing::BackendContractTypes
// first. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloud/testing/backend_contract.h"

namespace tarnel::cloud::testing {

template <class H>
class BackendContract : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    root_ = "contract-" + std::to_string(base::Now().UnixNano()) + "-" + std::to_string(serial++);
    h_ = std::make_unique<H>();
  }
  std::shared_ptr<Backend> Open(const std::string& sub = "") {
    return h_->Open(sub.empty() ? root_ : root_ + "/" + sub);
  }
  static BackendTraits Traits() { return H::Traits(); }
  // The key a case names, as the backend takes it: below the metadata
  // folder for backends of layout keys only.
  static std::string K(const std::string& key) {
    return Traits().layoutKeysOnly ? std::string(kLayoutPrefix) + key : key;
  }
  // The case's own names of listed keys (K undone), sorted.
  static std::vector<std::string> Keys(const std::vector<ObjectInfo>& list) {
    std::vector<std::string> keys;
    for (const auto& o : list) {
      std::string k = o.Key;
      if (Traits().layoutKeysOnly && k.rfind(kLayoutPrefix, 0) == 0) k.erase(0, kLayoutPrefix.size());
      keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  static constexpr std::string_view kLayoutPrefix = ".tarnel-backup/";
  static base::Bytes Pattern(size_t n, uint8_t seed) {
    base::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 8));
    return b;
  }

  const base::Context ctx = base::Context::Background();
  std::string root_;
  std::unique_ptr<H> h_;
};

TYPED_TEST_SUITE(BackendContract, BackendContractTypes, BackendContractNames);

TYPED_TEST(BackendContract, RoundTripsOfEmptyLargeAndEveryByteValue) {
  auto b = this->Open();
  base::Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  const struct {
    std::string key;
    base::Bytes data;
  } cases[] = {
      {"empty.bin", {}},
      {"large.bin", this->Pattern((4 << 20) + 1, 7)},
      {"bytes.bin", all},
  };
  const int64_t before = base::Now().Unix();
  for (const auto& c : cases) {
    ASSERT_TRUE(b->Put(this->ctx, this->K(c.key), c.data).ok()) << c.key;
    auto got = b->Get(this->ctx, this->K(c.key));
    ASSERT_TRUE(got.ok()) << c.key << ": " << got.error().message();
    EXPECT_TRUE(*got == c.data) << c.key << ": " << got->size() << " bytes, want " << c.data.size();
    auto exists = b->Exists(this->ctx, this->K(c.key));
    ASSERT_TRUE(exists.ok()) << exists.error().message();
    EXPECT_TRUE(*exists) << c.key;
    auto head = b->Head(this->ctx, this->K(c.key));
    ASSERT_TRUE(head.ok()) << c.key << ": " << head.error().message();
    if (this->Traits().hasTimes) {
      EXPECT_GE(*head, before - 120) << c.key;
      EXPECT_LE(*head, base::Now().Unix() + 120) << c.key;
    } else {
      EXPECT_EQ(*head, 0) << c.key;
    }
  }
  auto list = b->List(this->ctx, this->K(""));
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  for (const auto& o : *list) {
    for (const auto& c : cases) {
      if (o.Key == c.key) EXPECT_EQ(o.Size, static_cast<int64_t>(c.data.size())) << o.Key;
    }
  }
}

TYPED_TEST(BackendContract, KeysLiveUnderTheBasePathAndNeverComeBackWithIt) {
  if (!this->Traits().nestedBasePaths) GTEST_SKIP() << "every base path is a repository of its own";
  auto inner = this->Open("bp/inner");
  auto outer = this->Open();
  const base::Bytes data = this->Pattern(1000, 3);
  ASSERT_TRUE(inner->Put(this->ctx, this->K("qz/ab/k.qz"), data).ok());
  ASSERT_TRUE(inner->Put(this->ctx, this->K("top.json"), base::ToBytes("{}")).ok());

  auto seen = outer->Get(this->ctx, this->K("bp/inner/qz/ab/k.qz"));
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_TRUE(*seen == data);
  auto missing = inner->Exists(this->ctx, this->K("bp/inner/qz/ab/k.qz"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing) << "a key given to the backend is never taken as holding the base path";

  auto under = inner->List(this->ctx, this->K("qz/"));
  ASSERT_TRUE(under.ok()) << under.error().message();
  const std::vector<std::string> want = this->Traits().oneLevelListing ? std::vector<std::string>{"qz/ab/"}
                                        : this->Traits().folderEntries
                                            ? std::vector<std::string>{"qz/ab/", "qz/ab/k.qz"}
                                            : std::vector<std::string>{"qz/ab/k.qz"};
  EXPECT_EQ(this->Keys(*under), want);
  auto whole = inner->List(this->ctx, this->K(""));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  for (const auto& k : this->Keys(*whole)) EXPECT_EQ(k.find("bp/"), std::string::npos) << k;
  const std::vector<std::string> all = this->Traits().oneLevelListing   ? std::vector<std::string>{"qz/", "top.json"}
                                       : this->Traits().twoLevelListing ? std::vector<std::string>{"top.json"}
                                       : this->Traits().folderEntries
                                           ? std::vector<std::string>{"qz/", "qz/ab/", "qz/ab/k.qz", "top.json"}
                                           : std::vector<std::string>{"qz/ab/k.qz", "top.json"};
  EXPECT_EQ(this->Keys(*whole), all);
}

TYPED_TEST(BackendContract, PutReplacesAndCreatesTheParents) {
  auto b = this->Open();
  ASSERT_TRUE(b->Put(this->ctx, this->K("a/b/c/d/deep.txt"), base::ToBytes("first version")).ok());
  ASSERT_TRUE(b->Put(this->ctx, this->K("a/b/c/d/deep.txt"), base::ToBytes("v2")).ok());
  auto got = b->Get(this->ctx, this->K("a/b/c/d/deep.txt"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(base::AsString(*got), "v2");
  if (!this->Traits().oneLevelListing) {
    auto list = b->List(this->ctx, this->K(this->Traits().twoLevelListing ? "a/b/c/" : "a/"));
    ASSERT_TRUE(list.ok());
    if (this->Traits().folderEntries) {
      EXPECT_EQ(this->Keys(*list), (std::vector<std::string>{"a/b/", "a/b/c/", "a/b/c/d/", "a/b/c/d/deep.txt"}));
      std::erase_if(*list, [](const ObjectInfo& o) { return o.Key.back() == '/'; });
    }
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Key, this->K("a/b/c/d/deep.txt"));
    EXPECT_EQ((*list)[0].Size, 2);
  } else {
    auto list = b->List(this->ctx, this->K("a/b/c/d/"));
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(this->Keys(*list), std::vector<std::string>{"a/b/c/d/deep.txt"});
  }
}

TYPED_TEST(BackendContract, MissingKeysInEveryOperation) {
  auto b = this->Open();
  ASSERT_TRUE(b->Put(this->ctx, this->K("present"), base::ToBytes("x")).ok());
  auto get = b->Get(this->ctx, this->K("absent/key"));
  ASSERT_FALSE(get.ok());
  EXPECT_NE(get.error().message().find(this->Traits().missingKeyText), std::string::npos) << get.error().message();
  EXPECT_FALSE(b->GetRange(this->ctx, this->K("absent/key"), 0, 1).ok());
  EXPECT_FALSE(b->Head(this->ctx, this->K("absent/key")).ok());
  auto exists = b->Exists(this->ctx, this->K("absent/key"));
  ASSERT_TRUE(exists.ok()) << exists.error().message();
  EXPECT_FALSE(*exists);
  EXPECT_TRUE(b->Delete(this->ctx, this->K("absent/key")).ok());
  // A prefix that no operation above touched (reads may make the folders
  // of the key they look for).
  auto list = b->List(this->ctx, this->K("never/"));
  if (this->Traits().missingPrefixFails) {
    EXPECT_FALSE(list.ok());
  } else {
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_TRUE(list->empty());
  }
  ASSERT_TRUE(b->Delete(this->ctx, this->K("present")).ok());
  auto gone = b->Exists(this->ctx, this->K("present"));
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
}

TYPED_TEST(BackendContract, GetRangeInsideAndAtTheEnd) {
  auto b = this->Open();
  const base::Bytes data = this->Pattern(1000, 11);
  ASSERT_TRUE(b->Put(this->ctx, this->K("ranged.bin"), data).ok());
  if (this->Traits().layoutKeysOnly) {
    auto got = b->GetRange(this->ctx, this->K("ranged.bin"), 10, 20);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrRangeNotSupported)) << got.error().message();
    return;
  }
  const struct {
    int64_t offset, length;
    size_t from, to;
  } cases[] = {{0, 1, 0, 1}, {10, 20, 10, 30}, {990, 10, 990, 1000}, {995, 10, 995, 1000}, {0, 1000, 0, 1000}};
  for (const auto& c : cases) {
    auto got = b->GetRange(this->ctx, this->K("ranged.bin"), c.offset, c.length);
    ASSERT_TRUE(got.ok()) << c.offset << "+" << c.length << ": " << got.error().message();
    EXPECT_TRUE(*got == base::Bytes(data.begin() + static_cast<std::ptrdiff_t>(c.from),
                                    data.begin() + static_cast<std::ptrdiff_t>(c.to)))
        << c.offset << "+" << c.length << ": " << got->size() << " bytes";
  }
}

TYPED_TEST(BackendContract, EightTasksAtOnce) {
  auto b = this->Open();
  constexpr int kTasks = 8, kEach = 12;
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "t" + std::to_string(t) + "/k" + std::to_string(i);
        const base::Bytes data = this->Pattern(1000 + static_cast<size_t>(t * 100 + i), static_cast<uint8_t>(t));
        if (!b->Put(this->ctx, this->K(key), data).ok()) ++failures;
        auto got = b->Get(this->ctx, this->K(key));
        if (!got.ok() || *got != data) ++failures;
        if (i % 2 == 1 && !b->Delete(this->ctx, this->K(key)).ok()) ++failures;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::string> want;
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kEach; i += 2) want.push_back("t" + std::to_string(t) + "/k" + std::to_string(i));
    if (this->Traits().folderEntries) want.push_back("t" + std::to_string(t) + "/");
  }
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  if (this->Traits().oneLevelListing) {
    for (int t = 0; t < kTasks; ++t) {
      auto l = b->List(this->ctx, this->K("t") + std::to_string(t) + "/");
      ASSERT_TRUE(l.ok());
      for (const auto& k : this->Keys(*l)) got.push_back(k);
    }
    std::sort(got.begin(), got.end());
  } else {
    auto l = b->List(this->ctx, this->K(""));
    ASSERT_TRUE(l.ok()) << l.error().message();
    got = this->Keys(*l);
  }
  EXPECT_EQ(got, want);
}

TYPED_TEST(BackendContract, ACancelledContextEndsATransferInFlight) {
  if (!this->Traits().cancellable) GTEST_SKIP() << "no transfer in flight to cancel";
  auto b = this->Open();
  const base::Bytes data = this->Pattern(32 << 20, 5);
  // The time a whole transfer takes here, then one cut off well before it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->Put(this->ctx, this->K("whole.bin"), data).ok());
  const auto whole = std::chrono::steady_clock::now() - start;
  const auto cut = std::max<std::chrono::steady_clock::duration>(whole / 5, std::chrono::milliseconds(1));
  {
    auto [ctx, cancel] = base::WithTimeout(this->ctx, cut);
    auto st = b->Put(ctx, this->K("cut.bin"), data);
    ASSERT_FALSE(st.ok()) << "a transfer of " << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count()
                          << " ms survived a deadline of a fifth of it";
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().message();
    cancel();
  }
  {
    auto [ctx, cancel] = base::WithCancel(this->ctx);
    cancel();
    auto got = b->Get(ctx, this->K("whole.bin"));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
  }
}

TYPED_TEST(BackendContract, WrongCredentialsAreRefusedWithoutTheSecretInTheText) {
  if (!this->Traits().credentials) GTEST_SKIP() << "no credentials to get wrong";
  std::string secret;
  auto opened = this->h_->OpenWithWrongCredentials(&secret);
  ASSERT_FALSE(secret.empty());
  if (!opened.ok()) {
    EXPECT_NE(opened.error().message().find(this->Traits().refusedCredentialsText), std::string::npos)
        << opened.error().message();
    EXPECT_EQ(opened.error().message().find(secret), std::string::npos) << opened.error().message();
    return;
  }
  auto b = *opened;
  auto st = b->TestConnection(this->ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find(this->Traits().refusedCredentialsText), std::string::npos)
      << st.error().message();
  EXPECT_EQ(st.error().message().find(secret), std::string::npos) << st.error().message();
  auto put = b->Put(this->ctx, this->K("k"), base::ToBytes("x"));
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message().find(secret), std::string::npos) << put.error().message();
}

}  // namespace tarnel::cloud::testing
