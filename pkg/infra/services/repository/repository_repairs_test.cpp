// The start-up repairs of stored repository paths on a seeded database.
#include <gtest/gtest.h>

#include "pkg/infra/services/repository/testing/repository_service_fixture.h"

namespace tarnel::services {
namespace {

using testing::RepoServiceEnv;

// A database with stored paths in the forms that the repairs must handle. The path rows go in
// through plain SQL, so they stay exactly as written here. The short status texts and key values
// tell the rows apart afterwards: they show which row survived when two end up under one path.
struct Seeded {
  RepoServiceEnv env;
  int64_t s1 = 0, s2 = 0;
  Seeded() {
    source::Source a, b;
    a.Name = "a";
    a.Path = "/srv/a";
    b.Name = "b";
    b.Path = "/srv/b";
    (void)env.sources->Create(env.ctx, &a);
    (void)env.sources->Create(env.ctx, &b);
    s1 = a.ID;
    s2 = b.ID;
    auto& db = *env.t.db;
    auto exec = [&](const std::string& sql, sqlite::Args args) {
      EXPECT_TRUE(db.Exec(env.ctx, sql, args).ok()) << sql;
    };
    const std::string polluted = "c:\\app\\peer:\\3\\17";
    exec("INSERT INTO source_repositories (source_id, repo_path) VALUES (?, ?)", {s1, polluted});
    exec("INSERT INTO source_repositories (source_id, repo_path) VALUES (?, ?)", {s2, polluted});
    // The second source holds both the polluted and the right form. Repairing the first would give
    // a duplicate of the second, so one row must be left, not two.
    exec("INSERT INTO source_repositories (source_id, repo_path) VALUES (?, ?)", {s2, "peer://3/17"});
    repository::Repository r;
    r.Path = polluted;
    r.Type = "local";
    EXPECT_TRUE(env.repos->Create(env.ctx, &r).ok());
    exec("INSERT INTO snapshot_targets (source_id, repo_path, snapshot_time, status) VALUES (?, ?, 5, 'p')",
         {s1, polluted});
    // Two rows under "/d/Repo/" and one under "/d/Repo". Time 1 has no counterpart under the clean
    // path and is moved there. Time 2 has one, so the row already under the clean path stays
    // ("kept") and "b" goes.
    exec("INSERT INTO snapshot_targets (source_id, repo_path, snapshot_time, status) VALUES (?, '/d/Repo/', 1, 'a')",
         {s1});
    exec("INSERT INTO snapshot_targets (source_id, repo_path, snapshot_time, status) VALUES (?, '/d/Repo/', 2, 'b')",
         {s1});
    exec("INSERT INTO snapshot_targets (source_id, repo_path, snapshot_time, status) VALUES (?, '/d/Repo', 2, 'kept')",
         {s1});
    exec(
        "INSERT INTO snapshot_targets (source_id, repo_path, snapshot_time, status) VALUES (?, 'cloud://4/X/', 1, 'c')",
        {s1});
    // Four key rows become three: Keys is renamed to its clean path, the unclean Dup gives way to
    // the clean row with v3, and the cloud row keeps its trailing "/".
    exec("INSERT INTO app_config (key, value) VALUES ('vault_key:/d/Keys/', 'v1')", {});
    exec("INSERT INTO app_config (key, value) VALUES ('vault_key:/d/./Dup', 'v2')", {});
    exec("INSERT INTO app_config (key, value) VALUES ('vault_key:/d/Dup', 'v3')", {});
    exec("INSERT INTO app_config (key, value) VALUES ('vault_key:cloud://4/X/', 'v4')", {});
  }
  int64_t Count(const std::string& sql, sqlite::Args args = {}) { return env.t.Count(sql, args); }
  // Gives "-" when no row matches, so a missing row cannot be taken for one with an empty status.
  std::string Status(int64_t source, const std::string& path, int64_t time) {
    std::string out = "-";
    (void)env.t.db->QueryRow(env.ctx,
                             "SELECT status FROM snapshot_targets WHERE source_id = ? AND repo_path = ? AND "
                             "snapshot_time = ?",
                             {source, path, time}, [&](const sqlite::Row& r) -> base::Status {
                               out = r.Text(0);
                               return base::OkStatus();
                             });
    return out;
  }
};

TEST(RepositoryRepairs, SeededDatabaseRepairedOnceThenLeftAlone) {
  Seeded s;
  // The repairs run at the end of AutoRegisterFromSources, after its registration loop, so this
  // one call takes the same route as a start-up.
  ASSERT_TRUE(s.env.svc->AutoRegisterFromSources(s.env.ctx).ok());
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM source_repositories WHERE repo_path LIKE '%peer:\\%'"), 0);
  EXPECT_EQ(
      s.Count("SELECT COUNT(*) FROM source_repositories WHERE source_id = ? AND repo_path = 'peer://3/17'", {s.s1}), 1);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM source_repositories WHERE source_id = ?", {s.s2}), 1);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM repositories WHERE path = 'peer://3/17'"), 1);
  EXPECT_EQ(s.Status(s.s1, "peer://3/17", 5), "p");
  EXPECT_EQ(s.Status(s.s1, "/d/Repo", 1), "a");
  EXPECT_EQ(s.Status(s.s1, "/d/Repo", 2), "kept");
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM snapshot_targets WHERE repo_path = '/d/Repo/'"), 0);
  EXPECT_EQ(s.Status(s.s1, "cloud://4/X/", 1), "c");  // remote paths are kept as written
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM app_config WHERE key = 'vault_key:/d/Keys' AND value = 'v1'"), 1);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM app_config WHERE key = 'vault_key:/d/Dup' AND value = 'v3'"), 1);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM app_config WHERE key LIKE 'vault_key:%'"), 3);

  base::testing::CaptureLog log;
  ASSERT_TRUE(s.env.svc->AutoRegisterFromSources(s.env.ctx).ok());
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("level=INFO"), std::string::npos) << line;
  // Five target rows were seeded and one was dropped as a duplicate, which leaves "p", "a", "kept"
  // and "c". The second run must not change that number.
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM snapshot_targets"), 4);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM app_config WHERE key LIKE 'vault_key:%'"), 3);
}

