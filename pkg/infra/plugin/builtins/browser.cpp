// The browser profile plugin: the "User Data" folders of four Chromium
// browsers and the Firefox "Profiles" folder, offered without caches.
// Browsers are backed up while they run; a restore waits until they are
// closed.
#include "pkg/base/format.h"
#include "pkg/infra/plugin/builtins/builtins.h"
#include "pkg/infra/plugin/builtins/builtins_internal.h"

namespace tarnel::plugin::builtins {

namespace {

// One row of the detection table: elems are the folder names below LOCALAPPDATA, joined by the
// host, and id is the value stored under the "browser" metadata key.
struct chromiumBrowser {
  const char* name;
  std::vector<std::string> elems;
  const char* id;
};

const std::vector<chromiumBrowser>& chromiumBrowsers() {
  // Built once, on the first call, and shared afterwards. The order of the rows is the order in
  // which Detect reports the browsers.
  static const std::vector<chromiumBrowser> t = {
      {"Google Chrome", {"Google", "Chrome", "User Data"}, "chrome"},
      {"Microsoft Edge", {"Microsoft", "Edge", "User Data"}, "edge"},
      {"Brave Browser", {"BraveSoftware", "Brave-Browser", "User Data"}, "brave"},
      {"Vivaldi", {"Vivaldi", "User Data"}, "vivaldi"},
  };
  return t;
}

// Paths are relative to the "User Data" folder that Detect sets as the root. The profile files
// named here lie in "Default", so other profiles such as "Profile 1" are not covered, while "Local
// State" lies beside the profiles at the top. The rows are filled by position: id, Chinese and
// English name, Chinese and English description, then the remaining values and the paths.
std::vector<BackupCategory> chromiumCategories() {
  return {
      {"bookmarks",
       "书签",
       "Bookmarks",
       "浏览器书签和阅读清单",
       "Browser bookmarks and reading list",
       true,
       1,
       {"Default/Bookmarks", "Default/Bookmarks.bak"}},
      {"passwords",
       "密码",
       "Passwords",
       "浏览器保存的账号密码（已加密，需同一系统用户才能解密）",
       "Browser-saved account passwords (encrypted, requires same system user to decrypt)",
       true,
       5,
       {"Default/Login Data", "Default/Login Data-journal", "Default/Web Data"}},
      {"extensions",
       "扩展",
       "Extensions",
       "扩展配置和状态",
       "Extension configs and state",
       true,
       5,
       {"Default/Extension Rules", "Default/Extension State"}},
      {"preferences",
       "偏好设置",
       "Preferences",
       "浏览器偏好设置和开发者工具配置",
       "Browser preferences and DevTools configs",
       true,
       5,
       {"Default/Preferences", "Default/Secure Preferences", "Default/DevTools Preferences"}},
      {"local_state",
       "全局状态",
       "Global State",
       "浏览器全局配置（包含加密密钥和已登录账号列表）",
       "Browser global config (includes encryption keys and logged-in account list)",
       true,
       1,
       {"Local State"}},
  };
}

// Paths are relative to a single profile's folder, one level below the "Profiles" folder that
// Detect reports. Joined straight to that folder, "places.sqlite" would miss the file.
std::vector<BackupCategory> firefoxCategories() {
  return {
      {"bookmarks",
       "书签",
       "Bookmarks",
       "Firefox 书签数据库和历史记录",
       "Firefox bookmarks database and history",
       true,
       10,
       {"places.sqlite", "favicons.sqlite"}},
      {"extensions",
       "扩展",
       "Extensions",
       "Firefox 用户脚本和自定义样式",
       "Firefox user scripts and custom styles",
       true,
       1,
       {"userChrome.css", "userContent.css"}},
      {"preferences",
       "偏好设置",
       "Preferences",
       "Firefox about:config 偏好设置",
       "Firefox about:config preferences",
       true,
       1,
       {"prefs.js", "user.js", "permissions.sqlite"}},
      {"passwords",
       "密码",
       "Passwords",
       "Firefox 保存的密码（已加密，需主密码或同一系统用户才能解密）",
       "Firefox-saved passwords (encrypted, requires master password or same system user to decrypt)",
       true,
       1,
       {"logins.json", "key4.db", "cert9.db"}},
  };
}

// Joins the ids in list order: the Chromium categories give
// "bookmarks,passwords,extensions,preferences,local_state". A comma is added only when something
// precedes it, so an empty list gives an empty string.
std::string browserCategoryIDs(const std::vector<BackupCategory>& cats) {
  std::string out;
  for (const auto& c : cats) out += (out.empty() ? "" : ",") + c.ID;
  return out;
}

// Asks for both the ".exe" names and the bare ones, so it needs no knowledge of the platform. The
// first match ends the search, and it does not tell which browser was found.
bool isChromiumRunning(const base::Context& ctx, HostFunctions& host) {
  for (const char* img :
       {"chrome.exe", "msedge.exe", "brave.exe", "vivaldi.exe", "chrome", "msedge", "brave", "vivaldi"}) {
    if (host.IsProcessRunning(ctx, img)) return true;
  }
  return false;
}

// Each row holds a key, the Chinese text and the English text. Info names many of these keys as
// plain strings, for example "pain1Title" and "content.devtoolsDesc", so renaming one here means
// renaming it there too; the compiler does not notice a mismatch.
const std::vector<uiText>& browserTexts() {
  static const std::vector<uiText> t = {
      {"nav.intro", "功能介绍", "Overview"},
      {"nav.config", "备份配置", "Backup Setup"},
      {"nav.restore", "恢复指南", "Restore Guide"},
      {"heroTitle", "浏览器配置与书签备份", "Browser Config & Bookmarks Backup"},
      {"heroDesc", "书签、保存的密码、扩展状态和偏好设置定期备份，重装系统或换电脑后原样找回。",
       "Bookmarks, saved passwords, extension state and preferences backed up regularly, back as they were after "
       "a reinstall or on a new computer."},
      {"painTitle", "浏览器数据说没就没", "Browser data vanishes easily"},
      {"pain1Title", "书签丢失", "Lost bookmarks"},
      {"pain1Desc", "多年收藏的书签可能因同步出错或重装系统而消失。",
       "Years of bookmarks can vanish through a sync fault or a reinstall."},
      {"pain2Title", "扩展要重新配置", "Extensions set up again"},
      {"pain2Desc", "扩展的规则和设置需要一个个重新调整。",
       "Extension rules and settings must be adjusted one by one."},
      {"pain3Title", "换电脑从头开始", "Starting over on a new PC"},
      {"pain3Desc", "新电脑上的浏览器一片空白，习惯的设置全部丢失。",
       "The browser on a new computer starts empty, every familiar setting gone."},
      {"backupContentTitle", "备份内容", "What is backed up"},
      {"backupContentDesc", "只备份配置数据，缓存等可再生的数据自动排除。",
       "Only the configuration; caches and other data the browser rebuilds are left out."},
      {"content.bookmarks", "书签", "Bookmarks"},
      {"content.bookmarksDesc", "书签、书签备份和阅读清单。", "Bookmarks, their backup copy and the reading list."},
      {"content.passwords", "保存的密码", "Saved passwords"},
      {"content.passwordsDesc", "浏览器加密保存的登录信息。", "Logins the browser keeps encrypted."},
      {"content.extensions", "扩展", "Extensions"},
      {"content.extensionsDesc", "扩展的规则和状态。", "Extension rules and state."},
      {"content.devtools", "偏好与开发者工具", "Preferences and DevTools"},
      {"content.devtoolsDesc", "浏览器偏好设置和开发者工具配置。", "Browser preferences and DevTools settings."},
      {"workflowTitle", "工作方式", "How it works"},
      {"workflow1Title", "自动检测", "Detect"},
      {"workflow1Desc", "找到 Chrome、Edge、Brave、Vivaldi 和 Firefox 的配置文件夹。",
       "Finds the profile folders of Chrome, Edge, Brave, Vivaldi and Firefox."},
      {"workflow2Title", "加密备份", "Back up encrypted"},
      {"workflow2Desc", "每周加密备份到你的存储库。", "A weekly encrypted backup to your repositories."},
      {"workflow3Title", "随时恢复", "Restore any time"},
      {"workflow3Desc", "关闭浏览器后从快照恢复。", "Close the browser and restore from a snapshot."},
      {"featuresTitle", "功能特点", "Features"},
      {"featureAutoBackup", "定时备份", "Scheduled backups"},
      {"featureAutoBackupDesc", "按计划自动备份，无需手动操作。", "Runs on a schedule, nothing to do by hand."},
      {"featureVersion", "版本历史", "Version history"},
      {"featureVersionDesc", "保留多个历史版本，误删书签也能找回。",
       "Many versions kept, so deleted bookmarks come back."},
      {"featureRestore", "按需恢复", "Restore what you need"},
      {"featureRestoreDesc", "可只恢复书签，也可恢复整个配置。", "Restore just the bookmarks or the whole profile."},
      {"featureSmartExclude", "智能排除", "Smart exclusions"},
      {"featureSmartExcludeDesc", "自动跳过缓存、着色器缓存等大文件夹。",
       "Skips caches, shader caches and other bulky folders."},
      {"detectTitle", "检测浏览器", "Detect browsers"},
      {"detectDesc", "扫描本机已安装浏览器的配置文件夹。",
       "Scans this computer for the profile folders of installed browsers."},
      {"detectHint", "检测后选择要备份的浏览器。", "Run the detection, then pick the browsers to back up."},
      {"detectEmptyHint", "没有找到支持的浏览器。", "No supported browser was found."},
      {"usageTitle", "使用步骤", "How to use"},
      {"usageStep1", "点击检测，找到已安装的浏览器。", "Run the detection to find the installed browsers."},
      {"usageStep2", "选择浏览器和要备份的内容，创建备份源。",
       "Pick the browsers and the content, then create the source."},
      {"usageStep3", "备份时无需关闭浏览器，系统会按计划自动备份。",
       "No need to close the browser for a backup; it runs on its schedule."},
      {"restoreTitle", "恢复浏览器配置", "Restore browser config"},
      {"restoreDesc", "从快照中取回书签、密码和扩展配置。",
       "Bring bookmarks, passwords and extension settings back from a snapshot."},
      {"restoreOverview", "选择一个快照，把配置文件恢复到浏览器的配置文件夹。",
       "Pick a snapshot and restore the files into the browser's profile folder."},
      {"restoreBookmarks", "恢复书签", "Restore bookmarks"},
      {"restoreBookmarksDesc", "恢复 Bookmarks 文件后重新打开浏览器即可看到。",
       "Restore the Bookmarks file and reopen the browser to see them."},
      {"restorePasswords", "恢复密码", "Restore passwords"},
      {"restorePasswordsDesc", "保存的密码只能由原来的系统用户解密。",
       "Saved passwords open only for the same system user."},
      {"restoreExtensions", "恢复扩展配置", "Restore extension settings"},
      {"restoreExtensionsDesc", "恢复扩展状态后，扩展会重新下载并沿用原设置。",
       "With the extension state restored, extensions download again with their settings."},
      {"restoreWarningTitle", "请先关闭浏览器", "Close the browser first"},
      {"restoreWarningDesc", "恢复前请完全关闭浏览器，否则文件会被占用或被覆盖。",
       "Close the browser completely before restoring, or its files are locked or overwritten."},
  };
  return t;
}

// Stateless: what Detect learns about a browser travels in the DetectedApp, and the later steps
// read it back from there, mainly from its metadata.
class browserPlugin final : public Plugin {
 public:
  PluginInfo Info() override {
    // The id must stay equal to the PluginID that Detect writes into each app.
    PluginInfo i = builtinInfo("browser-profile", "浏览器配置与书签", "Browser Config & Bookmarks",
                               "备份 Chrome/Edge/Firefox 的书签、扩展列表和配置",
                               "Back up Chrome/Edge/Firefox bookmarks, extension lists and configs", "globe", "config",
                               allPlatforms());
    i.Tags = {"browser", "chrome", "firefox", "edge", "bookmarks", "extensions"};
    i.UI.Nav = standardNav();
    // The sections are laid out here, but their texts are given as keys of browserTexts, which
    // i18nFromTable turns into the i18n data below.
    i.UI.Sections["intro"] = {heroSection("globe"),
                              painSection({{"bookmark", "pain1Title", "pain1Desc"},
                                           {"puzzle", "pain2Title", "pain2Desc"},
                                           {"monitor", "pain3Title", "pain3Desc"}}),
                              contentSection({{"bookmark", "content.bookmarks", "content.bookmarksDesc"},
                                              {"key-round", "content.passwords", "content.passwordsDesc"},
                                              {"puzzle", "content.extensions", "content.extensionsDesc"},
                                              {"code", "content.devtools", "content.devtoolsDesc"}}),
                              workflowSection(),
                              featuresSection({{"clock", "featureAutoBackup", "featureAutoBackupDesc"},
                                               {"history", "featureVersion", "featureVersionDesc"},
                                               {"rotate-ccw", "featureRestore", "featureRestoreDesc"},
                                               {"filter", "featureSmartExclude", "featureSmartExcludeDesc"}})};
    // The 3 goes with the keys usageStep1 to usageStep3 in browserTexts; a further step needs a
    // new row there and a higher number here.
    i.UI.Sections["config"] = {detectSection("detect"), usageStepsSection(3)};
    i.UI.Sections["restore"] = {restoreWidgetSection()};
    i.UI.I18n = i18nFromTable(browserTexts());
    return i;
  }

