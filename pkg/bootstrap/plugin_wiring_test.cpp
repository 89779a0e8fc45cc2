// The plugin manager as the core init builds it: the ten builtin plugins
// registered in their fixed order, none of which can be disabled.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/base/testing/testing.h"
#include "pkg/bootstrap/testing/startup_container.h"
#include "pkg/domain/plugin/plugin.h"

namespace tarnel::bootstrap {
namespace {

namespace fs = std::filesystem;

// Order is checked through the log written at registration and membership through the manager's
// own listing, since the two come from different places.
TEST(BuiltinPluginsDoneWhen, TenRegisteredInOrder) {
  base::testing::ScopedEnv ping("TARNEL_TELEMETRY", "0");
  base::testing::ScopedEnv discovery("TARNEL_PEER_DISCOVERY", "0");
  base::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  // Set before the init, so that whatever reads HOME during it finds an empty folder and not the
  // real user's files.
  base::testing::ScopedEnv homeEnv("HOME", home.c_str());
  std::shared_ptr<app::Container> c = testing::NewStartupContainer(dir.path());
  ASSERT_TRUE(c);
  const auto bg = base::Context::Background();
  // Must exist before initCoreServices, which is when the registration lines are logged.
  base::testing::CaptureLog log;
  ASSERT_TRUE(initCoreServices(bg, *c, dir.path().string()).ok());
  ASSERT_TRUE(c->PluginManager);

  const std::vector<std::string> order = {
      "mt4", "mt5", "ssh-git", "minecraft", "gtav", "stardew-valley", "wukong", "browser-profile", "keepass", "disk"};
  std::vector<std::string> registered;
  for (const auto& line : log.Lines()) {
    if (line.find("plugin registered") == std::string::npos) continue;
    const size_t at = line.find(" id=");
    if (at == std::string::npos) continue;
    // For "plugin registered id=mt4 x=1", at is 17 and end is 24, so 3 characters from 21 give
    // "mt4"; an id that ends the line is taken to its end.
    const size_t end = line.find(' ', at + 4);
    registered.push_back(line.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4));
  }
  EXPECT_EQ(registered, order);

  std::vector<std::string> listed;
  for (const auto& info : c->PluginManager->ListPlugins(bg)) {
    listed.push_back(info.ID);
    EXPECT_TRUE(info.Builtin) << info.ID;
  }
  // Sorting both sides leaves listing order open, yet a missing, extra or duplicate id still
  // fails.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want = order;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  // The refusal must also leave the plugin enabled, hence the last check.
  auto st = c->PluginManager->DisablePlugin(bg, "disk");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "cannot disable builtin plugin \"disk\"");
  EXPECT_TRUE(c->PluginManager->IsPluginEnabled("disk"));
}

}  // namespace
}  // namespace tarnel::bootstrap
