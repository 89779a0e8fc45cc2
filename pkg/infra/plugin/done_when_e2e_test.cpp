// The plugin system end to end: JavaScript plugins loaded from the home
// folder by the manager, their permissions and the host's confinement,
// the address guard, runaway scripts, a failing state save, and detected
// apps that become sources and are backed up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/infra/httpclient/address_class.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"
#include "pkg/infra/plugin/testing/plugin_e2e_fixture.h"

namespace tarnel::plugin {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using plugin::testing::Manifest;

// A detect entry point that reports each expression's value (or the
// message it threw) as the name of one app.
std::string reporting(const std::vector<std::string>& exprs) {
  // Builds a script whose detect returns one app per expression, in the order given. Each
  // expression has its own try block, so one that throws does not hide the results after it. The
  // text is pasted in as JavaScript: an expression of 1 + 1 yields an app named "2", and string
  // arguments need their own quotes.
  std::string s = "this['export'] = function () { return { detect: function () { var out = [];\n";
  for (const auto& e : exprs) {
    s += "try { out.push({ name: String(" + e + ") }); } catch (e) { out.push({ name: 'threw: ' + e.message }); }\n";
  }
  return s + "return out; } }; };";
}

class PluginDoneWhen : public plugin::testing::PluginE2EFixture {
 protected:
  // Runs detect for one plugin and returns the app names. When the whole call fails, the result is
  // a single element starting with "error: ", which stays distinct from the "threw: " that
  // reporting() writes for an exception caught inside the script.
  std::vector<std::string> names(PluginManager& m, const std::string& id) {
    auto apps = m.DetectByPlugin(bg, id);
    if (!apps.ok()) return {"error: " + apps.error().message()};
    std::vector<std::string> out;
    for (const auto& a : *apps) out.push_back(a.Name);
    return out;
  }
};

// The plugin declares no permissions, so reading a file throws even though the file exists, while
// the process query needs no permission and simply answers false.
TEST_F(PluginDoneWhen, DefaultDenyManifest) {
  plugin::testing::WriteText(home / "f.txt", "x");
  writePlugin("plain", Manifest("plain"),
              reporting({"host.readFile('" + (home / "f.txt").string() + "')", "host.isProcessRunning('none-such')"}));
  auto m = newManager();
  base::testing::CaptureLog log;
  ASSERT_TRUE(m->LoadJSPlugins(bg).ok());
  // The capture must exist before LoadJSPlugins runs, because the message is logged during
  // loading. It is expected once for the one plugin.
  EXPECT_EQ(log.Count("js plugin declares no permissions: host functions that need one are refused"), 1u);
  EXPECT_EQ(names(*m, "plain"),
            (std::vector<std::string>{"threw: js plugin plain: permission \"filesystem:read\" not granted (declare it "
                                      "in manifest.json \"permissions\")",
                                      "false"}));
}

// Declaring "exec" in the manifest is not enough: the same call is refused first and works after
// the user grants full trust.
TEST_F(PluginDoneWhen, ExecNeedsFullTrust) {
  ScopedEnv token("TARNEL_API_TOKEN", "planted-token");
  ScopedEnv secret("MY_SECRET", "planted-secret");
  writePlugin("runner", Manifest("runner", R"(["exec"])"),
              reporting({"host.executeCommand({command: 'git', args: ['--version']}).Stdout",
                         "host.executeCommand({command: 'env'}).Stdout"}));
  ManagerOptions o;
  HostOptions ho;
  ho.dataDir = data.string();
  // The env command is allowed here because its output is the child's environment, which the
  // checks at the end look through.
  ho.allowedCommands = {"git", "env"};
  o.host = NewHostFunctions(ho);
  auto m = newManager(o);
  ASSERT_TRUE(m->LoadJSPlugins(bg).ok());
  auto before = names(*m, "runner");
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(
      before[0],
      "threw: js plugin runner: permission \"exec\" needs full trust (granted by the user in the plugin settings)");
  // The same manager is used before and after, so the grant has to take effect without loading the
  // plugin again.
  ASSERT_TRUE(m->SetPluginFullTrust(bg, "runner", true).ok());
  auto after = names(*m, "runner");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].rfind("git version", 0), 0u) << after[0];
  // Finding HOME shows that the child does inherit an environment. Without this check, an empty
  // environment would also pass the three checks below.
  EXPECT_NE(after[1].find("HOME="), std::string::npos) << after[1];
  EXPECT_EQ(after[1].find("planted-token"), std::string::npos);
  EXPECT_EQ(after[1].find("planted-secret"), std::string::npos);
  EXPECT_EQ(after[1].find("TARNEL_API_TOKEN"), std::string::npos);
}

