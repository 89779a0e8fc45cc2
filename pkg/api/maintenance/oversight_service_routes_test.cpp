// The oversight routes over the real oversight service: the stores of a
// migrated database, the session and log services, and a retention service
// whose verification answers what the test sets.
#include <gtest/gtest.h>

#include <filesystem>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/api/server.h"
#include "pkg/api/testing/maintenance_fakes.h"
#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/base/bytes.h"
#include "pkg/domain/repository/unimplemented.h"
#include "pkg/infra/services/backup/session_service.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/services/oversight/oversight_service.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/session_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::api {
namespace {

using base::testing::bg;
using testing::ErrorCode;

// Registered repositories, by path.
class Registered : public repository::UnimplementedService {
 public:
  // A path becomes registered by being inserted here, and a test may do so at any point, since the
  // service looks the path up at the time of the call.
  std::set<std::string> paths;
  base::Result<repository::Repository> GetByPath(const base::Context&, const std::string& path) override {
    // An error, not an empty repository, stands for an unregistered path. The repair of /etc in
    // the test below ends in a 404 because that path is never inserted.
    if (!paths.count(path)) return base::Errorf("repository not found: %s", path);
    repository::Repository r;
    r.Path = path;
    return r;
  }
};

class OversightServiceRoutesTest : public testing::SystemFixture {
 protected:
  // Builds the stores first, then the oversight service over them, and calls Build() last. Extend
  // copies the pointer svc into the container, so if it ran while svc was still null, the routes
  // would be given no service.
  void SetUp() override {
    sources = sqlite::NewSourceRepo(db.db, clock);
    snapshots = sqlite::NewSnapshotRepo(db.db);
    sessionRepo = sqlite::NewSessionRepo(db.db);
    logs = services::NewLogService(db.db);
    services::OversightDeps d;
    d.sources = sources;
    d.snapshots = snapshots;
    d.targets = sqlite::NewSnapshotTargetRepo(db.db);
    d.sessions = services::NewSessionService(sessionRepo, snapshots, sources, clock);
    d.pins = sqlite::NewPinRepo(db.db);
    // The service shares this object with the fixture. That is why a test can fill
    // retention->verifyResults after SetUp and still decide what the verifications find.
    d.retention = retention;
    d.logs = logs;
    d.clock = clock;
    svc = services::NewOversightService(d);
    Build();
  }
  // The service is stopped before the log service is closed, because it was handed logs in its
  // dependencies and verifications started by a request may still be under way when a test ends.
  void TearDown() override {
    svc->Stop();
    logs->Close();
  }
  void Extend() override {
    ctr->OversightService = svc;
    ctr->RepositoryService = repos;
  }
  testing::Answer Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Call(Authed(method, target, body));
  }
  // Creates a real repository in the directory of the test database and returns its full path.
  // Every repository gets the same second argument, so target and donor differ in their path and
  // content only.
  std::string Repo(const std::string& name) {
    const std::string path = (db.dir.path() / name).string();
    EXPECT_TRUE(ombrel::simple::InitRepo(path, "0123456789abcdef0123456789abcdef").ok());
    return path;
  }
  // Stores an enabled source and returns its ID. Create has to come before SetRepoPaths, as it
  // fills in s.ID through the pointer. The checks are EXPECT and not ASSERT because a fatal gtest
  // assertion can't be used in a function that returns a value.
  int64_t Source(const std::string& name, const std::vector<std::string>& repos, const std::string& schedule) {
    source::Source s;
    s.Path = "/home/u/" + name;
    s.Name = name;
    s.Enabled = true;
    s.Schedule = schedule;
    s.Retention = "smart";
    EXPECT_TRUE(sources->Create(bg, &s).ok());
    EXPECT_TRUE(sources->SetRepoPaths(bg, s.ID, repos).ok());
    return s.ID;
  }

  services::testing::TestDB db;
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<snapshot::SnapshotRepo> snapshots;
  std::shared_ptr<session::Repo> sessionRepo;
  std::shared_ptr<services::logService> logs;
  std::shared_ptr<testing::GuardedRetention> retention = std::make_shared<testing::GuardedRetention>();
  std::shared_ptr<Registered> repos = std::make_shared<Registered>();
  std::shared_ptr<services::oversightService> svc;
};

