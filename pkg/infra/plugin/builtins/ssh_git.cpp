// The SSH and Git plugin: the user's ~/.ssh folder (private keys and
// client configuration, without host lists and public keys) and the
// global ~/.gitconfig file, offered as two apps.
#include "pkg/base/format.h"
#include "pkg/infra/plugin/builtins/builtins.h"
#include "pkg/infra/plugin/builtins/builtins_internal.h"

namespace tarnel::plugin::builtins {

namespace {

// Each row holds a key, the Chinese text and the English text. The keys must match those written
// in sshGitUI and those fixed inside the shared section builders, such as heroTitle or
// workflow1Desc. The compiler does not check this, so renaming a key here means renaming it there
// too. The table is built once, on the first call, and the returned reference stays valid until
// the program's static objects are destroyed.
const std::vector<uiText>& sshGitTexts() {
  static const std::vector<uiText> t = {
      {"nav.intro", "功能介绍", "Overview"},
      {"nav.config", "备份配置", "Backup Setup"},
      {"nav.restore", "恢复指南", "Restore Guide"},
      {"heroTitle", "SSH 与 Git 配置备份", "SSH & Git Config Backup"},
      {"heroDesc", "私钥、SSH 客户端配置和 Git 全局配置一并备份，换机或重装后几分钟恢复开发环境。",
       "Private keys, SSH client settings and the global Git configuration backed up together, so a new or "
       "reinstalled machine is ready for work in minutes."},
      {"painTitle", "这些文件丢了会很麻烦", "Losing these files hurts"},
      {"pain1Title", "私钥无法找回", "Private keys cannot be recovered"},
      {"pain1Desc", "私钥丢失后只能重新生成，并到每台服务器和代码托管平台重新登记公钥。",
       "A lost private key must be generated again and its public key registered anew on every server and code "
       "host."},
      {"pain2Title", "换机重新配置", "Setting up a new machine"},
      {"pain2Desc", "新电脑上要重新写主机别名、跳板机和端口转发等配置。",
       "On a new computer host aliases, jump hosts and port forwards must be written again."},
      {"pain3Title", "Git 身份与别名", "Git identity and aliases"},
      {"pain3Desc", "提交身份、签名设置和常用别名散落在 .gitconfig 中，容易遗忘。",
       "Commit identity, signing settings and handy aliases live in .gitconfig and are easily forgotten."},
      {"pain4Title", "多台机器不一致", "Machines drift apart"},
      {"pain4Desc", "多台电脑手工同步配置，时间一长就各不相同。",
       "Settings copied by hand between computers soon differ from one another."},
      {"backupContentTitle", "备份内容", "What is backed up"},
      {"backupContentDesc", "只备份真正需要的配置文件，主机列表和公钥不备份。",
       "Only the configuration that matters; host lists and public keys are left out."},
      {"content.privateKeys", "SSH 私钥", "SSH private keys"},
      {"content.privateKeysDesc", "~/.ssh 中的 id_rsa、id_ed25519 等私钥文件。",
       "id_rsa, id_ed25519 and other private keys in ~/.ssh."},
      {"content.sshConfig", "SSH 客户端配置", "SSH client config"},
      {"content.sshConfigDesc", "~/.ssh/config 中的主机别名、端口和跳板机设置。",
       "Host aliases, ports and jump hosts in ~/.ssh/config."},
      {"content.gitconfig", "Git 全局配置", "Git global config"},
      {"content.gitconfigDesc", "~/.gitconfig 中的用户名、邮箱、别名和签名设置。",
       "User name, e-mail, aliases and signing settings in ~/.gitconfig."},
      {"content.knownHosts", "已知主机（不备份）", "Known hosts (not backed up)"},
      {"content.knownHostsDesc", "known_hosts 和公钥可随时重新生成，因此被排除。",
       "known_hosts and public keys can be rebuilt at any time, so they are excluded."},
      {"workflowTitle", "工作方式", "How it works"},
      {"workflow1Title", "自动检测", "Detect"},
      {"workflow1Desc", "找到 ~/.ssh 文件夹和 ~/.gitconfig 文件。",
       "Finds the ~/.ssh folder and the ~/.gitconfig file."},
      {"workflow2Title", "加密备份", "Back up encrypted"},
      {"workflow2Desc", "每周加密备份到你的存储库，私钥从不以明文离开本机。",
       "A weekly encrypted backup to your repositories; keys never leave the machine in the clear."},
      {"workflow3Title", "随时恢复", "Restore any time"},
      {"workflow3Desc", "从任一快照取回单个文件或整个文件夹。",
       "Bring back one file or the whole folder from any snapshot."},
      {"featuresTitle", "功能特点", "Features"},
      {"featureAutoDetect", "自动发现", "Automatic discovery"},
      {"featureAutoDetectDesc", "无需手动选择路径，一键添加。", "No paths to pick; add it with one click."},
      {"featureCrossPlatform", "跨平台", "Cross-platform"},
      {"featureCrossPlatformDesc", "同样的备份可在 Windows、Linux 和 macOS 上恢复。",
       "The same backup restores on Windows, Linux and macOS."},
      {"featureVersion", "版本历史", "Version history"},
      {"featureVersionDesc", "每次修改都有快照，可回到任意旧版本。",
       "Every change is kept; go back to any earlier version."},
      {"featureSafe", "安全可靠", "Safe"},
      {"featureSafeDesc", "备份数据全程加密，只有你的密钥能解开。", "Backups are encrypted; only your key opens them."},
      {"featureIncremental", "增量备份", "Incremental"},
      {"featureIncrementalDesc", "只保存变化的内容，几乎不占空间。",
       "Only changes are stored, taking almost no space."},
      {"featureMigration", "轻松迁移", "Easy migration"},
      {"featureMigrationDesc", "恢复到新电脑即可继续使用原有的密钥和配置。",
       "Restore onto a new computer and keep using your keys and settings."},
      {"detectTitle", "检测 SSH 与 Git 配置", "Detect SSH & Git config"},
      {"detectDesc", "扫描主目录中的 .ssh 文件夹和 .gitconfig 文件。",
       "Scans the home folder for the .ssh folder and the .gitconfig file."},
      {"detectHint", "点击检测后选择要备份的项目。", "Run the detection, then pick what to back up."},
      {"detectEmptyHint", "没有找到 .ssh 文件夹或 .gitconfig 文件。", "No .ssh folder or .gitconfig file was found."},
      {"usageTitle", "使用步骤", "How to use"},
      {"usageStep1", "点击检测，找到 SSH 文件夹和 Git 配置。",
       "Run the detection to find the SSH folder and Git config."},
      {"usageStep2", "勾选要备份的项目。", "Tick the items to back up."},
      {"usageStep3", "选择存储库并创建备份源。", "Choose the repositories and create the source."},
      {"usageStep4", "之后每周自动备份，也可随时手动备份。", "Backups then run weekly, or whenever you start one."},
      {"restoreTitle", "恢复 SSH 与 Git 配置", "Restore SSH & Git config"},
      {"restoreDesc", "从快照中取回密钥和配置文件。", "Bring keys and configuration back from a snapshot."},
      {"restoreOverview", "在快照中选择文件，恢复到原位置或其他文件夹。",
       "Pick files in a snapshot and restore them in place or to another folder."},
      {"restorePrivateKeys", "恢复私钥", "Restore private keys"},
      {"restorePrivateKeysDesc", "恢复到 ~/.ssh 后，私钥文件权限需为仅本人可读（600）。",
       "Restored to ~/.ssh, private keys must be readable by you alone (600)."},
      {"restoreSshConfig", "恢复 SSH 配置", "Restore SSH config"},
      {"restoreSshConfigDesc", "恢复 ~/.ssh/config 后即可使用原有主机别名。",
       "Restore ~/.ssh/config and your host aliases work again."},
      {"restoreGitconfig", "恢复 Git 配置", "Restore Git config"},
      {"restoreGitconfigDesc", "恢复 ~/.gitconfig 后提交身份和别名立即生效。",
       "Restore ~/.gitconfig and your identity and aliases apply at once."},
      {"restoreStepsTitle", "恢复步骤", "Restore steps"},
      {"restoreStep1", "打开该备份源的快照列表，选择一个时间点。",
       "Open the source's snapshots and pick a point in time."},
      {"restoreStep2", "选择要恢复的文件，恢复到原位置。", "Select the files and restore them to their place."},
      {"restoreStep3", "检查私钥权限，然后用 ssh -T 测试连接。",
       "Check the key permissions, then test a connection with ssh -T."},
      {"restoreWarningTitle", "注意", "Caution"},
      {"restoreWarningDesc", "恢复会覆盖同名文件；请先备份当前的配置。",
       "Restoring overwrites files of the same name; keep a copy of the current ones first."},
  };
  return t;
}

// Assembles the three pages and their texts. The keys used in ui.Sections are the ids from
// standardNav, so a renamed or added page has to be changed in both places.
PluginUI sshGitUI() {
  PluginUI ui;
  ui.Nav = standardNav();
  // The introduction page, with sections in the order they are listed. Each item gives an icon, a
  // title key and a description key; the hero and workflow sections take no item list because
  // their builders fix the keys themselves.
  ui.Sections["intro"] = {
      heroSection("key-round"),
      painSection({{"key-round", "pain1Title", "pain1Desc"},
                   {"monitor", "pain2Title", "pain2Desc"},
                   {"file-code", "pain3Title", "pain3Desc"},
                   {"folder-tree", "pain4Title", "pain4Desc"}}),
      contentSection({{"key-round", "content.privateKeys", "content.privateKeysDesc"},
                      {"settings", "content.sshConfig", "content.sshConfigDesc"},
                      {"git-branch", "content.gitconfig", "content.gitconfigDesc"},
                      {"globe", "content.knownHosts", "content.knownHostsDesc"}}),
      workflowSection(),
      featuresSection({{"search", "featureAutoDetect", "featureAutoDetectDesc"},
                       {"monitor", "featureCrossPlatform", "featureCrossPlatformDesc"},
                       {"history", "featureVersion", "featureVersionDesc"},
                       {"shield-check", "featureSafe", "featureSafeDesc"},
                       {"zap", "featureIncremental", "featureIncrementalDesc"},
                       {"arrow-right-left", "featureMigration", "featureMigrationDesc"}}),
  };
  // The 4 stands for the rows usageStep1 to usageStep4; adding a fifth step needs both a new row
  // and a higher number.
  ui.Sections["config"] = {detectSection("detect"), usageStepsSection(4)};
  // Three cards, one for each kind of file that can be brought back, followed by as many steps as
  // there are restoreStep rows, here 3.
  ui.Sections["restore"] = restorePageSections({{"key-round", "restorePrivateKeys", "restorePrivateKeysDesc"},
                                                {"settings", "restoreSshConfig", "restoreSshConfigDesc"},
                                                {"git-branch", "restoreGitconfig", "restoreGitconfigDesc"}},
                                               3);
  ui.I18n = i18nFromTable(sshGitTexts());
  return ui;
}

// Keeps no fields, so nothing is carried from one call to the next: what Detect finds travels in
// the DetectedApp values it returns, and the later hooks receive one of them as an argument.
class sshGitPlugin final : public Plugin {
 public:
  PluginInfo Info() override {
    // The id "ssh-git" is repeated as PluginID on both apps built in Detect, which is what ties
    // them to this plugin; the three places must stay equal.
    PluginInfo i = builtinInfo("ssh-git", "SSH 与 Git 配置", "SSH & Git Config", "备份 SSH 密钥、配置和 Git 全局配置",
                               "Back up SSH keys, configs and Git global configuration", "", "dev", allPlatforms());
    // Pages and text maps are built again on every call, so the caller gets its own copy and may
    // change it freely.
    i.UI = sshGitUI();
    return i;
  }

