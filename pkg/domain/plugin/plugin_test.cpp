// The JSON forms of the plugin records: keys, omission, null lists, the
// always-present `ui`, key case on reading and wrong types.
#include "pkg/domain/plugin/plugin.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace tarnel::plugin {
namespace {

// Each test builds a record or a JSON text, sends it through ToJson or FromJson, and checks the
// outcome. Writing is compared as whole encoded strings, so a missing key, an extra key or a
// changed key order fails the test. Reading is checked through record equality, single fields, or
// the status and its message.
std::string enc(const base::Json& j) { return base::JsonEncode(j); }

TEST(PluginModel, WrittenKeysFollowTheOmissionRules) {
  PluginInfo bare;
  bare.ID = "demo";
  bare.Name = "Demo";
  bare.Version = "1.0";
  // The empty strings and lists of the record leave no key behind, yet `builtin` is written as
  // false and `ui` as an empty object.
  EXPECT_EQ(enc(ToJson(bare)), R"({"id":"demo","name":"Demo","version":"1.0","builtin":false,"ui":{}})");

  DetectedApp app;
  app.PluginID = "p";
  app.Name = "A";
  EXPECT_EQ(enc(ToJson(app)), R"({"plugin_id":"p","name":"A","config_paths":null})");
  app.ConfigPaths = {"/x"};
  // Within a category the two defaults differ: `default_on` is written although false, while an
  // `estimated_mb` of 0 is left out.
  app.Categories = {BackupCategory{.ID = "saves", .Name = "S", .Paths = {"saves"}}};
  EXPECT_EQ(enc(ToJson(app)),
            R"({"plugin_id":"p","name":"A","config_paths":["/x"],"categories":[{"id":"saves","name":"S",)"
            R"("default_on":false,"paths":["saves"]}]})");

  // FoundVersion and MinVersion stay empty here, so neither key appears in the text.
  DependencyError missing{.PluginID = "a", .DependsOn = "b", .Required = true, .Message = "m"};
  EXPECT_EQ(enc(ToJson(missing)), R"({"plugin_id":"a","depends_on":"b","required":true,"message":"m"})");

  FileInfo fi{.Name = "f", .Size = 3, .ModTime = 10};
  EXPECT_EQ(enc(ToJson(fi)), R"({"name":"f","size":3,"is_dir":false,"mod_time":10})");

  PluginUI ui;
  ui.Nav = {UINavItem{.ID = "home", .LabelKey = "nav.home"}};
  ui.Sections["home"] = {UISection{.Type = "hero", .Items = {UIItem{.Step = 2}}}};
  ui.I18n["en"] = {{"nav.home", "Home"}};
  EXPECT_EQ(
      enc(ToJson(ui)),
      R"({"nav":[{"id":"home","label_key":"nav.home"}],"sections":{"home":[{"type":"hero","items":[{"step":2}]}]},)"
      R"("i18n":{"en":{"nav.home":"Home"}}})");
}

TEST(PluginModel, ReadingRoundTripsAndMatchesKeysIgnoringCase) {
  PluginInfo full;
  full.ID = "x";
  full.Name = "X";
  full.Version = "2";
  full.Permissions = {"network"};
  full.Dependencies = {PluginDependency{"y", "1.0", true}};
  full.ConfigSchema = {ConfigField{.Key = "k", .Type = "string", .Required = true}};
  full.UI.Nav = {UINavItem{"n", "l", "i"}};
  full.UI.Sections["n"] = {UISection{.Type = "text", .Items = {UIItem{.Code = "c", .Step = 1}}}};
  full.UI.I18n["zh-CN"] = {{"l", "L"}};
  PluginInfo back;
  ASSERT_TRUE(FromJson(ToJson(full), &back).ok());
  // Equality covers every field, so a key that is written but not read back, or the reverse, shows
  // up here for the fields filled above.
  EXPECT_EQ(back, full);

  // Only letter case is ignored, not the underscore: `Root_Path` fills RootPath, while `rootPath`
  // is an unknown key. Were it matched too, "/skipped" could replace "/r".
  auto doc = base::JsonParse(R"({"PLUGIN_ID":"p","Root_Path":"/r","rootPath":"/skipped","Config_Paths":["a"]})");
  ASSERT_TRUE(doc.ok());
  DetectedApp app;
  ASSERT_TRUE(FromJson(*doc, &app).ok());
  EXPECT_EQ(app.PluginID, "p");
  EXPECT_EQ(app.RootPath, "/r");
  EXPECT_EQ(app.ConfigPaths, std::vector<std::string>{"a"});
}

TEST(PluginModel, WrongTypesFailTheRecord) {
  struct Case {
    const char* json;
    // Text the error message must contain: the offending key, even when nested (`estimated_mb`
    // inside `categories`), or the record's name when the document is no object at all.
    const char* wantFragment;
  } cases[] = {
      {R"({"config_paths":"a"})", "config_paths"},
      {R"({"categories":[{"estimated_mb":1.5}]})", "estimated_mb"},
      {R"({"categories":["text"]})", "categories"},
      {R"({"metadata":{"k":1}})", "metadata"},
      {R"({"name":true})", "name"},
      {R"("just text")", "DetectedApp"},
  };
  for (const auto& c : cases) {
    auto doc = base::JsonParse(c.json);
    ASSERT_TRUE(doc.ok()) << c.json;
    DetectedApp app;
    auto st = FromJson(*doc, &app);
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_NE(st.message().find(c.wantFragment), std::string::npos) << st.message();
  }
  // A wrong type deep inside the nested lists must fail the outermost record.
  auto ui = base::JsonParse(R"({"ui":{"sections":{"n":[{"items":[{"step":"one"}]}]}}})");
  PluginInfo info;
  EXPECT_FALSE(FromJson(*ui, &info).ok());
  // Null is accepted for a string, an object and a list alike; only a value of another type fails.
  // The record is reused, so just the status is checked.
  auto nulls = base::JsonParse(R"({"id":null,"ui":null,"dependencies":null,"tags":null})");
  EXPECT_TRUE(FromJson(*nulls, &info).ok());
}

}  // namespace
}  // namespace tarnel::plugin
