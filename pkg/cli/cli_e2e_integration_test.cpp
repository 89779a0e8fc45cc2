// Every command family of the built `tarnel` once on its main path and with
// its refusals, against one real server of the test build: standard output,
// standard error and exit status compared exactly. Endpoints this server
// does not serve yet give their exact "API error" line.
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/base/strings.h"
#include "pkg/cli/output.h"
#include "pkg/cli/testing/cli_integration_test_util.h"

namespace tarnel::cli {
namespace {

using namespace std::chrono_literals;
using base::testing::ReadFileText;
using testing::LineAfter;
using testing::ProgramRun;
using testing::World;
using testing::WriteText;

// One server for the suite: a repository, three sources (the first backed
// up once) and an encrypted repository.
class CliE2E : public ::testing::Test {
 protected:
  // Runs once for all the tests, so they share one world and see what earlier ones did to it. If
  // the server doesn't start, the early return leaves snapshot_ null, and SetUp then fails each
  // test with a message instead of letting it run on.
  static void SetUpTestSuite() {
    w_ = new World();
    if (!w_->StartServer()) return;
    // The contents fix the sizes expected later: "alpha\n" is 6 bytes and "bravo!\n" is 7, so
    // source 1 holds 2 files and 13 B. Changing either text changes the status, snapshots,
    // history, diff, staging and restore expectations.
    WriteText(w_->path("src/a.txt"), "alpha\n");
    WriteText(w_->path("src/sub/b.txt"), "bravo!\n");
    WriteText(w_->path("two/x.txt"), "x\n");
    WriteText(w_->path("three/y.txt"), "y\n");
    // The order of these calls gives the ids the tests write as literals: "one" is 1, "two" is 2,
    // "three" is 3.
    w_->MakeSource("one", w_->path("src"), w_->path("repo"));
    w_->MakeSource("two", w_->path("two"), w_->path("repo"));
    w_->MakeSource("three", w_->path("three"), w_->path("repo"));
    std::filesystem::create_directories(w_->path("vault"));
    // No source backs up to this repository. The key tests need it encrypted, and as the second
    // repository it makes `init` without --repo ambiguous.
    w_->Call("POST", "/api/v1/repositories",
             base::Json{{"path", w_->path("vault")}, {"encrypt", true}, {"password", "vault-pw"}}, 201);
    // Only source 1 is backed up here. The first test relies on source 2 having no snapshot yet
    // and on both other sources showing "-" as their last backup.
    base::Json run = w_->Call("POST", "/api/v1/backup/run", base::Json{{"source_id", 1}}, 202);
    const std::string session = run.value("session_id", "");
    // The result of the wait is not looked at. A backup that never completes shows up later, when
    // there is no snapshot object for SetUp to find.
    base::testing::WaitUntil([&] { return w_->SessionStatus(session) == "completed"; }, 120s,
                             base::testing::kApiPollStep);
    // The server reports a backup for some seconds after its end.
    base::testing::WaitUntil([&] { return w_->Get("/api/v1/backup/state")["state"] == "idle"; }, 60s,
                             base::testing::kApiPollStep);
    // Source 1 has just this one snapshot now. Later runs add more, but the tests keep using this
    // one, whose contents are known.
    snapshot_ = w_->Get("/api/v1/snapshots?source_id=1")["items"][0];
  }
  static void TearDownTestSuite() {
    delete w_;
    w_ = nullptr;
  }
  void SetUp() override {
    // Both checks are fatal, so a test body never indexes into a missing snapshot.
    ASSERT_NE(w_, nullptr);
    ASSERT_TRUE(snapshot_.is_object()) << "the suite's server or first backup did not come up";
  }

