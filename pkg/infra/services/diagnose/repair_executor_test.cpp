// The repair executor over the real source service, pending-sync store,
// retention service and database: the lookup, the confirmation of every
// repair type, the params check and each handler's work and answer.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "pkg/infra/services/diagnose/testing/diagnose_fixture.h"
#include "pkg/infra/services/diagnose/testing/fake_collector.h"

namespace tarnel::services {
namespace {

using base::Json;
using base::testing::bg;
using base::testing::CaptureLog;
using testing::DiagnoseFixture;
using testing::EveryActionContext;
using testing::FakeCollector;

// Runs repairs through the diagnose service, which hands them to the executor; the executor then
// asks that same service for a fresh diagnosis before it acts. A fake collector supplies the
// diagnosed context, so a test chooses which actions are on offer by changing that context before
// it calls Repair. Work on sources, pending syncs and repositories is checked in the stores
// afterwards, while backup and certificate calls are checked on recording fakes. Set-up attaches
// no certificate repairer to the executor; the certificate test does that itself, half-way
// through.
class RepairExecutorTest : public DiagnoseFixture {
 protected:
  void SetUp() override {
    DiagnoseFixture::SetUp();
    src = AddSource("src", {MakeRepo("repo")});
    fake->Set(EveryActionContext(src));
    diag = NewDiagnoseService(fake, NewDiagnoseRules(), executor, clock);
    // Assigning diag above released the service that the base set-up built, and the executor held
    // that one only weakly. Without this call its lookup would have no service to ask.
    executor->SetDiagnoseService(diag);
  }
  std::shared_ptr<FakeCollector> fake = std::make_shared<FakeCollector>();
  int64_t src = 0;
};

TEST_F(RepairExecutorTest, LookupRunsAFreshDiagnosis) {
  // An unknown id is an error, not a result with Success false: the lookup fails before params or
  // confirmation are considered.
  auto miss = Repair("nope");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().message(), "repair action \"nope\" not found in current diagnose results");
  // The lookup diagnoses every rule, for the request's source.
  (void)Repair("reset_stuck_syncs", Json::object(), false, src);
  EXPECT_EQ(fake->requests.back().Scope, "auto");
  EXPECT_EQ(fake->requests.back().SourceID, src);
  (void)Repair("reset_stuck_syncs", Json::object(), false, -4);
  // A negative source id reaches the collector as 0, the value that names no single source.
  EXPECT_EQ(fake->requests.back().SourceID, 0);
  // A condition that cleared: the action is no longer offered.
  fake->Set(ai::DiagnoseContext{});
  auto gone = Repair("reset_stuck_syncs");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "repair action \"reset_stuck_syncs\" not found in current diagnose results");
}

TEST_F(RepairExecutorTest, ConfirmationOfEveryType) {
  // The id is a std::string because the exclude-patterns id carries the source's id, known only at
  // run time. One type can stand behind several ids, as run_gc does here for three findings.
  struct Case {
    std::string id;
    const char* type;
    bool confirm;
  };
  const std::vector<Case> cases = {
      {"vacuum_database_sqlite_busy", "vacuum_database", true},
      {"run_gc_disk_full", "run_gc", true},
      {"run_gc_orphan_blobs", "run_gc", true},
      {"run_gc_trash_overflow", "run_gc", true},
      {"cancel_stale_backup", "cancel_backup", true},
      {base::Format("add_exclude_patterns_%d", src), "add_exclude_patterns", true},
      {"reset_gc_safety_aggressive", "reset_gc_safety", false},
      {"force_full_backup_missing_manifest", "force_full_backup", true},
      {"cloud_reauth", "cloud_reauth", false},
      {"reset_stuck_syncs", "reset_stuck_syncs", false},
      {"trust_ca", "trust_ca", true},
      {"restart_server", "restart_server", true},
  };
  CaptureLog log;
  const std::string asked = "is destructive and requires user confirmation";
  for (const auto& c : cases) {
    // Sent with empty params and unconfirmed: empty params agree with every action here, so only
    // the confirmation can hold a repair back.
    auto r = Repair(c.id);
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.error().message();
    if (c.confirm) {
      EXPECT_FALSE(r->Success) << c.id;
      EXPECT_TRUE(r->RequiresUserAction) << c.id;
      EXPECT_EQ(r->Message, base::Format("Repair \"%s\" is destructive and requires user confirmation. Re-call with "
                                         "confirmed=true to execute.",
                                         c.type))
          << c.id;
    } else {
      // Success and RequiresUserAction can't tell the two groups apart, since reset_gc_safety and
      // cloud_reauth also answer false and true when they do run. Only the wording shows that no
      // confirmation was asked for.
      EXPECT_EQ(r->Message.find(asked), std::string::npos) << c.id;
    }
  }
  // Nothing ran for the refused ones.
  EXPECT_EQ(log.Count("repair executing"), 3u);
  EXPECT_TRUE(diagBackup->cancelled.empty());
  EXPECT_TRUE(diagBackup->forced.empty());
  EXPECT_TRUE(ExcludesOf(src).empty());
  EXPECT_EQ(tls->trusts.load() + tls->restarts.load(), 0);
  EXPECT_EQ(log.Count(base::Format("msg=\"repair executing\" component=repair repair_id=reset_stuck_syncs "
                                   "type=reset_stuck_syncs")),
            1u);
}

