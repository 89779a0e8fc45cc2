// The KeePass plugin: the configuration folders of KeePass 2.x and
// KeePassXC, and every password database KeePassXC lists as recently
// used, each offered as an app that backs up that single file.
#include <set>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/infra/plugin/builtins/builtins.h"
#include "pkg/infra/plugin/builtins/builtins_internal.h"

namespace tarnel::plugin::builtins {

namespace {

// Builds the app for a whole settings folder. It sets neither RootPath nor Categories, and its
// sub_type is "config", so keepassDatabasePath returns an empty path for it and it never takes
// part in telling databases apart.
DetectedApp keepassConfigApp(const std::string& folder, bool xc) {
  DetectedApp a;
  a.PluginID = "keepass";
  a.Name = xc ? "KeePassXC 配置" : "KeePass 2.x 配置";
  a.InstallPath = folder;
  a.ConfigPaths = {folder};
  // The folder is taken as a whole, so these patterns keep out caches, temporary files and lock
  // files.
  a.ExcludePatterns = {"**/Cache/**", "**/*.tmp", "**/*.lock"};
  a.ScheduleHint = "daily";
  // Restore compares this string to pick the process it looks for, so "keepassxc" and "keepass2"
  // must stay the same in both places.
  const std::string engine = xc ? "keepassxc" : "keepass2";
  a.Metadata = {{"sub_type", "config"}, {"variant", engine}, {"engine", engine}};
  return a;
}

// Works byte by byte on its own copy of the string. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which the bytes of a non-ASCII path can be where
// char is signed.
std::string keepassLower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The database file a database app backs up: its folder and the file its
// single category names.
std::string keepassDatabasePath(const DetectedApp& a) {
  // The order of the tests matters: the Categories list is checked before its first element is
  // read, and the same goes for Paths. An empty result means the app is no database app, and
  // readRecentDatabases then skips it.
  if (metaValue(a, "sub_type") != "database" || a.Categories.empty() || a.Categories[0].Paths.empty()) return "";
  // Cleaned in the same way as the paths read from the ini file, so that both spellings can be
  // compared as plain strings. RootPath "D:/Vault" and the file "Work.kdbx" are joined as
  // "D:/Vault/Work.kdbx".
  return base::CleanPath(a.RootPath + "/" + a.Categories[0].Paths[0]);
}

// Adds to the list it is given and returns it. The roaming folder is handled before the local one,
// and the growing list is handed on each time, so a database recorded in both places is added just
// once, from the roaming folder's ini file.
std::vector<DetectedApp> detectWindows(const base::Context& ctx, HostFunctions& host, std::vector<DetectedApp> list) {
  const std::string roaming = host.GetEnv("APPDATA");
  const std::string local = host.GetEnv("LOCALAPPDATA");
  if (!roaming.empty()) {
    const std::string kp2 = host.ResolveEnvPath(host.JoinPath({roaming, "KeePass"}));
    // A folder that does not exist is no error; it just adds no app.
    if (host.Exists(ctx, kp2)) list.push_back(keepassConfigApp(kp2, false));
    const std::string xc = host.ResolveEnvPath(host.JoinPath({roaming, "KeePassXC"}));
    if (host.Exists(ctx, xc)) {
      list.push_back(keepassConfigApp(xc, true));
      // The list is moved in and comes back with the databases added, so the result must be
      // assigned again; without that the list would be left in its moved-from state.
      list = readRecentDatabases(ctx, host, std::move(list), xc, "KeePassXC");
    }
  }
  if (!local.empty()) {
    const std::string xc = host.ResolveEnvPath(host.JoinPath({local, "KeePassXC"}));
    // The local folder contributes only its recent databases; no settings app is made for it.
    if (host.Exists(ctx, xc)) list = readRecentDatabases(ctx, host, std::move(list), xc, "KeePassXC");
  }
  if (list.empty() && !roaming.empty()) {
    const std::string profile = host.GetEnv("USERPROFILE");
    if (!profile.empty()) {
      const std::string kp2 = host.ResolveEnvPath(host.JoinPath({profile, "AppData", "Roaming", "KeePass"}));
      if (host.Exists(ctx, kp2)) list = {keepassConfigApp(kp2, false)};
    }
  }
  return list;
}

// Each row holds a key, the Chinese text and the English text. The sections built in Info refer to
// texts by these keys, so a key renamed here must be renamed there too. The table is built on the
// first call and shared afterwards, which is why a reference can be returned.
const std::vector<uiText>& keepassTexts() {
  static const std::vector<uiText> t = {
      {"nav.intro", "功能介绍", "Overview"},
      {"nav.config", "备份配置", "Backup Setup"},
      {"nav.restore", "恢复指南", "Restore Guide"},
      {"heroTitle", "KeePass 密码库备份", "KeePass Vault Backup"},
      {"heroDesc", "密码库、密钥文件和程序配置定期加密备份，守护你的数字钥匙。",
       "Password databases, key files and settings backed up and encrypted on a schedule, guarding your digital "
       "keys."},
      {"painTitle", "密码库只有一份很危险", "A single copy of a vault is a risk"},
      {"pain1Title", "密码库损坏", "Damaged database"},
      {"pain1Desc", "一次写入失败就可能让整个密码库无法打开。",
       "One failed write can leave the whole database unreadable."},
      {"pain2Title", "硬盘故障", "Disk failure"},
      {"pain2Desc", "硬盘损坏时，所有账号密码一起丢失。", "When the disk fails, every login goes with it."},
      {"pain3Title", "旧版本找不回", "No older versions"},
      {"pain3Desc", "误删条目后，没有历史版本就无法恢复。",
       "An entry deleted by mistake is gone without older versions."},
      {"backupContentTitle", "备份内容", "What is backed up"},
      {"backupContentDesc", "密码库、密钥文件和程序设置。", "Databases, key files and the program's settings."},
      {"content.database", "密码库", "Password databases"},
      {"content.databaseDesc", "最近使用的 .kdbx 密码库文件，本身已加密。",
       "Recently used .kdbx databases, encrypted as they are."},
      {"content.keyfile", "密钥文件", "Key files"},
      {"content.keyfileDesc", "解锁密码库所需的密钥文件。", "Key files needed to unlock a database."},
      {"content.config", "程序配置", "Program settings"},
      {"content.configDesc", "KeePass 2.x 和 KeePassXC 的设置文件。", "Settings of KeePass 2.x and KeePassXC."},
      {"content.plugins", "插件", "Plugins"},
      {"content.pluginsDesc", "配置文件夹中的插件和其设置。", "Plugins in the settings folder and their settings."},
      {"securityTitle", "安全提示", "Security note"},
      {"securityNote", "密钥文件请与密码库分开保存；备份数据始终加密，主密码不会被保存。",
       "Keep key files apart from their database; backups are always encrypted and the master password is never "
       "stored."},
      {"workflowTitle", "工作方式", "How it works"},
      {"workflow1Title", "自动检测", "Detect"},
      {"workflow1Desc", "找到配置文件夹和最近使用的密码库。",
       "Finds the settings folders and recently used databases."},
      {"workflow2Title", "加密备份", "Back up encrypted"},
      {"workflow2Desc", "每天加密备份，程序运行时也能备份。", "Daily encrypted backups, even while the program runs."},
      {"workflow3Title", "随时恢复", "Restore any time"},
      {"workflow3Desc", "关闭程序后从快照恢复任一版本。", "Close the program and restore any version from a snapshot."},
      {"detectTitle", "检测 KeePass", "Detect KeePass"},
      {"detectDesc", "扫描 KeePass 2.x 和 KeePassXC 的配置与最近使用的密码库。",
       "Scans for KeePass 2.x and KeePassXC settings and recently used databases."},
      {"detectHint", "检测后选择要备份的密码库和配置。", "Run the detection, then pick the databases and settings."},
      {"detectEmptyHint", "没有找到 KeePass 或 KeePassXC。", "No KeePass or KeePassXC was found."},
      {"databaseTitle", "添加密码库", "Add a database"},
      {"databaseDesc", "也可以手动选择其他位置的 .kdbx 文件。", "You can also pick a .kdbx file elsewhere by hand."},
      {"databasePlaceholder", "密码库文件路径，例如 D:/Vault/Passwords.kdbx",
       "Database path, e.g. D:/Vault/Passwords.kdbx"},
      {"databaseAdded", "已添加密码库", "Database added"},
      {"databaseRecommended", "推荐备份", "Recommended"},
      {"keyfileTitle", "添加密钥文件", "Add a key file"},
      {"keyfileDesc", "如果密码库使用密钥文件，请一并备份。", "If a database uses a key file, back it up too."},
      {"keyfilePlaceholder", "密钥文件路径，例如 D:/Keys/vault.keyx", "Key file path, e.g. D:/Keys/vault.keyx"},
      {"keyfileAdded", "已添加密钥文件", "Key file added"},
      {"usageTitle", "使用步骤", "How to use"},
      {"usageStep1", "点击检测，找到配置和密码库。", "Run the detection to find settings and databases."},
      {"usageStep2", "勾选要备份的项目，必要时添加密钥文件。",
       "Tick the items to back up and add key files if needed."},
      {"usageStep3", "选择存储库并创建备份源，之后每天自动备份。",
       "Choose the repositories and create the source; backups then run daily."},
      {"restoreTitle", "恢复密码库", "Restore a database"},
      {"restoreDesc", "从快照中取回密码库、密钥文件或配置。",
       "Bring back databases, key files or settings from a snapshot."},
      {"restoreOverview", "恢复前请关闭 KeePass 或 KeePassXC，然后选择快照和文件。",
       "Close KeePass or KeePassXC, then pick the snapshot and the files."},
      {"restoreDatabase", "恢复密码库", "Restore a database"},
      {"restoreDatabaseDesc", "建议先恢复到其他文件夹，确认能打开后再替换。",
       "Restore to another folder first and replace the original once it opens."},
      {"restoreKeyfile", "恢复密钥文件", "Restore a key file"},
      {"restoreKeyfileDesc", "密钥文件必须与备份时完全相同才能解锁。",
       "A key file unlocks only if it is exactly the one backed up."},
      {"restoreConfig", "恢复配置", "Restore settings"},
      {"restoreConfigDesc", "恢复配置文件夹后，程序设置和插件原样回来。",
       "Restore the settings folder and the program's settings and plugins return as they were."},
      {"restoreWarningTitle", "请先关闭程序", "Close the program first"},
      {"restoreWarningDesc", "程序运行时恢复会被拒绝，以免覆盖正在使用的密码库。",
       "A restore is refused while the program runs, so a database in use is never overwritten."},
  };
  return t;
}

// Has no fields: each call works from its arguments alone. What Restore and AfterBackup need to
// know about an app travels in its Metadata, which is filled in at detection.
class keepassPlugin final : public Plugin {
 public:
  // Starts from the common description and adds the tags, the three pages and the texts. The words
  // in the sections are keys of keepassTexts or icon names, not text to show.
  PluginInfo Info() override {
    PluginInfo i = builtinInfo("keepass", "KeePass 密码管理器", "KeePass Password Manager",
                               "备份 KeePass / KeePassXC 密码库和配置，守护你的数字钥匙",
                               "Back up KeePass / KeePassXC password databases and configs, guarding your digital keys",
                               "key-round", "config", allPlatforms());
    i.Tags = {"password", "keepass", "keepassxc", "security", "vault"};
    i.UI.Nav = standardNav();
    i.UI.Sections["intro"] = {heroSection("key-round"),
                              painSection({{"key", "pain1Title", "pain1Desc"},
                                           {"hard-drive", "pain2Title", "pain2Desc"},
                                           {"clock", "pain3Title", "pain3Desc"}}),
                              contentSection({{"database", "content.database", "content.databaseDesc"},
                                              {"key", "content.keyfile", "content.keyfileDesc"},
                                              {"settings", "content.config", "content.configDesc"},
                                              {"plugin", "content.plugins", "content.pluginsDesc"}}),
                              UISection{.Type = "warning",
                                        .TitleKey = "securityTitle",
                                        .Icon = "shield",
                                        .Variant = "warning",
                                        .Items = {UIItem{.DescKey = "securityNote"}}},
                              workflowSection()};
    // The database and keyfile sections sit beside detection for files that are added by hand. The
    // count given to usageStepsSection matches the keys usageStep1 to usageStep3, so a new step
    // needs both a row in the table and a higher count.
    i.UI.Sections["config"] = {
        detectSection("detect"),
        UISection{.Type = "database", .TitleKey = "databaseTitle", .SubtitleKey = "databaseDesc", .Icon = "database"},
        UISection{.Type = "keyfile", .TitleKey = "keyfileTitle", .SubtitleKey = "keyfileDesc", .Icon = "key-round"},
        usageStepsSection(3)};
    i.UI.Sections["restore"] = {restoreWidgetSection()};
    i.UI.I18n = i18nFromTable(keepassTexts());
    return i;
  }

  // Returns no error of its own: a missing folder or an unreadable ini file leads to fewer apps,
  // and with nothing installed the result is an empty list.
  base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions& host) override {
    auto apps = detectWindows(ctx, host, {});
    host.Log("info", base::Format("KeePass plugin detected %d item(s)", apps.size()));
    return apps;
  }

  // Lets the backup go ahead without looking for a running program, as the page text promises;
  // only Restore checks for that.
  base::Result<BackupDecision> BeforeBackup(const base::Context&, HostFunctions&, const DetectedApp&) override {
    return BackupDecision{.Proceed = true};
  }

  // Only writes a log line. The variant and sub_type in it tell a settings backup from a database
  // backup of the same program.
  base::Status AfterBackup(const base::Context&, HostFunctions& host, const DetectedApp& app,
                           const BackupResult& result) override {
    host.Log("info", base::Format("KeePass 备份完成: %s [%s/%s] — %d 文件, %s", app.Name, metaValue(app, "variant"),
                                  metaValue(app, "sub_type"), result.FileCount, formatBytes(result.TotalBytes)));
    return base::OkStatus();
  }

  // Checks that the program is closed, then logs where the data goes. The method itself copies no
  // files.
  base::Status Restore(const base::Context& ctx, HostFunctions& host, const DetectedApp& app,
                       const RestoreOptions& opts) override {
    const std::string engine = metaValue(app, "engine");
    // Only the program the app belongs to blocks a restore, so KeePass 2.x may stay open while
    // KeePassXC data is restored. Both process names are tried, with and without the .exe ending.
    if (engine == "keepass2" && (host.IsProcessRunning(ctx, "KeePass.exe") || host.IsProcessRunning(ctx, "keepass"))) {
      return base::Error("KeePass 正在运行，请先关闭后再恢复");
    }
    if (engine == "keepassxc" &&
        (host.IsProcessRunning(ctx, "keepassxc.exe") || host.IsProcessRunning(ctx, "keepassxc"))) {
      return base::Error("KeePassXC 正在运行，请先关闭后再恢复");
    }
    // A target chosen by the caller wins. Otherwise InstallPath is used, which for a database app
    // is the folder that holds the file, not the file itself.
    const std::string target = opts.TargetPath.empty() ? app.InstallPath : opts.TargetPath;
    host.Log("info", base::Format("恢复密码管理器数据: %s → %s", app.Name, target));
    return base::OkStatus();
  }
};

}  // namespace

