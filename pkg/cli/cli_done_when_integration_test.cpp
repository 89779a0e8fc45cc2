// The client's acceptance runs: the built `tarnel` program against real
// servers of the test build (and, for retries, a fake that fails after
// reading a request), as a new user meets them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/cli/testing/cli_integration_test_util.h"
#include "pkg/cli/testing/cli_test_util.h"
#include "pkg/infra/certs/certs.h"
#include "tests/fixtures/db_servers.h"

namespace tarnel::cli {
namespace {

using namespace std::chrono_literals;
using base::testing::ReadFileText;
using testing::LineAfter;
using testing::World;
using testing::WriteText;

// Runs the built client as a separate program and checks its exit code, output and error text as a
// user would meet them. Each test builds its own World, a private home and work folder, and starts
// a server in it where one is needed. Sources and repositories are set up by direct API calls, and
// the client's words are compared with session states, files on disk or requests a fake received,
// so a client that misreports is caught. Backups and restores run in the background, so tests poll
// their status up to a deadline before they look at results.
TEST(CliDoneWhen, DefaultFindsHeadlessServer) {
  World w;
  ASSERT_TRUE(w.StartServer());
  const std::string url = "https://127.0.0.1:" + std::to_string(w.port());
  // The file the client finds the server by is checked first, so a failure below is known to lie
  // in the client and not in a missing or stale URL.
  EXPECT_EQ(base::TrimSpace(ReadFileText(w.home() + "/.tarnel-backup/server-url.txt")), url);

  // No flag, no variable: scheme and port from the URL file, the server's
  // certificate verified against its local CA.
  auto r = w.Tarnel({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Sources:    0\nEnabled:    0\nSnapshots:  0\nStorage:    0 B\nStatus:     Idle\n");
  EXPECT_EQ(r.err, "");

  // A loopback server whose certificate another CA signed is refused, as is
  // one that no CA at hand vouches for; --insecure lets both through.
  base::testing::TempDir other("cli-other-ca"), none("cli-no-ca");
  // Gives the first folder a CA of its own, which did not sign the server's certificate. The
  // second folder stays empty, so the client finds no CA there.
  ASSERT_TRUE(certs::EnsureLocalCert(other.path().string() + "/certs", {}).ok());
  for (const std::string& dataDir : {other.path().string(), none.path().string()}) {
    auto refused = w.Tarnel({"status"}, {"TARNEL_DATA_DIR=" + dataDir});
    EXPECT_EQ(refused.code, 1) << dataDir;
    EXPECT_EQ(refused.out, "");
    // The expected prefix ends where the TLS library's own reason begins, because that reason can
    // differ between a wrong CA and a missing one.
    EXPECT_TRUE(refused.err.starts_with("request GET /api/v1/status: Get \"" + url +
                                        "/api/v1/status\": tls: failed to verify certificate (SSL certificate "
                                        "problem: "))
        << refused.err;
    EXPECT_NE(refused.err.find("certs/ca.crt; name it with --ca-file)"), std::string::npos) << refused.err;
    // The command line of one word is the one without the flag, so it gets the variable instead.
    // Flag and variable are thus tried separately, and neither can hide a failure of the other.
    for (const auto& insecure : std::vector<std::vector<std::string>>{{"--insecure", "status"}, {"status"}}) {
      std::vector<std::string> env{"TARNEL_DATA_DIR=" + dataDir};
      if (insecure.size() == 1) env.push_back("TARNEL_TLS_INSECURE=1");
      auto passed = w.Tarnel(insecure, env);
      EXPECT_EQ(passed.code, 0) << passed.err;
      // Skipping verification must change nothing else: the output equals that of the verified run
      // above.
      EXPECT_EQ(passed.out, r.out);
    }
  }
}

// Three sources give three outcomes: small completes, broken fails in its one repository, and
// large runs long enough for a second checkpoint to meet it still running.
TEST(CliDoneWhen, CheckpointReportsRealOutcome) {
  World w;
  ASSERT_TRUE(w.StartServer());
  const std::string repo = w.path("repo");
  // The two files hold 6 and 5 bytes with their line feeds, which is where the 2 files and 11 B
  // expected below come from.
  WriteText(w.path("small/a.txt"), "alpha\n");
  WriteText(w.path("small/b.txt"), "beta\n");
  const int64_t small = w.MakeSource("small", w.path("small"), repo);
  WriteText(w.path("broken/c.txt"), "gamma\n");
  // A registered repository whose folder is then replaced by a plain file:
  // every backup into it fails.
  const int64_t broken = w.MakeSource("broken", w.path("broken"), w.path("plain-file"));
  // The folder has to go first, since a file cannot be written at a path where a directory stands.
  // MakeSource ran before this, while the path could still be registered.
  std::filesystem::remove_all(w.path("plain-file"));
  WriteText(w.path("plain-file"), "not a repository\n");
  ASSERT_GT(small, 0);
  ASSERT_GT(broken, 0);

  auto ok = w.Tarnel({"checkpoint", "--source", std::to_string(small)});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("Checkpoint backup started: session ")) << ok.out;
  EXPECT_TRUE(ok.out.ends_with("\n✓ Checkpoint confirmed: backup completed successfully\n  Source ID: " +
                               std::to_string(small) + "\n  Files:     2\n  Size:      11 B\n"))
      << ok.out;
  // The session id comes from the client's own output, so this also shows that the id it printed
  // names the run it confirmed.
  EXPECT_EQ(w.SessionStatus(LineAfter(ok.out, "Checkpoint backup started: session ")), "completed");

  auto failed = w.Tarnel({"checkpoint", "--source", std::to_string(broken)});
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.starts_with(
      "checkpoint failed: backup error: all repositories failed: " + w.path("plain-file") + ": "))
      << failed.err;
  // Trimming drops the final line feed; one found after that would mean a second line of error
  // text.
  EXPECT_EQ(base::TrimSpace(failed.err).find('\n'), std::string::npos) << "one line: " << failed.err;

  // A checkpoint while that source's backup runs joins it and confirms only
  // once the run's session completed.
  WriteText(w.path("large/random.bin"), [] {
    // 100 << 20 is 104,857,600 bytes, a multiple of 8, so the loop fills the buffer to its end in
    // 13,107,200 steps with no zero tail.
    std::string bytes(100 << 20, '\0');
    uint64_t x = 88172645463325252ULL;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      // An xorshift generator from a fixed seed: the bytes are the same on each run, yet hardly
      // compress or repeat, so the backup has real work to do and stays open long enough to be
      // joined.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&bytes[i], &x, 8);
    }
    return bytes;
  }());
  const int64_t large = w.MakeSource("large", w.path("large"), repo);
  // Starts the client without waiting for it, so that the second checkpoint can run beside it.
  auto first = fixtures::StartProgram(w.Spec({"checkpoint", "--source", std::to_string(large)}));
  const std::string runningQuery = "/api/v1/sessions?status=running&source_id=" + std::to_string(large);
  // The second checkpoint must not start before the server lists the run. Started earlier, it
  // might itself begin the backup, and the two outputs checked below would change places.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        base::Json page = w.Get(runningQuery);
        return page.is_object() && page["items"].is_array() && !page["items"].empty();
      },
      60s, base::testing::kApiPollStep));
  auto joined = w.Tarnel({"checkpoint", "--source", std::to_string(large)});
  const auto firstRun = first->Wait();
  const std::string session = LineAfter(firstRun.out, "Checkpoint backup started: session ");
  // Read at once after the joining checkpoint ended: had it confirmed a run
  // still going, the session would not be completed.
  EXPECT_EQ(w.SessionStatus(session), "completed");
  EXPECT_EQ(joined.code, 0) << joined.err;
  EXPECT_TRUE(joined.out.starts_with("Backup already in progress, waiting for it to complete...\n")) << joined.out;
  EXPECT_NE(joined.out.find("✓ Checkpoint confirmed: backup completed successfully\n"), std::string::npos);
  EXPECT_EQ(firstRun.code, 0) << firstRun.err;
  // Counts sessions of any status for this source: a second one would mean that the joining
  // checkpoint had started a backup of its own.
  EXPECT_EQ(w.Get("/api/v1/sessions?source_id=" + std::to_string(large))["total"], 1) << "one run, joined";
}

