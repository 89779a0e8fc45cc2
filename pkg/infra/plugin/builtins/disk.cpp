// The disk plugin: the user's standard folders (documents, desktop,
// pictures, videos, music, downloads and a OneDrive folder) and whole
// drives other than the system drive, each offered as an app that backs
// up the folder less system litter, caches and tool folders.
//
// On Linux a standard folder is the one the desktop's user-dirs.dirs names
// for it (a localised desktop calls Documents "文档"), else the folder of
// the Windows name; there are no drive letters, so no whole-disk app.
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/infra/plugin/builtins/builtins.h"
#include "pkg/infra/plugin/builtins/builtins_internal.h"
#include "pkg/infra/plugin/host_functions.h"
#include "pkg/platform/host.h"

namespace tarnel::plugin::builtins {

namespace {

// One row per standard folder. The pointers refer to string literals, so copying a row, as
// diskApps does, costs little and leaves nothing to free. relPath is relative to the home folder
// and is only the fallback when the desktop names another folder for xdgKey.
struct userDir {
  const char* name;
  const char* nameEn;
  const char* relPath;
  const char* description;
  const char* descriptionEn;
  // A fixed figure copied into the app's category. Nothing measures the folder, so a 40 GB picture
  // folder still reports 2000.
  int64_t estimatedMB;
  // Becomes the app's ScheduleHint unchanged; the rows use "daily" or "weekly".
  const char* schedule;
  // The user-dirs.dirs key that names this folder on a Linux desktop.
  const char* xdgKey;
};

// The row order is part of the contract: diskApps takes every row but the last and treats the last
// one as OneDrive, which needs a check of its own. A new folder therefore goes above the OneDrive
// row. Added below it, the new folder would get the OneDrive check and OneDrive would be handled
// as an ordinary folder.
const std::vector<userDir>& userDirs() {
  static const std::vector<userDir> t = {
      {"文档", "Documents", "Documents", "用户文档文件夹", "User documents folder", 500, "daily", "XDG_DOCUMENTS_DIR"},
      {"桌面", "Desktop", "Desktop", "桌面文件", "Desktop files", 200, "daily", "XDG_DESKTOP_DIR"},
      {"图片", "Pictures", "Pictures", "照片和截图", "Photos and screenshots", 2000, "daily", "XDG_PICTURES_DIR"},
      {"视频", "Videos", "Videos", "视频文件", "Video files", 5000, "weekly", "XDG_VIDEOS_DIR"},
      {"音乐", "Music", "Music", "音乐文件", "Music files", 1000, "weekly", "XDG_MUSIC_DIR"},
      {"下载", "Downloads", "Downloads", "下载的文件", "Downloaded files", 1000, "weekly", "XDG_DOWNLOAD_DIR"},
      {"OneDrive", "OneDrive", "OneDrive", "OneDrive 同步文件夹", "OneDrive sync folder", 2000, "daily", ""},
  };
  return t;
}

// Used for both kinds of app: a standard folder takes this list as it is, and a whole drive puts
// two more patterns in front of it. Each app gets its own copy, so changing one app's patterns
// leaves the shared table alone. An entry added here takes effect for both kinds.
const std::vector<std::string>& defaultDiskExcludes() {
  static const std::vector<std::string> t = {"$RECYCLE.BIN/**",
                                             "System Volume Information/**",
                                             "Thumbs.db",
                                             "Desktop.ini",
                                             ".DS_Store",
                                             "~$*",
                                             "*.tmp",
                                             "*.temp",
                                             "*.swp",
                                             "*.swo",
                                             ".git/**",
                                             ".svn/**",
                                             ".hg/**",
                                             "node_modules/**",
                                             "__pycache__/**",
                                             ".venv/**",
                                             "venv/**",
                                             "*.pyc",
                                             "*.pyo",
                                             ".cache/**",
                                             ".gradle/**",
                                             ".m2/**",
                                             ".npm/**",
                                             ".nuget/**",
                                             ".cargo/**",
                                             ".conda/**",
                                             ".yarn/**",
                                             ".pnpm-store/**",
                                             ".tox/**",
                                             ".idea/**",
                                             ".vs/**",
                                             ".next/**",
                                             ".nuxt/**",
                                             ".svelte-kit/**",
                                             ".turbo/**",
                                             ".sass-cache/**",
                                             ".pytest_cache/**",
                                             ".mypy_cache/**",
                                             ".ruff_cache/**"};
  return t;
}

// The folders that <home>/.config/user-dirs.dirs names, by key, relative
// to the home folder. Only "$HOME/..." values that stay inside the home
// folder count; anything else (an absolute path, the home folder itself,
// a way out with "..") is ignored.
std::map<std::string, std::string> diskXDGDirs(const base::Context& ctx, HostFunctions& host, const std::string& home) {
  // Reads the file line by line and keeps the entries that pass every test. A bad line is dropped
  // on its own and does not spoil the rest. The keys are not compared with the table here;
  // diskApps looks up just the ones its rows name.
  std::map<std::string, std::string> out;
  auto text = host.ReadFile(ctx, host.JoinPath({home, ".config", "user-dirs.dirs"}));
  // A missing or unreadable file is not an error. The empty map makes each row fall back to its
  // relPath.
  if (!text.ok()) return out;
  // The string views cut out below point into this copy, so it has to outlive the loop.
  const std::string s(text->begin(), text->end());
  size_t start = 0;
  // The bound is inclusive so that start may equal the size, which happens for empty text or after
  // a final newline. That pass sees an empty line and moves start past the end. For "A\nB" (size
  // 3) the first line ends at 1 and start becomes 2; the second ends at 3, start becomes 4 and the
  // loop stops.
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string_view line = base::TrimSpace(std::string_view(s).substr(start, end - start));
    // Moved on before any of the tests below, because each of them uses continue; advancing later
    // would repeat a skipped line for ever.
    start = end + 1;
    // The empty test has to come first, since front() on an empty view is undefined.
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first equals sign, so a folder name that contains another one stays whole in
    // the value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(base::TrimSpace(line.substr(0, eq)));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    // Quotes come off only as a pair. The size test keeps a lone quote character, which is both
    // front and back, from being cut to a negative length.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!value.starts_with("$HOME/")) continue;
    // Six is the length of "$HOME/". Cleaning comes before the tests so that they judge the path
    // after its dot segments are worked out, not as it was typed.
    const std::string rel = base::CleanPath(value.substr(6));
    // The slash in "../" matters: a folder called "..notes" is inside the home folder and passes,
    // while "../notes" does not. A value such as "$HOME//srv" leaves "/srv" after the cut and
    // falls to the last test.
    if (rel == "." || rel == ".." || rel.starts_with("../") || rel.front() == '/') continue;
    // When a key occurs twice, the last accepted line wins. A later line that was skipped does not
    // remove an earlier good one.
    out[key] = rel;
  }
  return out;
}

// The drive roots of the machine. Drive letters are a Windows notion:
// Linux has none, so there is nothing to list.
std::vector<std::string> listDrives() { return {}; }

// Holds no state. Detect does the real work by way of diskApps, and the hooks around a backup or
// restore have nothing to prepare or undo.
class diskPlugin final : public Plugin {
 public:
  PluginInfo Info() override;

