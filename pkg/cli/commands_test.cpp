// The other commands against a fake API: what each sends and prints.
#include <gtest/gtest.h>

#include <fstream>

#include "pkg/base/json.h"
#include "pkg/cli/testing/cli_test_util.h"

namespace tarnel::cli {
namespace {

using testing::FakeAPI;
using testing::Harness;
using testing::HTTPResponse;

// A harness that speaks to the fake, with the local zone fixed at UTC.
struct Fixture {
  // Both calls act on the whole process, so the zone stays UTC for later tests too. tzset makes
  // the C library read TZ again; without it a zone loaded earlier could still shape the printed
  // times.
  Fixture() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The members are built before this body runs, so the fake can already give its port here.
    h.UseServer(api.port());
  }
  testing::ProgramResult Run(const std::vector<std::string>& args) { return h.Run(args); }
  // The path is matched without its query, and the first request to it is taken. A test that sends
  // several to one path must pick the later ones with requestsTo(...).at(n). If none arrived,
  // at(0) throws and the test fails instead of comparing against nothing.
  std::string Body(const std::string& path) { return api.requestsTo(path).at(0).body; }
  std::string Target(const std::string& path) { return api.requestsTo(path).at(0).target; }
  // Declared before the harness, so it is built first and destroyed last: the harness never
  // outlives the server it points at.
  FakeAPI api;
  Harness h;
};

TEST(Commands, Status) {
  // The first answer is complete: 3145728 is 3 * 1024 * 1024, hence 3.0 MB. The second leaves
  // fields out: a missing count prints <nil>, a missing size prints 0 B, and backup_running given
  // as the string "true" is not a boolean true, so the status is Idle.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"source_count":3,"enabled_count":2,"snapshot_count":41,"storage_used":3145728,"backup_running":true})",
       "Sources:    3\nEnabled:    2\nSnapshots:  41\nStorage:    3.0 MB\nStatus:     Backup in progress\n"},
      {R"({"source_count":0,"backup_running":"true"})",
       "Sources:    0\nEnabled:    <nil>\nSnapshots:  <nil>\nStorage:    0 B\nStatus:     Idle\n"},
  };
  for (const auto& [answer, want] : cases) {
    Fixture f;
    f.api.Reply("GET", "/api/v1/status", 200, answer);
    auto r = f.Run({"status"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }
}

TEST(Commands, SourcesAndSnapshotsTables) {
  Fixture f;
  // Times here are microseconds: 1700000000000000 is 1700000000 seconds, or 2023-11-14 22:13:20 in
  // UTC. The second source has no last_backup, which prints as a dash, and a path wider than its
  // 30-character column, which is not cut but pushes the rest of its row to the right.
  f.api.Reply(
      "GET", "/api/v1/sources", 200,
      R"([{"id":1,"path":"/home/u/docs","name":"docs","enabled":true,"schedule":"daily","last_backup":1700000000000000},)"
      R"({"id":12,"path":"/a/very/long/path/that/is/wider/than/thirty","name":"n","enabled":false,"schedule":"manual"}])");
  // The second item is a string, not an object. It must still give a row, made of the placeholders
  // for missing values, and must not stop the listing.
  f.api.Reply(
      "GET", "/api/v1/snapshots", 200,
      R"({"items":[{"id":7,"timestamp":1700000000123456,"file_count":2,"total_size":2048,"new_bytes":12,"status":"complete"},"x"],"total":2})");
  auto sources = f.Run({"sources"});
  EXPECT_EQ(sources.out,
            "ID   Path                           Name            Enabled  Schedule   Last Backup\n" +
                std::string(repeat("─", 90)) +
                "\n1    /home/u/docs                   docs            true     daily      2023-11-14 22:13:20\n"
                "12   /a/very/long/path/that/is/wider/than/thirty n               false    manual     -\n");
  auto snaps = f.Run({"snapshots", "--source", "3", "--limit", "5"});
  EXPECT_EQ(f.Target("/api/v1/snapshots"), "/api/v1/snapshots?limit=5&source_id=3");
  // The Time column drops the fraction of a second, while Timestamp keeps all the digits,
  // 1700000000123456, so that the value can be copied into a restore.
  EXPECT_EQ(snaps.out, "ID   Time                 Timestamp         Files    Size       New Bytes  Status\n" +
                           repeat("─", 88) +
                           "\n7    2023-11-14 22:13:20  1700000000123456  2        2.0 KB     12 B       complete\n"
                           "<nil> -                    <nil>             <nil>    0 B        0 B        <nil>\n");

  // Without --source every source's snapshots are listed, under its name.
  auto all = f.Run({"snapshots", "--limit", "1"});
  // The sources come from the reply set above, in its order, so the last snapshot request is for
  // source 12. That source is disabled, yet its snapshots are listed as well. A blank line parts
  // one source's table from the next.
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(f.api.requestsTo("/api/v1/snapshots").back().target, "/api/v1/snapshots?limit=1&source_id=12");
  EXPECT_TRUE(all.out.starts_with("Source 1 (docs):\nID   Time")) << all.out;
  EXPECT_NE(all.out.find("\n\nSource 12 (n):\nID   Time"), std::string::npos) << all.out;

  // A null list, at the top level or under "items", counts as an empty one. The user then gets a
  // plain sentence instead of a table header with no rows.
  Fixture empty;
  empty.api.Reply("GET", "/api/v1/sources", 200, "null");
  empty.api.Reply("GET", "/api/v1/snapshots", 200, R"({"items":null})");
  EXPECT_EQ(empty.Run({"sources"}).out, "No backup sources configured\n");
  EXPECT_EQ(empty.Run({"snapshots"}).out, "No snapshots found\n");
}

TEST(Commands, HistoryDiffAndRestore) {
  Fixture f;
  // These times are milliseconds, yet 1700000000000 prints as the same moment that the microsecond
  // values of the other tables give. A time of 0 prints as a dash. The 64-character hash is cut to
  // its first 12 characters, and the shorter "abc" is padded to keep the columns in line.
  f.api.Reply("GET", "/api/v1/history", 200,
              R"([{"first_seen":1700000000000,"last_seen":1700000000000,"size":6,"content_hash":")" +
                  std::string(64, 'a') +
                  R"(","is_deleted":false},{"first_seen":0,"size":0,"content_hash":"abc","is_deleted":true}])");
  auto hist = f.Run({"history", "my dir\\file.txt", "--source", "3"});
  // The query is form-encoded: the space becomes a plus and the backslash %5C. The backslash is
  // sent as typed here, whereas staging turns it into a slash.
  EXPECT_EQ(f.Target("/api/v1/history"), "/api/v1/history?path=my+dir%5Cfile.txt&source_id=3");
  EXPECT_EQ(hist.out, "Snapshot             Size       Hash       Deleted\n" + repeat("─", 55) +
                          "\n2023-11-14 22:13:20  6 B        aaaaaaaaaaaa false\n"
                          "-                    0 B        abc        true\n");

  // The numbers printed are those of the first item, id 9. The second item has no counts, so
  // reading the wrong one would show up at once. 3072 bytes is 3 * 1024, hence 3.0 KB.
  f.api.Reply("GET", "/api/v1/snapshots", 200,
              R"({"items":[{"id":9,"new_files":4,"changed_files":1,"deleted_count":2,"new_bytes":3072},{"id":8}]})");
  auto diff = f.Run({"diff", "--source", "3"});
  // The parameters stand in this order, source_id before limit, unlike the alphabetical order of
  // the other listings. The comparison is on the exact text, so a change of order fails here.
  EXPECT_EQ(f.Target("/api/v1/snapshots"), "/api/v1/snapshots?source_id=3&limit=2");
  EXPECT_EQ(diff.out, "New:     4\nChanged: 1\nDeleted: 2\nNew data: 3.0 KB\n");

  f.api.Reply("POST", "/api/v1/history/restore", 202, R"({"task_id":"restore-5","status":"pending"})");
  auto restore = f.Run({"restore", "docs/a.txt", "--source", "3", "--snapshot", "1000"});
  EXPECT_EQ(restore.out, "Restore task created: restore-5\n");
  // The snapshot goes out as a number, and "dest" is left out entirely when the flag is not given.
  // The next run adds --dest, and the field then appears at the end of the body.
  EXPECT_EQ(f.Body("/api/v1/history/restore"), R"({"source_id":3,"path":"docs/a.txt","snapshot":1000})");
  f.Run({"restore", "b", "--source", "3", "--snapshot", "5", "--dest", "/tmp/b"});
  EXPECT_EQ(f.api.requestsTo("/api/v1/history/restore").at(1).body,
            R"({"source_id":3,"path":"b","snapshot":5,"dest":"/tmp/b"})");
}

