// The launcher program as a user meets it: copies of it in folders that
// hold a stand-in server, a folder of the server's name, a file that cannot
// run, or nothing at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/testing/testing.h"
#include "tests/fixtures/program.h"

namespace {

namespace fs = std::filesystem;
namespace fixtures = tarnel::fixtures;
using base::testing::ReadFileText;
using base::testing::TempDir;
using base::testing::WaitUntil;

// Runs the program in `cwd` with exactly `env`, and one extra descriptor
// open without close-on-exec, as a desktop session may leave one behind.
fixtures::ProgramRun RunIn(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                           const std::vector<std::string>& env) {
  const int stray = ::open("/dev/null", O_RDONLY);
  auto run = fixtures::StartProgram({program, args, env, cwd, ""});
  ::close(stray);
  return run->Wait(std::chrono::seconds(30));
}

// A folder holding a copy of the launcher under another name: only its
// folder counts.
std::string CopyLauncher(const fs::path& dir) {
  const fs::path to = dir / "start-backup";
  fs::copy_file(TARNEL_LAUNCHER_PATH, to);
  return to.string();
}

std::vector<std::string> TestEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  for (auto& e : fixtures::SanitizerEnv()) env.push_back(e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The record of the stand-in server: "key value" lines, repeated keys kept
// in order.
std::multimap<std::string, std::string> ParseRecord(const std::string& text) {
  std::multimap<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    const size_t sp = line.find(' ');
    out.emplace(line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1));
    pos = eol + 1;
  }
  return out;
}

std::vector<std::string> Values(const std::multimap<std::string, std::string>& m, const std::string& key) {
  std::vector<std::string> v;
  for (auto [it, end] = m.equal_range(key); it != end; ++it) v.push_back(it->second);
  return v;
}

TEST(LauncherDoneWhen, StartsServerDetached) {
  TempDir install("launcher-install"), work("launcher-cwd"), state("launcher-state");
  const std::string launcher = CopyLauncher(install.path());
  const fs::path server = install.path() / "tarnel-server";
  fs::copy_file(TARNEL_STUB_SERVER_PATH, server);
  const std::string record = (state.path() / "record").string();
  const std::string release = (state.path() / "release").string();

  auto r = RunIn(launcher, {"--ignored", "argument"}, work.path().string(),
                 TestEnv({"STUB_RECORD=" + record, "STUB_RELEASE=" + release}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(record); })) << "the server was not started";
  const auto seen = ParseRecord(ReadFileText(record));
  const pid_t pid = static_cast<pid_t>(std::stol(Values(seen, "pid").at(0)));
  // The launcher ended while the server still runs: it did not wait.
  EXPECT_EQ(::kill(pid, 0), 0);
  std::ofstream(release) << "";

  EXPECT_EQ(Values(seen, "arg"), std::vector<std::string>{server.string()});
  EXPECT_EQ(Values(seen, "cwd"), std::vector<std::string>{fs::canonical(work.path()).string()});
  EXPECT_EQ(Values(seen, "sid"), Values(seen, "pid")) << "not a session of its own";
  EXPECT_EQ(Values(seen, "fd"), (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  // The stand-in found its two variables: the launcher's environment came along.
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; })) << "the stand-in server did not end";
}

TEST(LauncherDoneWhen, MissingOrBrokenServer) {
  const std::string missing =
      "Tarnel Backup: tarnel-server not found next to the launcher. Please reinstall Tarnel Backup.\n";
  auto failed = [](int e) {
    return "Tarnel Backup: Failed to start tarnel-server (error " + std::to_string(e) +
           "). Please reinstall Tarnel Backup.\n";
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& server)> make;
    std::string err;
  } cases[] = {
      {"no file", [](const fs::path&) {}, missing},
      {"a folder of that name", [](const fs::path& p) { fs::create_directory(p); }, missing},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }, missing},
      {"a file without execute permission",
       [](const fs::path& p) {
         fs::copy_file(TARNEL_STUB_SERVER_PATH, p);
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       },
       failed(EACCES)},
      {"a file that is no program",
       [](const fs::path& p) {
         std::ofstream(p) << "this is no program\n";
         fs::permissions(p, fs::perms::owner_all);
       },
       failed(ENOEXEC)},
  };
  for (const auto& c : cases) {
    TempDir install("launcher-install");
    const std::string launcher = CopyLauncher(install.path());
    c.make(install.path() / "tarnel-server");
    auto r = RunIn(launcher, {}, install.path().string(), TestEnv({}));
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace
