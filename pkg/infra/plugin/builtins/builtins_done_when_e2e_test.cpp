// The builtin plugins registered with the plugin manager over the real
// source service and backed up by the real backup service: detection over
// a fixture home folder, a running terminal that blocks source creation,
// the page texts as the plugin list carries them, KeePassXC databases of
// one file name in two folders, and browser, SSH and Git sources whose
// backups hold exactly the files that matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/infra/plugin/builtins/testing/builtins_fixture.h"
#include "pkg/infra/plugin/builtins/testing/builtins_ui_check.h"
#include "pkg/infra/plugin/testing/plugin_e2e_fixture.h"
#include "pkg/platform/host.h"

namespace tarnel::plugin::builtins {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Takes the builtins along the path a user's click would: the manager detects apps in a fixture
// home, one app becomes a source, the real service backs it up, and the newest manifest shows
// which files arrived. The fixture home and the manager must exist before any detection, so SetUp
// builds both and registers each builtin. The helpers record a failure and return an empty or zero
// value instead of stopping, so a test asserts on what it got before it indexes or goes on.
class BuiltinE2E : public plugin::testing::PluginE2EFixture {
 protected:
  // The base SetUp runs first because the fixture home is laid out under its db.dir. Both must
  // agree on the home folder: expected paths are built from `home`, while the files are written by
  // `fix`. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    PluginE2EFixture::SetUp();
    fix = std::make_unique<testing::FixtureHome>(db.dir.path());
    ASSERT_EQ(fix->home, home);
    mgr = newManager();
    for (auto& p : testing::AllBuiltins()) mgr->Register(p);
  }

  // A failed detection comes back as an empty list, so the caller's own size check fails next and
  // names the plugin's missing apps.
  std::vector<DetectedApp> detect(const std::string& id) {
    auto apps = mgr->DetectByPlugin(bg, id);
    EXPECT_TRUE(apps.ok()) << id << ": " << (apps.ok() ? "" : apps.error().message());
    return apps.ok() ? *apps : std::vector<DetectedApp>{};
  }

  // Matches either name because some apps, such as the KeePass settings apps, leave NameEn empty.
  // The first match wins.
  DetectedApp appNamed(const std::string& id, const std::string& nameEn) {
    for (auto& a : detect(id)) {
      if (a.NameEn == nameEn || a.Name == nameEn) return a;
    }
    ADD_FAILURE() << "no app " << nameEn << " of " << id;
    return {};
  }

  // The source made from the app, backed up once.
  int64_t backedUpSource(const DetectedApp& app) {
    // Zero stands for a source that could not be created, hence the ASSERT_GT(id, 0) in callers. A
    // failed backup is recorded too, but the id is still returned because the source exists by
    // then.
    auto id = mgr->CreateSourceFromApp(bg, app);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
    if (!id.ok()) return 0;
    auto st = svc->BackupSource(bg, *id, "manual");
    EXPECT_TRUE(st.ok()) << st.message();
    return *id;
  }