TEST_F(RepairExecutorTest, ParamsMustMatchTheAction) {
  // A second real source, so that a mismatching source_id names something that exists and is
  // refused for the mismatch alone.
  const int64_t other = AddSource("other", {MakeRepo("other-repo")});
  struct Case {
    const char* id;
    Json params;
    bool refused;
  } cases[] = {
      {"force_full_backup_missing_manifest", Json{{"source_id", other}}, true},
      {"force_full_backup_missing_manifest", Json{{"source_id", "1"}}, true},
      {"cancel_stale_backup", Json{{"source_id", other}}, true},
      {"reset_gc_safety_aggressive", Json{{"preset", "aggressive"}}, true},
      {"force_full_backup_missing_manifest", Json{{"source_id", src}}, false},
      {"force_full_backup_missing_manifest", Json{{"source_id", src + 0.9}}, false},
  };
  for (const auto& c : cases) {
    // Confirmed, so a refusal here can only come from the params check and an accepted case goes
    // on to its handler.
    auto r = Repair(c.id, c.params, true);
    ASSERT_TRUE(r.ok()) << c.id << " " << c.params.dump() << ": " << r.error().message();
    // Checked in both directions: a refused case must give exactly this message, and an accepted
    // one must not.
    EXPECT_EQ(r->Message == "repair params do not match the diagnosed action", c.refused)
        << c.id << " " << c.params.dump() << ": " << r->Message;
    if (c.refused) EXPECT_FALSE(r->Success);
  }
  // One run for the exact source_id and one for src + 0.9, whose fraction is dropped in the
  // comparison: for source 1, 1.9 counts as 1. Both runs go to src itself, and the refused
  // requests for the other source and for the string "1" left no entry.
  EXPECT_EQ(diagBackup->forced, (std::vector<int64_t>{src, src}));
  EXPECT_TRUE(diagBackup->cancelled.empty());
}

TEST_F(RepairExecutorTest, BackupHandlers) {
  auto cancelled = Repair("cancel_stale_backup", Json::object(), true);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->Success);  // the backup service's own answer is not looked at
  EXPECT_EQ(cancelled->Message, base::Format("Backup cancelled for source %d", src));
  // The fake records the id and then returns an error, so this proves that the handler made the
  // call even though its outcome doesn't show in the answer.
  EXPECT_EQ(diagBackup->cancelled, std::vector<int64_t>{src});

  auto forced = Repair("force_full_backup_missing_manifest", Json::object(), true);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->Message, base::Format("Force full backup triggered for source %d (dedup cache bypassed, "
                                          "manifest will be rebuilt)",
                                          src));
  // Unlike a cancel, a forced run that fails is reported: the handler returns an error which puts
  // the source's id in front of the service's own message.
  diagBackup->forceError = true;
  auto failed = Repair("force_full_backup_missing_manifest", Json::object(), true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), base::Format("force full backup for source %d: source is paused", src));

  // An executor with every collaborator null. Building it succeeds; a missing service is noticed
  // only when a handler needs it.
  auto none = NewRepairExecutor({});
  none->SetDiagnoseService(diag);
  auto bare = NewDiagnoseService(fake, NewDiagnoseRules(), none, clock);
  // Replaces the service set above, so the lookup goes through the one that owns this executor.
  // The fake collector still offers every action, which lets each request get past the lookup to
  // its handler.
  none->SetDiagnoseService(bare);
  for (const char* id : {"cancel_stale_backup", "force_full_backup_missing_manifest"}) {
    // Confirmed, because both types would otherwise stop at the confirmation and never reach the
    // check for the backup service.
    auto r = bare->Repair(bg, ai::RepairRequest{id, Json::object(), 0, true});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "backup service not available") << id;
  }
  // The same for the other collaborators: each handler names the one it lacks, and does so as an
  // error rather than as a result with Success false.
  for (auto [id, msg] :
       std::vector<std::pair<const char*, const char*>>{{"run_gc_disk_full", "retention service not available"},
                                                        {"vacuum_database_sqlite_busy", "database not available"},
                                                        {"reset_stuck_syncs", "pending sync repo not available"}}) {
    auto r = bare->Repair(bg, ai::RepairRequest{id, Json::object(), 0, true});
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().message(), msg) << id;
  }
}

TEST_F(RepairExecutorTest, AnswersForPeople) {
  auto safety = Repair("reset_gc_safety_aggressive");
  ASSERT_TRUE(safety.ok());
  EXPECT_EQ(*safety, (ai::RepairResult{false,
                                       "GC safety parameters are per-request. To run GC with normal safety, call POST "
                                       "/api/v1/retention/gc with safety_preset=normal",
                                       true}));
  // The backend id in the answer follows the request: 0, 12.7 and "12" give three different
  // answers below for the same diagnosed action. Zero counts as a given id, not as a missing one.
  auto reauth = Repair("cloud_reauth", Json{{"backend_id", 0}});
  ASSERT_TRUE(reauth.ok());
  EXPECT_EQ(reauth->Message,
            "Cloud re-auth for backend 0 requires user action via browser. Use POST /api/v1/cloud/backends/reauth/0");
  EXPECT_TRUE(reauth->RequiresUserAction);
  // The fraction is cut off, not rounded: 12.7 becomes 12.
  EXPECT_EQ(Repair("cloud_reauth", Json{{"backend_id", 12.7}})->Message,
            "Cloud re-auth for backend 12 requires user action via browser. Use POST "
            "/api/v1/cloud/backends/reauth/12");
  // A string is not read as a number, even when it holds one; the answer falls back to the general
  // directions without a backend.
  EXPECT_EQ(Repair("cloud_reauth", Json{{"backend_id", "12"}})->Message,
            "cloud_reauth requires user action via UI: go to Settings > Cloud > Re-authorize");
}

TEST_F(RepairExecutorTest, CertificateRepairs) {
  // No repairer is attached yet. Both certificate repairs then answer with a result that names the
  // endpoint to call, where the other handlers return an error for a missing collaborator.
  auto trust = Repair("trust_ca", Json::object(), true);
  EXPECT_EQ(*trust,
            (ai::RepairResult{false, "TLS repair not available; call POST /api/v1/settings/trust-ca directly"}));
  auto restart = Repair("restart_server", Json::object(), true);
  EXPECT_EQ(*restart,
            (ai::RepairResult{false, "TLS repair not available; call POST /api/v1/settings/restart directly"}));

  // Takes effect on the executor already in use, since the repairer is looked up at each repair.
  executor->SetTLSRepairer(tls);
  tls->status.Enabled = false;
  // The repairer's error text becomes the message of a result with Success false.
  EXPECT_EQ(*Repair("trust_ca", Json::object(), true), (ai::RepairResult{false, "TLS is not enabled"}));
  tls->status.Enabled = true;
  EXPECT_EQ(*Repair("trust_ca", Json::object(), true),
            (ai::RepairResult{true, "CA certificate imported into system trust store"}));
  tls->restartError = true;  // the answer is given before the restart runs
  EXPECT_EQ(*Repair("restart_server", Json::object(), true),
            (ai::RepairResult{true, "Server restart initiated; connection will drop briefly"}));
  // The restart runs on a task of its own, so the count may still be 0 when the answer arrives.
  // The fake counts before it fails, so the wait ends although restartError is set.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return tls->restarts.load() == 1; }));
}

TEST_F(RepairExecutorTest, VacuumAndStuckSyncs) {
  auto v = Repair("vacuum_database_sqlite_busy", Json::object(), true);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, (ai::RepairResult{true, "Database VACUUM and WAL checkpoint completed successfully"}));

  // Ages run from 2 hours down to 1 h 57 min 31 s (7200 - 149 seconds), all old enough to count as
  // stuck. The oldest is created first and gets id 1, which the last check relies on.
  for (int i = 0; i < 150; ++i) AddPendingSync(src, "syncing", std::chrono::hours(2) - std::chrono::seconds(i));
  // At 29 minutes this entry is still too young to be stuck and must be left alone.
  const int64_t fresh = AddPendingSync(src, "syncing", std::chrono::minutes(29));
  auto r = Repair("reset_stuck_syncs");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // One repair resets at most 100 entries; the rest wait for another call.
  EXPECT_EQ(r->Message, "Reset 100 stuck syncing entries to pending");
  // 150 - 100 = 50 stuck entries left over, plus the fresh one.
  EXPECT_EQ(*pending->CountByStatus(bg, "syncing"), 51);
  EXPECT_EQ(StatusOf(fresh), "syncing");
  // The oldest went first.
  EXPECT_EQ(StatusOf(1), "pending");
}

