// The JavaScript plugin runner: every call runs the whole script anew in a
// fresh Duktape heap, capped in memory, on a task of its own, interrupted
// at the time limit or when the caller's context ends. Globals the script
// sets die with the heap; the only globals are the standard built-ins and
// `host` (the interpreter's own `Duktape` and `CBOR` objects are removed).
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "duktape.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/infra/plugin/duktape/duk_heap_guard.h"
#include "pkg/infra/plugin/js_plugin_internal.h"

namespace tarnel::plugin {

namespace {

// The root is at depth 0, so the first value this check refuses is one at depth 65. It also ends
// the export of an object that contains itself.
constexpr int kMaxExportDepth = 64;
// The most values one export makes: a sparse array may claim a length of
// 2^32 - 1 with nothing stored, which would otherwise be exported one null
// at a time, outside the heap's cap and beyond the run's time limit.
constexpr size_t kMaxExportValues = size_t(1) << 22;

// The text of the value at idx, never throwing.
std::string jsErrorText(duk_context* dc, duk_idx_t idx) {
  // The coercion replaces the value on the stack, and an error thrown meanwhile becomes text as
  // well. The characters belong to the heap, so they are copied before it can be destroyed.
  const char* s = duk_safe_to_string(dc, idx);
  return s ? s : "error";
}

// Copies the value at idx into Json by recursion and leaves the stack as it was. The counter is
// shared by the whole export, so many small arrays reach the same limit as one large one. The
// limits raise Duktape errors and getters may throw, so this needs a protected call around it, as
// runCallBody has.
base::Json exportAt(duk_context* dc, duk_idx_t idx, int depth, size_t* values) {
  idx = duk_normalize_index(dc, idx);
  if (depth > kMaxExportDepth) (void)duk_range_error(dc, "value nested too deeply to export");
  if (++*values > kMaxExportValues) (void)duk_range_error(dc, "value too large to export");
  switch (duk_get_type(dc, idx)) {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NULL:
    case DUK_TYPE_NONE: return nullptr;
    case DUK_TYPE_BOOLEAN: return static_cast<bool>(duk_get_boolean(dc, idx));
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(dc, idx);
      // Script numbers are doubles, so whole ones are made integers again: 3 exports as an
      // integer, while 1.5, NaN and 1e300 stay floating point. The bounds lie just inside int64
      // (about 9.22e18), as casting a double from outside it is undefined.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
      return d;
    }
    case DUK_TYPE_STRING: {
      duk_size_t n = 0;
      const char* s = duk_get_lstring(dc, idx, &n);
      return std::string(s, n);
    }
    default: break;
  }
  // Functions are objects too, and would otherwise be exported as their enumerable properties.
  if (duk_is_function(dc, idx) || !duk_is_object(dc, idx)) return nullptr;
  if (duk_is_array(dc, idx)) {
    base::Json a = base::Json::array();
    const duk_size_t n = duk_get_length(dc, idx);
    // Checked before the loop because a length needs no stored elements: one of 4294967295 is
    // refused here without any element being read.
    if (n > kMaxExportValues) (void)duk_range_error(dc, "value too large to export");
    for (duk_size_t i = 0; i < n; ++i) {
      duk_get_prop_index(dc, idx, static_cast<duk_uarridx_t>(i));
      a.push_back(exportAt(dc, -1, depth + 1, values));
      duk_pop(dc);
    }
    return a;
  }
  base::Json o = base::Json::object();
  duk_enum(dc, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
  while (duk_next(dc, -1, 1)) {
    std::string key = duk_to_string(dc, -2);
    // Popping key and value afterwards puts the enumerator back on top, where duk_next at -1
    // expects it.
    o[key] = exportAt(dc, -1, depth + 1, values);
    duk_pop_2(dc);
  }
  duk_pop(dc);
  return o;
}

std::string durationText(base::Duration d) { return base::FormatDuration(d); }

// One call's heap and the hand-over of its result.
struct jsCallState {
  DukHeapGuard guard;
  jsRunEnv env;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ctxDone = false;
  bool timedOut = false;
  std::optional<base::Result<base::Json>> result;

