/*
 * These tests run the repositories table's store against a real SQLite file in a temporary
 * directory. The fixture opens the file, applies the migrations and builds the store on a fake
 * clock, so stored times can be compared exactly. The tests then cover the round trip of records,
 * defaults for NULL columns, exact path matching, the updates with their effect on other rows, and
 * the error text of failing statements. Some tests write SQL directly through the shared handle to
 * reach states that the store itself does not produce.
 */
#include "pkg/infra/sqlite/repository_repo.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "pkg/base/clock.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using repository::Repository;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;
// A fixed instant in microseconds, the unit of the stored times; the fake clock starts here.
const int64_t kT0 = base::Time::Date(2026, 4, 1, 8, 0, 0, 0).UnixMicro();

// Gives each test its own database and store. Members are destroyed in reverse order, so the store
// and the handle are released before the temporary directory that holds their file.
class RepositoryRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    // A fatal check, because the next line dereferences the handle.
    ASSERT_NE(db, nullptr);
    // The tables come from the migrations, so they have to run before the first statement of a
    // test.
    ASSERT_TRUE(RunMigrations(*db).ok());
    clock = std::make_shared<base::FakeClock>(base::Time::FromUnixMicro(kT0));
    repo = NewRepositoryRepo(db, clock);
  }
  // For paths that must exist. A failed or empty read is recorded as a test failure and gives a
  // default record, so the calling test goes on and reports its own comparisons too. The double
  // dereference goes through the result and then the optional.
  Repository Get(const std::string& path) {
    auto r = repo->GetByPath(bg, path);
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r.ok() && r->has_value()) << path;
    return r.ok() && r->has_value() ? **r : Repository{};
  }
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<base::FakeClock> clock;
  std::shared_ptr<RepositoryRepo> repo;
};

TEST_F(RepositoryRepoTest, CreateListAndGetRoundTrip) {
  // The time 55 and the text "ignored" are there to show that Create does not take the
  // reachability state from the record; the empty format checks the default.
  Repository a{0, "/srv/repo", "Main", "local", "", true, 55, "ignored", 1000, std::nullopt};
  a.CloudConfig = repository::CloudConfig{3, "e", "r", "b", "p", "u", true};  // not stored
  Repository b{0, "cloud://3/photos", "", "cloud", "ombrel", false, 0, "", 2000, std::nullopt};
  ASSERT_TRUE(repo->Create(bg, &a).ok());
  ASSERT_TRUE(repo->Create(bg, &b).ok());
  // The table is new, so the ids handed back start at 1 and follow the order of the inserts.
  EXPECT_EQ(a.ID, 1);
  EXPECT_EQ(b.ID, 2);

  // A new repository is reachable and in the one format whatever the
  // record says; the cloud view is not stored.
  Repository want_a{1, "/srv/repo", "Main", "local", "ombrel", true, 0, "", 1000, std::nullopt};
  Repository want_b{2, "cloud://3/photos", "", "cloud", "ombrel", false, 0, "", 2000, std::nullopt};
  auto list = repo->List(bg);
  ASSERT_TRUE(list.ok());
  // Whole records are compared in order, which also checks that List sorts by id.
  EXPECT_EQ(*list, (std::vector<Repository>{want_a, want_b}));
  EXPECT_EQ(Get("/srv/repo"), want_a);
  EXPECT_EQ(Get("cloud://3/photos"), want_b);
}

TEST_F(RepositoryRepoTest, NullColumnsReadAsDefaults) {
  // Written with plain SQL because Create fills in the format and the reachability columns. Three
  // columns are left out altogether, and the value 7 checks that a nonzero number reads as
  // encrypted.
  ASSERT_TRUE(db->Exec(bg,
                       "INSERT INTO repositories (id, path, display_name, type, format, encrypted) "
                       "VALUES (4, '/old', NULL, 'local', NULL, 7)")
                  .ok());
  Repository got = Get("/old");
  EXPECT_EQ(got, (Repository{4, "/old", "", "local", "ombrel", true, 0, "", 0, std::nullopt}));
  EXPECT_TRUE(got.IsOMBREL());
}

TEST_F(RepositoryRepoTest, PathsAreExactKeys) {
  Repository a{0, "/srv/Repo", "", "local", "", false, 0, "", 1, std::nullopt};
  ASSERT_TRUE(repo->Create(bg, &a).ok());

  // The path is the same and the other fields differ, so the path alone must cause the refusal.
  Repository dup{0, "/srv/Repo", "again", "local", "", false, 0, "", 2, std::nullopt};
  auto st = repo->Create(bg, &dup);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, so this tests for the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(st.error().message().rfind("repository create: ", 0), 0u) << st.error().message();
  // The code has to survive the wrapping, as callers can tell a duplicate path from other failures
  // only through it.
  EXPECT_EQ(ErrorCode(st.error()), SQLITE_CONSTRAINT);
  // A refused insert leaves the ID of the record at 0.
  EXPECT_EQ(dup.ID, 0);

  // These differ from the stored path in letter case, by a trailing slash or by being empty. Each
  // must be a successful read with no record, not an error.
  for (const std::string path : {"/srv/repo", "/srv/Repo/", "/SRV/Repo", ""}) {
    auto r = repo->GetByPath(bg, path);
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_FALSE(r->has_value()) << path;
  }
}

