/*
 * Exercises the autostart manager against real files in temporary folders, so no test touches the
 * user's own session. Most tests build a manager over a given folder, enable a program made by
 * makeProgram, and then ask the same manager or read the entry file to see the result. One test
 * writes entries by hand to pin down how the Exec value is read, and another changes the
 * environment to check which folder the default manager picks. The quoting functions of the
 * platform library are checked along the way, since Enable and IsEnabled depend on them being
 * inverses.
 */
#include "pkg/infra/autostart/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "pkg/base/testing/testing.h"
#include "pkg/platform/desktop_entry.h"

namespace fs = std::filesystem;
using tarnel::autostart::ErrUnsupportedPlatform;
using tarnel::autostart::NewManager;
using tarnel::autostart::NewManagerInDir;

namespace {

using base::testing::ScopedEnv;

using base::testing::TempDir;

// The file needs only to exist, since Enable calls stat and does not look at the execute
// permission. The temporary stream closes at the end of its statement, so the file is complete on
// return.
fs::path makeProgram(const fs::path& dir, const std::string& name) {
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/true\n";
  return p;
}

}  // namespace

TEST(Autostart, EnableQueryDisable) {
  TempDir dir;
  const fs::path autostartDir = dir.path() / "config" / "autostart";
  auto m = NewManagerInDir(autostartDir.string());
  const fs::path exe = makeProgram(dir.path(), "tarnel-launcher");
  const fs::path entry = autostartDir / "tarnel-backup.desktop";

  // Asked before the folder exists: this must be a plain false.
  EXPECT_FALSE(m->IsEnabled(exe.string()));
  ASSERT_TRUE(m->Enable(exe.string()).ok());
  EXPECT_TRUE(m->IsEnabled(exe.string()));
  const std::string content = base::testing::ReadFileText(entry);
  EXPECT_NE(content.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(content.find("\nName=Tarnel Backup\n"), std::string::npos);
  // The path is expected unescaped between the quotes, which holds as long as the temporary
  // folder's path has no character that needs escaping.
  EXPECT_NE(content.find("\nExec=\"" + exe.string() + "\"\n"), std::string::npos) << content;

  // A second Enable rewrites the one entry.
  const fs::path other = makeProgram(dir.path(), "tarnel-server");
  ASSERT_TRUE(m->Enable(other.string()).ok());
  EXPECT_TRUE(m->IsEnabled(other.string()));
  EXPECT_FALSE(m->IsEnabled(exe.string()));
  // Exactly one file shows both that the entry was replaced and that no temporary file was left
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(autostartDir), fs::directory_iterator()), 1);

  ASSERT_TRUE(m->Disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(m->IsEnabled(other.string()));
  EXPECT_TRUE(m->Disable().ok());                                                   // entry already gone
  EXPECT_TRUE(NewManagerInDir((dir.path() / "missing").string())->Disable().ok());  // folder missing
}

TEST(Autostart, EnableRefusesAMissingProgram) {
  TempDir dir;
  auto m = NewManagerInDir((dir.path() / "autostart").string());
  auto st = m->Enable((dir.path() / "no-such-program").string());
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix, leaving the system's error text after it open.
  EXPECT_EQ(st.message().rfind("exe not found: ", 0), 0u) << st.message();
  EXPECT_FALSE(fs::exists(dir.path() / "autostart" / "tarnel-backup.desktop"));
}

TEST(Autostart, RelativeProgramPathsAreMadeAbsolute) {
  TempDir dir;
  auto m = NewManagerInDir((dir.path() / "autostart").string());
  makeProgram(dir.path(), "prog");
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  ASSERT_TRUE(m->Enable("./prog").ok());
  // "prog" and "./prog" resolve to the same absolute path only while the working directory is the
  // temporary folder.
  EXPECT_TRUE(m->IsEnabled("prog"));
  fs::current_path(old);
  // Asked from the old working directory again, which shows that the entry holds the absolute path
  // and not the relative one given.
  EXPECT_TRUE(m->IsEnabled((dir.path() / "prog").string()));
}