  // `input` becomes the program's standard input, which the key tests use to answer
  // "--password-file -".
  static ProgramRun Tarnel(const std::vector<std::string>& args, const std::string& input = "") {
    return w_->Tarnel(args, {}, input);
  }
  // The run ended with `code`, printing exactly `out` and `err`.
  static void Expect(const std::vector<std::string>& args, int code, const std::string& out, const std::string& err) {
    // The three checks are non-fatal, so one run reports every stream that differs. The exit
    // status check also prints standard error, which usually names the cause.
    auto r = Tarnel(args);
    EXPECT_EQ(r.code, code) << base::JoinList(args) << ": " << r.err;
    EXPECT_EQ(r.out, out) << base::JoinList(args);
    EXPECT_EQ(r.err, err) << base::JoinList(args);
  }

  static World* w_;
  static base::Json snapshot_;
};

World* CliE2E::w_ = nullptr;
// Starts as JSON null, which is_object() rejects, so a setup that stopped early can be told from
// one that finished.
base::Json CliE2E::snapshot_;

// Has to run before the other tests in the same process: it expects exactly one snapshot, and the
// backups they start would add to it. googletest keeps the order of definition unless told to
// shuffle.
TEST_F(CliE2E, StatusSourcesSnapshotsHistory) {
  // Microseconds since the Unix epoch. Dividing by 1000000 below gives the whole seconds that
  // --snapshot takes as well.
  const int64_t ts = snapshot_["timestamp"].get<int64_t>();
  // Comes before the `init` calls below, since the fourth source they create would change the
  // counts of 3.
  Expect({"status"}, 0, "Sources:    3\nEnabled:    3\nSnapshots:  1\nStorage:    13 B\nStatus:     Idle\n", "");
  base::Json sources = w_->Get("/api/v1/sources");
  // The expected table is built with the same widths as the real one. "%-30s" is only a minimum,
  // so a longer temporary path pushes the later columns right in both texts alike.
  Expect({"sources"}, 0,
         base::Format("%-4s %-30s %-15s %-8s %-10s %s\n", "ID", "Path", "Name", "Enabled", "Schedule", "Last Backup") +
             repeat("─", 90) + "\n" +
             base::Format("%-4d %-30s %-15s %-8s %-10s %s\n", 1, w_->path("src"), "one", "true", "manual",
                          formatTime(sources[0]["last_backup"].get<int64_t>())) +
             base::Format("%-4d %-30s %-15s %-8s %-10s %s\n", 2, w_->path("two"), "two", "true", "manual", "-") +
             base::Format("%-4d %-30s %-15s %-8s %-10s %s\n", 3, w_->path("three"), "three", "true", "manual", "-"),
         "");
  // For a first backup everything is new, so Size and New Bytes are both 13 B.
  Expect(
      {"snapshots", "--source", "1"}, 0,
      "ID   Time                 Timestamp         Files    Size       New Bytes  Status\n" + repeat("─", 88) + "\n" +
          base::Format("%-4d %-20s %-17d %-8d %-10s %-10s %s\n", 1, formatTime(ts), ts, 2, "13 B", "13 B", "complete"),
      "");
  Expect({"snapshots", "--source", "2"}, 0, "No snapshots found\n", "");
  // The hash is cut to 12 characters, more than the 10 its column reserves, so "false" stands two
  // places further right than its heading. The API query needs the slash of the path as %2F; the
  // command takes it plain.
  Expect({"history", "sub/b.txt", "--source", "1"}, 0,
         "Snapshot             Size       Hash       Deleted\n" + repeat("─", 55) + "\n" +
             base::Format(
                 "%-20s %-10s %-10s %s\n", formatTime(ts), "7 B",
                 w_->Get("/api/v1/history?path=sub%2Fb.txt&source_id=1")[0]["content_hash"].get<std::string>().substr(
                     0, 12),
                 "false"),
         "");
  // A path without history is an empty answer with status 0, not an error; leaving out --source is
  // an error.
  Expect({"history", "missing.txt", "--source", "1"}, 0, "No history found\n", "");
  Expect({"history", "a.txt"}, 1, "", "required flag(s) \"source\" not set\n");
  // With a single snapshot there is nothing older to compare with, so both files count as new: 6 +
  // 7 = 13 B.
  Expect({"diff", "--source", "1"}, 0, "New:     2\nChanged: 0\nDeleted: 0\nNew data: 13 B\n", "");
  Expect({"diff", "--source", "2"}, 0, "No snapshots found\n", "");
  Expect({"version"}, 0, "Tarnel Backup CLI v" + clientVersion() + " (server v" + clientVersion() + ")\n", "");
  // A server with two repositories: the new source names its own.
  std::filesystem::create_directories(w_->path("fresh"));
  // The two repositories are "repo" and "vault". The refusal creates no source, which is why the
  // next call still gets id 4 for the same path.
  Expect({"init", w_->path("fresh")}, 1, "",
         "the server has 2 repositories: name the ones to back up to with --repo\n");
  Expect({"init", w_->path("fresh"), "--repo", w_->path("repo"), "--schedule", "manual"}, 0,
         "Source created: ID=4, Path=" + w_->path("fresh") + ", Schedule=manual\n", "");
  // The command's output doesn't show the repository, so the binding is checked through the API.
  EXPECT_EQ(w_->Get("/api/v1/sources/4")["repo_paths"], base::Json::array({w_->path("repo")}));
  Expect({"init", w_->path("two"), "--repo", w_->path("repo")}, 1, "",
         "API error 409: A backup source with this path already exists.\n");
  Expect({"init", "a", "b"}, 1, "", "accepts at most 1 arg(s), received 2\n");

  const std::string dest = w_->path("single");
  // The integer division drops the fraction: 1700000000123456 becomes 1700000000. The snapshot
  // must still be found from the second alone.
  auto one =
      Tarnel({"restore", "sub/b.txt", "--source", "1", "--snapshot", std::to_string(ts / 1000000), "--dest", dest});
  EXPECT_EQ(one.code, 0) << one.err;
  // The rest of the id differs from run to run, so only its prefix is compared. Without --wait the
  // command returns before the file need exist, hence the polling further down.
  EXPECT_TRUE(one.out.starts_with("Restore task created: restore-")) << one.out;
  // The "API error 400" shows that the relative path reaches the server as given and is refused
  // there, not completed from the working directory.
  Expect({"restore", "a.txt", "--source", "1", "--snapshot", std::to_string(ts / 1000000), "--dest", "rel"}, 1, "",
         "API error 400: dest_path must be an absolute path\n");
  // The file is restored under its own path in the destination folder.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return ReadFileText(dest + "/sub/b.txt") == "bravo!\n"; }, 60s, 50ms));
  // The Timestamp column of 'tarnel snapshots' names the snapshot too, and
  // --wait ends with the task.
  const std::string listed = w_->path("listed");
  auto waited =
      Tarnel({"restore", "a.txt", "--source", "1", "--snapshot", std::to_string(ts), "--dest", listed, "--wait"});
  EXPECT_EQ(waited.code, 0) << waited.err;
  // Read once without polling: had --wait returned early, the file could still be missing here.
  EXPECT_EQ(ReadFileText(listed + "/a.txt"), "alpha\n");
}

// Uses sources 2 and 3, which have not been backed up before, so the limit on repeated backups
// can't refuse the first run of either.
TEST_F(CliE2E, BackupsProgressAndCancel) {
  auto queued = Tarnel({"backup", "--source", "2", "--message", "queued"});
  EXPECT_EQ(queued.code, 0) << queued.err;
  const std::string session = LineAfter(queued.out, "Backup queued: session ");
  // The id is cut out of the output and put back into the expected text, so everything around it
  // is still compared exactly.
  EXPECT_EQ(queued.out, "Backup queued: session " + session +
                            "\nUse --wait to track progress, or 'tarnel progress' to check status\n");
  // Waits for the end of this run so that it doesn't overlap the next backup or the "no running
  // backup" checks below.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return w_->SessionStatus(session) == "completed"; }, 120s,
                                       base::testing::kApiPollStep));

  auto waited = Tarnel({"backup", "--source", "3", "--wait"});
  EXPECT_EQ(waited.code, 0) << waited.err;
  EXPECT_TRUE(waited.out.starts_with("Backup queued: session ")) << waited.out;
  EXPECT_TRUE(waited.out.ends_with("\nBackup completed successfully\n")) << waited.out;
  // The printed success is checked against the status the server keeps for that session.
  EXPECT_EQ(w_->SessionStatus(LineAfter(waited.out, "Backup queued: session ")), "completed");

  // The same source again within the server's 30 s: refused as too recent.
  auto tooSoon = Tarnel({"backup", "--source", "3"});
  EXPECT_EQ(tooSoon.code, 1);
  // The seconds left depend on timing, so only the text on both sides of the number is compared.
  EXPECT_TRUE(tooSoon.err.starts_with("rate limited: too many requests, try again in ")) << tooSoon.err;
  EXPECT_TRUE(tooSoon.err.ends_with(" s\n")) << tooSoon.err;
  Expect({"progress", "--source", "1"}, 0, "No backup in progress\n", "");
  // Without --source the refusal is plain text; with one, it is the server's 400 and names the
  // source.
  Expect({"backup", "cancel"}, 1, "", "no running backup\n");
  Expect({"backup", "cancel", "--source", "99"}, 1, "", "API error 400: no running backup for source 99\n");
  // A boolean flag takes a value only after "=", and a word that is not a boolean fails the
  // command with status 1.
  Expect({"backup", "--wait=maybe"}, 1, "",
         "invalid argument \"maybe\" for \"--wait\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax\n");
}