  // The first outcome wins, so a late panic report cannot overwrite a result the caller may
  // already be moving out.
  void finish(base::Result<base::Json> r) {
    std::lock_guard<std::mutex> lk(mu);
    if (done) return;
    result = std::move(r);
    done = true;
    cv.notify_all();
  }
};

// Carries one call through the single untyped pointer of duk_safe_call. entry and args are
// borrowed and must outlive the call; err and result bring the outcome back. A null result means
// no value or no such entry point.
struct runCallArgs {
  jsPlugin* plugin;
  const std::string* entry;
  const std::vector<base::Json>* args;
  std::optional<base::Error> err;
  base::Json result;
};

}  // namespace

// Leaves exactly one new value on the stack, however deeply v is nested; runCallBody relies on
// this when it passes the number of arguments.
void jsPushValue(duk_context* dc, const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::boolean: duk_push_boolean(dc, v.get<bool>()); return;
    // Integers beyond 2^53 lose precision as doubles: 9007199254740993 arrives as
    // 9007199254740992.
    case base::Json::value_t::number_integer: duk_push_number(dc, static_cast<double>(v.get<int64_t>())); return;
    case base::Json::value_t::number_unsigned: duk_push_number(dc, static_cast<double>(v.get<uint64_t>())); return;
    case base::Json::value_t::number_float: duk_push_number(dc, v.get<double>()); return;
    case base::Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      duk_push_lstring(dc, s.data(), s.size());
      return;
    }
    case base::Json::value_t::array: {
      duk_idx_t arr = duk_push_array(dc);
      duk_uarridx_t i = 0;
      for (const auto& e : v) {
        jsPushValue(dc, e);
        duk_put_prop_index(dc, arr, i++);
      }
      return;
    }
    case base::Json::value_t::object: {
      duk_idx_t obj = duk_push_object(dc);
      for (auto it = v.begin(); it != v.end(); ++it) {
        jsPushValue(dc, it.value());
        duk_put_prop_lstring(dc, obj, it.key().data(), it.key().size());
      }
      return;
    }
    default: duk_push_null(dc); return;
  }
}

base::Json jsExportValue(duk_context* dc, int idx) {
  size_t values = 0;
  return exportAt(dc, idx, 0, &values);
}

std::string jsExportedTypeName(const base::Json& v) {
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number_float()) return "float64";
  if (v.is_number()) return "int64";
  if (v.is_array()) return "[]interface {}";
  return "<nil>";
}

// Scripts read the names written here (ConfigPaths, not config_paths), though the apps they return
// use snake-case keys. A renamed key raises no error in a script: the property is just undefined.
base::Json scriptForm(const DetectedApp& app) {
  base::Json cats = base::Json::array();
  for (const auto& c : app.Categories) {
    cats.push_back(base::Json{{"ID", c.ID},
                              {"Name", c.Name},
                              {"NameEn", c.NameEn},
                              {"Description", c.Description},
                              {"DescriptionEn", c.DescriptionEn},
                              {"DefaultOn", c.DefaultOn},
                              {"EstimatedMB", c.EstimatedMB},
                              {"Paths", c.Paths}});
  }
  return base::Json{{"PluginID", app.PluginID},
                    {"Name", app.Name},
                    {"NameEn", app.NameEn},
                    {"InstallPath", app.InstallPath},
                    {"RootPath", app.RootPath},
                    {"ConfigPaths", app.ConfigPaths},
                    {"ExcludePatterns", app.ExcludePatterns},
                    {"Version", app.Version},
                    {"Metadata", base::JsonMap(app.Metadata)},
                    {"Categories", std::move(cats)},
                    {"ScheduleHint", app.ScheduleHint},
                    {"WatchHint", app.WatchHint},
                    {"RepoPaths", app.RepoPaths}};
}

base::Json scriptForm(const BackupResult& r) {
  return base::Json{{"PluginID", r.PluginID},
                    {"AppName", r.AppName},
                    {"FileCount", r.FileCount},
                    {"TotalBytes", r.TotalBytes},
                    {"Metadata", base::JsonMap(r.Metadata)}};
}

base::Json scriptForm(const RestoreOptions& o) {
  return base::Json{{"TargetPath", o.TargetPath},
                    {"Categories", o.Categories},
                    {"Password", o.Password},
                    {"Extra", base::JsonMap(o.Extra)}};
}

