// The behaviour every SnapshotNoteRepo shares, as a type-parameterised
// suite. A test executable instantiates it with a harness per
// implementation:
//
//   struct Harness {
//     Harness();                          // a fresh, empty store
//     snapshot::SnapshotNoteRepo& Repo();
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(SQLite, SnapshotNoteRepoContract, ::testing::Types<Harness>);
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

// A note "note <t>" of the snapshot at t, with that origin and creation time.
inline SnapshotNote NoteAt(int64_t src, const std::string& repo_path, int64_t t, const std::string& origin = "",
                           int64_t created = 1000) {
  // Fields not set here keep their defaults; a test that needs the pushed files or the author sets
  // them on the returned note.
  SnapshotNote n;
  n.SourceID = src;
  n.RepoPath = repo_path;
  n.SnapshotTime = t;
  // Tied to the time, so notes of different snapshots differ in content too: t = 100 gives "note
  // 100".
  n.Content = "note " + std::to_string(t);
  n.Source = origin;
  n.CreatedAt = created;
  return n;
}

template <class Harness>
class SnapshotNoteRepoContract : public ::testing::Test {
 protected:
  void SetUp() override { h_ = std::make_unique<Harness>(); }
  void TearDown() override { h_.reset(); }

  // Valid only while the harness lives, from SetUp to TearDown.
  SnapshotNoteRepo& repo() { return h_->Repo(); }

