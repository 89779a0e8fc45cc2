// What the builtin plugins share: the fixed parts of their Info record,
// the byte-size text, the builders of their web-interface pages and the
// text tables behind them, and the pieces of single plugins that their
// tests reach. Not for use outside pkg/infra/plugin/builtins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/domain/plugin/plugin.h"

namespace tarnel::plugin::builtins {

// The Info fields every builtin has alike: version "1.0.0", author
// "Tarnel Backup", the single permission "filesystem:read", builtin.
PluginInfo builtinInfo(const std::string& id, const std::string& name, const std::string& nameEn,
                       const std::string& description, const std::string& descriptionEn, const std::string& icon,
                       const std::string& category, std::vector<std::string> platforms);

// The platform lists of the Info records.
std::vector<std::string> windowsOnly();
std::vector<std::string> allPlatforms();

// A byte count as "1.5 GB", "2.0 MB", "3.0 KB" or "12 B".
std::string formatBytes(int64_t n);

// A metadata value, empty when absent.
std::string metaValue(const DetectedApp& app, const std::string& key);

// One text key of a plugin's pages with its Chinese and English copy.
struct uiText {
  const char* key;
  const char* zh;
  const char* en;
};

// One item of a page section: icon, title key and description key.
struct uiItemSpec {
  const char* icon;
  const char* titleKey;
  const char* descKey;
};

// The I18n map of a text table: "zh-CN" and "en", the same keys in both.
std::map<std::string, StringMap> i18nFromTable(const std::vector<uiText>& table);

// The three pages every builtin with pages has: intro, config, restore.
std::vector<UINavItem> standardNav();

// Sections of the pages, as the shared page pattern draws them.
UISection heroSection(const std::string& icon);
UISection painSection(const std::vector<uiItemSpec>& items);
UISection contentSection(const std::vector<uiItemSpec>& items);
UISection workflowSection();
UISection featuresSection(const std::vector<uiItemSpec>& items);
// The scanning widget of the config page ("detect", or "disk").
UISection detectSection(const std::string& type);
UISection usageStepsSection(int steps);
// The single restore widget of the browser, KeePass and disk plugins.
UISection restoreWidgetSection();
// The four restore sections of the MetaTrader and SSH and Git plugins.
std::vector<UISection> restorePageSections(const std::vector<uiItemSpec>& cards, int steps);

// MetaTrader's origin.txt: UTF-16 with a byte-order mark, else the bytes
// as they stand.
std::string decodeText(base::ByteView b);
std::string decodeUTF16LE(base::ByteView b);
std::string decodeUTF16BE(base::ByteView b);

// The apps of the disk plugin for a home folder, a host name and the drive
// roots found (detection passes the operating system's answers).
std::vector<DetectedApp> diskApps(const base::Context& ctx, HostFunctions& host, const std::string& home,
                                  const std::string& hostName, const std::vector<std::string>& drives);

// KeePassXC's recently used databases named in <folder>/keepassxc.ini,
// appended to list as database apps.
std::vector<DetectedApp> readRecentDatabases(const base::Context& ctx, HostFunctions& host,
                                             std::vector<DetectedApp> list, const std::string& folder,
                                             const std::string& label);

}  // namespace tarnel::plugin::builtins
