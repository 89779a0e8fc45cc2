// The builtin plugins over a fixture home folder, through the real host
// functions: their Info records, the apps each family finds, the running
// program checks, the KeePassXC settings reader, the origin.txt decoder
// and the byte-size text.
#include "pkg/infra/plugin/builtins/builtins.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/infra/plugin/builtins/builtins_internal.h"
#include "pkg/infra/plugin/builtins/testing/builtins_fixture.h"
#include "pkg/infra/plugin/host_functions.h"
#include "pkg/platform/host.h"

namespace tarnel::plugin::builtins {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using plugin::testing::WriteText;
using testing::FixtureHome;
using testing::RunningImage;
using Strings = std::vector<std::string>;

// Calls the plugin objects directly, without manager or database, so that each expectation
// concerns one plugin's own answer. A test picks a plugin by its Info ID from a freshly built
// list, runs Detect, BeforeBackup, AfterBackup or Restore with host functions bound to the fixture
// home, and compares the apps, messages or log lines. Tests vary the surroundings by adding or
// removing folders, blanking environment variables or starting processes with the names a plugin
// looks for. The settings reader, the text decoder, the byte-size text and the drive scan are
// called as plain functions with inputs made for the case. An unknown id yields null, which the
// callers do not check, so ids must match the Info records.
std::shared_ptr<Plugin> builtinByID(const std::string& id) {
  for (auto& p : testing::AllBuiltins()) {
    if (p->Info().ID == id) return p;
  }
  return nullptr;
}

// Every test gets its own temporary folder. `dir` is declared before `fix` and `host`, so it is
// built before them and destroyed after them.
class Builtins : public ::testing::Test {
 protected:
  // The fixture home comes first because the host functions are given its path. Their data folder
  // lies beside it under the same temporary folder.
  void SetUp() override {
    fix = std::make_unique<FixtureHome>(dir.path());
    host = NewHostFunctions(HostOptions{.dataDir = (dir.path() / "data").string(), .home = fix->home.string()});
  }
  // error() may be read in the message because the streamed part is evaluated only when the check
  // fails.
  std::vector<DetectedApp> detect(const std::string& id) {
    auto apps = builtinByID(id)->Detect(bg, *host);
    EXPECT_TRUE(apps.ok()) << id << ": " << apps.error().message();
    return apps.ok() ? *apps : std::vector<DetectedApp>{};
  }
  // Collects Name, the Chinese text, in detection order, so comparisons also fix the order of the
  // apps.
  Strings names(const std::string& id) {
    Strings out;
    for (const auto& a : detect(id)) out.push_back(a.Name);
    return out;
  }
  std::string at(const fs::path& p) { return p.string(); }