  // The files of the source's newest snapshot, by path.
  Strings backedUpFiles(int64_t id) {
    const source::Source s = reread(id);
    // A source without a cloud ID of its own is looked up under the device prefix and its row id,
    // so source 7 is read from "dev1/7".
    const std::string cloudID = s.CloudID.empty() ? "dev1/" + std::to_string(id) : s.CloudID;
    auto m = ombrel::simple::LoadLatestManifest(ombrel::simple::MetaDir(repoPath), cloudID);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
    if (!m.ok()) return {};
    Strings out;
    for (const auto& f : (*m)->AllFiles()) out.push_back(f.Name);
    // Sorted so that the expected lists do not depend on the order in which the manifest holds its
    // files.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<testing::FixtureHome> fix;
  std::shared_ptr<PluginManager> mgr;
};

class BuiltinPluginsDoneWhen : public BuiltinE2E {};
class BuiltinPluginSources : public BuiltinE2E {};

TEST_F(BuiltinPluginsDoneWhen, DiskOffersUserFolders) {
  const std::string h = platform::Hostname();
  auto apps = detect("disk");
  Strings got;
  for (const auto& a : apps) got.push_back(a.NameEn + " -> " + a.RootPath);
  // The whole list is compared in order, so one extra app, such as a drive, fails the test as
  // surely as a missing folder.
  EXPECT_EQ(got, (Strings{"Documents (" + h + ") -> " + (home / "Documents").string(),
                          "Pictures (" + h + ") -> " + (home / "图片").string(),
                          "Videos (" + h + ") -> " + (home / "Videos").string(),
                          "OneDrive (" + h + ") -> " + (home / "OneDrive").string()}))
      << "no whole-disk app";
  ASSERT_FALSE(apps.empty());
  EXPECT_EQ(apps[0].Name, "文档 (" + h + ")");
  EXPECT_EQ(apps[1].Name, "图片 (" + h + ")");
  // "rel" holds the folder's real name below the home folder, which may differ from the English
  // label: this app is called Pictures but lies in 图片.
  EXPECT_EQ(apps[1].Metadata.at("rel"), "图片");
  auto id = backedUpSource(apps[0]);
  ASSERT_GT(id, 0);
  const source::Source s = reread(id);
  EXPECT_EQ(s.Path, (home / "Documents").string());
  EXPECT_EQ(s.Group, "file");
  EXPECT_EQ(s.Subgroup, "磁盘备份");
  EXPECT_EQ(s.ExcludePatterns.size(), 39u);
  EXPECT_EQ(backedUpFiles(id), Strings{"a.txt"});
}

TEST_F(BuiltinPluginsDoneWhen, AppDataPluginsOnFixtureProfile) {
  auto names = [&] {
    auto all = mgr->DetectAll(bg);
    EXPECT_TRUE(all.ok());
    std::set<std::string> out;
    // Apps without an English name are labelled by Name, which is why some expected KeePass labels
    // are Chinese. The set folds equal labels, so the size check at the end counts distinct ones.
    for (const auto& a : *all) out.insert(a.PluginID + ": " + (a.NameEn.empty() ? a.Name : a.NameEn));
    return out;
  };
  const std::set<std::string> want = {
      "minecraft: Minecraft Java Edition",
      "minecraft: Minecraft Bedrock Edition",
      "stardew-valley: Stardew Valley Saves & Config",
      "wukong: Black Myth: Wukong Saves",
      "wukong: Black Myth: Wukong Config",
      "browser-profile: Google Chrome",
      "browser-profile: Microsoft Edge",
      "browser-profile: Firefox",
      "keepass: KeePass 2.x 配置",
      "keepass: KeePassXC 配置",
      "keepass: KeePassXC 密码库 (Passwords.kdbx)",
      "keepass: KeePassXC 密码库 (Passwords.kdbx, " + (home / "Work").string() + ")",
      "mt4: MetaTrader 4 - Alpha Markets Ltd - C4A4",
      "mt5: MetaTrader 5 - Beta Trading - 35B5",
      "ssh-git: SSH Keys & Config",
      "ssh-git: Git Global Config",
  };
  auto got = names();
  // Checked label by label so that a failure names the missing app.
  for (const auto& w : want) EXPECT_EQ(got.count(w), 1u) << w;
  EXPECT_EQ(got.count("gtav: GTA V Saves & Settings"), 0u) << "no Profiles folder yet";
  fs::create_directories(home / "Documents" / "Rockstar Games" / "GTA V" / "Profiles");
  got = names();
  EXPECT_EQ(got.count("gtav: GTA V Saves & Settings"), 1u);
  // Four user folders besides.
  EXPECT_EQ(got.size(), want.size() + 1 + 4);
}

TEST_F(BuiltinPluginsDoneWhen, RunningProgramBlocksBackup) {
  auto mt5 = detect("mt5");
  auto mt4 = detect("mt4");
  ASSERT_EQ(mt5.size(), 1u);
  ASSERT_EQ(mt4.size(), 1u);
  auto host = NewHostFunctions(HostOptions{.dataDir = data.string()});
  // Lives to the end of the test, so every check below runs while a process named terminal64.exe
  // exists.
  testing::RunningImage terminal(db.dir.path() / "bin", "terminal64.exe", *host);
  ASSERT_TRUE(terminal.started());
  auto d5 = mgr->GetPlugin(bg, "mt5")->BeforeBackup(bg, *host, mt5[0]);
  ASSERT_TRUE(d5.ok());
  EXPECT_FALSE(d5->Proceed);
  EXPECT_EQ(d5->Message, "MetaTrader 5 正在运行，请先关闭后再备份");
  // The MetaTrader 4 plugin looks for a different image name, so the running terminal does not
  // hold it back.
  auto d4 = mgr->GetPlugin(bg, "mt4")->BeforeBackup(bg, *host, mt4[0]);
  ASSERT_TRUE(d4.ok());
  EXPECT_TRUE(d4->Proceed);

  // The manager asks BeforeBackup itself while creating a source and puts its own prefix before
  // the plugin's message.
  auto blocked = mgr->CreateSourceFromApp(bg, mt5[0]);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "plugin blocked backup: MetaTrader 5 正在运行，请先关闭后再备份");
  // Listed before the MetaTrader 4 source is made, since afterwards the list could no longer be
  // empty.
  auto listed = sources->List(bg);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty()) << "no source was created";
  auto made = mgr->CreateSourceFromApp(bg, mt4[0]);
  ASSERT_TRUE(made.ok()) << made.error().message();
  // This app has no RootPath, so the source takes its path from InstallPath.
  EXPECT_EQ(reread(*made).Path, mt4[0].InstallPath);
}

