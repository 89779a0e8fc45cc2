/*
 * Exercises the cloud backend table and its duplicate merge on a real, migrated SQLite file, with
 * fixed machine keys in place of the default supplier. Tests write through the repository, then
 * read back through it or look at the raw columns with SQL, which is how sealed text and broken
 * rows are reached. The merge tests extend the same fixture with a source row and helpers that
 * plant one path in each table holding repository paths, so that a run can be compared table by
 * table.
 */
#include "pkg/infra/sqlite/cloud_backend_repo.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using repository::CloudBackend;
using repository::CloudBackendConfig;
using testing::CaptureLog;
using testing::Count;
using testing::OpenAt;
using testing::TempDir;
using Strings = std::vector<std::string>;

using base::testing::bg;

// A supplier of a constant 32-byte key. Two different fill values act as two machines: text sealed
// under one does not open under the other.
MachineKeyFunc KeyOf(uint8_t fill) {
  return [fill] { return base::SecretBytes(base::Bytes(32, fill)); };
}

// Two calls with the same bucket and region describe the same storage, which is how the merge
// tests make duplicates.
CloudBackendConfig S3(const std::string& bucket, const std::string& region = "eu-1") {
  CloudBackendConfig c;
  c.Type = "s3";
  c.Name = "bucket " + bucket;
  c.Endpoint = "https://s3.example.test";
  c.Region = region;
  c.Bucket = bucket;
  c.AccessKey = "AK";
  c.SecretKey = "very-secret-key";
  return c;
}

// ID 0 is a placeholder that Create replaces. Type and name are copied from the settings, so the
// clear columns agree with the sealed JSON unless a test sets them apart.
CloudBackend Backend(const CloudBackendConfig& c, int64_t created_at = 100) {
  return CloudBackend{0, c.Type, c.Name, c, created_at};
}

class CloudBackendRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    // Key 1 is the fixture's own; tests that decrypt a column by hand must use the same fill.
    repo = NewCloudBackendRepo(db, KeyOf(1));
  }
  // Returns the id the database assigned; after a failed Create it stays 0 and the test is marked
  // as failed.
  int64_t Add(const CloudBackendConfig& c) {
    CloudBackend b = Backend(c);
    auto st = repo->Create(bg, &b);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return b.ID;
  }
  void Exec(const std::string& sql, Args args = {}) {
    // ASSERT leaves only this helper; the calling test is marked as failed but goes on.
    auto r = db->Exec(bg, sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  // Reads the column around the repository, so tests see the sealed text itself. The result is
  // empty when no row is found.
  std::string Sealed(int64_t id) {
    std::string out;
    (void)db->QueryRow(bg, "SELECT config_encrypted FROM cloud_backends WHERE id = ?", {id},
                       [&](const Row& r) -> base::Status {
                         out = r.Text(0);
                         return base::Status();
                       });
    return out;
  }
  // List fails as a whole on an unreadable row, so this helper suits only tests whose rows can all
  // be opened.
  std::vector<int64_t> Ids() {
    auto list = repo->List(bg);
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::vector<int64_t> out;
    if (list.ok())
      for (const auto& b : *list) out.push_back(b.ID);
    return out;
  }
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<CloudBackendRepo> repo;
};

TEST_F(CloudBackendRepoTest, SettingsRestSealedAndReadBack) {
  CloudBackendConfig cfg = S3("photos");
  // Fields away from their defaults, so that one lost in the JSON round trip shows up in the
  // comparison.
  cfg.Port = 443;
  cfg.InsecureTLS = true;
  cfg.ObjectLockDays = 30;
  cfg.TokenExpiry = 99;
  CloudBackend b{0, "s3", "Photos", cfg, 1234};
  ASSERT_TRUE(repo->Create(bg, &b).ok());
  // The first row of a fresh table; the literal id 1 below relies on it.
  EXPECT_EQ(b.ID, 1);

  // The column holds the sealed JSON of the settings, never the secret.
  const std::string sealed = Sealed(1);
  EXPECT_EQ(sealed.find("very-secret-key"), std::string::npos);
  auto plain = machinekey::DecryptAESGCM(sealed, base::Bytes(32, 1));
  ASSERT_TRUE(plain.ok());
  // Decrypting by hand fixes the stored format: the JSON encoding of the settings, byte for byte.
  EXPECT_EQ(base::AsString(*plain), base::JsonEncode(repository::ToJson(cfg)));
  // A different key gives an error instead of garbage, since GCM authenticates what it decrypts.
  EXPECT_FALSE(machinekey::DecryptAESGCM(sealed, base::Bytes(32, 2)).ok());

  auto got = repo->GetByID(bg, 1);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  // The row's name "Photos" differs from the name inside the settings, which shows that the two
  // are stored independently.
  EXPECT_EQ(**got, (CloudBackend{1, "s3", "Photos", cfg, 1234}));
  auto list = repo->List(bg);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<CloudBackend>{**got}));

  auto none = repo->GetByID(bg, 2);
  // A missing id is a successful empty result, distinct from an unreadable row.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(CloudBackendRepoTest, UpdateKeepsIdAndCreationTime) {
  CloudBackend b = Backend(S3("a"), 777);
  ASSERT_TRUE(repo->Create(bg, &b).ok());
  // A second row, to show that Update and Delete touch only the id they are given.
  const int64_t other = Add(S3("other"));

  // Carries creation time 5, which Update must ignore; the row is expected to keep 777.
  CloudBackend changed{b.ID, "sftp", "Box", CloudBackendConfig{}, 5};
  changed.Config.Type = "sftp";
  changed.Config.Host = "box.local";
  changed.Config.Password = "pw";
  ASSERT_TRUE(repo->Update(bg, changed).ok());
  auto got = repo->GetByID(bg, b.ID);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, (CloudBackend{b.ID, "sftp", "Box", changed.Config, 777}));
  EXPECT_EQ((*repo->GetByID(bg, other))->Config, S3("other"));

  // Unknown ids change nothing and are no error.
  changed.ID = 99;
  EXPECT_TRUE(repo->Update(bg, changed).ok());
  EXPECT_TRUE(repo->Delete(bg, 99).ok());
  EXPECT_EQ(Ids(), (std::vector<int64_t>{b.ID, other}));
  ASSERT_TRUE(repo->Delete(bg, b.ID).ok());
  EXPECT_EQ(Ids(), (std::vector<int64_t>{other}));
}

