// The recovery family over the real repository and recovery services: keys
// and recovery codes of engine repositories in temporary folders, and
// recoveries of a repository written by the engine's pipeline.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/base/json.h"
#include "pkg/infra/services/recovery/testing/recovery_test_fixture.h"
#include "pkg/infra/services/repository/testing/repository_service_fixture.h"

namespace tarnel::api {
namespace {

using testing::Answer;
using testing::ErrorCode;

using testing::ErrorMessage;

// Sends authenticated requests through the recovery routes and checks the answers against real
// services that work on temporary folders. Extend puts the services into the server's container,
// Post turns a JSON body into a request, and the tests compare status, error code and message,
// then look at the registry, the log or the change counter for side effects. Repositories made by
// a separate environment stand for ones this installation has never seen. The two flags must be
// set before Build, and a service swapped in the container later needs Route() before the handlers
// use it.
class RecoveryRoutesTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  void Extend() override {
    // With a flag off the container keeps no service of that kind, which is the state the 503
    // answers are tested in.
    if (withRepositories) ctr->RepositoryService = repos.svc;
    // The chained assignment leaves one service with two owners, the fixture and the container, so
    // tests can reach through rec what the routes use.
    if (withRecovery) ctr->RecoveryService = rec.svc = services::NewRecoveryService(rec.Deps());
    ctr->OnConfigChange = [this] { ++configChanges; };
  }
  // Drops only the fixture's share of the recovery service; the container holds its own pointer.
  void TearDown() override { rec.svc.reset(); }

  Answer Post(const std::string& path, const base::Json& body) { return Call(Authed("POST", path, body.dump())); }

  // An encrypted repository made by another installation: this one has
  // neither its record nor its key.
  std::string ForeignEncryptedRepo(const std::string& name, const std::string& password) {
    // This environment ends with the function and takes its record and key along. The folder comes
    // from repos instead, so the repository itself stays on disk for the test.
    services::testing::RepoServiceEnv other(2);
    auto path = repos.Folder(name);
    auto made = other.svc->AddLocal(other.ctx, path, password, true);
    // A non-fatal check, because the ASSERT macros of gtest return without a value and cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    return path;
  }

  // Read by Extend, so a derived fixture has to change them before it calls Build.
  bool withRepositories = true;
  bool withRecovery = true;
  services::testing::RepoServiceEnv repos;
  services::testing::RecoveryDataDir rec;
  // Counts the calls of the configuration hook. Tests expect it to rise by one for a successful
  // connect and to stay put for refused requests and scans.
  std::atomic<int> configChanges{0};
};

// Each row breaks one rule and names the exact text it must earn. The rows also fix the order of
// the checks: PUT repo/unlock with "{}" lacks a path too, yet answers 405, so the method is
// checked before the body.
TEST_F(RecoveryRoutesTest, RefusalsComeBeforeAnyServiceCall) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string message;
  };
  const std::string route = "/api/v1/";
  const Case cases[] = {
      {"GET", "recovery-code/export", "", 405, "Use POST"},
      {"PUT", "repo/unlock", "{}", 405, "Use POST"},
      {"POST", "recovery/progress?repo_path=x", "", 405, "Use GET"},
      {"POST", "repo/scan", "", 400, "Invalid JSON body"},
      {"POST", "repo/connect", "[1]", 400, "Invalid JSON body"},
      {"POST", "recovery/start", "{not json", 400, "Invalid JSON body"},
      {"POST", "recovery-code/export", R"({"password":"pw"})", 400, "repo_path is required"},
      {"POST", "recovery-code/export", R"({"repo_path":"/r"})", 400, "password is required"},
      {"POST", "recovery-code/import", R"({"password":"pw"})", 400, "repo_path is required"},
      {"POST", "recovery-code/import", R"({"repo_path":"/r","password":"pw"})", 400, "recovery_code is required"},
      {"POST", "recovery-code/import", R"({"repo_path":"/r","recovery_code":"QVR-v1-x"})", 400, "password is required"},
      {"POST", "repo/scan", "{}", 400, "path is required"},
      {"POST", "repo/connect", R"({"password":"pw"})", 400, "path is required"},
      {"POST", "repo/is-encrypted", R"({"path":""})", 400, "path is required"},
      {"POST", "repo/key-protection", "{}", 400, "path is required"},
      {"POST", "repo/unlock", R"({"password":"pw"})", 400, "path is required"},
      {"POST", "repo/unlock", R"({"path":"/r"})", 400, "password is required"},
      {"POST", "repo/migrate-key", R"({"path":"/r"})", 400, "password is required"},
      {"POST", "repo/change-password", R"({"path":"/r","old_password":"","new_password":"n"})", 400,
       "path, old_password and new_password are required"},
      {"POST", "repo/change-password", R"({"old_password":"o","new_password":"n"})", 400,
       "path, old_password and new_password are required"},
      {"POST", "recovery/start", R"({"password":"pw"})", 400, "repo_path is required"},
      {"POST", "recovery/cancel", "{}", 400, "repo_path is required"},
      {"GET", "recovery/progress", "", 400, "repo_path is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto a = Call(Authed(c.method, route + c.path, c.body));
    EXPECT_EQ(a.status, c.status);
    // The table holds only 405 and 400, so the error code follows from the status and needs no
    // column.
    EXPECT_EQ(ErrorCode(a), c.status == 405 ? "method_not_allowed" : "bad_request");
    EXPECT_EQ(ErrorMessage(a), c.message);
  }
  // A status alone would not show that a refused request left no trace, so the hook counter and
  // the registry are checked after the whole table has run.
  EXPECT_EQ(configChanges.load(), 0);
  auto listed = repos.svc->List(repos.ctx);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty()) << "nothing was registered";
}