TEST_F(BuiltinPluginsDoneWhen, UILocalesComplete) {
  // The number of text keys each plugin's pages must carry. Adding or removing a text in a
  // plugin's table means changing its count here.
  const std::map<std::string, size_t> keys = {
      {"browser-profile", 57}, {"disk", 50}, {"keepass", 59}, {"mt4", 73}, {"mt5", 73}, {"ssh-git", 68}};
  auto infos = mgr->ListPlugins(bg);
  ASSERT_EQ(infos.size(), 10u);
  for (const auto& info : infos) {
    SCOPED_TRACE(info.ID);
    auto it = keys.find(info.ID);
    if (it == keys.end()) {
      // Six of the ten plugins appear in the table; the other four must have a UI equal to a
      // default-built one.
      EXPECT_EQ(info.UI, PluginUI{}) << "the game plugins have no pages";
      continue;
    }
    EXPECT_EQ(info.UI.Nav.size(), 3u);
    testing::ExpectLocalesComplete(info.UI, it->second);
  }
}

TEST_F(BuiltinPluginsDoneWhen, KeePassDistinctDatabases) {
  plugin::testing::WriteText(home / "Vault" / "notes.txt", "not the database");
  auto apps = detect("keepass");
  std::vector<DetectedApp> dbs;
  // at() throws on a missing key, so this also requires every KeePass app to carry "sub_type".
  for (const auto& a : apps) {
    if (a.Metadata.at("sub_type") == "database") dbs.push_back(a);
  }
  ASSERT_EQ(dbs.size(), 2u) << "one app per database file, the local settings' repeat dropped";
  EXPECT_EQ(dbs[0].Name, "KeePassXC 密码库 (Passwords.kdbx)");
  EXPECT_EQ(dbs[1].Name, "KeePassXC 密码库 (Passwords.kdbx, " + (home / "Work").string() + ")");
  const int64_t vault = backedUpSource(dbs[0]);
  const int64_t work = backedUpSource(dbs[1]);
  ASSERT_GT(vault, 0);
  ASSERT_GT(work, 0);
  EXPECT_NE(vault, work);
  EXPECT_EQ(reread(vault).Path, (home / "Vault").string());
  EXPECT_EQ(reread(work).Path, (home / "Work").string());
  // The order of the patterns matters: "*" shuts out the whole folder, then "!Passwords.kdbx" lets
  // the one file back in. That keeps notes.txt, written above into the same folder, out of the
  // backup.
  EXPECT_EQ(reread(vault).ExcludePatterns, (Strings{"*", "!Passwords.kdbx"}));
  EXPECT_EQ(backedUpFiles(vault), Strings{"Passwords.kdbx"});
  EXPECT_EQ(backedUpFiles(work), Strings{"Passwords.kdbx"});
}

TEST_F(BuiltinPluginsDoneWhen, BrowserSourcesHoldTheirFiles) {
  const int64_t chrome = backedUpSource(appNamed("browser-profile", "Google Chrome"));
  ASSERT_GT(chrome, 0);
  EXPECT_EQ(backedUpFiles(chrome), (Strings{"Default/Bookmarks", "Local State"}))
      << "the category files, without History or the cache";
  const int64_t firefox = backedUpSource(appNamed("browser-profile", "Firefox"));
  ASSERT_GT(firefox, 0);
  const source::Source ff = reread(firefox);
  EXPECT_EQ(ff.Path, (fix->roaming / "Mozilla" / "Firefox" / "Profiles").string());
  EXPECT_EQ(ff.ExcludePatterns.size(), 8u);
  // The source starts at the Profiles folder, so each file keeps its profile folder as a prefix,
  // although the app's categories name bare files such as places.sqlite.
  EXPECT_EQ(backedUpFiles(firefox),
            (Strings{"abcd1234.default-release/places.sqlite", "abcd1234.default-release/prefs.js"}))
      << "each profile's files, without its cache";
}

TEST_F(BuiltinPluginSources, SSHAndGitSources) {
  const int64_t git = backedUpSource(appNamed("ssh-git", "Git Global Config"));
  ASSERT_GT(git, 0);
  const source::Source g = reread(git);
  // The app names the file .gitconfig, but a source needs a folder, so the path becomes the home
  // folder and the patterns narrow it to that file.
  EXPECT_EQ(g.Path, home.string());
  EXPECT_EQ(g.SourceType, "plugin");
  EXPECT_EQ(g.PluginID, "ssh-git");
  EXPECT_EQ(g.Group, "dev");
  EXPECT_EQ(g.Schedule, "weekly");
  // Must stop the test when it fails, as the next two lines index the list.
  ASSERT_GE(g.ExcludePatterns.size(), 2u);
  EXPECT_EQ(g.ExcludePatterns[0], "*");
  EXPECT_EQ(g.ExcludePatterns[1], "!.gitconfig");
  EXPECT_EQ(backedUpFiles(git), Strings{".gitconfig"});

  const int64_t ssh = backedUpSource(appNamed("ssh-git", "SSH Keys & Config"));
  ASSERT_GT(ssh, 0);
  const source::Source s = reread(ssh);
  EXPECT_EQ(s.Path, (home / ".ssh").string());
  EXPECT_EQ(s.ExcludePatterns, (Strings{"known_hosts", "known_hosts.old", "*.pub"}));
  // The private key and the config remain; known hosts and public keys are filtered out by the
  // three patterns above.
  EXPECT_EQ(backedUpFiles(ssh), (Strings{"config", "id_ed25519"}));
}

}  // namespace
}  // namespace tarnel::plugin::builtins