// Sets apart the two points at which a request can fail. Once a server has read it, a POST must
// not be repeated, as that could start a second backup, while a GET changes nothing and may be.
// When the connection itself is refused, nothing was sent and both may be tried again.
TEST(CliDoneWhen, NoPostRetryAfterSend) {
  testing::FakeAPI fake;
  fake.On("POST", "/api/v1/backup/run", [](const auto&) { return testing::kCloseUnanswered; });
  fake.On("GET", "/api/v1/status", [](const auto&) { return testing::kCloseUnanswered; });
  World w;
  // Points the client at the fake over plain HTTP. No server is started in this World, so the fake
  // is what gets the requests.
  const std::vector<std::string> toFake{"TARNEL_PORT=" + std::to_string(fake.port()), "TARNEL_TLS=0"};

  auto post = w.Tarnel({"backup", "--source", "1"}, toFake);
  EXPECT_EQ(post.code, 1);
  EXPECT_EQ(fake.requestsTo("/api/v1/backup/run").size(), 1u);
  EXPECT_TRUE(post.err.starts_with("request POST /api/v1/backup/run: Post ")) << post.err;
  // The closing words warn the user that the backup may be running although the command failed.
  // They must be missing below, where no connection was made.
  EXPECT_TRUE(post.err.ends_with(" (the server may have acted on it)\n")) << post.err;

  auto get = w.Tarnel({"status"}, toFake);
  EXPECT_EQ(get.code, 1);
  EXPECT_EQ(fake.requestsTo("/api/v1/status").size(), 3u);

  // A refused connection never reached a server: three attempts for both,
  // 500 ms and 1 s apart (only the third follows the 1 s wait).
  const int closed = *fixtures::FreePort();
  for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"backup", "--source", "1"}}) {
    auto r = w.Tarnel(args, {"TARNEL_PORT=" + std::to_string(closed), "TARNEL_TLS=0"});
    EXPECT_EQ(r.code, 1) << args[0];
    // The waits add up to 500 + 1000 = 1500 ms. This is a lower bound only, because a busy machine
    // adds time of its own.
    EXPECT_GE(r.took, 1500ms) << args[0];
    EXPECT_NE(r.err.find("dial tcp: connect: connection refused"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("may have acted"), std::string::npos) << r.err;
    // The harness records the waits the client asks for, which pins their number and length
    // exactly; elapsed time alone could not tell 500 and 1000 ms from two waits of 750 ms.
    testing::Harness h;
    h.vars = {{"TARNEL_PORT", std::to_string(closed)}, {"TARNEL_TLS", "0"}};
    EXPECT_EQ(h.Run(args).code, 1);
    EXPECT_EQ(h.sleeps, (std::vector<base::Duration>{500ms, 1000ms})) << args[0];
  }
}

