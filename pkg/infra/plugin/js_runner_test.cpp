// The JavaScript runner and the host object: real scripts run in the
// sandboxed interpreter. Tables of scripts for the entry points, the
// permissions and the conversions; runaway scripts, memory bombs,
// cancellation and the globals a script sees.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/plugin/host_functions.h"
#include "pkg/infra/plugin/js_plugin_internal.h"
#include "pkg/infra/plugin/testing/plugin_test_util.h"

namespace tarnel::plugin {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using base::testing::CaptureLog;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// The id is part of the expected error texts, of the expected PluginID and of the trust callback
// below, so changing it breaks those tests.
jsPluginManifest demoManifest(std::vector<std::string> perms = {}) {
  jsPluginManifest m;
  m.ID = "demo";
  m.Name = "Demo";
  m.Version = "1.0.0";
  m.Main = "main.js";
  m.Permissions = std::move(perms);
  return m;
}

// Builds the plugin from source text, without files. The limits and the trust callback go in
// through opts, and the host's own rules, such as the allowed commands, through host.
std::shared_ptr<Plugin> scriptPlugin(const std::string& script, std::vector<std::string> perms = {},
                                     JSRuntimeOptions opts = {}, HostOptions host = {}) {
  return NewJSPluginFromSource(demoManifest(std::move(perms)), script, NewHostFunctions(std::move(host)),
                               std::move(opts));
}

// A script whose detect returns one app named by the expression's value
// (an error's message when the expression throws).
std::string detectOne(const std::string& expr) {
  // The parenthesis that ends each raw literal is part of its delimiter, so the script reads out =
  // String(expr); with the expression inside. The value always arrives as text: [1, 2, 3].length
  // gives "3", and a call that returns nothing gives "undefined".
  return R"(this["export"] = function () { return { detect: function () {
      var out; try { out = String()" +
         expr + R"(); } catch (e) { out = "threw: " + e.message; }
      return [{ name: out }]; } }; };)";
}

// The name of the first detected app, or the error's text.
std::string firstName(Plugin& p) {
  // jsPlugin's Detect leaves its host argument unused, so options meant to affect a script must be
  // given to scriptPlugin and not here.
  auto h = NewHostFunctions(HostOptions{});
  auto apps = p.Detect(bg, *h);
  // Errors are folded into the same string as names, so one expected text per case covers both
  // outcomes.
  if (!apps.ok()) return "error: " + apps.error().message();
  if (apps->empty()) return "no apps";
  return (*apps)[0].Name;
}

TEST(JSPluginRunner, EntryPointTable) {
  // The cases follow the order of a run: top level, export(), lookup of the entry point, its call,
  // and the type of its result. A number from export() is boxed and has no detect, hence "no
  // apps", while a null detect is an error. The inherited entry shows that the lookup follows the
  // prototype chain.
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  } cases[] = {
      {"no export", "var x = 1;", "error: js plugin demo: missing export() function"},
      {"export not a function", "this['export'] = 5;", "error: js plugin demo: missing export() function"},
      {"no detect", "this['export'] = function () { return {}; };", "no apps"},
      {"empty array", "this['export'] = function () { return { detect: function () { return []; } }; };", "no apps"},
      {"object result", "this['export'] = function () { return { detect: function () { return {a: 1}; } }; };",
       "error: js plugin detect: expected array, got map[string]interface {}"},
      {"text result", "this['export'] = function () { return { detect: function () { return 'x'; } }; };",
       "error: js plugin detect: expected array, got string"},
      {"syntax error", "this['export'] = function ( {", "error: js plugin demo run script: SyntaxError"},
      {"top level throws", "throw new Error('top');", "error: js plugin demo run script: Error: top"},
      {"export throws", "this['export'] = function () { throw new Error('boom'); };",
       "error: js plugin demo export: Error: boom"},
      {"export returns null", "this['export'] = function () { return null; };",
       "error: js plugin demo: export() returned nil"},
      {"export returns a number", "this['export'] = function () { return 7; };", "no apps"},
      {"detect is null", "this['export'] = function () { return { detect: null }; };",
       "error: js plugin demo: detect is not a function"},
      {"detect throws", "this['export'] = function () { return { detect: function () { throw new Error('x'); } }; };",
       "error: js plugin demo detect: Error: x"},
      {"inherited entry",
       "function P() {} P.prototype.detect = function () { return [{name: 'proto'}]; };"
       "this['export'] = function () { return new P(); };",
       "proto"},
  };
  for (const auto& c : cases) {
    auto p = scriptPlugin(c.script);
    const std::string got = firstName(*p);
    // Compares the start of the text, since after "SyntaxError" the interpreter adds details of
    // its own that the table leaves out.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
  }
}

