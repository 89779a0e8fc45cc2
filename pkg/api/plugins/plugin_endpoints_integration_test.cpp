// The plugin routes over a whole installation with a plugin manager of two
// plugins: languages, settings, enabling, restores and snapshot pages, and
// the answers without a manager.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/api/plugins/plugin_endpoints.h"
#include "pkg/api/testing/admin_api_ii_util.h"
#include "pkg/api/testing/plugin_fakes.h"
#include "pkg/base/json.h"
#include "pkg/domain/restore/restore.h"

namespace tarnel::api::testing {
namespace {

using base::Json;

// Runs requests through the complete handler chain of an installation whose plugin manager is
// replaced by a fake. A test calls UseFake first, which puts the fake into the container and
// restarts the server; the restart is needed because the plugin routes copy the container's
// pointers when they are registered. Requests then go through the installation's own Call, or
// through WithLanguage when the Accept-Language header matters, and the fake's recorded calls can
// be compared afterwards. Until UseFake has run, the fake pointer is null.
class PluginAPI : public AdminAPIFixture {
 protected:
  void UseFake() {
    fake = std::make_shared<FakePluginManager>();
    a->ctr->PluginManager = fake;
    RestartServer(*a);
  }
  Answer WithLanguage(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& lang) {
    auto r = Remote(method, target, body);
    r.header.Set("X-Tarnel-Token", a->srv->Token());
    r.header.Set("Content-Type", "application/json");
    // An empty lang sends no header at all, which is the case where the default texts are
    // expected.
    if (!lang.empty()) r.header.Set("Accept-Language", lang);
    return Serve(a->chain, r);
  }
  std::shared_ptr<FakePluginManager> fake;
};

TEST_F(PluginAPI, WithoutAManager) {
  a->ctr->PluginManager = nullptr;
  // Without the restart the routes would keep the manager they copied at registration.
  RestartServer(*a);
  auto list = a->Call("GET", "/api/v1/plugins");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json, Json::array());
  // An empty object is a valid body for these routes, so the 404 comes from the missing manager.
  for (const char* target : {"/api/v1/plugins/detect", "/api/v1/plugins/enable", "/api/v1/plugins/reload"}) {
    auto got = a->Call("POST", target, "{}");
    EXPECT_EQ(got.status, 404) << target;
    EXPECT_EQ(ErrorMessage(got), "Plugin system not available");
  }
  // The same body would be a 400 for its missing plugin_id if the services were present; the 404
  // shows that they are checked before the fields.
  auto restore = a->Call("POST", "/api/v1/plugins/restore", "{}");
  EXPECT_EQ(restore.status, 404);
  EXPECT_EQ(ErrorMessage(restore), "Plugin or restore system not available");
  // The list route works without a manager but still refuses a wrong method.
  EXPECT_EQ(a->Call("POST", "/api/v1/plugins").status, 405);
}

TEST_F(PluginAPI, TextsFollowTheLanguage) {
  UseFake();
  struct Case {
    std::string header, plugin, category;
  };
  // The rows cover no header, a Chinese first entry with English behind it, an English first entry
  // with spaces around it, and an entry too short to be "zh".
  const Case cases[] = {{"", "阿尔法", "数据"},
                        {"zh-CN,en;q=0.8", "阿尔法", "数据"},
                        {" en-US , zh", "Alpha", "Data"},
                        {"z", "Alpha", "Data"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto list = WithLanguage("GET", "/api/v1/plugins", "", c.header);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.json.size(), 2u);
    EXPECT_EQ(list.json[1]["name"], c.plugin);
    EXPECT_EQ(list.json[1]["name_en"], "Alpha");
    EXPECT_EQ(list.json[1]["enabled"], true);
    EXPECT_EQ(list.json[0]["name"], "贝塔");  // no English text: the default stays
    EXPECT_EQ(list.json[0]["enabled"], false);
    auto detect = WithLanguage("POST", "/api/v1/plugins/detect", "{}", c.header);
    ASSERT_EQ(detect.status, 200) << detect.body;
    EXPECT_EQ(detect.json[0]["categories"][0]["name"], c.category);
    // This category keeps its default text in every row, English ones included, just as the second
    // plugin's name does.
    EXPECT_EQ(detect.json[0]["categories"][1]["name"], "配置");
  }
  // An empty body is not an empty object: "{}" above means detection by all plugins, while no text
  // at all fails to parse.
  auto empty = a->Call("POST", "/api/v1/plugins/detect", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(ErrorMessage(empty), "Invalid JSON body");
}

TEST_F(PluginAPI, EnableDisableConfigAndSources) {
  UseFake();
  auto builtin = a->Call("POST", "/api/v1/plugins/disable", Json{{"plugin_id", "alpha"}});
  EXPECT_EQ(builtin.status, 400);
  EXPECT_EQ(ErrorCode(builtin), "disable_error");
  EXPECT_EQ(ErrorMessage(builtin), "cannot disable builtin plugin \"alpha\"");
  auto unknown = a->Call("POST", "/api/v1/plugins/enable", Json{{"plugin_id", "nope"}});
  EXPECT_EQ(ErrorCode(unknown), "enable_error");
  EXPECT_EQ(a->Call("POST", "/api/v1/plugins/enable", Json{{"plugin_id", "beta"}}).json["status"], "enabled");

  // The plugin is named in the body of the GET. Nothing has been saved yet, so the answer is an
  // empty object and not null.
  EXPECT_EQ(a->Call("GET", "/api/v1/plugins/config", Json{{"plugin_id", "beta"}}).json, Json::object());
  auto saved = a->Call("PUT", "/api/v1/plugins/config", Json{{"plugin_id", "beta"}, {"config", {{"k", "v"}}}});
  EXPECT_EQ(saved.json["status"], "saved");
  EXPECT_EQ(a->Call("GET", "/api/v1/plugins/config", Json{{"plugin_id", "beta"}}).json, (Json{{"k", "v"}}));
  // With a readable body the wrong method is reported; with the broken body on the next line the
  // 400 comes first.
  EXPECT_EQ(a->Call("DELETE", "/api/v1/plugins/config", Json{{"plugin_id", "beta"}}).status, 405);
  EXPECT_EQ(a->Call("DELETE", "/api/v1/plugins/config", "{").status, 400);

  EXPECT_EQ(a->Call("GET", "/api/v1/plugins/dependencies").json, Json::array());
  EXPECT_EQ(a->Call("POST", "/api/v1/plugins/reload").json["status"], "reloaded");
  EXPECT_EQ(fake->reloads, 1);

  // Compared with the count before the call, so changes counted earlier do not matter.
  const int before = a->configChanges;
  auto made = a->Call("POST", "/api/v1/plugins/create-source", plugin::ToJson(fake->app));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json["source_id"], 42);
  EXPECT_EQ(a->configChanges, before + 1);
  ASSERT_EQ(fake->created.size(), 1u);
  // The application went out through ToJson and came back through FromJson, so equality shows that
  // the round trip lost nothing the comparison covers.
  EXPECT_EQ(fake->created[0], fake->app);
}

TEST_F(PluginAPI, RestoreResolvesCategoriesAndChecksTheDestination) {
  UseFake();
  auto s = AddSource(*a, "app");
  const std::string dest = Beside(*a, "dest");
  // Has no snapshot records, which the "no snapshots" row below needs.
  auto bare = AddSource(*a, "bare");
  // Two records, so that a restore without snapshot_time has to choose; the later one is expected.
  AddSnapshotRecord(*a, s.ID, 1'700'000'000'000'000);
  AddSnapshotRecord(*a, s.ID, 1'700'000'500'000'000);

  struct Case {
    const char* name;
    Json body;
    int status;
    std::string code;
  };
  // Each row passes the checks that come before its own in the handler. The "no snapshots" row,
  // for instance, names a known plugin and source, and the last two rows find a snapshot before
  // their path is refused.
  const Case refusals[] = {
      {"no plugin", Json{{"source_id", s.ID}}, 400, "bad_request"},
      {"no source", Json{{"plugin_id", "alpha"}}, 400, "bad_request"},
      {"unknown source", Json{{"plugin_id", "alpha"}, {"source_id", 9999}}, 404, "source_not_found"},
      {"unknown plugin", Json{{"plugin_id", "zeta"}, {"source_id", s.ID}}, 404, "plugin_not_found"},
      {"no snapshots", Json{{"plugin_id", "alpha"}, {"source_id", bare.ID}, {"dest_path", dest}}, 404, "no_snapshots"},
      {"relative", Json{{"plugin_id", "alpha"}, {"source_id", s.ID}, {"dest_path", "rel/dir"}}, 400, "bad_request"},
      {"system", Json{{"plugin_id", "alpha"}, {"source_id", s.ID}, {"dest_path", "/etc/app"}}, 400, "bad_request"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto got = a->Call("POST", "/api/v1/plugins/restore", c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(ErrorCode(got), c.code);
  }
  auto unknownPlugin = a->Call("POST", "/api/v1/plugins/restore", Json{{"plugin_id", "zeta"}, {"source_id", s.ID}});
  EXPECT_EQ(ErrorMessage(unknownPlugin), "Plugin \"zeta\" not found");

  // Mixes known and unknown ids in an order of its own. The answer echoes all three as sent, while
  // the task receives only the paths of the known ones, in request order.
  auto files = a->Call(
      "POST", "/api/v1/plugins/restore",
      Json{{"plugin_id", "alpha"}, {"source_id", s.ID}, {"dest_path", dest}, {"categories", {"conf", "nope", "data"}}});
  ASSERT_EQ(files.status, 202) << files.body;
  EXPECT_EQ(files.json["mode"], "file");
  EXPECT_EQ(files.json["snapshot_time"], 1'700'000'500'000'000);
  EXPECT_EQ(files.json["categories"], Json::array({"conf", "nope", "data"}));
  auto task = a->ctr->RestoreService->GetProgress(a->bg, files.json["task_id"].get<std::string>());
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(task->Request.RelPaths, (std::vector<std::string>{"conf", "data/*.db", "data/blobs"}));

  // With its only category unknown there are no paths left, so the mode becomes "snapshot". The
  // given time is used as it stands, without a look at the records.
  auto whole = a->Call("POST", "/api/v1/plugins/restore",
                       Json{{"plugin_id", "alpha"},
                            {"source_id", s.ID},
                            {"dest_path", dest},
                            {"categories", {"nope"}},
                            {"snapshot_time", 123}});
  ASSERT_EQ(whole.status, 202) << whole.body;
  EXPECT_EQ(whole.json["mode"], "snapshot");
  EXPECT_EQ(whole.json["snapshot_time"], 123);
  // Leaving categories out is answered with null, unlike the array echoed above.
  auto omitted = a->Call("POST", "/api/v1/plugins/restore",
                         Json{{"plugin_id", "alpha"}, {"source_id", s.ID}, {"dest_path", dest}});
  EXPECT_TRUE(omitted.json["categories"].is_null());
}

TEST_F(PluginAPI, SnapshotPagesKeepTheirBounds) {
  UseFake();
  auto s = AddSource(*a, "many");
  // Timestamps are in microseconds, so the records lie one second apart and number 24 is the
  // newest.
  for (int i = 0; i < 25; ++i) AddSnapshotRecord(*a, s.ID, 1'700'000'000'000'000 + i * 1'000'000);
  const std::string base = "/api/v1/plugins/snapshots?source_id=" + std::to_string(s.ID);
  struct Case {
    std::string query;
    size_t items;
    int64_t first;
  };
  // first is the number of the record expected at the top, newest first. With offset 22 of 25 the
  // page starts at 24 - 22 = 2 and holds records 2, 1 and 0. Limits 0 and 500 both fall back to
  // 20, and offset -3 counts as 0.
  const Case cases[] = {{"", 20, 24},
                        {"&limit=0", 20, 24},
                        {"&limit=500", 20, 24},
                        {"&limit=5&offset=-3", 5, 24},
                        {"&limit=5&offset=22", 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = a->Call("GET", base + c.query);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json["total"], 25);
    ASSERT_EQ(got.json["items"].size(), c.items);
    EXPECT_EQ(got.json["items"][0]["timestamp"], 1'700'000'000'000'000 + c.first * 1'000'000);
  }
  auto none = a->Call("GET", "/api/v1/plugins/snapshots?plugin_id=nobody");
  EXPECT_EQ(none.json, (Json{{"items", Json::array()}, {"total", 0}}));
}

}  // namespace
}  // namespace tarnel::api::testing