// First a password given as an argument is refused, then a key travels from one server to another
// with its password taken from standard input and from a file. Two Worlds are needed so that the
// importing server does not already hold the key.
TEST(CliDoneWhen, SecretsNeverOnArgv) {
  testing::FakeAPI fake;
  World w1, w2;
  auto onArgv = w1.Tarnel({"keys", "export", "--repo", "/r", "--password", "x"},
                          {"TARNEL_PORT=" + std::to_string(fake.port()), "TARNEL_TLS=0"});
  EXPECT_EQ(onArgv.code, 1);
  EXPECT_EQ(onArgv.err,
            "--password on the command line is visible to other users: use --password-file, standard input or the "
            "prompt\n");
  // The refusal has to come before any request: the fake saw none, so the password went nowhere.
  EXPECT_TRUE(fake.requests().empty());

  ASSERT_TRUE(w1.StartServer());
  ASSERT_TRUE(w2.StartServer());
  const std::string repo = w1.path("vault");
  std::filesystem::create_directories(repo);
  // Registered with encryption, so that there is a key to export.
  w1.Call("POST", "/api/v1/repositories", base::Json{{"path", repo}, {"encrypt", true}, {"password", "repo-pw"}}, 201);

  // The name - means standard input. The same line is read from a file on import, so both ways
  // must take the same password from it, or the import could not open the export.
  auto exported = w1.Tarnel({"keys", "export", "--repo", repo, "--password-file", "-"}, {}, "export pw\n");
  ASSERT_EQ(exported.code, 0) << exported.err;
  auto key = base::JsonParse(exported.out);
  ASSERT_TRUE(key.ok()) << exported.out;
  const std::string hash = (*key)["key_hash"].get<std::string>();
  // Stops here on a hash of another length, since the import message below is built from its first
  // 12 characters: 0123456789abcdef would show as 0123456789ab.
  ASSERT_EQ(hash.size(), 16u);
  WriteText(w2.path("key.json"), exported.out);
  WriteText(w2.path("pw.txt"), "export pw\n");

  const std::string target = w2.path("vault-copy");
  auto imported = w2.Tarnel(
      {"keys", "import", "--repo", target, "--password-file", w2.path("pw.txt"), "--from-file", w2.path("key.json")});
  EXPECT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(imported.out, "Key imported. Repo: " + target + ", Key hash: " + hash.substr(0, 12) + "\n");
  // The second server now holds the same key for its path.
  base::Json again = w2.Call("POST", "/api/v1/keys/export", base::Json{{"repo_path", target}, {"password", "p2"}}, 200);
  // The export uses another password than the first one, yet the hash must match, because it
  // identifies the key and not the password that wraps it.
  EXPECT_EQ(again["key_hash"], hash);
}

// No server is started: saving and showing settings must work without one.
TEST(CliDoneWhen, ConfigFileSeparate) {
  World w;
  const std::string dir = w.home() + "/.tarnel-backup";
  WriteText(w.path("token.txt"), "0123456789abcdef\n");
  // The file ends in a line feed that must not become part of the token; otherwise the last four
  // characters shown would not be cdef.
  auto saved = w.Tarnel({"config", "save", "--token-file", w.path("token.txt")});
  EXPECT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(saved.out,
            "Configuration saved to ~/.tarnel-backup/cli.json\n  Port:  (auto-detected)\n  Token: ****cdef\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and
  // sticky, so none of those may be set either. The folder and the token file must be closed to
  // group and others.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir + "/cli.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The server's configuration mirror beside it stays byte for byte.
  const std::string mirror = "{\n  \"version\": 2,\n  \"updated_at\": \"x\",\n  \"settings\": {\"k\": \"<v>\"}\n}\n";
  // The spacing and the bare angle brackets are there to show a rewrite: an encoder that reformats
  // or escapes would change them even if the values stayed the same.
  WriteText(dir + "/config.json", mirror);
  auto again = w.Tarnel({"config", "save", "--token-file", "-", "--port", "9301"}, {}, "fedcba9876543210\n");
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(ReadFileText(dir + "/config.json"), mirror);
  // The second save replaces the token and adds the port. The comparison is exact, down to the
  // missing line feed at the end.
  EXPECT_EQ(ReadFileText(dir + "/cli.json"), "{\n  \"api_token\": \"fedcba9876543210\",\n  \"api_port\": \"9301\"\n}");
  auto shown = w.Tarnel({"config", "show"});
  EXPECT_EQ(shown.out, "Config file: " + dir + "/cli.json\nPort:  9301\nToken: ****3210\n");
}

// Follows a new user from first backup to restored files. Each step feeds the next: the snapshot
// listing gives the timestamp that starts the restore, and the start message gives the task id
// that is polled.
TEST(CliDoneWhen, BackupRestoreRoundTrip) {
  World w;
  ASSERT_TRUE(w.StartServer());
  // Made with plain requests, as curl on port P-1 would.
  WriteText(w.path("docs/report.txt"), "quarterly numbers\n");
  WriteText(w.path("docs/notes.md"), "# notes\n\nsecond file\n");
  // The first source of a fresh server gets id 1, which the commands below rely on by writing 1
  // out.
  ASSERT_EQ(w.MakeSource("docs", w.path("docs"), w.path("repo")), 1);

  auto status = w.Tarnel({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("Sources:    1\n")) << status.out;

  auto checkpoint = w.Tarnel({"checkpoint", "--source", "1"});
  EXPECT_EQ(checkpoint.code, 0) << checkpoint.err;
  EXPECT_NE(checkpoint.out.find("\n✓ Checkpoint confirmed: backup completed successfully\n"), std::string::npos)
      << checkpoint.out;

  auto snapshots = w.Tarnel({"snapshots", "--source", "1"});
  EXPECT_EQ(snapshots.code, 0) << snapshots.err;
  std::istringstream rows(snapshots.out);
  std::string header, rule, row, extra;
  // Takes the heading, the rule under it and one row; the fourth read must fail, as a single
  // checkpoint makes a single snapshot.
  std::getline(rows, header);
  std::getline(rows, rule);
  std::getline(rows, row);
  EXPECT_FALSE(std::getline(rows, extra)) << "one row: " << snapshots.out;
  std::istringstream fields(row);
  std::string id, day, clock, timestamp;
  // Splitting at blanks cuts the printed time into day and clock, so the timestamp is the fourth
  // word and not the third. Its 16 digits are the length of a present-day Unix time in
  // microseconds.
  fields >> id >> day >> clock >> timestamp;
  ASSERT_EQ(timestamp.size(), 16u) << row;

  const std::string out = w.path("out");
  auto started = w.Tarnel({"restore-task", "start", "--source", "1", "--snapshot", timestamp, "--dest", out});
  ASSERT_EQ(started.code, 0) << started.err;
  const std::string task = LineAfter(started.out, "Restore task started: ");
  ASSERT_TRUE(task.starts_with("restore-")) << started.out;
  std::string last;
  // Either end state stops the polling, so a failed restore is reported at once with its last
  // output instead of after the full 120 s.
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        last = w.Tarnel({"restore-task", "get", task}).out;
        return last.find("Status:     completed\n") != std::string::npos ||
               last.find("Status:     failed\n") != std::string::npos;
      },
      120s, base::testing::kApiPollStep));
  EXPECT_NE(last.find("Status:     completed\n"), std::string::npos) << last;
  EXPECT_NE(last.find("Files:      2 restored / 2 total\n"), std::string::npos) << last;
  // The files are expected directly under the destination, without the source's own folder name in
  // between.
  EXPECT_EQ(ReadFileText(out + "/report.txt"), "quarterly numbers\n");
  EXPECT_EQ(ReadFileText(out + "/notes.md"), "# notes\n\nsecond file\n");
  size_t files = 0;
  // Adds 1 for a regular file and 0 for a folder. A total of 2 shows that the restore left nothing
  // besides the two files.
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