  // Looks for known folders only and starts no browser: an existing profile folder counts as a
  // find even if the program itself is gone. Each find becomes an app of its own, so one computer
  // can yield up to five. Nothing found is a success with an empty list.
  base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions& host) override {
    std::vector<DetectedApp> apps;
    const std::string local = host.GetEnv("LOCALAPPDATA");
    const std::string roaming = host.GetEnv("APPDATA");
    // An unset variable skips its group of browsers. Without this check the join would start from
    // an empty base and look in the wrong place. The two variables are tested apart, so Firefox
    // can be found when LOCALAPPDATA is empty.
    if (!local.empty()) {
      for (const auto& b : chromiumBrowsers()) {
        // The base folder goes first, then the table's parts: for Vivaldi the list is the value of
        // LOCALAPPDATA, "Vivaldi", "User Data". The host does the joining, so no separator is
        // written here.
        std::vector<std::string> elems = {local};
        elems.insert(elems.end(), b.elems.begin(), b.elems.end());
        const std::string dir = host.ResolveEnvPath(host.JoinPath(elems));
        if (!host.Exists(ctx, dir)) continue;
        DetectedApp a;
        a.PluginID = "browser-profile";
        a.Name = b.name;
        a.NameEn = b.name;
        a.InstallPath = dir;
        // With a root path set, the category paths can be resolved from it and select the files to
        // keep. The Firefox entry below leaves it unset for the reason given there.
        a.RootPath = dir;
        a.ConfigPaths = {dir};
        a.ExcludePatterns = {"**/Cache/**",
                             "**/Code Cache/**",
                             "**/GPUCache/**",
                             "**/Service Worker/**",
                             "**/Session Storage/**",
                             "**/IndexedDB/**",
                             "**/Local Storage/leveldb/**",
                             "**/blob_storage/**",
                             "**/Download Service/**",
                             "**/optimization_guide_*",
                             "**/SwReporter/**",
                             "**/PepperFlash/**",
                             "**/WidevineCdm/**",
                             "**/GrShaderCache/**",
                             "**/ShaderCache/**",
                             "**/WebStorage/**",
                             "**/databases/**"};
        // Must be set before the metadata, which takes its list of ids from this field.
        a.Categories = chromiumCategories();
        a.ScheduleHint = "weekly";
        // Restore reads "engine" to choose which processes to look for, and AfterBackup logs
        // "browser". Changing a key or the value "chromium" here would silently switch off the
        // check in Restore.
        a.Metadata = {{"engine", "chromium"}, {"browser", b.id}, {"categories", browserCategoryIDs(a.Categories)}};
        apps.push_back(std::move(a));
      }
    }
    if (!roaming.empty()) {
      // Firefox profiles are looked for under APPDATA, unlike the Chromium folders, which are
      // under LOCALAPPDATA.
      const std::string dir = host.ResolveEnvPath(host.JoinPath({roaming, "Mozilla", "Firefox", "Profiles"}));
      if (host.Exists(ctx, dir)) {
        // The profile files lie one folder down, in each profile's own
        // folder, so the category paths cannot serve as the list of files
        // to keep: without a root path the whole Profiles folder less the
        // caches is backed up, and the categories only describe it.
        DetectedApp a;
        a.PluginID = "browser-profile";
        a.Name = "Firefox";
        a.NameEn = "Firefox";
        a.InstallPath = dir;
        a.ConfigPaths = {dir};
        // As there is no root path, these patterns alone decide what is left out of the backup. A
        // folder missing here is backed up for every profile, whatever the categories say.
        a.ExcludePatterns = {"**/cache2/**",        "**/storage/default/**", "**/sessionstore-backups/**",
                             "**/datareporting/**", "**/crashes/**",         "**/saved-telemetry-pings/**",
                             "**/shader-cache/**",  "**/startupCache/**"};
        a.Categories = firefoxCategories();
        a.ScheduleHint = "weekly";
        // "gecko" is the value Restore compares with before it looks for a running Firefox.
        a.Metadata = {{"browser", "firefox"}, {"engine", "gecko"}, {"categories", browserCategoryIDs(a.Categories)}};
        apps.push_back(std::move(a));
      }
    }
    // Logged for zero finds as well, so the log shows that the detection ran.
    host.Log("info", base::Format("Browser plugin detected %d browser(s)", apps.size()));
    return apps;
  }

