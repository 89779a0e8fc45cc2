// The backup routes over the real backup, session and source services.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/api/testing/backup_routes_test_util.h"
#include "pkg/base/json.h"

namespace tarnel::api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ErrorCode;

// Drives the backup routes with requests made through the fixture and checks status, error code
// and what the services recorded. A run goes on in the background after its 202, so tests poll
// with WaitUntil for the session's final status before they look at the result. Two tests hold the
// repository's operation lock as "gc" to keep a run from finishing, and must call the release
// function they got. The last test stands apart from the fixture and builds a server with no
// backup service.
class BackupRoutesTest : public testing::BackupRoutesFixture {
 protected:
  // Appends `extra` as raw text after the id, so it must start with a comma and hold valid JSON
  // members: runBody(7, ",\"trigger\":\"manual\"") gives {"source_id":7,"trigger":"manual"}.
  std::string runBody(int64_t id, const std::string& extra = "") {
    return "{\"source_id\":" + std::to_string(id) + extra + "}";
  }
};

// Every refusal of the family, answered before or by the services.
TEST_F(BackupRoutesTest, ErrorAnswers) {
  // A writable source with no run, needed for the rows that get past the source lookup: the 501 of
  // preflight and the cancel that finds nothing to stop.
  auto src = makeSource("docs", {repoPath()});
  source::Source ro = readOnlySource("imported");
  const std::string id = std::to_string(src.ID);

  struct Case {
    std::string method, target, body;
    int status;
    std::string code, message;
  };
  // No row is accepted, so none leaves a run behind that could change the answer of a later row.
  // Keep it so when adding rows; a start that succeeds belongs in a test of its own.
  const Case cases[] = {
      {"GET", "/api/v1/backup/run", "", 405, "method_not_allowed", "Use POST"},
      {"POST", "/api/v1/backup/run", "", 400, "bad_request", "Invalid JSON body"},
      {"POST", "/api/v1/backup/run", "[1]", 400, "bad_request", "Invalid JSON body"},
      {"POST", "/api/v1/backup/run", "{\"source_id\":\"7\"}", 400, "bad_request", "Invalid JSON body"},
      {"POST", "/api/v1/backup/run", runBody(ro.ID), 403, "read_only", "This source is read-only on this device"},
      // An id without a source fails the read-only check, not 404.
      {"POST", "/api/v1/backup/run", runBody(9999), 500, "internal_error", "Internal server error"},
      {"GET", "/api/v1/backup/preflight", "", 405, "method_not_allowed", "Use POST"},
      {"POST", "/api/v1/backup/preflight", "nope", 400, "bad_request", "Invalid JSON body"},
      {"POST", "/api/v1/backup/preflight", "{}", 400, "bad_request", "source_id is required"},
      {"POST", "/api/v1/backup/preflight", runBody(9999), 404, "not_found", "Source not found"},
      {"POST", "/api/v1/backup/preflight", runBody(src.ID), 501, "not_implemented", "Internal server error"},
      // Cancelling is a state change: POST only.
      {"GET", "/api/v1/backup/cancel?source_id=" + id, "", 405, "method_not_allowed", "Use POST"},
      {"POST", "/api/v1/backup/cancel?source_id=abc", "", 400, "bad_request", "Invalid JSON body"},
      {"POST", "/api/v1/backup/cancel", "{}", 400, "cancel_failed", "no running backup for source 0"},
      {"POST", "/api/v1/backup/cancel?source_id=" + id, "", 400, "cancel_failed", "no running backup for source " + id},
      {"GET", "/api/v1/backup/recover-sessions", "", 405, "method_not_allowed", "Use POST"},
      {"POST", "/api/v1/backup/checkpoints", "", 405, "method_not_allowed", "Use GET"},
      {"GET", "/api/v1/backup/checkpoints/abc", "", 400, "bad_request", "Invalid source ID"},
      {"DELETE", "/api/v1/backup/checkpoints/0", "", 400, "bad_request", "Invalid source ID"},
      {"GET", "/api/v1/backup/checkpoints/7", "", 404, "not_found", "No checkpoint found for this source"},
      {"PUT", "/api/v1/backup/checkpoints/7", "", 405, "method_not_allowed", "Use GET or DELETE"},
  };
  for (const auto& c : cases) {
    // The checks in the loop are EXPECTs and go on after a failure, so the trace has to name the
    // row. The body is part of it because several rows share method and target.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Answer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(ErrorCode(a), c.code);
    EXPECT_EQ(a.json["error"].value("message", ""), c.message);
  }
  // The 403 alone does not prove that nothing ran; an opened session would show it.
  EXPECT_TRUE(sessionsOf(ro.ID).empty()) << "the read-only source was not backed up";
}