TEST_F(CliE2E, StagingPushes) {
  // The path is relative to the source's folder, and a.txt counts with its 6 bytes.
  auto pushed = Tarnel({"staging", "push", "--source", "1", "--paths", "a.txt", "--message", "edit"});
  EXPECT_EQ(pushed.code, 0) << pushed.err;
  const std::string session = LineAfter(pushed.out, "Staged: 1 files (6 B) → session ");
  EXPECT_FALSE(session.empty()) << pushed.out;
  EXPECT_EQ(pushed.out,
            "Staged: 1 files (6 B) → session " + session + "\nFiles are protected. Backup will run in background.\n");
  // An absolute rel_path is refused by the server, as the "API error" prefix shows. The unknown
  // action "move" below is refused without that prefix. Both messages give the entry's position,
  // counted from 0.
  Expect({"staging", "push", "--source", "1", "--files", R"([{"rel_path":"/etc/x","action":"add","content":"eA=="}])"},
         1, "", "API error 400: file[0]: rel_path must be relative\n");
  Expect({"staging", "push-ai", "--paths", "a.txt"}, 1, "", "--source is required\n");
  Expect({"staging", "push", "--source", "1", "--paths", "a.txt", "--files", R"([{"rel_path":"b","action":"move"}])"},
         1, "", "file[0]: invalid action \"move\" (use add/modify/delete)\n");
  // The staged files are backed up by a run of their own once the server's
  // pause after the suite's first backup has passed. The later tests list
  // the source's sessions: the run has ended before they start.
  base::Json sessions;
  // `sessions` lives outside the lambda so that a timeout can print the last answer seen.
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        sessions = w_->Get("/api/v1/sessions?source_id=1");
        for (const auto& s : sessions["items"]) {
          // Both conditions are needed: the suite's first backup is completed too, and a directed
          // run may still be going. value() supplies "" for an absent field, so an incomplete
          // entry is passed over.
          if (s.value("trigger", "") == "directed" && s.value("status", "") == "completed") return true;
        }
        return false;
      },
      120s, base::testing::kApiPollStep))
      << base::JsonEncode(sessions);
}

