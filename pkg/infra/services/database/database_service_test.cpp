// The database dump service over the real configuration store: settings
// with sealed passwords, the argument vectors of the dump tools, connection
// strings, the staging clean-up and SQLite dumps of a user's file.
#include "pkg/infra/services/database/database_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/database/database_internal.h"
#include "pkg/infra/sqlite/dbconfig_repo.h"
#include "pkg/infra/sqlite/source_repo.h"
#include "pkg/platform/host.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class DatabaseServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.db);
    configs = sqlite::NewDBConfigRepo(db.db);
    sources = sqlite::NewSourceRepo(db.db);
    svc = NewDatabaseService(configs, sources, "dev1", [] { return base::SecretBytes(base::Bytes(32, 9)); });
  }
  // A SQLite database file with one row, in DELETE journal mode.
  std::string makeSQLiteFile(const std::string& name) {
    std::string path = (db.dir.path() / name).string();
    auto r = platform::RunCollect("/usr/bin/sqlite3", {"sqlite3", path, "CREATE TABLE t(x); INSERT INTO t VALUES(7);"},
                                  platform::Environment(), std::chrono::seconds(20));
    EXPECT_TRUE(r.ok() && r->status.Success());
    return path;
  }
  testing::TestDB db;
  std::shared_ptr<database::DBRepo> configs;
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<database::Service> svc;
};

TEST_F(DatabaseServiceTest, CreateRefusesBadInputAsValidationErrors) {
  struct row {
    database::CreateDBSourceParams p;
    std::string msg;
  };
  auto p = [](std::string type, std::string host, std::string dbname) {
    database::CreateDBSourceParams x;
    x.Type = std::move(type);
    x.Host = std::move(host);
    x.Database = std::move(dbname);
    return x;
  };
  auto withRetention = p("mysql", "h", "d");
  withRetention.Retention = "forever";
  std::vector<row> rows = {
      {p("", "h", "d"), "type is required"},
      {p("mysql", "", "d"), "host and database are required"},
      {p("postgresql", "h", ""), "host and database are required"},
      {p("sqlite", "", ""), "file path is required for SQLite"},
      {p("oracle", "h", "d"), "unsupported database type: oracle"},
      {p("mssql", "db.example.org", "d"), "got remote host \"db.example.org\""},
      {p("postgresql", "h", "-Fdrop"), "database name contains invalid characters"},
      {withRetention, "unsupported retention policy: forever"},
  };
  for (const auto& r : rows) {
    auto res = svc->CreateDBSource(bg, r.p);
    ASSERT_FALSE(res.ok()) << r.msg;
    EXPECT_THAT(res.error().message(), HasSubstr(r.msg));
    EXPECT_NE(base::As<database::ValidationError>(res.error()), nullptr) << r.msg;
  }
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM sources"), 0);
}