// Two simultaneous run requests for one idle source: the backup service
// admits one, the other answers 409 backup_running. The repository's
// operation lock is held meanwhile so that the winner stays running.
TEST_F(BackupRoutesTest, StartRaceGivesOneRunAndOneConflict) {
  auto src = makeSource("docs", {repoPath()});
  // Taken before either request is sent. Without it the first run could finish early, and the
  // second request would then no longer meet a running backup.
  auto gc = locks->AcquireRepoOpLock(repoPath(), "gc");
  ASSERT_TRUE(gc.ok());

  // A start gate: each thread builds its request, counts itself in and spins until the count is 2,
  // so that the two calls overlap as closely as possible instead of following the order of thread
  // creation.
  std::atomic<int> ready{0};
  // Each thread writes only its own element and the test reads them after both joins, so no lock
  // is needed.
  Answer answers[2];
  std::thread t[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop moves on, and ends, while the threads are
    // still running.
    t[i] = std::thread([&, i] {
      auto r = Authed("POST", "/api/v1/backup/run", runBody(src.ID));
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      answers[i] = Call(std::move(r));
    });
  }
  for (auto& th : t) th.join();
  // Either thread may win. If both got 202, `lost` is answers[1] and fails its 409 check; if
  // neither did, `won` is answers[1] and the assertion below stops the test with both bodies
  // printed.
  const Answer& won = answers[0].status == 202 ? answers[0] : answers[1];
  const Answer& lost = answers[0].status == 202 ? answers[1] : answers[0];
  ASSERT_EQ(won.status, 202) << answers[0].body << " / " << answers[1].body;
  EXPECT_EQ(won.json.value("status", ""), "started");
  const std::string session = won.json.value("session_id", "");
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(lost.status, 409) << lost.body;
  EXPECT_EQ(ErrorCode(lost), "backup_running");
  EXPECT_EQ(lost.json["error"].value("message", ""), "Backup already running for this source");

  // One run, one session; the state reads running while it waits.
  EXPECT_TRUE(svc->IsRunning(src.ID));
  Answer state = Call("GET", "/api/v1/backup/state");
  EXPECT_EQ(state.json.value("state", ""), "running");
  // The default of 0 makes a missing field fail here, as the -1 does for active_count below; both
  // fields are sent only when the service offers its slot counters.
  EXPECT_GE(state.json.value("max_concurrency", 0), 2);
  // The run takes its slot, then waits for the repository.
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return Call("GET", "/api/v1/backup/state").json.value("active_count", -1) == 1; }));

  // Sent while the lock is still held, so the run can end only by being cancelled and not by
  // completing first.
  Answer cancel = Call("POST", "/api/v1/backup/cancel?source_id=" + std::to_string(src.ID));
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(cancel.json.value("status", ""), "cancelled");
  EXPECT_EQ(cancel.json.value("source_id", int64_t{0}), src.ID);
  // The 200 does not promise that the run has already wound down, so the session's status is
  // polled.
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    auto s = sessionOf(src.ID);
    return s && s->Status == "cancelled";
  }));
  auto all = sessionsOf(src.ID);
  // One session in all shows that the losing request opened none, and its id must be the one the
  // winner was told.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ID, session);
  // The request named no trigger, so this is the default of the run route.
  EXPECT_EQ(all[0].Trigger, "api");
  (*gc)();
}