TEST_F(CliE2E, RestoreTasksAndMount) {
  const int64_t ts = snapshot_["timestamp"].get<int64_t>();
  const std::string dest = w_->path("whole");
  // Unix seconds are taken as the snapshot's microseconds.
  auto started =
      Tarnel({"restore-task", "start", "--source", "1", "--snapshot", std::to_string(ts / 1000000), "--dest", dest});
  EXPECT_EQ(started.code, 0) << started.err;
  // The id printed here is the one that get, list and cancel are given below, so a wrong cut would
  // fail all of them.
  const std::string task = LineAfter(started.out, "Restore task started: ");
  EXPECT_EQ(
      started.out,
      "Restore task started: " + task +
          "\n  Status: pending\n  Mode:   snapshot\nUse 'tarnel restore-task get <task-id>' to track progress.\n");
  std::string got;
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        // Polls through the command itself, not the API. The last output stays in `got` for the
        // comparison after the loop and for the failure message.
        got = Tarnel({"restore-task", "get", task}).out;
        return got.find("Status:     completed\n") != std::string::npos;
      },
      120s, base::testing::kApiPollStep))
      << got;
  // Compares only the beginning, up to the byte counts; whatever the command prints after them is
  // left open.
  EXPECT_TRUE(got.starts_with(
      "Task ID:    " + task + "\nStatus:     completed\nSource ID:  1\nSnapshot:   " + formatTime(ts) +
      "\nMode:       snapshot\nDest:       " + dest + "\nFiles:      2 restored / 2 total\nBytes:      13 B / 13 B\n"))
      << got;
  EXPECT_EQ(ReadFileText(dest + "/sub/b.txt"), "bravo!\n");
  auto list = Tarnel({"restore-task", "list"});
  EXPECT_NE(list.out.find(base::Format("%-24s %-10s %-8s %-12d %-12d %s\n", task, "completed", "snapshot", 2, 2, dest)),
            std::string::npos)
      << list.out;
  // The task has already completed, and cancelling it still answers with success.
  Expect({"restore-task", "cancel", task}, 0, "Restore task cancelled: " + task + "\n", "");
  Expect({"restore-task", "get", "restore-999"}, 1, "", "API error 404: task not found: restore-999\n");
  // The id stays one path segment of the restore route.
  auto odd = Tarnel({"restore-task", "get", "../../sources"});
  // If the dots were followed as path steps, the request would leave the restore route and could
  // reach the source list. The 404 for a task shows that the whole text was looked up as an id.
  EXPECT_EQ(odd.code, 1);
  EXPECT_TRUE(odd.err.starts_with("API error 404: task not found: ")) << odd.err;
  Expect({"restore-task", "get"}, 1, "", "accepts 1 arg(s), received 0\n");
  // The missing flags are listed together in one message, in alphabetical order.
  Expect({"restore-task", "start", "--source", "1"}, 1, "", "required flag(s) \"dest\", \"snapshot\" not set\n");
  // Here --snapshot gets the full microseconds, where the restore above used seconds.
  auto mounted = Tarnel({"mount", "--source", "1", "--snapshot", std::to_string(ts)});
  EXPECT_EQ(mounted.code, 0) << mounted.err;
  EXPECT_TRUE(mounted.out.starts_with("Mounted: ")) << mounted.out;
  EXPECT_TRUE(mounted.out.ends_with("Mount persists after this command. Unmount via Web UI or server restart.\n"))
      << mounted.out;
  // The mount outlives the command, so it is removed here through the API; otherwise it would stay
  // for the tests that follow.
  w_->Call("POST", "/api/v1/mount/unmount", base::Json{{"source_id", 1}, {"snapshot_time", ts}}, 200);
}