TEST(Autostart, EntriesWrittenByHand) {
  TempDir dir;
  const fs::path autostartDir = dir.path() / "autostart";
  fs::create_directories(autostartDir);
  const std::string exe = makeProgram(dir.path(), "Tarnel").string();
  std::string lowerExe = exe;
  // Swaps the last six characters, "Tarnel", for "tarnel", giving a path that differs from the
  // real one in letter case alone.
  lowerExe.replace(lowerExe.size() - 6, 6, "tarnel");
  struct Case {
    const char* name;
    std::string exec;
    bool enabled;
  } cases[] = {
      {"quoted", "\"" + exe + "\"", true},
      {"without quotes", exe, true},
      {"different letter case", "\"" + lowerExe + "\"", false},
      {"with arguments", "\"" + exe + "\" --minimized", false},
      {"unquoted with arguments", exe + " -debug", false},
      {"one lone quote", "\"", false},
  };
  auto m = NewManagerInDir(autostartDir.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The group placed first names the right program on purpose. A reader that took the first Exec
    // line of the file, whatever its group, would answer true in the cases that expect false.
    std::ofstream(autostartDir / "tarnel-backup.desktop")
        << "# written by hand\n[Other Group]\nExec=\"" << exe
        << "\"\n[Desktop Entry]\nType=Application\nExec=" << c.exec << "\n";
    EXPECT_EQ(m->IsEnabled(exe), c.enabled);
  }
}

TEST(Autostart, PathsWithSpecialCharactersSurviveTheEntry) {
  TempDir dir;
  auto m = NewManagerInDir((dir.path() / "autostart").string());
  // Each name holds a character with a meaning in an Exec value: a separator, a variable, a quote,
  // an escape, a field code or a command substitution.
  for (const std::string name : {"with space", "dollar$HOME", "quote\"d", "back\\slash", "100%", "tick`s"}) {
    SCOPED_TRACE(name);
    const std::string exe = makeProgram(dir.path(), name).string();
    ASSERT_TRUE(m->Enable(exe).ok());
    EXPECT_TRUE(m->IsEnabled(exe));
    // Checks the two functions as inverses without the entry file in between.
    EXPECT_EQ(platform::DesktopExecProgram(platform::DesktopExecForProgram(exe)), exe);
  }
  // Escapes as the Desktop Entry rules write them.
  EXPECT_EQ(platform::DesktopExecForProgram("/opt/a b/$x\\y%z"), R"("/opt/a b/\\$x\\\\y%%z")");
}

TEST(Autostart, DefaultFolderFollowsTheEnvironment) {
  TempDir dir;
  const std::string exe = makeProgram(dir.path(), "prog").string();
  {
    ScopedEnv home("HOME", dir.path().c_str());
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    // The manager has to be created inside the block, because it looks up its folder on
    // construction.
    ASSERT_TRUE(NewManager()->Enable(exe).ok());
    EXPECT_TRUE(fs::exists(dir.path() / ".config" / "autostart" / "tarnel-backup.desktop"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").c_str());
    ASSERT_TRUE(NewManager()->Enable(exe).ok());
    EXPECT_TRUE(fs::exists(dir.path() / "xdg" / "autostart" / "tarnel-backup.desktop"));
  }
  {
    ScopedEnv home("HOME", nullptr);
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    // With both variables unset there is no folder to derive, yet creating the manager still
    // succeeds and the calls on it report the problem.
    auto m = NewManager();
    EXPECT_TRUE(base::Is(m->Enable(exe), ErrUnsupportedPlatform));
    EXPECT_TRUE(base::Is(m->Disable(), ErrUnsupportedPlatform));
    EXPECT_FALSE(m->IsEnabled(exe));
  }
}
