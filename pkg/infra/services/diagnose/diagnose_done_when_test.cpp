// The diagnosis and repair over the real stores: repairs run on the
// diagnosed action's own params, exclusions wait for confirmation, a
// diagnosis of all sources names the source that failed, and only stale
// uploads count as stuck and are reset.
#include <gtest/gtest.h>

#include "pkg/infra/services/diagnose/testing/diagnose_fixture.h"

namespace tarnel::services {
namespace {

using base::Json;
using base::testing::bg;
using testing::DiagnoseFixture;

// Follows a fault from the stored facts through the diagnosis to the repair and back to the
// stores. Each test seeds logs, snapshots or uploads, asks for findings or runs a repair by its
// action id, and then reads the exclusions, upload states or forced backups to see what really
// changed. A repair looks its action up in a fresh diagnosis, so the seeded facts must still hold
// when it is called, and a repair that removes its cause also removes its action.
class DiagnoseDoneWhen : public DiagnoseFixture {
 protected:
  // A failed run of the source as the backup service logs it: the
  // completion and the file errors with more than ten paths.
  void LogFailedRun(int64_t id, const std::string& name, const std::string& dir) {
    AddLog(id, "warn", "backup.completed",
           "source=" + name + ", Backup completed: 3 new (120 files, 4.0 MB data), failed=2", std::chrono::minutes(3));
    // The paths between "files=" and "errors=" become the patterns of the proposed exclusion, so
    // the tests expect exactly these two under the given folder.
    AddLog(id, "warn", "backup.file_error",
           "source=" + name + ", failed=2 files=" + dir + "/cache/a.lock, " + dir +
               "/cache/b.db errors=open: permission denied; read: device busy",
           std::chrono::minutes(3));
  }
  // Returns a reference into the finding, so the list of findings must outlive it. The pointer has
  // to be checked for null first; a finding without actions makes at() throw.
  static const ai::RepairAction& ActionOf(const ai::Finding* f) { return f->RepairActions.at(0); }
};

TEST_F(DiagnoseDoneWhen, RepairUsesDiagnosedParams) {
  const int64_t a = AddSource("a", {MakeRepo("repo-a")});
  const int64_t b = AddSource("b", {MakeRepo("repo-b")});
  ASSERT_TRUE(
      sourceSvc->Update(bg, b, source::UpdateSourceRequest{.ExcludePatterns = std::vector<std::string>{"*.tmp"}}).ok());
  LogFailedRun(a, "a", "/home/u/a");
  // Source b starts with a pattern of its own, so an addition to it or a replacement of its list
  // would show.
  const auto before = ExcludesOf(b);
  const std::string id = base::Format("add_exclude_patterns_%d", a);

  struct Case {
    const char* name;
    Json params;
  };
  // Each case departs from the diagnosed action in one way: the source alone, the patterns alone,
  // or one foreign pattern beside a correct source and a correct path.
  std::vector<Case> cases = {
      {"another source", Json{{"source_id", b}}},
      {"patterns of the caller's choice", Json{{"patterns", Json::array({"**"})}}},
      {"the action's source with other patterns",
       Json{{"source_id", a}, {"patterns", Json::array({"/home/u/a/cache/a.lock", "**"})}}},
  };
  for (const auto& c : cases) {
    // Confirmed from the start, so a refusal can only come from the params. It arrives as a result
    // with Success false, not as an error.
    auto r = Repair(id, c.params, true);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_FALSE(r->Success) << c.name;
    EXPECT_EQ(r->Message, "repair params do not match the diagnosed action") << c.name;
    EXPECT_TRUE(ExcludesOf(a).empty()) << c.name;
    EXPECT_EQ(ExcludesOf(b), before) << c.name;
  }
  // The action's own params repeated (a whole number written as 2.0 alike)
  // run the repair on the action's source.
  auto same = Repair(id,
                     Json{{"source_id", static_cast<double>(a)},
                          {"patterns", Json::array({"/home/u/a/cache/a.lock", "/home/u/a/cache/b.db"})}},
                     true);
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_TRUE(same->Success) << same->Message;
  EXPECT_EQ(ExcludesOf(b), before);
  EXPECT_EQ(ExcludesOf(a), (std::vector<std::string>{"/home/u/a/cache/a.lock", "/home/u/a/cache/b.db"}));
}

TEST_F(DiagnoseDoneWhen, ExcludeNeedsConfirm) {
  base::testing::CaptureLog log;
  const int64_t a = AddSource("a", {MakeRepo("repo-a")});
  LogFailedRun(a, "a", "/home/u/a");
  const std::string id = base::Format("add_exclude_patterns_%d", a);

  // Called without params or confirmation: the answer asks for the user's consent and nothing is
  // written, as the empty exclusions and the log show.
  auto asked = Repair(id);
  ASSERT_TRUE(asked.ok()) << asked.error().message();
  EXPECT_FALSE(asked->Success);
  EXPECT_TRUE(asked->RequiresUserAction);
  EXPECT_EQ(asked->Message,
            "Repair \"add_exclude_patterns\" is destructive and requires user confirmation. Re-call with "
            "confirmed=true to execute.");
  EXPECT_TRUE(ExcludesOf(a).empty());
  EXPECT_EQ(log.Count("repair executing"), 0u);

  auto done = Repair(id, Json::object(), true);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_TRUE(done->Success);
  EXPECT_EQ(done->Message, base::Format("Added 2 exclude pattern(s) to source %d: "
                                        "[/home/u/a/cache/a.lock /home/u/a/cache/b.db]",
                                        a));
  EXPECT_EQ(ExcludesOf(a), (std::vector<std::string>{"/home/u/a/cache/a.lock", "/home/u/a/cache/b.db"}));
  EXPECT_EQ(log.Count("repair executing"), 1u);
  // The paths are now excluded: the finding is gone and so is its action.
  EXPECT_EQ(FindCategory(Hints("backup_failure"), "backup"), nullptr);
  // The id was valid a moment ago but is no longer among the findings, and an unknown action is an
  // error rather than an unsuccessful result.
  auto again = Repair(id, Json::object(), true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "repair action \"" + id + "\" not found in current diagnose results");
}

TEST_F(DiagnoseDoneWhen, RightSourceInAllSourcesDiagnosis) {
  // A healthy source that comes first, so that a diagnosis which simply took the first source
  // would name the wrong one.
  const int64_t first = AddSource("first");
  const std::string repo = MakeRepo("second-repo");
  const int64_t second = AddSource("second", {repo});
  AddSnapshot(second, 1'700'000'000, 10);  // recorded, but its manifest is gone
  LogFailedRun(second, "second", "/home/u/second");
  ASSERT_NE(first, second);

  const auto hints = Hints("auto");
  const ai::Finding* files = FindCategory(hints, "backup");
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(ActionOf(files).ID, base::Format("add_exclude_patterns_%d", second));
  EXPECT_EQ(ActionOf(files).Params["source_id"], second);
  const ai::Finding* manifest = FindCategory(hints, "manifest");
  ASSERT_NE(manifest, nullptr);
  // The evidence names the source by its id in the form "source_2", not by its name.
  EXPECT_EQ(manifest->Evidence, std::vector<std::string>{base::Format("source_%d", second)});
  EXPECT_EQ(ActionOf(manifest).Params["source_id"], second);

  // This id carries no source number, so the source to back up comes from the action's params; the
  // backup fake records which one was forced.
  auto forced = Repair("force_full_backup_missing_manifest", Json::object(), true);
  ASSERT_TRUE(forced.ok()) << forced.error().message();
  EXPECT_TRUE(forced->Success);
  EXPECT_EQ(diagBackup->forced, std::vector<int64_t>{second});
}

TEST_F(DiagnoseDoneWhen, StaleSyncsOnly) {
  const int64_t s = AddSource("s");
  const int64_t fresh = AddPendingSync(s, "syncing", std::chrono::minutes(1));
  // One minute past half an hour and counted as stuck, while the one-minute-old upload is not.
  const int64_t stale = AddPendingSync(s, "syncing", std::chrono::minutes(31));

  auto ctx = Collect();
  ASSERT_TRUE(ctx.CloudSyncStatus);
  EXPECT_EQ(ctx.CloudSyncStatus->StuckSyncs, 1);

  // Runs without confirmation, unlike the exclusion repair, and touches just the stale entry: the
  // fresh one is still "syncing" afterwards.
  auto r = Repair("reset_stuck_syncs");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "Reset 1 stuck syncing entries to pending");
  EXPECT_EQ(StatusOf(fresh), "syncing");
  EXPECT_EQ(StatusOf(stale), "pending");
  EXPECT_EQ(pending->GetByID(bg, stale)->ErrorMsg, "");
}

}  // namespace
}  // namespace tarnel::services