// The blob files a repository stores.
size_t blobFilesIn(const std::string& repo) {
  size_t n = 0;
  // Walks subfolders too. The iterator throws when the blob folder does not exist, so a repository
  // without one fails the test rather than counting as 0.
  for (const auto& e : std::filesystem::recursive_directory_iterator(ombrel::simple::BlobDir(repo))) {
    if (e.is_regular_file()) ++n;
  }
  return n;
}

// A forced collection after a snapshot was deleted removes that snapshot's
// blobs, keeps those of the other source, and the client counts what the
// server removed.
TEST(HonestAnswersDoneWhen, GCCountsWhatItRemoved) {
  World w;
  ASSERT_TRUE(w.StartServer());
  const std::string repo = w.path("repo");
  WriteText(w.path("keep/k.txt"), "kept all along\n");
  // Twelve different contents, none shared with the kept source, so that collecting them cannot be
  // blocked by a file the other snapshot still uses.
  for (int i = 0; i < 12; ++i) WriteText(w.path(base::Format("gone/f%d.txt", i)), base::Format("content %d\n", i));
  const int64_t keep = w.MakeSource("keep", w.path("keep"), repo);
  const int64_t id = w.MakeSource("gone", w.path("gone"), repo);
  ASSERT_GT(keep, 0);
  ASSERT_GT(id, 0);
  // The second backup starts once the first has completed, so the two do not compete for the
  // repository they share.
  for (const int64_t source : {keep, id}) {
    base::Json run = w.Call("POST", "/api/v1/backup/run", base::Json{{"source_id", source}}, 202);
    const std::string session = run.value("session_id", "");
    ASSERT_TRUE(base::testing::WaitUntil([&] { return w.SessionStatus(session) == "completed"; }, 120s,
                                         base::testing::kApiPollStep));
  }
  base::Json snaps = w.Get(base::Format("/api/v1/snapshots?source_id=%d", id));
  // One backup must have made exactly one snapshot, which makes taking the first entry below the
  // right choice.
  ASSERT_EQ(snaps["items"].size(), 1u) << snaps.dump();
  const int64_t ts = snaps["items"][0]["timestamp"].get<int64_t>();
  w.Call("POST", "/api/v1/retention/delete-snapshots",
         base::Json{{"source_id", id}, {"repo_path", repo}, {"times", base::Json::array({ts})}}, 200);
  // Everything in the repository is made three days old: no age rule keeps
  // the deleted snapshot's blobs.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(72);
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo)) {
    if (e.is_regular_file()) std::filesystem::last_write_time(e.path(), old);
  }
  // Counted after the snapshot was deleted and just before the collection, so the difference below
  // is the work of the collection alone.
  const size_t before = blobFilesIn(repo);
  ASSERT_GT(before, 0u);
  // Both backups have only just ended, and without --force the cooldown after a backup would
  // refuse the collection, as the next test shows.
  auto gc = w.Tarnel({"retention", "gc", "--repo", repo, "--force", "--safety-preset", "aggressive"});
  ASSERT_EQ(gc.code, 0) << gc.err;
  // Measured on disk, apart from anything the server or client reports, and then compared with the
  // number the client prints.
  const size_t removed = before - blobFilesIn(repo);
  EXPECT_GT(removed, 0u) << gc.out;
  EXPECT_EQ(LineAfter(gc.out, "Deleted blobs: "), std::to_string(removed)) << gc.out;
  EXPECT_NE(LineAfter(gc.out, "Reclaimed space: "), "0 bytes") << gc.out;
  // The kept source's blobs stay.
  EXPECT_GT(blobFilesIn(repo), 0u);
}