// Sets both flags first and then calls Build itself. Calling the parent's SetUp beforehand would
// build with both services present.
class RecoveryRoutesAbsentTest : public RecoveryRoutesTest {
 protected:
  void SetUp() override {
    withRepositories = false;
    withRecovery = false;
    Build();
  }
};

// The bodies carry the fields their routes require, so a 503 can only come from the absent service
// and is not hidden by a 400 for a missing field.
TEST_F(RecoveryRoutesAbsentTest, AbsentServicesAnswer503) {
  const std::pair<const char*, const char*> cases[] = {
      {"recovery-code/export", R"({"repo_path":"/r","password":"p"})"},
      {"repo/scan", R"({"path":"/r"})"},
      {"repo/is-encrypted", R"({"path":"/r"})"},
      {"repo/change-password", R"({"path":"/r","old_password":"o","new_password":"n"})"},
      {"recovery/start", R"({"repo_path":"/r"})"},
      {"recovery/cancel", R"({"repo_path":"/r"})"},
  };
  for (const auto& [path, body] : cases) {
    auto a = Call(Authed("POST", std::string("/api/v1/") + path, body));
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(ErrorCode(a), "service_unavailable") << path;
  }
  // Kept out of the table because this route takes GET and a query; %2F decodes to the slash of
  // "/r".
  auto p = Call(Authed("GET", "/api/v1/recovery/progress?repo_path=%2Fr"));
  EXPECT_EQ(p.status, 503);
}

