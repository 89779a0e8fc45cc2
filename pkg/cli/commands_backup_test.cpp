// backup --wait, checkpoint, progress and backup cancel against a fake API
// whose progress, session and state answers follow a script.
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/cli/testing/cli_test_util.h"

namespace tarnel::cli {
namespace {

using namespace std::chrono_literals;
using testing::FakeAPI;
using testing::Harness;
using testing::HTTPResponse;

// The n-th answer of a route (counted from 1); the last one repeats.
FakeAPI::Route Script(std::vector<std::pair<int, std::string>> answers) {
  // Lives behind a shared pointer because an atomic cannot be copied, while a handler kept in a
  // std::function must be copyable. Copies of the handler go on counting together.
  auto n = std::make_shared<std::atomic<size_t>>(0);
  return [answers = std::move(answers), n](const testing::SeenRequest&) {
    // The index stops at the last answer: with two answers the calls get 0, 1, 1 and so on. The
    // list must hold at least one, because size() - 1 wraps around for an empty one.
    const size_t i = std::min(n->fetch_add(1), answers.size() - 1);
    return HTTPResponse(answers[i].first, answers[i].second);
  };
}

// Builds a session record with fixed source and totals, which checkpoint prints as "Source ID: 1",
// "Files: 2" and "Size: 12 B". The extra text is pasted in as raw JSON before the closing brace,
// so it has to begin with a comma.
std::string Session(const std::string& id, const std::string& status, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","source_id":1,"status":")" + status + R"(","total_files":2,"total_bytes":12)" +
         extra + "}";
}

// Started at 1699999990 seconds. The tests expect 10 s elapsed for it, which puts the harness
// clock at 1700000000 seconds.
const std::string kRunning = R"({"source_id":1,"session_id":"s1","phase":"chunking","started_at":1699999990000000})";

// All cases name source 1 and receive s1 from the POST, so only the status of s1 may decide. The
// empty-progress case keeps s1 running for eight polls, past the point where a run without a
// session would be given up, and still has to report the failure found by the ninth.
TEST(BackupWait, TheVerdictComesFromTheSession) {
  struct Case {
    const char* name;
    // Both are scripts of status code and body, consumed one answer per poll. Once a final session
    // status is read, that session is not requested again.
    std::vector<std::pair<int, std::string>> progress, session;
    int code;
    // outEnd is only the end of the output, while err must match completely.
    std::string outEnd, err;
  } cases[] = {
      {"completed after running",
       {{200, kRunning}, {200, "null"}},
       {{200, Session("s1", "running")}, {200, Session("s1", "running")}, {200, Session("s1", "completed")}},
       0,
       "\nBackup completed successfully\n",
       ""},
      {"an empty progress answer is no success",
       {{200, R"({"status":"","phase":"","message":"No backup in progress"})"}},
       {{200, Session("s1", "running")},
        {200, Session("s1", "running")},
        {200, Session("s1", "running")},
        {200, Session("s1", "running")},
        {200, Session("s1", "running")},
        {200, Session("s1", "running")},
        {200, Session("s1", "running")},
        {200, Session("s1", "running")},
        {200, Session("s1", "failed")}},
       1,
       "\n",
       "backup error\n"},
      {"cancelled", {{200, kRunning}}, {{200, Session("s1", "cancelled")}}, 1, "\n", "backup cancelled\n"},
      {"progress reads fail, the session decides",
       {{500, "{}"}},
       {{404, "{}"}, {200, Session("s1", "completed")}},
       0,
       "\nBackup completed successfully\n",
       ""},
      {"the session never ends",
       {{200, kRunning}},
       {{200, Session("s1", "running")}},
       1,
       "\n",
       "backup not finished after 1200 seconds (session s1)\n"},
      {"the session cannot be read",
       {{200, "null"}},
       {{500, "{}"}},
       1,
       "\n",
       "backup not finished after 1200 seconds (session s1)\n"},
  };
  for (const auto& c : cases) {
    FakeAPI api;
    api.Reply("POST", "/api/v1/backup/run", 202, R"({"session_id":"s1","status":"started"})");
    api.On("GET", "/api/v1/backup/progress", Script(c.progress));
    api.On("GET", "/api/v1/sessions/s1", Script(c.session));
    // Not asked for in these cases: the source is named and the id is known, so neither place that
    // checks the state gets that far.
    api.Reply("GET", "/api/v1/backup/state", 200, R"({"state":"idle"})");
    Harness h;
    h.UseServer(api.port());
    auto r = h.Run({"backup", "--source", "1", "--wait", "--message", "before upgrade"});
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_TRUE(r.out.starts_with("Backup queued: session s1\nWaiting for backup to complete...\n")) << c.name;
    // Only the start and the end are compared, because the middle holds one redrawn progress line
    // for each poll that saw a running entry.
    EXPECT_TRUE(r.out.ends_with(c.outEnd)) << c.name << ": " << r.out;
    EXPECT_EQ(api.requestsTo("/api/v1/backup/run").at(0).body, R"({"source_id":1,"message":"before upgrade"})");
    // The case that never ends makes 600 polls with a 2 s sleep after each, which is where its
    // 1200 seconds come from.
    for (auto d : h.sleeps) EXPECT_EQ(d, 2s) << c.name;
  }
}

// Compares the whole output, so an extra line end or a second drawing of the phase would show up
// here.
TEST(BackupWait, ShowsTheRunningPhaseOnOneLine) {
  FakeAPI api;
  api.Reply("POST", "/api/v1/backup/run", 202, R"({"session_id":"s1","status":"started"})");
  api.On("GET", "/api/v1/backup/progress", Script({{200, kRunning}, {200, "null"}}));
  api.On("GET", "/api/v1/sessions/s1", Script({{200, Session("s1", "running")}, {200, Session("s1", "completed")}}));
  Harness h;
  h.UseServer(api.port());
  auto r = h.Run({"backup", "--source", "1", "--wait"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The first poll draws the line with 1700000000 - 1699999990 = 10 seconds. The second sees no
  // entry and draws nothing, so the line end of the success message is what closes the line.
  EXPECT_EQ(r.out,
            "Backup queued: session s1\nWaiting for backup to complete...\n\r  Phase: chunking  Elapsed: 10s"
            "\nBackup completed successfully\n");
  // One sleep only: the first poll finds s1 running, and the second returns its verdict before it
  // would sleep.
  EXPECT_EQ(h.sleeps, std::vector<base::Duration>{2s});
}

// The POST gives no id, so both sessions have to be learned from the progress entries. Session b
// is already complete in its only progress entry and must still be followed, since its record says
// that it failed.
TEST(BackupWait, AllSourcesFollowTheSessionsOfTheirProgressEntries) {
  FakeAPI api;
  api.Reply("POST", "/api/v1/backup/run", 202, R"({"session_id":"","status":"started"})");
  api.On("GET", "/api/v1/backup/progress",
         Script({{200, R"([{"source_id":1,"session_id":"a","phase":"scanning"},)"
                       R"({"source_id":2,"session_id":"b","phase":"complete"}])"},
                 {200, R"({"status":"","phase":"","message":"No backup in progress"})"}}));
  api.On("GET", "/api/v1/sessions/a", Script({{200, Session("a", "running")}, {200, Session("a", "completed")}}));
  api.On("GET", "/api/v1/sessions/b", Script({{200, Session("b", "failed")}}));
  // The first poll does not reach the state check because a is still running. The second finds
  // both sessions ended but the server busy, and only the third, with the server idle, gives the
  // verdict.
  api.On("GET", "/api/v1/backup/state", Script({{200, R"({"state":"running"})"}, {200, R"({"state":"idle"})"}}));
  Harness h;
  h.UseServer(api.port());
  auto r = h.Run({"backup", "--wait"});
  EXPECT_EQ(r.code, 1);
  // The completed session a must not hide the failure of b.
  EXPECT_EQ(r.err, "backup error\n");
  EXPECT_EQ(api.requestsTo("/api/v1/backup/run").at(0).body, "{}");
  // For all sources the progress request carries no source_id in its query.
  EXPECT_EQ(api.requestsTo("/api/v1/backup/progress").at(0).target, "/api/v1/backup/progress");

  // A run of all sources that shows no session at all has no known outcome.
  FakeAPI quiet;
  quiet.Reply("POST", "/api/v1/backup/run", 202, R"({"session_id":"","status":"started"})");
  quiet.Reply("GET", "/api/v1/backup/progress", 200, "null");
  quiet.Reply("GET", "/api/v1/backup/state", 200, R"({"state":"idle"})");
  Harness q;
  q.UseServer(quiet.port());
  // A negative source is treated like 0: the body stays empty, and the wait learns ids as for all
  // sources.
  auto none = q.Run({"backup", "--source", "-3", "--wait"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "no backup session found: outcome unknown\n");
  EXPECT_EQ(quiet.requestsTo("/api/v1/backup/run").at(0).body, "{}");
  // Polls 0 to 5 each end in a sleep. At index 6 the server is idle and no session is known, so
  // the wait returns without sleeping again.
  EXPECT_EQ(q.sleeps.size(), 6u);
}

// Only a completed session may lead to exit code 0. The two timeout cases pin the rounding: 1
// second makes no poll, so even a session that is already completed is not confirmed, and 7
// seconds makes three polls while the message still names 7.
TEST(Checkpoint, ConfirmsOnlyACompletedSession) {
  struct Case {
    const char* name;
    // Added after "checkpoint --source 1", which all cases share.
    std::vector<std::string> args;
    // The answer to the POST. In the two refused cases it is an error that must not be taken for a
    // running backup to join, whether because of its code or its status.
    std::pair<int, std::string> run;
    std::vector<std::pair<int, std::string>> session;
    int code;
    // Compared in full. Progress is empty throughout, so no line is left open and the failures
    // print no extra line end; the blank line before the confirmation comes from the success
    // message itself.
    std::string out, err;
  } cases[] = {
      {"completed",
       {},
       {202, R"({"session_id":"s1","status":"started"})"},
       {{200, Session("s1", "completed")}},
       0,
       "Checkpoint backup started: session s1\nWaiting for backup to complete...\n\n"
       "✓ Checkpoint confirmed: backup completed successfully\n  Source ID: 1\n  Files:     2\n  Size:      12 B\n",
       ""},
      {"failed",
       {},
       {202, R"({"session_id":"s1","status":"started"})"},
       {{200, Session("s1", "running")}, {200, Session("s1", "failed", R"(,"error_message":"disk full")")}},
       1,
       "Checkpoint backup started: session s1\nWaiting for backup to complete...\n",
       "checkpoint failed: backup error: disk full\n"},
      {"failed without a message",
       {},
       {202, R"({"session_id":"s1","status":"started"})"},
       {{200, Session("s1", "failed")}},
       1,
       "Checkpoint backup started: session s1\nWaiting for backup to complete...\n",
       "checkpoint failed: backup error: unknown error\n"},
      {"cancelled",
       {},
       {202, R"({"session_id":"s1","status":"started"})"},
       {{200, Session("s1", "cancelled")}},
       1,
       "Checkpoint backup started: session s1\nWaiting for backup to complete...\n",
       "checkpoint failed: backup was cancelled\n"},
      {"a limit of one second makes no poll",
       {"--timeout", "1"},
       {202, R"({"session_id":"s1","status":"started"})"},
       {{200, Session("s1", "completed")}},
       1,
       "Checkpoint backup started: session s1\nWaiting for backup to complete...\n",
       "checkpoint timed out after 1 seconds\n"},
      {"still running at the limit",
       {"--timeout", "7"},
       {202, R"({"session_id":"s1","status":"started"})"},
       {{200, Session("s1", "running")}},
       1,
       "Checkpoint backup started: session s1\nWaiting for backup to complete...\n",
       "checkpoint timed out after 7 seconds\n"},
      {"another refusal",
       {},
       {409, R"({"error":{"code":"conflict","message":"Busy"}})"},
       {},
       1,
       "",
       "failed to trigger backup: API error 409: Busy\n"},
      {"too recent",
       {},
       {429, R"({"error":{"code":"backup_too_recent","message":"wait"}})"},
       {},
       1,
       "",
       "failed to trigger backup: rate limited: too many requests, wait and try again\n"},
  };
  for (const auto& c : cases) {
    FakeAPI api;
    api.Reply("POST", "/api/v1/backup/run", c.run.first, c.run.second);
    api.Reply("GET", "/api/v1/backup/progress", 200, "null");
    // Script needs at least one answer. The refused cases have none and must end before any
    // session is read.
    if (!c.session.empty()) api.On("GET", "/api/v1/sessions/s1", Script(c.session));
    Harness h;
    h.UseServer(api.port());
    std::vector<std::string> args{"checkpoint", "--source", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = h.Run(args);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // Checked for the refused cases too. It also shows that the standard message is sent when no
    // --message is given.
    EXPECT_EQ(api.requestsTo("/api/v1/backup/run").at(0).body,
              R"({"source_id":1,"message":"checkpoint: pre-change backup","trigger":"checkpoint"})")
        << c.name;
  }
}

// The refused POST gives no id, so the session must come from the progress entries of source 4.
// The first poll sees nothing, the second learns j1 and finds it running, and the third finds it
// completed.
TEST(Checkpoint, JoinsARunningBackupOfTheSource) {
  // Each of the two error codes has to lead to joining on its own.
  for (const std::string code : {"backup_already_running", "backup_running"}) {
    FakeAPI api;
    api.Reply("POST", "/api/v1/backup/run", 409,
              R"({"error":{"code":")" + code + R"(","message":"Backup already running for this source"}})");
    api.On("GET", "/api/v1/backup/progress",
           Script({{200, "null"}, {200, R"({"source_id":4,"session_id":"j1","phase":"chunking"})"}}));
    api.On("GET", "/api/v1/sessions/j1", Script({{200, Session("j1", "running")}, {200, Session("j1", "completed")}}));
    Harness h;
    h.UseServer(api.port());
    auto r = h.Run({"checkpoint", "--source", "4", "--message", "mine"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Backup already in progress, waiting for it to complete...\n")) << r.out;
    EXPECT_NE(r.out.find("✓ Checkpoint confirmed: backup completed successfully\n"), std::string::npos) << r.out;
    // The run is requested once and not again after the refusal.
    EXPECT_EQ(api.requestsTo("/api/v1/backup/run").size(), 1u);
    // One read in the poll that learned j1 and one in the next; the first poll had no id to ask
    // for.
    EXPECT_EQ(api.requestsTo("/api/v1/sessions/j1").size(), 2u);
    // Only progress of the requested source is read, so a run of another source is not joined.
    EXPECT_EQ(api.requestsTo("/api/v1/backup/progress").at(0).target, "/api/v1/backup/progress?source_id=4");
  }
}

TEST(Progress, ShowsEntriesThatHaveAPhase) {
  FakeAPI api;
  api.Reply(
      "GET", "/api/v1/backup/progress", 200,
      R"([{"source_id":1,"phase":"chunking","processed_files":3,"total_bytes":2048,"started_at":1699999987600000},)"
      R"({"source_id":2,"phase":""},)"
      R"({"source_id":3,"phase":"error","started_at":1699999900000000,"finished_at":1699999930000000}])");
  Harness h;
  h.UseServer(api.port());
  auto r = h.Run({"progress"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Source 2 has no phase and is left out, so source 3 is numbered 2. Its 30 seconds run to
  // finished_at, not to now. Source 1 has 12.4 seconds behind it, which %.0f prints as 12, and
  // 2048 bytes appear as 2.0 KB.
  EXPECT_EQ(r.out,
            "--- Backup 1 ---\nStatus:       running\nPhase:        chunking\nElapsed:      12 seconds\n"
            "Source ID:    1\nFiles backed up: 3\nTotal bytes:  2.0 KB\n"
            "--- Backup 2 ---\nStatus:       error\nPhase:        error\nElapsed:      30 seconds\nSource ID:    3\n");

  FakeAPI idle;
  idle.Reply("GET", "/api/v1/backup/progress", 200, R"({"status":"","phase":"","message":"No backup in progress"})");
  Harness i;
  i.UseServer(idle.port());
  // The idle answer is an object with an empty phase, not a list, and must count as no backup at
  // all.
  EXPECT_EQ(i.Run({"progress", "--source", "2"}).out, "No backup in progress\n");
  EXPECT_EQ(idle.requests().at(0).target, "/api/v1/backup/progress?source_id=2");
}

TEST(BackupCancel, AllSourcesMeansEachRunningOne) {
  FakeAPI api;
  api.Reply(
      "GET", "/api/v1/backup/progress", 200,
      R"([{"source_id":1,"phase":"chunking"},{"source_id":2,"phase":"complete"},{"source_id":3,"phase":"scanning"}])");
  api.On("POST", "/api/v1/backup/cancel", [](const testing::SeenRequest& r) {
    // Echoes the source by taking the one character after the first colon of the body:
    // {"source_id":3} gives 3. This works only for ids of a single digit and with source_id as the
    // first field.
    const std::string id = r.body.substr(r.body.find(':') + 1, 1);
    return HTTPResponse(200, R"({"status":"cancelled","source_id":)" + id + "}");
  });
  Harness h;
  h.UseServer(api.port());
  auto r = h.Run({"backup", "cancel"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Source 2 is already complete and gets no request; the other two are cancelled in the order of
  // their entries.
  EXPECT_EQ(r.out, "Backup cancelled. Source: 1\nBackup cancelled. Source: 3\n");
  auto posts = api.requestsTo("/api/v1/backup/cancel");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, R"({"source_id":1})");
  EXPECT_EQ(posts[1].body, R"({"source_id":3})");

  // A named source is sent to the server although the progress list shows it as complete, because
  // that list is not consulted here.
  auto one = h.Run({"backup", "cancel", "--source", "2"});
  EXPECT_EQ(one.out, "Backup cancelled. Source: 2\n");

  FakeAPI idle;
  idle.Reply("GET", "/api/v1/backup/progress", 200, R"({"status":"","phase":"","message":"No backup in progress"})");
  Harness i;
  i.UseServer(idle.port());
  auto none = i.Run({"backup", "cancel"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "no running backup\n");
  // With nothing running the command must fail without sending any cancel request.
  EXPECT_TRUE(idle.requestsTo("/api/v1/backup/cancel").empty());
}

}  // namespace
}  // namespace tarnel::cli