TEST_F(DatabaseServiceTest, CreatedSourceAndConfigWithSealedPassword) {
  database::CreateDBSourceParams p;
  p.Type = "mysql";
  p.Host = "127.0.0.1";
  p.Database = "shop";
  p.Password = "hunter2";
  p.RepoPaths = {"/srv/repo"};
  auto res = svc->CreateDBSource(bg, p);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->Config.Password, "****");
  auto src = **sources->GetByID(bg, res->SourceID);
  EXPECT_EQ(src.Path, "database://mysql/127.0.0.1/shop");
  EXPECT_EQ(src.Name, "shop");
  EXPECT_EQ(src.Retention, "smart");
  EXPECT_EQ(src.Schedule, "daily");
  EXPECT_EQ(src.SourceType, "database");
  EXPECT_EQ(src.WatchMode, "disabled");
  EXPECT_EQ(src.CloudID, "dev1/" + std::to_string(res->SourceID));
  EXPECT_EQ(*sources->GetRepoPaths(bg, res->SourceID), std::vector<std::string>{"/srv/repo"});
  auto stored = *configs->GetConfig(bg, res->ConfigID);
  EXPECT_NE(stored.Password, "hunter2");
  EXPECT_FALSE(stored.Password.empty());
  EXPECT_EQ(svc->GetDecryptedConfig(bg, res->ConfigID)->Password, "hunter2");
  EXPECT_EQ(svc->GetConfig(bg, res->ConfigID)->Password, "****");

  // The mask and an empty password keep the stored one; another is sealed.
  for (std::string keep : {"****", ""}) {
    database::UpdateDBConfigParams u;
    u.Password = keep;
    ASSERT_TRUE(svc->UpdateDBConfig(bg, res->ConfigID, u).ok());
    EXPECT_EQ(svc->GetDecryptedConfig(bg, res->ConfigID)->Password, "hunter2");
  }
  database::UpdateDBConfigParams u;
  u.Password = "new pw";
  u.Name = "renamed";
  ASSERT_TRUE(svc->UpdateDBConfig(bg, res->ConfigID, u).ok());
  EXPECT_EQ(svc->GetDecryptedConfig(bg, res->ConfigID)->Password, "new pw");
  EXPECT_EQ((*sources->GetByID(bg, res->SourceID))->Name, "renamed");

  // A stored plain password of an older version is used as it stands.
  auto plain = *configs->GetConfig(bg, res->ConfigID);
  plain.Password = "legacy-plain";
  ASSERT_TRUE(configs->UpdateConfig(bg, plain).ok());
  EXPECT_EQ(svc->GetDecryptedConfig(bg, res->ConfigID)->Password, "legacy-plain");

  ASSERT_TRUE(svc->DeleteDBConfig(bg, res->ConfigID).ok());
  EXPECT_FALSE(svc->GetConfig(bg, res->ConfigID).ok());
  auto gone = sources->GetByID(bg, res->SourceID);
  EXPECT_FALSE(gone.ok() && gone->has_value());
  auto none = svc->ListConfigs(bg);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(DatabaseNames, SQLiteFileNamesAndLocalSQLServerHosts) {
  struct nameRow {
    std::string path, want;
  };
  for (const auto& r : std::vector<nameRow>{{"/data/shop.sqlite3", "shop"},
                                            {"/a/archive.tar.gz", "archive.tar"},
                                            {"/a/plain", "plain"},
                                            {"/a/.hidden", ""}}) {
    EXPECT_EQ(sqliteDBName(r.path), r.want) << r.path;
  }
  std::string me = platform::Hostname();
  std::string upper = me;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& host : std::vector<std::string>{"localhost\\SQLEXPRESS", ".\\SQLEXPRESS", "(local)",
                                                          "127.0.0.1,1433", " ::1 ", "", upper}) {
    EXPECT_TRUE(validateMSSQLLocalHost(host).ok()) << host;
  }
  auto far = validateMSSQLLocalHost("sql.example.org\\PROD");
  ASSERT_FALSE(far.ok());
  EXPECT_THAT(far.message(), HasSubstr("got remote host \"sql.example.org\\\\PROD\""));
}

TEST(DatabaseConnectionStrings, ValuesAreQuotedSoNoneAddsKeywords) {
  struct row {
    std::string in, want;
  };
  for (const auto& r : std::vector<row>{{"", "''"},
                                        {"plain", "plain"},
                                        {"two words", "'two words'"},
                                        {"tab\there", "'tab\there'"},
                                        {"it's", "'it\\'s'"},
                                        {"back\\slash", "'back\\\\slash'"},
                                        {"x sslmode=disable", "'x sslmode=disable'"}}) {
    EXPECT_EQ(pgDSNValue(r.in), r.want) << r.in;
  }
  database::DBConfig pg;
  pg.Type = "postgresql";
  pg.Host = "127.0.0.1";
  pg.Username = "app";
  pg.Database = "shop";
  EXPECT_EQ(buildDSN(pg),
            "host=127.0.0.1 port=5432 user=app password='' dbname=shop sslmode=disable connect_timeout=10");
  pg.SSLMode = "require host=evil";
  EXPECT_THAT(buildDSN(pg), HasSubstr("sslmode='require host=evil'"));

  database::DBConfig ms;
  ms.Type = "mssql";
  ms.Host = "localhost";
  ms.Username = "sa";
  ms.Password = "p@ss:w/rd";
  ms.Database = "Shop";
  struct enc {
    std::string mode, want;
  };
  for (const auto& e :
       std::vector<enc>{{"require", "true"}, {"True", "True"}, {"", "disable"}, {"prefer", "disable"}}) {
    ms.SSLMode = e.mode;
    EXPECT_EQ(buildDSN(ms), "sqlserver://sa:p%40ss%3Aw%2Frd@localhost:1433?database=Shop&encrypt=" + e.want) << e.mode;
  }
  database::DBConfig sq;
  sq.Type = "sqlite";
  EXPECT_EQ(buildDSN(sq), "");
}