  base::testing::TempDir dir;
  std::unique_ptr<FixtureHome> fix;
  std::shared_ptr<HostFunctions> host;
  const base::Context bg = base::Context::Background();
};

TEST(BuiltinInfo, FixedRecords) {
  // Expected values of one Info record; `ui` tells whether the plugin brings pages of its own.
  struct row {
    std::string id, name, nameEn, descriptionEn, icon, category;
    Strings platforms, tags;
    bool ui;
  };
  const Strings all = {"windows", "linux", "darwin"}, win = {"windows"};
  const std::vector<row> rows = {
      {"mt4",
       "MetaTrader 4",
       "MetaTrader",
       "Back up MetaTrader 4 accounts, indicators, EAs and templates",
       "trending-up",
       "trading",
       win,
       {},
       true},
      {"mt5",
       "MetaTrader 5",
       "MetaTrader",
       "Back up MetaTrader 5 accounts, indicators, EAs and templates",
       "trending-up",
       "trading",
       win,
       {},
       true},
      {"ssh-git",
       "SSH 与 Git 配置",
       "SSH & Git Config",
       "Back up SSH keys, configs and Git global configuration",
       "",
       "dev",
       all,
       {},
       true},
      {"minecraft", "Minecraft", "Minecraft", "Back up Minecraft saves, mods and configs", "", "game", all, {}, false},
      {"gtav", "GTA V", "GTA V", "Back up GTA V single-player saves and settings", "", "game", win, {}, false},
      {"stardew-valley",
       "星露谷物语",
       "Stardew Valley",
       "Back up Stardew Valley saves and mod configs",
       "",
       "game",
       all,
       {},
       false},
      {"wukong",
       "黑神话：悟空",
       "Black Myth: Wukong",
       "Back up Black Myth: Wukong saves and settings",
       "",
       "game",
       win,
       {},
       false},
      {"browser-profile",
       "浏览器配置与书签",
       "Browser Config & Bookmarks",
       "Back up Chrome/Edge/Firefox bookmarks, extension lists and configs",
       "globe",
       "config",
       all,
       {"browser", "chrome", "firefox", "edge", "bookmarks", "extensions"},
       true},
      {"keepass",
       "KeePass 密码管理器",
       "KeePass Password Manager",
       "Back up KeePass / KeePassXC password databases and configs, guarding your digital keys",
       "key-round",
       "config",
       all,
       {"password", "keepass", "keepassxc", "security", "vault"},
       true},
      {"disk",
       "磁盘备份",
       "Disk Backup",
       "Smart scan of important disk data, freely choose directories to back up",
       "hard-drive",
       "file",
       all,
       {},
       true},
  };
  auto plugins = testing::AllBuiltins();
  // Rows and plugins are paired by index, so the table must follow the order of AllBuiltins. The
  // assertion keeps the loop within both lists.
  ASSERT_EQ(plugins.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const PluginInfo info = plugins[i]->Info();
    const row& r = rows[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(info.ID, r.id);
    EXPECT_EQ(info.Name, r.name);
    EXPECT_EQ(info.NameEn, r.nameEn);
    EXPECT_EQ(info.DescriptionEn, r.descriptionEn);
    EXPECT_FALSE(info.Description.empty());
    // The Chinese description is not in the table; it has to be filled in and must not be a copy
    // of the English one.
    EXPECT_NE(info.Description, info.DescriptionEn);
    EXPECT_EQ(info.Icon, r.icon);
    EXPECT_EQ(info.Category, r.category);
    EXPECT_EQ(info.Platforms, r.platforms);
    EXPECT_EQ(info.Tags, r.tags);
    EXPECT_EQ(info.Permissions, Strings{"filesystem:read"});
    EXPECT_TRUE(info.Builtin);
    EXPECT_EQ(info.Version, "1.0.0");
    EXPECT_EQ(info.Author, "Tarnel Backup");
    // A non-empty navigation list is taken as the sign that a plugin has pages.
    EXPECT_EQ(!info.UI.Nav.empty(), r.ui);
    EXPECT_TRUE(info.Dependencies.empty() && info.ConfigSchema.empty() && info.MinVersion.empty());
  }
  // Built anew on every call: changing one record leaves the next alone.
  auto disk = NewDiskPlugin();
  // Info() returns by value. The changes below go into this copy, and the later calls show that no
  // shared text table or tag list was touched.
  PluginInfo first = disk->Info();
  first.UI.I18n["en"]["heroTitle"] = "changed";
  first.Tags.push_back("x");
  EXPECT_NE(disk->Info().UI.I18n["en"]["heroTitle"], "changed");
  EXPECT_TRUE(disk->Info().Tags.empty());
}

TEST_F(Builtins, AppNamesPerPlugin) {
  const std::string hostName = platform::Hostname();
  struct row {
    std::string id;
    Strings names;
  };
  // The order within a row is the order of detection. The gtav row is empty because the fixture
  // has no Profiles folder for it.
  const std::vector<row> rows = {
      {"mt4", {"MetaTrader 4 - Alpha Markets Ltd - C4A4"}},
      {"mt5", {"MetaTrader 5 - Beta Trading - 35B5"}},
      {"ssh-git", {"SSH 密钥与配置", "Git 全局配置"}},
      {"minecraft", {"Minecraft Java 版", "Minecraft 基岩版"}},
      {"gtav", {}},
      {"stardew-valley", {"星露谷物语存档与配置"}},
      {"wukong", {"黑神话：悟空 存档", "黑神话：悟空 配置"}},
      {"browser-profile", {"Google Chrome", "Microsoft Edge", "Firefox"}},
      {"keepass",
       {"KeePass 2.x 配置", "KeePassXC 配置", "KeePassXC 密码库 (Passwords.kdbx)",
        "KeePassXC 密码库 (Passwords.kdbx, " + at(fix->home / "Work") + ")"}},
      {"disk",
       {"文档 (" + hostName + ")", "图片 (" + hostName + ")", "视频 (" + hostName + ")",
        "OneDrive (" + hostName + ")"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    auto apps = detect(r.id);
    Strings got;
    for (const auto& a : apps) {
      got.push_back(a.Name);
      // Each app must name the plugin that found it.
      EXPECT_EQ(a.PluginID, r.id);
    }
    EXPECT_EQ(got, r.names);
  }
}

TEST_F(Builtins, SSHAndGitApps) {
  auto apps = detect("ssh-git");
  ASSERT_EQ(apps.size(), 2u);
  const DetectedApp& ssh = apps[0];
  EXPECT_EQ(ssh.NameEn, "SSH Keys & Config");
  EXPECT_EQ(ssh.ConfigPaths, Strings{at(fix->home / ".ssh")});
  // With both paths empty, ConfigPaths alone tells where this app's data lies.
  EXPECT_TRUE(ssh.InstallPath.empty() && ssh.RootPath.empty());
  EXPECT_EQ(ssh.ExcludePatterns, (Strings{"known_hosts", "known_hosts.old", "*.pub"}));
  ASSERT_EQ(ssh.Categories.size(), 2u);
  EXPECT_EQ(ssh.Categories[0].ID, "private_keys");
  EXPECT_EQ(ssh.Categories[1].ID, "config");
  EXPECT_EQ(ssh.ScheduleHint, "weekly");
  // "categories" repeats the category ids, comma-separated and in the same order as Categories.
  EXPECT_EQ(ssh.Metadata, (StringMap{{"categories", "private_keys,config"}}));
  const DetectedApp& git = apps[1];
  EXPECT_EQ(git.NameEn, "Git Global Config");
  EXPECT_EQ(git.ConfigPaths, Strings{at(fix->home / ".gitconfig")}) << "the file itself, not the home folder";
  EXPECT_TRUE(git.ExcludePatterns.empty());
  EXPECT_EQ(git.Metadata, (StringMap{{"categories", "gitconfig"}}));

  fs::remove_all(fix->home / ".ssh");
  // The two apps are found independently: without .ssh the Git app is still offered.
  EXPECT_EQ(names("ssh-git"), Strings{"Git 全局配置"});
  EXPECT_TRUE(builtinByID("ssh-git")->Restore(bg, *host, git, {}).ok());
}

TEST_F(Builtins, GameSaveApps) {
  auto mc = detect("minecraft");
  ASSERT_EQ(mc.size(), 2u);
  EXPECT_EQ(mc[0].NameEn, "Minecraft Java Edition");
  EXPECT_EQ(mc[0].InstallPath, at(fix->roaming / ".minecraft"));
  EXPECT_EQ(mc[0].ConfigPaths, Strings{mc[0].InstallPath});
  EXPECT_TRUE(mc[0].RootPath.empty());
  EXPECT_EQ(mc[0].ExcludePatterns.size(), 10u);
  Strings ids, paths;
  for (const auto& c : mc[0].Categories) {
    ids.push_back(c.ID);
    // "-" marks a category without paths, so the list keeps one entry per category and lines up
    // with `ids`. Here "options" is the one without, and "modconfig" points to the folder
    // "config".
    paths.push_back(c.Paths.empty() ? "-" : c.Paths[0]);
  }
  EXPECT_EQ(ids, (Strings{"saves", "mods", "modconfig", "options", "resourcepacks", "shaderpacks"}));
  EXPECT_EQ(paths, (Strings{"saves", "mods", "config", "-", "resourcepacks", "shaderpacks"}));
  // Index 4 is "resourcepacks", which is offered but not selected by default.
  EXPECT_FALSE(mc[0].Categories[4].DefaultOn);
  EXPECT_EQ(mc[1].NameEn, "Minecraft Bedrock Edition");
  EXPECT_EQ(mc[1].ExcludePatterns, Strings{"**/cache/**"});
  // Category paths are relative to the app's own folder, not absolute.
  EXPECT_EQ(mc[1].Categories[0].Paths, Strings{"minecraftWorlds"});

  // GTA V only once its Profiles folder exists; the app is its parent's
  // parent, the category path relative to it.
  EXPECT_TRUE(detect("gtav").empty());
  // The folder is created between two detections of the same plugin, which shows that each call
  // looks at the disk afresh.
  fs::create_directories(fix->home / "Documents" / "Rockstar Games" / "GTA V" / "Profiles");
  auto gta = detect("gtav");
  ASSERT_EQ(gta.size(), 1u);
  EXPECT_EQ(gta[0].InstallPath, at(fix->home / "Documents" / "Rockstar Games"));
  // With InstallPath at "Rockstar Games", the category needs "GTA V/Profiles" to lead back to the
  // folder that was found.
  EXPECT_EQ(gta[0].Categories[0].Paths, Strings{"GTA V/Profiles"});
  EXPECT_TRUE(gta[0].Categories[1].Paths.empty());

  auto wk = detect("wukong");
  ASSERT_EQ(wk.size(), 2u);
  // Saves are suggested for daily backup and settings for weekly, so the two apps must stay
  // separate.
  EXPECT_EQ(wk[0].ScheduleHint, "daily");
  EXPECT_EQ(wk[1].ScheduleHint, "weekly");
  EXPECT_EQ(wk[1].ExcludePatterns, (Strings{"**/cache/**", "**/logs/**"}));
  const fs::path steam =
      fix->home / ".steam" / "steam" / "steamapps" / "common" / "BlackMythWukong" / "b1" / "Saved" / "SaveGames";
  // Creating this folder adds a third app after the two found before, whose positions stay the
  // same.
  fs::create_directories(steam);
  wk = detect("wukong");
  ASSERT_EQ(wk.size(), 3u);
  EXPECT_EQ(wk[2].NameEn, "Black Myth: Wukong Steam Saves");
  EXPECT_EQ(wk[2].InstallPath, at(steam));
  // The "source" entry tells the Steam saves apart from the others, which carry no metadata.
  EXPECT_EQ(wk[2].Metadata, (StringMap{{"source", "steam"}}));
  EXPECT_TRUE(wk[0].Metadata.empty() && wk[1].Metadata.empty());
  for (const auto& a : wk) {
    for (const auto& c : a.Categories) EXPECT_TRUE(c.Paths.empty());
  }

  // Only the Bedrock edition left.
  fs::remove_all(fix->roaming / ".minecraft");
  // Each edition is found by its own folder, so removing .minecraft leaves the other one alone.
  EXPECT_EQ(names("minecraft"), Strings{"Minecraft 基岩版"});
}

TEST_F(Builtins, DiskUserFolders) {
  const std::string h = platform::Hostname();
  // A user-dirs.dirs value that leaves the home folder is ignored.
  fs::create_directories(fix->home.parent_path() / "elsewhere");
  // The outside folder exists now, so its absence from these four apps cannot be put down to a
  // missing folder.
  auto apps = detect("disk");
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0].NameEn, "Documents (" + h + ")");
  EXPECT_EQ(apps[0].RootPath, at(fix->home / "Documents"));
  // All three path fields name the same folder for a user folder app.
  EXPECT_EQ(apps[0].InstallPath, apps[0].RootPath);
  EXPECT_EQ(apps[0].ConfigPaths, Strings{apps[0].RootPath});
  EXPECT_EQ(apps[0].ExcludePatterns.size(), 39u);
  // The size, the first and the last pattern together pin the list without repeating it. The
  // whole-drive test relies on the same first entry.
  EXPECT_EQ(apps[0].ExcludePatterns.front(), "$RECYCLE.BIN/**");
  EXPECT_EQ(apps[0].ExcludePatterns.back(), ".ruff_cache/**");
  EXPECT_EQ(apps[0].ScheduleHint, "daily");
  ASSERT_EQ(apps[0].Categories.size(), 1u);
  EXPECT_EQ(apps[0].Categories[0].ID, "all");
  EXPECT_EQ(apps[0].Categories[0].EstimatedMB, 500);
  EXPECT_TRUE(apps[0].Categories[0].Paths.empty());
  EXPECT_EQ(apps[0].Metadata, (StringMap{{"type", "userdir"}, {"categories", "all"}, {"rel", "Documents"}}));
  // Pictures: the Chinese folder that user-dirs.dirs names.
  EXPECT_EQ(apps[1].NameEn, "Pictures (" + h + ")");
  EXPECT_EQ(apps[1].RootPath, at(fix->home / "图片"));
  EXPECT_EQ(apps[1].Metadata.at("rel"), "图片");
  EXPECT_EQ(apps[2].NameEn, "Videos (" + h + ")");
  // The hint differs by folder: Documents are suggested daily, Videos weekly.
  EXPECT_EQ(apps[2].ScheduleHint, "weekly");
  EXPECT_EQ(apps[3].NameEn, "OneDrive (" + h + ")");

  // The Windows name of a folder counts when user-dirs.dirs names none.
  fs::create_directories(fix->home / "Desktop");
  // Removing one folder while another appears shows both directions at once: OneDrive drops out
  // and Desktop comes in.
  fs::remove_all(fix->home / "OneDrive");
  Strings got;
  for (const auto& a : detect("disk")) got.push_back(a.Metadata.at("rel"));
  // Desktop takes its place between Documents and Pictures, not at the end, so the order is fixed
  // by the plugin and not by when a folder was created.
  EXPECT_EQ(got, (Strings{"Documents", "Desktop", "图片", "Videos"}));
  EXPECT_TRUE(builtinByID("disk")->Restore(bg, *host, apps[0], {}).ok());
}

// Host functions that also report the given drive roots as existing.
class drivesHost : public HostFunctions {
 public:
  // Wraps real host functions and passes each call on, except that Exists consults `roots` first.
  // This lets the drive scan be tested on a machine without such drives.
  explicit drivesHost(std::shared_ptr<HostFunctions> h) : h_(std::move(h)) {}
  // Set by the test after construction. Entries are compared as exact text, so "c:\\" and "C:\\"
  // are two different roots.
  Strings roots;
  base::Result<CommandResult> ExecuteCommand(const base::Context& c, const CommandRequest& r) override {
    return h_->ExecuteCommand(c, r);
  }
  bool Exists(const base::Context& c, const std::string& p) override {
    // Paths not listed in `roots` go to the wrapped host, so the user folders of the fixture are
    // still found.
    return std::find(roots.begin(), roots.end(), p) != roots.end() || h_->Exists(c, p);
  }
  std::string GetEnv(const std::string& n) override { return h_->GetEnv(n); }
  // The request type needs its full name because inside this class plain HTTPRequest means the
  // method.
  base::Result<HTTPResponse> HTTPRequest(const base::Context& c, const ::tarnel::plugin::HTTPRequest& r) override {
    return h_->HTTPRequest(c, r);
  }
  bool IsProcessRunning(const base::Context& c, const std::string& n) override { return h_->IsProcessRunning(c, n); }
  std::string JoinPath(const Strings& e) override { return h_->JoinPath(e); }
  void Log(const std::string& l, const std::string& m) override { h_->Log(l, m); }
  base::Result<std::vector<DirEntry>> ReadDir(const base::Context& c, const std::string& p) override {
    return h_->ReadDir(c, p);
  }
  base::Result<base::Bytes> ReadFile(const base::Context& c, const std::string& p) override {
    return h_->ReadFile(c, p);
  }
  std::string ResolveEnvPath(const std::string& p) override { return h_->ResolveEnvPath(p); }
  base::Result<FileInfo> Stat(const base::Context& c, const std::string& p) override { return h_->Stat(c, p); }
  base::Status WriteFile(const base::Context& c, const std::string& p, base::ByteView d, uint32_t m) override {
    return h_->WriteFile(c, p, d, m);
  }

 private:
  // Shared ownership keeps the wrapped host alive as long as this wrapper.
  std::shared_ptr<HostFunctions> h_;
};

TEST_F(Builtins, DiskWholeDrives) {
  drivesHost dh(host);
  // Both spellings of drive C are reported as existing, so their absence below comes from the
  // plugin's rule and not from the host. E is passed as a drive but left out here, to test the
  // opposite case.
  dh.roots = {"A:\\", "c:\\", "C:\\", "D:\\"};
  // Calls the function beneath Detect so that the drives and the host name can be chosen freely.
  // An empty host name leaves "()" in each app name.
  auto apps = diskApps(bg, dh, fix->home.string(), "", {"A:\\", "c:\\", "C:\\", "D:\\", "E:\\"});
  Strings got;
  for (const auto& a : apps) got.push_back(a.NameEn);
  // User folders come first, drives after them. Of the five drives passed in, A and D remain.
  EXPECT_EQ(got, (Strings{"Documents ()", "Pictures ()", "Videos ()", "OneDrive ()", "Whole Disk Backup A:\\ ()",
                          "Whole Disk Backup D:\\ ()"}))
      << "drive C in either case is never offered, a root the host cannot see neither";
  const DetectedApp& d = apps.back();
  EXPECT_EQ(d.Name, "整盘备份 D:\\ ()");
  EXPECT_EQ(d.RootPath, "D:\\");
  // Two patterns for system folders at a drive's root are put before the 39 of a user folder,
  // which makes 41; index 2 is therefore the first entry of the shared list.
  ASSERT_EQ(d.ExcludePatterns.size(), 41u);
  EXPECT_EQ(d.ExcludePatterns[0], "$WinREAgent/**");
  EXPECT_EQ(d.ExcludePatterns[1], "Recovery/**");
  EXPECT_EQ(d.ExcludePatterns[2], "$RECYCLE.BIN/**");
  EXPECT_EQ(d.ScheduleHint, "weekly");
  EXPECT_EQ(d.Categories[0].NameEn, "Whole Disk");
  EXPECT_EQ(d.Metadata, (StringMap{{"type", "wholedisk"}, {"categories", "all"}, {"drive", "D:\\"}}));
  // On this machine the drive scan finds nothing.
  for (const auto& a : detect("disk")) EXPECT_EQ(a.Metadata.at("type"), "userdir");
}

TEST_F(Builtins, BrowserApps) {
  // Capture has to start before the first detection, or its summary line would be missed.
  base::testing::CaptureLog log;
  auto apps = detect("browser-profile");
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(log.Count("Browser plugin detected 3 browser(s)"), 1u);
  const DetectedApp& chrome = apps[0];
  const std::string userData = at(fix->local / "Google" / "Chrome" / "User Data");
  EXPECT_EQ(chrome.RootPath, userData);
  EXPECT_EQ(chrome.InstallPath, userData);
  EXPECT_EQ(chrome.ConfigPaths, Strings{userData});
  EXPECT_EQ(chrome.ExcludePatterns.size(), 17u);
  EXPECT_EQ(chrome.ExcludePatterns.front(), "**/Cache/**");
  EXPECT_EQ(chrome.ExcludePatterns.back(), "**/databases/**");
  EXPECT_EQ(chrome.ScheduleHint, "weekly");
  // "engine" groups browsers that are treated alike, "browser" names the single one. Restore looks
  // at the engine, and the line logged after a backup shows the browser.
  EXPECT_EQ(chrome.Metadata, (StringMap{{"engine", "chromium"},
                                        {"browser", "chrome"},
                                        {"categories", "bookmarks,passwords,extensions,preferences,local_state"}}));
  for (const auto& c : chrome.Categories) {
    // Paths are relative to "User Data". Categories reach into the Default profile, apart from the
    // one file that lies beside it.
    for (const auto& p : c.Paths) EXPECT_TRUE(p.starts_with("Default/") || p == "Local State") << p;
  }
  EXPECT_EQ(apps[1].Metadata.at("browser"), "edge");
  const DetectedApp& ff = apps[2];
  const std::string profiles = at(fix->roaming / "Mozilla" / "Firefox" / "Profiles");
  EXPECT_EQ(ff.NameEn, "Firefox");
  EXPECT_TRUE(ff.RootPath.empty()) << "the profile files lie one folder down";
  EXPECT_EQ(ff.InstallPath, profiles);
  EXPECT_EQ(ff.ConfigPaths, Strings{profiles});
  EXPECT_EQ(ff.ExcludePatterns.size(), 8u);
  // Bare file names, without a profile folder, because that folder's name differs from one profile
  // to the next.
  EXPECT_EQ(ff.Categories[0].Paths, (Strings{"places.sqlite", "favicons.sqlite"}));
  EXPECT_EQ(ff.Metadata, (StringMap{{"browser", "firefox"},
                                    {"engine", "gecko"},
                                    {"categories", "bookmarks,extensions,preferences,passwords"}}));

  // Chrome and Edge are found below LOCALAPPDATA and Firefox below APPDATA, so blanking the first
  // leaves just Firefox. This setting stays in force when APPDATA is blanked too, and then nothing
  // is found.
  ScopedEnv noLocal("LOCALAPPDATA", "");
  EXPECT_EQ(names("browser-profile"), Strings{"Firefox"});
  ScopedEnv noRoaming("APPDATA", "");
  EXPECT_TRUE(names("browser-profile").empty());
  // The summary is logged even when no browser was found. The count of one belongs to the last
  // detection, the only one with both variables blank.
  EXPECT_EQ(log.Count("Browser plugin detected 0 browser(s)"), 1u);
}

TEST_F(Builtins, KeePassApps) {
  base::testing::CaptureLog log;
  auto apps = detect("keepass");
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(log.Count("KeePass plugin detected 4 item(s)"), 1u);
  EXPECT_EQ(apps[0].InstallPath, at(fix->roaming / "KeePass"));
  // Settings apps have no English name, while database apps repeat Name in NameEn, as checked
  // further down. Code that shows the English name has to fall back to Name.
  EXPECT_TRUE(apps[0].NameEn.empty());
  EXPECT_EQ(apps[0].ExcludePatterns, (Strings{"**/Cache/**", "**/*.tmp", "**/*.lock"}));
  EXPECT_EQ(apps[0].Metadata, (StringMap{{"sub_type", "config"}, {"variant", "keepass2"}, {"engine", "keepass2"}}));
  EXPECT_EQ(apps[1].Metadata.at("engine"), "keepassxc");
  const DetectedApp& db = apps[2];
  EXPECT_EQ(db.NameEn, db.Name);
  EXPECT_EQ(db.RootPath, at(fix->home / "Vault"));
  // A database app covers its whole folder, so the patterns must exclude everything and then
  // readmit the one file, in that order.
  EXPECT_EQ(db.ExcludePatterns, (Strings{"*", "!Passwords.kdbx"}));
  ASSERT_EQ(db.Categories.size(), 1u);
  EXPECT_EQ(db.Categories[0].Paths, Strings{"Passwords.kdbx"});
  // "sub_type" separates databases from settings. "engine" decides which program a restore checks
  // for.
  EXPECT_EQ(db.Metadata,
            (StringMap{
                {"sub_type", "database"}, {"recommended", "true"}, {"variant", "keepassxc"}, {"engine", "keepassxc"}}));
  EXPECT_EQ(apps[3].RootPath, at(fix->home / "Work"));

  // The USERPROFILE fallback: only with APPDATA set and nothing found.
  const fs::path emptyRoaming = dir.path() / "empty-roaming";
  fs::create_directories(emptyRoaming);
  // Declared outside the block so that it holds for both remaining detections, whereas the APPDATA
  // value inside ends with the block.
  ScopedEnv noLocal("LOCALAPPDATA", "");
  {
    ScopedEnv roaming("APPDATA", emptyRoaming.c_str());
    auto fallback = detect("keepass");
    ASSERT_EQ(fallback.size(), 1u);
    // APPDATA points to an empty folder here, yet the app is found in the fixture's roaming
    // folder, so the path came from the fallback.
    EXPECT_EQ(fallback[0].InstallPath, at(fix->roaming / "KeePass"));
  }
  ScopedEnv noRoaming("APPDATA", "");
  // The KeePass folder still exists below the home folder, but with APPDATA empty the fallback is
  // not tried.
  EXPECT_TRUE(detect("keepass").empty());
}

TEST(KeePassIni, RecentDatabases) {
  base::testing::TempDir dir;
  const fs::path d = dir.path();
  // The last name is a single file whose name contains a backslash, which is an ordinary character
  // outside Windows. It lets the unescaping of Windows paths be tested without a Windows path.
  for (const char* f : {"a.kdbx", "B.KDBX", "old.kdb", "x/a.kdbx", "db\\c.kdbx"}) WriteText(d / f, "kdbx");
  auto host = NewHostFunctions(HostOptions{.dataDir = (d / "data").string(), .home = d.string()});
  const std::string p = d.string();
  struct row {
    std::string name, ini;
    Strings apps;
  };
  // Each value is a comma-separated list. Spaces around entries and empty entries are dropped, and
  // paths are cleaned before they are compared: "sub/../a.kdbx" becomes "a.kdbx" and counts as a
  // repeat of the first key's entry, even though "sub" does not exist. In the fourth row old.kdb
  // has the wrong extension, gone.kdbx is not on disk, and the key LastOpenedDatabase, without the
  // final s, is not one that is read. When a file name repeats in another folder, the later app
  // gets its folder added to the name.
  const std::vector<row> rows = {
      {"two paths, extension in any case",
       "LastOpenedDatabases=" + p + "/a.kdbx, " + p + "//./B.KDBX\n",
       {"L 密码库 (a.kdbx)", "L 密码库 (B.KDBX)"}},
      {"doubled backslashes halved", "LastOpenedDatabases=" + p + "/db\\\\c.kdbx\n", {"L 密码库 (db\\c.kdbx)"}},
      {"one database under two keys",
       "[General]\nLastActiveDatabase=" + p + "/a.kdbx\n[x]\nLastDatabases=" + p + "/sub/../a.kdbx,,\n",
       {"L 密码库 (a.kdbx)"}},
      {"old format, missing file, other key",
       "LastOpenedDatabases=" + p + "/old.kdb," + p + "/gone.kdbx\nLastOpenedDatabase=" + p + "/a.kdbx\n",
       {}},
      {"same file name in two folders",
       "LastOpenedDatabases=" + p + "/a.kdbx, " + p + "/x/a.kdbx\n",
       {"L 密码库 (a.kdbx)", "L 密码库 (a.kdbx, " + p + "/x)"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path cfg = d / "cfg";
    // Each row starts without the settings file of the row before.
    fs::remove_all(cfg);
    WriteText(cfg / "keepassxc.ini", r.ini);
    Strings got;
    // An empty list goes in each time, because repeats are judged against the apps already in the
    // list and rows must not influence each other.
    for (const auto& a : readRecentDatabases(base::Context::Background(), *host, {}, cfg.string(), "L")) {
      got.push_back(a.Name);
    }
    EXPECT_EQ(got, r.apps);
  }
  // No settings file: the list comes back unchanged.
  std::vector<DetectedApp> before = {DetectedApp{.Name = "kept"}};
  // The list is taken by value, so `before` is still whole for the comparison.
  EXPECT_EQ(readRecentDatabases(base::Context::Background(), *host, before, (d / "none").string(), "L"), before);
}

TEST(DecodeText, Table) {
  struct row {
    // `in` is raw bytes, not text. Inputs with zero bytes are built with an explicit length, since
    // a plain literal would end at the first zero.
    std::string name, in, out;
  };
  // The byte-order mark decides the reading and is removed: 2D 4E in little-endian order is
  // U+4E2D, 中. The pair D83D DE00 gives 10000 + (3D × 400) + 200 = 1F600 in hexadecimal, written
  // as four UTF-8 bytes. A lone surrogate becomes U+FFFD, bytes EF BF BD, and the unit after it is
  // still decoded. The split literals keep the letter A from being read as another digit of the
  // hex escape before it.
  const std::vector<row> rows = {
      {"UTF-16 LE with mark",
       std::string("\xFF\xFE"
                   "A\0B\0",
                   6),
       "AB"},
      {"UTF-16 BE with mark", std::string("\xFE\xFF\0A\0B", 6), "AB"},
      {"odd byte dropped",
       std::string("\xFF\xFE"
                   "A\0B",
                   5),
       "A"},
      {"Chinese", std::string("\xFF\xFE\x2D\x4E\x87\x65", 6), "中文"},
      {"surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"unpaired high surrogate",
       std::string("\xFF\xFE\x3D\xD8"
                   "A\0",
                   6),
       "\xEF\xBF\xBD"
       "A"},
      {"unpaired low surrogate", std::string("\xFE\xFF\xDE\x00", 4), "\xEF\xBF\xBD"},
      {"mark only", "\xFF\xFE", ""},
      {"UTF-8 mark kept", "\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},
      {"single byte", "\xFF", "\xFF"},
      {"plain", "Broker", "Broker"},
  };
  // Input without a UTF-16 mark comes back byte for byte, which covers the single FF, too short to
  // be a mark, and the UTF-8 mark, which stays in the text.
  for (const auto& r : rows) EXPECT_EQ(decodeText(base::AsBytes(r.in)), r.out) << r.name;
}

TEST(FormatBytes, Table) {
  // The unit changes exactly at a power of 1024: 1023 stays in bytes, 1024 is "1.0 KB", and 1536 /
  // 1024 gives "1.5 KB". Bytes are printed without a decimal, larger units with one. A negative
  // count lies below each threshold and is printed as bytes.
  const std::vector<std::pair<int64_t, std::string>> rows = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},       {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {5368709120, "5.0 GB"}, {-5, "-5 B"}};
  for (const auto& [n, want] : rows) EXPECT_EQ(formatBytes(n), want) << n;
}

TEST_F(Builtins, MetaTraderTerminals) {
  auto mt4 = detect("mt4");
  ASSERT_EQ(mt4.size(), 1u);
  const DetectedApp& a = mt4[0];
  // Each terminal has a data folder of its own below "Terminal"; the folder's name also appears in
  // the metadata as "hash_dir", which Restore can use later.
  const std::string data = at(fix->roaming / "MetaQuotes" / "Terminal" / testing::kMT4Hash);
  EXPECT_EQ(a.NameEn, a.Name);
  EXPECT_EQ(a.InstallPath, data);
  EXPECT_EQ(a.ConfigPaths, Strings{data});
  EXPECT_TRUE(a.RootPath.empty());
  EXPECT_EQ(a.ExcludePatterns.size(), 9u);
  // origin.txt is read during detection for the broker name but is kept out of the backup.
  EXPECT_EQ(a.ExcludePatterns.back(), "**/origin.txt");
  EXPECT_EQ(a.ScheduleHint, "daily");
  EXPECT_EQ(a.Metadata, (StringMap{{"hash_dir", testing::kMT4Hash},
                                   {"broker", "Alpha Markets Ltd"},
                                   {"categories", "accounts,indicators,ea,scripts,templates"}}));
  Strings ids, paths;
  for (const auto& c : a.Categories) {
    ids.push_back(c.ID);
    // Paths are flattened in category order, so the check fixes that order but not which category
    // holds which path.
    for (const auto& p : c.Paths) paths.push_back(p);
  }
  EXPECT_EQ(ids, (Strings{"accounts", "indicators", "ea", "scripts", "templates"}));
  EXPECT_EQ(paths, (Strings{"MQL4/Indicators", "MQL4/Experts", "MQL4/Scripts", "Profiles", "Templates"}));
  EXPECT_EQ(a.Categories[1].DescriptionEn, "Indicator files under MQL4/Indicators");

  // Without a readable origin the name has two parts.
  fs::remove(fix->roaming / "MetaQuotes" / "Terminal" / testing::kMT5Hash / "origin.txt");
  // The broker part is left out altogether instead of leaving an empty place between the dashes.
  EXPECT_EQ(names("mt5"), Strings{"MetaTrader 5 - 35B5"});

  // A terminal folder that is a plain file cannot be listed.
  const fs::path terminal = fix->roaming / "MetaQuotes" / "Terminal";
  // The folder must be removed first, because a file cannot be written where a folder of that name
  // stands.
  fs::remove_all(terminal);
  WriteText(terminal, "not a folder");
  auto failed = builtinByID("mt4")->Detect(bg, *host);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 returns 0 just when the message begins with the prefix. The text behind
  // it is left open because it comes from the failed read.
  EXPECT_EQ(failed.error().message().rfind("mt detect read terminal dir: ", 0), 0u) << failed.error().message();
  fs::remove(terminal);
  // A missing terminal folder means that nothing is installed: the result is good and empty,
  // unlike the error for a folder that exists but cannot be listed.
  auto none = builtinByID("mt4")->Detect(bg, *host);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(Builtins, RunningProgramDecisions) {
  // The four processes run until the test ends, so each decision below is made with all of them
  // present. Each name is one that a plugin looks for: terminal64.exe for MetaTrader 5, javaw.exe
  // for Minecraft, msedge for the browsers and keepassxc.exe for KeePassXC.
  RunningImage terminal(dir.path() / "bin", "terminal64.exe", *host);
  RunningImage java(dir.path() / "bin", "javaw.exe", *host);
  RunningImage edge(dir.path() / "bin", "msedge", *host);
  RunningImage keepassxc(dir.path() / "bin", "keepassxc.exe", *host);
  ASSERT_TRUE(terminal.started() && java.started() && edge.started() && keepassxc.started());
  struct row {
    std::string id;
    bool proceed;
    std::string message;
  };
  // Just two plugins refuse a backup here. The browser and KeePass plugins go ahead although their
  // programs are running, and hold back on restore instead, as the checks below show.
  const std::vector<row> rows = {
      {"mt4", true, ""},
      {"mt5", false, "MetaTrader 5 正在运行，请先关闭后再备份"},
      {"minecraft", false, "Minecraft 正在运行，跳过本次备份以避免存档不一致"},
      {"gtav", true, ""},
      {"stardew-valley", true, ""},
      {"wukong", true, ""},
      {"browser-profile", true, ""},
      {"keepass", true, ""},
      {"ssh-git", true, ""},
      {"disk", true, ""},
  };
  for (const auto& r : rows) {
    // The app carries nothing but the plugin id, so the decision rests on the running processes
    // and not on the app's data.
    auto d = builtinByID(r.id)->BeforeBackup(bg, *host, DetectedApp{.PluginID = r.id});
    ASSERT_TRUE(d.ok()) << r.id;
    EXPECT_EQ(d->Proceed, r.proceed) << r.id;
    EXPECT_EQ(d->Message, r.message) << r.id;
  }
  // Restores: any running Chromium browser blocks a Chromium app; an app
  // without metadata checks nothing; games restore while they run.
  auto browser = builtinByID("browser-profile");
  // The app is Chrome while the running browser is Edge; sharing the engine is enough to block the
  // restore.
  auto chrome =
      browser->Restore(bg, *host, DetectedApp{.Name = "Google Chrome", .Metadata = {{"engine", "chromium"}}}, {});
  EXPECT_EQ(chrome.message(), "Chromium 系浏览器正在运行，请先关闭后再恢复");
  EXPECT_TRUE(browser->Restore(bg, *host, DetectedApp{.Name = "x"}, {}).ok());
  // javaw.exe is still running here, and it did block the backup in the table above.
  EXPECT_TRUE(builtinByID("minecraft")->Restore(bg, *host, DetectedApp{.Name = "Minecraft Java 版"}, {}).ok());
  EXPECT_EQ(builtinByID("mt5")->Restore(bg, *host, DetectedApp{}, {}).message(),
            "MetaTrader 5 正在运行，请先关闭后再恢复");
  // A KeePassXC database app checks for KeePassXC, a KeePass 2.x one for
  // KeePass.
  auto keepass = builtinByID("keepass");
  EXPECT_EQ(keepass->Restore(bg, *host, DetectedApp{.Metadata = {{"engine", "keepassxc"}}}, {}).message(),
            "KeePassXC 正在运行，请先关闭后再恢复");
  // keepassxc.exe is running, but this app's engine makes the plugin look for another program.
  EXPECT_TRUE(keepass->Restore(bg, *host, DetectedApp{.Metadata = {{"engine", "keepass2"}}}, {}).ok());
  // Capture starts here because the remaining checks read the logged target folder.
  base::testing::CaptureLog log;
  EXPECT_TRUE(builtinByID("mt4")->Restore(bg, *host, DetectedApp{.InstallPath = "/t/x"}, {}).ok());
  EXPECT_EQ(log.Count("MetaTrader 4 恢复配置到: /t/x"), 1u);
  // Without a target, an app of a known data folder restores into it.
  EXPECT_TRUE(builtinByID("mt4")->Restore(bg, *host, DetectedApp{.Metadata = {{"hash_dir", "H1"}}}, {}).ok());
  // The target is put together from APPDATA, "MetaQuotes/Terminal" and the "hash_dir" value. The
  // folder H1 does not exist, and the call still succeeds.
  EXPECT_EQ(log.Count("MetaTrader 4 恢复配置到: " + at(fix->roaming / "MetaQuotes" / "Terminal" / "H1")), 1u);
}

TEST_F(Builtins, AfterBackupLines) {
  base::testing::CaptureLog log;
  // 1536 bytes were chosen to appear as "1.5 KB", so the lines also show that the byte-size text
  // is used.
  const BackupResult result{.FileCount = 3, .TotalBytes = 1536};
  EXPECT_TRUE(
      builtinByID("browser-profile")
          ->AfterBackup(bg, *host, DetectedApp{.Name = "Google Chrome", .Metadata = {{"browser", "chrome"}}}, result)
          .ok());
  // An app without metadata is accepted; its browser appears as empty brackets in the log line.
  EXPECT_TRUE(builtinByID("browser-profile")->AfterBackup(bg, *host, DetectedApp{.Name = "B"}, result).ok());
  EXPECT_TRUE(
      builtinByID("keepass")
          ->AfterBackup(bg, *host,
                        DetectedApp{.Name = "K", .Metadata = {{"variant", "keepassxc"}, {"sub_type", "database"}}},
                        BackupResult{.FileCount = 1, .TotalBytes = 3 * 1048576})
          .ok());
  // Counting exact lines ties each one to its own app, and a count of one rules out double
  // logging.
  EXPECT_EQ(log.Count("浏览器配置备份完成: Google Chrome (chrome) — 3 文件, 1.5 KB"), 1u);
  EXPECT_EQ(log.Count("浏览器配置备份完成: B () — 3 文件, 1.5 KB"), 1u);
  // The brackets hold variant and sub_type, and 3 × 1048576 bytes are shown as "3.0 MB".
  EXPECT_EQ(log.Count("KeePass 备份完成: K [keepassxc/database] — 1 文件, 3.0 MB"), 1u);
}

}  // namespace
}  // namespace tarnel::plugin::builtins