TEST_F(CloudBackendRepoTest, EmptyStoredSettingsReadAsEmpty) {
  // Inserted with SQL because Create always seals something, even for empty settings.
  Exec("INSERT INTO cloud_backends (id, type, name, config_encrypted, created_at) VALUES (4, 's3', 'n', NULL, 1)");
  Exec("INSERT INTO cloud_backends (id, type, name, config_encrypted, created_at) VALUES (5, 's3', 'n', '', 1)");
  EXPECT_EQ(Ids(), (std::vector<int64_t>{4, 5}));
  auto got = repo->GetByID(bg, 4);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Config, CloudBackendConfig{});
}

// A backend whose settings cannot be opened still exists: reporting it as
// absent would let clean-ups delete the repositories that name it.
TEST_F(CloudBackendRepoTest, UnreadableSettingsAreReportedNotDropped) {
  const int64_t good = Add(S3("good"));
  // Same table, other key: the row it writes is well formed but cannot be opened by the fixture's
  // repository.
  auto foreign_repo = NewCloudBackendRepo(db, KeyOf(9));
  CloudBackend foreign = Backend(S3("foreign"));
  ASSERT_TRUE(foreign_repo->Create(bg, &foreign).ok());
  // Sealed under the right key but not JSON, so decryption succeeds and decoding is the step that
  // fails.
  auto not_json =
      machinekey::EncryptAESGCM(base::ByteView(reinterpret_cast<const uint8_t*>("{oops"), 5), base::Bytes(32, 1));
  ASSERT_TRUE(not_json.ok());
  Exec("INSERT INTO cloud_backends (id, type, name, config_encrypted) VALUES (7, 's3', 'bad', ?)", {*not_json});
  // Not even valid Base64, so this one fails before any decoding of settings.
  Exec("INSERT INTO cloud_backends (id, type, name, config_encrypted) VALUES (8, 's3', 'junk', 'not base64!')");

  // All three causes must surface as the same kind, with the backend id in the message.
  for (int64_t id : {foreign.ID, int64_t{7}, int64_t{8}}) {
    auto got = repo->GetByID(bg, id);
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_TRUE(base::Is(got, repository::ErrCloudBackendUnreadable)) << got.error().message();
    EXPECT_EQ(got.error().message().rfind("cloud backend get by id: cloud backend " + std::to_string(id) + ": ", 0), 0u)
        << got.error().message();
  }
  // Reading by id is not affected by broken neighbours; only List fails as a whole.
  auto ok = repo->GetByID(bg, good);
  ASSERT_TRUE(ok.ok() && ok->has_value());

  auto list = repo->List(bg);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(base::Is(list, repository::ErrCloudBackendUnreadable));
  for (int64_t id : {foreign.ID, int64_t{7}, int64_t{8}}) {
    EXPECT_NE(list.error().message().find("cloud backend " + std::to_string(id) + ": "), std::string::npos)
        << list.error().message();
  }
  // The readable backend must not be named among the failures.
  EXPECT_EQ(list.error().message().find("cloud backend " + std::to_string(good) + ": "), std::string::npos);

  // The merge does nothing while it cannot see every backend.
  Add(S3("good"));
  auto merged = repo->Deduplicate(bg);
  EXPECT_FALSE(merged.ok());
  // Two good rows, the foreign one and ids 7 and 8: five rows, although the good ones are
  // duplicates of each other.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM cloud_backends"), 5);
}

