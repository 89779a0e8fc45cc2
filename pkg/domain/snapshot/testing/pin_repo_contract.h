// The behaviour every PinRepo shares, as a type-parameterised suite. A test
// executable instantiates it with a harness per implementation:
//
//   struct Harness {
//     Harness();                          // a fresh, empty store
//     snapshot::PinRepo& Repo();
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(SQLite, PinRepoContract, ::testing::Types<Harness>);
//
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace tarnel::snapshot::testing {

// Each test works on a store of its own: SetUp builds a new Harness, the test writes through Put
// and changes pins through repo(), then reads back through Listed or Sorted, and TearDown destroys
// the harness. The readers reduce a pin to a (path, time, note) tuple, so expected lists can be
// written inline as PinKeys. Times are small made-up numbers, and only their order and equality
// matter. A new test must also be named in the REGISTER_TYPED_TEST_SUITE_P list at the end, or
// gtest stops the program with an error.
template <class Harness>
class PinRepoContract : public ::testing::Test {
 protected:
  void SetUp() override { h_ = std::make_unique<Harness>(); }
  void TearDown() override { h_.reset(); }

  // The reference belongs to the harness, so it is valid only between SetUp and TearDown.
  PinRepo& repo() { return h_->Repo(); }

  static Pin Make(int64_t src, const std::string& repo_path, int64_t t, const std::string& note = "") {
    Pin p;
    p.SourceID = src;
    p.RepoPath = repo_path;
    p.SnapshotTime = t;
    p.Note = note;
    // Derived from t, so two calls with the same arguments give equal pins: t = 200 gives 1200
    // both when stored and when compared.
    p.CreatedAt = 1000 + t;
    return p;
  }
  void Put(const Pin& p) {
    auto st = repo().Create(ctx, p);
    // ASSERT leaves only Put, not the calling test, which runs on and may report follow-up
    // failures.
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  // (repo path, time, note) of the listed pins, in the order listed.
  std::vector<std::tuple<std::string, int64_t, std::string>> Listed(int64_t src, const std::string& repo_path) {
    std::vector<std::tuple<std::string, int64_t, std::string>> out;
    auto r = repo().List(ctx, src, repo_path);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. A failed listing
    // gives an empty list, but the test is already marked as failed.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (r.ok())
      for (const auto& p : *r) out.emplace_back(p.RepoPath, p.SnapshotTime, p.Note);
    return out;
  }
  // The same, sorted: for pins of one time in several repositories, whose
  // order among themselves is not fixed.
  std::vector<std::tuple<std::string, int64_t, std::string>> Sorted(int64_t src) {
    auto out = Listed(src, "");
    // Tuples compare by path first, then time, then note: ("/a", 200) comes before ("/b", 100).
    std::sort(out.begin(), out.end());
    return out;
  }

  const base::Context ctx = base::Context::Background();

 private:
  std::unique_ptr<Harness> h_;
};

using PinKeys = std::vector<std::tuple<std::string, int64_t, std::string>>;

TYPED_TEST_SUITE_P(PinRepoContract);

TYPED_TEST_P(PinRepoContract, ListIsNewestFirstAndFiltersTheRepositoryExactly) {
  // The fixture is a dependent base class here, so its members are found only through this->.
  EXPECT_TRUE(this->Listed(1, "").empty());
  this->Put(this->Make(1, "/r", 100, "first"));
  this->Put(this->Make(1, "/r", 300));
  // Stored last for source 1 but dated between the other two, so neither insertion order nor
  // grouping by repository can pass for newest first.
  this->Put(this->Make(1, "cloud://2/x", 200, "remote"));
  this->Put(this->Make(2, "/r", 400));

  EXPECT_EQ(this->Listed(1, "/r"), (PinKeys{{"/r", 300, ""}, {"/r", 100, "first"}}));
  // An empty path lists every repository of the source.
  EXPECT_EQ(this->Listed(1, ""), (PinKeys{{"/r", 300, ""}, {"cloud://2/x", 200, "remote"}, {"/r", 100, "first"}}));
  EXPECT_EQ(this->Listed(2, ""), (PinKeys{{"/r", 400, ""}}));
  // Paths match exactly: a trailing slash or another letter case names a different repository.
  EXPECT_TRUE(this->Listed(1, "/r/").empty());
  EXPECT_TRUE(this->Listed(1, "/R").empty());

  auto full = this->repo().List(this->ctx, 1, "cloud://2/x");
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(full->size(), 1u);
  // Compares whole pins, including the creation time that the tuples leave out.
  EXPECT_EQ(full->front(), this->Make(1, "cloud://2/x", 200, "remote"));
}

TYPED_TEST_P(PinRepoContract, PinningTwiceFailsAndKeepsTheFirstPin) {
  this->Put(this->Make(1, "/r", 100, "kept"));
  EXPECT_FALSE(this->repo().Create(this->ctx, this->Make(1, "/r", 100, "second")).ok());
  EXPECT_EQ(this->Listed(1, "/r"), (PinKeys{{"/r", 100, "kept"}}));
  // The same snapshot in another repository is another pin.
  this->Put(this->Make(1, "/s", 100));
  EXPECT_EQ(this->Listed(1, "").size(), 2u);
}

TYPED_TEST_P(PinRepoContract, DeleteTakesOnePinAndDeleteBySnapshotTimesEveryRepositoryOfTheSource) {
  this->Put(this->Make(1, "/a", 100));
  this->Put(this->Make(1, "/b", 100));
  this->Put(this->Make(1, "/a", 200));
  this->Put(this->Make(1, "/a", 300));
  this->Put(this->Make(2, "/a", 100));

  ASSERT_TRUE(this->repo().Delete(this->ctx, 1, "/a", 300).ok());
  ASSERT_TRUE(this->repo().Delete(this->ctx, 1, "/a", 999).ok());  // no such pin: no error
  // Two pins share time 100, hence Sorted.
  EXPECT_EQ(this->Sorted(1), (PinKeys{{"/a", 100, ""}, {"/a", 200, ""}, {"/b", 100, ""}}));

  // An empty list of times must remove nothing; if it cleared the source, /a at 200 would be
  // missing below.
  ASSERT_TRUE(this->repo().DeleteBySnapshotTimes(this->ctx, 1, {}).ok());
  ASSERT_TRUE(this->repo().DeleteBySnapshotTimes(this->ctx, 1, {100}).ok());
  EXPECT_EQ(this->Listed(1, ""), (PinKeys{{"/a", 200, ""}}));
  EXPECT_EQ(this->Listed(2, ""), (PinKeys{{"/a", 100, ""}}));
}

TYPED_TEST_P(PinRepoContract, UpdateNoteChangesThatPinOnlyAndCreatesNone) {
  this->Put(this->Make(1, "/a", 100, "old"));
  this->Put(this->Make(1, "/b", 100, "other"));
  ASSERT_TRUE(this->repo().UpdateNote(this->ctx, 1, "/a", 100, "new").ok());
  // No pin has time 555: the call succeeds, and the listing below shows that it added no pin.
  ASSERT_TRUE(this->repo().UpdateNote(this->ctx, 1, "/a", 555, "nobody").ok());
  EXPECT_EQ(this->Sorted(1), (PinKeys{{"/a", 100, "new"}, {"/b", 100, "other"}}));
}

REGISTER_TYPED_TEST_SUITE_P(PinRepoContract, ListIsNewestFirstAndFiltersTheRepositoryExactly,
                            PinningTwiceFailsAndKeepsTheFirstPin,
                            DeleteTakesOnePinAndDeleteBySnapshotTimesEveryRepositoryOfTheSource,
                            UpdateNoteChangesThatPinOnlyAndCreatesNone);

}  // namespace tarnel::snapshot::testing
