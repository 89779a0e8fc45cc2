// The generated Bash push script run as a user's agent would run it: with
// the system's bash, curl and python3, against a real server of the test
// build (source choice, pushes, a checkpoint) and against a small recording
// server where the request bodies and the server's answers matter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"
#include "pkg/integration/ai_files.h"
#include "pkg/integration/ai_templates.h"
#include "pkg/platform/process.h"
#include "tests/fixtures/tarnel_server.h"

namespace tarnel::integration {
namespace {

namespace fs = std::filesystem;
using httpclient::testing::HTTPResponse;

// Missing parent folders are made first, so a test can name home/.tarnel-backup/cli.json straight
// away. Binary mode writes the string by its length, so NUL bytes and line feeds reach the disk
// unchanged.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The code stays -1 when bash could not be run or did not exit by itself, so neither an expected 0
// nor an expected 1 can match it by accident.
struct ScriptRun {
  int code = -1;
  std::string output;
};

// Writes the script for apiBase into dir and runs it with args.
ScriptRun runScript(const std::string& dir, const std::string& apiBase, const std::string& caFile,
                    const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The server address and the CA file go into the generator, not onto the command line, so each
  // run writes its script anew for the server it is to reach.
  const auto t = GenerateWorkflowTemplates(apiBase, "en", caFile);
  const std::string script = dir + "/tarnel-push.sh";
  writeFile(script, t.PushScriptSh);
  // The first element is the program's own name, the second the script, and the rest become $1, $2
  // and so on. They stay separate elements, so quotes, spaces and line feeds in a file name need
  // no quoting here.
  std::vector<std::string> argv{"bash", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::RunCollect("/bin/bash", argv, env, std::chrono::seconds(240));
  // EXPECT records the failure but does not return, so the next line leaves with the default
  // result and the caller's check of the code fails as well.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return {};
  return {r->status.exited ? r->status.code : -1, r->output};
}

// A recording stand-in for the server: the answers are the test's, every
// request is kept.
class FakeAPI {
 public:
  using Answer =
      std::function<std::string(const std::string& method, const std::string& target, const base::Json& body)>;
  // The handler holds this, so the object has to stay at the address where it was built for as
  // long as the server runs.
  explicit FakeAPI(Answer answer)
      : answer_(std::move(answer)), server_([this](const std::string& raw) { return handle(raw); }) {}
  // The base ends in /api/v1, which is why the recorded targets and those in the tests' answers
  // begin with that prefix.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/v1"; }
  // One request as it came in. raw keeps the header lines for the token and Content-Type checks;
  // body keeps its default value when the request had no body or one that is not JSON.
  struct Seen {
    std::string method, target, raw;
    base::Json body;
  };
  // Returns a copy made under the lock, so a test can walk the list while the server may still be
  // adding to it.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  // Compares the whole target, query string included: the progress polls are found under
  // "/api/v1/backup/progress?source_id=7", not under the bare path. The matches keep their order
  // of arrival.
  std::vector<Seen> seenAt(const std::string& target) {
    std::vector<Seen> out;
    for (auto& s : seen()) {
      if (s.target == target) out.push_back(s);
    }
    return out;
  }

 private:
  std::string handle(const std::string& raw) {
    Seen s;
    s.raw = raw;
    // The request line is cut at its first two spaces. For "GET /api/v1/health HTTP/1.1" they are
    // at 3 and 18, so the method is the first 3 characters and the target the 14 from position 4.
    const size_t sp1 = raw.find(' '), sp2 = raw.find(' ', sp1 + 1);
    s.method = raw.substr(0, sp1);
    s.target = raw.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t at = raw.find("\r\n\r\n");
    // The body starts after the four bytes of the blank line; a request that ends there, such as a
    // plain GET, has nothing to parse.
    if (at != std::string::npos && at + 4 < raw.size()) {
      auto j = base::JsonParse(raw.substr(at + 4));
      if (j.ok()) s.body = *j;
    }
    {
      // The request is recorded before it is answered, so it is in the list by the time the script
      // can react. The lock ends before answer_ runs: an answer may call seen() without a
      // deadlock, but a counter it changes has to guard itself, as the atomic polls do.
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back(s);
    }
    return answer_(s.method, s.target, s.body);
  }
  Answer answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last so that it is built after the members handle() uses and destroyed before them;
  // in another order a request could reach a mutex or a list that does not exist.
  httpclient::testing::LoopbackServer server_;
};

std::string json200(const base::Json& j) { return HTTPResponse(200, j.dump()); }

// A temporary tree with home beside code/proj. The project lies one level below the source folder,
// so paths relative to the source start with "proj/" and differ from paths relative to the
// project.
struct Project {
  base::testing::TempDir tmp{"push-script"};
  std::string root() const { return tmp.path().string(); }
  std::string home() const { return root() + "/home"; }
  std::string src() const { return root() + "/code"; }
  std::string proj() const { return src() + "/proj"; }
  // HOME points into the temporary tree, so the settings files a test writes there are the ones
  // the script finds.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    return platform::WithEnv({"HOME=" + home(), "PATH=/usr/bin:/bin"}, extra);
  }
  Project() {
    fs::create_directories(home());
    fs::create_directories(proj());
  }
};

// The stand-in's answers for a project under /code of source 7.
FakeAPI::Answer sourcesAnswer(
    const Project& p,
    std::function<std::string(const std::string&, const std::string&, const base::Json&)> rest = nullptr) {
  // The project is captured by reference and has to outlive the FakeAPI, so the tests declare it
  // first. Health and sources are answered here, before rest is asked, so a test's own answers see
  // only the other targets.
  return [&p, rest](const std::string& m, const std::string& t, const base::Json& b) {
    if (t == "/api/v1/health") return json200({{"status", "ok"}});
    if (t == "/api/v1/sources") {
      // Both folders hold the project, and the shorter one comes first, so taking the first match
      // would give 3 in place of 7. The slash at the end of the second path must not disturb the
      // comparison.
      return json200(base::Json::array({{{"id", 3}, {"path", p.root()}}, {{"id", 7}, {"path", p.src() + "/"}}}));
    }
    if (rest) return rest(m, t, b);
    // The answer to a push when a test brings none of its own; 2048 bytes are what the script
    // prints as "2.0 KB".
    return json200({{"file_count", 2}, {"total_size", 2048}, {"session_id", "sess-1"}});
  };
}

TEST(PushScript, BodyNamesFilesFromTheSourceFolder) {
  Project p;
  FakeAPI api(sourcesAnswer(p));
  writeFile(p.proj() + "/src/a.ts", "let a = 1;\n");
  // The length is given because the text starts with a NUL, which would otherwise end it at once.
  writeFile(p.proj() + "/b.bin", std::string("\0\x01\xff", 3));
  // This file is not created: a path that was given but does not exist has to be sent as a
  // deletion.
  const std::string gone = p.proj() + "/deleted.ts";
  auto r = runScript(p.root(), api.base(), "",
                     {p.proj(), "feat: two files", p.proj() + "/src/a.ts", p.proj() + "/b.bin", gone}, p.env());
  ASSERT_EQ(r.code, 0) << r.output;
  // The 2 is the server's file_count, not the number of entries sent, which is 3 with the
  // deletion.
  EXPECT_NE(r.output.find("Pushed 2 file(s), 2.0 KB, session sess-1"), std::string::npos) << r.output;
  auto pushes = api.seenAt("/api/v1/staging/push-ai");
  ASSERT_EQ(pushes.size(), 1u);
  const base::Json& b = pushes[0].body;
  // The longest source path that holds the project wins (7, not 3).
  EXPECT_EQ(b["source_id"], 7);
  EXPECT_EQ(b["message"], "feat: two files");
  ASSERT_EQ(b["files"].size(), 3u);
  // Relative to source 7's folder. Had source 3 been chosen, the path would be
  // "code/proj/src/a.ts".
  EXPECT_EQ(b["files"][0]["rel_path"], "proj/src/a.ts");
  EXPECT_EQ(b["files"][0]["action"], "modify");
  EXPECT_EQ(b["files"][0]["size"], 11);
  EXPECT_EQ(b["files"][0]["content"], base::Base64Encode(base::AsBytes("let a = 1;\n")));
  struct stat st {};
  ASSERT_EQ(::stat((p.proj() + "/src/a.ts").c_str(), &st), 0);
  // Microseconds since the epoch, with the rest of the nanoseconds cut off: 1 s and 500000999 ns
  // give 1500000. The tolerance of 2 below leaves room for rounding in the script.
  const int64_t micros = int64_t{st.st_mtim.tv_sec} * 1000000 + st.st_mtim.tv_nsec / 1000;
  EXPECT_NEAR(b["files"][0]["mtime"].get<double>(), static_cast<double>(micros), 2.0);
  // The bytes 00 01 FF split into the 6-bit values 0, 0, 7 and 63, which Base64 writes as A, A, H
  // and /. A script that read the file as text would not get this.
  EXPECT_EQ(b["files"][1]["content"], "AAH/");
  // Compares the whole object, so a deletion must carry no size, mtime or content.
  EXPECT_EQ(b["files"][2], (base::Json{{"rel_path", "proj/deleted.ts"}, {"action", "delete"}}));
  EXPECT_NE(pushes[0].raw.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
  // No token known: no token header.
  EXPECT_EQ(pushes[0].raw.find("X-Tarnel-Token"), std::string::npos);
}

TEST(PushScript, TokenComesFromTheEnvironmentOrTheSettingsFiles) {
  struct Row {
    const char* name;
    std::string cli, config, env;
    std::string want;  // "" = no header
  } rows[] = {
      {"cli.json", R"({"api_token":"from-cli"})", R"({"api_token":"from-config"})", "", "from-cli"},
      {"config.json alone", "", R"({"api_token":"from-config"})", "", "from-config"},
      {"TARNEL_TOKEN first", R"({"api_token":"from-cli"})", "", "from-env", "from-env"},
      {"cli.json without a token hides config.json", R"({"api_port":9275})", R"({"api_token":"x"})", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new home for each row, so no settings file of an earlier row can supply the token.
    Project p;
    // An empty text means that the file does not exist, which differs from a file without a token:
    // the last row expects no header because cli.json is there.
    if (!row.cli.empty()) writeFile(p.home() + "/.tarnel-backup/cli.json", row.cli);
    if (!row.config.empty()) writeFile(p.home() + "/.tarnel-backup/config.json", row.config);
    FakeAPI api(sourcesAnswer(p));
    writeFile(p.proj() + "/x.txt", "x");
    auto r = runScript(
        p.root(), api.base(), "", {p.proj(), "chore: x", p.proj() + "/x.txt"},
        p.env(row.env.empty() ? std::vector<std::string>{} : std::vector<std::string>{"TARNEL_TOKEN=" + row.env}));
    ASSERT_EQ(r.code, 0) << r.output;
    // Checks each recorded request, the health and source lookups as well as the push. The line
    // end in the search makes the whole value match, not just its beginning.
    for (const auto& s : api.seen()) {
      const bool has = s.raw.find("X-Tarnel-Token: " + row.want + "\r\n") != std::string::npos;
      if (row.want.empty()) {
        EXPECT_EQ(s.raw.find("X-Tarnel-Token"), std::string::npos) << s.target;
      } else {
        EXPECT_TRUE(has) << s.target << "\n" << s.raw;
      }
    }
  }
}

TEST(PushScript, LimitsRefuseBeforeAnythingIsSent) {
  Project p;
  FakeAPI api(sourcesAnswer(p));
  // truncate extends the empty file without writing data, so hundreds of MiB take hardly any disk
  // space or time. The failure is an EXPECT because ASSERT cannot be used in a lambda that returns
  // a value.
  auto sparse = [&](const std::string& name, off_t size) {
    const std::string path = p.proj() + "/" + name;
    writeFile(path, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  };
  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::string error;
  };
  std::vector<std::string> many;
  // f0 to f500 make 501 paths, one over the limit. None of them is created, so the count has to be
  // refused whether or not the files exist.
  for (int i = 0; i < 501; ++i) many.push_back(p.proj() + "/f" + std::to_string(i));
  std::vector<std::string> total;
  // 11 files of 50 MiB are 550 MiB. Each is exactly at the limit for one file, so only the sum is
  // too large.
  for (int i = 0; i < 11; ++i) total.push_back(sparse("big" + std::to_string(i), 50 << 20));
  Row rows[] = {
      {"501 files", many, "501 files given; at most 500 per push"},
      {"one file over 50 MiB", {sparse("huge", (50 << 20) + 1)}, "is larger than 50 MiB"},
      {"over 500 MiB in all", total, "the files add up to more than 500 MiB"},
      {"outside the project", {p.src() + "/other.txt"}, "is outside the project folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{p.proj(), "chore: limits"};
    args.insert(args.end(), row.files.begin(), row.files.end());
    auto r = runScript(p.root(), api.base(), "", args, p.env());
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find(row.error), std::string::npos) << r.output;
  }
  // Only the push is ruled out; the script may have asked for health or sources before it refused.
  EXPECT_TRUE(api.seenAt("/api/v1/staging/push-ai").empty());
  // A message over 1000 characters and a missing message are refused too.
  EXPECT_EQ(runScript(p.root(), api.base(), "", {p.proj(), std::string(1001, 'm'), p.proj() + "/x"}, p.env()).code, 1);
}

TEST(PushScript, CheckpointPollsUntilComplete) {
  Project p;
  // Declared before the FakeAPI whose answer refers to it, so it outlives the server.
  std::atomic<int> polls{0};
  FakeAPI api(sourcesAnswer(p, [&](const std::string&, const std::string& t, const base::Json&) {
    // Another source's backup runs: the checkpoint still starts its own.
    if (t == "/api/v1/backup/state") return json200({{"state", "running"}});
    if (t == "/api/v1/backup/run") return HTTPResponse(202, R"({"session_id":"cp-1","status":"started"})");
    if (t.starts_with("/api/v1/backup/progress")) {
      // An earlier run's record first, then this run's phases.
      const int n = polls++;
      if (n == 0) return HTTPResponse(200, "null");  // the look before the run
      if (n == 1) return json200({{"session_id", "older"}, {"phase", "complete"}});
      if (n == 2) return json200({{"session_id", "cp-1"}, {"phase", "scanning"}});
      return json200({{"session_id", "cp-1"}, {"phase", "complete"}});
    }
    return HTTPResponse(404, "{}");
  }));
  auto r = runScript(p.root(), api.base(), "", {"--checkpoint", p.proj()}, p.env());
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("running: scanning"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("CHECKPOINT OK"), std::string::npos) << r.output;
  // Exactly four: one look before the run and three after it, the last of which ends the loop.
  EXPECT_EQ(polls.load(), 4);
  auto runs = api.seenAt("/api/v1/backup/run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].body["source_id"], 7);
  // The default message, used when the call gives only the project.
  EXPECT_EQ(runs[0].body["message"], "checkpoint: pre-change backup");
  EXPECT_EQ(api.seenAt("/api/v1/backup/progress?source_id=7").size(), 4u);
}

// A run that ended between two polls has no progress record any more: its
// session tells the outcome.
TEST(PushScript, CheckpointReadsTheSessionOnceProgressIsGone) {
  struct Row {
    const char* session;
    int code;
    const char* line;
  } rows[] = {{"completed", 0, "CHECKPOINT OK"},
              {"failed", 1, "CHECKPOINT FAILED: repository unreachable"},
              {"partial", 1, "CHECKPOINT FAILED: the backup ended partial"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.session);
    Project p;
    FakeAPI api(sourcesAnswer(p, [&](const std::string&, const std::string& t, const base::Json&) {
      if (t == "/api/v1/backup/state") return json200({{"state", "idle"}});
      if (t == "/api/v1/backup/run") return HTTPResponse(202, R"({"session_id":"cp-3"})");
      if (t == "/api/v1/sessions/cp-3") {
        return json200({{"id", "cp-3"}, {"status", row.session}, {"error_message", "repository unreachable"}});
      }
      // Progress is null before and after the start, so the outcome can come only from the session
      // cp-3 named in the run's answer.
      return HTTPResponse(200, "null");
    }));
    auto r = runScript(p.root(), api.base(), "", {"--checkpoint", p.proj(), "before refactor"}, p.env());
    EXPECT_EQ(r.code, row.code) << r.output;
    EXPECT_NE(r.output.find(row.line), std::string::npos) << r.output;
    // A message given after the project replaces the default one.
    EXPECT_EQ(api.seenAt("/api/v1/backup/run")[0].body["message"], "before refactor");
  }
}

// This source's own backup runs: the checkpoint waits for it and starts
// none of its own.
TEST(PushScript, CheckpointWaitsForTheSourcesRunningBackup) {
  Project p;
  std::atomic<int> polls{0};
  FakeAPI api(sourcesAnswer(p, [&](const std::string&, const std::string& t, const base::Json&) {
    if (t == "/api/v1/backup/state") return json200({{"state", "running"}});
    if (t == "/api/v1/sessions/run-9") return json200({{"id", "run-9"}, {"status", "completed"}});
    if (t.starts_with("/api/v1/backup/progress")) {
      // Polls 0 and 1 show run-9 at work and later ones show nothing, so the script has to
      // remember that session's id and ask for its outcome.
      if (polls++ < 2) return json200({{"session_id", "run-9"}, {"phase", "chunking"}});
      return HTTPResponse(200, "null");
    }
    return HTTPResponse(500, "{}");
  }));
  auto r = runScript(p.root(), api.base(), "", {"--checkpoint", p.proj()}, p.env());
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("A backup is already running; waiting for it."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("CHECKPOINT OK"), std::string::npos) << r.output;
  // The main point of the test: a second run must not be requested while this source's own is
  // under way.
  EXPECT_TRUE(api.seenAt("/api/v1/backup/run").empty());
}

TEST(PushScript, CheckpointFailureAndUnreachableServer) {
  Project p;
  FakeAPI api(sourcesAnswer(p, [&](const std::string&, const std::string& t, const base::Json&) {
    if (t == "/api/v1/backup/state") return json200({{"state", "idle"}});
    if (t == "/api/v1/backup/run") return HTTPResponse(202, R"({"session_id":"cp-2"})");
    // Stands for all other targets, so the look before the run gets this record too; with the
    // state idle the script still has to start its run and report the error afterwards.
    return json200({{"session_id", "cp-2"}, {"phase", "error"}, {"error", "disk full"}});
  }));
  // No --checkpoint here: a project and a message without files ask for a checkpoint too.
  auto r = runScript(p.root(), api.base(), "", {p.proj(), "before refactor"}, p.env());
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("CHECKPOINT FAILED: disk full"), std::string::npos) << r.output;

  // Port 1 on the loopback address normally has no listener, so the connection is refused at once
  // and no time limit has to pass.
  auto down = runScript(p.root(), "http://127.0.0.1:1/api/v1", "", {p.proj(), "x", p.proj() + "/a"}, p.env());
  EXPECT_EQ(down.code, 1);
  EXPECT_NE(down.output.find("unreachable at http://127.0.0.1:1/api/v1"), std::string::npos) << down.output;
}

// Against the real server: the source is chosen by its folder, odd names
// are pushed as they are and run nothing, and a checkpoint completes.
TEST(PushScript, RealServer) {
  Project p;
  // The server keeps its data in the folder under HOME where the script looks for its settings, so
  // both work from the same files.
  auto server = fixtures::StartTarnelServer(TARNEL_SERVER_PATH, p.home(), p.home() + "/.tarnel-backup");
  ASSERT_TRUE(server.ok()) << server.error().message();
  // Sends a body, checks the status and hands back the parsed answer. An unexpected status is
  // recorded but does not stop the test; a call that fails outright gives an empty value.
  auto call = [&](const std::string& m, const std::string& path, const base::Json& body, int want) {
    auto a = (*server)->Call(m, path, &body);
    EXPECT_TRUE(a.ok());
    if (!a.ok()) return base::Json();
    EXPECT_EQ(a->status, want) << path << ": " << a->body;
    return a->json;
  };
  const std::string repo = p.root() + "/repo";
  fs::create_directories(repo);
  // The repository comes first because the sources created below name it in repo_paths.
  call("POST", "/api/v1/repositories", {{"path", repo}, {"encrypt", false}}, 201);
  const std::string other = p.root() + "/other";
  fs::create_directories(other);
  writeFile(other + "/keep.txt", "keep\n");
  writeFile(p.proj() + "/seed.txt", "seed\n");
  auto made = [&](const std::string& name, const std::string& folder) {
    base::Json j = call("POST", "/api/v1/sources",
                        {{"name", name},
                         {"path", folder},
                         {"repo_paths", base::Json::array({repo})},
                         {"schedule", "manual"},
                         {"enabled", true}},
                        201);
    // Accepts the new source either under "source" or as the answer itself. A missing id becomes
    // 0, which the ASSERT_GT checks below catch.
    const base::Json& s = j.contains("source") ? j["source"] : j;
    return s.value("id", int64_t{0});
  };
  const int64_t codeID = made("code", p.src());
  const int64_t otherID = made("other", other);
  ASSERT_GT(codeID, 0);
  ASSERT_GT(otherID, 0);

  const std::string api = "https://127.0.0.1:" + std::to_string((*server)->port()) + "/api/v1";
  const std::string ca = p.home() + "/.tarnel-backup/certs/ca.crt";
  ASSERT_TRUE(fs::exists(ca));

  // Odd names: quotes, a command substitution and a line feed.
  const std::string pwned = "pwned-" + base::NewUUID();
  const std::string odd = p.proj() + "/a\"b'c $(touch " + pwned + ").txt";
  const std::string feed = p.proj() + "/line\nfeed.txt";
  writeFile(odd, "odd\n");
  writeFile(feed, "feed\n");
  auto push = runScript(p.root(), api, ca, {p.proj(), "feat: odd names", odd, feed}, p.env());
  ASSERT_EQ(push.code, 0) << push.output;
  // A relative touch leaves its file in the folder it runs in, so both the test's working
  // directory and the project are searched.
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_FALSE(fs::exists(p.proj() + "/" + pwned));
  const std::string prefix = "session ";
  // The last "session " is taken because the id stands at the end of the output, and the text is
  // cut at the line feed: "session abc\n" gives "abc".
  const size_t at = push.output.rfind(prefix);
  ASSERT_NE(at, std::string::npos) << push.output;
  std::string session = push.output.substr(at + prefix.size());
  session = session.substr(0, session.find('\n'));
  EXPECT_NE(push.output.find("Pushed 2 file(s)"), std::string::npos) << push.output;
  // Asks the server rather than the script: the push has to be staged under the code source with
  // both odd names counted.
  auto staged = (*server)->Call("GET", "/api/v1/staging/session?id=" + session);
  ASSERT_TRUE(staged.ok());
  EXPECT_EQ(staged->status, 200) << staged->body;
  EXPECT_EQ(staged->json["source_id"], codeID);
  EXPECT_EQ(staged->json["file_count"], 2);

  // No source holds the folder: the list of sources, exit 1.
  const std::string nowhere = p.root() + "/nowhere";
  fs::create_directories(nowhere);
  auto none = runScript(p.root(), api, ca, {nowhere, "x", nowhere + "/a"}, p.env());
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.output.find("id=" + std::to_string(codeID) + " path=" + p.src()), std::string::npos) << none.output;
  EXPECT_NE(none.output.find("id=" + std::to_string(otherID) + " path=" + other), std::string::npos) << none.output;

  // A checkpoint of the source whose folder is the project itself.
  auto cp = runScript(p.root(), api, ca, {"--checkpoint", other}, p.env());
  EXPECT_EQ(cp.code, 0) << cp.output;
  EXPECT_NE(cp.output.find("CHECKPOINT OK"), std::string::npos) << cp.output;
}

}  // namespace
}  // namespace tarnel::integration