namespace {

// The steps of one run, inside a protected call: an error of the heap
// itself (an allocation that fails while arguments are pushed or a result
// is exported) ends it as an error of the entry point.
duk_ret_t runCallBody(duk_context* dc, void* udata) {
  auto* rc = static_cast<runCallArgs*>(udata);
  jsPlugin* p = rc->plugin;
  const std::string& id = p->manifest().ID;
  const std::string& entry = *rc->entry;
  p->injectHostAPI(dc);
  duk_push_string(dc, "");
  // Either step leaves its error on top, and a failed compile skips the call, so one branch
  // reports both. The script runs without a this value, which non-strict code sees as the global
  // object; so this['export'] sets the global looked up below, export itself being a reserved
  // word.
  if (duk_pcompile_lstring_filename(dc, 0, p->scriptText().data(), p->scriptText().size()) != 0 ||
      duk_pcall(dc, 0) != 0) {
    rc->err = base::Errorf("js plugin %s run script: %s", id, jsErrorText(dc, -1));
    return 0;
  }
  duk_pop(dc);
  if (!duk_get_global_string(dc, "export") || !duk_is_function(dc, -1)) {
    rc->err = base::Errorf("js plugin %s: missing export() function", id);
    return 0;
  }
  if (duk_pcall(dc, 0) != 0) {
    rc->err = base::Errorf("js plugin %s export: %s", id, jsErrorText(dc, -1));
    return 0;
  }
  if (duk_is_null_or_undefined(dc, -1)) {
    rc->err = base::Errorf("js plugin %s: export() returned nil", id);
    return 0;
  }
  // Boxes a primitive so that a property can be looked up on it: a returned 7 becomes a Number
  // object without the entry point, and the call ends with no value.
  duk_to_object(dc, -1);
  duk_get_prop_lstring(dc, -1, entry.data(), entry.size());
  // A missing entry point is no error, so a plugin may implement just some hooks. A null one is
  // not undefined and fails below.
  if (duk_is_undefined(dc, -1)) return 0;
  if (!duk_is_function(dc, -1)) {
    rc->err = base::Errorf("js plugin %s: %s is not a function", id, entry);
    return 0;
  }
  // This is the this value, which sits between function and arguments. The entry point does not
  // get the object export() returned as its this.
  duk_push_undefined(dc);
  for (const auto& a : *rc->args) jsPushValue(dc, a);
  if (duk_pcall_method(dc, static_cast<duk_idx_t>(rc->args->size())) != 0) {
    rc->err = base::Errorf("js plugin %s %s: %s", id, entry, jsErrorText(dc, -1));
    return 0;
  }
  if (!duk_is_null_or_undefined(dc, -1)) rc->result = jsExportValue(dc, -1);
  return 0;
}

// Runs one call on a new heap owned by this task; the heap is destroyed
// here unless the interpreter reported a fatal error (it is then left
// alone: it is no longer safe to touch).
base::Result<base::Json> runOnFreshHeap(jsPlugin* p, jsCallState* st, const std::string& entry,
                                        const std::vector<base::Json>& args) {
  const std::string& id = p->manifest().ID;
  // Set before the heap is created, since its allocator callbacks receive the guard from the first
  // allocation on.
  st->guard.env = &st->env;
  duk_context* dc = jsNewSandboxHeap(&st->guard);
  if (dc == nullptr) return base::Errorf("js plugin %s %s: cannot create the interpreter", id, entry);
  base::Result<base::Json> out = p->runJSFunc(dc, entry, args);
  duk_destroy_heap(dc);
  return out;
}

}  // namespace

duk_context* jsNewSandboxHeap(DukHeapGuard* guard) {
  duk_context* dc = duk_create_heap(DukGuardedAlloc, DukGuardedRealloc, DukGuardedFree, guard, tarnel_duk_fatal_throw);
  if (dc == nullptr) return nullptr;
  // Only `host` and the standard built-ins stay global.
  duk_push_global_object(dc);
  duk_del_prop_string(dc, -1, "Duktape");
  duk_del_prop_string(dc, -1, "CBOR");
  duk_pop(dc);
  return dc;
}

base::Result<base::Json> jsPlugin::runJSFunc(duk_context* dc, const std::string& entry,
                                             const std::vector<base::Json>& args) {
  runCallArgs rc{this, &entry, &args, std::nullopt, nullptr};
  // On failure the one return value asked for is the error, which jsErrorText reads from the top.
  // Errors that runCallBody caught itself come back in rc.err while this call still reports
  // success.
  if (duk_safe_call(dc, runCallBody, &rc, 0, 1) != DUK_EXEC_SUCCESS) {
    return base::Errorf("js plugin %s %s: %s", manifest_.ID, entry, jsErrorText(dc, -1));
  }
  if (rc.err) return *rc.err;
  return rc.result;
}

