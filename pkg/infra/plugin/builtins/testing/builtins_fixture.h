// The fixture tree of the builtin plugin tests: a home folder with the
// files every builtin detects (user folders, a user-dirs.dirs naming a
// Chinese pictures folder, .ssh, .gitconfig, AppData/Roaming and
// AppData/Local holding browser profiles, game saves, KeePass settings and
// MetaTrader terminals), with HOME, APPDATA, LOCALAPPDATA and USERPROFILE
// pointing into it; and a copy of `sleep` running under a Windows image
// name. Tests only.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/plugin/plugin.h"
#include "pkg/infra/plugin/builtins/builtins.h"
#include "pkg/infra/plugin/testing/plugin_test_util.h"
#include "pkg/platform/process.h"

namespace tarnel::plugin::builtins::testing {

namespace fs = std::filesystem;
using plugin::testing::WriteText;

// The ten builtins in start-up order.
inline std::vector<std::shared_ptr<Plugin>> AllBuiltins() {
  return {NewMTPlugin("mt4", "MetaTrader 4", "MQL4", "terminal.exe"),
          NewMTPlugin("mt5", "MetaTrader 5", "MQL5", "terminal64.exe"),
          NewSSHGitPlugin(),
          NewMinecraftPlugin(),
          NewGTAVPlugin(),
          NewStardewPlugin(),
          NewWukongPlugin(),
          NewBrowserPlugin(),
          NewKeePassPlugin(),
          NewDiskPlugin()};
}

// UTF-16 little-endian bytes with a byte-order mark, for ASCII text.
inline std::string UTF16LEWithBOM(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The two MetaTrader data folders of the fixture.
inline const char* kMT4Hash = "0123456789ABCDEF0123456789ABC4A4";
inline const char* kMT5Hash = "FEDCBA9876543210FEDCBA98765435B5";

// Builds the tree under root and points the variables at it.
class FixtureHome {
 public:
  explicit FixtureHome(const fs::path& root)
      : home(root / "home"),
        roaming(home / "AppData" / "Roaming"),
        local(home / "AppData" / "Local"),
        homeEnv_("HOME", home.c_str()),
        appdata_("APPDATA", roaming.c_str()),
        localappdata_("LOCALAPPDATA", local.c_str()),
        userprofile_("USERPROFILE", home.c_str()) {
    // User folders: Documents and Videos by their Windows names, Pictures
    // by the Chinese name user-dirs.dirs gives it, and OneDrive.
    WriteText(home / "Documents" / "a.txt", "alpha");
    fs::create_directories(home / "Videos");
    fs::create_directories(home / "OneDrive");
    WriteText(home / "图片" / "p.jpg", "jpeg");
    WriteText(home / ".config" / "user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/\"\nXDG_PICTURES_DIR=\"$HOME/图片\"\n"
              "XDG_MUSIC_DIR=\"/srv/music\"\nXDG_DOWNLOAD_DIR=\"$HOME/../elsewhere\"\n");
    // SSH and Git.
    WriteText(home / ".ssh" / "id_ed25519", "private");
    WriteText(home / ".ssh" / "id_ed25519.pub", "public");
    WriteText(home / ".ssh" / "known_hosts", "hosts");
    WriteText(home / ".ssh" / "config", "Host x");
    WriteText(home / ".gitconfig", "[user]\n\tname = me\n");
    // Games.
    WriteText(roaming / ".minecraft" / "saves" / "World" / "level.dat", "world");
    fs::create_directories(local / "Packages" / "Microsoft.MinecraftUWP_8wekyb3d8bbwe" / "LocalState" / "games" /
                           "com.mojang" / "minecraftWorlds");
    fs::create_directories(roaming / "StardewValley" / "Saves");
    fs::create_directories(home / "Documents" / "Rockstar Games" / "GTA V");
    fs::create_directories(home / "Documents" / "BlackMythWukong");
    fs::create_directories(local / "BlackMythWukong");
    // Browsers.
    const fs::path chrome = local / "Google" / "Chrome" / "User Data";
    WriteText(chrome / "Default" / "Bookmarks", "{\"roots\":{}}");
    WriteText(chrome / "Default" / "History", "visits");
    WriteText(chrome / "Default" / "Cache" / "data_0", "cache");
    WriteText(chrome / "Local State", "{}");
    WriteText(local / "Microsoft" / "Edge" / "User Data" / "Default" / "Bookmarks", "{}");
    const fs::path profile = roaming / "Mozilla" / "Firefox" / "Profiles" / "abcd1234.default-release";
    WriteText(profile / "places.sqlite", "places");
    WriteText(profile / "prefs.js", "user_pref();");
    WriteText(profile / "cache2" / "entries" / "E1", "cache");
    // KeePass 2.x settings, KeePassXC settings listing three databases (two
    // of one file name in different folders), and a local KeePassXC
    // settings file naming one of them again.
    WriteText(roaming / "KeePass" / "KeePass.config.xml", "<Configuration/>");
    WriteText(home / "Vault" / "Passwords.kdbx", "kdbx");
    WriteText(home / "Work" / "Passwords.kdbx", "kdbx work");
    WriteText(roaming / "KeePassXC" / "keepassxc.ini",
              "[General]\r\nLastOpenedDatabases=" + (home / "Vault" / "Passwords.kdbx").string() + ", " +
                  (home / "Work" / "Passwords.kdbx").string() + "\r\n");
    WriteText(local / "KeePassXC" / "keepassxc.ini",
              "[General]\nLastActiveDatabase=" + (home / "Vault" / "Passwords.kdbx").string() + "\n");
    // MetaTrader: one MQL4 and one MQL5 terminal with UTF-16 origin files,
    // two short folders and a plain file the plugins skip.
    const fs::path terminal = roaming / "MetaQuotes" / "Terminal";
    fs::create_directories(terminal / kMT4Hash / "MQL4" / "Experts");
    WriteText(terminal / kMT4Hash / "origin.txt", UTF16LEWithBOM("Alpha Markets Ltd\r\n"));
    fs::create_directories(terminal / kMT5Hash / "MQL5" / "Indicators");
    WriteText(terminal / kMT5Hash / "origin.txt", UTF16LEWithBOM("Beta Trading\r\n"));
    fs::create_directories(terminal / "Common" / "MQL4");
    fs::create_directories(terminal / "Community");
    WriteText(terminal / "ABCDEFABCDEFABCDEFABCDEFABCDEF00", "a file");
  }

  fs::path home;
  fs::path roaming;
  fs::path local;

 private:
  base::testing::ScopedEnv homeEnv_;
  base::testing::ScopedEnv appdata_;
  base::testing::ScopedEnv localappdata_;
  base::testing::ScopedEnv userprofile_;
};

// A copy of `sleep` named `image`, running until the object goes; the
// constructor returns once the host sees it.
class RunningImage {
 public:
  RunningImage(const fs::path& dir, const std::string& image, HostFunctions& host) {
    fs::create_directories(dir);
    const fs::path copy = dir / image;
    auto sleep = platform::LookPath("sleep");
    if (!sleep.ok()) return;
    fs::copy_file(*sleep, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    platform::SpawnOptions o;
    o.path = copy.string();
    o.argv = {image, "300"};
    o.env = platform::Environment();
    auto child = platform::Spawn(o);
    if (!child.ok()) return;
    child_ = std::move(*child);
    const auto ctx = base::Context::Background();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!host.IsProcessRunning(ctx, image) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    started_ = host.IsProcessRunning(ctx, image);
  }
  ~RunningImage() {
    if (child_) {
      (void)child_->Signal(SIGKILL);
      (void)child_->Wait();
    }
  }
  RunningImage(const RunningImage&) = delete;
  RunningImage& operator=(const RunningImage&) = delete;
  bool started() const { return started_; }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  bool started_ = false;
};

}  // namespace tarnel::plugin::builtins::testing