TEST(DatabaseToolArguments, MySQLAndMariaDBDumpsTakeTheirOwnOptions) {
  database::DBConfig c;
  c.Type = "mysql";
  c.Host = "db";
  c.Username = "u";
  c.Port = 3307;
  c.Database = "shop";
  c.DumpOptions = "--hex-blob  --comments=\"a b\"";
  struct row {
    std::string mode;
    bool maria;
    std::vector<std::string> ssl;
  };
  for (const auto& r : std::vector<row>{{"VERIFY-FULL", false, {"--ssl-mode=VERIFY_IDENTITY"}},
                                        {"disable", false, {"--ssl-mode=DISABLED"}},
                                        {"prefer", false, {}},
                                        {"disable", true, {"--skip-ssl"}},
                                        {"require", true, {"--ssl"}},
                                        {"verify-ca", true, {"--ssl", "--ssl-verify-server-cert"}},
                                        {"", true, {}}}) {
    c.SSLMode = r.mode;
    std::vector<std::string> want = {"--single-transaction", "--routines", "--triggers"};
    if (!r.maria) want.push_back("--set-gtid-purged=OFF");
    want.insert(want.end(), {"--lock-tables=0", "--databases", "-h", "db", "-u", "u", "-P", "3307"});
    want.insert(want.end(), r.ssl.begin(), r.ssl.end());
    want.insert(want.end(), {"--hex-blob", "--comments=\"a", "b\"", "shop"});
    EXPECT_EQ(mysqldumpArgs(c, r.maria), want) << r.mode << " maria=" << r.maria;
  }
}

TEST(DatabaseStaging, CleanUpKeepsTheParentManifestAndFullFolders) {
  base::testing::TempDir dir;
  fs::path d = dir.path();
  std::ofstream(d / ".parent-manifest.json") << "{}";
  std::ofstream(d / "old_pg_20240101_000000.dump") << "old";
  fs::create_directories(d / "empty");
  fs::create_directories(d / "full");
  std::ofstream(d / "full" / "keep") << "x";
  ASSERT_TRUE(cleanStagingDir(d.string()).ok());
  EXPECT_TRUE(fs::exists(d / ".parent-manifest.json"));
  EXPECT_FALSE(fs::exists(d / "old_pg_20240101_000000.dump"));
  EXPECT_FALSE(fs::exists(d / "empty"));
  EXPECT_TRUE(fs::exists(d / "full" / "keep"));
  EXPECT_TRUE(cleanStagingDir((d / "missing").string()).ok());
}

TEST_F(DatabaseServiceTest, SQLiteDumpCopiesWithoutChangingTheUsersFile) {
  std::string file = makeSQLiteFile("app.db");
  std::string before = base::testing::ReadFileText(file);
  database::CreateDBSourceParams p;
  p.Type = "sqlite";
  p.Host = file;
  auto made = svc->CreateDBSource(bg, p);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ((*sources->GetByID(bg, made->SourceID))->Name, "app");
  fs::path staging = db.dir.path() / "virtual" / "1";
  auto res = svc->BackupDatabase(bg, made->ConfigID, staging.string());
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->Status, "completed") << res->Error;
  EXPECT_THAT(fs::path(res->DumpPath).filename().string(), StartsWith("app_sqlite_"));
  EXPECT_EQ(res->Size, static_cast<int64_t>(fs::file_size(res->DumpPath)));
  struct stat st {};
  ASSERT_EQ(::stat(res->DumpPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto rows = platform::RunCollect("/usr/bin/sqlite3", {"sqlite3", res->DumpPath, "SELECT x FROM t"},
                                   platform::Environment(), std::chrono::seconds(20));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->output, "7\n");
  // Opened read-only: not a byte of the user's file changed, no journal
  // or WAL file appeared beside it.
  EXPECT_EQ(base::testing::ReadFileText(file), before);
  EXPECT_FALSE(fs::exists(file + "-wal"));
  EXPECT_FALSE(fs::exists(file + "-journal"));
  auto tasks = svc->ListTasks(bg, made->ConfigID);
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->front().Status, "completed");
  EXPECT_EQ(tasks->front().Size, res->Size);
}