  // Lets every backup go ahead without looking at running processes; only Restore makes that
  // check.
  base::Result<BackupDecision> BeforeBackup(const base::Context&, HostFunctions&, const DetectedApp&) override {
    return BackupDecision{.Proceed = true};
  }

  // Writes the totals to the log and returns success, so this step cannot turn a finished backup
  // into a failed one.
  base::Status AfterBackup(const base::Context&, HostFunctions& host, const DetectedApp& app,
                           const BackupResult& result) override {
    host.Log("info", base::Format("浏览器配置备份完成: %s (%s) — %d 文件, %s", app.Name, metaValue(app, "browser"),
                                  result.FileCount, formatBytes(result.TotalBytes)));
    return base::OkStatus();
  }

  // Refuses while a browser of the app's engine runs, since it could lock the files or write its
  // own state over them. Past the checks it only logs source and target and returns success; it
  // copies no files itself. An engine value other than the two named passes without a check.
  base::Status Restore(const base::Context& ctx, HostFunctions& host, const DetectedApp& app,
                       const RestoreOptions& opts) override {
    const std::string engine = metaValue(app, "engine");
    if (engine == "gecko" && (host.IsProcessRunning(ctx, "firefox.exe") || host.IsProcessRunning(ctx, "firefox"))) {
      return base::Error("Firefox 正在运行，请先关闭后再恢复");
    }
    // The check covers the whole family: restoring Chrome is refused while only Edge is open. It
    // also runs before the target is chosen, so a restore into another folder is refused too.
    if (engine == "chromium" && isChromiumRunning(ctx, host)) {
      return base::Error("Chromium 系浏览器正在运行，请先关闭后再恢复");
    }
    // An empty target means restoring in place, into the folder found by Detect.
    const std::string target = opts.TargetPath.empty() ? app.InstallPath : opts.TargetPath;
    host.Log("info", base::Format("恢复浏览器配置: %s → %s", app.Name, target));
    return base::OkStatus();
  }
};

}  // namespace

// The class is local to this file, so this is the only way to create one. Each call makes a new
// object.
std::shared_ptr<Plugin> NewBrowserPlugin() { return std::make_shared<browserPlugin>(); }

}  // namespace tarnel::plugin::builtins