// Five calls, each with its own expected result: a direct path into the data directory, a link
// into it, a kernel file, an ordinary home file, and an existence query on a refused path.
TEST_F(PluginDoneWhen, HostFileConfinement) {
  plugin::testing::WriteText(data / "keys" / "mk", "machine key");
  plugin::testing::WriteText(home / "notes.txt", "my notes");
  // The path through this link lies under home as written. Only resolving the link shows that it
  // ends in the data directory.
  fs::create_symlink(data / "keys", home / "keys-link");
  writePlugin(
      "reader", Manifest("reader", R"(["filesystem:read"])"),
      reporting({"host.readFile('" + (data / "keys" / "mk").string() + "')",
                 "host.readFile('" + (home / "keys-link" / "mk").string() + "')", "host.readFile('/proc/self/environ')",
                 "host.readFile('~/notes.txt')", "host.exists('" + (data / "keys" / "mk").string() + "')"}));
  auto m = newManager();
  ASSERT_TRUE(m->LoadJSPlugins(bg).ok());
  auto got = names(*m, "reader");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "threw: readFile: plugin host: path not allowed: " + (data / "keys" / "mk").string());
  // The message carries the path as the plugin wrote it, so the link's target is not revealed.
  EXPECT_EQ(got[1], "threw: readFile: plugin host: path not allowed: " + (home / "keys-link" / "mk").string());
  EXPECT_EQ(got[2], "threw: readFile: plugin host: path not allowed: /proc/self/environ");
  EXPECT_EQ(got[3], "my notes");
  // The file does exist; a refused path is reported as absent.
  EXPECT_EQ(got[4], "false");
}

TEST_F(PluginDoneWhen, SSRFGuardTable) {
  int trapPort = 0;
  const int trap = plugin::testing::ListenOn("127.0.0.2", &trapPort);
  ASSERT_GE(trap, 0);
  httpclient::testing::LoopbackServer redirector(
      httpclient::testing::HTTPResponse(302, "", "Location: http://127.0.0.2:" + std::to_string(trapPort) + "/x\r\n"));
  const int port = redirector.port();
  ManagerOptions o;
  HostOptions ho;
  ho.dataDir = data.string();
  // Public addresses, and exactly the local server.
  ho.addressAllowed = [port](const std::string& ip, int p) {
    return (ip == "127.0.0.1" && p == port) || httpclient::IsPublicAddress(ip);
  };
  o.host = NewHostFunctions(ho);
  std::vector<std::string> exprs;
  for (const char* url : {"http://100.64.0.1/", "http://[::ffff:127.0.0.1]/", "http://[64:ff9b::7f00:1]/",
                          "http://192.0.2.1/", "http://localhost./"}) {
    exprs.push_back(std::string("host.httpRequest({url: '") + url + "'}).StatusCode");
  }
  exprs.push_back("host.httpRequest({url: '" + redirector.url("/go") + "'}).StatusCode");
  writePlugin("net", Manifest("net", R"(["network"])"), reporting(exprs));
  auto m = newManager(o);
  ASSERT_TRUE(m->LoadJSPlugins(bg).ok());
  auto got = names(*m, "net");
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    // These five fail in the check made before any request, hence "URL not allowed".
    EXPECT_EQ(got[i].rfind("threw: httpRequest: plugin host: URL not allowed: ", 0), 0u) << got[i];
  }
  // The sixth URL passes that first check and fails later, on the redirect target, so its message
  // has the "http do" prefix.
  EXPECT_EQ(got[5].rfind("threw: httpRequest: plugin host http do: ", 0), 0u) << got[5];
  // One request shows that the redirect answer was really fetched; otherwise the untouched trap
  // would prove nothing.
  EXPECT_EQ(redirector.requests().size(), 1u);
  EXPECT_FALSE(plugin::testing::HasPendingConnection(trap)) << "the redirect target was never reached";
  ::close(trap);
}

TEST_F(PluginDoneWhen, RunawayScriptStopped) {
  // The script picks its behavior from an environment variable, so one loaded plugin can loop,
  // exhaust memory or return normally. The loop catches exceptions and starts again, which checks
  // that a script cannot outlast the timeout by swallowing it. With the variable unset, the
  // expansion is empty and the last line is reached.
  writePlugin("wild", Manifest("wild"), R"(this["export"] = function () { return { detect: function () {
      var mode = host.resolveEnvPath("$PLUGIN_WILD_MODE");
      if (mode === "loop") { while (true) { try { while (true) {} } catch (e) {} } }
      if (mode === "bomb") { var s = "xxxxxxxx"; while (true) { s = s + s; } }
      return [{ name: "calm" }]; } }; };)");
  ManagerOptions o;
  o.js.callTimeout = std::chrono::milliseconds(500);
  auto m = newManager(o);
  ASSERT_TRUE(m->LoadJSPlugins(bg).ok());
  {
    ScopedEnv mode("PLUGIN_WILD_MODE", "loop");
    auto got = names(*m, "wild");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "error: js plugin wild detect: timed out after 500ms");
  }
  {
    ScopedEnv mode("PLUGIN_WILD_MODE", "bomb");
    // The string starts at 8 characters and doubles on each pass, so 27 passes would already make
    // it 1 GiB; the heap cap is reached long before the 500 ms are over.
    auto got = names(*m, "wild");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("error: js plugin wild detect: ", 0), 0u) << got[0];
    EXPECT_EQ(got[0].find("timed out"), std::string::npos) << "the heap cap ends it, not the clock: " << got[0];
  }
  // The same manager must still run the plugin normally after a timeout and after a full heap.
  EXPECT_EQ(names(*m, "wild"), std::vector<std::string>{"calm"});
}