  static SnapshotNote Make(int64_t src, const std::string& repo_path, int64_t t, const std::string& origin = "",
                           int64_t created = 1000) {
    return NoteAt(src, repo_path, t, origin, created);
  }
  // Takes a copy because Create wants a pointer to a note it may change; the caller's note, often
  // const, stays as it was for later comparison.
  void Put(SnapshotNote n) {
    auto st = repo().Create(ctx, &n);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  // Every note of the source as read, with the row id cleared (lists do not
  // read it).
  std::vector<SnapshotNote> List(int64_t src) {
    auto r = repo().List(ctx, src);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; a failed read gives
    // an empty list and a failed test.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    std::vector<SnapshotNote> out = r.ok() ? *r : std::vector<SnapshotNote>{};
    // Notes built by the tests carry no row id, so clearing it lets whole notes be compared with
    // ==.
    for (auto& n : out) n.ID = 0;
    return out;
  }
  // (repo path, time, origin) of the source's notes, sorted.
  std::vector<std::tuple<std::string, int64_t, std::string>> Keys(int64_t src) {
    std::vector<std::tuple<std::string, int64_t, std::string>> out;
    for (const auto& n : List(src)) out.emplace_back(n.RepoPath, n.SnapshotTime, n.Source);
    // Orders by path, then time, then origin, so expected keys must be written in that order
    // whatever the store returns.
    std::sort(out.begin(), out.end());
    return out;
  }

  const base::Context ctx = base::Context::Background();

 private:
  std::unique_ptr<Harness> h_;
};

using NoteKeys = std::vector<std::tuple<std::string, int64_t, std::string>>;

TYPED_TEST_SUITE_P(SnapshotNoteRepoContract);

TYPED_TEST_P(SnapshotNoteRepoContract, CreateAndListRoundTripEveryFieldNewestFirst) {
  EXPECT_TRUE(this->List(1).empty());
  // Created at 77, earlier than the other two at 1000, yet expected in the middle: the list
  // follows the snapshot time (300, 200, 100), not the creation time.
  SnapshotNote full = this->Make(1, "/Repo", 200, "push", 77);
  full.Content = "hello";
  full.PushedFiles = R"([{"Path":"a.txt","Action":"add","Size":3}])";
  full.AuthorDeviceID = "dev-1";
  full.AuthorName = "Ann";
  const SnapshotNote older = this->Make(1, "/Repo", 100);
  const SnapshotNote newest = this->Make(1, "cloud://3/x", 300, "ai");
  this->Put(older);
  this->Put(full);
  this->Put(newest);
  // The latest time of all, but of source 2, so it must not show up in source 1's list.
  this->Put(this->Make(2, "/Repo", 400));
  EXPECT_EQ(this->List(1), (std::vector<SnapshotNote>{newest, full, older}));
}

TYPED_TEST_P(SnapshotNoteRepoContract, CreateOfATakenSnapshotFailsAndUpsertReplacesKeepingTheCreationTime) {
  this->Put(this->Make(1, "/r", 100, "", 1000));
  SnapshotNote dup = this->Make(1, "/r", 100, "", 2000);
  dup.Content = "second";
  EXPECT_FALSE(this->repo().Create(this->ctx, &dup).ok());
  // The failed Create left the first note whole: content "note 100" and creation time 1000, not
  // "second" and 2000.
  EXPECT_EQ(this->List(1), (std::vector<SnapshotNote>{this->Make(1, "/r", 100, "", 1000)}));

  // Positional, so the values must follow the member order of SnapshotNote; 9999 lands in
  // CreatedAt.
  SnapshotNote up{0, 1, "/r", 100, "replaced", "[]", "obsidian", 9999, "dev-2", "Bob"};
  ASSERT_TRUE(this->repo().Upsert(this->ctx, up).ok());
  // Upsert replaces the content, pushed files, origin and author but keeps the stored creation
  // time, so 1000 is expected instead of the 9999 passed in.
  up.CreatedAt = 1000;
  EXPECT_EQ(this->List(1), (std::vector<SnapshotNote>{up}));

  // A new snapshot, or the same time in another repository, is a new note.
  ASSERT_TRUE(this->repo().Upsert(this->ctx, this->Make(1, "/s", 100, "", 5)).ok());
  EXPECT_EQ(this->Keys(1), (NoteKeys{{"/r", 100, "obsidian"}, {"/s", 100, ""}}));
}

TYPED_TEST_P(SnapshotNoteRepoContract, DeleteBySnapshotTimesSparesGeneratedNotesAndOtherSources) {
  this->Put(this->Make(1, "/a", 100, ""));
  // Origin "ai" is what spares a note from this deletion; "push" and the empty origin give no
  // protection.
  this->Put(this->Make(1, "/b", 100, "ai"));
  this->Put(this->Make(1, "/c", 100, "push"));
  this->Put(this->Make(1, "/a", 200, ""));
  this->Put(this->Make(2, "/a", 100, ""));
  // An empty list of times deletes nothing: all four notes of source 1 remain.
  ASSERT_TRUE(this->repo().DeleteBySnapshotTimes(this->ctx, 1, {}).ok());
  EXPECT_EQ(this->List(1).size(), 4u);
  ASSERT_TRUE(this->repo().DeleteBySnapshotTimes(this->ctx, 1, {100}).ok());
  // Time 100 removed /a and /c; /b stays for its origin and /a at 200 for its time.
  EXPECT_EQ(this->Keys(1), (NoteKeys{{"/a", 200, ""}, {"/b", 100, "ai"}}));
  EXPECT_EQ(this->Keys(2), (NoteKeys{{"/a", 100, ""}}));
}

TYPED_TEST_P(SnapshotNoteRepoContract, DeleteInRepositorySparesOtherRepositoriesAndGeneratedNotes) {
  this->Put(this->Make(1, "/a", 100, ""));
  this->Put(this->Make(1, "/b", 100, ""));
  this->Put(this->Make(1, "/a", 200, "ai"));
  this->Put(this->Make(1, "/a", 300, "push"));
  this->Put(this->Make(2, "/a", 100, ""));
  ASSERT_TRUE(this->repo().DeleteInRepository(this->ctx, 1, "/a", {}).ok());
  EXPECT_EQ(this->List(1).size(), 4u);
  // All three times exist in /a, but only 100 and 300 go: 200 has origin "ai". The note of /b at
  // 100 stays although its time is listed.
  ASSERT_TRUE(this->repo().DeleteInRepository(this->ctx, 1, "/a", {100, 200, 300}).ok());
  EXPECT_EQ(this->Keys(1), (NoteKeys{{"/a", 200, "ai"}, {"/b", 100, ""}}));
  EXPECT_EQ(this->Keys(2), (NoteKeys{{"/a", 100, ""}}));
}

TYPED_TEST_P(SnapshotNoteRepoContract, DeleteOldNotesCountsWhatItRemovedBeforeTheCutoff) {
  // The last argument, the creation time, is what the cutoff is compared with; the snapshot times
  // 1 to 4 play no part.
  this->Put(this->Make(1, "/a", 1, "", 100));
  this->Put(this->Make(1, "/a", 2, "ai", 199));
  this->Put(this->Make(2, "/a", 3, "push", 150));
  this->Put(this->Make(1, "/a", 4, "", 200));  // at the cutoff: kept
  auto n = this->repo().DeleteOldNotes(this->ctx, 200);
  ASSERT_TRUE(n.ok());
  // Creation times 100, 199 and 150 are below 200. The clean-up spans both sources and, unlike the
  // deletions by snapshot time, also takes the "ai" note.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(this->Keys(1), (NoteKeys{{"/a", 4, ""}}));
  EXPECT_TRUE(this->Keys(2).empty());
  // A second run finds nothing older and must answer 0, not an error.
  n = this->repo().DeleteOldNotes(this->ctx, 200);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

TYPED_TEST_P(SnapshotNoteRepoContract, UpdateSourceRenamesTheOriginOfThatSourceOnly) {
  this->Put(this->Make(1, "/a", 1, "push"));
  this->Put(this->Make(1, "/b", 1, "push"));
  this->Put(this->Make(1, "/a", 2, "ai"));
  this->Put(this->Make(2, "/a", 1, "push"));
  auto n = this->repo().UpdateSource(this->ctx, 1, "push", "obsidian");
  ASSERT_TRUE(n.ok());
  // Two notes of source 1 had origin "push", in two repositories; the one of source 2 is neither
  // counted nor changed.
  EXPECT_EQ(*n, 2);
  // An origin that no note has is no error and counts 0.
  n = this->repo().UpdateSource(this->ctx, 1, "none", "x");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(this->Keys(1), (NoteKeys{{"/a", 1, "obsidian"}, {"/a", 2, "ai"}, {"/b", 1, "obsidian"}}));
  EXPECT_EQ(this->Keys(2), (NoteKeys{{"/a", 1, "push"}}));
}

// gtest checks these names against the tests defined above, so adding or renaming a test means
// changing this list too.
REGISTER_TYPED_TEST_SUITE_P(SnapshotNoteRepoContract, CreateAndListRoundTripEveryFieldNewestFirst,
                            CreateOfATakenSnapshotFailsAndUpsertReplacesKeepingTheCreationTime,
                            DeleteBySnapshotTimesSparesGeneratedNotesAndOtherSources,
                            DeleteInRepositorySparesOtherRepositoriesAndGeneratedNotes,
                            DeleteOldNotesCountsWhatItRemovedBeforeTheCutoff,
                            UpdateSourceRenamesTheOriginOfThatSourceOnly);

}  // namespace tarnel::snapshot::testing
