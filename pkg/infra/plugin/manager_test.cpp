// The plugin manager with fake C++ plugins: detection limits, the disabled
// set and the state file, the listing order, dependencies and versions,
// and a state save that fails.
#include "pkg/infra/plugin/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/plugin/testing/plugin_test_util.h"

namespace tarnel::plugin {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using base::testing::CaptureLog;
using base::testing::TempDir;
using plugin::testing::FakeInfo;
using plugin::testing::FakePlugin;
using plugin::testing::ReadText;

// A limit of 200 ms keeps the timeout cases short, and a plugin folder of the test's own keeps the
// user's real one out of it.
ManagerOptions quickOptions(const fs::path& pluginsDir) {
  ManagerOptions o;
  o.detectTimeout = std::chrono::milliseconds(200);
  o.pluginsDir = pluginsDir.string();
  return o;
}

// Builds a plugin whose detection at once returns a single app with the given name. The id serves
// as the plugin's name too.
std::shared_ptr<FakePlugin> finding(const std::string& id, const std::string& app) {
  auto p = std::make_shared<FakePlugin>(FakeInfo(id, id));
  p->detect = [id, app](const base::Context&) -> base::Result<std::vector<DetectedApp>> {
    return std::vector<DetectedApp>{DetectedApp{.PluginID = id, .Name = app}};
  };
  return p;
}

// Covers the ways a detection can end: a result, an error, an exception, the time limit and a
// cancelled context. It then checks that a disabled plugin is refused.
TEST(PluginManager, DetectionLimitsAndFailures) {
  TempDir data("plugin-mgr");
  auto mgr = NewPluginManager(data.path().string(), nullptr, nullptr, quickOptions(data.path() / "none"));
  auto slow = std::make_shared<FakePlugin>(FakeInfo("slow", "Slow"));
  // The flag is shared because the slow tasks outlive the calls that started them, and perhaps the
  // test body too. Until it is set they keep looping, so it must be set once the slow cases are
  // done.
  auto release = std::make_shared<std::atomic<bool>>(false);
  slow->detect = [release](const base::Context&) -> base::Result<std::vector<DetectedApp>> {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::vector<DetectedApp>{DetectedApp{.Name = "late"}};
  };
  auto crash = std::make_shared<FakePlugin>(FakeInfo("crash", "Crash"));
  // The exception leaves Detect inside the task and reaches the caller as an error through the
  // panic handler, not as a throw.
  crash->detect = [](const base::Context&) -> base::Result<std::vector<DetectedApp>> {
    throw std::runtime_error("kaboom");
  };
  auto fail = std::make_shared<FakePlugin>(FakeInfo("fail", "Fail"));
  fail->detect = [](const base::Context&) -> base::Result<std::vector<DetectedApp>> {
    return base::Error("no such folder");
  };
  mgr->Register(slow);
  mgr->Register(crash);
  mgr->Register(fail);
  mgr->Register(finding("good", "Found"));

  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"slow", "plugin slow detect timed out after 200ms"},
      {"fail", "no such folder"},
      {"missing", "plugin \"missing\" not found"},
  };
  for (const auto& c : cases) {
    auto got = mgr->DetectByPlugin(bg, c.id);
    ASSERT_FALSE(got.ok()) << c.id;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Checked apart from the table because only the prefix and the thrown text are fixed; what the
  // task helper puts around them is left open.
  auto crashed = mgr->DetectByPlugin(bg, "crash");
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error().message().rfind("plugin detect panic: ", 0), 0u);
  EXPECT_NE(crashed.error().message().find("kaboom"), std::string::npos);

  // Starts after the single calls, so the count below belongs to DetectAll alone.
  CaptureLog log;
  auto all = mgr->DetectAll(bg);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "Found");
  // One warning each for slow, crash and fail; the good plugin still delivers its app.
  EXPECT_EQ(log.Count("plugin detect failed"), 3u);

  // The context is cancelled before the call, and slow cannot have a result yet, so the error must
  // be the context's own and not the timeout message.
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  auto cancelled = mgr->DetectByPlugin(ctx, "slow");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), ctx.Err().message());
  *release = true;

  // Comes after DetectAll, which needs this plugin enabled to find its one app.
  ASSERT_TRUE(mgr->DisablePlugin(bg, "good").ok());
  EXPECT_EQ(mgr->DetectByPlugin(bg, "good").error().message(), "plugin \"good\" is disabled");
  EXPECT_FALSE(mgr->IsPluginEnabled("good"));
  EXPECT_TRUE(mgr->IsPluginEnabled("unknown"));
}