TEST_F(DatabaseServiceTest, SQLiteDumpFailuresAreFailedTasks) {
  std::string empty = (db.dir.path() / "empty.db").string();
  std::ofstream(empty).flush();
  std::string junk = (db.dir.path() / "junk.db").string();
  std::ofstream(junk) << "this is not a database file at all, just text that is long enough";
  struct row {
    std::string file, msg;
  };
  for (const auto& r : std::vector<row>{{empty, "sqlite file is empty"},
                                        {(db.dir.path() / "none.db").string(), "sqlite file not accessible: "},
                                        {junk, "sqlite backup (VACUUM INTO) failed: "}}) {
    database::CreateDBSourceParams p;
    p.Type = "sqlite";
    p.Host = r.file;
    auto made = svc->CreateDBSource(bg, p);
    ASSERT_TRUE(made.ok());
    fs::path staging = db.dir.path() / "virtual" / std::to_string(made->SourceID);
    auto res = svc->BackupDatabase(bg, made->ConfigID, staging.string());
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->Status, "failed");
    EXPECT_THAT(res->Error, StartsWith(r.msg));
    EXPECT_EQ(svc->ListTasks(bg, made->ConfigID)->front().Status, "failed");
    EXPECT_TRUE(fs::is_empty(staging)) << r.file;
  }
}

// A database name with "/" and ".." is handed to the dump tool as it
// stands, but the dump file is named from its sanitised form and stays in
// the staging folder. The dump tool is a stand-in on PATH that writes its
// "-f" file and prints the database argument.
TEST_F(DatabaseServiceTest, DumpFileOfAnyNameStaysInTheStagingFolder) {
  const fs::path bin = db.dir.path() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream tool(bin / "pg_dump");
    tool << "#!/bin/sh\nout=\nlast=\nwhile [ $# -gt 0 ]; do\n  if [ \"$1\" = -f ]; then out=$2; shift; fi\n"
            "  last=$1; shift\ndone\nprintf '%s' \"$last\" > \"$out\"\n";
  }
  fs::permissions(bin / "pg_dump", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  base::testing::ScopedEnv env("PATH", path.c_str());

  const fs::path staging = db.dir.path() / "stage" / "virtual" / "1";
  struct Case {
    std::string name, filePrefix;
  } cases[] = {
      {"../../esc", "_._.._esc_pg_"},
      {"a/b", "a_b_pg_"},
      {"..", "_._pg_"},
      {"plain_db-1.x", "plain_db-1.x_pg_"},
  };
  for (const auto& c : cases) {
    database::CreateDBSourceParams p;
    p.Type = "postgresql";
    p.Host = "localhost";
    p.Database = c.name;
    p.Username = "u";
    auto made = svc->CreateDBSource(bg, p);
    ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().message();
    auto res = svc->BackupDatabase(bg, made->ConfigID, staging.string());
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message();
    ASSERT_EQ(res->Status, "completed") << c.name << ": " << res->Error;
    EXPECT_EQ(fs::path(res->DumpPath).parent_path(), staging) << c.name;
    EXPECT_THAT(fs::path(res->DumpPath).filename().string(), StartsWith(c.filePrefix)) << c.name;
    // The tool got the name unchanged.
    EXPECT_THAT(base::testing::ReadFileText(res->DumpPath), HasSubstr(c.name)) << c.name;
  }
  // Nothing was written beside or above the staging folder.
  for (const auto& e : fs::recursive_directory_iterator(db.dir.path() / "stage")) {
    if (e.is_regular_file()) EXPECT_EQ(e.path().parent_path(), staging) << e.path();
  }

  EXPECT_EQ(database::DumpFileNamePart(""), "db");
  EXPECT_EQ(database::DumpFileNamePart(std::string(100, 'x')), std::string(64, 'x'));
  EXPECT_EQ(database::DumpFileNamePart("na\xc3\xafve"), "na__ve");
}

TEST_F(DatabaseServiceTest, ToolChecksAndProbesWithoutAServer) {
  EXPECT_TRUE(svc->CheckTool("sqlite").Available);
  EXPECT_EQ(svc->CheckTool("sqlite").Tool, "builtin");
  EXPECT_EQ(svc->CheckTool("oracle").Message, "unsupported database type");
  database::DBConfig c;
  c.Type = "oracle";
  EXPECT_EQ(svc->TestConnection(bg, c).message(), "unsupported database type");
  c.Type = "sqlite";
  c.Host = (db.dir.path() / "empty.db").string();
  std::ofstream(c.Host).flush();
  EXPECT_EQ(svc->TestConnection(bg, c).message(), "sqlite file is empty");
  auto [names, st] = svc->ListDatabaseNames(bg, c);
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace tarnel::services
