// The MetaTrader plugins: one plugin type for both terminal generations,
// registered twice (MetaTrader 4 and 5). Each per-user terminal data
// folder that holds the generation's program folder is one app, named
// after the broker its origin.txt records; the terminal must be closed for
// a backup.
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/infra/plugin/builtins/builtins.h"
#include "pkg/infra/plugin/builtins/builtins_internal.h"

namespace tarnel::plugin::builtins {

namespace {

// Appends one code point as one to four UTF-8 bytes, chosen by its size. For U+20AC the third
// branch gives E2 82 AC. The value is not checked: the caller must pass no surrogate and nothing
// above U+10FFFF, and mtDecodeUTF16 sees to that.
void mtAppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // The first byte carries the length mark and the top bits, and each following byte carries six
    // bits behind the mark 10. U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Reached only for characters that UTF-16 writes as a surrogate pair; U+1F600 becomes F0 9F 98
    // 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Works in two steps: bytes are first joined into 16-bit units in the given byte order, then the
// units are turned into code points. The input should come without its byte order mark, since a
// mark would be decoded as an ordinary character. Empty input gives an empty string.
std::string mtDecodeUTF16(base::ByteView b, bool littleEndian) {
  const size_t n = b.size() / 2;  // a final odd byte is dropped
  std::vector<char16_t> units(n);
  for (size_t i = 0; i < n; ++i) {
    // The letter A is stored as 41 00 in little-endian order and as 00 41 in big-endian order;
    // both end up as the unit 0x0041.
    const uint8_t lo = littleEndian ? b[2 * i] : b[2 * i + 1];
    const uint8_t hi = littleEndian ? b[2 * i + 1] : b[2 * i];
    units[i] = static_cast<char16_t>(hi << 8 | lo);
  }
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = units[i];
    // A high surrogate counts only together with a low one right after it. The test i + 1 < n
    // comes before the read of the next unit, so a high surrogate at the very end does not read
    // past the vector.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      mtAppendUTF8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // Skips the low half, which would otherwise be decoded again as a stray surrogate.
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      // A half without its partner becomes the replacement character U+FFFD, so the output stays
      // valid UTF-8. Only this one unit is used up; the next is decoded on its own.
      mtAppendUTF8(out, 0xFFFD);
    } else {
      mtAppendUTF8(out, u);
    }
  }
  return out;
}