  // Gathers what depends on the machine (home folder, host name, drives) and passes it on, so
  // diskApps itself works from its arguments and the host alone.
  base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions& host) override {
    const std::string home = UserHomeDir();
    // Without a home folder there is nothing to join the relative paths to. The result is a
    // successful empty list, not an error, and drives are not looked at either.
    if (home.empty()) return std::vector<DetectedApp>{};
    return diskApps(ctx, host, home, platform::Hostname(), listDrives());
  }

  // Unlike the game plugins, this one asks for no running process: files in these folders may
  // belong to any program, so there is no single one to wait for.
  base::Result<BackupDecision> BeforeBackup(const base::Context&, HostFunctions&, const DetectedApp&) override {
    return BackupDecision{.Proceed = true};
  }

  base::Status AfterBackup(const base::Context&, HostFunctions&, const DetectedApp&, const BackupResult&) override {
    return base::OkStatus();
  }

  // Only logs where the files are to go and reports success; this method copies nothing itself.
  base::Status Restore(const base::Context&, HostFunctions& host, const DetectedApp& app,
                       const RestoreOptions& opts) override {
    // An empty TargetPath means the original place, which diskApps stored in InstallPath.
    const std::string target = opts.TargetPath.empty() ? app.InstallPath : opts.TargetPath;
    host.Log("info", base::Format("恢复磁盘备份: %s → %s", app.Name, target));
    return base::OkStatus();
  }
};