// A message sent while the source runs is refused as a run but becomes the
// note of the snapshot the running backup produces.
TEST_F(BackupRoutesTest, MessageForARunningSourceBecomesItsSnapshotNote) {
  auto src = makeSource("docs", {repoPath()});
  auto gc = locks->AcquireRepoOpLock(repoPath(), "gc");
  ASSERT_TRUE(gc.ok());
  // Starts a run that cannot finish while the lock is held, so the next request is certain to find
  // the source busy.
  Answer first = Call("POST", "/api/v1/backup/run", runBody(src.ID));
  ASSERT_EQ(first.status, 202) << first.body;
  Answer second = Call("POST", "/api/v1/backup/run", runBody(src.ID, ",\"message\":\"before the upgrade\""));
  EXPECT_EQ(second.status, 409) << second.body;
  // The code is the same as for a refusal without a message; only the notes show that the text was
  // kept.
  EXPECT_EQ(ErrorCode(second), "backup_running");
  (*gc)();
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    auto s = sessionOf(src.ID);
    return s && s->Status == "completed";
  }));
  // Polled separately from the session, so the test does not depend on the note being there the
  // moment the status turns to "completed".
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    auto n = notes->List(bg, src.ID);
    return n.ok() && !n->empty();
  }));
  auto n = notes->List(bg, src.ID);
  ASSERT_EQ(n->size(), 1u);
  EXPECT_EQ((*n)[0].Content, "before the upgrade");
  EXPECT_EQ((*n)[0].Source, "checkpoint");
  EXPECT_EQ(sessionsOf(src.ID).size(), 1u) << "the message started no second run";
}

// A finished run's record is answered once, then null; the listing is the
// idle record when nothing is in progress.
TEST_F(BackupRoutesTest, ProgressOfAFinishedRunIsAnsweredOnce) {
  auto src = makeSource("docs", {repoPath()});
  const std::string q = "/api/v1/backup/progress?source_id=" + std::to_string(src.ID);
  // Before any run there is no record, and the answer is a 200 with a JSON null, not a 404. The
  // raw body is compared, line end included.
  Answer none = Call("GET", q);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");

  Answer idle = Call("GET", "/api/v1/backup/progress");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.json, base::JsonParse(R"({"status":"","phase":"","message":"No backup in progress"})").value());

  // Calls the service directly instead of the route: the finished record is read right below
  // without polling, which a background start would not allow.
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  // The listing does not use up the record: the query by source below still gets it.
  Answer list = Call("GET", "/api/v1/backup/progress");
  ASSERT_TRUE(list.json.is_array()) << list.body;
  ASSERT_EQ(list.json.size(), 1u);
  EXPECT_EQ(list.json[0].value("source_id", int64_t{0}), src.ID);

  Answer first = Call("GET", q);
  EXPECT_EQ(first.json.value("phase", ""), "complete") << first.body;
  EXPECT_EQ(first.json.value("total_files", 0), 2);
  EXPECT_EQ(Call("GET", q).body, "null\n");
}

TEST_F(BackupRoutesTest, RefusalsOfTheBackupServiceKeepTheirMeaning) {
  auto src = makeSource("docs", {repoPath()});
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  // The wait is measured on the fixture's clock, so moving it by hand makes the remaining time an
  // exact figure.
  clock->Advance(5s);
  Answer soon = Call("POST", "/api/v1/backup/run", runBody(src.ID));
  EXPECT_EQ(soon.status, 429) << soon.body;
  EXPECT_EQ(ErrorCode(soon), "backup_too_recent");
  EXPECT_EQ(soon.json["error"].value("message", ""), "Backup started too recently, please wait");
  // 5 s into the 30 s: the rest to wait, in the header and the envelope.
  EXPECT_EQ(soon.header.Get("Retry-After"), "25");
  EXPECT_EQ(soon.json["error"]["retry_after_seconds"], 25);

  // A disabled source: only the trigger "manual" may start it, and an
  // empty trigger is "api".
  auto off = makeSource("off", {repoPath()});
  source::UpdateSourceRequest u;
  u.Enabled = false;
  ASSERT_TRUE(sourceSvc->Update(bg, off.ID, u).ok());
  Answer disabled = Call("POST", "/api/v1/backup/run", runBody(off.ID, ",\"trigger\":\"\""));
  EXPECT_EQ(disabled.status, 400) << disabled.body;
  EXPECT_EQ(ErrorCode(disabled), "source_disabled");
  EXPECT_EQ(disabled.json["error"].value("message", ""), "source " + std::to_string(off.ID) + " is disabled");
  EXPECT_TRUE(sessionsOf(off.ID).empty());
  // Accepted although "docs" was backed up into the same repository 5 s ago and this source was
  // just refused: the wait counts per source, and a refused attempt does not start it.
  Answer manual = Call("POST", "/api/v1/backup/run", runBody(off.ID, ",\"trigger\":\"manual\""));
  EXPECT_EQ(manual.status, 202) << manual.body;
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    auto s = sessionOf(off.ID);
    return s && s->Status == "completed";
  }));
  EXPECT_EQ(sessionOf(off.ID)->Trigger, "manual");
}