TEST_F(RepairExecutorTest, ExcludePatternsMerge) {
  const std::string id = base::Format("add_exclude_patterns_%d", src);
  ASSERT_TRUE(sourceSvc
                  ->Update(bg, src,
                           source::UpdateSourceRequest{.ExcludePatterns =
                                                           std::vector<std::string>{"*.tmp", "/home/u/src/x.lock"}})
                  .ok());
  // Every failed path excluded now: the rule stays silent; with another
  // failure it offers both paths, one already present.
  auto ctx = EveryActionContext(src);
  ctx.RecentErrors[1].Message = "source=src, failed=2 files=/home/u/src/x.lock, /home/u/src/y.db";
  fake->Set(ctx);
  auto r = Repair(id, Json::object(), true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The count covers the patterns the action offers, not the ones new to the source: x.lock was
  // there already and is still among the 2.
  EXPECT_EQ(r->Message,
            base::Format("Added 2 exclude pattern(s) to source %d: [/home/u/src/x.lock /home/u/src/y.db]", src));
  // The merge keeps the existing order, skips x.lock as a duplicate and appends y.db at the end.
  EXPECT_EQ(ExcludesOf(src), (std::vector<std::string>{"*.tmp", "/home/u/src/x.lock", "/home/u/src/y.db"}));

  // A source that has gone since the diagnosis.
  ctx.SourceInfo[0].SourceID = 999;
  // The errors have to move to 999 along with the source info: the action's id is built from the
  // source's id, and the rule needs that source's failures to offer it.
  for (auto& e : ctx.RecentErrors) e.SourceID = 999;
  fake->Set(ctx);
  auto gone = Repair("add_exclude_patterns_999", Json::object(), true);
  ASSERT_FALSE(gone.ok());
  // Only the prefix is compared, so the store's own wording of the failure may change.
  EXPECT_EQ(gone.error().message().rfind("get source 999: ", 0), 0u) << gone.error().message();
}

// Collects the local repositories of the source, one after another, and
// leaves the cloud one to the maintenance scheduler.
TEST_F(RepairExecutorTest, RunGCOverLocalRepositories) {
  const std::string a = MakeRepo("gc-a"), b = MakeRepo("gc-b");
  const int64_t s = AddSource("gc", {a, "cloud://7/team", b});
  SaveManifest(a, s, 1'700'000'000, {StoreBlob(a, Plain(1))});
  SaveManifest(b, s, 1'700'000'000, {StoreBlob(b, Plain(1))});
  fake->Set(EveryActionContext(s));
  // The source id in the request limits the collection to that source's repositories; the later
  // call without one covers all enabled sources.
  auto r = Repair("run_gc_disk_full", Json::object(), true, s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Success);
  EXPECT_TRUE(std::regex_match(r->Message, std::regex("GC completed: [0-9]+ orphan blobs, [0-9]+ bytes freed")))
      << r->Message;
  // Each finished collection leaves one cleanup row for its repository, so the row counts tell how
  // often each was collected.
  EXPECT_EQ(CleanupRows(a, "gc"), 1);
  EXPECT_EQ(CleanupRows(b, "gc"), 1);
  EXPECT_EQ(CleanupRows("cloud://7/team", "gc"), 0);
  // Of all enabled sources: the repository of the fixture's source too.
  auto all = Repair("run_gc_disk_full", Json::object(), true);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(CleanupRows(root + "/repo", "gc"), 1);
  // The second collection of b: one row from the call for its source, one from the call for all.
  EXPECT_EQ(CleanupRows(b, "gc"), 2);
  // A failed collection (a manifest that does not decode leaves the alive
  // set in doubt) ends the repair before the next repository.
  for (const auto& e :
       std::filesystem::directory_iterator(ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(a), CloudID(s)))) {
    // Truncates each manifest of this source in repository a and leaves those in b intact.
    std::ofstream(e.path(), std::ios::trunc) << "not a manifest";
  }
  auto failed = Repair("run_gc_disk_full", Json::object(), true, s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("GC failed: ", 0), 0u) << failed.error().message();
  // Repository a comes before b in the source's list, so its failure ends the run first and b
  // stays at the 2 rows it had.
  EXPECT_EQ(CleanupRows(b, "gc"), 2);
}

}  // namespace
}  // namespace tarnel::services