TEST(JSPluginRunner, DetectedAppsAreReadByTheirJSONKeys) {
  // Mixes good and bad entries in one array, to show that a bad one is skipped without losing
  // those after it.
  auto p = scriptPlugin(R"(this["export"] = function () { return { detect: function () { return [
      { plugin_id: "other", name: "One", ROOT_PATH: "/r", config_paths: ["/c"],
        categories: [{ id: "saves", paths: ["saves"], estimated_mb: 3 }], metadata: { k: "v" } },
      "not an object",
      null,
      { name: "Frac", categories: [{ estimated_mb: 1.5 }] },
      { name: "Last" }
  ]; } }; };)");
  // Must exist before Detect runs, as the warnings it counts are logged during that call.
  CaptureLog log;
  auto h = NewHostFunctions(HostOptions{});
  auto apps = p->Detect(bg, *h);
  ASSERT_TRUE(apps.ok()) << apps.error().message();
  // Five entries come in and three remain: "One", the null and "Last". The plain string and the
  // fractional estimated_mb are dropped.
  ASSERT_EQ(apps->size(), 3u);
  // The script claimed "other", which Detect replaces with the manifest's id.
  EXPECT_EQ((*apps)[0].PluginID, "demo");
  EXPECT_EQ((*apps)[0].Name, "One");
  // The script wrote this key as ROOT_PATH, so letter case does not matter when an app is read.
  EXPECT_EQ((*apps)[0].RootPath, "/r");
  EXPECT_EQ((*apps)[0].ConfigPaths, std::vector<std::string>{"/c"});
  ASSERT_EQ((*apps)[0].Categories.size(), 1u);
  // Script numbers are doubles. The export turns a whole 3 back into an integer, which this field
  // accepts, while 1.5 stays fractional and makes the "Frac" entry invalid.
  EXPECT_EQ((*apps)[0].Categories[0].EstimatedMB, 3);
  EXPECT_EQ((*apps)[0].Metadata.at("k"), "v");
  // The null entry becomes an app with nothing but the plugin's id set.
  EXPECT_EQ((*apps)[1], (DetectedApp{.PluginID = "demo"}));
  EXPECT_EQ((*apps)[2].Name, "Last");
  // One warning for each dropped entry; the null one is not counted as invalid.
  EXPECT_EQ(log.Count("js plugin detect: invalid app entry"), 2u);
}