// A missing and a negative source_id both mean every enabled source. No single session stands for
// such a run, so the answer carries an empty session_id.
TEST_F(BackupRoutesTest, RunWithoutASourceBacksUpEveryEnabledSource) {
  auto a = makeSource("a", {repoPath()});
  // A second repository keeps the two runs from waiting for the same operation lock.
  auto b = makeSource("b", {(db.dir.path() / "repo-b").string()});
  for (const std::string body : {"{}", "{\"source_id\":-3}"}) {
    Answer run = Call("POST", "/api/v1/backup/run", body);
    EXPECT_EQ(run.status, 202) << run.body;
    // The default "x" makes the check fail if the field is missing: it must be present and empty.
    EXPECT_EQ(run.json.value("session_id", "x"), "");
    EXPECT_EQ(run.json.value("status", ""), "started");
    // Only the first pass looks at the sessions. In the second pass they are already completed, so
    // the same wait would succeed at once and prove nothing.
    if (body == "{}") {
      ASSERT_TRUE(base::testing::WaitUntil([&] {
        auto sa = sessionOf(a.ID), sb = sessionOf(b.ID);
        return sa && sa->Status == "completed" && sb && sb->Status == "completed";
      }));
      // Without a trigger a run of all sources is recorded as "manual", where a run of one source
      // gets "api".
      EXPECT_EQ(sessionOf(a.ID)->Trigger, "manual");
    }
  }
}

TEST_F(BackupRoutesTest, RecoverSessionsAndFixedCheckpointAnswers) {
  // No run was cut off here, so nothing is recovered and requeue is null, not an empty list.
  Answer rec = Call("POST", "/api/v1/backup/recover-sessions");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.json, base::JsonParse(R"({"recovered":0,"requeue":null})").value());
  EXPECT_EQ(Call("GET", "/api/v1/backup/checkpoints").json, base::JsonParse(R"({"checkpoints":[]})").value());
  // Deleting answers "deleted" for an id that no source was made for, while a GET of the same path
  // gives 404.
  Answer del = Call("DELETE", "/api/v1/backup/checkpoints/7");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.json.value("status", ""), "deleted");
}

// Without a backup service every route but the checkpoints answers 503.
TEST(BackupRoutesAbsent, AnswerServiceUnavailable) {
  auto ctr = std::make_shared<app::Container>();
  // Only the settings are supplied and the container is empty, so the backup and session services
  // are absent.
  ServerDeps deps;
  deps.settings = std::make_shared<testing::FakeSettings>();
  auto s = NewServer(ctr, 0, "0.0.0.0", deps);
  ASSERT_TRUE(s.ok());
  auto router = (*s)->buildRouter();
  ASSERT_TRUE(router.ok());
  for (const char* target : {"/api/v1/backup/progress", "/api/v1/backup/state"}) {
    auto r = testing::Local("GET", target);
    EXPECT_EQ(testing::Serve((*router)->AsHandler(), r).status, 503) << target;
  }
  // The body is valid, so the 503 cannot be mistaken for a decoding error.
  auto run = testing::Local("POST", "/api/v1/backup/run", "{\"source_id\":1}");
  EXPECT_EQ(testing::Serve((*router)->AsHandler(), run).status, 503);
  auto rec = testing::Local("POST", "/api/v1/backup/recover-sessions");
  EXPECT_EQ(testing::Serve((*router)->AsHandler(), rec).status, 503);
}

}  // namespace
}  // namespace tarnel::api