// Runs the script on a task and waits for the result, the end of ctx or the time limit. The last
// two differ: when ctx ends, the call returns at once and leaves the task to stop by itself,
// whereas after the limit it keeps waiting until the run has ended.
base::Result<base::Json> jsPlugin::callJSFunc(const base::Context& ctx, const std::string& entry,
                                              const std::vector<base::Json>& args) {
  if (ctx.Done()) return ctx.Err().error();
  // Shared with the task and the callback below, because the task can outlive a cancelled call.
  // For the same reason the task holds self and its own copies of entry and args.
  auto st = std::make_shared<jsCallState>();
  st->guard.cap = opts_.heapCap;
  st->env.plugin = this;
  st->env.ctx = ctx;
  auto self = shared_from_this();
  const std::string id = manifest_.ID;
  base::Go(
      base::Context::Background(),
      [self, st, entry, args](const base::Context&) { st->finish(runOnFreshHeap(self.get(), st.get(), entry, args)); },
      [st, id, entry](const std::string& what) {
        st->finish(base::Errorf("js plugin %s %s panic: %s", id, entry, what));
      });

  // Registered before mu is locked below: the callback takes mu itself and would block if it ran
  // during the registration with mu held.
  base::DoneRegistration reg = ctx.OnDone([st] {
    std::lock_guard<std::mutex> lk(st->mu);
    st->ctxDone = true;
    st->cv.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + opts_.callTimeout;
  std::unique_lock<std::mutex> lk(st->mu);
  while (!st->done) {
    if (st->ctxDone) {
      // The run stops at its next step; its result is dropped.
      st->guard.stop = true;
      lk.unlock();
      return ctx.Err().error();
    }
    if (st->timedOut) {
      // stop is already set. Waiting with the passed deadline again would return at once each time
      // and spin.
      st->cv.wait(lk);
    } else if (st->cv.wait_until(lk, deadline) == std::cv_status::timeout && !st->done) {
      st->timedOut = true;
      st->guard.stop = true;
    }
  }
  base::Result<base::Json> r = std::move(*st->result);
  const bool timedOut = st->timedOut;
  lk.unlock();
  // A run that still succeeds after the limit keeps its result. A failed one reports the limit
  // instead of the interpreter's own error text.
  if (timedOut && !r.ok()) {
    return base::Errorf("js plugin %s %s: timed out after %s", id, entry, durationText(opts_.callTimeout));
  }
  return r;
}

base::Result<std::vector<DetectedApp>> jsPlugin::Detect(const base::Context& ctx, HostFunctions&) {
  base::Json v = BASE_TRY(callJSFunc(ctx, "detect", {}));
  std::vector<DetectedApp> apps;
  if (v.is_null()) return apps;
  if (!v.is_array()) return base::Errorf("js plugin detect: expected array, got %s", jsExportedTypeName(v));
  for (const auto& e : v) {
    DetectedApp app;
    base::Status st;
    // A null entry skips the parsing with st still ok, so it yields an app whose fields are at
    // their defaults except PluginID.
    if (!e.is_null()) st = FromJson(e, &app);
    if (!st.ok()) {
      base::Log().Warn("js plugin detect: invalid app entry",
                       {{"component", "js-plugin"},
                        {"plugin_id", manifest_.ID},
                        {"error", base::Error::Wrap("unmarshal detected app", st.error())}});
      continue;
    }
    // Replaces whatever id the script gave, so the app belongs to the plugin that found it.
    app.PluginID = manifest_.ID;
    apps.push_back(std::move(app));
  }
  return apps;
}

// A hook that fails, times out or returns no object does not hold the backup back: the default is
// to proceed. A field counts when it has the right type, so { proceed: 'no' } still proceeds while
// { proceed: false } refuses.
base::Result<BackupDecision> jsPlugin::BeforeBackup(const base::Context& ctx, HostFunctions&, const DetectedApp& app) {
  BackupDecision d{true, ""};
  auto v = callJSFunc(ctx, "beforeBackup", {scriptForm(app)});
  if (!v.ok() || !v->is_object()) return d;
  if (auto it = v->find("proceed"); it != v->end() && it->is_boolean()) d.Proceed = it->get<bool>();
  if (auto it = v->find("message"); it != v->end() && it->is_string()) d.Message = it->get<std::string>();
  return d;
}

// The script's return value is ignored; throwing is how it reports a failure. Without an
// afterBackup function the call yields null and the status is ok.
base::Status jsPlugin::AfterBackup(const base::Context& ctx, HostFunctions&, const DetectedApp& app,
                                   const BackupResult& result) {
  auto v = callJSFunc(ctx, "afterBackup", {scriptForm(app), scriptForm(result)});
  if (!v.ok()) return v.error();
  return base::OkStatus();
}

base::Status jsPlugin::Restore(const base::Context& ctx, HostFunctions&, const DetectedApp& app,
                               const RestoreOptions& opts) {
  auto v = callJSFunc(ctx, "restore", {scriptForm(app), scriptForm(opts)});
  if (!v.ok()) return v.error();
  return base::OkStatus();
}

}  // namespace tarnel::plugin
