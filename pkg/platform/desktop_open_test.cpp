/*
 * Runs OpenOnDesktop with a script named xdg-open first on the PATH and reads back from a file
 * what the script was given. The environment changes step by step: no display, then a Wayland
 * display, then a PATH without an opener.
 */
#include "pkg/platform/desktop_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/testing/testing.h"

namespace platform {
namespace {

using base::testing::ScopedEnv;

TEST(DesktopOpen, NeedsADisplayAndPassesTheTargetAsOneArgument) {
  base::testing::TempDir dir{"desktop-open"};
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto out = dir.path() / "args";
  // A stand-in opener that records how many arguments it got and the first.
  const auto opener = bin / "xdg-open";
  // The script writes to a temporary name and then renames it, so the wait below cannot see a
  // half-written file.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$OPEN_TEST_OUT.tmp\"\n"
                           "mv \"$OPEN_TEST_OUT.tmp\" \"$OPEN_TEST_OUT\"\n";
  ::chmod(opener.c_str(), 0755);
  ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  ScopedEnv outVar("OPEN_TEST_OUT", out.c_str());

  {
    ScopedEnv x("DISPLAY", nullptr);
    ScopedEnv w("WAYLAND_DISPLAY", "");
    EXPECT_FALSE(HasDesktopDisplay());
    auto st = OpenOnDesktop("/tmp", "a file manager");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "no display to open a file manager on");
  }

  ScopedEnv x("DISPLAY", nullptr);
  ScopedEnv w("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_TRUE(HasDesktopDisplay());
  // A shell would split or expand this text; "1|" plus the unchanged text shows that it arrived as
  // one argument.
  const std::string target = "/data/mounts/Z/a b; rm -rf $HOME 'x'";
  ASSERT_TRUE(OpenOnDesktop(target, "a file manager").ok());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(base::testing::ReadFileText(out.string()), "1|" + target);

  ScopedEnv noOpener("PATH", "/nonexistent");
  // WAYLAND_DISPLAY is still set here, so the failure comes from the missing opener.
  EXPECT_FALSE(OpenOnDesktop("/tmp", "a file manager").ok());
}

}  // namespace
}  // namespace platform