// What a user can wait out or mend is no server fault: the refusals of
// collection, retention and repositories answer with their own status,
// code and text (and how long to wait when known), never a bare 500; the
// client says when to try again.
TEST(HonestAnswersDoneWhen, RefusalsAreNot500) {
  World w;
  ASSERT_TRUE(w.StartServer());
  // One repository for each kind of refusal: the first has a fresh backup, the second a collection
  // but no backup, the third a lease held elsewhere.
  const std::string repo = w.path("repo"), idle = w.path("idle"), leased = w.path("leased");
  WriteText(w.path("src/a.txt"), "alpha\n");
  const int64_t id = w.MakeSource("docs", w.path("src"), repo);
  for (const auto& r : {idle, leased}) {
    std::filesystem::create_directories(r);
    w.Call("POST", "/api/v1/repositories", base::Json{{"path", r}, {"encrypt", false}}, 201);
  }
  // This backup serves two cases: having run, it sets off the collection cooldown, and its start
  // sets off the 30 s rule. Slow steps added between here and the last case could let that rule
  // lapse.
  base::Json run = w.Call("POST", "/api/v1/backup/run", base::Json{{"source_id", id}}, 202);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.SessionStatus(run.value("session_id", "")) == "completed"; },
                                       120s, base::testing::kApiPollStep));
  // A first collection of the idle repository, so that the next one is
  // within the interval between collections.
  w.Call("POST", "/api/v1/retention/gc", base::Json{{"repo_path", idle}}, 200);
  // Another machine's backup holds the third repository.
  const auto now = std::chrono::system_clock::now();
  auto stamp = [](std::chrono::system_clock::time_point t) {
    return base::Time::FromUnixMicro(
               std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count())
        .UTC()
        .FormatRFC3339();
  };
  // Written by hand in place of a second machine. An expiry 30 minutes ahead keeps the lease live
  // for the whole test, and the foreign device id keeps it from counting as this server's own.
  WriteText(ombrel::simple::MetaDir(leased) + "/leases/other-machine.json",
            base::JsonEncode(base::Json{{"device_id", "other-device"},
                                        {"hostname", "other"},
                                        {"pid", 4242},
                                        {"op", "backup"},
                                        {"started_at", stamp(now)},
                                        {"expires_at", stamp(now + std::chrono::minutes(30))}}));
  // A backend whose endpoint the address check refuses.
  base::Json backend = w.Call("POST", "/api/v1/cloud/backends",
                              base::Json{{"type", "s3"},
                                         {"name", "loop"},
                                         {"endpoint", "http://127.0.0.1:9"},
                                         {"bucket", "b"},
                                         {"access_key", "k"},
                                         {"secret_key", "s"}},
                              201);
  // The backend itself is accepted with 201; its loopback endpoint is refused when a repository is
  // registered on it, in the table below, which needs this id.
  ASSERT_TRUE(backend.is_object() && backend.contains("id")) << backend.dump();

  // The custom policy travels as a string that holds JSON, so a broken policy such as a lone brace
  // can be sent inside a request that is itself well formed.
  auto apply = [&](const std::string& custom) {
    return base::Json{{"source_id", id}, {"policy", "custom"}, {"custom", custom}};
  };
  // The cases share the state built above and run in order. The lease case sends force to show
  // that force does not override another machine's live lease.
  struct Case {
    const char* name;
    std::string method, path;
    base::Json body;
    int status;
    // An empty prefix matches any message, so the refused endpoint is judged by status and code,
    // and by not being the generic server error.
    std::string code, messagePrefix;
    bool retryAfter;  // Retry-After and retry_after_seconds present
  } cases[] = {
      {"cooldown after a backup", "POST", "/api/v1/retention/gc", base::Json{{"repo_path", repo}}, 409,
       "retention_refused", "GC cooldown active: last backup ", true},
      {"interval between collections", "POST", "/api/v1/retention/gc", base::Json{{"repo_path", idle}}, 409,
       "retention_refused", "GC interval protection: last GC was ", true},
      {"another machine's live lease", "POST", "/api/v1/retention/gc",
       base::Json{{"repo_path", leased}, {"force", true}}, 409, "retention_refused",
       "repository " + leased + " in use: backup lease of other-device (other) until ", false},
      {"custom policy null", "POST", "/api/v1/retention/apply", apply("null"), 400, "bad_request",
       "invalid custom retention config: ", false},
      {"custom policy a list", "POST", "/api/v1/retention/apply", apply("[]"), 400, "bad_request",
       "invalid custom retention config: ", false},
      {"custom policy cut short", "POST", "/api/v1/retention/apply", apply("{"), 400, "bad_request",
       "invalid custom retention config: ", false},
      {"custom policy out of range", "POST", "/api/v1/retention/apply", apply(R"({"keep_last":1e400})"), 400,
       "bad_request", "invalid custom retention config: ", false},
      {"a refused endpoint", "POST", "/api/v1/repositories",
       base::Json{{"backend_id", backend["id"]}, {"base_path", "r"}, {"encrypt", false}}, 400, "bad_request", "",
       false},
      {"the 30 s rule", "POST", "/api/v1/backup/run", base::Json{{"source_id", id}}, 429, "backup_too_recent",
       "Backup started too recently, please wait", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asks the server directly, since a refusal is the expected result and its status, body and
    // Retry-After are all compared.
    auto a = w.server().Call(c.method, c.path, &c.body);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->status, c.status) << a->body;
    ASSERT_TRUE(a->json.is_object()) << a->body;
    EXPECT_EQ(a->json["error"]["code"], c.code) << a->body;
    const std::string message = a->json["error"].value("message", "");
    EXPECT_TRUE(message.starts_with(c.messagePrefix)) << message;
    EXPECT_NE(message, "Internal server error");
    if (c.retryAfter) {
      ASSERT_FALSE(a->retryAfter.empty()) << a->body;
      // The wait is given twice, as header text and as a JSON number, and the two must agree: 12
      // in one means 12 in the other.
      EXPECT_EQ(a->json["error"]["retry_after_seconds"], std::stoll(a->retryAfter)) << a->body;
      EXPECT_GT(std::stoll(a->retryAfter), 0);
    } else {
      EXPECT_TRUE(a->retryAfter.empty()) << a->retryAfter;
    }
  }
  // The client says how long to wait.
  auto again = w.Tarnel({"backup", "--source", std::to_string(id)});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.starts_with("rate limited: too many requests, try again in ")) << again.err;
  EXPECT_TRUE(again.err.ends_with(" s\n")) << again.err;

  // Under the deletion lock, collection and retention are 423.
  w.Call("POST", "/api/v1/cross-repo/ransomware-lock", base::Json{{"locked", true}}, 200);
  // Both requests would otherwise pass their own checks: force lifts the interval since the
  // collection of the idle repository, and the policy is valid. What refuses them is then the
  // lock.
  for (const auto& [path, body] : std::vector<std::pair<std::string, base::Json>>{
           {"/api/v1/retention/gc", base::Json{{"repo_path", idle}, {"force", true}}},
           {"/api/v1/retention/apply", apply(R"({"keep_last":1})")}}) {
    auto a = w.server().Call("POST", path, &body);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->status, 423) << path << ": " << a->body;
    EXPECT_EQ(a->json["error"]["code"], "deletion_locked") << a->body;
    EXPECT_NE(a->json["error"].value("message", "").find("ransomware lock is active"), std::string::npos);
  }
  w.Call("POST", "/api/v1/cross-repo/ransomware-lock", base::Json{{"locked", false}}, 200);

  // Failed logins lock the account with the time left.
  base::Json wrong{{"password", "not-the-password"}};
  std::optional<fixtures::TarnelServer::Answer> locked;
  // Stops at the first 429, so the test does not fix after how many failures the lock comes, only
  // that 10 are enough.
  for (int i = 0; i < 10 && !locked; ++i) {
    auto a = w.server().Call("POST", "/api/v1/auth/login", &wrong);
    ASSERT_TRUE(a.ok());
    if (a->status == 429) locked = *a;
  }
  // Without this stop, a server that does not lock would lead to reading an empty optional below.
  ASSERT_TRUE(locked) << "no lock after 10 failed logins";
  EXPECT_EQ(locked->json["error"]["code"], "account_locked") << locked->body;
  ASSERT_FALSE(locked->retryAfter.empty());
  EXPECT_GT(std::stoll(locked->retryAfter), 0);
  EXPECT_EQ(locked->json["error"]["retry_after_seconds"], std::stoll(locked->retryAfter));
}

}  // namespace
}  // namespace tarnel::cli
