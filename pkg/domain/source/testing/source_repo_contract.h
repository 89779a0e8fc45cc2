// The behaviour every SourceRepo shares, as a type-parameterised suite. A
// test executable instantiates it with a harness per implementation:
//
//   struct Harness {
//     Harness();                          // a fresh, empty store
//     source::SourceRepo& Repo();
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(SQLite, SourceRepoContract, ::testing::Types<Harness>);
//
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/domain/source/source.h"

namespace tarnel::source::testing {

// Fixture that gives a test its own store and short helpers for making and reading sources. The
// test bodies reach them through this->, because the base class depends on the template parameter
// and plain names would not be looked up in it.
template <class Harness>
class SourceRepoContract : public ::testing::Test {
 protected:
  // A new harness for each test, so IDs, paths and counts from one test cannot reach another.
  void SetUp() override { h_ = std::make_unique<Harness>(); }
  void TearDown() override { h_.reset(); }

  SourceRepo& repo() { return h_->Repo(); }

  // Fills in what a caller would choose; ID, CloudID and the times stay at their defaults, so
  // tests can see what Create sets.
  Source Make(const std::string& path, bool enabled = true) {
    Source s;
    s.Path = path;
    s.Name = "name of " + path;
    s.Enabled = enabled;
    s.Schedule = kScheduleDaily;
    s.Retention = kRetentionSmart;
    s.WatchMode = kWatchDisabled;
    s.ExcludePatterns = {"*.tmp"};
    return s;
  }
  // Uses EXPECT because ASSERT needs a function that returns void. After a refused Create the test
  // is marked failed but goes on with whatever ID the record holds.
  int64_t Add(const std::string& path, bool enabled = true, const std::string& cloud_id = "") {
    Source s = Make(path, enabled);
    s.CloudID = cloud_id;
    auto st = repo().Create(ctx, &s);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return s.ID;
  }
  // A failed read marks the test failed and gives a default Source. An ok but empty result gives
  // the default without a failure of its own, so the caller's comparisons have to catch it.
  Source Get(int64_t id) {
    auto r = repo().GetByID(ctx, id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() && r->has_value() ? **r : Source{};
  }
  std::vector<std::string> Paths(int64_t id) {
    auto r = repo().GetRepoPaths(ctx, id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : std::vector<std::string>{};
  }
  // The contract does not fix the order in which repository paths come back, so lists of several
  // paths are compared sorted.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // A failed read gives an empty list and no failure of its own. It shows up because the tests
  // here compare with lists that are not empty.
  static std::vector<int64_t> IDs(const base::Result<std::vector<Source>>& r) {
    std::vector<int64_t> out;
    if (r.ok())
      for (const auto& s : *r) out.push_back(s.ID);
    return out;
  }

  const base::Context ctx = base::Context::Background();

 private:
  std::unique_ptr<Harness> h_;
};

// A TYPED_TEST_P below runs for a store when it is also named in the REGISTER list at the end and
// a test executable instantiates the suite.
TYPED_TEST_SUITE_P(SourceRepoContract);

TYPED_TEST_P(SourceRepoContract, CreateSetsIdAndTimesAndEveryLookupFindsTheSource) {
  Source s = this->Make("/data/docs");
  s.CloudID = "dev/1";
  ASSERT_TRUE(this->repo().Create(this->ctx, &s).ok());
  // Create has to write the ID and times back into the caller's record, not just into the store.
  EXPECT_GT(s.ID, 0);
  EXPECT_GT(s.CreatedAt, 0);
  EXPECT_GT(s.UpdatedAt, 0);

  Source got = this->Get(s.ID);
  EXPECT_EQ(got.ID, s.ID);
  EXPECT_EQ(got.Path, "/data/docs");
  EXPECT_EQ(got.Name, "name of /data/docs");
  EXPECT_EQ(got.CloudID, "dev/1");
  EXPECT_TRUE(got.Enabled);
  EXPECT_EQ(got.Schedule, kScheduleDaily);
  EXPECT_EQ(got.ExcludePatterns, std::vector<std::string>{"*.tmp"});
  // The time reported to the caller must be the stored one, so a store may not read the clock
  // twice for the two.
  EXPECT_EQ(got.CreatedAt, s.CreatedAt);

  auto by_path = this->repo().GetByPath(this->ctx, "/data/docs");
  // The && keeps has_value from being called on a failed result; a miss stops the test before the
  // value is read.
  ASSERT_TRUE(by_path.ok() && by_path->has_value());
  EXPECT_EQ((*by_path)->ID, s.ID);
  auto by_cloud = this->repo().GetByCloudID(this->ctx, "dev/1");
  ASSERT_TRUE(by_cloud.ok() && by_cloud->has_value());
  EXPECT_EQ((*by_cloud)->ID, s.ID);
}

TYPED_TEST_P(SourceRepoContract, MissesAreEmptyExceptGetByIDWhichFailsAsNotFound) {
  // A source is present, so the lookups below miss because the keys differ and not because the
  // store is empty. "/Data" against "/data" requires an exact match of case.
  this->Add("/data", true, "dev/1");
  struct Case {
    const char* name;
    base::Result<std::optional<Source>> got;
  } cases[] = {
      {"unknown path", this->repo().GetByPath(this->ctx, "/elsewhere")},
      {"path differs in case", this->repo().GetByPath(this->ctx, "/Data")},
      {"unknown cloud id", this->repo().GetByCloudID(this->ctx, "dev/9")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name;
    EXPECT_FALSE(c.got->has_value()) << c.name;
  }
  // The miss by ID must be recognisable by its kind, and its text must name the ID asked for.
  auto missing = this->repo().GetByID(this->ctx, 999);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing, ErrSourceNotFound)) << missing.error().message();
  EXPECT_NE(missing.error().message().find("999"), std::string::npos) << missing.error().message();
}

TYPED_TEST_P(SourceRepoContract, CreateRefusesATakenPathOrCloudID) {
  const int64_t first = this->Add("/data", true, "dev/1");
  // Each record clashes in one point: this one has a taken path and no cloud ID, the next a free
  // path and a taken cloud ID. A store that checks just one of them fails.
  Source same_path = this->Make("/data");
  EXPECT_FALSE(this->repo().Create(this->ctx, &same_path).ok());
  Source same_cloud = this->Make("/other");
  same_cloud.CloudID = "dev/1";
  EXPECT_FALSE(this->repo().Create(this->ctx, &same_cloud).ok());
  // A refused Create must leave nothing behind, so the first source is still the single one.
  EXPECT_EQ(this->IDs(this->repo().List(this->ctx)), std::vector<int64_t>{first});
}

TYPED_TEST_P(SourceRepoContract, ListsAreInAscendingIdAndFilterEnabled) {
  // The paths are added out of alphabetical order, so a store that sorts by path would answer b,
  // c, a and fail.
  const int64_t a = this->Add("/z", true);
  const int64_t b = this->Add("/a", false);
  const int64_t c = this->Add("/m", true);
  // The expected lists hold only if later sources get higher IDs, so this stops the test if they
  // do not.
  ASSERT_LT(a, b);
  ASSERT_LT(b, c);
  EXPECT_EQ(this->IDs(this->repo().List(this->ctx)), (std::vector<int64_t>{a, b, c}));
  EXPECT_EQ(this->IDs(this->repo().ListEnabled(this->ctx)), (std::vector<int64_t>{a, c}));
  auto n = this->repo().CountEnabled(this->ctx);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
}

TYPED_TEST_P(SourceRepoContract, UpdateRewritesTheRecord) {
  const int64_t id = this->Add("/data");
  // Update takes a whole record, so the test starts from the stored one; a record built from
  // scratch would blank the fields it does not set.
  Source s = this->Get(id);
  s.Name = "renamed";
  s.Enabled = false;
  s.ExcludePatterns = {"*.bak", "cache"};
  s.Schedule = kScheduleWeekly;
  ASSERT_TRUE(this->repo().Update(this->ctx, &s).ok());

  Source got = this->Get(id);
  EXPECT_EQ(got.Name, "renamed");
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.ExcludePatterns, (std::vector<std::string>{"*.bak", "cache"}));
  EXPECT_EQ(got.Schedule, kScheduleWeekly);
  EXPECT_EQ(got.Path, "/data");
  // The count must follow the update at once: the one source was enabled and is now off, so it
  // goes from 1 to 0.
  auto n = this->repo().CountEnabled(this->ctx);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

TYPED_TEST_P(SourceRepoContract, RepoPathsAreReplacedWhole) {
  const int64_t a = this->Add("/a");
  const int64_t b = this->Add("/b");
  EXPECT_TRUE(this->Paths(a).empty());

  // Both sources name /repos/one, so a path may belong to several sources, and changing one
  // source's list must not touch the other's.
  ASSERT_TRUE(this->repo().SetRepoPaths(this->ctx, a, {"/repos/two", "/repos/one"}).ok());
  ASSERT_TRUE(this->repo().SetRepoPaths(this->ctx, b, {"/repos/one"}).ok());
  EXPECT_EQ(this->Sorted(this->Paths(a)), (std::vector<std::string>{"/repos/one", "/repos/two"}));

  ASSERT_TRUE(this->repo().SetRepoPaths(this->ctx, a, {"/repos/three"}).ok());
  // The old two paths are gone, so SetRepoPaths replaces the list and does not add to it.
  EXPECT_EQ(this->Paths(a), std::vector<std::string>{"/repos/three"});
  auto all = this->repo().GetAllRepoPaths(this->ctx);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->at(a), std::vector<std::string>{"/repos/three"});
  EXPECT_EQ(all->at(b), std::vector<std::string>{"/repos/one"});

