// The parser's refusals, help output and the configuration commands.
#include "pkg/cli/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "pkg/base/strings.h"
#include "pkg/base/testing/testing.h"
#include "pkg/cli/testing/cli_test_util.h"
#include "pkg/platform/process.h"

namespace tarnel::cli {
namespace {

using testing::FakeAPI;
using testing::Harness;

// Every refusal comes before any request: the fake must see none.
TEST(Root, ParserRefusalsAreOneLineMessages) {
  // One fake server outlives every case while each case gets its own Harness, so the check after
  // the loop covers the requests of all runs together.
  FakeAPI api;
  // The cases also fix the order of the checks. A bare "restore" lacks both its argument and its
  // flags, yet the argument count is what gets reported. "generate-note --source 0" passes the
  // required-flag check because the flag was given, and is then refused for its value. The
  // 20-digit source exceeds the int64 maximum of 9223372036854775807, so it is a range error, not
  // a syntax error.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"tarnel\""},
      {{"status", "--bogus"}, "unknown flag: --bogus"},
      {{"status", "--bogus=1"}, "unknown flag: --bogus"},
      {{"status", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"snapshots", "--limit"}, "flag needs an argument: --limit"},
      {{"snapshots", "--limit", "abc"},
       "invalid argument \"abc\" for \"--limit\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"snapshots", "--source", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--source\" flag: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"backup", "--wait=maybe"},
       "invalid argument \"maybe\" for \"--wait\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"restore"}, "accepts 1 arg(s), received 0"},
      {{"restore", "a", "b", "--source", "1", "--snapshot", "2"}, "accepts 1 arg(s), received 2"},
      {{"restore", "a.txt"}, "required flag(s) \"snapshot\", \"source\" not set"},
      {{"restore", "a.txt", "--snapshot", "5"}, "required flag(s) \"source\" not set"},
      {{"restore-task", "start"}, "required flag(s) \"dest\", \"snapshot\", \"source\" not set"},
      {{"restore-task", "get"}, "accepts 1 arg(s), received 0"},
      {{"restore-task", "cancel", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"init", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"history", "x"}, "required flag(s) \"source\" not set"},
      {{"keys", "import", "--repo", "/r"}, "required flag(s) \"from-file\" not set"},
      {{"generate-note"}, "required flag(s) \"source\" not set"},
      {{"generate-note", "--source", "0"}, "--source is required"},
      // A sub-command's name as an argument stays an argument.
      {{"history", "status"}, "required flag(s) \"source\" not set"},
  };
  for (const auto& c : cases) {
    Harness h;
    // Pointing the run at the fake means a request sent by mistake would be recorded there and
    // fail the final check.
    h.UseServer(api.port());
    auto r = h.Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    // The whole stream is compared, so usage text or a second line after the message would fail
    // the case.
    EXPECT_EQ(r.err, c.err + "\n") << base::JoinList(c.args);
    EXPECT_EQ(r.out, "") << base::JoinList(c.args);
  }
  EXPECT_TRUE(api.requests().empty());
}

// Covers how integers are read, through the query that reaches the server: 0x1f arrives as 31,
// 1_000 as 1000, and of a repeated flag the last value counts. The "-1" after --source is taken as
// its value, not as a shorthand flag, and behaves like no source at all.
TEST(Root, FlagValueForms) {
  FakeAPI api;
  api.Reply("GET", "/api/v1/snapshots", 200, R"({"items":[]})");
  // The single source, id 2, is what a run without a source ends up asking for, hence source_id=2
  // in those cases.
  api.Reply("GET", "/api/v1/sources", 200, R"([{"id":2,"name":"n"}])");
  struct Case {
    std::vector<std::string> args;
    // The expected query of the last request; empty marks a case that must be refused.
    std::string query;
  } cases[] = {
      // Without a source, each source's list is asked for.
      {{"snapshots", "--limit", "0"}, "limit=0&source_id=2"},
      {{"snapshots", "--limit=7", "--source", "-1"}, "limit=7&source_id=2"},
      {{"snapshots", "--source=0x1f"}, "limit=20&source_id=31"},
      {{"snapshots", "--source", "1_000"}, "limit=20&source_id=1000"},
      {{"snapshots", "--limit", "3", "--limit", "4"}, "limit=4&source_id=2"},
      {{"--limit", "5", "snapshots"}, ""},  // a command's flag before the command is no global flag
  };
  for (const auto& c : cases) {
    Harness h;
    h.UseServer(api.port());
    // The fake keeps the requests of earlier cases, so only the growth since this point belongs to
    // this run.
    const size_t before = api.requests().size();
    auto r = h.Run(c.args);
    if (c.query.empty()) {
      EXPECT_EQ(r.code, 1) << base::JoinList(c.args);
      EXPECT_EQ(r.err, "unknown flag: --limit\n");
      continue;
    }
    ASSERT_EQ(r.code, 0) << base::JoinList(c.args) << ": " << r.err;
    // Without a source the run first fetches the source list and then the snapshots of source 2,
    // making two requests; with an explicit source it makes just the one for snapshots.
    ASSERT_EQ(api.requests().size(), before + (c.query.find("source_id=2") != std::string::npos ? 2 : 1));
    // The snapshots request comes last in both forms, so the last query is the one to compare. A
    // limit of 20 in it is the default, seen where the case gives none.
    EXPECT_EQ(api.requests().back().query(), c.query) << base::JoinList(c.args);
  }
  // Global flags go anywhere, before or after the command.
  Harness h;
  // UseServer is not called on this harness, so the port and the TLS setting come from the
  // arguments. The two runs also cover both value forms, separate and after "=", and two spellings
  // of false.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--port", std::to_string(api.port()), "--tls=false", "snapshots"},
                                             {"snapshots", "--port=" + std::to_string(api.port()), "--tls=0"}}) {
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 0) << base::JoinList(args) << ": " << r.err;
  }
}