TEST_F(CliE2E, KeysAndRecoveryCodes) {
  const std::string vault = w_->path("vault");
  // The password is given with a line end both in this file and on standard input below, so export
  // and import read it in the same form.
  WriteText(w_->path("pw.txt"), "code-pw\n");
  auto exported = Tarnel({"recovery-code", "export", "--repo", vault, "--password-file", w_->path("pw.txt")});
  EXPECT_EQ(exported.code, 0) << exported.err;
  EXPECT_TRUE(exported.out.starts_with("QVR-v1-")) << exported.out;
  // The first line end must be the last character, so the code is a single line. For empty output
  // both sides would be the largest size_t and compare equal; the prefix check above rules that
  // out.
  EXPECT_EQ(exported.out.find('\n'), exported.out.size() - 1);
  // The code is stored with its line end, just as a shell redirection would leave it, and the
  // import has to accept that.
  WriteText(w_->path("code.txt"), exported.out);
  auto imported =
      Tarnel({"recovery-code", "import", "--repo", vault, "--code-file", w_->path("code.txt"), "--password-file", "-"},
             "code-pw\n");
  EXPECT_EQ(imported.code, 0) << imported.err;
  // Either answer passes: the test fixes the wording, not whether the repository was unlocked.
  EXPECT_TRUE(imported.out == "Recovery code imported. Unlocked: true\n" ||
              imported.out == "Recovery code imported. Unlocked: false\n")
      << imported.out;
  Expect({"recovery-code", "import", "--repo", vault, "--code", "QVR-v1-x"}, 1, "",
         "--code on the command line is visible to other users: use --code-file, standard input or the prompt\n");

  auto key = Tarnel({"keys", "export", "--repo", vault, "--password-file", "-"}, "key-pw\n");
  EXPECT_EQ(key.code, 0) << key.err;
  auto parsed = base::JsonParse(key.out);
  ASSERT_TRUE(parsed.ok()) << key.out;
  // Encoding the parsed object again must give the same bytes, which fixes the sorted form and the
  // single line end after it.
  EXPECT_EQ(key.out, encodeSorted(*parsed) + "\n");
  WriteText(w_->path("key.json"), key.out);
  // The key was exported under "key-pw", so importing the same file with another password must
  // fail.
  auto wrong = Tarnel({"keys", "import", "--repo", vault, "--password-file", "-", "--from-file", w_->path("key.json")},
                      "not the export password\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "API error 400: wrong password or corrupted key file\n");
  Expect({"keys", "export", "--repo", "/nope", "--password-file", w_->path("pw.txt")}, 1, "",
         "API error 404: no encryption key found for repository: /nope\n");
  // The run has no terminal to ask on, so a missing password source ends in a refusal instead of a
  // prompt.
  Expect({"keys", "export", "--repo", vault}, 1, "", "password required: use --password-file or a terminal\n");
}

TEST_F(CliE2E, MaintenanceLogsSessionsOversight) {
  Expect({"db", "vacuum"}, 0, "Database vacuumed successfully.\n", "");
  Expect({"db", "integrity-check"}, 0, "Status: ok\nResult: ok\n", "");
  // The newest snapshots of sources 1 and 2 carry their runs' own notes
  // (the staged push's, the queued backup's message); source 3's has none.
  auto note = Tarnel({"generate-note", "--source", "3"});
  EXPECT_EQ(note.code, 0) << note.err;
  EXPECT_FALSE(note.out.empty());
  // What these print depends on what has been logged so far, so only the exit status is checked.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"logs", "list"}, {"logs", "stats"}}) {
    auto got = Tarnel(args);
    EXPECT_EQ(got.code, 0) << base::JoinList(args) << ": " << got.err;
  }
  // The oversight service scores every source of this world and raises no
  // alert for them.
  auto health = w_->Tarnel({"oversight", "health"});
  EXPECT_EQ(health.code, 0) << health.err;
  auto scored = base::JsonParse(health.out);
  ASSERT_TRUE(scored.ok()) << health.out;
  EXPECT_EQ((*scored)["backup_healths"].size(), 3u) << health.out;
  EXPECT_TRUE((*scored)["overall_healthy"].get<bool>()) << health.out;
  Expect({"oversight", "alerts"}, 0, "No active alerts\n", "");

  // Dry runs of retention (the smart policy keeps every snapshot of the
  // last day) and of collection change nothing and print the server's
  // counts; the forced collection passes over the pause the server keeps
  // after a backup.
  Expect({"retention", "apply", "--source", "1", "--dry-run"}, 0,
         "Dry run - no snapshots will be deleted\nSnapshots to delete: 0\n", "");
  // The expected counts are asked for first, with the same options as the command below. Since a
  // dry run removes nothing, the second one should find the same numbers.
  base::Json gc = w_->Call("POST", "/api/v1/retention/gc",
                           base::Json{{"repo_path", w_->path("repo")}, {"dry_run", true}, {"force", true}}, 200);
  ASSERT_TRUE(gc.is_object());
  Expect({"retention", "gc", "--repo", w_->path("repo"), "--dry-run", "--force"}, 0,
         base::Format("Dry run - no blobs will be deleted\nDeleted blobs: %d\nTrashed blobs: %d\n"
                      "Reclaimed space: %d bytes\n",
                      gc["orphan_blobs"].get<int64_t>(), gc["pending_deletions"].get<int64_t>(),
                      gc["bytes_freed"].get<int64_t>()),
         "");
  // A source of 0 is treated like a missing one, as ids start at 1.
  Expect({"generate-note", "--source", "0"}, 1, "", "--source is required\n");
  Expect({"retention", "gc"}, 1, "", "required flag(s) \"repo\" not set\n");

  // The rows of the server's own list (other tests of the suite add runs).
  base::Json page = w_->Get("/api/v1/sessions?source_id=1");
  // Rows are built in the order the server lists them. No session of source 1 may start or end
  // between this request and the command below, which is one reason the staging test waits for its
  // run.
  std::string rows;
  for (const auto& s : page["items"]) {
    // Durations under a second print as milliseconds and the rest as seconds with one decimal: 999
    // gives "999ms", 1500 gives "1.5s".
    const int64_t ms = s["duration_ms"].get<int64_t>();
    rows += base::Format("%-24s %-10s %-8s %-20s %-8s %s\n", s["id"].get<std::string>(), s["status"].get<std::string>(),
                         s["trigger"].get<std::string>(), formatTime(s["started_at"].get<int64_t>()),
                         ms < 1000 ? base::Format("%dms", ms) : base::Format("%.1fs", static_cast<double>(ms) / 1000),
                         "one");
  }
  // Without this, an empty page would leave the table comparison with no row to check.
  ASSERT_FALSE(rows.empty());
  Expect({"sessions", "list", "--source", "1"}, 0,
         base::Format("%-24s %-10s %-8s %-20s %-8s %s\n", "Session ID", "Status", "Trigger", "Started", "Duration",
                      "Source") +
             repeat("─", 90) + "\n" + rows + base::Format("\nTotal: %d\n", page["total"].get<int64_t>()),
         "");
  // Relies on no run of source 1 having failed; a filter that matches nothing prints this line and
  // no table.
  Expect({"sessions", "list", "--source", "1", "--status", "failed"}, 0, "No sessions found\n", "");
  auto stats = Tarnel({"sessions", "stats", "--days", "7"});
  EXPECT_EQ(stats.code, 0) << stats.err;
  EXPECT_TRUE(stats.out.starts_with("Sessions:     ")) << stats.out;
  // The rate covers the sessions of the whole suite, so one failed backup in any earlier test
  // breaks this check.
  EXPECT_NE(stats.out.find(" (last 7 days)\nSuccess rate: 100.0%\n"), std::string::npos) << stats.out;
}

TEST_F(CliE2E, ParserHelpAndConfig) {
  // No arguments at all print the help to standard output with status 0; an unknown command or
  // flag goes to standard error with status 1.
  auto help = Tarnel({});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Command-line interface for Tarnel Backup desktop application.\n")) << help.out;
  EXPECT_EQ(help.err, "");
  Expect({"bogus"}, 1, "", "unknown command \"bogus\" for \"tarnel\"\n");
  Expect({"status", "--nope"}, 1, "", "unknown flag: --nope\n");
  // Holds as long as no test has saved a configuration. The `config save` below is refused, so it
  // doesn't create one either.
  Expect({"config", "show"}, 0,
         "No configuration file found\nRun 'tarnel config save --token-file FILE --port PORT' to create one\n", "");
  Expect({"config", "save"}, 1, "", "--token or --token-file is required\n");
}

}  // namespace
}  // namespace tarnel::cli
