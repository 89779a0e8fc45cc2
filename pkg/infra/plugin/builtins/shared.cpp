// The parts every builtin plugin shares: the fixed Info fields, the byte
// size text and the builders of the web-interface pages.
#include "pkg/base/format.h"
#include "pkg/infra/plugin/builtins/builtins_internal.h"

namespace tarnel::plugin::builtins {

// Fills the fields that don't differ between the plugins built through it and copies in the rest.
// UI is not set here, so a caller that has pages assigns it on the returned value, as
// sshGitPlugin::Info does.
PluginInfo builtinInfo(const std::string& id, const std::string& name, const std::string& nameEn,
                       const std::string& description, const std::string& descriptionEn, const std::string& icon,
                       const std::string& category, std::vector<std::string> platforms) {
  PluginInfo i;
  i.ID = id;
  i.Name = name;
  i.NameEn = nameEn;
  i.Version = "1.0.0";
  i.Author = "Tarnel Backup";
  i.Description = description;
  i.DescriptionEn = descriptionEn;
  i.Icon = icon;
  i.Category = category;
  i.Platforms = std::move(platforms);
  // Every plugin built here declares read access only; one that needs more has to change the
  // returned value.
  i.Permissions = {"filesystem:read"};
  i.Builtin = true;
  return i;
}

std::vector<std::string> windowsOnly() { return {"windows"}; }
std::vector<std::string> allPlatforms() { return {"windows", "linux", "darwin"}; }

// Picks the largest unit that fits, testing from GB downwards, with steps of 1024. For example
// 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". The choice uses the exact byte count, not the
// rounded text, so 1048575 still prints as "1024.0 KB".
std::string formatBytes(int64_t n) {
  constexpr int64_t kGB = int64_t{1} << 30;
  constexpr int64_t kMB = int64_t{1} << 20;
  if (n >= kGB) return base::Format("%.1f GB", static_cast<double>(n) / static_cast<double>(kGB));
  if (n >= kMB) return base::Format("%.1f MB", static_cast<double>(n) / static_cast<double>(kMB));
  // Zero and negative counts also end here and are printed as plain bytes.
  if (n < 1024) return base::Format("%d B", n);
  return base::Format("%.1f KB", static_cast<double>(n) / 1024.0);
}

// A missing key gives an empty string, so callers cannot tell it from a key stored with an empty
// value.
std::string metaValue(const DetectedApp& app, const std::string& key) {
  auto it = app.Metadata.find(key);
  return it == app.Metadata.end() ? "" : it->second;
}

// Turns rows of key, Chinese and English text into one key-to-text map per language. Both
// languages are present even for an empty table, and the last row wins when a key occurs twice.
std::map<std::string, StringMap> i18nFromTable(const std::vector<uiText>& table) {
  std::map<std::string, StringMap> out;
  // Adding "en" afterwards leaves this reference valid, because std::map does not move its
  // elements on insertion.
  StringMap& zh = out["zh-CN"];
  StringMap& en = out["en"];
  for (const auto& t : table) {
    zh[t.key] = t.zh;
    en[t.key] = t.en;
  }
  return out;
}

// The first value of each entry is a page id and must equal the key under which a plugin stores
// that page in ui.Sections. The second is a text key that the plugin's own table has to supply.
std::vector<UINavItem> standardNav() {
  return {{"intro", "nav.intro", "book-open"},
          {"config", "nav.config", "settings"},
          {"restore", "nav.restore", "rotate-ccw-square"}};
}

namespace {

std::vector<UIItem> sharedUIItems(const std::vector<uiItemSpec>& items) {
  std::vector<UIItem> out;
  for (const auto& s : items) out.push_back(UIItem{.Icon = s.icon, .TitleKey = s.titleKey, .DescKey = s.descKey});
  return out;
}

// Numbered items with only a description key: <prefix>1, <prefix>2, ...
std::vector<UIItem> sharedNumberedSteps(const std::string& prefix, int n) {
  std::vector<UIItem> out;
  // Counting starts at 1 to match the text keys: prefix "usageStep" with n = 4 gives usageStep1 to
  // usageStep4. With n of zero or less the list is empty.
  for (int i = 1; i <= n; ++i) out.push_back(UIItem{.DescKey = prefix + std::to_string(i), .Step = i});
  return out;
}

}  // namespace

UISection heroSection(const std::string& icon) {
  return UISection{.Type = "hero", .TitleKey = "heroTitle", .Icon = icon, .Items = {UIItem{.DescKey = "heroDesc"}}};
}

UISection painSection(const std::vector<uiItemSpec>& items) {
  return UISection{.Type = "pain",
                   .TitleKey = "painTitle",
                   .Icon = "alert-triangle",
                   .Variant = "warning",
                   .Items = sharedUIItems(items)};
}

UISection contentSection(const std::vector<uiItemSpec>& items) {
  return UISection{.Type = "content",
                   .TitleKey = "backupContentTitle",
                   .SubtitleKey = "backupContentDesc",
                   .Icon = "shield",
                   .Items = sharedUIItems(items)};
}

UISection workflowSection() {
  std::vector<UIItem> items;
  // One icon per step, read as icons[i - 1], so the array and the loop bound of 3 must change
  // together.
  const char* icons[] = {"search", "shield", "rotate-ccw"};
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    items.push_back(UIItem{
        .Icon = icons[i - 1], .TitleKey = "workflow" + n + "Title", .DescKey = "workflow" + n + "Desc", .Step = i});
  }
  return UISection{.Type = "workflow", .TitleKey = "workflowTitle", .Icon = "zap", .Items = std::move(items)};
}

UISection featuresSection(const std::vector<uiItemSpec>& items) {
  return UISection{.Type = "features", .TitleKey = "featuresTitle", .Items = sharedUIItems(items)};
}

// The caller chooses the section type; the text keys and the icon are fixed.
UISection detectSection(const std::string& type) {
  return UISection{.Type = type, .TitleKey = "detectTitle", .SubtitleKey = "detectDesc", .Icon = "folder-search"};
}

// The count must agree with the usageStepN rows in the plugin's table, since nothing here checks
// that a text exists.
UISection usageStepsSection(int steps) {
  return UISection{
      .Type = "steps", .TitleKey = "usageTitle", .Icon = "history", .Items = sharedNumberedSteps("usageStep", steps)};
}

UISection restoreWidgetSection() {
  return UISection{.Type = "restore", .TitleKey = "restoreTitle", .SubtitleKey = "restoreDesc", .Icon = "rotate-ccw"};
}

// Builds the restore page in display order: overview, cards, numbered steps, warning. Only the
// cards and the step count vary, so each plugin must supply the fixed restore keys and
// restoreStep1 up to the given count.
std::vector<UISection> restorePageSections(const std::vector<uiItemSpec>& cards, int steps) {
  return {UISection{.Type = "text",
                    .TitleKey = "restoreTitle",
                    .SubtitleKey = "restoreDesc",
                    .Icon = "rotate-ccw",
                    .Items = {UIItem{.DescKey = "restoreOverview"}}},
          UISection{.Type = "cards", .Items = sharedUIItems(cards)},
          UISection{.Type = "steps",
                    .TitleKey = "restoreStepsTitle",
                    .Icon = "history",
                    .Items = sharedNumberedSteps("restoreStep", steps)},
          UISection{.Type = "warning",
                    .TitleKey = "restoreWarningTitle",
                    .Icon = "shield",
                    .Variant = "warning",
                    .Items = {UIItem{.DescKey = "restoreWarningDesc"}}}};
}

}  // namespace tarnel::plugin::builtins
