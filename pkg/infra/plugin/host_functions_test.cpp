// The host functions: path expansion and the environment filter, file
// confinement, the address guard on literals, HTTP against a local server
// with a policy that admits exactly that server, and commands.
#include "pkg/infra/plugin/host_functions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/httpclient/address_class.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"
#include "pkg/infra/plugin/testing/plugin_test_util.h"

namespace tarnel::plugin {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using base::testing::CaptureLog;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// Each test builds its own host object through NewHostFunctions, points it at temporary folders,
// scoped environment variables or loopback servers, and checks both the results and the error
// texts a plugin would see. The tables pair an input with its expected outcome, and the steps
// after a table cover effects that a table cannot show, such as a file left untouched or a socket
// nobody connected to. The scoped variables are set before the calls that read them and stay set
// until their test ends, so the order of declarations matters. The tests run real programs (`git`,
// `sh`, `env`) and read `/proc`, so they need a Linux-like machine.
std::string bytesText(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Pins the differences between the spellings. `%NAME%` stays as written when the variable is unset
// or sensitive, while a sensitive `$NAME` becomes empty, so `/p/$MY_TOKEN/x` gives `/p//x`. An
// input that had a `%` expansion keeps its `$` part: `%APPDATA%/$HOME` gives `/data/app/$HOME`.
TEST(PluginHost, ResolveEnvPathTable) {
  TempDir home("plugin-home");
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv app("APPDATA", "/data/app");
  ScopedEnv tok("MY_TOKEN", "s3cret");
  ScopedEnv unset("TARNEL_TEST_UNSET_VAR", nullptr);
  auto host = NewHostFunctions(HostOptions{});
  const std::string hp = home.path().string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"%APPDATA%\\.minecraft", "/data/app\\.minecraft"},
      {"%TARNEL_TEST_UNSET_VAR%\\.minecraft", "%TARNEL_TEST_UNSET_VAR%\\.minecraft"},
      {"%%A", "%%A"},
      {"~", hp},
      {"~/Documents", hp + "/Documents"},
      {"/a/${HOME}/b", "/a/" + hp + "/b"},
      {"%APPDATA%/$HOME", "/data/app/$HOME"},
      {"%MY_TOKEN%/x", "%MY_TOKEN%/x"},
      {"/p/$MY_TOKEN/x", "/p//x"},
      {"/p/${MY_TOKEN}", "/p/"},
      {"/plain/path", "/plain/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(host->ResolveEnvPath(c.in), c.want) << c.in;
  // Empty parts are dropped and `..` is folded by text alone: `a`, an empty part and `b/../c` give
  // `a/b/../c`, then `a/c`. None of these folders has to exist.
  EXPECT_EQ(host->JoinPath({"a", "", "b/../c"}), "a/c");
  EXPECT_EQ(host->JoinPath({"/x//", "y/."}), "/x/y");
  // No parts, or only empty ones, give an empty string and not `.`, so a caller can tell that
  // nothing was joined.
  EXPECT_EQ(host->JoinPath({}), "");
  EXPECT_EQ(host->JoinPath({"", ""}), "");
}

// The three names are refused for different reasons: TOKEN inside the name, KEY found only after
// upper-casing `my_key_file`, and the prefix AWS_. A refused read looks like an unset variable to
// the caller; only the log tells them apart.
TEST(PluginHost, GetEnvFiltersSensitiveNames) {
  ScopedEnv a("MY_API_TOKEN", "t");
  ScopedEnv b("my_key_file", "k");
  ScopedEnv c("AWS_REGION", "eu");
  ScopedEnv d("PLUGIN_TEST_PLAIN", "plain");
  auto host = NewHostFunctions(HostOptions{});
  CaptureLog log;
  for (const char* name : {"MY_API_TOKEN", "my_key_file", "AWS_REGION"}) {
    EXPECT_EQ(host->GetEnv(name), "") << name;
  }
  EXPECT_EQ(log.Count("plugin host: blocked read of sensitive env var"), 3u);
  EXPECT_EQ(host->GetEnv("PLUGIN_TEST_PLAIN"), "plain");
  EXPECT_EQ(host->GetEnv("PATH"), std::getenv("PATH"));
  // The count is still three after two permitted reads, which shows that a permitted read writes
  // no such log line.
  EXPECT_EQ(log.Count("blocked read"), 3u);
}

// Refusal has to follow the real location of a file, not its spelling, so the same key file is
// tried directly and through a link in the home folder. The files under `data/keys` and
// `.tarnel/plugins` do exist, so those errors cannot come from a missing file.
TEST(PluginHost, FileConfinementTable) {
  TempDir root("plugin-confine");
  const fs::path home = root.path() / "home";
  const fs::path data = root.path() / "data";
  fs::create_directories(home / ".tarnel" / "plugins" / "other");
  fs::create_directories(home / ".tarnel-backup");
  fs::create_directories(data / "keys");
  testing::WriteText(data / "keys" / "mk", "secret key");
  testing::WriteText(home / "notes.txt", "hello");
  testing::WriteText(home / ".tarnel" / "plugins" / "other" / "main.js", "x");
  fs::create_symlink(data / "keys", home / "link-to-keys");
  // The variable and the `home` option name the same folder, so `~` leads into the temporary tree
  // whichever of the two is consulted.
  ScopedEnv h("HOME", home.c_str());
  auto host = NewHostFunctions(HostOptions{.dataDir = data.string(), .home = home.string()});

  struct Case {
    std::string path;
    std::string wantError;  // empty: allowed
  } cases[] = {
      {(data / "keys" / "mk").string(), "plugin host: path not allowed: "},
      {(home / "link-to-keys" / "mk").string(), "plugin host: path not allowed: "},
      {"/proc/self/environ", "plugin host: path not allowed: /proc/self/environ"},
      {"/sys/kernel/hostname", "plugin host: path not allowed: "},
      {"~/.tarnel-backup/config.json", "plugin host: path not allowed: "},
      {"~/.tarnel/plugins/other/main.js", "plugin host: path not allowed: "},
      {"relative/notes.txt", "plugin host: path must be absolute: relative/notes.txt"},
      {"~/notes.txt", ""},
  };
  for (const auto& c : cases) {
    // Three calls are held to one rule: where ReadFile is refused, Stat must fail too and Exists
    // must say false, so a plugin cannot learn from them that a confined file is there.
    auto got = host->ReadFile(bg, c.path);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
      EXPECT_EQ(bytesText(*got), "hello");
      EXPECT_TRUE(host->Exists(bg, c.path));
    } else {
      ASSERT_FALSE(got.ok()) << c.path;
      // A search from position 0 that returns 0 is a prefix test, so a row may leave off the path,
      // which varies with the temporary folder.
      EXPECT_EQ(got.error().message().rfind(c.wantError, 0), 0u) << got.error().message();
      EXPECT_FALSE(host->Exists(bg, c.path)) << c.path;
      EXPECT_FALSE(host->Stat(bg, c.path).ok()) << c.path;
    }
  }
  // A write into the data directory through a link, or over a planted link.
  auto st = host->WriteFile(bg, (home / "link-to-keys" / "new").string(), base::ByteView(), 0644);
  EXPECT_NE(st.message().find("path not allowed"), std::string::npos) << st.message();
  // Here the link and its target both lie in the permitted home folder, so confinement alone would
  // not refuse the write. The final element being a link is enough, and reading `notes.txt`
  // afterwards proves that the empty write did not truncate it.
  fs::create_symlink(home / "notes.txt", home / "planted");
  st = host->WriteFile(bg, (home / "planted").string(), base::ByteView(), 0644);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(testing::ReadText(home / "notes.txt"), "hello");
  // Missing folders are made.
  const std::string text = "made";
  ASSERT_TRUE(host->WriteFile(bg, (home / "a" / "b" / "c.txt").string(),
                              base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600)
                  .ok());
  EXPECT_EQ(testing::ReadText(home / "a" / "b" / "c.txt"), "made");
  // Compares the whole permission set, so a mode argument that was ignored in favour of a wider
  // default would fail here.
  EXPECT_EQ(fs::status(home / "a" / "b" / "c.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Files over 64 MiB are refused (a sparse file costs no disk).
  {
    int fd = ::open((home / "big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 65 MiB is 68157440 bytes, just over the limit of 67108864, so the size has to be checked
    // against the file's length and not its disk use.
    ASSERT_EQ(::ftruncate(fd, 65 * 1024 * 1024), 0);
    ::close(fd);
  }
  auto big = host->ReadFile(bg, (home / "big").string());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "plugin host: file too large: " + (home / "big").string());
  // Folder listing and stat.
  auto entries = host->ReadDir(bg, (home / "a").string());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  // The size of a folder depends on the file system, so the expected entry borrows the actual
  // value and only the name and the folder flag are really compared.
  EXPECT_EQ((*entries)[0], (DirEntry{"b", true, (*entries)[0].Size}));
  auto missing = host->ReadDir(bg, (home / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("plugin host read dir: ", 0), 0u);
  auto fi = host->Stat(bg, (home / "notes.txt").string());
  ASSERT_TRUE(fi.ok());
  EXPECT_EQ(fi->Name, "notes.txt");
  EXPECT_EQ(fi->Size, 5);
}

TEST(PluginHost, AddressGuardTable) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"http://localhost/", false},
      {"http://localhost./", false},
      {"http://app.localhost/", false},
      {"http://127.0.0.1/", false},
      {"http://10.0.0.5/", false},
      {"http://169.254.1.1/", false},
      {"http://[::ffff:192.168.1.1]/", false},
      {"http://[::1]/", false},
      {"http://[::]/", false},
      {"ftp://8.8.8.8/", false},
      {"http://100.64.0.1/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[64:ff9b::7f00:1]/", false},
      {"http://[2002:7f00:1::]/", false},
      {"http://192.0.2.1/", false},
      {"http://0.1.2.3/", false},
      {"http://192.0.0.8/", false},
      {"http://198.18.0.1/", false},
      {"http://198.51.100.7/", false},
      {"http://203.0.113.9/", false},
      {"http://240.0.0.1/", false},
      {"http://224.0.0.1/", false},
      {"http://[2001:db8::1]/", false},
      {"http://[2001::1]/", false},
      {"http://[100::1]/", false},
      {"http://[fec0::1]/", false},
      {"http://[fd00::1]/", false},
      {"http://[fe80::1]/", false},
      {"not a url", false},
      {"http://8.8.8.8/", true},
      {"https://1.1.1.1:8443/x", true},
      {"http://[2606:4700::1111]/", true},
      {"http://[64:ff9b::808:808]/", true},
  };
  auto publicOnly = [](const std::string& ip, int) { return httpclient::IsPublicAddress(ip); };
  for (const auto& c : cases) {
    auto got = CheckPluginURL(c.url, publicOnly);
    EXPECT_EQ(got.ok(), c.allowed) << c.url;
  }
  // With no policy set, the default must refuse loopback as well. The exact message separates a
  // refusal by the guard from a failed connection, which port 1 would probably give too.
  auto host = NewHostFunctions(HostOptions{});
  auto refused = host->HTTPRequest(bg, HTTPRequest{.URL = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "plugin host: URL not allowed: http://127.0.0.1:1/");
}

TEST(PluginHost, HTTPAgainstALocalServer) {
  httpclient::testing::LoopbackServer server([](const std::string& req) {
    if (req.find("GET /missing") == 0) return httpclient::testing::HTTPResponse(404, "none");
    if (req.find("GET /huge") == 0) return httpclient::testing::HTTPResponse(200, std::string(20 << 20, 'z'));
    return httpclient::testing::HTTPResponse(200, "hello", "x-custom-thing: v1\r\n");
  });
  // A listener on 127.0.0.2 that must never see a connection.
  int trapPort = 0;
  // The listener gives the redirect a target that would accept a connection. Without it, a
  // followed redirect would merely fail to connect and the test could not tell the difference.
  const int trap = testing::ListenOn("127.0.0.2", &trapPort);
  ASSERT_GE(trap, 0);
  httpclient::testing::LoopbackServer redirector(
      httpclient::testing::HTTPResponse(302, "", "Location: http://127.0.0.2:" + std::to_string(trapPort) + "/\r\n"));
  const int port = server.port();
  const int rport = redirector.port();
  auto host = NewHostFunctions(HostOptions{.addressAllowed = [port, rport](const std::string& ip, int p) {
    return ip == "127.0.0.1" && (p == port || p == rport);
  }});

  auto ok = host->HTTPRequest(
      bg, HTTPRequest{.Method = "POST", .URL = server.url("/x"), .Headers = {{"x-my-header", "1"}}, .Body = "payload"});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->StatusCode, 200);
  EXPECT_EQ(ok->Body, "hello");
  // The server sends `x-custom-thing` in lower case, so this also pins that header names reach the
  // plugin with each word capitalised. The request header below is treated the same way on its way
  // out.
  EXPECT_EQ(ok->Headers["X-Custom-Thing"], "v1");
  const auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().find("X-My-Header: 1"), std::string::npos) << reqs.back();
  EXPECT_NE(reqs.back().find("payload"), std::string::npos);

  // An HTTP error status is an ordinary answer: the call succeeds and the plugin reads the 404
  // itself.
  auto notFound = host->HTTPRequest(bg, HTTPRequest{.URL = server.url("/missing")});
  ASSERT_TRUE(notFound.ok());
  EXPECT_EQ(notFound->StatusCode, 404);

  auto huge = host->HTTPRequest(bg, HTTPRequest{.URL = server.url("/huge")});
  ASSERT_TRUE(huge.ok()) << huge.error().message();
  // The server sends 20971520 bytes and the plugin gets the first 10485760.
  EXPECT_EQ(huge->Body.size(), size_t{10} << 20) << "the body is cut at 10 MiB without an error";

  // The first hop is admitted and answers, so the failure comes from checking the redirect's
  // target, and it is reported as a failed request and not as a refused URL.
  auto redirected = host->HTTPRequest(bg, HTTPRequest{.URL = redirector.url("/start")});
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error().message().rfind("plugin host http do: ", 0), 0u) << redirected.error().message();
  // Must run before the trap is closed. An empty queue proves that the target was refused before
  // connecting, not after.
  EXPECT_FALSE(testing::HasPendingConnection(trap));
  ::close(trap);
}

