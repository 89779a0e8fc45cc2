// Source creation from a detected app, with the real source service over
// a real database and real folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/infra/plugin/testing/plugin_e2e_fixture.h"

namespace tarnel::plugin {
namespace {

namespace fs = std::filesystem;
using plugin::testing::FakeInfo;
using plugin::testing::FakePlugin;

// Checks how CreateSourceFromApp turns a DetectedApp into a stored source, and what it reports
// when it cannot. SetUp runs the base fixture first, because newManager needs the source service
// and repository store built there, then registers one FakePlugin whose before function can be
// replaced to block, fail or allow a backup. The tests make real folders under db.dir, call the
// manager, and compare the stored source or the error message. Pattern lists are compared whole,
// so their order matters too.
class PluginSourceCreation : public plugin::testing::PluginE2EFixture {
 protected:
  void SetUp() override {
    PluginE2EFixture::SetUp();
    mgr = newManager();
    game = std::make_shared<FakePlugin>(FakeInfo("game", "Game Saves"));
    mgr->Register(game);
  }
  // The folder must exist on disk: a missing path makes source creation fail, as
  // FailuresLeaveNoSource checks.
  fs::path folder(const std::string& name) {
    fs::path p = db.dir.path() / name;
    fs::create_directories(p);
    return p;
  }
  source::Source stored(int64_t id) { return reread(id); }