TEST(Root, HelpEndsWithStatusZero) {
  Harness h;
  // Besides the explicit help forms, the list holds commands that print help when run bare. An
  // extra word after "staging" still gives help and status 0, whereas an unknown word directly
  // under the root is an error.
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"--help"},
                                                                {"-h"},
                                                                {"help"},
                                                                {"staging"},
                                                                {"staging", "whatever"},
                                                                {"backup", "cancel", "-h"},
                                                                {"help", "restore-task", "start"},
                                                                {"keys"}}) {
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 0) << base::JoinList(args);
    EXPECT_EQ(r.err, "") << base::JoinList(args);
    EXPECT_NE(r.out.find("Usage:\n  tarnel"), std::string::npos) << base::JoinList(args) << r.out;
  }
  auto root = h.Run({});
  // The command list, sorted by name, 23 commands, completion and help.
  const std::string want =
      "Available Commands:\n"
      "  backup        Trigger a backup (fire-and-forget by default)\n"
      "  checkpoint    Create a backup checkpoint before major changes (waits for completion)\n"
      "  completion    Generate the autocompletion script for the specified shell\n"
      "  config        Manage CLI configuration\n";
  EXPECT_NE(root.out.find(want), std::string::npos) << root.out;
  size_t commands = 0;
  const size_t list = root.out.find("Available Commands:\n");
  // Counts the line breaks followed by a two-space indent, from the heading up to the blank line
  // before "Flags:". The first match is the break ending the heading itself, so the first command
  // is counted. Every indented line counts, so a description wrapped onto an indented second line
  // would raise the total.
  for (size_t p = root.out.find("\n  ", list); p < root.out.find("\n\nFlags:"); p = root.out.find("\n  ", p + 1)) {
    ++commands;
  }
  EXPECT_EQ(commands, 25u);
  auto start = h.Run({"restore-task", "start", "--help"});
  // The line break is part of the expected text, so rewrapping the long help means changing this
  // string too.
  EXPECT_NE(start.out.find("values below 1e12 are taken as\nseconds"), std::string::npos) << start.out;
  EXPECT_NE(start.out.find("      --snapshot int"), std::string::npos) << start.out;
  // Global flags are listed under their own heading in a sub-command's help, beginning with
  // --ca-file.
  EXPECT_NE(start.out.find("Global Flags:\n      --ca-file string"), std::string::npos) << start.out;
}