TEST_F(CloudBackendRepoTest, ReadFailuresAreErrors) {
  Add(S3("a"));
  // Renaming the table makes each later statement fail inside SQLite while the connection stays
  // open.
  Exec("ALTER TABLE cloud_backends RENAME TO cloud_backends_gone");
  auto list = repo->List(bg);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message().rfind("cloud backend list: ", 0), 0u) << list.error().message();
  auto one = repo->GetByID(bg, 1);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message().rfind("cloud backend get by id: ", 0), 0u) << one.error().message();
  CloudBackend b = Backend(S3("b"));
  // The calls run while the array is being initialised; the loop below only inspects their
  // results.
  struct Case {
    std::string prefix;
    base::Status st;
  } writes[] = {
      {"cloud backend create: ", repo->Create(bg, &b)},
      {"cloud backend update: ", repo->Update(bg, b)},
      {"cloud backend delete: ", repo->Delete(bg, 1)},
  };
  for (const auto& c : writes) {
    ASSERT_FALSE(c.st.ok()) << c.prefix;
    EXPECT_EQ(c.st.error().message().rfind(c.prefix, 0), 0u) << c.st.error().message();
  }
}

// The ten tables whose repository path names a backend, with one row per
// path for source 1 (pins, notes, targets... are unique per source, path and
// time, so each path gets its own row).
struct PathTable {
  // Kept apart from the table list in the implementation, so an entry missing there makes these
  // tests fail. A new table with repository paths has to be added in both places.
  const char* table;
  const char* column;
  const char* insert;  // ? = path
};
constexpr PathTable kPathTables[] = {
    {"repositories", "path", "INSERT INTO repositories (path, type) VALUES (?, 'cloud')"},
    {"source_repositories", "repo_path", "INSERT INTO source_repositories (source_id, repo_path) VALUES (1, ?)"},
    {"snapshot_targets", "repo_path",
     "INSERT INTO snapshot_targets (source_id, repo_path, snapshot_time) VALUES (1, ?, 100)"},
    {"snapshot_notes", "repo_path",
     "INSERT INTO snapshot_notes (source_id, repo_path, snapshot_time, content) VALUES (1, ?, 100, 'n')"},
    {"pins", "repo_path", "INSERT INTO pins (source_id, repo_path, snapshot_time) VALUES (1, ?, 100)"},
    {"sync_jobs", "repo_path", "INSERT INTO sync_jobs (source_id, repo_path, blob_key) VALUES (1, ?, 'k')"},
    {"sync_repo_controls", "repo_path", "INSERT INTO sync_repo_controls (source_id, repo_path) VALUES (1, ?)"},
    {"pending_syncs", "repo_path", "INSERT INTO pending_syncs (source_id, repo_path, snapshot_id) VALUES (1, ?, 's1')"},
    {"cleanup_logs", "repo_path", "INSERT INTO cleanup_logs (repo_path, action) VALUES (?, 'gc')"},
    {"delete_audit_log", "repo_path", "INSERT INTO delete_audit_log (repo_path, action) VALUES (?, 'gc')"},
};

class DeduplicateTest : public CloudBackendRepoTest {
 protected:
  void SetUp() override {
    CloudBackendRepoTest::SetUp();
    // The planted rows refer to source 1, so it has to exist before any of them is inserted.
    Exec("INSERT INTO sources (id, path, name) VALUES (1, '/src', 'src')");
  }
  // Backends with exactly these ids: ids in between are created and
  // deleted again, as a user would have done.
  void AddWithId(int64_t id, const CloudBackendConfig& c) {
    // Relies on the table not handing out a deleted id again; otherwise the loop would not end.
    // After id 5, asking for 7 creates 6, deletes it and then gets 7.
    int64_t got = 0;
    while ((got = Add(c)) < id) ASSERT_TRUE(repo->Delete(bg, got).ok());
    ASSERT_EQ(got, id);
  }
  void PutEverywhere(const std::string& path) {
    // The same path goes into each table, so one expected list can serve for all of them.
    for (const auto& t : kPathTables) Exec(t.insert, {path});
  }
  // Ordered by path, because expected lists are compared element by element and written in that
  // order.
  Strings PathsIn(const PathTable& t) {
    Strings out;
    (void)db->Query(bg, std::string("SELECT ") + t.column + " FROM " + t.table + " ORDER BY 1", {},
                    [&](const Row& r) -> base::Status {
                      out.push_back(r.Text(0));
                      return base::Status();
                    });
    return out;
  }
};

