// The web-interface pages of the six builtins that have them: the shared
// navigation, the section kinds of each page, the text keys in both
// locales, and the texts MetaTrader computes from its generation.
#include <gtest/gtest.h>

#include <set>

#include "pkg/infra/plugin/builtins/builtins.h"
#include "pkg/infra/plugin/builtins/testing/builtins_ui_check.h"

namespace tarnel::plugin::builtins {
namespace {

using Strings = std::vector<std::string>;

// Lists the Type of each section of a page in stored order, so one comparison covers a whole page.
// A page that is missing from Sections gives an empty list: the comparison then fails with a
// readable difference, where at() would throw.
Strings sectionTypes(const PluginUI& ui, const std::string& page) {
  Strings out;
  auto it = ui.Sections.find(page);
  if (it == ui.Sections.end()) return out;
  for (const auto& s : it->second) out.push_back(s.Type);
  return out;
}

// Runs the same checks over a table with one row for each plugin that has pages; the two
// MetaTrader generations are separate rows of one factory.
TEST(BuiltinUI, PagesAndKeys) {
  struct row {
    std::shared_ptr<Plugin> plugin;
    Strings intro, config, restore;
    // The number of texts expected in each locale. ExpectLocalesComplete compares it with both
    // maps, so adding or removing a page text means changing this number too.
    size_t keys;
  };
  // Shared by the mt4, mt5 and SSH/Git rows, whose restore pages have the same four section kinds.
  const Strings mtRestore = {"text", "cards", "steps", "warning"};
  const std::vector<row> rows = {
      {NewBrowserPlugin(), {"hero", "pain", "content", "workflow", "features"}, {"detect", "steps"}, {"restore"}, 57},
      {NewDiskPlugin(), {"hero", "pain", "content", "workflow", "features"}, {"disk"}, {"restore"}, 50},
      {NewKeePassPlugin(),
       {"hero", "pain", "content", "warning", "workflow"},
       {"detect", "database", "keyfile", "steps"},
       {"restore"},
       59},
      {NewMTPlugin("mt4", "MetaTrader 4", "MQL4", "terminal.exe"),
       {"hero", "pain", "content", "workflow", "features"},
       {"detect", "steps"},
       mtRestore,
       73},
      {NewMTPlugin("mt5", "MetaTrader 5", "MQL5", "terminal64.exe"),
       {"hero", "pain", "content", "workflow", "features"},
       {"detect", "steps"},
       mtRestore,
       73},
      {NewSSHGitPlugin(), {"hero", "pain", "content", "workflow", "features"}, {"detect", "steps"}, mtRestore, 68},
  };
  for (const auto& r : rows) {
    const PluginInfo info = r.plugin->Info();
    // Adds the plugin's ID to failures raised in this pass, also to those from
    // ExpectLocalesComplete, whose own messages name just the locale or the key.
    SCOPED_TRACE(info.ID);
    EXPECT_EQ(info.UI.Nav, (std::vector<UINavItem>{{"intro", "nav.intro", "book-open"},
                                                   {"config", "nav.config", "settings"},
                                                   {"restore", "nav.restore", "rotate-ccw-square"}}));
    // The three lookups below see only the pages they ask for, so this count is what catches a
    // fourth page.
    EXPECT_EQ(info.UI.Sections.size(), 3u);
    EXPECT_EQ(sectionTypes(info.UI, "intro"), r.intro);
    EXPECT_EQ(sectionTypes(info.UI, "config"), r.config);
    EXPECT_EQ(sectionTypes(info.UI, "restore"), r.restore);
    // The ASSERT checks inside the helper return from the helper alone, so after a failure there
    // the loop still goes on to the next plugin.
    testing::ExpectLocalesComplete(info.UI, r.keys);
  }
}

// Spot checks on single fields that PagesAndKeys does not compare: icons, variants, step numbers
// and the keys of chosen items.
TEST(BuiltinUI, SectionDetails) {
  const PluginInfo mt = NewMTPlugin("mt5", "MetaTrader 5", "MQL5", "terminal64.exe")->Info();
  const auto& intro = mt.UI.Sections.at("intro");
  EXPECT_EQ(intro[0].TitleKey, "heroTitle");
  EXPECT_EQ(intro[0].Icon, "trending-up");
  // An ASSERT, because the next line indexes the vector, and an index past its end is undefined
  // behavior.
  ASSERT_EQ(intro[0].Items.size(), 1u);
  EXPECT_EQ(intro[0].Items[0].DescKey, "heroDesc");
  EXPECT_EQ(intro[1].Icon, "alert-triangle");
  EXPECT_EQ(intro[1].Variant, "warning");
  ASSERT_EQ(intro[1].Items.size(), 4u);
  EXPECT_EQ(intro[1].Items[3].TitleKey, "pain4Title");
  EXPECT_EQ(intro[1].Items[3].Icon, "hard-drive");
  EXPECT_EQ(intro[2].SubtitleKey, "backupContentDesc");
  EXPECT_EQ(intro[2].Items[1].DescKey, "content.eaPath");
  Strings workflow;
  // Folds icon, step number and title key into one string per item, such as
  // "search:1:workflow1Title", so that one comparison checks all three fields and the order.
  for (const auto& i : intro[3].Items) workflow.push_back(i.Icon + ":" + std::to_string(i.Step) + ":" + i.TitleKey);
  EXPECT_EQ(workflow, (Strings{"search:1:workflow1Title", "shield:2:workflow2Title", "rotate-ccw:3:workflow3Title"}));
  EXPECT_EQ(intro[4].Items.size(), 6u);
  const auto& config = mt.UI.Sections.at("config");
  EXPECT_EQ(config[0].Icon, "folder-search");
  EXPECT_EQ(config[1].Items.size(), 4u);
  EXPECT_EQ(config[1].Items[3].DescKey, "usageStep4");
  EXPECT_EQ(config[1].Items[3].Step, 4);
  const auto& restore = mt.UI.Sections.at("restore");
  EXPECT_EQ(restore[1].Items.size(), 4u);
  EXPECT_EQ(restore[2].TitleKey, "restoreStepsTitle");
  EXPECT_EQ(restore[3].Variant, "warning");
  EXPECT_EQ(restore[3].Items[0].DescKey, "restoreWarningDesc");

  // The computed texts name this generation, in both locales.
  for (const char* loc : {"zh-CN", "en"}) {
    const auto& t = mt.UI.I18n.at(loc);
    EXPECT_EQ(t.at("content.eaPath"), "MQL5/Experts");
    EXPECT_EQ(t.at("content.indicatorsPath"), "MQL5/Indicators");
    EXPECT_EQ(t.at("content.scriptsPath"), "MQL5/Scripts");
    const std::string& hero = t.at("heroDesc");
    const size_t first = hero.find("MetaTrader 5");
    ASSERT_NE(first, std::string::npos) << loc;
    // The search starts one character after the first match, so it succeeds only when the text
    // names the generation at least twice.
    EXPECT_NE(hero.find("MetaTrader 5", first + 1), std::string::npos) << loc;
  }
  // The other generation gives a different path, which shows that the text follows the factory's
  // argument and is not fixed to MQL5.
  EXPECT_EQ(NewMTPlugin("mt4", "MetaTrader 4", "MQL4", "terminal.exe")->Info().UI.I18n.at("en").at("content.eaPath"),
            "MQL4/Experts");

  const PluginInfo kp = NewKeePassPlugin()->Info();
  const auto& warning = kp.UI.Sections.at("intro")[3];
  EXPECT_EQ(warning.TitleKey, "securityTitle");
  EXPECT_EQ(warning.Icon, "shield");
  EXPECT_EQ(warning.Items[0].DescKey, "securityNote");
  for (const char* k : {"databasePlaceholder", "databaseAdded", "databaseRecommended", "keyfilePlaceholder",
                        "keyfileAdded", "detectHint", "detectEmptyHint"}) {
    // Looking in "en" is enough, since PagesAndKeys already requires both locales of this plugin
    // to hold the same keys.
    EXPECT_EQ(kp.UI.I18n.at("en").count(k), 1u) << k;
  }
  // Builtins without pages must equal a default PluginUI as a whole, so a stray navigation entry,
  // section or text fails here.
  for (auto game : {NewMinecraftPlugin(), NewGTAVPlugin(), NewStardewPlugin(), NewWukongPlugin()}) {
    EXPECT_EQ(game->Info().UI, PluginUI{}) << game->Info().ID;
  }
}

}  // namespace
}  // namespace tarnel::plugin::builtins
