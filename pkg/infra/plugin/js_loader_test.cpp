// The JavaScript plugin loader over fixture folders: the scan, the
// manifest rules and the folders it refuses (shared-writable, a main script
// that leads out by a link).
#include "pkg/infra/plugin/js_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/plugin/host_functions.h"
#include "pkg/infra/plugin/testing/plugin_test_util.h"

namespace tarnel::plugin {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using base::testing::CaptureLog;
using base::testing::TempDir;
using plugin::testing::Manifest;
using plugin::testing::WritePluginFolder;
using plugin::testing::WriteText;

// The name "v1" marks this script, so a later test can tell which text of main.js a plugin runs.
const char* kScript = "this['export'] = function () { return { detect: function () { return [{name: 'v1'}]; } }; };";

// Folds both outcomes into one string so that a table row can state either. It calls loadPlugin
// directly, so the plugin folder of the loader plays no part.
std::string loadError(const std::string& dir) {
  JSPluginLoader loader(NewHostFunctions(HostOptions{}), "");
  auto p = loader.loadPlugin(bg, dir);
  return p.ok() ? "loaded" : p.error().message();
}

TEST(JSPluginLoader, ManifestCasesTable) {
  TempDir root("plugin-loader");
  const fs::path r = root.path();
  struct Case {
    const char* name;
    std::string manifest;
    // Empty in the rows that must fail before the script is read or because there is none.
    std::string main;
    std::string want;  // prefix of the error, or "loaded"
  } cases[] = {
      {"ok", Manifest("ok", R"(["network"])"), "main.js", "loaded"},
      {"climbs out", R"({"id":"a","name":"a","version":"1","main":"../x.js"})", "",
       "validate manifest: manifest.main must be a relative path within the plugin directory"},
      {"dots in a name", R"({"id":"a","name":"a","version":"1","main":"a..js"})", "",
       "validate manifest: manifest.main must be a relative path"},
      {"absolute main", R"({"id":"a","name":"a","version":"1","main":"/etc/x.js"})", "",
       "validate manifest: manifest.main must be a relative path"},
      {"no id or name", R"({"version":"1","main":"m.js"})", "",
       "validate manifest: manifest missing required field: id"},
      {"no version", R"({"id":"a","name":"a","main":"m.js"})", "",
       "validate manifest: manifest missing required field: version"},
      {"wrong type", R"({"id":"a","name":"a","version":"1","main":"main.js","permissions":"network"})", "main.js",
       "parse manifest: json: cannot unmarshal string"},
      {"not json", "{", "", "parse manifest: "},
      {"byte-order mark", "\xEF\xBB\xBF" + Manifest("bom"), "main.js", "parse manifest: "},
      {"capital keys", R"({"ID":"caps","NAME":"Caps","Version":"1","MAIN":"main.js"})", "main.js", "loaded"},
      {"subfolder main", R"({"id":"sub","name":"s","version":"1","main":"lib/./entry.js"})", "lib/entry.js", "loaded"},
      {"missing main", Manifest("nomain"), "", "read main script: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets a folder of its own, p0 to p11, so no row can pass or fail on files left by an
    // earlier one.
    const fs::path dir = r / ("p" + std::to_string(n++));
    WritePluginFolder(dir, c.manifest, c.main, kScript);
    const std::string got = loadError(dir.string());
    // rfind with position 0 matches only at the start. A row can thus pin the stage that failed,
    // such as "read main script: ", and leave the system's error text open.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
  }
  // The mode is set to 0700 whatever the umask, so the folder passes the ownership check and the
  // failure comes from the absent manifest.
  fs::create_directories(r / "nomanifest");
  ::chmod((r / "nomanifest").c_str(), 0700);
  EXPECT_EQ(loadError((r / "nomanifest").string()).rfind("read manifest: ", 0), 0u);
}

TEST(JSPluginLoader, ScanOrderAndWhatItSkips) {
  TempDir root("plugin-scan");
  const fs::path dir = root.path() / "plugins";
  // The folder does not exist yet. The same loader is used again after the path becomes a file and
  // then a real folder, which works because each LoadAll looks at the disk anew.
  JSPluginLoader missing(NewHostFunctions(HostOptions{}), "", {}, dir.string());
  {
    // The block ends this capture before the second one below begins.
    CaptureLog log;
    auto none = missing.LoadAll(bg);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(log.Count("js plugins directory not found, skipping"), 1u);
  }
  // With a plain file at the path, stat succeeds and the missing-folder branch is not taken;
  // opendir then fails, which is an error and not an empty list.
  WriteText(dir, "a file");
  auto asFile = missing.LoadAll(bg);
  ASSERT_FALSE(asFile.ok());
  EXPECT_EQ(asFile.error().message().rfind("js plugin loader read dir: ", 0), 0u);
  fs::remove(dir);

  // Written before a-first, so the order of creation differs from the order of names. The two
  // share an id, and the loader keeps both.
  WritePluginFolder(dir / "b-second", Manifest("same"), "main.js", kScript);
  WritePluginFolder(dir / "a-first", Manifest("same"), "main.js", kScript);
  WritePluginFolder(dir / "c-empty-perms", Manifest("quiet", "[]"), "main.js", kScript);
  // Mode 0777 on the folder itself fails the first check in loadPlugin, so its manifest is never
  // read.
  WritePluginFolder(dir / "d-bad", Manifest("bad"), "main.js", kScript);
  ::chmod((dir / "d-bad").c_str(), 0777);
  // Here the folder and manifest are good and only the script, at 0666, is open to others, so the
  // refusal comes after the manifest was read.
  WritePluginFolder(dir / "e-shared-script", Manifest("shared"), "main.js", kScript);
  ::chmod((dir / "e-shared-script" / "main.js").c_str(), 0666);
  WritePluginFolder(dir / "f-link-out", Manifest("linkout"), "", "");
  WriteText(root.path() / "outside.js", kScript);
  // The text "main.js" passes validateManifest; only the open beneath the folder finds that the
  // link leads out.
  fs::create_symlink(root.path() / "outside.js", dir / "f-link-out" / "main.js");
  WriteText(dir / "stray.txt", "not a plugin");
  // The target is a good plugin, so following this link would give a fourth plugin below.
  fs::create_directory_symlink(dir / "a-first", dir / "g-linked-folder");

  CaptureLog log;
  auto loaded = missing.LoadAll(bg);
  ASSERT_TRUE(loaded.ok());
  // a-first, b-second and c-empty-perms, in that order.
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0]->Info().ID, "same");
  EXPECT_EQ((*loaded)[1]->Info().ID, "same");
  EXPECT_EQ((*loaded)[2]->Info().ID, "quiet");
  // Five are the folders a, b, c, e and f. d-bad is refused before its manifest is read, and the
  // linked folder is never tried.
  EXPECT_EQ(log.Count("js plugin declares no permissions: host functions that need one are refused"), 5u)
      << "every manifest read without permissions says so";
  // d-bad, e-shared-script and f-link-out. The stray file and the linked folder are dropped during
  // the listing, so they log no failure.
  EXPECT_EQ(log.Count("js plugin load failed"), 3u);
  size_t bad = 0, shared = 0, linkOut = 0;
  for (const auto& l : log.Lines()) {
    if (l.find("js plugin load failed") == std::string::npos) continue;
    // Each condition adds 0 or 1 and needs the folder name and its reason in the same line, so a
    // folder refused for the wrong reason is not counted.
    bad += l.find("d-bad") != std::string::npos && l.find("is writable by other users") != std::string::npos;
    shared +=
        l.find("e-shared-script") != std::string::npos && l.find("is writable by other users") != std::string::npos;
    linkOut += l.find("f-link-out") != std::string::npos &&
               l.find("manifest.main must be a relative path within the plugin directory") != std::string::npos;
  }
  EXPECT_EQ(bad + shared + linkOut, 3u) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(log.Count("stray"), 0u);
}