TEST_F(OversightServiceRoutesTest, HealthAlertsResolveAndRepair) {
  const std::string target = Repo("target");
  const std::string donor = Repo("donor");
  const int64_t id = Source("docs", {target, donor}, "hourly");
  // A blob present in the donor only, which the verification finds missing
  // in the target.
  const std::string text = "the lost blob";
  // The blob's key is the SHA-256 of its own content. The same hash names it in the donor's store,
  // in the verification result and in the file check at the end.
  const std::string hash = base::Sha256Hex(text);
  ASSERT_TRUE(ombrel::simple::LocalBlobStore(donor).Put(bg, hash, base::AsBytes(text)).ok());
  // The target's verification reports one blob, and that one missing, while the donor's default
  // result reports nothing missing. Both have to be set before the first gc request, which starts
  // the verifications.
  retention::VerifyRepoResult broken;
  broken.TotalBlobs = 1;
  broken.MissingBlobs = {hash};
  retention->verifyResults[target] = broken;
  retention->verifyResults[donor] = retention::VerifyRepoResult{};
  // Moves the creation of the source four hours back on the clock the service uses, in
  // microseconds: 4 * 3600 * 1,000,000 = 14,400,000,000. That is too large for a 32-bit int, hence
  // the LL. The source has no snapshot, and its hourly schedule is expected below to be 3,600,000
  // ms (one hour) overdue, so the first three hours don't count as overdue.
  ASSERT_TRUE(db.db
                  ->Exec(bg, "UPDATE sources SET created_at = ? WHERE id = ?",
                         {clock->Now().UnixMicro() - 4LL * 3600 * 1'000'000, id})
                  .ok());
  // The first gc answer starts the verifications and knows nothing yet.
  auto first = Do("GET", "/api/v1/oversight/health?category=gc&repo_path=" + target);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.json["verified_at"], 0);
  EXPECT_EQ(first.json["unchecked"], base::Json::array({"verification"}));
  (void)Do("GET", "/api/v1/oversight/health?category=gc&repo_path=" + donor);
  // The verifications run apart from the requests, so the test polls until both repositories carry
  // a verification time. Without this wait, the missing_blobs case and the list of alerts would
  // depend on timing.
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    return Do("GET", "/api/v1/oversight/health?category=gc&repo_path=" + target).json["verified_at"] != 0 &&
           Do("GET", "/api/v1/oversight/health?category=gc&repo_path=" + donor).json["verified_at"] != 0;
  }));

  struct Case {
    std::string target;
    std::string key;
    base::Json want;
  };
  const std::string sid = std::to_string(id);
  // Each case compares a single key of the answer. The case of /etc shows that a path no source
  // uses still gets a 200, with its verification marked as unchecked.
  const std::vector<Case> cases = {
      {"/api/v1/oversight/health?category=backup&source_id=" + sid, "overdue_ms", 3'600'000},
      {"/api/v1/oversight/health?category=retention&source_id=" + sid, "min_count_satisfied", false},
      {"/api/v1/oversight/health?category=gc&repo_path=" + target, "missing_blobs", 1},
      {"/api/v1/oversight/health?category=gc&repo_path=/etc", "unchecked", base::Json::array({"verification"})},
      {"/api/v1/oversight/health", "overall_healthy", false},
  };
  for (const auto& c : cases) {
    auto a = Do("GET", c.target);
    ASSERT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.json[c.key], c.want) << c.target << ": " << base::JsonEncode(a.json);
  }
  // Only one source exists, so 99 names none. The service's error comes back as a 500, not as a
  // 404.
  auto unknown = Do("GET", "/api/v1/oversight/health?category=backup&source_id=99");
  EXPECT_EQ(unknown.status, 500);

  auto alerts = Do("GET", "/api/v1/oversight/alerts");
  ASSERT_EQ(alerts.status, 200);
  std::vector<std::string> titles;
  for (const auto& a : alerts.json["alerts"]) titles.push_back(a["title"]);
  // The comparison covers the order as well as the titles, and the next step relies on it: the
  // alert at index 0 is the overdue backup.
  EXPECT_EQ(titles, (std::vector<std::string>{"Backup Overdue", "Manifest Files Missing", "Insufficient Snapshots",
                                              "Blob Integrity Issue", "Index Inconsistency"}));
  const std::string firstID = alerts.json["alerts"][0]["id"];
  EXPECT_EQ(Do("PUT", "/api/v1/oversight/alerts/" + firstID).status, 200);
  // Five alerts less the resolved one leave four. Reading the list again must not bring the
  // resolved alert back, although its cause still holds.
  EXPECT_EQ(Do("GET", "/api/v1/oversight/alerts").json["count"], 4);
  EXPECT_EQ(ErrorCode(Do("PATCH", "/api/v1/oversight/alerts/nope")), "not_found");

  // The repair of a registered repository; another path is refused, also a
  // registered one that no enabled source uses.
  EXPECT_EQ(Do("POST", "/api/v1/oversight/repair", R"({"repo_path":"/etc"})").status, 404);
  const std::string idle = Repo("idle");
  // Registering the path gets the request past the 404 that /etc met, so the refusal that follows
  // can only come from the rule about enabled sources.
  repos->paths.insert(idle);
  auto refused = Do("POST", "/api/v1/oversight/repair", base::JsonEncode(base::Json{{"repo_path", idle}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(testing::ErrorMessage(refused), "repository " + idle + " is not used by any enabled source");
  // Only the target needs to be registered. The donor never is, yet it is the one place the lost
  // blob can be restored from, being the source's other repository.
  repos->paths.insert(target);
  auto repaired = Do("POST", "/api/v1/oversight/repair", base::JsonEncode(base::Json{{"repo_path", target}}));
  ASSERT_EQ(repaired.status, 200) << base::JsonEncode(repaired.json);
  EXPECT_EQ(repaired.json["restored_blobs"], 1);
  EXPECT_EQ(repaired.json["still_missing"], 0);
  EXPECT_NE(repaired.json["verified_at"], 0);
  // Looks on the disk itself, so the test doesn't rest on the counts in the answer alone.
  EXPECT_TRUE(std::filesystem::exists(ombrel::simple::BlobPath(target, hash)));
}

}  // namespace
}  // namespace tarnel::api