  // Checks the two locations independently and returns zero, one or two apps, SSH before Git. A
  // machine with only a .gitconfig still gets the Git app, and finding neither is a successful
  // empty list, not an error.
  base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions& host) override {
    std::vector<DetectedApp> apps;
    // The resolved path serves both the existence check and ConfigPaths, so the path that was
    // tested is the one that gets recorded.
    const std::string ssh = host.ResolveEnvPath(host.JoinPath({"~", ".ssh"}));
    // Only the presence of the path is tested; the contents are not inspected, so the app is
    // offered even when the folder holds no key.
    if (host.Exists(ctx, ssh)) {
      DetectedApp a;
      a.PluginID = "ssh-git";
      a.Name = "SSH 密钥与配置";
      a.NameEn = "SSH Keys & Config";
      a.ConfigPaths = {ssh};
      // ConfigPaths names the whole folder, so these patterns are what mark files to be left out.
      // For example id_ed25519.pub fits "*.pub" while id_ed25519 does not. Files that no pattern
      // names, such as authorized_keys, are not excluded. The backupContentDesc and
      // content.knownHostsDesc texts promise this to the user and need to change along with the
      // list.
      a.ExcludePatterns = {"known_hosts", "known_hosts.old", "*.pub"};
      // Both categories describe parts of the same folder; no path is attached to either of them,
      // and both start switched on.
      a.Categories = {BackupCategory{.ID = "private_keys",
                                     .Name = "私钥",
                                     .NameEn = "Private Keys",
                                     .Description = "SSH 私钥文件（id_rsa、id_ed25519 等）",
                                     .DescriptionEn = "SSH private key files (id_rsa, id_ed25519, etc.)",
                                     .DefaultOn = true,
                                     .EstimatedMB = 1},
                      BackupCategory{.ID = "config",
                                     .Name = "SSH 配置",
                                     .NameEn = "SSH Config",
                                     .Description = "~/.ssh/config 文件",
                                     .DescriptionEn = "~/.ssh/config file",
                                     .DefaultOn = true,
                                     .EstimatedMB = 1}};
      // The workflow2Desc and usageStep4 texts tell the user that backups run weekly, so a
      // different hint here would contradict them.
      a.ScheduleHint = "weekly";
      // Repeats the category IDs above, comma-separated and in the same order; adding or renaming
      // a category means editing both.
      a.Metadata = {{"categories", "private_keys,config"}};
      // Moving avoids copying the strings and lists; the local value is not used again before it
      // goes out of scope.
      apps.push_back(std::move(a));
    }
    // Git is a separate app and not a second path of the SSH app, so each can be picked alone and
    // the SSH exclusions do not apply to it.
    const std::string git = host.ResolveEnvPath(host.JoinPath({"~", ".gitconfig"}));
    if (host.Exists(ctx, git)) {
      DetectedApp a;
      a.PluginID = "ssh-git";
      a.Name = "Git 全局配置";
      a.NameEn = "Git Global Config";
      // A single file and not a folder, which is why no exclude patterns are set for this app.
      a.ConfigPaths = {git};
      a.Categories = {BackupCategory{
          .ID = "gitconfig", .Name = "Git 配置", .NameEn = "Git Config", .DefaultOn = true, .EstimatedMB = 1}};
      a.ScheduleHint = "weekly";
      // One category, so the value is its ID alone, with no comma.
      a.Metadata = {{"categories", "gitconfig"}};
      apps.push_back(std::move(a));
    }
    // The list converts into a successful Result, also when it is empty.
    return apps;
  }