TEST(JSPluginLoader, InfoAndTheScriptReadAtLoadTime) {
  TempDir root("plugin-info");
  const fs::path dir = root.path() / "p";
  // builtin and name_en are set on purpose: FromJson does not copy them from the manifest, so both
  // must be missing from Info.
  WritePluginFolder(dir,
                    R"({"id":"x","name":"X","version":"2.0","main":"main.js","author":"me","builtin":true,)"
                    R"("name_en":"no","permissions":["network"],"dependencies":[{"plugin_id":"y","required":true}],)"
                    R"("ui":{"nav":[{"id":"n","label_key":"k"}]},"tags":["t"]})",
                    "main.js", kScript);
  JSPluginLoader loader(NewHostFunctions(HostOptions{}), "");
  auto p = loader.loadPlugin(bg, dir.string());
  ASSERT_TRUE(p.ok()) << p.error().message();
  PluginInfo info = (*p)->Info();
  EXPECT_FALSE(info.Builtin) << "a manifest cannot claim to be builtin";
  EXPECT_EQ(info.NameEn, "");
  EXPECT_EQ(info.Author, "me");
  EXPECT_EQ(info.Permissions, std::vector<std::string>{"network"});
  ASSERT_EQ(info.Dependencies.size(), 1u);
  EXPECT_TRUE(info.Dependencies[0].Required);
  ASSERT_EQ(info.UI.Nav.size(), 1u);
  // The script is read once: an edit shows at the next load.
  WriteText(dir / "main.js",
            "this['export'] = function () { return { detect: function () { return [{name: 'v2'}]; } }; };");
  auto host = NewHostFunctions(HostOptions{});
  // The file on disk now says v2, yet the plugin runs the text it was made with and answers v1.
  auto apps = (*p)->Detect(bg, *host);
  ASSERT_TRUE(apps.ok());
  EXPECT_EQ((*apps)[0].Name, "v1");
  // A syntax error loads and fails at the first call.
  WriteText(dir / "main.js", "this['export'] = function ( {");
  // Loading succeeds because the script is not parsed until an entry point is called.
  auto broken = loader.loadPlugin(bg, dir.string());
  ASSERT_TRUE(broken.ok());
  auto fails = (*broken)->Detect(bg, *host);
  ASSERT_FALSE(fails.ok());
  // The prefix names the plugin by its manifest id, x, and the stage that failed; the rest of the
  // engine's message is left open.
  EXPECT_EQ(fails.error().message().rfind("js plugin x run script: SyntaxError", 0), 0u) << fails.error().message();
}

}  // namespace
}  // namespace tarnel::plugin