// Each row is a key, the Chinese text and the English text. Info refers to many of these rows by
// key, for example "pain1Title", and the compiler does not check the match, so rename a key in
// both places.
const std::vector<uiText>& diskTexts() {
  static const std::vector<uiText> t = {
      {"nav.intro", "功能介绍", "Overview"},
      {"nav.config", "备份配置", "Backup Setup"},
      {"nav.restore", "恢复指南", "Restore Guide"},
      {"heroTitle", "磁盘数据备份", "Disk Backup"},
      {"heroDesc", "自动找到文档、桌面、图片等重要文件夹，也可整盘备份数据盘，自由选择要保护的目录。",
       "Finds your documents, desktop, pictures and other important folders, or whole data drives, and lets you "
       "choose what to protect."},
      {"painTitle", "数据丢失往往毫无预兆", "Data loss comes without warning"},
      {"pain1Title", "误删与覆盖", "Deleted or overwritten"},
      {"pain1Desc", "一次误操作就可能让多年的文档消失。", "One slip can wipe out years of documents."},
      {"pain2Title", "硬盘故障", "Disk failure"},
      {"pain2Desc", "硬盘损坏时，没有备份的照片和视频无法找回。",
       "When a disk fails, photos and videos without a backup are gone."},
      {"pain3Title", "勒索软件", "Ransomware"},
      {"pain3Desc", "文件被加密后，只有历史版本能救回数据。",
       "Once files are encrypted, only older versions bring them back."},
      {"backupContentTitle", "备份内容", "What is backed up"},
      {"backupContentDesc", "常用文件夹和数据盘，自动跳过缓存和临时文件。",
       "Your usual folders and data drives, without caches and temporary files."},
      {"content.documents", "文档", "Documents"},
      {"content.documentsDesc", "工作文档、表格和演示文稿。", "Work documents, spreadsheets and presentations."},
      {"content.desktop", "桌面与下载", "Desktop and downloads"},
      {"content.desktopDesc", "桌面上的文件和下载的文件。", "Files on the desktop and downloaded files."},
      {"content.media", "图片、视频与音乐", "Pictures, videos and music"},
      {"content.mediaDesc", "照片、截图、视频和音乐收藏。", "Photos, screenshots, videos and music."},
      {"content.wholeDisk", "整盘备份", "Whole disk"},
      {"content.wholeDiskDesc", "系统盘以外的数据盘上的全部数据文件。",
       "Every data file on drives other than the system drive."},
      {"workflowTitle", "工作方式", "How it works"},
      {"workflow1Title", "智能扫描", "Smart scan"},
      {"workflow1Desc", "找出存在的常用文件夹和数据盘。", "Finds the usual folders and data drives that exist."},
      {"workflow2Title", "加密备份", "Back up encrypted"},
      {"workflow2Desc", "按计划增量备份到你的存储库。", "Incremental backups to your repositories on a schedule."},
      {"workflow3Title", "随时恢复", "Restore any time"},
      {"workflow3Desc", "从任一快照恢复文件或整个文件夹。", "Restore files or whole folders from any snapshot."},
      {"featuresTitle", "功能特点", "Features"},
      {"featureAutoBackup", "定时备份", "Scheduled backups"},
      {"featureAutoBackupDesc", "文档每天备份，大文件夹每周备份。", "Documents daily, large folders weekly."},
      {"featureVersion", "版本历史", "Version history"},
      {"featureVersionDesc", "保留多个历史版本，可回到任意时间点。",
       "Many versions kept; go back to any point in time."},
      {"featureSmartExclude", "智能排除", "Smart exclusions"},
      {"featureSmartExcludeDesc", "跳过回收站、缓存、依赖包和临时文件。",
       "Skips the recycle bin, caches, dependency folders and temporary files."},
      {"featureWholeDisk", "整盘保护", "Whole-disk protection"},
      {"featureWholeDiskDesc", "一个备份源即可覆盖整个数据盘。", "One source covers a whole data drive."},
      {"detectTitle", "扫描磁盘数据", "Scan disk data"},
      {"detectDesc", "找出可备份的常用文件夹和数据盘。", "Finds the usual folders and data drives you can back up."},
      {"detectHint", "扫描后勾选要备份的目录。", "Scan, then tick the folders to back up."},
      {"detectEmptyHint", "没有找到可备份的文件夹或磁盘。", "No folders or drives to back up were found."},
      {"pickerUserDirs", "常用文件夹", "User folders"},
      {"pickerWholeDisks", "整盘备份", "Whole disks"},
      {"pickerSelectAll", "全选", "Select all"},
      {"pickerSelected", "已选择", "Selected"},
      {"pickerEstimated", "预计大小", "Estimated size"},
      {"pickerNoDrives", "没有可整盘备份的数据盘", "No data drives for a whole-disk backup"},
      {"restoreTitle", "恢复磁盘数据", "Restore disk data"},
      {"restoreDesc", "选择快照，把文件恢复到原位置或其他文件夹。",
       "Pick a snapshot and restore files in place or to another folder."},
  };
  return t;
}