TEST_F(DeduplicateTest, MergesIntoTheLowestIdAndRewritesAllTenTables) {
  AddWithId(3, S3("photos"));
  AddWithId(5, S3("music"));
  // The same storage, written differently where the identity rule allows.
  AddWithId(7, S3("photos", " EU-1 "));
  // Only the clear name column is changed; the merge compares settings, so a different name does
  // not keep the backends apart.
  ASSERT_TRUE(repo->Update(bg, CloudBackend{7, "s3", "dup name", S3("photos", " EU-1 "), 1}).ok());

  PutEverywhere("cloud://7/photos");
  // The prefix occurs twice in this path, and both occurrences are expected to be rewritten.
  PutEverywhere("cloud://7/a/cloud://7/b");
  // Neither of these names backend 7 by its prefix.
  PutEverywhere("cloud://70/x");
  // Without a closing slash the path does not match the prefix, so it must survive unchanged.
  PutEverywhere("cloud://7");
  PutEverywhere("cloud://5/photos");

  CaptureLog logs;
  auto removed = repo->Deduplicate(bg);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(Ids(), (std::vector<int64_t>{3, 5}));
  // Backend 7 becomes 3 in two paths, while the three others come back as they were planted.
  const Strings want = {"cloud://3/a/cloud://3/b", "cloud://3/photos", "cloud://5/photos", "cloud://7", "cloud://70/x"};
  for (const auto& t : kPathTables) EXPECT_EQ(PathsIn(t), want) << t.table << "." << t.column;
  EXPECT_EQ(logs.Count("deduplicated backend"), 1u);
  EXPECT_EQ(logs.Count("old_id=7"), 1u);
  EXPECT_EQ(logs.Count("kept_id=3"), 1u);

  // Nothing is left to merge.
  removed = repo->Deduplicate(bg);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0);
}

TEST_F(DeduplicateTest, SeveralGroupsAndMembers) {
  AddWithId(1, S3("a"));
  AddWithId(2, S3("b"));
  AddWithId(3, S3("a"));
  AddWithId(4, S3("b"));
  AddWithId(6, S3("a"));
  PutEverywhere("cloud://3/x");
  PutEverywhere("cloud://4/y");
  PutEverywhere("cloud://6/z");
  // Ids 3 and 6 go into 1, and 4 goes into 2: two groups with three removals in total.
  auto removed = repo->Deduplicate(bg);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(*removed, 3);
  EXPECT_EQ(Ids(), (std::vector<int64_t>{1, 2}));
  for (const auto& t : kPathTables) {
    EXPECT_EQ(PathsIn(t), (Strings{"cloud://1/x", "cloud://1/z", "cloud://2/y"})) << t.table;
  }
}

TEST_F(DeduplicateTest, NothingToDoWithFewerThanTwoOrDistinctBackends) {
  // Zero and one backend return early; the pair further down goes through the comparison.
  auto removed = repo->Deduplicate(bg);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0);
  Add(S3("a"));
  removed = repo->Deduplicate(bg);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0);
  // Same bucket, other credentials: another account, not a duplicate.
  CloudBackendConfig other = S3("a");
  // Bucket, region and endpoint agree, so the secret key alone has to keep the two apart.
  other.SecretKey = "different";
  Add(other);
  removed = repo->Deduplicate(bg);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0);
  EXPECT_EQ(Ids(), (std::vector<int64_t>{1, 2}));
}

TEST_F(DeduplicateTest, CollisionRollsBackThatMemberAndKeepsEarlierMerges) {
  AddWithId(1, S3("a"));
  AddWithId(2, S3("a"));
  AddWithId(3, S3("a"));
  PutEverywhere("cloud://2/x");
  // The keeper already has what member 3 would become, in one table only:
  // the statements of the member before it are rolled back too.
  Exec("INSERT INTO pins (source_id, repo_path, snapshot_time) VALUES (1, 'cloud://1/y', 100)");
  PutEverywhere("cloud://3/y");

  auto removed = repo->Deduplicate(bg);
  ASSERT_FALSE(removed.ok());
  // Naming the table, column and backend tells a user which reference blocks the merge.
  EXPECT_EQ(removed.error().message().rfind("rewrite pins.repo_path for backend 3: ", 0), 0u)
      << removed.error().message();
  // Member 2 was merged before; member 3 keeps its row and every reference.
  EXPECT_EQ(Ids(), (std::vector<int64_t>{1, 3}));
  for (const auto& t : kPathTables) {
    Strings want = {"cloud://1/x", "cloud://3/y"};
    if (std::string(t.table) == "pins") want = {"cloud://1/x", "cloud://1/y", "cloud://3/y"};
    EXPECT_EQ(PathsIn(t), want) << t.table;
  }
}

}  // namespace
}  // namespace tarnel::sqlite
