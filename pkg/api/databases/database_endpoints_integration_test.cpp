// The database source routes over a whole installation with real MariaDB
// and PostgreSQL servers and SQLite files: passwords never answered, the
// saved test's fixed advice, the tool check and its 412, a backup started
// twice, and the configuration database's own maintenance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "pkg/api/testing/admin_api_ii_util.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "tests/fixtures/db_servers.h"

namespace tarnel::api::testing {
namespace {

using base::Json;

// Drives the routes through calls on the fixture's installation and compares status codes, JSON
// and messages. Configurations are made through the create route, and the config_id it answers
// becomes part of the later paths, so the order of calls within a test matters. As passwords come
// back masked, a stored one is checked indirectly: the saved connection test passes only while it
// is right. Where a database server is needed, the test asserts that it started, so it fails
// without one instead of being skipped.
class DatabaseAPI : public AdminAPIFixture {};

// Every configuration in an answer shows "****" as its password.
void ExpectMasked(const Json& cfg) {
  // A failed ASSERT leaves only this helper. The password is then not read from something that is
  // not an object, and the calling test goes on with the failure recorded.
  ASSERT_TRUE(cfg.is_object()) << cfg.dump();
  EXPECT_EQ(cfg["password"], "****") << cfg.dump();
}

TEST_F(DatabaseAPI, PasswordsNeverLeaveTheServer) {
  for (auto start : {fixtures::StartPostgres, fixtures::StartMariaDB}) {
    auto db = start();
    ASSERT_TRUE(db.ok()) << db.error().message();
    // The start function itself tells which server is running, and the type derived from it also
    // keeps the names and repository paths of the two rounds apart.
    const std::string type = start == fixtures::StartPostgres ? "postgresql" : "mysql";
    SCOPED_TRACE(type);
    Json body{{"name", "db " + type},          {"type", type},
              {"host", "127.0.0.1"},           {"port", (*db)->port()},
              {"database", (*db)->database()}, {"username", (*db)->user()},
              {"password", (*db)->password()}, {"repo_paths", {Beside(*a, "repo-" + type)}}};
    auto made = a->Call("POST", "/api/v1/databases/create", body);
    ASSERT_EQ(made.status, 201) << made.body;
    ExpectMasked(made.json["config"]);
    const std::string id = std::to_string(made.json["config_id"].get<int64_t>());
    // The raw body is searched too, which would catch the password in any other field of the
    // answer.
    EXPECT_EQ(made.body.find((*db)->password()), std::string::npos);

    auto ok = a->Call("POST", "/api/v1/databases/" + id + "/test");
    EXPECT_EQ(ok.json, (Json{{"status", "ok"}})) << ok.body;
    // A masked or absent password keeps the stored one.
    for (const Json& change : {Json{{"password", "****"}}, Json{{"host", "127.0.0.1"}}, Json{{"password", ""}}}) {
      auto upd = a->Call("PUT", "/api/v1/databases/" + id + "/update", change);
      ASSERT_EQ(upd.status, 200) << upd.body;
      ExpectMasked(upd.json);
      // This shows that the stored password survived the change: had "****" or the empty text been
      // saved, the login would fail.
      EXPECT_EQ(a->Call("POST", "/api/v1/databases/" + id + "/test").json["status"], "ok");
    }
    ExpectMasked(a->Call("GET", "/api/v1/databases/" + id).json);
    // A new password replaces it: the saved test then fails with the fixed
    // advice, never the server's own text.
    auto wrong = a->Call("PUT", "/api/v1/databases/" + id + "/update", Json{{"password", "not the password"}});
    // The update is accepted although the password is wrong, as saving does not try to connect.
    // The failure shows only in the test that follows.
    ExpectMasked(wrong.json);
    auto failed = a->Call("POST", "/api/v1/databases/" + id + "/test");
    EXPECT_EQ(failed.json, (Json{{"status", "error"},
                                 {"error",
                                  "Connection failed. Check host, port, credentials and database name in "
                                  "settings."}}));
    // The same server, now with values that are not saved. This route passes on the server's own
    // text, which differs between servers, so it is only checked for not being empty.
    auto raw = a->Call("POST", "/api/v1/databases/test",
                       Json{{"type", type},
                            {"host", "127.0.0.1"},
                            {"port", (*db)->port()},
                            {"database", (*db)->database()},
                            {"username", (*db)->user()},
                            {"password", "nope"}});
    EXPECT_EQ(raw.json["status"], "error");
    EXPECT_FALSE(raw.json["error"].get<std::string>().empty());
  }
  auto list = a->Call("GET", "/api/v1/databases");
  // One configuration was created for each of the two servers; the updates and the raw tests added
  // none.
  ASSERT_EQ(list.json["items"].size(), 2u);
  for (const auto& c : list.json["items"]) ExpectMasked(c);
}

TEST_F(DatabaseAPI, SQLiteFilesAndRefusals) {
  const std::string file = Beside(*a, "sqlite") + "/app.db";
  // Opening the stream creates the file, and the temporary closes it at the end of the statement.
  // SQLite accepts an empty file as a database without tables.
  std::ofstream(file).flush();
  auto tool = a->Call("GET", "/api/v1/databases/check-tool?type=sqlite");
  EXPECT_EQ(tool.json["available"], true);
  EXPECT_EQ(tool.json["tool"], "builtin");
  EXPECT_EQ(tool.json["optional"], true);
  // For SQLite the host field carries the path of the file.
  auto names = a->Call("POST", "/api/v1/databases/list-names", Json{{"type", "sqlite"}, {"host", file}});
  EXPECT_EQ(names.json, (Json{{"status", "ok"}, {"items", Json::array()}})) << names.body;

  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  };
  // Nothing above saved a configuration, so id 42 is well formed but unknown, while "abc" fails
  // before any lookup. The bodies are plain strings, not Json values, so that one of them can be
  // the cut-off "{".
  const Case cases[] = {
      {"GET", "/api/v1/databases/abc", "", 400, "invalid id: abc"},
      {"GET", "/api/v1/databases/42", "", 404, "db config 42 not found"},
      {"DELETE", "/api/v1/databases/42/delete", "", 500, "Internal server error"},
      {"POST", "/api/v1/databases/test", "{\"type\":\"oracle\",\"host\":\"h\"}", 400,
       "unsupported database type: oracle"},
      {"POST", "/api/v1/databases/create", "{\"type\":\"mysql\",\"name\":\"x\"}", 400,
       "host and database are required"},
      {"POST", "/api/v1/databases/create", "{", 400, "invalid JSON"},
      {"GET", "/api/v1/databases/check-tool", "", 400, "type is required"},
      {"GET", "/api/v1/database/vacuum", "", 405, "Use POST"},
      {"POST", "/api/v1/databases", "", 405, "Use GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto got = a->Call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(ErrorMessage(got), c.message);
  }
  auto check = a->Call("POST", "/api/v1/database/integrity-check");
  EXPECT_EQ(check.json, (Json{{"status", "ok"}, {"result", "ok"}}));
}

TEST_F(DatabaseAPI, BackupNeedsTheToolAndRunsOnce) {
  auto db = fixtures::StartMariaDB();
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto made = a->Call("POST", "/api/v1/databases/create",
                      Json{{"name", "shop"},
                           {"type", "mysql"},
                           {"host", "127.0.0.1"},
                           {"port", (*db)->port()},
                           {"database", (*db)->database()},
                           {"username", (*db)->user()},
                           {"password", (*db)->password()},
                           {"repo_paths", {Beside(*a, "repo")}}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(made.json["config_id"].get<int64_t>());
  {
    // With PATH pointing to this directory, mysqldump cannot be found. The block ends the override
    // after one call, because the next backup needs the tool again.
    base::testing::ScopedEnv path{"PATH", Beside(*a, "empty-bin").c_str()};
    auto missing = a->Call("POST", "/api/v1/databases/" + id + "/backup");
    EXPECT_EQ(missing.status, 412) << missing.body;
    EXPECT_EQ(ErrorCode(missing), "tool_not_found");
    EXPECT_EQ(ErrorMessage(missing), "mysqldump is not installed or not in PATH");
  }
  auto first = a->Call("POST", "/api/v1/databases/" + id + "/backup");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["status"], "started");
  auto second = a->Call("POST", "/api/v1/databases/" + id + "/backup");
  // The result depends on timing: 409 if the first backup is still running, 429 if it has already
  // ended but was started too recently. Both mean that no second one was started.
  EXPECT_TRUE(second.status == 409 || second.status == 429) << second.body;
  // Only the status is checked here, not how many runs are listed.
  EXPECT_EQ(a->Call("GET", "/api/v1/databases/" + id + "/tasks").status, 200);
}

}  // namespace
}  // namespace tarnel::api::testing