// Builds the whole description afresh on each call, so a caller may change its copy freely.
PluginInfo diskPlugin::Info() {
  PluginInfo i = builtinInfo("disk", "磁盘备份", "Disk Backup", "智能扫描磁盘中的重要数据，自由选择要备份的目录",
                             "Smart scan of important disk data, freely choose directories to back up", "hard-drive",
                             "file", allPlatforms());
  i.UI.Nav = standardNav();
  // The second and third strings of each triple are keys into diskTexts, not text to show. A new
  // item needs its two rows there as well.
  i.UI.Sections["intro"] = {heroSection("hard-drive"),
                            painSection({{"file-x", "pain1Title", "pain1Desc"},
                                         {"hard-drive", "pain2Title", "pain2Desc"},
                                         {"lock", "pain3Title", "pain3Desc"}}),
                            contentSection({{"file-text", "content.documents", "content.documentsDesc"},
                                            {"monitor", "content.desktop", "content.desktopDesc"},
                                            {"image", "content.media", "content.mediaDesc"},
                                            {"hard-drive", "content.wholeDisk", "content.wholeDiskDesc"}}),
                            workflowSection(),
                            featuresSection({{"clock", "featureAutoBackup", "featureAutoBackupDesc"},
                                             {"history", "featureVersion", "featureVersionDesc"},
                                             {"filter", "featureSmartExclude", "featureSmartExcludeDesc"},
                                             {"hard-drive", "featureWholeDisk", "featureWholeDiskDesc"}})};
  i.UI.Sections["config"] = {detectSection("disk")};
  i.UI.Sections["restore"] = {restoreWidgetSection()};
  i.UI.I18n = i18nFromTable(diskTexts());
  return i;
}

}  // namespace