// Returns the permission bits without the file type: a regular file's 0100600 becomes 0600. The
// struct starts zeroed, so a path that cannot be read gives 0, which matches none of the expected
// modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The steps build on each other: all runs share one home folder, so each save starts from what the
// previous one left there.
TEST(Root, ConfigSaveWritesOnlyTheClientsFile) {
  Harness h;
  const std::string dir = h.home() + "/.tarnel-backup";
  auto none = h.Run({"config", "show"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out,
            "No configuration file found\nRun 'tarnel config save --token-file FILE --port PORT' to create one\n");

  EXPECT_EQ(h.Run({"config", "save"}).err, "--token or --token-file is required\n");
  // With "-" the token comes from standard input, and the saved file shows that just the first
  // line is taken.
  h.input = "abc\nignored\n";
  auto saved = h.Run({"config", "save", "--token-file", "-"});
  ASSERT_EQ(saved.code, 0) << saved.err;
  // A token as short as "abc" is masked completely; the longer ones below show their last four
  // characters after the stars.
  EXPECT_EQ(saved.out, "Configuration saved to ~/.tarnel-backup/cli.json\n  Port:  (auto-detected)\n  Token: ****\n");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/cli.json"), 0600u);
  // Compared byte for byte: two-space indent, the unset port kept as an empty string, and no final
  // newline.
  EXPECT_EQ(base::testing::ReadFileText(dir + "/cli.json"), "{\n  \"api_token\": \"abc\",\n  \"api_port\": \"\"\n}");

  // The server's mirror beside it is never touched, and not read once
  // cli.json exists.
  const std::string mirror = "{\"version\":2,\"api_token\":\"mirror\",\"sources\":[]}\n";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next run.
  std::ofstream(dir + "/config.json") << mirror;
  const std::string token(64, 't');
  auto again = h.Run({"config", "save", "--token", token + "wxyz", "--port", "9300"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Configuration saved to ~/.tarnel-backup/cli.json\n  Port:  9300\n  Token: ****wxyz\n");
  EXPECT_EQ(base::testing::ReadFileText(dir + "/config.json"), mirror);
  auto show = h.Run({"config", "show"});
  // The token ending in wxyz, not "mirror", shows that cli.json wins when both files exist.
  EXPECT_EQ(show.out, "Config file: " + dir + "/cli.json\nPort:  9300\nToken: ****wxyz\n");
  // A new token keeps the saved port.
  h.input = "newtoken\n";
  EXPECT_EQ(h.Run({"config", "save", "--token-file", "-"}).out,
            "Configuration saved to ~/.tarnel-backup/cli.json\n  Port:  9300\n  Token: ****oken\n");
  EXPECT_EQ(base::testing::ReadFileText(dir + "/config.json"), mirror);
}

TEST(Root, ConfigShowOfTheServersMirror) {
  Harness h;
  // The folder is made by hand because no save has run here and an ofstream does not create
  // folders.
  const std::string dir = h.home() + "/.tarnel-backup";
  ::mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/config.json") << R"({"version":2,"settings":{}})";
  // The 27 characters are the length of the expected sentence. A mirror without an api_token
  // counts as no configuration.
  EXPECT_EQ(h.Run({"config", "show"}).out.substr(0, 27), "No configuration file found");
  // Opening the file again truncates it, so this text replaces the first one. It has no port,
  // which is why the port is blank in the output.
  std::ofstream(dir + "/config.json") << R"({"version":2,"api_token":"abcdefgh"})";
  EXPECT_EQ(h.Run({"config", "show"}).out, "Config file: " + dir + "/config.json\nPort:  \nToken: ****efgh\n");
}

TEST(Root, SavingFailsWithoutAHomeFolderOrWhereTheFolderCannotBeMade) {
  Harness h;
  // Built by hand and passed straight to Main, so that every environment variable, the home
  // folder's included, reads as empty.
  Env e;
  std::ostringstream out, err;
  std::istringstream in;
  e.getenv = [](const std::string&) { return std::string(); };
  e.in = &in;
  e.out = &out;
  e.err = &err;
  e.sleep = [](base::Duration) {};
  e.nowMicros = [] { return int64_t{0}; };
  EXPECT_EQ(Main({"config", "save", "--token", "x"}, e), 1);
  EXPECT_EQ(err.str(), "cannot determine config path\n");

  // A regular file now has the folder's name, so opening anything beneath it fails with "not a
  // directory". The message names cli.json.tmp because that is the file the save opens.
  std::ofstream(h.home() + "/.tarnel-backup") << "a file in the folder's place";
  auto r = h.Run({"config", "save", "--token", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("write config: open " + h.home() + "/.tarnel-backup/cli.json.tmp: not a directory"))
      << r.err;
}

// The completion scripts come from the command tree; the bash one, run by
// bash, completes commands, sub-commands and flags.
TEST(Root, CompletionScripts) {
  Harness h;
  for (const std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = h.Run({"completion", shell});
    EXPECT_EQ(r.code, 0) << shell << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with("# " + shell + " completion for tarnel\n")) << r.out.substr(0, 80);
    EXPECT_NE(r.out.find("restore-task"), std::string::npos) << shell;
  }
  // Another shell gets the list of those there are, as any command group does.
  EXPECT_NE(h.Run({"completion", "tcsh"}).out.find("  powershell  Generate the autocompletion script for powershell"),
            std::string::npos);
  // The script is written in a block of its own, which closes the stream so that bash reads a
  // complete file.
  const std::string script = h.path("tarnel.bash");
  { std::ofstream(script) << h.Run({"completion", "bash"}).out; }
  // Runs the script's _tarnel function as bash would on a Tab press. `words` is split at spaces
  // into COMP_WORDS, and `cword` is the zero-based index of the word to complete: in "tarnel
  // resto", 1 is "resto". The result is the candidates joined by spaces.
  auto complete = [&](const std::string& words, int cword) {
    const std::string out = h.path("complete.out");
    // The output file is reused by every call, so it is truncated to drop the previous answer.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::SpawnOptions o;
    o.path = "/bin/bash";
    o.argv = {o.path,
              "--norc",
              "--noprofile",
              "-c",
              "source \"$1\"; COMP_WORDS=($2); COMP_CWORD=$3; _tarnel; echo \"${COMPREPLY[*]}\"",
              "bash",
              script,
              words,
              std::to_string(cword)};
    o.env = {"PATH=/usr/bin:/bin"};
    o.stdout_fd = fd;
    auto child = platform::Spawn(o);
    ::close(fd);
    EXPECT_TRUE(child.ok());
    // Waiting comes before the read, since the output is complete only once bash has exited.
    if (child.ok()) (void)(*child)->Wait();
    return std::string(base::TrimSpace(base::testing::ReadFileText(out)));
  };
  EXPECT_EQ(complete("tarnel resto", 1), "restore restore-task");
  // Only the sub-commands of restore-task are offered; "status" and "snapshots" also begin with
  // "s" but belong to the root.
  EXPECT_EQ(complete("tarnel restore-task s", 2), "start");
  EXPECT_EQ(complete("tarnel backup --wa", 2), "--wait");
  EXPECT_EQ(complete("tarnel restore-task start --sn", 3), "--snapshot");
  EXPECT_EQ(complete("tarnel init --re", 2), "--repo");
}

}  // namespace
}  // namespace tarnel::cli