// Changes made through one manager must be seen by a second one that reads the same folder. Along
// the way the test fixes the exact text and the permissions of the file.
TEST(PluginManager, StateFileRoundTrips) {
  TempDir data("plugin-state");
  const fs::path file = data.path() / "plugin_configs" / "plugin_state.json";
  {
    // The inner scope destroys the first manager, so what the second one knows can come only from
    // the file.
    auto mgr = NewPluginManager(data.path().string(), nullptr, nullptr, quickOptions(data.path() / "none"));
    mgr->Register(std::make_shared<FakePlugin>(FakeInfo("disk", "Disk", /*builtin=*/true)));
    mgr->Register(std::make_shared<FakePlugin>(FakeInfo("js", "JS")));
    EXPECT_TRUE(mgr->GetPluginConfig("js").empty());
    auto refused = mgr->DisablePlugin(bg, "disk");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "cannot disable builtin plugin \"disk\"");
    EXPECT_FALSE(fs::exists(file)) << "a refused change writes nothing";
    EXPECT_EQ(mgr->DisablePlugin(bg, "nope").message(), "plugin \"nope\" not found");
    ASSERT_TRUE(mgr->DisablePlugin(bg, "js").ok());
    // No plugin "ghost" is registered, which shows that settings are kept by id alone. The keys
    // are given as b, a and must come out sorted.
    ASSERT_TRUE(mgr->SetPluginConfig("ghost", {{"b", "2"}, {"a", "1"}}).ok());
    ASSERT_TRUE(mgr->SetPluginFullTrust(bg, "js", true).ok());
    // Compares the whole text, so the order of the three sections, the indent of two and the lack
    // of a final newline are all part of the check.
    EXPECT_EQ(ReadText(file),
              "{\n  \"disabled\": {\n    \"js\": true\n  },\n  \"configs\": {\n    \"ghost\": {\n      \"a\": \"1\",\n"
              "      \"b\": \"2\"\n    }\n  },\n  \"full_trust\": {\n    \"js\": true\n  }\n}");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Adds a key to the returned map and asks again; the size stays 2 because the manager's own
    // map was not touched.
    auto copy = mgr->GetPluginConfig("ghost");
    copy["c"] = "3";
    EXPECT_EQ(mgr->GetPluginConfig("ghost").size(), 2u) << "callers get a copy";
  }
  auto again = NewPluginManager(data.path().string(), nullptr, nullptr, quickOptions(data.path() / "none"));
  again->Register(std::make_shared<FakePlugin>(FakeInfo("js", "JS")));
  // The disabled entry was loaded before "js" was registered again, and Register must leave it in
  // place.
  EXPECT_FALSE(again->IsPluginEnabled("js"));
  EXPECT_TRUE(again->IsPluginFullyTrusted("js"));
  EXPECT_EQ(again->GetPluginConfig("ghost"), (StringMap{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(again->EnablePlugin(bg, "js").ok());
  ASSERT_TRUE(again->SetPluginFullTrust(bg, "js", false).ok());
  // Enabling and revoking erase their entries rather than store false, so the id is gone from the
  // file altogether.
  EXPECT_EQ(ReadText(file).find("\"js\""), std::string::npos) << ReadText(file);

  // A broken file gives an empty state.
  plugin::testing::WriteText(file, "{not json");
  auto broken = NewPluginManager(data.path().string(), nullptr, nullptr, quickOptions(data.path() / "none"));
  EXPECT_TRUE(broken->GetPluginConfig("ghost").empty());
}

// Each of the three setters must report the failed save and put its own map back, so memory keeps
// matching what was last saved.
TEST(PluginManager, StateSaveFailureIsReportedAndUndone) {
  TempDir data("plugin-save-fail");
  auto mgr = NewPluginManager(data.path().string(), nullptr, nullptr, quickOptions(data.path() / "none"));
  mgr->Register(std::make_shared<FakePlugin>(FakeInfo("js", "JS")));
  // The temporary file's name taken by a folder: the write fails for any
  // user, root included.
  fs::create_directories(data.path() / "plugin_configs" / "plugin_state.json.tmp");
  // The folder in the way cannot be opened for writing, nor can unlink remove it during the
  // clean-up, so it also blocks the two later saves.
  CaptureLog log;
  auto st = mgr->DisablePlugin(bg, "js");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("save plugin state: ", 0), 0u) << st.message();
  // DisablePlugin had already put the id into the set when the save failed; seeing it enabled
  // again proves that the old copy was restored.
  EXPECT_TRUE(mgr->IsPluginEnabled("js")) << "the change is undone";
  EXPECT_EQ(log.Count("plugin manager save state write"), 1u);
  EXPECT_FALSE(mgr->SetPluginConfig("js", {{"k", "v"}}).ok());
  EXPECT_TRUE(mgr->GetPluginConfig("js").empty());
  EXPECT_FALSE(mgr->SetPluginFullTrust(bg, "js", true).ok());
  EXPECT_FALSE(mgr->IsPluginFullyTrusted("js"));
}

// Covers the order of the list, replacement by id and lookup of an unknown id.
TEST(PluginManager, ListingAndReplacement) {
  TempDir data("plugin-list");
  auto mgr = NewPluginManager(data.path().string(), nullptr, nullptr, quickOptions(data.path() / "none"));
  mgr->Register(std::make_shared<FakePlugin>(FakeInfo("c", "\xE4\xB8\xAD\xE6\x96\x87")));
  mgr->Register(std::make_shared<FakePlugin>(FakeInfo("a", "alpha")));
  mgr->Register(std::make_shared<FakePlugin>(FakeInfo("z", "Zeta")));
  mgr->Register(std::make_shared<FakePlugin>(FakeInfo("keepass", "KeePass", /*builtin=*/true)));
  // Same id as the line before, so it replaces that plugin instead of adding a fifth.
  mgr->Register(std::make_shared<FakePlugin>(FakeInfo("keepass", "KeePass JS")));
  std::vector<std::string> names;
  for (const auto& i : mgr->ListPlugins(bg)) names.push_back(i.Name);
  // Byte order puts upper-case letters before lower-case ones, and the name with bytes above ASCII
  // last. The names are registered in a different order, so the sort is what is tested.
  EXPECT_EQ(names, (std::vector<std::string>{"KeePass JS", "Zeta", "alpha", "\xE4\xB8\xAD\xE6\x96\x87"}));
  // The builtin mark goes with the replaced plugin, so the refusal no longer applies to this id.
  EXPECT_TRUE(mgr->DisablePlugin(bg, "keepass").ok()) << "a JavaScript plugin replaced the builtin";
  EXPECT_NE(mgr->GetPlugin(bg, "a"), nullptr);
  EXPECT_EQ(mgr->GetPlugin(bg, "missing"), nullptr);
}

// First compares versions on their own, then checks which dependencies the manager reports.
TEST(PluginManager, DependenciesAndVersions) {
  // The rows cover padding, the dropped "v", signs, blanks and overflow. "1.2.3-beta" equals "1.2"
  // because its last piece counts as 0, and the number of twenty nines is clamped to the int64
  // maximum, so it equals that value.
  struct V {
    std::string a, b;
    int want;
  } versions[] = {
      {"1.2", "1.2.0", 0}, {"v1.2", "1.2", 0}, {"1.10", "1.9", 1}, {"1.2.3-beta", "1.2", 0},
      {"", "0", 0},        {"V2", "1", -1},    {"2.0.0", "v2", 0}, {"1.9.9", "2.0", -1},
      {" 3 ", "3.0", 0},   {"+4.1", "4.1", 0}, {"-1", "0", -1},    {"99999999999999999999", "9223372036854775807", 0},
  };
  for (const auto& v : versions) EXPECT_EQ(compareSemver(v.a, v.b), v.want) << v.a << " vs " << v.b;

  TempDir data("plugin-deps");
  auto mgr = NewPluginManager(data.path().string(), nullptr, nullptr, quickOptions(data.path() / "none"));
  PluginInfo needsMissing = FakeInfo("a", "A");
  // The empty minimum would accept any version, so this entry can fail only because "ghost" is not
  // registered.
  needsMissing.Dependencies = {PluginDependency{"ghost", "", true}};
  PluginInfo needsNewer = FakeInfo("b", "B");
  // Two entries for the same plugin: 1.9.9 is below 2.0 but not below v1.9, so just the first is
  // reported. It is the optional one, which shows that Required does not filter the result.
  needsNewer.Dependencies = {PluginDependency{"base", "2.0", false}, PluginDependency{"base", "v1.9", true}};
  mgr->Register(std::make_shared<FakePlugin>(needsMissing));
  mgr->Register(std::make_shared<FakePlugin>(needsNewer));
  mgr->Register(std::make_shared<FakePlugin>(FakeInfo("base", "Base", false, "1.9.9")));
  auto found = mgr->ValidateDependencies(bg);
  // The manager walks an unordered map, so the result is sorted before the entries are compared by
  // position.
  std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.PluginID < y.PluginID; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0],
            (DependencyError{
                .PluginID = "a", .DependsOn = "ghost", .Required = true, .Message = "dependency \"ghost\" not found"}));
  EXPECT_EQ(found[1], (DependencyError{.PluginID = "b",
                                       .DependsOn = "base",
                                       .MinVersion = "2.0",
                                       .FoundVersion = "1.9.9",
                                       .Required = false,
                                       .Message = "dependency \"base\" requires version >= 2.0, found 1.9.9"}));
}

// Compares whole lists, since the order of the patterns matters as much as their presence.
TEST(PluginManager, WhitelistExcludesTable) {
  using L = std::vector<std::string>;
  // The second row keeps its empty pattern because no category has a path. In the third, the
  // repeated "x", the app's own "*" and "!x" and the empty pattern all drop out, and a category
  // with DefaultOn false still adds its path.
  struct Case {
    const char* name;
    std::vector<BackupCategory> cats;
    L patterns;
    L want;
  } cases[] = {
      {"paths become includes",
       {{.ID = "s", .Paths = {"saves"}}, {.ID = "m", .Paths = {"mods"}}},
       {"**/cache/**"},
       {"*", "!saves", "!mods", "**/cache/**"}},
      {"no paths", {{.ID = "s"}}, {"a", ""}, {"a", ""}},
      {"duplicates dropped",
       {{.Paths = {"x", "x"}}, {.DefaultOn = false, .Paths = {"y"}}},
       {"*", "", "!x", "z"},
       {"*", "!x", "!y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(buildWhitelistExcludes(c.cats, c.patterns), c.want) << c.name;
}

}  // namespace
}  // namespace tarnel::plugin