TEST(JSPluginRunner, BeforeBackupTable) {
  DetectedApp app;
  app.PluginID = "demo";
  app.Name = "A";
  app.ConfigPaths = {"/x"};
  // Each body becomes the beforeBackup function with app as its parameter. The two fields are
  // judged separately and by type, so a wrongly typed one leaves its default. The last case
  // refuses if all its checks on the names and the empty Categories array hold; with any other
  // shape of app it would proceed and fail the comparison.
  struct Case {
    const char* name;
    std::string body;
    BackupDecision want;
  } cases[] = {
      {"refuses", "return { proceed: false, message: 'running' };", {false, "running"}},
      {"proceed as text", "return { proceed: 'no', message: 5 };", {true, ""}},
      {"throws", "throw new Error('x');", {true, ""}},
      {"no value", "return undefined;", {true, ""}},
      {"not an object", "return 'stop';", {true, ""}},
      {"sees field names",
       "return { proceed: app.ConfigPaths[0] === '/x' && app.config_paths === undefined && "
       "app.Categories.length === 0 ? false : true, message: app.Name };",
       {false, "A"}},
  };
  auto h = NewHostFunctions(HostOptions{});
  for (const auto& c : cases) {
    auto p =
        scriptPlugin("this['export'] = function () { return { beforeBackup: function (app) { " + c.body + " } }; };");
    auto d = p->BeforeBackup(bg, *h, app);
    ASSERT_TRUE(d.ok()) << c.name;
    EXPECT_EQ(*d, c.want) << c.name;
  }
  // This script has no export(), so each call into it fails. BeforeBackup swallows that and
  // proceeds, while AfterBackup and Restore pass the error on.
  auto none = scriptPlugin("var x;");
  auto d = none->BeforeBackup(bg, *h, app);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->Proceed);
  EXPECT_FALSE(none->AfterBackup(bg, *h, app, BackupResult{}).ok());
  EXPECT_FALSE(none->Restore(bg, *h, app, RestoreOptions{}).ok());
  // Throws unless both fields carry the expected values, so an ok status proves that the result
  // reached the script under these names.
  auto after = scriptPlugin(
      "this['export'] = function () { return { afterBackup: function (app, r) {"
      " if (r.FileCount !== 3 || r.AppName !== 'A') throw new Error('bad ' + r.FileCount); } }; };");
  EXPECT_TRUE(after->AfterBackup(bg, *h, app, BackupResult{.AppName = "A", .FileCount = 3}).ok());
  EXPECT_FALSE(after->AfterBackup(bg, *h, app, BackupResult{.AppName = "A", .FileCount = 2}).ok());
}

TEST(JSPluginRunner, SandboxGlobals) {
  // before is taken ahead of the assignment, so it tells whether an earlier run left the global
  // behind. typeof is used because it does not throw on an undeclared name.
  auto p = scriptPlugin(R"(
    var before = typeof leftover;
    leftover = 1;
    this["export"] = function () { return { detect: function () {
      return [{ name: [typeof Duktape, typeof CBOR, typeof host, typeof require, typeof print, before].join(",") }];
    } }; };)");
  EXPECT_EQ(firstName(*p), "undefined,undefined,object,undefined,undefined,undefined");
  // The second call on the same plugin would report "number" last if the first run's assignment
  // had survived.
  EXPECT_EQ(firstName(*p), "undefined,undefined,object,undefined,undefined,undefined") << "globals die with the heap";
}

TEST(JSPluginRunner, RunawayScriptsStopAndTheNextCallWorks) {
  JSRuntimeOptions opts;
  opts.callTimeout = std::chrono::milliseconds(300);
  // The inner loop sits in a try whose catch does nothing, inside another endless loop: an
  // interrupt the script could catch once and for all would not end it. The mode comes from the
  // environment, so the same plugin object can run away in one call and behave in the next.
  const std::string loop = R"(this["export"] = function () { return { detect: function () {
      if (host.resolveEnvPath("$PLUGIN_TEST_MODE") === "loop") {
        while (true) { try { while (true) {} } catch (e) { } }
      }
      return [{ name: "fine" }]; } }; };)";
  auto p = scriptPlugin(loop, {}, opts);
  {
    // The variable is set for this block alone; the call after it takes the plain path.
    ScopedEnv mode("PLUGIN_TEST_MODE", "loop");
    // The error carries the configured limit and not the time that really passed, so the text is
    // exact.
    EXPECT_EQ(firstName(*p), "error: js plugin demo detect: timed out after 300ms");
  }
  // Shows that a run that was stopped leaves nothing behind that would hinder the next one.
  EXPECT_EQ(firstName(*p), "fine");

  JSRuntimeOptions roomy;
  // Far longer than the doubling should need, so that the memory cap and not the clock is what
  // ends the script.
  roomy.callTimeout = std::chrono::seconds(60);
  // Doubling from one character reaches 2^30 after 30 rounds, unless the heap refuses an
  // allocation earlier.
  const std::string bomb = R"(this["export"] = function () { return { detect: function () {
      if (host.resolveEnvPath("$PLUGIN_TEST_MODE") === "bomb") {
        var s = "x"; while (s.length < 1024 * 1024 * 1024) { s = s + s; }
      }
      return [{ name: "fine" }]; } }; };)";
  auto b = scriptPlugin(bomb, {}, roomy);
  {
    ScopedEnv mode("PLUGIN_TEST_MODE", "bomb");
    const std::string got = firstName(*b);
    // Just the start is compared, as the rest is the interpreter's own wording.
    EXPECT_EQ(got.rfind("error: js plugin demo detect: ", 0), 0u) << got;
  }
  EXPECT_EQ(firstName(*b), "fine");
}