TEST_F(RepositoryRepoTest, ReachabilityAndUpdates) {
  Repository a{0, "/a", "A", "local", "", false, 0, "", 1, std::nullopt};
  Repository b{0, "/b", "B", "local", "", false, 0, "", 1, std::nullopt};
  ASSERT_TRUE(repo->Create(bg, &a).ok());
  ASSERT_TRUE(repo->Create(bg, &b).ok());

  ASSERT_TRUE(repo->MarkUnreachable(bg, "/a", "disk gone").ok());
  Repository got = Get("/a");
  EXPECT_TRUE(got.IsUnreachable());
  // The clock has not moved since SetUp, so the stored time is exactly its start.
  EXPECT_EQ(got.UnreachableAt, kT0);
  EXPECT_EQ(got.UnreachableMsg, "disk gone");

  // The clock moves 30 seconds, which is 30,000,000 microseconds, to show that a second report
  // replaces both the time and the message.
  clock->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(repo->MarkUnreachable(bg, "/a", "still gone").ok());
  got = Get("/a");
  EXPECT_EQ(got.UnreachableAt, kT0 + 30'000'000);  // the latest call's time
  EXPECT_EQ(got.UnreachableMsg, "still gone");

  ASSERT_TRUE(repo->MarkReachable(bg, "/a").ok());
  got = Get("/a");
  EXPECT_FALSE(got.IsUnreachable());
  EXPECT_EQ(got.UnreachableAt, 0);
  EXPECT_EQ(got.UnreachableMsg, "");

  ASSERT_TRUE(repo->UpdateDisplayName(bg, "/a", "Renamed").ok());
  ASSERT_TRUE(repo->UpdateEncrypted(bg, "/a", true).ok());
  got = Get("/a");
  EXPECT_EQ(got.DisplayName, "Renamed");
  EXPECT_TRUE(got.Encrypted);
  // Switched on and off again, so that an update which can only set the flag would fail here.
  ASSERT_TRUE(repo->UpdateEncrypted(bg, "/a", false).ok());
  EXPECT_FALSE(Get("/a").Encrypted);

  // The other row is untouched; unknown paths change nothing and succeed.
  EXPECT_EQ(Get("/b"), (Repository{b.ID, "/b", "B", "local", "ombrel", false, 0, "", 1, std::nullopt}));
  EXPECT_TRUE(repo->MarkUnreachable(bg, "/none", "x").ok());
  EXPECT_TRUE(repo->MarkReachable(bg, "/none").ok());
  EXPECT_TRUE(repo->UpdateDisplayName(bg, "/none", "x").ok());
  EXPECT_TRUE(repo->UpdateEncrypted(bg, "/none", true).ok());
  EXPECT_TRUE(repo->Delete(bg, "/none").ok());

  ASSERT_TRUE(repo->Delete(bg, "/a").ok());
  auto list = repo->List(bg);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Path, "/b");
}

// A failed read must never look like "no repositories": start-up clean-ups
// act on what these reads return.
TEST_F(RepositoryRepoTest, ReadFailuresAreErrorsNotEmptyResults) {
  Repository a{0, "/a", "", "local", "", false, 0, "", 1, std::nullopt};
  ASSERT_TRUE(repo->Create(bg, &a).ok());
  // With the table renamed, the statements of the store name a table that does not exist. This
  // makes reads and writes fail while the database itself stays open.
  ASSERT_TRUE(db->Exec(bg, "ALTER TABLE repositories RENAME TO repositories_gone").ok());

  auto list = repo->List(bg);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message().rfind("repository list: ", 0), 0u) << list.error().message();
  // The row for "/a" still exists under the other table name; the read must give an error here and
  // not an empty optional.
  auto one = repo->GetByPath(bg, "/a");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message().rfind("repository get by path: ", 0), 0u) << one.error().message();

  // The writes run while this array is being initialised, so all of them have been tried before
  // the loop checks the first result.
  struct Case {
    std::string prefix;
    base::Status st;
  } writes[] = {
      {"repository create: ", repo->Create(bg, &a)},
      {"repository delete: ", repo->Delete(bg, "/a")},
      {"repository update display name: ", repo->UpdateDisplayName(bg, "/a", "x")},
      {"repository update encrypted: ", repo->UpdateEncrypted(bg, "/a", true)},
      {"repository mark unreachable: ", repo->MarkUnreachable(bg, "/a", "x")},
      {"repository mark reachable: ", repo->MarkReachable(bg, "/a")},
  };
  for (const auto& c : writes) {
    // The prefix is printed on failure because it names the operation whose result was wrongly OK.
    ASSERT_FALSE(c.st.ok()) << c.prefix;
    EXPECT_EQ(c.st.error().message().rfind(c.prefix, 0), 0u) << c.st.error().message();
  }
}

}  // namespace
}  // namespace tarnel::sqlite