TEST_F(PluginDoneWhen, StateSaveFailureReported) {
  writePlugin("p", Manifest("p"), "var x;");
  auto m = newManager();
  ASSERT_TRUE(m->LoadJSPlugins(bg).ok());
  // A directory in the place of the temporary state file makes the save fail. Unlike removed write
  // permission, this also works when the tests run as root.
  fs::create_directories(data / "plugin_configs" / "plugin_state.json.tmp");
  auto st = m->DisablePlugin(bg, "p");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("save plugin state: ", 0), 0u) << st.message();
  // A change that could not be saved must not take effect in memory either.
  EXPECT_TRUE(m->IsPluginEnabled("p"));
  fs::remove(data / "plugin_configs" / "plugin_state.json.tmp");
  ASSERT_TRUE(m->DisablePlugin(bg, "p").ok());
  // The new manager loads no plugins, so its answer comes from the saved state.
  EXPECT_FALSE(newManager()->IsPluginEnabled("p")) << "the saved change survives a restart";
}

TEST_F(PluginDoneWhen, DetectedAppBecomesSource) {
  const fs::path game = db.dir.path() / "game";
  fs::create_directories(game / "saves");
  fs::create_directories(game / "mods");
  writePlugin("games", Manifest("games", R"(["filesystem:read"])"),
              "this['export'] = function () { return { detect: function () {\n"
              "  var root = '" +
                  game.string() +
                  "';\n"
                  "  if (!host.exists(root)) return [];\n"
                  "  return [{ name: 'My Game', root_path: root, exclude_patterns: ['**/cache/**'],\n"
                  "    categories: [{ id: 'saves', name: 'Saves', paths: ['saves'] },\n"
                  "                 { id: 'mods', name: 'Mods', paths: ['mods'] }] }]; } }; };");
  auto m = newManager();
  ASSERT_TRUE(m->LoadJSPlugins(bg).ok());
  auto apps = m->DetectAll(bg);
  ASSERT_TRUE(apps.ok());
  ASSERT_EQ(apps->size(), 1u);
  auto id = m->CreateSourceFromApp(bg, (*apps)[0]);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto s = reread(*id);
  EXPECT_EQ(s.Path, game.string());
  // First everything is excluded, then each category path is taken back in, and the app's own
  // pattern comes last.
  EXPECT_EQ(s.ExcludePatterns, (std::vector<std::string>{"*", "!saves", "!mods", "**/cache/**"}));
  EXPECT_EQ(s.SourceType, "plugin");
  EXPECT_EQ(s.PluginID, "games");
  auto again = m->CreateSourceFromApp(bg, (*apps)[0]);
  ASSERT_TRUE(again.ok());
  // Creating a source from the same app again returns the existing one and makes no duplicate.
  EXPECT_EQ(*again, *id);
}

// The profile holds four files and the category names one of them. History lies in the same folder
// as Bookmarks, so this also checks that letting in the parent folder does not bring in its other
// files.
TEST_F(PluginDoneWhen, NestedCategoryPathBackedUp) {
  const fs::path profile = db.dir.path() / "browser";
  services::testing::WriteFile(profile / "Default" / "Bookmarks", "{\"roots\":{}}");
  services::testing::WriteFile(profile / "Default" / "History", "visits");
  services::testing::WriteFile(profile / "Default" / "Cache" / "data_0", "cache");
  services::testing::WriteFile(profile / "Local State", "state");
  auto m = newManager();
  auto browser = std::make_shared<plugin::testing::FakePlugin>(plugin::testing::FakeInfo("browser-profile", "Browser"));
  m->Register(browser);
  DetectedApp app{.PluginID = "browser-profile",
                  .Name = "Chromium",
                  .RootPath = profile.string(),
                  .Categories = {BackupCategory{.ID = "bookmarks", .Paths = {"Default/Bookmarks"}}}};
  auto id = m->CreateSourceFromApp(bg, app);
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_TRUE(svc->BackupSource(bg, *id, "manual").ok());
  auto all = snapshots->ListAll(bg);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().FileCount, 1) << "Default/Bookmarks alone";
  auto dry = svc->DryRun(bg, *id);
  ASSERT_TRUE(dry.ok()) << dry.error().message();
  EXPECT_EQ(dry->TotalFiles, 1);
  EXPECT_EQ(dry->UnchangedFiles, 1) << "the dry run scans the folder the run backed up";
}

}  // namespace
}  // namespace tarnel::plugin