TEST(JSPluginRunner, CancellationReturnsAtOnce) {
  JSRuntimeOptions opts;
  // With a limit this long, a return within the 30 seconds checked below has to come from the
  // cancellation.
  opts.callTimeout = std::chrono::seconds(60);
  auto p = scriptPlugin(
      "this['export'] = function () { return { detect: function () { host.log('info', 'loop entered');"
      " while (true) {} } }; };",
      {}, opts);
  auto h = NewHostFunctions(HostOptions{});
  auto [ctx, cancel] = base::WithCancel(bg);
  CaptureLog log;
  // The script logs before it starts looping, so waiting for that line makes sure a running script
  // is cancelled and not a call that has yet to begin.
  std::thread canceller([c = cancel, &log] {
    // Cancels once the script is inside its endless loop.
    base::testing::WaitUntil([&] { return log.Count("loop entered") > 0; });
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = p->Detect(ctx, *h);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), ctx.Err().message());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The context has already ended here, so callJSFunc returns its error before it starts a task.
  auto again = p->Detect(ctx, *h);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), ctx.Err().message());
}

TEST(JSPluginHost, PermissionTable) {
  TempDir home("plugin-js-home");
  plugin::testing::WriteText(home.path() / "f.txt", "content");
  // Lets '~/x' resolve into the temporary directory, which the resolveEnvPath case expects.
  ScopedEnv h("HOME", home.path().c_str());
  const std::string file = (home.path() / "f.txt").string();
  // detectOne adds the "threw: " when it catches the error, so the refusal is an exception the
  // script can handle and does not end the run.
  const std::string notGranted =
      "threw: js plugin demo: permission \"filesystem:read\" not granted (declare it in manifest.json "
      "\"permissions\")";
  // Each case pairs the declared permissions with one host call. The size 7 expected by readDir
  // and stat is the length of "content".
  struct Case {
    const char* name;
    std::vector<std::string> perms;
    std::string expr;
    std::string want;
  } cases[] = {
      {"no permissions refuse readFile", {}, "host.readFile('" + file + "')", notGranted},
      {"no permissions keep isProcessRunning", {}, "host.isProcessRunning('no-such-program')", "false"},
      {"no permissions keep resolveEnvPath", {}, "host.resolveEnvPath('~/x')", home.path().string() + "/x"},
      {"no permissions keep joinPath", {}, "host.joinPath('/a', 'b', 3)", "/a/b/3"},
      {"joinPath without arguments", {}, "host.joinPath()", ""},
      {"log needs nothing", {}, "host.log('warn', 'from script')", "undefined"},
      {"network only", {"network"}, "host.readFile('" + file + "')", notGranted},
      {"letter case counts", {"FILESYSTEM:READ"}, "host.exists('" + file + "')", notGranted},
      {"exists refused, not false", {"network"}, "host.exists('/nope')", notGranted},
      {"read granted", {"filesystem:read"}, "host.readFile('" + file + "')", "content"},
      {"exists of a missing file", {"filesystem:read"}, "host.exists('/nope/none')", "false"},
      {"readDir entries",
       {"filesystem:read"},
       "(function () { var l = host.readDir('" + home.path().string() +
           "'); return l.length + ':' + l[0].Name + ':' + "
           "l[0].IsDir + ':' + l[0].Size; })()",
       "1:f.txt:false:7"},
      {"stat fields",
       {"filesystem:read"},
       "(function () { var s = host.stat('" + file +
           "'); return s.Name + ':' + s.Size + ':' + s.IsDir + ':' + "
           "(s.ModTime > 0); })()",
       "f.txt:7:false:true"},
      {"readFile failure", {"filesystem:read"}, "host.readFile('/nope/none')", "threw: readFile: open /nope/none: "},
      {"confined by the host",
       {"filesystem:read"},
       "host.readFile('/proc/self/environ')",
       "threw: readFile: plugin host: path not allowed: /proc/self/environ"},
      {"getEnv needs env", {"network"}, "host.getEnv('PATH')", "threw: js plugin demo: permission \"env\" not granted"},
      {"getEnv without argument", {"env"}, "host.getEnv()", "from-undefined"},
      {"httpRequest wants an object",
       {"network"},
       "host.httpRequest('http://8.8.8.8/')",
       "threw: httpRequest: argument must be an object"},
      {"httpRequest refuses an array",
       {"network"},
       "host.httpRequest([])",
       "threw: httpRequest: argument must be an object"},
      {"httpRequest guarded",
       {"network"},
       "host.httpRequest({url: 'http://127.0.0.1/'})",
       "threw: httpRequest: plugin host: URL not allowed: http://127.0.0.1/"},
      {"exec needs full trust",
       {"exec"},
       "host.executeCommand({command: 'git'})",
       "threw: js plugin demo: permission \"exec\" needs full trust (granted by the user in the plugin settings)"},
      {"write needs full trust",
       {"filesystem:write"},
       "host.writeFile('" + file + "', 'x')",
       "threw: js plugin demo: permission \"filesystem:write\" needs full trust"},
  };
  // Called without an argument, getEnv looks up the name "undefined". Setting a variable of that
  // name makes this visible.
  ScopedEnv undef("undefined", "from-undefined");
  for (const auto& c : cases) {
    auto p = scriptPlugin(detectOne(c.expr), c.perms);
    const std::string got = firstName(*p);
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
  }
  // The refused writeFile case tried to put 'x' here, so unchanged text proves the refusal came
  // before the write.
  EXPECT_EQ(plugin::testing::ReadText(home.path() / "f.txt"), "content");
}