// The UTF-8 characters of s (a byte that starts no character counts as
// one).
std::vector<std::string> mtCharacters(const std::string& s) {
  // The pieces put together give s again, and an empty string gives an empty vector. Detect relies
  // on this to count and cut a folder name by characters instead of bytes.
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    // Starting one byte further on means that each round moves ahead, even on a stray continuation
    // byte. The bytes C3 A9 31 give two pieces, the first of two bytes and the second of one.
    size_t j = i + 1;
    while (j < s.size() && (static_cast<uint8_t>(s[j]) & 0xC0) == 0x80) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Rows of key, Chinese text and English text. Both terminal generations share this one table, so
// it must hold nothing that names one of them: heroDesc and the content path keys are absent here
// and are added by Info.
const std::vector<uiText>& mtTexts() {
  static const std::vector<uiText> t = {
      {"nav.intro", "功能介绍", "Overview"},
      {"nav.config", "备份配置", "Backup Setup"},
      {"nav.restore", "恢复指南", "Restore Guide"},
      {"heroTitle", "交易终端配置备份", "Trading Terminal Backup"},
      {"painTitle", "交易环境重建代价高", "Rebuilding a trading setup is costly"},
      {"pain1Title", "EA 与指标丢失", "Lost EAs and indicators"},
      {"pain1Desc", "自写或购买的 EA 和指标一旦丢失，很难再找回。",
       "EAs and indicators you wrote or bought are hard to get back once lost."},
      {"pain2Title", "图表模板重做", "Chart templates redone"},
      {"pain2Desc", "精心调好的图表模板和布局要重新设置。",
       "Carefully tuned chart templates and layouts must be set up again."},
      {"pain3Title", "多账户难管理", "Many accounts"},
      {"pain3Desc", "多个经纪商、多个终端的配置各不相同。", "Several brokers and terminals, each set up differently."},
      {"pain4Title", "硬盘故障", "Disk failure"},
      {"pain4Desc", "电脑损坏时，终端数据和交易设置一起丢失。",
       "When the computer fails, terminal data and trading settings go with it."},
      {"backupContentTitle", "备份内容", "What is backed up"},
      {"backupContentDesc", "终端数据文件夹中的配置与程序，行情历史和日志不备份。",
       "Settings and programs of the terminal data folder; price history and logs are left out."},
      {"content.accounts", "账户信息", "Accounts"},
      {"content.accountsDesc", "登录账户和服务器配置。", "Login accounts and server settings."},
      {"content.ea", "EA 机器人", "Expert advisors"},
      {"content.indicators", "自定义指标", "Custom indicators"},
      {"content.scripts", "脚本", "Scripts"},
      {"content.templates", "图表模板", "Chart templates"},
      {"content.templatesDesc", "Profiles/Templates 下的模板文件。", "Template files under Profiles/Templates."},
      {"workflowTitle", "工作方式", "How it works"},
      {"workflow1Title", "自动检测", "Detect"},
      {"workflow1Desc", "找到每个终端的数据文件夹和经纪商名称。",
       "Finds every terminal's data folder and broker name."},
      {"workflow2Title", "加密备份", "Back up encrypted"},
      {"workflow2Desc", "终端关闭时每天加密备份。", "A daily encrypted backup while the terminal is closed."},
      {"workflow3Title", "随时恢复", "Restore any time"},
      {"workflow3Desc", "从快照恢复 EA、指标和模板。", "Restore EAs, indicators and templates from a snapshot."},
      {"featuresTitle", "功能特点", "Features"},
      {"featureAutoBackup", "定时备份", "Scheduled backups"},
      {"featureAutoBackupDesc", "每天自动备份，无需手动操作。", "A daily backup with nothing to do by hand."},
      {"featureVersion", "版本历史", "Version history"},
      {"featureVersionDesc", "保留 EA 和指标的历史版本。", "Earlier versions of EAs and indicators are kept."},
      {"featureRestore", "按需恢复", "Restore what you need"},
      {"featureRestoreDesc", "可只恢复某个 EA 或模板。", "Restore a single EA or template."},
      {"featureSafe", "运行保护", "Run protection"},
      {"featureSafeDesc", "终端运行时不备份，避免文件不一致。",
       "No backup while the terminal runs, so files stay consistent."},
      {"featureMultiAccount", "多终端支持", "Many terminals"},
      {"featureMultiAccountDesc", "每个终端和经纪商单独成为备份源。",
       "Each terminal and broker becomes its own source."},
      {"featureIncremental", "增量备份", "Incremental"},
      {"featureIncrementalDesc", "只保存变化的文件，速度快、占用少。",
       "Only changed files are stored: fast and small."},
      {"detectTitle", "检测交易终端", "Detect terminals"},
      {"detectDesc", "扫描本机所有终端的数据文件夹。", "Scans this computer for every terminal's data folder."},
      {"detectHint", "检测后选择要备份的终端。", "Run the detection, then pick the terminals to back up."},
      {"detectEmptyHint", "没有找到终端数据文件夹。", "No terminal data folder was found."},
      {"usageTitle", "使用步骤", "How to use"},
      {"usageStep1", "点击检测，找到终端数据文件夹。", "Run the detection to find the terminal data folders."},
      {"usageStep2", "选择终端和要备份的内容。", "Pick the terminals and the content to back up."},
      {"usageStep3", "选择存储库并创建备份源。", "Choose the repositories and create the source."},
      {"usageStep4", "备份前请关闭终端，之后每天自动备份。",
       "Close the terminal before a backup; backups then run daily."},
      {"restoreTitle", "恢复终端配置", "Restore terminal settings"},
      {"restoreDesc", "从快照中取回 EA、指标、账户和模板。",
       "Bring back EAs, indicators, accounts and templates from a snapshot."},
      {"restoreOverview", "恢复到原数据文件夹，或恢复到新电脑的终端数据文件夹。",
       "Restore into the original data folder, or into the data folder of a terminal on a new computer."},
      {"restoreEa", "恢复 EA", "Restore EAs"},
      {"restoreEaDesc", "恢复 Experts 文件夹后在导航器中刷新。",
       "Restore the Experts folder, then refresh the navigator."},
      {"restoreIndicator", "恢复指标", "Restore indicators"},
      {"restoreIndicatorDesc", "恢复 Indicators 文件夹后重新加载图表。",
       "Restore the Indicators folder, then reload the charts."},
      {"restoreAccount", "恢复账户", "Restore accounts"},
      {"restoreAccountDesc", "恢复账户配置后，可能需要重新输入密码登录。",
       "With the account settings back, you may have to enter the password again."},
      {"restoreTemplate", "恢复模板", "Restore templates"},
      {"restoreTemplateDesc", "恢复 Templates 文件夹后即可套用原模板。",
       "Restore the Templates folder to use your templates again."},
      {"restoreStepsTitle", "恢复步骤", "Restore steps"},
      {"restoreStep1", "关闭交易终端。", "Close the trading terminal."},
      {"restoreStep2", "打开该备份源的快照列表，选择一个时间点。",
       "Open the source's snapshots and pick a point in time."},
      {"restoreStep3", "选择要恢复的文件夹，恢复到终端数据文件夹。",
       "Select the folders and restore them into the data folder."},
      {"restoreStep4", "重新启动终端并检查 EA 和指标。", "Start the terminal again and check the EAs and indicators."},
      {"restoreWarningTitle", "请先关闭终端", "Close the terminal first"},
      {"restoreWarningDesc", "终端运行时恢复会被拒绝，以免文件被占用或覆盖。",
       "A restore is refused while the terminal runs, so no file is locked or overwritten."},
  };
  return t;
}

// One instance stands for one terminal generation. Everything that differs between the generations
// is in the four strings given to the constructor, which no method changes afterwards.
class mtPlugin final : public Plugin {
 public:
  mtPlugin(std::string id, std::string name, std::string mqlDir, std::string exeName)
      : id_(std::move(id)), name_(std::move(name)), mqlDir_(std::move(mqlDir)), exeName_(std::move(exeName)) {}

  // Builds the pages from text keys. Most of them are found in mtTexts, while heroDesc and the
  // three content path keys are filled in at the end from name_ and mqlDir_.
  PluginInfo Info() override {
    PluginInfo i = builtinInfo(id_, name_, "MetaTrader", base::Format("备份 %s 的账户、指标、EA 和模板", name_),
                               base::Format("Back up %s accounts, indicators, EAs and templates", name_), "trending-up",
                               "trading", windowsOnly());
    i.UI.Nav = standardNav();
    i.UI.Sections["intro"] = {heroSection("trending-up"),
                              painSection({{"file-code", "pain1Title", "pain1Desc"},
                                           {"layers", "pain2Title", "pain2Desc"},
                                           {"users", "pain3Title", "pain3Desc"},
                                           {"hard-drive", "pain4Title", "pain4Desc"}}),
                              contentSection({{"user-circle", "content.accounts", "content.accountsDesc"},
                                              {"bot", "content.ea", "content.eaPath"},
                                              {"bar-chart-3", "content.indicators", "content.indicatorsPath"},
                                              {"scroll-text", "content.scripts", "content.scriptsPath"},
                                              {"layout-template", "content.templates", "content.templatesDesc"}}),
                              workflowSection(),
                              featuresSection({{"clock", "featureAutoBackup", "featureAutoBackupDesc"},
                                               {"history", "featureVersion", "featureVersionDesc"},
                                               {"rotate-ccw", "featureRestore", "featureRestoreDesc"},
                                               {"eye", "featureSafe", "featureSafeDesc"},
                                               {"users", "featureMultiAccount", "featureMultiAccountDesc"},
                                               {"zap", "featureIncremental", "featureIncrementalDesc"}})};
    // The step counts here and in the restore page match usageStep1 to usageStep4 and restoreStep1
    // to restoreStep4 in the table, so a step added or removed there needs its count changed too.
    i.UI.Sections["config"] = {detectSection("detect"), usageStepsSection(4)};
    i.UI.Sections["restore"] = restorePageSections({{"bot", "restoreEa", "restoreEaDesc"},
                                                    {"bar-chart-3", "restoreIndicator", "restoreIndicatorDesc"},
                                                    {"user-circle", "restoreAccount", "restoreAccountDesc"},
                                                    {"layout-template", "restoreTemplate", "restoreTemplateDesc"}},
                                                   4);
    // Must come before the texts below, as this assignment replaces the whole map and would wipe
    // them out.
    i.UI.I18n = i18nFromTable(mtTexts());
    // The texts that name this terminal generation.
    auto& zh = i.UI.I18n["zh-CN"];
    auto& en = i.UI.I18n["en"];
    // Each language has its own wording, and both mention the terminal name twice, hence the
    // repeated argument.
    zh["heroDesc"] =
        base::Format("%s 的账户、EA、指标和模板一键备份；重装系统或更换电脑后，%s 的交易环境原样恢复。", name_, name_);
    en["heroDesc"] = base::Format(
        "Your %s accounts, EAs, indicators and templates backed up in one go, and your %s trading setup back as "
        "it was after a reinstall or on a new computer.",
        name_, name_);
    // Folder paths read the same in both languages, so one loop fills them in. With mqlDir_ set to
    // "MQL5" the first becomes "MQL5/Experts".
    for (auto* m : {&zh, &en}) {
      (*m)["content.eaPath"] = mqlDir_ + "/Experts";
      (*m)["content.indicatorsPath"] = mqlDir_ + "/Indicators";
      (*m)["content.scriptsPath"] = mqlDir_ + "/Scripts";
    }
    return i;
  }

  // Looks at each folder under the terminal directory and turns those that fit into apps. A
  // missing directory means that no terminal is installed and gives an empty list, while a
  // directory that exists but cannot be read is reported as an error.
  base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions& host) override {
    const std::string terminal = terminalDir(host);
    if (!host.Exists(ctx, terminal)) return std::vector<DetectedApp>{};
    auto entries = host.ReadDir(ctx, terminal);
    if (!entries.ok()) return base::Errorf("mt detect read terminal dir: %w", entries.error());
    std::vector<DetectedApp> apps;
    for (const auto& e : *entries) {
      const auto chars = mtCharacters(e.Name);
      // Passes over plain files and short names. The minimum of ten characters also protects the
      // loop further down: chars.size() - 4 is unsigned and would wrap round for a name of fewer
      // than four characters.
      if (!e.IsDir || chars.size() < 10) continue;
      const std::string data = host.JoinPath({terminal, e.Name});
      // Both generations search the same terminal directory. This test gives each instance only
      // the data folders that hold its own program folder.
      if (!host.Exists(ctx, host.JoinPath({data, mqlDir_}))) continue;
      std::string origin;
      // The file is optional. If it cannot be read, origin stays empty and terminalApp leaves the
      // broker out of the name. decodeText copes with UTF-16 as well as plain bytes, and trimming
      // removes the line end.
      if (auto b = host.ReadFile(ctx, host.JoinPath({data, "origin.txt"})); b.ok()) {
        origin = std::string(base::TrimSpace(decodeText(*b)));
      }
      std::string last4;
      // Joins the last four characters, not bytes, so a multi-byte character is never cut in half.
      // A folder named ABCDEF123456 gives 3456.
      for (size_t k = chars.size() - 4; k < chars.size(); ++k) last4 += chars[k];
      apps.push_back(terminalApp(host, data, e.Name, origin, last4));
    }
    return apps;
  }

  // A running terminal is answered with a refusal and a message for the user, not with an error.
  // The check goes by the program name alone, so one open terminal holds up the backup of each
  // data folder of that generation.
  base::Result<BackupDecision> BeforeBackup(const base::Context& ctx, HostFunctions& host,
                                            const DetectedApp&) override {
    if (host.IsProcessRunning(ctx, exeName_)) {
      return BackupDecision{.Proceed = false, .Message = base::Format("%s 正在运行，请先关闭后再备份", name_)};
    }
    return BackupDecision{.Proceed = true};
  }

  // Nothing is left to do after a backup, so the result is not looked at.
  base::Status AfterBackup(const base::Context&, HostFunctions&, const DetectedApp&, const BackupResult&) override {
    return base::OkStatus();
  }

  // Checks for the running terminal as BeforeBackup does, but reports it as an error because the
  // return type has no room for a refusal. After that it works out and logs the target; it copies
  // no files itself.
  base::Status Restore(const base::Context& ctx, HostFunctions& host, const DetectedApp& app,
                       const RestoreOptions& opts) override {
    if (host.IsProcessRunning(ctx, exeName_)) return base::Errorf("%s 正在运行，请先关闭后再恢复", name_);
    std::string target = opts.TargetPath;
    if (target.empty()) {
      auto hash = app.Metadata.find("hash_dir");
      // Without a chosen target the folder is worked out afresh from the current user's
      // application data and the recorded folder name. A source made under another user name
      // therefore points into the present profile, where InstallPath would still hold the old one.
      // InstallPath is used only if the metadata has no hash_dir.
      target = hash != app.Metadata.end() ? host.JoinPath({terminalDir(host), hash->second}) : app.InstallPath;
    }
    host.Log("info", base::Format("%s 恢复配置到: %s", name_, target));
    return base::OkStatus();
  }

 private:
  // Detect and Restore both start from this folder. They have to agree, because hash_dir holds
  // only the name of a folder directly below it.
  std::string terminalDir(HostFunctions& host) const {
    return host.ResolveEnvPath(host.JoinPath({"%APPDATA%", "MetaQuotes", "Terminal"}));
  }

  // Fills in the app from what Detect has already read. The host is needed only to join paths, so
  // nothing on disk is touched here.
  DetectedApp terminalApp(HostFunctions& host, const std::string& data, const std::string& hash,
                          const std::string& origin, const std::string& last4) const {
    DetectedApp a;
    a.PluginID = id_;
    // The last four characters tell apart two data folders of the same broker, as in "MetaTrader 5
    // - Broker - 3456". Without a broker the name has just two parts.
    a.Name =
        origin.empty() ? base::Format("%s - %s", name_, last4) : base::Format("%s - %s - %s", name_, origin, last4);
    a.NameEn = a.Name;
    a.InstallPath = data;
    a.ConfigPaths = {data};
    // The whole data folder is the backup path, so history, logs, tester data and other bulky or
    // passing content must be shut out by pattern. origin.txt is left out as well; the broker it
    // names is kept in the metadata.
    a.ExcludePatterns = {"**/Bases/**",   "**/logs/**",       "**/Blogs/**", "**/Market/**", "**/tester/**",
                         "**/History/**", "**/liveupdate/**", "**/temp/**",  "**/origin.txt"};
    a.ScheduleHint = "daily";
    // Restore reads hash_dir to find the folder again. The categories string repeats the IDs of
    // the list below in the same order, so a category added or renamed there must be changed here
    // too.
    a.Metadata = {{"hash_dir", hash}, {"broker", origin}, {"categories", "accounts,indicators,ea,scripts,templates"}};
    // Paths are relative to the data folder. Accounts, indicators and EAs are ticked from the
    // start, while scripts and templates are left for the user to choose.
    a.Categories = {
        BackupCategory{.ID = "accounts",
                       .Name = "账户信息",
                       .NameEn = "Account Info",
                       .Description = "登录账户、服务器配置",
                       .DescriptionEn = "Login accounts, server configs",
                       .DefaultOn = true,
                       .EstimatedMB = 1},
        BackupCategory{.ID = "indicators",
                       .Name = "自定义指标",
                       .NameEn = "Custom Indicators",
                       .Description = base::Format("%s/Indicators 下的指标文件", mqlDir_),
                       .DescriptionEn = base::Format("Indicator files under %s/Indicators", mqlDir_),
                       .DefaultOn = true,
                       .EstimatedMB = 10,
                       .Paths = {host.JoinPath({mqlDir_, "Indicators"})}},
        BackupCategory{.ID = "ea",
                       .Name = "EA 机器人",
                       .NameEn = "EA Robots",
                       .Description = base::Format("%s/Experts 下的 EA 文件", mqlDir_),
                       .DescriptionEn = base::Format("EA files under %s/Experts", mqlDir_),
                       .DefaultOn = true,
                       .EstimatedMB = 5,
                       .Paths = {host.JoinPath({mqlDir_, "Experts"})}},
        BackupCategory{.ID = "scripts",
                       .Name = "脚本",
                       .NameEn = "Scripts",
                       .Description = base::Format("%s/Scripts 下的脚本文件", mqlDir_),
                       .DescriptionEn = base::Format("Script files under %s/Scripts", mqlDir_),
                       .DefaultOn = false,
                       .EstimatedMB = 2,
                       .Paths = {host.JoinPath({mqlDir_, "Scripts"})}},
        BackupCategory{.ID = "templates",
                       .Name = "图表模板",
                       .NameEn = "Chart Templates",
                       .Description = "Profiles/Templates 下的模板文件",
                       .DescriptionEn = "Template files under Profiles/Templates",
                       .DefaultOn = false,
                       .EstimatedMB = 2,
                       .Paths = {"Profiles", "Templates"}},
    };
    return a;
  }

  // Serves both as the plugin's own ID in Info and as PluginID of each app, which ties a detected
  // app to this instance.
  std::string id_;
  std::string name_;
  // Name of the program folder inside a data folder. Detect uses it to recognise the generation,
  // and the category paths and page texts are built from it.
  std::string mqlDir_;
  // Process name looked for before a backup and before a restore.
  std::string exeName_;
};

}  // namespace

// This function and the next expect the bytes after the byte order mark; decodeText cuts the mark
// off before calling them.
std::string decodeUTF16LE(base::ByteView b) { return mtDecodeUTF16(b, true); }
std::string decodeUTF16BE(base::ByteView b) { return mtDecodeUTF16(b, false); }

// Picks the encoding by the byte order mark alone. Bytes without a UTF-16 mark are returned
// unchanged, so plain ASCII or UTF-8 passes straight through, and empty input gives an empty
// string.
std::string decodeText(base::ByteView b) {
  // The size is tested first so that an input of one byte or none is not read past its end. FF FE
  // 41 00 is recognised here, loses its first two bytes and gives "A".
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return decodeUTF16LE(b.subspan(2));
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return decodeUTF16BE(b.subspan(2));
  return std::string(b.begin(), b.end());
}

// Called once for each terminal generation with that generation's strings. They are taken by value
// and moved on, so the plugin owns its copies and does not depend on the caller's.
std::shared_ptr<Plugin> NewMTPlugin(std::string id, std::string name, std::string mqlDir, std::string exeName) {
  return std::make_shared<mtPlugin>(std::move(id), std::move(name), std::move(mqlDir), std::move(exeName));
}

}  // namespace tarnel::plugin::builtins