// Reads keepassxc.ini in the given folder and appends an app for each listed database that exists
// and is not in the list yet. If the ini file is missing or cannot be read, the list comes back
// unchanged. The label goes into the app names and, in lower case, into the metadata. As
// detectWindows calls this function further up, its declaration comes from a header and must
// change with it.
std::vector<DetectedApp> readRecentDatabases(const base::Context& ctx, HostFunctions& host,
                                             std::vector<DetectedApp> list, const std::string& folder,
                                             const std::string& label) {
  const std::string ini = host.JoinPath({folder, "keepassxc.ini"});
  if (!host.Exists(ctx, ini)) return list;
  auto content = host.ReadFile(ctx, ini);
  if (!content.ok()) return list;
  // Display names already taken. They are kept apart from the paths because two different
  // databases can share a file name and then need different display names.
  std::set<std::string> names;
  // Databases are told apart by their cleaned path: two files of one name
  // in different folders are two databases to back up.
  std::set<std::string> paths;
  // Seeding both sets from the incoming list is what carries the duplicate check over from one
  // folder's ini file to the next.
  for (const auto& a : list) {
    names.insert(a.Name);
    if (auto p = keepassDatabasePath(a); !p.empty()) paths.insert(p);
  }
  const std::string text(content->begin(), content->end());
  size_t start = 0;
  // The test is <= because start moves to one past the line end: for "a\nb" (size 3) start goes 0,
  // 2, 4 and the loop stops. An empty text or a final newline gives one empty line, which matches
  // no key.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Trimming also takes off the carriage return that Windows line ends leave behind.
    const std::string line(base::TrimSpace(std::string_view(text).substr(start, end - start)));
    start = end + 1;
    // Section headers are not looked at; a line counts wherever it stands. The "=" is part of the
    // prefix, so a longer key that merely begins with one of these names does not match.
    for (const char* key : {"LastActiveDatabase", "LastOpenedDatabases", "LastDatabases"}) {
      const std::string prefix = std::string(key) + "=";
      if (!line.starts_with(prefix)) continue;
      const std::string value = line.substr(prefix.size());
      size_t pos = 0;
      // Splits the value at commas with the same one-past-the-end scheme as the lines above, so a
      // value without a comma gives a single piece.
      while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        std::string piece(base::TrimSpace(std::string_view(value).substr(pos, comma - pos)));
        pos = comma + 1;
        // Turns each escaped pair of backslashes into one. The search goes on at i + 1, past the
        // backslash just written, so that it is not paired again: four in a row become two, which
        // keeps the start of a network path intact.
        for (size_t i = piece.find("\\\\"); i != std::string::npos; i = piece.find("\\\\", i + 1)) {
          piece.replace(i, 2, "\\");
        }
        // An empty value, a trailing comma or two commas in a row gives an empty piece.
        if (piece.empty()) continue;
        const std::string path = base::CleanPath(piece);
        // The lower-case copy serves only this test, so "Work.KDBX" is accepted while the path
        // keeps its own spelling. Entries whose file has since been moved or deleted are dropped
        // here.
        if (!keepassLower(path).ends_with(".kdbx") || !host.Exists(ctx, path)) continue;
        // The same database can stand under more than one of the three keys; the first mention
        // wins.
        if (paths.count(path) != 0) continue;
        // Splits the path at its last slash: "D:/Vault/Work.kdbx" gives the file "Work.kdbx" and
        // the folder "D:/Vault". Without a slash the folder is ".", and for a file directly under
        // the root it is "/", where cutting at position 0 would leave an empty string.
        const size_t slash = path.rfind('/');
        const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        std::string name = base::Format("%s 密码库 (%s)", label, file);
        // Only a later database with a taken name gets its folder added. With Work.kdbx in D:/A
        // and then in D:/B, the first is shown as (Work.kdbx) and the second as (Work.kdbx, D:/B).
        if (names.count(name) != 0) name = base::Format("%s 密码库 (%s, %s)", label, file, dir);
        names.insert(name);
        paths.insert(path);
        DetectedApp a;
        a.PluginID = "keepass";
        a.Name = name;
        a.NameEn = name;
        a.InstallPath = dir;
        a.RootPath = dir;
        a.ConfigPaths = {dir};
        // The app's path is the whole folder, so the first pattern shuts everything out and the
        // second takes the one database back in. The order of the two matters.
        a.ExcludePatterns = {"*", "!" + file};
        // The path is relative to RootPath. keepassDatabasePath rebuilds the full path from the
        // first path of the first category, so this entry must stay in first place for the
        // duplicate check to work.
        a.Categories = {BackupCategory{.ID = "database",
                                       .Name = "密码库",
                                       .NameEn = "Password Database",
                                       .Description = ".kdbx 密码库文件（已加密）",
                                       .DescriptionEn = ".kdbx password database file (encrypted)",
                                       .DefaultOn = true,
                                       .EstimatedMB = 10,
                                       .Paths = {file}}};
        a.ScheduleHint = "daily";
        // "KeePassXC" becomes "keepassxc", the engine value that Restore tests before it looks for
        // the running program.
        const std::string variant = keepassLower(label);
        a.Metadata = {{"sub_type", "database"}, {"recommended", "true"}, {"variant", variant}, {"engine", variant}};
        list.push_back(std::move(a));
      }
    }
  }
  return list;
}

// The class lives in the unnamed namespace, so other source files get an instance through this
// function and see it only as a Plugin.
std::shared_ptr<Plugin> NewKeePassPlugin() { return std::make_shared<keepassPlugin>(); }

}  // namespace tarnel::plugin::builtins