TEST(JSPluginHost, TrustedExecAndWrite) {
  TempDir home("plugin-js-trusted");
  ScopedEnv h("HOME", home.path().c_str());
  JSRuntimeOptions trusted;
  // Trust is decided per plugin id, and comes on top of the permissions each case declares.
  trusted.fullyTrusted = [](const std::string& id) { return id == "demo"; };
  HostOptions ho;
  // cmd is missing from this list, which is why it is refused below in spite of the trust and the
  // permission.
  ho.allowedCommands = {"git", "sh"};
  auto run = [&](const std::string& expr, std::vector<std::string> perms) {
    auto p = scriptPlugin(detectOne(expr), std::move(perms), trusted, ho);
    return firstName(*p);
  };
  // indexOf gives 0 when the output starts with the text, and -1 if it is absent.
  EXPECT_EQ(run("host.executeCommand({command: 'git', args: ['--version']}).Stdout.indexOf('git version')", {"exec"}),
            "0");
  // After -c the shell takes 'zero' as $0, and $# counts what follows. A 7 turned into text would
  // make it 1.
  EXPECT_EQ(run("host.executeCommand({command: 'sh', args: ['-c', 'echo $#', 'zero', 7]}).Stdout", {"exec"}), "0\n")
      << "the number is dropped, not converted";
  // A command that exits with an error does not throw; the script reads its code from the result.
  EXPECT_EQ(run("host.executeCommand({command: 'sh', args: ['-c', 'exit 3']}).ExitCode", {"exec"}), "3");
  EXPECT_EQ(run("host.executeCommand('git')", {"exec"}), "threw: executeCommand: argument must be an object");
  EXPECT_EQ(run("host.executeCommand({command: 'cmd'})", {"exec"}),
            "threw: executeCommand: plugin host: command not allowed: cmd");
  // The directory sub does not exist yet, so the write has to create it as well.
  const std::string path = (home.path() / "sub" / "w.txt").string();
  EXPECT_EQ(run("host.writeFile('" + path + "', 'written')", {"filesystem:write"}), "undefined");
  EXPECT_EQ(plugin::testing::ReadText(path), "written");
  // The mask keeps the permission bits alone; what must remain is 0644.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(JSPluginHost, RequestObjectsKeepOnlyTypedKeys) {
  // A key with a value of the wrong type is left out instead of failing the request: the url 5
  // stays empty and the header B is gone. The timeout 2.9 is cut to 2.
  auto req = mapToHTTPRequest(
      base::Json{{"method", "PUT"}, {"url", 5}, {"headers", {{"A", "1"}, {"B", 2}}}, {"body", "b"}, {"timeout", 2.9}});
  EXPECT_EQ(req, (HTTPRequest{.Method = "PUT", .Headers = {{"A", "1"}}, .Body = "b", .Timeout = 2}));
  // Dropping the 1 keeps the other arguments in order. The fraction is cut towards zero, so -1.5
  // becomes -1 and not -2.
  auto cmd = mapToCommandRequest(base::Json{
      {"command", "git"}, {"args", {"a", 1, "b"}}, {"dir", true}, {"env", {{"X", "y"}, {"Z", 1}}}, {"timeout", -1.5}});
  EXPECT_EQ(cmd, (CommandRequest{.Command = "git", .Args = {"a", "b"}, .Env = {{"X", "y"}}, .Timeout = -1}));
}