// The Timestamp column of 'tarnel snapshots' (microseconds) is a snapshot
// the restore takes; with --wait the command ends as the task does.
TEST(Commands, RestoreTakesTheListedTimestampAndWaits) {
  Fixture f;
  f.api.Reply("POST", "/api/v1/history/restore", 202, R"({"task_id":"restore-5","status":"pending"})");
  int polls = 0;
  std::string end = "completed";
  // The handler holds polls and end by reference, so the test can change the next run's answers
  // without setting the route again. The first two polls of a run answer "running"; the third
  // gives the final status, with one file restored and one error.
  f.api.On("GET", "/api/v1/restore/restore-5", [&](const auto&) {
    return HTTPResponse(200, ++polls < 3 ? R"({"status":"running"})"
                                         : R"({"status":")" + end +
                                               R"(","restored_files":1,"errors":[{"rel_path":"a.txt","error":"blob )"
                                               R"(missing"}]})");
  });
  auto ok = f.Run({"restore", "a.txt", "--source", "3", "--snapshot", "1797526828123456", "--wait"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  // The microsecond value is cut to whole seconds before it is sent: 1797526828123456 / 1000000
  // gives 1797526828, and the remaining 123456 is dropped.
  EXPECT_EQ(f.Body("/api/v1/history/restore"), R"({"source_id":3,"path":"a.txt","snapshot":1797526828})");
  // The final answer carries an error entry, but the status decides the outcome: a "completed"
  // task still ends with code 0.
  EXPECT_EQ(ok.out, "Restore task created: restore-5\nRestore task restore-5 completed: 1 files restored\n");
  EXPECT_EQ(polls, 3);
  // Three polls need just two waits. A pause before the first poll, or one after the final answer,
  // would make it three.
  EXPECT_EQ(f.h.sleeps.size(), 2u);

  // The counter must go back to 0, or the first poll of this run would already get the final
  // answer.
  polls = 0;
  end = "failed";
  auto bad = f.Run({"restore", "a.txt", "--source", "3", "--snapshot", "1797526828", "--wait"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "restore task restore-5 failed: a.txt: blob missing\n");
  // A value already in seconds is passed on unchanged, so both spellings of the snapshot lead to
  // the same request body. Index 1 picks this second run's request.
  EXPECT_EQ(f.api.requestsTo("/api/v1/history/restore").at(1).body,
            R"({"source_id":3,"path":"a.txt","snapshot":1797526828})");
  // A start the server refuses fails the command.
  Fixture refused;
  refused.api.Reply("POST", "/api/v1/history/restore", 500,
                    R"({"error":{"code":"internal_error","message":"start restore: no such snapshot"}})");
  EXPECT_EQ(refused.Run({"restore", "a.txt", "--source", "3", "--snapshot", "1"}).code, 1);
}

TEST(Commands, InitSendsAnAbsoluteFolderAndShowsAutomaticExclusions) {
  Fixture f;
  // Relative folders are resolved against this directory, not against the one the test process
  // runs in.
  f.h.workingDir = "/home/u/projects";
  f.api.Reply("GET", "/api/v1/repositories", 200, R"([{"path":"/srv/repo","type":"local"}])");
  // The server may answer with the source itself or with the source wrapped beside a list of
  // excluded paths, and the command must read both. The fake picks the wrapped form when the body
  // contains "excl", which here is true of one case.
  f.api.On("POST", "/api/v1/sources", [](const testing::SeenRequest& r) {
    if (r.body.find("excl") != std::string::npos) {
      return HTTPResponse(201, R"({"source":{"id":4,"path":"/home/u/projects/excl","schedule":"daily"},)"
                               R"("auto_excluded_paths":["/home/u/projects/excl/repo","/home/u/projects/excl/r2"]})");
    }
    return HTTPResponse(201, R"({"id":3,"path":"/home/u/projects","schedule":"weekly"})");
  });
  // The single repository on the server is used when no --repo is given. Folders are made absolute
  // and tidied: "../x/./y/" from /home/u/projects becomes /home/u/x/y, without the trailing slash.
  // An empty "out" means that the output of that case is not compared.
  struct Case {
    std::vector<std::string> args;
    std::string body, out;
  } cases[] = {
      {{"init", "--schedule", "weekly"},
       R"({"path":"/home/u/projects","schedule":"weekly","repo_paths":["/srv/repo"]})",
       "Source created: ID=3, Path=/home/u/projects, Schedule=weekly\n"},
      {{"init", "."}, R"({"path":"/home/u/projects","schedule":"daily","repo_paths":["/srv/repo"]})", ""},
      {{"init", "../x/./y/"}, R"({"path":"/home/u/x/y","schedule":"daily","repo_paths":["/srv/repo"]})", ""},
      {{"init", "/abs/olute"}, R"({"path":"/abs/olute","schedule":"daily","repo_paths":["/srv/repo"]})", ""},
      {{"init", "excl"},
       R"({"path":"/home/u/projects/excl","schedule":"daily","repo_paths":["/srv/repo"]})",
       "Source created: ID=4, Path=/home/u/projects/excl, Schedule=daily\n"
       "Auto-excluded: /home/u/projects/excl/repo\nAuto-excluded: /home/u/projects/excl/r2\n"},
      // Named repositories, in the order given: a folder made absolute, a
      // remote path kept as written.
      {{"init", "/d", "--repo", "../r1/", "--repo", "cloud://2", "--repo=/mnt/r3"},
       R"({"path":"/d","schedule":"daily","repo_paths":["/home/u/r1","cloud://2","/mnt/r3"]})",
       ""},
  };
  // All cases share one fixture, so its requests pile up and the n-th creation belongs to the n-th
  // case. Every case must therefore send one POST; a case that sent none or two would shift the
  // pairs that follow.
  size_t n = 0;
  for (const auto& c : cases) {
    auto r = f.Run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(f.api.requestsTo("/api/v1/sources").at(n++).body, c.body);
    if (!c.out.empty()) EXPECT_EQ(r.out, c.out);
  }
  // Without --repo and without exactly one repository on the server, the
  // command names the flag and creates nothing.
  for (const auto& [list, err] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "the server has no repository: add one, then name it with --repo\n"},
           {R"([{"path":"/a"},{"path":"/b"}])",
            "the server has 2 repositories: name the ones to back up to with --repo\n"},
       }) {
    // A fresh fixture starts with no recorded requests, which is what lets the check for an empty
    // list below speak for this run alone.
    Fixture g;
    g.api.Reply("GET", "/api/v1/repositories", 200, list);
    auto r = g.Run({"init", "/d"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(g.api.requestsTo("/api/v1/sources").empty());
  }
}

TEST(Commands, VersionEvenWhenTheServerIsDown) {
  Fixture f;
  f.api.Reply("GET", "/api/v1/health", 200, R"({"status":"ok","version":"0.1.67"})");
  EXPECT_EQ(f.Run({"version"}).out, "Tarnel Backup CLI v" + clientVersion() + " (server v0.1.67)\n");
  Harness down;
  // The client is pointed at port 1 and UseServer is not called. The test relies on nothing
  // listening there, so that the connection fails. The command must still print its own version
  // and end with code 0.
  down.vars["TARNEL_PORT"] = "1";
  auto r = down.Run({"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Tarnel Backup CLI v" + clientVersion() + " (server unreachable)\n");
}

TEST(Commands, StagingChecksComeBeforeAnyRequest) {
  // Builds "f0,f1,...,f500", which is 501 names and so one more than the limit of 500.
  const std::string many = [] {
    std::string s;
    for (int i = 0; i < 501; ++i) s += (i ? "," : "") + std::string("f") + std::to_string(i);
    return s;
  }();
  // Entries from --files come first and those from --paths follow, under one running index: three
  // files and then "d" take 0 to 3, so the bare "-" is file[4]. Actions are matched by exact case,
  // and a rel_path that is a number counts as missing. The last message has 400 letters and 800
  // stray bytes; each stray byte counts as one character, so 1200 exceeds 1000.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--paths", "a"}, "--source is required"},
      {{"--source", "1", "--files", "{"}, "invalid --files JSON: unexpected end of JSON input"},
      {{"--source", "1", "--files", R"({"rel_path":"a"})"},
       "invalid --files JSON: json: cannot unmarshal object into Go value of type []map[string]interface {}"},
      {{"--source", "1", "--files", R"(["a"])"},
       "invalid --files JSON: json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {{"--source", "1"}, "at least one file is required (--files or --paths)"},
      {{"--source", "1", "--files", "null", "--paths", " , "}, "at least one file is required (--files or --paths)"},
      {{"--source", "1", "--paths", many}, "too many files: 501 (max 500)"},
      {{"--source", "1", "--paths", "+"}, "file[0]: rel_path is required"},
      {{"--source", "1", "--files", R"([{"rel_path":"a"},{"rel_path":"b"},{"rel_path":"c"}])", "--paths", "d,-"},
       "file[4]: rel_path is required"},
      {{"--source", "1", "--files", R"([{"rel_path":"a","action":"Modify"}])"},
       "file[0]: invalid action \"Modify\" (use add/modify/delete)"},
      {{"--source", "1", "--files", R"([{"rel_path":7}])"}, "file[0]: rel_path is required"},
      {{"--source", "1", "--paths", "a", "--message", std::string(400, 'x') + std::string(400 * 2, '\xe2')},
       "message too long (max 1000 characters)"},
  };
  // One fake serves all the cases and gets no replies. Its request list at the end then covers
  // every run, so a single check proves that no bad command reached the server.
  FakeAPI api;
  for (const auto& c : cases) {
    Harness h;
    h.UseServer(api.port());
    std::vector<std::string> args{"staging", "push"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err + "\n");
  }
  EXPECT_TRUE(api.requests().empty());
}

TEST(Commands, StagingPushSendsTheEntries) {
  Fixture f;
  // The size 1536 is 1.5 * 1024 bytes, which the summary prints as 1.5 KB. Both the count and the
  // size shown come from this answer, not from the arguments.
  f.api.Reply("POST", "/api/v1/staging/push", 202,
              R"({"session_id":"stg-1","status":"accepted","file_count":4,"total_size":1536})");
  f.api.Reply("POST", "/api/v1/staging/push-ai", 202, R"({"session_id":"stg-2","file_count":1,"total_size":5})");
  // A message of exactly 1000 characters is the longest one accepted. In --paths a leading plus
  // means add, a leading minus means delete, and a bare name means modify; blanks around a name
  // are trimmed, and the empty entry between the two commas is dropped.
  auto r = f.Run({"staging", "push", "--source", "2", "--message", std::string(1000, 'm'), "--files",
                  R"([{"rel_path":"a\\b.txt","content":"eA==","mode":420}])", "--paths",
                  " +src/new.txt , -old.txt,, docs/readme.md "});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Staged: 4 files (1.5 KB) → session stg-1\nFiles are protected. Backup will run in background.\n");
  // The backslash in "a\b.txt" becomes a slash, the other fields of the entry are kept, and the
  // missing action is filled in as "modify". The entries of --files stand before those of --paths.
  EXPECT_EQ(f.Body("/api/v1/staging/push"),
            R"({"source_id":2,"message":")" + std::string(1000, 'm') +
                R"(","files":[{"rel_path":"a/b.txt","content":"eA==","mode":420,"action":"modify"},)"
                R"({"rel_path":"src/new.txt","action":"add"},{"rel_path":"old.txt","action":"delete"},)"
                R"({"rel_path":"docs/readme.md","action":"modify"}],"trigger":"cli"})");
  // The value -2 must be read as the source and not as another flag. With no --message the field
  // is still sent, as an empty string, and the session id goes last.
  auto ai = f.Run({"staging", "push-ai", "--source", "-2", "--paths", "x", "--session-id", "stg-1"});
  ASSERT_EQ(ai.code, 0) << ai.err;
  EXPECT_EQ(
      f.Body("/api/v1/staging/push-ai"),
      R"({"source_id":-2,"message":"","files":[{"rel_path":"x","action":"modify"}],"trigger":"cli","session_id":"stg-1"})");
}

TEST(Commands, RestoreTaskStart) {
  // A positive snapshot below 1000000000000 is taken as seconds and multiplied by 1000000; from
  // that value up it is sent as it is. The pair around the border shows it: 999999999999 becomes
  // 999999999999000000, which still fits a signed 64-bit integer, while 1000000000000 stays
  // unchanged. So do 0 and -4. An empty conflict is left out but an empty mode is sent, and paths
  // are split at commas without trimming, so " b" and "" survive.
  struct Case {
    std::vector<std::string> args;
    std::string body;
  } cases[] = {
      {{"--snapshot", "1700000000"},
       R"({"source_id":1,"snapshot_time":1700000000000000,"dest_path":"/r","mode":"snapshot","preserve_perms":false,"conflict":"overwrite"})"},
      {{"--snapshot", "999999999999"},
       R"({"source_id":1,"snapshot_time":999999999999000000,"dest_path":"/r","mode":"snapshot","preserve_perms":false,"conflict":"overwrite"})"},
      {{"--snapshot", "1000000000000"},
       R"({"source_id":1,"snapshot_time":1000000000000,"dest_path":"/r","mode":"snapshot","preserve_perms":false,"conflict":"overwrite"})"},
      {{"--snapshot", "1700000000000000"},
       R"({"source_id":1,"snapshot_time":1700000000000000,"dest_path":"/r","mode":"snapshot","preserve_perms":false,"conflict":"overwrite"})"},
      {{"--snapshot", "0", "--conflict", "", "--mode", ""},
       R"({"source_id":1,"snapshot_time":0,"dest_path":"/r","mode":"","preserve_perms":false})"},
      {{"--snapshot", "-4", "--mode", "folder", "--paths", "a, b,,c", "--preserve-perms", "--conflict", "skip"},
       R"({"source_id":1,"snapshot_time":-4,"dest_path":"/r","mode":"folder","preserve_perms":true,"conflict":"skip","paths":["a"," b","","c"]})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.api.Reply("POST", "/api/v1/restore", 202, R"({"task_id":"restore-3","status":"pending","mode":"snapshot"})");
    std::vector<std::string> args{"restore-task", "start", "--source", "1", "--dest", "/r"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = f.Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(f.Body("/api/v1/restore"), c.body);
    // The mode shown is the one in the server's answer, so it reads "snapshot" even in the cases
    // that asked for another.
    EXPECT_EQ(r.out,
              "Restore task started: restore-3\n  Status: pending\n  Mode:   snapshot\n"
              "Use 'tarnel restore-task get <task-id>' to track progress.\n");
  }
}

TEST(Commands, RestoreTaskListGetCancel) {
  Fixture f;
  // The second task's "request" is a string instead of an object. Its mode and destination cannot
  // be read and print as dashes, while the rest of the row is unaffected.
  f.api.Reply(
      "GET", "/api/v1/restore/tasks", 200,
      R"([{"id":"restore-2","status":"running","request":{"mode":"folder","dest_path":"/r"},"restored_files":3,"total_files":10},)"
      R"({"id":"restore-1","status":"failed","request":"odd","restored_files":0,"total_files":1}])");
  EXPECT_EQ(f.Run({"restore-task", "list"}).out,
            "Task ID                  Status     Mode     Restored     Total        Dest\n" + repeat("─", 90) +
                "\nrestore-2                running    folder   3            10           /r\n"
                "restore-1                failed     -        0            1            -\n");
  // The second error is the bare number 5. It is included in the total, "Errors (2)", but has no
  // path or text and so gets no line of its own.
  f.api.Reply(
      "GET", "/api/v1/restore/restore-2", 200,
      R"({"id":"restore-2","status":"running","request":{"source_id":1,"snapshot_time":1700000000000000,"mode":"snapshot","dest_path":"/r"},)"
      R"("total_files":10,"restored_files":3,"failed_files":1,"total_bytes":4096,"restored_bytes":1024,"bytes_per_second":2048,)"
      R"("estimated_eta_sec":7,"current_file":"docs/a.txt","started_at":1700000000000000,)"
      R"("errors":[{"rel_path":"x","error":"denied","phase":"write"},5]})");
  EXPECT_EQ(f.Run({"restore-task", "get", "restore-2"}).out,
            "Task ID:    restore-2\nStatus:     running\nSource ID:  1\nSnapshot:   2023-11-14 22:13:20\n"
            "Mode:       snapshot\nDest:       /r\nFiles:      3 restored / 10 total (1 failed)\n"
            "Bytes:      1.0 KB / 4.0 KB\nSpeed:      2.0 KB/s\nETA:        7s\nCurrent:    docs/a.txt\n"
            "Started:    2023-11-14 22:13:20\n\nErrors (2):\n  x: denied\n");
  // The id is one path segment: no other route can be reached through it.
  auto odd = f.Run({"restore-task", "get", "../../sources"});
  EXPECT_EQ(odd.code, 1);
  // No reply is set for this target, so the fake answers 404. Its body is plain text and not a
  // JSON error, and is shown as it came.
  EXPECT_EQ(odd.err, "API error 404: 404 page not found\n");
  // The dots are escaped along with the slashes, so the target holds no literal ".." segment that
  // could be resolved on the way.
  EXPECT_EQ(f.api.requests().back().target, "/api/v1/restore/%2E%2E%2F%2E%2E%2Fsources");
  f.api.Reply("DELETE", "/api/v1/restore/restore-2", 200, R"({"task_id":"restore-2","status":"cancelled"})");
  EXPECT_EQ(f.Run({"restore-task", "cancel", "restore-2"}).out, "Restore task cancelled: restore-2\n");
}

TEST(Commands, Mount) {
  Fixture f;
  f.api.Reply("POST", "/api/v1/mount/mount", 200, R"({"path":"/data/mounts/m1","mount_type":"fuse"})");
  auto r = f.Run({"mount", "--source", "2", "--snapshot", "1700000000"});
  // The snapshot is sent in seconds just as typed. This differs from "restore-task start", which
  // would turn the same 1700000000 into microseconds.
  EXPECT_EQ(f.Body("/api/v1/mount/mount"), R"({"source_id":2,"snapshot_time":1700000000})");
  EXPECT_EQ(r.out,
            "Mounted: /data/mounts/m1\nType:   fuse\n"
            "Mount persists after this command. Unmount via Web UI or server restart.\n");
}

TEST(Commands, SecretsNeverComeFromTheCommandLine) {
  // A secret flag is refused by its presence: an empty value and the "--password=x" form fail like
  // the plain one. Standard input can be read just once, so two options that both name "-" are
  // refused together, whether the second is a code or a token.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"keys", "export", "--repo", "/r", "--password", "x"},
       "--password on the command line is visible to other users: use --password-file, standard input or the prompt"},
      {{"keys", "import", "--repo", "/r", "--from-file", "k.json", "--password", ""},
       "--password on the command line is visible to other users: use --password-file, standard input or the prompt"},
      {{"recovery-code", "export", "--repo", "/r", "--password=x"},
       "--password on the command line is visible to other users: use --password-file, standard input or the prompt"},
      {{"recovery-code", "import", "--repo", "/r", "--code", "QVR-v1-x", "--password-file", "-"},
       "--code on the command line is visible to other users: use --code-file, standard input or the prompt"},
      {{"recovery-code", "import", "--repo", "/r"}, "either --code or --code-file is required"},
      {{"recovery-code", "import", "--repo", "/r", "--code-file", "-", "--password-file", "-"},
       "only one of --password-file and --code-file can read standard input"},
      {{"recovery-code", "import", "--repo", "/r", "--code-file", "missing.txt"},
       "read code file: open missing.txt: no such file or directory"},
      {{"keys", "export", "--repo", "/r", "--password-file", "-", "--token-file", "-"},
       "read token file: only one of --password-file and --token-file can read standard input"},
      // Without a file and without a terminal there is no way to ask.
      {{"keys", "export", "--repo", "/r"}, "password required: use --password-file or a terminal"},
  };
  FakeAPI api;
  for (const auto& c : cases) {
    Harness h;
    h.UseServer(api.port());
    // There is text waiting on standard input in every case. The last one therefore shows that it
    // is not taken as the password unless a flag says "-".
    h.input = "from stdin\n";
    auto r = h.Run(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err + "\n");
  }
  EXPECT_TRUE(api.requests().empty());
}

TEST(Commands, KeysExportAndImport) {
  Fixture f;
  f.api.Reply(
      "POST", "/api/v1/keys/export", 200,
      R"({"format":"QVE1","version":1,"repo_path":"/r<1>","salt":"5a","data":"d0","key_hash":"0123456789abcdef","exported":"2026-01-02T03:04:05Z"})");
  f.api.Reply("POST", "/api/v1/keys/import", 200,
              R"({"status":"imported","repo_path":"/r2","key_hash":"0123456789abcdef"})");
  // The password is the first line without its line break. The space inside it is kept, and the
  // second line is ignored.
  f.h.input = "pass word\nsecond line\n";
  auto out = f.Run({"keys", "export", "--repo", "/r<1>", "--password-file", "-"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(f.Body("/api/v1/keys/export"), R"({"repo_path":"/r\u003c1\u003e","password":"pass word"})");
  // The file is printed with its keys in alphabetical order and a two-space indent, whatever order
  // the server used.
  EXPECT_EQ(out.out,
            "{\n  \"data\": \"d0\",\n  \"exported\": \"2026-01-02T03:04:05Z\",\n  \"format\": \"QVE1\",\n"
            "  \"key_hash\": \"0123456789abcdef\",\n  \"repo_path\": \"/r\\u003c1\\u003e\",\n  \"salt\": \"5a\",\n"
            "  \"version\": 1\n}\n");
  const std::string keyFile = f.h.path("key.json");
  // The printed export is itself the key file, so this is a round trip. The unnamed stream is
  // closed at the end of the statement, which puts the whole text on disk before the import reads
  // it.
  std::ofstream(keyFile) << out.out;
  // No password file: asked on the terminal.
  f.h.typed = "typed pw";
  auto in = f.Run({"keys", "import", "--repo", "/r2", "--from-file", keyFile});
  ASSERT_EQ(in.code, 0) << in.err;
  EXPECT_EQ(f.h.prompts, std::vector<std::string>{"Password: "});
  EXPECT_EQ(in.out, "Key imported. Repo: /r2, Key hash: 0123456789ab\n");
  // Of the file only salt, data and key_hash are sent. The repository is the one from --repo, /r2,
  // not the "/r<1>" stored in the file. The hash goes out in full, although the message shows its
  // first 12 characters.
  EXPECT_EQ(f.Body("/api/v1/keys/import"),
            R"({"repo_path":"/r2","password":"typed pw","salt":"5a","data":"d0","key_hash":"0123456789abcdef"})");

  // A key file's own checks come before the password and any request.
  std::ofstream(f.h.path("partial.json")) << R"({"salt":"5a","data":"d0"})";
  std::ofstream(f.h.path("broken.json")) << "{";
  const std::pair<std::string, std::string> bad[] = {
      {"partial.json", "key file missing required fields (salt, data, key_hash)"},
      {"broken.json", "parse key file: unexpected end of JSON input"},
      {"none.json", "read key file: open " + f.h.path("none.json") + ": no such file or directory"},
  };
  for (const auto& [file, err] : bad) {
    // The successful import above left its prompt in this list. Without clearing it, the check
    // below would fail for the wrong reason.
    f.h.prompts.clear();
    auto r = f.Run({"keys", "import", "--repo", "/r2", "--from-file", f.h.path(file)});
    EXPECT_EQ(r.err, err + "\n");
    EXPECT_TRUE(f.h.prompts.empty());
  }
  EXPECT_EQ(f.Run({"keys", "import", "--repo", "/r2", "--from-file", ""}).err, "--from-file is required\n");
  // The one request is the good import from before; the four failed runs added none.
  EXPECT_EQ(f.api.requestsTo("/api/v1/keys/import").size(), 1u);
}

TEST(Commands, RecoveryCodes) {
  Fixture f;
  f.api.Reply("POST", "/api/v1/recovery-code/export", 200, R"({"recovery_code":"QVR-v1-AAAAAAAA-BBBB"})");
  f.api.Reply("POST", "/api/v1/recovery-code/import", 200, R"({"status":"ok","unlocked":true})");
  // The line break at the end of the file is not part of the password: the request carries "pw1".
  std::ofstream(f.h.path("pw")) << "pw1\n";
  auto out = f.Run({"recovery-code", "export", "--repo", "/r", "--password-file", f.h.path("pw")});
  EXPECT_EQ(out.out, "QVR-v1-AAAAAAAA-BBBB\n");
  EXPECT_EQ(f.Body("/api/v1/recovery-code/export"), R"({"repo_path":"/r","password":"pw1"})");
  // Blanks around the code are trimmed, so a pasted line with stray spaces works. The code takes
  // standard input here, and the password has to come from a file.
  f.h.input = "  QVR-v1-AAAAAAAA-BBBB  \n";
  auto in = f.Run({"recovery-code", "import", "--repo", "/r", "--code-file", "-", "--password-file", f.h.path("pw")});
  EXPECT_EQ(in.out, "Recovery code imported. Unlocked: true\n");
  EXPECT_EQ(f.Body("/api/v1/recovery-code/import"),
            R"({"repo_path":"/r","recovery_code":"QVR-v1-AAAAAAAA-BBBB","password":"pw1"})");
  std::ofstream(f.h.path("blank")) << "  \n\n";
  // No password file is given, yet the complaint is about the code: the code is read and checked
  // before a password is asked for.
  EXPECT_EQ(f.Run({"recovery-code", "import", "--repo", "/r", "--code-file", f.h.path("blank")}).err,
            "code file is empty\n");
  // A second Reply for the same method and path takes the place of the first. An answer without a
  // usable code must be an error with nothing on standard output, or a script would save an empty
  // line as the code.
  f.api.Reply("POST", "/api/v1/recovery-code/export", 200, R"({"recovery_code":""})");
  auto empty = f.Run({"recovery-code", "export", "--repo", "/r", "--password-file", f.h.path("pw")});
  EXPECT_EQ(empty.err, "server returned empty recovery code\n");
  EXPECT_EQ(empty.out, "");
}

TEST(Commands, RetentionDatabaseAndNotes) {
  Fixture f;
  // The time is printed twice, as a date and as the raw microseconds. The size 5242880 is 5 * 1024
  // * 1024, hence 5.0 MB.
  f.api.Reply(
      "POST", "/api/v1/retention/apply", 200,
      R"({"snapshots_removed":1,"dry_run":true,"deleted_snapshots":[{"snapshot_time":1700000000000000,"reason":"hourly","total_size":5242880}]})");
  auto apply = f.Run({"retention", "apply", "--source", "3", "--dry-run"});
  // Without further flags the policy is "smart" and "custom" is sent as an empty string, not left
  // out.
  EXPECT_EQ(f.Body("/api/v1/retention/apply"), R"({"source_id":3,"policy":"smart","custom":"","dry_run":true})");
  EXPECT_EQ(apply.out,
            "Dry run - no snapshots will be deleted\nSnapshots to delete: 1\n"
            "  - 2023-11-14 22:13:20  1700000000000000  hourly  5.0 MB\n");
  f.api.Reply("POST", "/api/v1/retention/gc", 200,
              R"({"orphan_blobs":9,"confirmed_deletions":4,"pending_deletions":5,"bytes_freed":1234})");
  auto gc = f.Run({"retention", "gc", "--repo", "/r", "--force", "--safety-preset", "odd"});
  // The preset "odd" is passed on as typed: the client does not check the name and leaves that to
  // the server.
  EXPECT_EQ(f.Body("/api/v1/retention/gc"),
            R"({"repo_path":"/r","dry_run":false,"force":true,"full_scan":false,"safety_preset":"odd"})");
  EXPECT_EQ(gc.out, "Deleted blobs: 4\nTrashed blobs: 5\nReclaimed space: 1234 bytes\n");
  auto dry = f.Run({"retention", "gc", "--repo", "/r", "--dry-run"});
  // On a dry run nothing has been confirmed as deleted, so the line shows the orphan count, 9,
  // from the same answer that gave 4 for the real run above. The freed space is printed in plain
  // bytes without scaling.
  EXPECT_EQ(dry.out,
            "Dry run - no blobs will be deleted\nDeleted blobs: 9\nTrashed blobs: 5\nReclaimed space: 1234 bytes\n");
  // A local or cloud collection names what it removed and leaves the
  // confirmed count at 0: the names are counted.
  f.api.Reply("POST", "/api/v1/retention/gc", 200,
              R"({"orphan_blobs":9,"confirmed_deletions":0,"pending_deletions":0,"bytes_freed":99,)"
              R"("deleted_blob_hashes":["a","b","c"]})");
  EXPECT_EQ(f.Run({"retention", "gc", "--repo", "/r"}).out,
            "Deleted blobs: 3\nTrashed blobs: 0\nReclaimed space: 99 bytes\n");

  f.api.Reply("POST", "/api/v1/database/vacuum", 200, R"({"status":"ok","message":"database vacuumed"})");
  EXPECT_EQ(f.Run({"db", "vacuum"}).out, "Database vacuumed successfully.\n");
  EXPECT_EQ(f.Body("/api/v1/database/vacuum"), "");
  // The HTTP status is 200, so the request itself succeeded; the "error" inside the body is what
  // makes the command end with 1. The findings go to standard output and the one-line verdict to
  // standard error.
  f.api.Reply("POST", "/api/v1/database/integrity-check", 200, R"({"status":"error","result":"page 4 broken"})");
  auto check = f.Run({"db", "integrity-check"});
  EXPECT_EQ(check.code, 1);
  EXPECT_EQ(check.out, "Status: error\nResult: page 4 broken\n");
  EXPECT_EQ(check.err, "integrity check reported errors\n");

  f.api.Reply("POST", "/api/v1/ai/generate-note", 200, R"({"note":"Refactored the parser."})");
  EXPECT_EQ(f.Run({"generate-note", "--source", "2"}).out, "Refactored the parser.\n");
  EXPECT_EQ(f.Body("/api/v1/ai/generate-note"), R"({"source_id":2})");
  f.api.Reply("POST", "/api/v1/ai/generate-note", 200, "{}");
  EXPECT_EQ(f.Run({"generate-note", "--source", "2"}).out, "No note generated\n");
}

TEST(Commands, LogsSessionsOversight) {
  Fixture f;
  // The first item has no "timestamp" and falls back to created_at. The second has both, and
  // "timestamp" wins: the row shows 22:13:21, not the time 5. The bare 7 still gives a row, nearly
  // blank. The total is the server's 9, not the three rows shown.
  f.api.Reply(
      "GET", "/api/v1/logs", 200,
      R"({"items":[{"created_at":1700000000000000,"level":"error","message":"disk full"},)"
      R"({"timestamp":1700000001000000,"created_at":5,"level":"info","stage":"backup","message":"done"},7],"total":9,"has_more":true})");
  auto logs = f.Run({"logs", "list", "--search", "two words", "--level", "error", "--source", "2"});
  // The parameters are in alphabetical order, whatever the order of the flags. The limit of 50 and
  // the offset of 0 are sent even when not asked for, while filters that were not given are left
  // out, as the second run shows.
  EXPECT_EQ(f.Target("/api/v1/logs"), "/api/v1/logs?level=error&limit=50&offset=0&search=two+words&source_id=2");
  EXPECT_EQ(logs.out, "Time                 Level   Stage        Message\n" + repeat("─", 80) +
                          "\n2023-11-14 22:13:20  error   -            disk full\n"
                          "2023-11-14 22:13:21  info    backup       done\n"
                          "-                            -            \n\nTotal: 9, has_more: true\n");
  f.Run({"logs", "list"});
  EXPECT_EQ(f.api.requestsTo("/api/v1/logs").at(1).target, "/api/v1/logs?limit=50&offset=0");

  f.api.Reply("GET", "/api/v1/logs/stats", 200, R"({"total":3,"by_level":{"warn":1,"error":2},"last_24h":3})");
  EXPECT_EQ(f.Run({"logs", "stats", "--source", "4"}).out,
            "{\n  \"by_level\": {\n    \"error\": 2,\n    \"warn\": 1\n  },\n  \"last_24h\": 3,\n  \"total\": 3\n}\n");
  EXPECT_EQ(f.Target("/api/v1/logs/stats"), "/api/v1/logs/stats?source_id=4");

  // The text has no line break at its end, and none is added: the output must match the log byte
  // for byte. A --bytes of 0 drops the parameter, while leaving out the flag asks for 65536.
  f.api.Reply("GET", "/api/v1/logs/raw", 200, "line one\nline two");
  EXPECT_EQ(f.Run({"logs", "raw", "--bytes", "0"}).out, "line one\nline two");
  EXPECT_EQ(f.Target("/api/v1/logs/raw"), "/api/v1/logs/raw");
  f.Run({"logs", "raw"});
  EXPECT_EQ(f.api.requestsTo("/api/v1/logs/raw").at(1).target, "/api/v1/logs/raw?bytes=65536");

  // A duration below one second is shown in milliseconds, 999ms, and a longer one in seconds, so
  // 61000 gives 61.0s. A session without a source name is labelled by its id, src#7, and one
  // without a start time gets a dash.
  f.api.Reply(
      "GET", "/api/v1/sessions", 200,
      R"({"items":[{"id":"1_1","status":"completed","trigger":"api","started_at":1700000000000000,"duration_ms":999,"source_name":"docs"},)"
      R"({"id":"2_7","status":"failed","trigger":"schedule","duration_ms":61000,"source_id":7}],"total":2})");
  EXPECT_EQ(f.Run({"sessions", "list", "--trigger", "api", "--status", "completed"}).out,
            "Session ID               Status     Trigger  Started              Duration Source\n" + repeat("─", 90) +
                "\n1_1                      completed  api      2023-11-14 22:13:20  999ms    docs\n"
                "2_7                      failed     schedule -                    61.0s    src#7\n\nTotal: 2\n");
  EXPECT_EQ(f.Target("/api/v1/sessions"), "/api/v1/sessions?limit=20&offset=0&status=completed&trigger=api");
  // The rates are fractions and are shown times 100: 0.5 is 50.0% and 0.25 is 25.0%. The "last 7
  // days" comes from the flag, since the answer does not name the period.
  f.api.Reply(
      "GET", "/api/v1/sessions/stats", 200,
      R"({"total_sessions":4,"success_rate":0.5,"total_new_bytes":2048,"avg_duration_ms":1500,"avg_dedup_rate":0.25})");
  EXPECT_EQ(f.Run({"sessions", "stats", "--days", "7"}).out,
            "Sessions:     4 (last 7 days)\nSuccess rate: 50.0%\nTotal new:    2.0 KB\nAvg duration: 1.5s\nAvg dedup:  "
            "  25.0%\n");
  EXPECT_EQ(f.Target("/api/v1/sessions/stats"), "/api/v1/sessions/stats?days=7");

  f.api.Reply("GET", "/api/v1/oversight/health", 200, R"({"overall_score":90,"overall_healthy":true})");
  EXPECT_EQ(f.Run({"oversight", "health"}).out, "{\n  \"overall_healthy\": true,\n  \"overall_score\": 90\n}\n");
  f.Run({"oversight", "health", "--category", "gc"});
  f.Run({"oversight", "health", "--source", "3", "--category", "backup", "--repo", "/a b"});
  // The three runs are read back in the order they were made. Filters are optional and combine
  // freely; --repo travels as repo_path, with its slash escaped and its space as a plus.
  const auto health = f.api.requestsTo("/api/v1/oversight/health");
  EXPECT_EQ(health.at(0).target, "/api/v1/oversight/health");
  EXPECT_EQ(health.at(1).target, "/api/v1/oversight/health?category=gc");
  EXPECT_EQ(health.at(2).target, "/api/v1/oversight/health?category=backup&repo_path=%2Fa+b&source_id=3");

  // An alert shows its message and falls back to its title when it has none; a missing severity
  // prints as a question mark.
  f.api.Reply(
      "GET", "/api/v1/oversight/alerts", 200,
      R"({"alerts":[{"severity":"high","title":"Backup stale","message":"No backup for 3 days"},{"title":"GC late"}],"count":2})");
  EXPECT_EQ(f.Run({"oversight", "alerts"}).out,
            "Active alerts (2):\n" + repeat("─", 60) + "\n1. [high] No backup for 3 days\n2. [?] GC late\n");
  // The count decides, not the list: with a count of 0 the entry that is present is not shown.
  f.api.Reply("GET", "/api/v1/oversight/alerts", 200, R"({"alerts":[{"title":"x"}],"count":0})");
  EXPECT_EQ(f.Run({"oversight", "alerts"}).out, "No active alerts\n");
}

// A name from the server that holds terminal escapes cannot rewrite the
// screen; piped output stays byte for byte.
TEST(Commands, ServerTextsOnATerminal) {
  for (bool terminal : {true, false}) {
    Fixture f;
    f.h.terminal = terminal;
    f.api.Reply("GET", "/api/v1/sources", 200,
                R"([{"id":1,"path":"/x/\u001b]0;pwned\u0007","name":"a\rb","enabled":true,"schedule":"daily"}])");
    f.api.Reply("GET", "/api/v1/status", 404, R"({"error":{"code":"x","message":"no \u001b[2J"}})");
    auto r = f.Run({"sources"});
    // On a terminal each control byte becomes visible text such as \x1b, while the printable
    // characters around it stay. When the output is piped, the bytes pass unchanged, so that a
    // script gets the true path.
    const std::string row = terminal ? "/x/\\x1b]0;pwned\\x07" : "/x/\x1b]0;pwned\x07";
    EXPECT_NE(r.out.find(row), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(terminal ? "a\\x0db" : "a\rb"), std::string::npos) << r.out;
    auto e = f.Run({"status"});
    // Error texts follow the same rule as the tables, though they go to standard error and come
    // from the body of a failed answer.
    EXPECT_EQ(e.err, terminal ? "API error 404: no \\x1b[2J\n" : "API error 404: no \x1b[2J\n");
  }
}

}  // namespace
}  // namespace tarnel::cli