TEST(RepositoryRepairs, AFailedTargetFixRollsBackAndTheOtherPassesStillRun) {
  Seeded s;
  // The trigger refuses updates of polluted rows only. Other rows of the same table can still be
  // changed, which is how "/d/Repo/" at time 1 gets repaired below while the peer row stays as it
  // was.
  ASSERT_TRUE(s.env.t.db
                  ->Exec(s.env.ctx,
                         "CREATE TRIGGER refuse BEFORE UPDATE ON snapshot_targets WHEN OLD.repo_path LIKE '%peer:\\%' "
                         "BEGIN SELECT RAISE(ABORT, 'injected failure'); END")
                  .ok());
  base::testing::CaptureLog log;
  // The call still returns ok: a repair that fails is reported through the log and does not stop
  // the start-up.
  ASSERT_TRUE(s.env.svc->AutoRegisterFromSources(s.env.ctx).ok());
  EXPECT_EQ(log.Count("failed to restore polluted peer:// path in snapshot_targets"), 1u);
  EXPECT_EQ(log.Count("restored polluted peer:// path in snapshot_targets"), 0u);
  EXPECT_EQ(s.Status(s.s1, "c:\\app\\peer:\\3\\17", 5), "p");  // rolled back, nothing half-done
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM source_repositories WHERE repo_path LIKE '%peer:\\%'"), 0);
  EXPECT_EQ(s.Status(s.s1, "/d/Repo", 1), "a");
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM app_config WHERE key = 'vault_key:/d/Keys'"), 1);
}

// The records are stored with type "s3" although one backend is "webdav", so the expected
// "webdav-pc1" shows that the name comes from the backend's own type and the last folder element.
// A backend with a name gives that name, an empty folder adds no suffix, and an unknown backend
// leaves the name empty.
TEST(RepositoryRepairs, CloudDisplayNamesBackfilled) {
  RepoServiceEnv env;
  int64_t named = env.AddBackend("s3", "Office NAS");
  int64_t unnamed = env.AddBackend("webdav", "");
  struct Case {
    std::string path, want;
  } cases[] = {{repository::FormatCloudPath(named, "x"), "Office NAS"},
               {repository::FormatCloudPath(unnamed, "backups/pc1"), "webdav-pc1"},
               {repository::FormatCloudPath(unnamed, ""), "webdav"},
               {"cloud://999/y", ""}};
  for (const auto& c : cases) {
    repository::Repository r;
    r.Path = c.path;
    r.Type = "s3";
    ASSERT_TRUE(env.repos->Create(env.ctx, &r).ok());
  }
  env.svc->backfillCloudDisplayNames(env.ctx);
  for (const auto& c : cases) EXPECT_EQ((*env.repos->GetByPath(env.ctx, c.path))->DisplayName, c.want) << c.path;
}

}  // namespace
}  // namespace tarnel::services