TEST(PluginHost, CommandsTable) {
  // The list given here replaces the default one. Matching ignores case, so `GIT` runs, but an
  // `.exe` ending is not stripped and `git.exe` is refused.
  auto host = NewHostFunctions(HostOptions{.allowedCommands = {"git", "sh", "env"}});
  auto refusedExe = host->ExecuteCommand(bg, CommandRequest{.Command = "git.exe"});
  ASSERT_FALSE(refusedExe.ok());
  EXPECT_EQ(refusedExe.error().message(), "plugin host: command not allowed: git.exe");
  EXPECT_FALSE(host->ExecuteCommand(bg, CommandRequest{.Command = "cmd"}).ok());

  auto git = host->ExecuteCommand(bg, CommandRequest{.Command = "GIT", .Args = {"--version"}});
  ASSERT_TRUE(git.ok()) << git.error().message();
  EXPECT_EQ(git->ExitCode, 0);
  EXPECT_EQ(git->Stdout.rfind("git version", 0), 0u) << git->Stdout;

  auto two =
      host->ExecuteCommand(bg, CommandRequest{.Command = "sh", .Args = {"-c", "echo out; echo err >&2; exit 2"}});
  // A non-zero exit is a result, not an error; the two output streams are kept apart.
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (CommandResult{2, "out\n", "err\n"}));

  TempDir dir("plugin-cmd");
  auto inDir =
      host->ExecuteCommand(bg, CommandRequest{.Command = "sh", .Args = {"-c", "pwd"}, .Dir = dir.path().string()});
  ASSERT_TRUE(inDir.ok());
  EXPECT_EQ(inDir->Stdout, fs::canonical(dir.path()).string() + "\n");

  // Past its limit the child is killed with its whole group.
  auto slow = host->ExecuteCommand(
      bg, CommandRequest{.Command = "sh", .Args = {"-c", "sleep 300 & echo $!; wait"}, .Timeout = 1});
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  EXPECT_EQ(slow->ExitCode, 1);
  const pid_t grandchild = static_cast<pid_t>(std::stol(slow->Stdout));
  // Signal 0 only asks whether the process exists. The grandchild can linger briefly until it is
  // reaped, hence the polling instead of a single check.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return ::kill(grandchild, 0) != 0; }));

  // The child's environment lacks secrets and the server's own names.
  ScopedEnv a("TARNEL_API_TOKEN", "tok");
  ScopedEnv b("MY_SECRET", "sec");
  ScopedEnv c("TARNEL_DATA_DIR", "/d");
  ScopedEnv d("PLUGIN_VISIBLE", "yes");
  // Variables passed in the request go through the same filter as the inherited ones.
  // TARNEL_DATA_DIR and TARNEL_X hold no sensitive word, so they show that the server's own prefix
  // is enough to be dropped.
  auto env = host->ExecuteCommand(
      bg, CommandRequest{.Command = "env", .Env = {{"FOO", "bar"}, {"MY_PASSWORD", "p"}, {"TARNEL_X", "1"}}});
  ASSERT_TRUE(env.ok());
  for (const char* hidden : {"TARNEL_API_TOKEN", "MY_SECRET", "TARNEL_DATA_DIR", "MY_PASSWORD", "TARNEL_X"}) {
    // The `=` makes the search look for an assignment, not for the name appearing inside some
    // value.
    EXPECT_EQ(env->Stdout.find(std::string(hidden) + "="), std::string::npos) << hidden;
  }
  EXPECT_NE(env->Stdout.find("FOO=bar\n"), std::string::npos);
  EXPECT_NE(env->Stdout.find("PLUGIN_VISIBLE=yes\n"), std::string::npos);
}

TEST(PluginHost, ProcessCheckMatchesTheImageName) {
  auto host = NewHostFunctions(HostOptions{});
  // This test program itself runs; its name is the last element of its path.
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string self(buf, static_cast<size_t>(n));
  self = self.substr(self.rfind('/') + 1);
  std::string upper = self;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(host->IsProcessRunning(bg, self));
  EXPECT_TRUE(host->IsProcessRunning(bg, upper));
  // The whole name is compared apart from case, so an added `.exe` must not match the running
  // program, and an empty name matches nothing.
  EXPECT_FALSE(host->IsProcessRunning(bg, self + ".exe"));
  EXPECT_FALSE(host->IsProcessRunning(bg, "terminal64.exe"));
  EXPECT_FALSE(host->IsProcessRunning(bg, ""));
}

}  // namespace
}  // namespace tarnel::plugin