// Returns the standard folders first, in table order, then the drives in the order given. Whatever
// does not exist is left out, so the list may be empty.
std::vector<DetectedApp> diskApps(const base::Context& ctx, HostFunctions& host, const std::string& home,
                                  const std::string& hostName, const std::vector<std::string>& drives) {
  // Copies the table without its last row, OneDrive. The subtraction relies on the table never
  // being empty.
  std::vector<userDir> rows(userDirs().begin(), userDirs().end() - 1);
  // OneDrive joins the rows only if its folder exists in the home folder. It then goes through the
  // same loop as the others, including the second existence test.
  if (host.Exists(ctx, host.ResolveEnvPath(host.JoinPath({home, "OneDrive"})))) rows.push_back(userDirs().back());
  const auto xdg = diskXDGDirs(ctx, host, home);
  std::vector<DetectedApp> apps;
  for (const auto& row : rows) {
    std::string rel = row.relPath;
    // The desktop's own name beats the default. With XDG_DOCUMENTS_DIR="$HOME/Papers" the
    // Documents row looks at Papers under the home folder, while its titles stay the same.
    if (auto it = xdg.find(row.xdgKey); it != xdg.end()) rel = it->second;
    const std::string folder = host.JoinPath({home, rel});
    // There is no second try: if the desktop names a folder that is missing, the row is dropped
    // even when the default folder exists.
    if (!host.Exists(ctx, folder)) continue;
    DetectedApp a;
    a.PluginID = "disk";
    // The host name in brackets tells apart the same folder on two machines, as in "文档 (laptop)".
    a.Name = base::Format("%s (%s)", row.name, hostName);
    a.NameEn = base::Format("%s (%s)", row.nameEn, hostName);
    a.InstallPath = folder;
    a.RootPath = folder;
    a.ConfigPaths = {folder};
    a.ExcludePatterns = defaultDiskExcludes();
    // A single category stands for the whole folder, and its id "all" is repeated in Metadata
    // below. Keep the two equal.
    a.Categories = {BackupCategory{.ID = "all",
                                   .Name = row.name,
                                   .NameEn = row.nameEn,
                                   .Description = row.description,
                                   .DescriptionEn = row.descriptionEn,
                                   .DefaultOn = true,
                                   .EstimatedMB = row.estimatedMB}};
    a.ScheduleHint = row.schedule;
    // Stores the relative path actually used, after the XDG lookup, so it can differ from the
    // row's relPath.
    a.Metadata = {{"type", "userdir"}, {"categories", "all"}, {"rel", rel}};
    apps.push_back(std::move(a));
  }
  // Detect passes an empty list here, so this loop runs only for a caller that supplies drive
  // roots.
  for (const auto& root : drives) {
    // The empty test protects the index that follows. The system drive is recognised by the letter
    // C alone, in either case, so "C:\" and "c:" are skipped without asking the host, while "D:\"
    // goes on to the existence test.
    if (root.empty() || root[0] == 'C' || root[0] == 'c' || !host.Exists(ctx, root)) continue;
    DetectedApp a;
    a.PluginID = "disk";
    a.Name = base::Format("整盘备份 %s (%s)", root, hostName);
    a.NameEn = base::Format("Whole Disk Backup %s (%s)", root, hostName);
    a.InstallPath = root;
    a.RootPath = root;
    a.ConfigPaths = {root};
    a.ExcludePatterns = {"$WinREAgent/**", "Recovery/**"};
    // Both iterators come from the same static vector, which is why calling the function twice is
    // valid here; a function returning by value would give iterators of two different vectors.
    a.ExcludePatterns.insert(a.ExcludePatterns.end(), defaultDiskExcludes().begin(), defaultDiskExcludes().end());
    // No size estimate is set here, as there is no table row to take one from.
    a.Categories = {BackupCategory{.ID = "all",
                                   .Name = "整盘",
                                   .NameEn = "Whole Disk",
                                   .Description = "备份磁盘上的所有数据文件",
                                   .DescriptionEn = "Back up all data files on the disk",
                                   .DefaultOn = true}};
    a.ScheduleHint = "weekly";
    // A drive carries "drive" where a standard folder carries "rel"; "type" tells a reader which
    // of the two to expect.
    a.Metadata = {{"type", "wholedisk"}, {"categories", "all"}, {"drive", root}};
    apps.push_back(std::move(a));
  }
  return apps;
}

std::shared_ptr<Plugin> NewDiskPlugin() { return std::make_shared<diskPlugin>(); }

}  // namespace tarnel::plugin::builtins