// Three installations take part: the one that made the repository, the fixture's own, which
// connects, unlocks and exports, and a third that imports the code. Each step relies on the state
// the one before left, so the order matters: the export must fail while the key is missing and
// succeed after the unlock.
TEST_F(RecoveryRoutesTest, RecoveryCodeTravelsFromOneInstallationToAnotherAndNoSecretIsLogged) {
  const std::string password = "repo-Secret-9f2";
  const std::string codePassword = "code-Secret-41c";
  // Has to exist before the first request, since the search for secrets at the end covers only the
  // lines captured from here on.
  base::testing::CaptureLog logs;
  // Registered and encrypted, but locked: the key is not here yet.
  auto path = ForeignEncryptedRepo("enc", password);
  // Connecting without a password is a success, not an error: the repository is registered as
  // locked and the configuration hook runs once.
  auto connect = Post("/api/v1/repo/connect", {{"path", path}});
  ASSERT_EQ(connect.status, 200) << connect.body;
  EXPECT_TRUE(connect.json["status"]["locked"].get<bool>());
  EXPECT_EQ(configChanges.load(), 1);

  // The export needs the master key, which a locked repository cannot give. The answer carries
  // only the general text for a 500.
  auto locked = Post("/api/v1/recovery-code/export", {{"repo_path", path}, {"password", codePassword}});
  EXPECT_EQ(locked.status, 500);
  EXPECT_EQ(ErrorCode(locked), "export_failed");
  EXPECT_EQ(ErrorMessage(locked), "Internal server error");

  // A wrong password is the client's mistake, so it answers 400 with a message of its own, unlike
  // the failed export above.
  auto wrong = Post("/api/v1/repo/unlock", {{"path", path}, {"password", "not-the-password"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(ErrorCode(wrong), "unlock_failed");
  EXPECT_FALSE(ErrorMessage(wrong).empty());
  auto unlocked = Post("/api/v1/repo/unlock", {{"path", path}, {"password", password}});
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  EXPECT_EQ(unlocked.json["status"], "unlocked");

  auto exported = Post("/api/v1/recovery-code/export", {{"repo_path", path}, {"password", codePassword}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  const std::string code = exported.json["recovery_code"].get<std::string>();
  // rfind with position 0 can match only at the start, which makes this a prefix test. The prefix
  // is 7 characters long, hence the substr(7) used below to cut it off.
  ASSERT_EQ(code.rfind("QVR-v1-", 0), 0u) << code;

  // A third installation that knows nothing of the repository: the code,
  // pasted with spaces around it, registers it encrypted and unlocked.
  services::testing::RepoServiceEnv third(3);
  // The endpoints keep their own pointer to the service, so changing the container is not enough;
  // Route() registers the routes again with the third installation's service.
  ctr->RepositoryService = third.svc;
  Route();
  auto noPrefix = Post("/api/v1/recovery-code/import",
                       {{"repo_path", path}, {"recovery_code", code.substr(7)}, {"password", codePassword}});
  EXPECT_EQ(noPrefix.status, 500);
  EXPECT_EQ(ErrorCode(noPrefix), "import_failed");
  // The repository password is not the code password. Sending it here shows that the two are not
  // interchangeable.
  auto wrongCodePassword =
      Post("/api/v1/recovery-code/import", {{"repo_path", path}, {"recovery_code", code}, {"password", password}});
  EXPECT_EQ(ErrorCode(wrongCodePassword), "import_failed");
  // Neither failed import may leave a key behind, otherwise the successful import below would
  // prove nothing.
  EXPECT_FALSE(third.keys->HasKey(third.ctx, path));

  auto imported = Post("/api/v1/recovery-code/import",
                       {{"repo_path", path}, {"recovery_code", "  " + code + " \n"}, {"password", codePassword}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json, base::Json({{"status", "ok"}, {"unlocked", true}}));
  // is-encrypted answers from the registry, so true here means the import registered the
  // repository and did not just store its key.
  auto enc = Post("/api/v1/repo/is-encrypted", {{"path", path}});
  EXPECT_EQ(enc.json, base::Json({{"encrypted", true}}));

  // The key works: the password can be changed with it in place.
  auto changed = Post("/api/v1/repo/change-password",
                      {{"path", path}, {"old_password", password}, {"new_password", "new-Secret-77"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The repository is already unlocked at this point. The refusal shows that unlock still tests
  // the given password and does not succeed merely because a key is present.
  auto old = Post("/api/v1/repo/unlock", {{"path", path}, {"password", password}});
  EXPECT_EQ(ErrorCode(old), "unlock_failed");
  auto again = Post("/api/v1/repo/unlock", {{"path", path}, {"password", "new-Secret-77"}});
  EXPECT_EQ(again.status, 200) << again.body;

  for (const auto& line : logs.Lines()) {
    // From the code, only the 16 characters after the prefix are searched for, so a log line that
    // holds a shortened code would be caught as well.
    for (const std::string& secret : {password, codePassword, code.substr(7, 16), std::string("new-Secret-77")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // The three passwords of this test share the word "Secret", so one search per refused answer
  // finds an echo of whichever was sent.
  for (const Answer* a : {&locked, &wrong, &noPrefix, &wrongCodePassword, &old}) {
    EXPECT_EQ(a->body.find("Secret"), std::string::npos) << a->body;
  }
}

// Scan looks into the folder and is-encrypted into the registry, so the same path is encrypted for
// one and not for the other until a connect brings them together.
TEST_F(RecoveryRoutesTest, ScanAndIsEncryptedReadWithoutRegistering) {
  auto path = ForeignEncryptedRepo("scanned", "pw-123456");
  auto scan = Post("/api/v1/repo/scan", {{"path", path}});
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(scan.json["path"], path);
  EXPECT_TRUE(scan.json["has_tarnel"].get<bool>());
  EXPECT_TRUE(scan.json["encrypted"].get<bool>());
  EXPECT_TRUE(scan.json["has_repo_key"].get<bool>());
  // Not registered: is-encrypted reads the registry only.
  EXPECT_EQ(Post("/api/v1/repo/is-encrypted", {{"path", path}}).json, base::Json({{"encrypted", false}}));
  auto listed = repos.svc->List(repos.ctx);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());

  auto empty = Post("/api/v1/repo/scan", {{"path", repos.Folder("plain")}});
  ASSERT_EQ(empty.status, 200);
  EXPECT_FALSE(empty.json["has_tarnel"].get<bool>());

  // A folder that is no repository is refused before it is registered, so the hook does not run.
  // Only the start of the message is compared.
  auto notRepo = Post("/api/v1/repo/connect", {{"path", repos.Folder("plain")}});
  EXPECT_EQ(notRepo.status, 400);
  EXPECT_EQ(ErrorCode(notRepo), "connect_failed");
  EXPECT_EQ(ErrorMessage(notRepo).rfind("not a tarnel repository: ", 0), 0u) << ErrorMessage(notRepo);
  EXPECT_EQ(configChanges.load(), 0);

  // With the right password one request both registers and unlocks, and the counter moves from 0
  // to 1.
  auto connected = Post("/api/v1/repo/connect", {{"path", path}, {"password", "pw-123456"}});
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_FALSE(connected.json["status"]["locked"].get<bool>());
  EXPECT_FALSE(connected.json["recovered"].get<bool>());
  EXPECT_EQ(configChanges.load(), 1);
  EXPECT_EQ(Post("/api/v1/repo/is-encrypted", {{"path", path}}).json, base::Json({{"encrypted", true}}));
}

// The table covers refusals: paths that are not local, and a key file that is already in the
// current form. The two reads after it show the modes of a folder without a key and of one with a
// key file.
TEST_F(RecoveryRoutesTest, KeyProtectionAndMigrationAnswers) {
  struct Case {
    std::string route;
    base::Json body;
    int status;
    std::string code;
    std::string messagePrefix;
  };
  auto plain = repos.Folder("nokey");
  auto enc = ForeignEncryptedRepo("qek", "pw-abcdef");
  const Case cases[] = {
      {"repo/key-protection",
       {{"path", "cloud://4/base"}},
       400,
       "key_protection_failed",
       "key migration is only supported for local repositories"},
      {"repo/migrate-key",
       {{"path", "peer://1/2"}, {"password", "x"}},
       400,
       "migration_failed",
       "key migration is only supported for local repositories"},
      {"repo/migrate-key",
       {{"path", enc}, {"password", "pw-abcdef"}},
       400,
       "migration_failed",
       "repo already uses a QEK1 key file"},
      {"repo/change-password",
       {{"path", "cloud://4/base"}, {"old_password", "a"}, {"new_password", "b"}},
       400,
       "change_password_failed",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body.dump());
    auto a = Post("/api/v1/" + c.route, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(ErrorCode(a), c.code);
    // The prefix test holds for an empty prefix too, so the change-password row checks only status
    // and code.
    EXPECT_EQ(ErrorMessage(a).rfind(c.messagePrefix, 0), 0u) << ErrorMessage(a);
  }
  // Having no key is an answer and not an error. Neither mode is migratable: "none" has nothing to
  // migrate and "qek1" is the form that migrate-key refuses as already in use.
  auto none = Post("/api/v1/repo/key-protection", {{"path", plain}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json, base::Json({{"mode", "none"}, {"migratable", false}}));
  auto sealed = Post("/api/v1/repo/key-protection", {{"path", enc}});
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  EXPECT_EQ(sealed.json, base::Json({{"mode", "qek1"}, {"migratable", false}}));
}

// Start only launches the work, so its outcome has to be read from the progress route, with the
// repository path as the key that links start, progress and cancel.
TEST_F(RecoveryRoutesTest, RecoveryRunsInTheBackgroundAndIsWatchedByItsPath) {
  auto src = rec.t.dir.path() / "docs";
  services::testing::WriteText(src / "a.txt", "alpha");
  const std::string repo = (rec.t.dir.path() / "written").string();
  ASSERT_TRUE(ombrel::simple::InitRepo(repo, "devA").ok());
  services::testing::EngineBackup(repo, src.string(), 11, "devA", {});

  // A folder without a repository fails in the start request itself, so the client learns of it
  // without polling.
  auto notRepo = Post("/api/v1/recovery/start", {{"repo_path", repos.Folder("empty")}});
  EXPECT_EQ(notRepo.status, 500);
  EXPECT_EQ(ErrorCode(notRepo), "recovery_start_failed");

  auto started = Post("/api/v1/recovery/start", {{"repo_path", repo}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json, base::Json({{"status", "started"}}));
  // Declared outside the lambda so that the last polled answer is still there for the checks after
  // the wait.
  Answer progress;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        progress = Call(Authed("GET", "/api/v1/recovery/progress?repo_path=" + repo));
        // Any status other than "running" ends the wait. A failed recovery therefore shows up at
        // once in the check for "completed" and does not use up the 60 seconds.
        return progress.status == 200 && progress.json["status"] != "running";
      },
      std::chrono::seconds(60), base::testing::kApiPollStep));
  EXPECT_EQ(progress.json["status"], "completed") << progress.body;
  EXPECT_EQ(progress.json["repo_path"], repo);
  EXPECT_EQ(progress.json["sources_recovered"], 1);
  EXPECT_EQ(rec.Rows("snapshots"), 1);

  // A finished recovery is no longer active.
  auto cancel = Post("/api/v1/recovery/cancel", {{"repo_path", repo}});
  EXPECT_EQ(cancel.status, 404);
  EXPECT_EQ(ErrorCode(cancel), "not_found");
  EXPECT_EQ(ErrorMessage(cancel), "no active recovery for: " + repo);

  // The value is decoded a second time: "+" becomes a space, "%2B" a "+",
  // and a value whose second decoding fails is used as it came.
  struct Case {
    std::string query;
    std::string looked;
  };
  // "a%252Fb" becomes "a%2Fb" in the first decoding and "a/b" in the second. "100%25" becomes
  // "100%", whose lone percent sign cannot be decoded again, so it stays.
  const Case cases[] = {{"a+b", "a b"}, {"a%252Fb", "a/b"}, {"100%25", "100%"}};
  for (const auto& c : cases) {
    auto a = Call(Authed("GET", "/api/v1/recovery/progress?repo_path=" + c.query));
    EXPECT_EQ(a.status, 404) << c.query;
    // No recovery exists for these paths, and the 404 text names the path that was looked up,
    // which makes the decoded value visible.
    EXPECT_EQ(ErrorMessage(a), "no recovery task found for " + c.looked) << c.query;
  }
}

}  // namespace
}  // namespace tarnel::api