  std::shared_ptr<PluginManager> mgr;
  std::shared_ptr<FakePlugin> game;
};

// Without a root path the first config path becomes the source's path and "/unused" is ignored.
// The category's "saves" adds no include here.
TEST_F(PluginSourceCreation, ConfigPathOnlyKeepsTheAppsPatterns) {
  DetectedApp app{.PluginID = "game",
                  .Name = "Craft",
                  .ConfigPaths = {folder("craft").string(), "/unused"},
                  .ExcludePatterns = {"**/cache/**"},
                  .Categories = {BackupCategory{.ID = "saves", .Paths = {"saves"}}}};
  auto id = mgr->CreateSourceFromApp(bg, app);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto s = stored(*id);
  EXPECT_EQ(s.Path, (db.dir.path() / "craft").string());
  EXPECT_EQ(s.ExcludePatterns, std::vector<std::string>{"**/cache/**"});
  // The app carries no schedule or watch hint, so defaults apply; RootPathShapesTheList shows
  // hints replacing them.
  EXPECT_EQ(s.Schedule, "daily");
  EXPECT_EQ(s.Retention, "smart");
  EXPECT_EQ(s.WatchMode, "disabled");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Group, "game");
  EXPECT_EQ(s.Subgroup, "Game Saves");
  EXPECT_EQ(s.SourceType, "plugin");
  EXPECT_EQ(s.PluginID, "game");
  // The app names no repository, so the list comes from the store, which holds the fixture's one
  // repository.
  EXPECT_EQ(sourceSvc->GetByID(bg, *id).value()->RepoPaths, std::vector<std::string>{repoPath});
}

// With a root path, categories that list paths turn the patterns into an allow list: "*", then one
// "!" entry per category path in category order, then the app's own patterns. Categories without
// paths leave the app's list as it is.
TEST_F(PluginSourceCreation, RootPathShapesTheList) {
  struct Case {
    const char* name;
    std::vector<BackupCategory> cats;
    std::vector<std::string> want;
  } cases[] = {
      {"categories without paths", {{.ID = "a"}, {.ID = "b"}}, {"**/tmp/**"}},
      {"categories with paths",
       {{.ID = "s", .Paths = {"saves"}}, {.ID = "m", .Paths = {"mods"}}},
       {"*", "!saves", "!mods", "**/tmp/**"}},
  };
  // Each case gets its own folder, root0 and root1; with a shared one the second call would adopt
  // the first case's source instead of creating one.
  int n = 0;
  for (const auto& c : cases) {
    DetectedApp app{.PluginID = "game",
                    .Name = c.name,
                    .RootPath = folder("root" + std::to_string(n++)).string(),
                    .ExcludePatterns = {"**/tmp/**"},
                    .Categories = c.cats,
                    .ScheduleHint = "hourly",
                    .WatchHint = "auto"};
    auto id = mgr->CreateSourceFromApp(bg, app);
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().message();
    auto s = stored(*id);
    EXPECT_EQ(s.ExcludePatterns, c.want) << c.name;
    EXPECT_EQ(s.Schedule, "hourly");
    EXPECT_EQ(s.WatchMode, "auto");
  }
}

// For a config path that is a file, the source takes the parent folder: "*" excludes everything,
// "!vault.kdbx" brings the file back, and the app's "*.bak" follows.
TEST_F(PluginSourceCreation, SingleFileBecomesItsFolderWithAnInclude) {
  const fs::path dir = folder("kp");
  plugin::testing::WriteText(dir / "vault.kdbx", "db");
  DetectedApp app{.PluginID = "game",
                  .Name = "Vault",
                  .ConfigPaths = {(dir / "vault.kdbx").string()},
                  .ExcludePatterns = {"*.bak"}};
  auto id = mgr->CreateSourceFromApp(bg, app);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto s = stored(*id);
  EXPECT_EQ(s.Path, dir.string());
  EXPECT_EQ(s.ExcludePatterns, (std::vector<std::string>{"*", "!vault.kdbx", "*.bak"}));
}

// A path that already has a source gives back that source's id. One made by the plugin takes the
// app's new patterns, so "a" becomes "b".
TEST_F(PluginSourceCreation, SecondCallAdoptsAndRefreshes) {
  DetectedApp app{.PluginID = "game", .Name = "Twice", .RootPath = folder("twice").string(), .ExcludePatterns = {"a"}};
  auto first = mgr->CreateSourceFromApp(bg, app);
  ASSERT_TRUE(first.ok());
  app.ExcludePatterns = {"b"};
  auto second = mgr->CreateSourceFromApp(bg, app);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(stored(*first).ExcludePatterns, std::vector<std::string>{"b"});
  EXPECT_EQ(sources->List(bg).value().size(), 1u);

  // A plain folder source at the path becomes this plugin's, keeping its list.
  source::CreateSourceRequest plain;
  plain.Path = folder("plain").string();
  plain.ExcludePatterns = {"*.log"};
  plain.RepoPaths = {repoPath};
  auto made = sourceSvc->Create(bg, plain);
  ASSERT_TRUE(made.ok()) << made.error().message();
  DetectedApp onPlain{.PluginID = "game", .Name = "Plain", .RootPath = plain.Path, .ExcludePatterns = {"x"}};
  auto adopted = mgr->CreateSourceFromApp(bg, onPlain);
  ASSERT_TRUE(adopted.ok());
  EXPECT_EQ(*adopted, made->ID);
  // The app's "x" is dropped in favour of the list the source already had, although its type
  // changes.
  EXPECT_EQ(stored(made->ID).ExcludePatterns, std::vector<std::string>{"*.log"});
  EXPECT_EQ(stored(made->ID).SourceType, "plugin");
}

TEST_F(PluginSourceCreation, FailuresLeaveNoSource) {
  game->before = [](const DetectedApp&) -> base::Result<BackupDecision> {
    return BackupDecision{false, "the game is running"};
  };
  DetectedApp app{.PluginID = "game", .Name = "G", .RootPath = folder("g").string()};
  struct Case {
    const char* name;
    DetectedApp app;
    std::string want;
  } cases[] = {
      {"unknown plugin", DetectedApp{.PluginID = "nope"}, "plugin \"nope\" not found"},
      {"refused", app, "plugin blocked backup: the game is running"},
  };
  // The unknown plugin's app has no path either, so the expected message shows that the plugin
  // lookup is reported first.
  for (const auto& c : cases) {
    auto id = mgr->CreateSourceFromApp(bg, c.app);
    ASSERT_FALSE(id.ok()) << c.name;
    EXPECT_EQ(id.error().message(), c.want);
  }
  // An error from the plugin is wrapped as "plugin before backup", unlike a refusal, which gives
  // its reason after "plugin blocked backup".
  game->before = [](const DetectedApp&) -> base::Result<BackupDecision> { return base::Error("probe failed"); };
  EXPECT_EQ(mgr->CreateSourceFromApp(bg, app).error().message(), "plugin before backup: probe failed");
  // Backups are allowed again, so the failures below come from the app's paths and repositories,
  // not from the plugin's decision.
  game->before = [](const DetectedApp&) -> base::Result<BackupDecision> { return BackupDecision{true, ""}; };
  EXPECT_EQ(mgr->CreateSourceFromApp(bg, DetectedApp{.PluginID = "game", .Name = "Empty"}).error().message(),
            "app \"Empty\" has neither a root path nor a config path");
  DetectedApp unregistered = app;
  unregistered.RepoPaths = {(db.dir.path() / "not-a-repo").string()};
  auto refused = mgr->CreateSourceFromApp(bg, unregistered);
  ASSERT_FALSE(refused.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(refused.error().message().rfind("plugin create source: ", 0), 0u);
  EXPECT_NE(refused.error().message().find("repository not found"), std::string::npos) << refused.error().message();
  DetectedApp missingPath = app;
  missingPath.RootPath = (db.dir.path() / "absent").string();
  EXPECT_EQ(mgr->CreateSourceFromApp(bg, missingPath).error().message().rfind("plugin create source: ", 0), 0u);
  // One check covers all the calls above: a source stored before a failure would still be listed
  // here.
  EXPECT_TRUE(sources->List(bg).value().empty());
}

// The manager's store is needed only when the app names no repository. With RepoPaths set, a null
// store is enough, because the source service has its own access to the repositories.
TEST_F(PluginSourceCreation, RepositoriesFromTheAppOrTheStore) {
  auto noStore = NewPluginManager(data.string(), sourceSvc, nullptr);
  noStore->Register(game);
  DetectedApp app{.PluginID = "game", .Name = "R", .RootPath = folder("r").string()};
  EXPECT_EQ(noStore->CreateSourceFromApp(bg, app).error().message(),
            "no repositories available, please create a repository first");
  app.RepoPaths = {repoPath};
  EXPECT_TRUE(noStore->CreateSourceFromApp(bg, app).ok());
}

}  // namespace
}  // namespace tarnel::plugin