// A number of seconds beyond what the seconds hold is no timeout (the
// defaults apply), not a conversion out of range.
TEST(JSPluginHost, TimeoutsBeyondWholeSecondsAreNone) {
  // 9.3e18 lies just above the largest int64, about 9.22e18, so it probes the edge while the other
  // two are far outside.
  for (double t : {1e300, -1e300, 9.3e18}) {
    EXPECT_EQ(mapToHTTPRequest(base::Json{{"timeout", t}}).Timeout, 0) << t;
    EXPECT_EQ(mapToCommandRequest(base::Json{{"timeout", t}}).Timeout, 0) << t;
  }
}

// A sparse array claims a length with nothing stored: its export is
// refused at once instead of making billions of nulls outside the heap.
TEST(JSPluginRunner, AHugeSparseArrayIsNotExported) {
  // 4294967295 is 2^32 - 1, the greatest length an array can have, and far above the 4194304
  // values one export may make.
  auto p = scriptPlugin(R"(this["export"] = function () { return { detect: function () {
      var a = []; a.length = 4294967295; return a; } }; };)");
  auto h = NewHostFunctions(HostOptions{});
  auto apps = p->Detect(bg, *h);
  ASSERT_FALSE(apps.ok());
  // The export's error comes back wrapped in the text of the failed detect call, so it is searched
  // for and not compared whole.
  EXPECT_NE(apps.error().message().find("value too large to export"), std::string::npos) << apps.error().message();
  EXPECT_EQ(firstName(*scriptPlugin(detectOne("[1, 2, 3].length"))), "3");  // plain arrays still export
}

}  // namespace
}  // namespace tarnel::plugin