  // Agrees at once without looking at the app, so the answer is the same for SSH and Git. Nothing
  // is prepared or changed here, which leaves AfterBackup nothing to undo.
  base::Result<BackupDecision> BeforeBackup(const base::Context&, HostFunctions&, const DetectedApp&) override {
    return BackupDecision{.Proceed = true};
  }

  // Reports success whatever the BackupResult holds, because this plugin has no state to update or
  // clean up.
  base::Status AfterBackup(const base::Context&, HostFunctions&, const DetectedApp&, const BackupResult&) override {
    return base::OkStatus();
  }

  // Writes a log line and reports success; it does not read the restore options. File modes are
  // not set here either: the restorePrivateKeysDesc and restoreStep3 texts ask the user to check
  // that private keys are readable by the owner alone.
  base::Status Restore(const base::Context&, HostFunctions& host, const DetectedApp& app,
                       const RestoreOptions&) override {
    // Uses the Chinese Name and not NameEn, so the SSH app is logged as "恢复配置: SSH 密钥与配置".
    host.Log("info", base::Format("恢复配置: %s", app.Name));
    return base::OkStatus();
  }
};

}  // namespace

// The class sits in an unnamed namespace, so code elsewhere obtains the plugin through this
// function and sees it only as a Plugin. Each call creates a new instance.
std::shared_ptr<Plugin> NewSSHGitPlugin() { return std::make_shared<sshGitPlugin>(); }

}  // namespace tarnel::plugin::builtins