  ASSERT_TRUE(this->repo().ClearRepoPaths(this->ctx, a).ok());
  EXPECT_TRUE(this->Paths(a).empty());
  EXPECT_EQ(this->Paths(b), std::vector<std::string>{"/repos/one"});
  // A source without paths maps to nothing or to an empty list.
  all = this->repo().GetAllRepoPaths(this->ctx);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(!all->count(a) || all->at(a).empty());
}

TYPED_TEST_P(SourceRepoContract, NarrowUpdatesChangeOnlyTheirFields) {
  const int64_t id = this->Add("/data");
  const int64_t other = this->Add("/other");
  // A snapshot of a second source, compared at the end, catches a narrow update that writes to
  // more than the given ID.
  const Source before = this->Get(other);

  ASSERT_TRUE(this->repo().UpdateStats(this->ctx, id, 12, 3456).ok());
  Source s = this->Get(id);
  EXPECT_EQ(s.FileCount, 12);
  EXPECT_EQ(s.TotalBytes, 3456);
  EXPECT_GT(s.LastBackupAt, 0);

  // This update stores the time it is given, while UpdateStats stamps the present one. The 777
  // then serves as a marker that UpdateLastBackupAt must overwrite.
  ASSERT_TRUE(this->repo().UpdateRecoveryStats(this->ctx, id, 777, 3, 4).ok());
  s = this->Get(id);
  EXPECT_EQ(s.LastBackupAt, 777);
  EXPECT_EQ(s.FileCount, 3);
  EXPECT_EQ(s.TotalBytes, 4);

  ASSERT_TRUE(this->repo().UpdateLastBackupAt(this->ctx, id).ok());
  EXPECT_NE(this->Get(id).LastBackupAt, 777);

  ASSERT_TRUE(this->repo().UpdateLockedFiles(this->ctx, id, {"/data/a.pst", "/data/b.db"}, 55).ok());
  s = this->Get(id);
  // The caller passes no count; the store derives 2 from the two paths.
  EXPECT_EQ(s.LastLockedFiles, 2);
  EXPECT_EQ(s.LastLockedPaths, (std::vector<std::string>{"/data/a.pst", "/data/b.db"}));
  EXPECT_EQ(s.LastLockedAt, 55);

  ASSERT_TRUE(this->repo().UpdateCloudID(this->ctx, id, "dev/7").ok());
  // The new cloud ID must be usable as a lookup key, not merely stored in the record.
  auto by_cloud = this->repo().GetByCloudID(this->ctx, "dev/7");
  ASSERT_TRUE(by_cloud.ok() && by_cloud->has_value());
  EXPECT_EQ((*by_cloud)->ID, id);

  ASSERT_TRUE(this->repo().SetVolumeBinding(this->ctx, id, true, "UUID-1", "USB").ok());
  s = this->Get(id);
  EXPECT_TRUE(s.VolumeBackupEnabled);
  EXPECT_EQ(s.VolumeSerial, "UUID-1");
  EXPECT_EQ(s.VolumeLabel, "USB");
  // Switched off, the serial and label are not kept.
  ASSERT_TRUE(this->repo().SetVolumeBinding(this->ctx, id, false, "UUID-2", "Disk").ok());
  s = this->Get(id);
  EXPECT_FALSE(s.VolumeBackupEnabled);
  // Neither the old UUID-1 nor the UUID-2 passed with the switch-off may remain.
  EXPECT_EQ(s.VolumeSerial, "");
  EXPECT_EQ(s.VolumeLabel, "");

  EXPECT_EQ(this->Get(other), before);
}

TYPED_TEST_P(SourceRepoContract, LastBackupResultKeepsTheErrorOnlyOfFailuresAndPartialRuns) {
  const int64_t id = this->Add("/data");
  struct Case {
    std::string status, text;
    int64_t finished;
    std::string want_error;
  } cases[] = {
      {kStatusSuccess, "ignored", 10, ""},
      {kStatusPartial, "1 file(s) could not be backed up", 11, "1 file(s) could not be backed up"},
      {kStatusFailed, "disk full", 12, "disk full"},
      {kStatusCancelled, "stopped", 13, "stopped"},
      {kStatusFailed, "no time given", 0, "no time given"},
  };
  // The cases run in order on one source, so each result must replace the one before it. "ignored"
  // must not be stored for a success, while a partial run keeps its text although IsFailure does
  // not count it as a failure.
  for (const auto& c : cases) {
    ASSERT_TRUE(this->repo().UpdateLastBackupResult(this->ctx, id, c.status, c.text, c.finished).ok());
    Source s = this->Get(id);
    EXPECT_EQ(s.LastStatus, c.status);
    EXPECT_EQ(s.LastError, c.want_error) << c.status;
    if (c.finished > 0) {
      EXPECT_EQ(s.LastFinishedAt, c.finished) << c.status;
    } else {
      EXPECT_GT(s.LastFinishedAt, 0) << "a finish time of 0 becomes now";
    }
  }
}

TYPED_TEST_P(SourceRepoContract, DeleteRemovesTheSourceAndItsPathsAndForgivesUnknownIDs) {
  const int64_t a = this->Add("/a");
  const int64_t b = this->Add("/b");
  ASSERT_TRUE(this->repo().SetRepoPaths(this->ctx, a, {"/repos/one"}).ok());
  ASSERT_TRUE(this->repo().Delete(this->ctx, a).ok());
  EXPECT_TRUE(base::Is(this->repo().GetByID(this->ctx, a), ErrSourceNotFound));
  EXPECT_EQ(this->IDs(this->repo().List(this->ctx)), std::vector<int64_t>{b});
  auto path = this->repo().GetByPath(this->ctx, "/a");
  ASSERT_TRUE(path.ok());
  EXPECT_FALSE(path->has_value());
  auto all = this->repo().GetAllRepoPaths(this->ctx);
  ASSERT_TRUE(all.ok());
  // Stricter than after ClearRepoPaths: a deleted source may not leave even an empty list in the
  // map.
  EXPECT_EQ(all->count(a), 0u);
  EXPECT_TRUE(this->repo().Delete(this->ctx, 999).ok());
}

// A new test must be added to this list as well; googletest reports one that is defined but not
// registered.
REGISTER_TYPED_TEST_SUITE_P(SourceRepoContract, CreateSetsIdAndTimesAndEveryLookupFindsTheSource,
                            MissesAreEmptyExceptGetByIDWhichFailsAsNotFound, CreateRefusesATakenPathOrCloudID,
                            ListsAreInAscendingIdAndFilterEnabled, UpdateRewritesTheRecord, RepoPathsAreReplacedWhole,
                            NarrowUpdatesChangeOnlyTheirFields,
                            LastBackupResultKeepsTheErrorOnlyOfFailuresAndPartialRuns,
                            DeleteRemovesTheSourceAndItsPathsAndForgivesUnknownIDs);

}  // namespace tarnel::source::testing
