// The `host` object of a JavaScript plugin run: twelve functions, each
// checking the plugin's permission where it needs one, converting the
// script's arguments, calling the host functions and converting the result
// back. A failure is thrown into the script as an error it may catch.
//
// Permissions are refused unless the manifest lists them (an empty list
// grants none), and `exec` and `filesystem:write` also need the user's
// full-trust grant: the allowed programs take free arguments (`node -e`),
// and a write could plant code the user later runs.
//
// The callbacks catch std::exception only and rethrow it into the script:
// Duktape unwinds its own errors through them as a type of its own.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "duktape.h"
#include "pkg/base/format.h"
#include "pkg/infra/plugin/duktape/duk_heap_guard.h"
#include "pkg/infra/plugin/js_plugin_internal.h"

namespace tarnel::plugin {

namespace {

// Native callbacks are installed as the script's global `host` object, and each one runs inside
// hostCallback, which finds the current run's environment through the Duktape heap. A callback
// first asks for its permission, then turns stack values into C++ ones, calls the plugin's host
// with the run's context and pushes the answer as text, a boolean or a converted JSON value. Every
// refusal or failure leaves through throwIntoScript, so code after a check may rely on it having
// passed. The environment pointer must be set on the heap guard before a script calls in, because
// hostEnv follows it unchecked.
jsRunEnv& hostEnv(duk_context* dc) {
  duk_memory_functions f{};
  duk_get_memory_functions(dc, &f);
  return *static_cast<jsRunEnv*>(static_cast<DukHeapGuard*>(f.udata)->env);
}

[[noreturn]] void throwIntoScript(duk_context* dc, const std::string& msg) {
  // The message goes in as an argument of `%s` and not as the format itself, because it can hold
  // paths and URLs in which a `%` would be read as a conversion.
  duk_push_error_object(dc, DUK_ERR_ERROR, "%s", msg.c_str());
  (void)duk_throw(dc);
  std::abort();  // duk_throw does not return
}

// Argument i as text, by the language's own conversion; a missing argument
// is "undefined".
std::string argText(duk_context* dc, duk_idx_t i) {
  if (i >= duk_get_top(dc)) return "undefined";
  duk_size_t n = 0;
  // Converts the value in its stack slot and may run the script's own `toString`, which can throw.
  // The text belongs to Duktape, so it is copied at once, with its length, and zero bytes inside
  // it survive.
  const char* s = duk_to_lstring(dc, i, &n);
  return std::string(s, n);
}

// Runs the body of a callback; a C++ failure inside it becomes a script
// error with its text.
template <class F>
duk_ret_t hostCallback(duk_context* dc, F&& body) {
  // Declared outside the try block so that the script error is raised only after the C++ exception
  // has been fully handled. A Duktape error thrown by the body is no std::exception and passes
  // through untouched.
  std::string failure;
  try {
    return body(hostEnv(dc));
  } catch (const std::exception& e) {
    failure = std::string("host function failed: ") + e.what();
  }
  throwIntoScript(dc, failure);
}

void pushText(duk_context* dc, const std::string& s) { duk_push_lstring(dc, s.data(), s.size()); }

// The whole seconds of a number; 0 (no timeout given) for one that is not
// finite or lies beyond what the seconds hold.
int64_t truncSeconds(const base::Json& v) {
  // Whole numbers are taken directly; others are cut toward zero, so 1.9 gives 1 and -0.5 gives 0.
  // The bound 9.2e18 lies just under the largest 64-bit value, about 9.22e18, because converting a
  // larger double would be undefined.
  if (v.is_number_integer()) return v.get<int64_t>();
  double d = v.get<double>();
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

// Entries whose value is not a string are left out, not converted: `{"A": "1", "B": 2}` yields
// only A.
StringMap stringProps(const base::Json& obj) {
  StringMap out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// The request object argument, exported; refuses anything but a plain object.
base::Json requestArg(duk_context* dc, const char* fn) {
  // Duktape counts arrays and functions as objects, so they are ruled out by name. The exported
  // value is checked again because the JSON lookups in the two mapping functions expect an object.
  if (duk_get_top(dc) < 1 || !duk_is_object(dc, 0) || duk_is_array(dc, 0) || duk_is_function(dc, 0)) {
    throwIntoScript(dc, std::string(fn) + ": argument must be an object");
  }
  base::Json v = jsExportValue(dc, 0);
  if (!v.is_object()) throwIntoScript(dc, std::string(fn) + ": argument must be an object");
  return v;
}

}  // namespace

// Fields are optional and matched by exact lower-case key. One of the wrong type is skipped and
// the default of HTTPRequest stays, so `timeout: "5"` sets no timeout. Whether the URL is
// acceptable is left to the host.
HTTPRequest mapToHTTPRequest(const base::Json& m) {
  HTTPRequest r;
  if (auto it = m.find("method"); it != m.end() && it->is_string()) r.Method = it->get<std::string>();
  if (auto it = m.find("url"); it != m.end() && it->is_string()) r.URL = it->get<std::string>();
  if (auto it = m.find("headers"); it != m.end() && it->is_object()) r.Headers = stringProps(*it);
  if (auto it = m.find("body"); it != m.end() && it->is_string()) r.Body = it->get<std::string>();
  if (auto it = m.find("timeout"); it != m.end() && it->is_number()) r.Timeout = truncSeconds(*it);
  return r;
}

CommandRequest mapToCommandRequest(const base::Json& m) {
  CommandRequest r;
  if (auto it = m.find("command"); it != m.end() && it->is_string()) r.Command = it->get<std::string>();
  if (auto it = m.find("args"); it != m.end() && it->is_array()) {
    for (const auto& a : *it) {
      // Non-string arguments are dropped and the rest close up: `["-n", 5, "x"]` becomes `-n`,
      // `x`.
      if (a.is_string()) r.Args.push_back(a.get<std::string>());
    }
  }
  if (auto it = m.find("dir"); it != m.end() && it->is_string()) r.Dir = it->get<std::string>();
  if (auto it = m.find("env"); it != m.end() && it->is_object()) r.Env = stringProps(*it);
  if (auto it = m.find("timeout"); it != m.end() && it->is_number()) r.Timeout = truncSeconds(*it);
  return r;
}

// Returns only when the permission holds; otherwise it throws into the script, so callers need no
// result to test. The manifest is looked at first: an undeclared `exec` is reported as not granted
// even if the user gave full trust, and a declared one still fails without that trust.
void jsPlugin::requirePermission(duk_context* dc, const std::string& permission) {
  const auto& granted = manifest_.Permissions;
  if (std::find(granted.begin(), granted.end(), permission) == granted.end()) {
    throwIntoScript(dc, base::Format("js plugin %s: permission %q not granted (declare it in manifest.json "
                                     "\"permissions\")",
                                     manifest_.ID, permission));
  }
  if ((permission == "exec" || permission == "filesystem:write") && !fullyTrusted()) {
    throwIntoScript(dc, base::Format("js plugin %s: permission %q needs full trust (granted by the user in the "
                                     "plugin settings)",
                                     manifest_.ID, permission));
  }
}

namespace {

duk_ret_t hostReadFile(duk_context* dc) {
  return hostCallback(dc, [dc](jsRunEnv& env) -> duk_ret_t {
    // Asked before any argument is converted, since conversion can run script code; the other
    // callbacks that need a permission keep this order.
    env.plugin->requirePermission(dc, "filesystem:read");
    auto data = env.plugin->host().ReadFile(env.ctx, argText(dc, 0));
    if (!data.ok()) throwIntoScript(dc, "readFile: " + data.error().message());
    // The bytes become the string as they are, with an explicit length, so zero bytes do not cut
    // the content short.
    duk_push_lstring(dc, reinterpret_cast<const char*>(data->data()), data->size());
    return 1;
  });
}

duk_ret_t hostWriteFile(duk_context* dc) {
  return hostCallback(dc, [dc](jsRunEnv& env) -> duk_ret_t {
    env.plugin->requirePermission(dc, "filesystem:write");
    // Path and content get a statement each, so their conversions run in argument order; C++ does
    // not fix the order within a single call.
    const std::string path = argText(dc, 0);
    const std::string content = argText(dc, 1);
    // The mode is a plain number to the script: 384 means 0600. A missing mode, NaN (from text
    // such as `abc`) and anything that truncates to 0 end up as 0644.
    double m = duk_get_top(dc) > 2 ? duk_to_number(dc, 2) : 0;
    int64_t mode = std::isfinite(m) ? static_cast<int64_t>(std::trunc(m)) : 0;
    if (mode == 0) mode = 0644;
    auto st = env.plugin->host().WriteFile(
        env.ctx, path, base::ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
        static_cast<uint32_t>(mode));
    if (!st.ok()) throwIntoScript(dc, "writeFile: " + st.message());
    return 0;
  });
}

duk_ret_t hostReadDir(duk_context* dc) {
  return hostCallback(dc, [dc](jsRunEnv& env) -> duk_ret_t {
    env.plugin->requirePermission(dc, "filesystem:read");
    auto entries = env.plugin->host().ReadDir(env.ctx, argText(dc, 0));
    if (!entries.ok()) throwIntoScript(dc, "readDir: " + entries.error().message());
    base::Json list = base::Json::array();
    // The keys are capitalised and form part of what scripts depend on, so renaming one breaks
    // plugins. The same holds for the results of `stat`, `httpRequest` and `executeCommand`.
    for (const auto& e : *entries) list.push_back(base::Json{{"Name", e.Name}, {"IsDir", e.IsDir}, {"Size", e.Size}});
    jsPushValue(dc, list);
    return 1;
  });
}

duk_ret_t hostStat(duk_context* dc) {
  return hostCallback(dc, [dc](jsRunEnv& env) -> duk_ret_t {
    env.plugin->requirePermission(dc, "filesystem:read");
    auto fi = env.plugin->host().Stat(env.ctx, argText(dc, 0));
    if (!fi.ok()) throwIntoScript(dc, "stat: " + fi.error().message());
    jsPushValue(dc, base::Json{{"Name", fi->Name}, {"Size", fi->Size}, {"IsDir", fi->IsDir}, {"ModTime", fi->ModTime}});
    return 1;
  });
}

duk_ret_t hostExists(duk_context* dc) {
  return hostCallback(dc, [dc](jsRunEnv& env) -> duk_ret_t {
    env.plugin->requirePermission(dc, "filesystem:read");
    // Yields a plain boolean, so a confined path looks the same to the script as a missing one,
    // unlike `stat`, which throws.
    duk_push_boolean(dc, env.plugin->host().Exists(env.ctx, argText(dc, 0)));
    return 1;
  });
}

duk_ret_t hostIsProcessRunning(duk_context* dc) {
  return hostCallback(dc, [dc](jsRunEnv& env) -> duk_ret_t {
    duk_push_boolean(dc, env.plugin->host().IsProcessRunning(env.ctx, argText(dc, 0)));
    return 1;
  });
}

duk_ret_t hostResolveEnvPath(duk_context* dc) {
  return hostCallback(dc, [dc](jsRunEnv& env) -> duk_ret_t {
    pushText(dc, env.plugin->host().ResolveEnvPath(argText(dc, 0)));
    return 1;
  });
}

duk_ret_t hostJoinPath(duk_context* dc) {
  return hostCallback(dc, [dc](jsRunEnv& env) -> duk_ret_t {
    std::vector<std::string> parts;
    const duk_idx_t n = duk_get_top(dc);
    // Walks the real argument count, so a call without arguments passes an empty list instead of
    // the text "undefined".
    for (duk_idx_t i = 0; i < n; ++i) parts.push_back(argText(dc, i));
    pushText(dc, env.plugin->host().JoinPath(parts));
    return 1;
  });
}

duk_ret_t hostLog(duk_context* dc) {
  return hostCallback(dc, [dc](jsRunEnv& env) -> duk_ret_t {
    // Held in a local so that the level is converted before the message, whatever order the
    // compiler picks for call arguments.
    const std::string level = argText(dc, 0);
    env.plugin->host().Log(level, argText(dc, 1));
    return 0;
  });
}

duk_ret_t hostGetEnv(duk_context* dc) {
  return hostCallback(dc, [dc](jsRunEnv& env) -> duk_ret_t {
    env.plugin->requirePermission(dc, "env");
    pushText(dc, env.plugin->host().GetEnv(argText(dc, 0)));
    return 1;
  });
}

duk_ret_t hostHTTPRequest(duk_context* dc) {
  return hostCallback(dc, [dc](jsRunEnv& env) -> duk_ret_t {
    env.plugin->requirePermission(dc, "network");
    HTTPRequest req = mapToHTTPRequest(requestArg(dc, "httpRequest"));
    auto resp = env.plugin->host().HTTPRequest(env.ctx, req);
    // Only a refused or failed request throws. A status such as 404 is returned for the script to
    // inspect, just as `executeCommand` returns a non-zero exit code.
    if (!resp.ok()) throwIntoScript(dc, "httpRequest: " + resp.error().message());
    jsPushValue(
        dc,
        base::Json{{"StatusCode", resp->StatusCode}, {"Headers", base::JsonMap(resp->Headers)}, {"Body", resp->Body}});
    return 1;
  });
}

duk_ret_t hostExecuteCommand(duk_context* dc) {
  return hostCallback(dc, [dc](jsRunEnv& env) -> duk_ret_t {
    env.plugin->requirePermission(dc, "exec");
    CommandRequest req = mapToCommandRequest(requestArg(dc, "executeCommand"));
    auto res = env.plugin->host().ExecuteCommand(env.ctx, req);
    if (!res.ok()) throwIntoScript(dc, "executeCommand: " + res.error().message());
    jsPushValue(dc, base::Json{{"ExitCode", res->ExitCode}, {"Stdout", res->Stdout}, {"Stderr", res->Stderr}});
    return 1;
  });
}

}  // namespace

// Leaves the value stack as it found it: the global object and the new object are pushed, each
// function is consumed when stored, and storing `host` and the final pop remove the remaining two.
void jsPlugin::injectHostAPI(duk_context* dc) {
  struct hostFn {
    const char* name;
    duk_c_function fn;
  };
  static const hostFn fns[] = {
      {"readFile", hostReadFile},
      {"writeFile", hostWriteFile},
      {"readDir", hostReadDir},
      {"stat", hostStat},
      {"exists", hostExists},
      {"isProcessRunning", hostIsProcessRunning},
      {"resolveEnvPath", hostResolveEnvPath},
      {"joinPath", hostJoinPath},
      {"log", hostLog},
      {"getEnv", hostGetEnv},
      {"httpRequest", hostHTTPRequest},
      {"executeCommand", hostExecuteCommand},
  };
  duk_push_global_object(dc);
  duk_idx_t obj = duk_push_object(dc);
  for (const auto& f : fns) {
    // DUK_VARARGS keeps the stack top equal to the number of arguments really passed. argText,
    // requestArg and the optional mode of `writeFile` rely on that; a fixed count would pad
    // missing arguments with undefined.
    duk_push_c_function(dc, f.fn, DUK_VARARGS);
    duk_put_prop_string(dc, obj, f.name);
  }
  // The new object is on top, so -2 is the global object that receives it.
  duk_put_prop_string(dc, -2, "host");
  duk_pop(dc);
}

}  // namespace tarnel::plugin
