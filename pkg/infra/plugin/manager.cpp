// The plugin registry, its state file, detection and the dependency check.
// Source creation from a detected app is in manager_source.cpp.
#include "pkg/infra/plugin/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

#include "pkg/base/errno.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"
#include "pkg/infra/plugin/host_functions.h"
#include "pkg/infra/plugin/manager_internal.h"

namespace tarnel::plugin {

namespace {

// Writes the bytes to path and forces them to disk before reporting success, so saveState can
// rename the file into place knowing that its content is complete. An existing file is emptied
// first, which means a leftover temporary file is simply overwritten.
base::Status writeStateBytes(const std::string& path, const std::string& bytes) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The 0600
  // mode applies only when this call creates the file; an existing file keeps the mode it has.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open %s: %s", path, base::ErrnoText(errno));
  size_t off = 0;
  // write may take fewer bytes than asked, so off tracks what is already out and the loop goes on
  // from there. An interrupted call (EINTR) is repeated with off unchanged.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause of the failed write is kept first.
      int e = errno;
      ::close(fd);
      return base::Errorf("write %s: %s", path, base::ErrnoText(e));
    }
    off += static_cast<size_t>(n);
  }
  // Some write errors show up only at fsync or close, so both results count. Without the fsync, a
  // crash soon after the rename could leave the new name on a file with missing content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return base::Errorf("write %s: %s", path, base::ErrnoText(errno));
  return base::OkStatus();
}

// Reads one dot-separated piece as a signed decimal integer. An empty piece, a lone sign or any
// character that is no digit gives 0, so "3-beta" is 0 and not 3.
int64_t semverPiece(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return 0;
  int64_t v = 0;
  bool clamped = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    const int d = s[i] - '0';
    // Tests before multiplying, because signed overflow is undefined. With v at 922337203685477580
    // a digit 7 still fits and gives the int64 maximum, while an 8 sets clamped. The loop runs on
    // after that, so a later character that is no digit still turns the piece into 0.
    if (!clamped && v > (std::numeric_limits<int64_t>::max() - d) / 10) clamped = true;
    if (!clamped) v = v * 10 + d;
  }
  // Negating the maximum would give one more than the minimum, so a clamped negative piece returns
  // the minimum directly.
  if (clamped) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return neg ? -v : v;
}

// Splits at each dot and keeps empty pieces as 0: " v1..2 " is trimmed, loses its "v" and gives
// {1, 0, 2}. The result has at least one element, since an empty version gives {0}.
std::vector<int64_t> parseSemverParts(const std::string& version) {
  std::string_view v = base::TrimSpace(version);
  // Only a lower-case "v" is dropped. "V2" keeps its letter, is then no integer and counts as 0.
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    out.push_back(semverPiece(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

int compareSemver(const std::string& a, const std::string& b) {
  const auto pa = parseSemverParts(a);
  const auto pb = parseSemverParts(b);
  // Runs to the longer of the two lists and pads the shorter with zeros, so "1.2" equals "1.2.0".
  // The first difference decides: "1.10" against "1.9" gives 1 because 10 is greater than 9 as a
  // number.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0;
    const int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The steps depend on their order: loadState needs configsDir_, and the script loader needs host_,
// configsDir_ and the trust query. The folder itself is not created here but by the first
// saveState.
pluginManager::pluginManager(const std::string& dataDir, std::shared_ptr<source::Service> sourceSvc,
                             std::shared_ptr<repository::RepositoryRepo> repoRepo, ManagerOptions opts)
    : sourceSvc_(std::move(sourceSvc)), repoRepo_(std::move(repoRepo)), opts_(std::move(opts)) {
  configsDir_ = base::CleanPath(dataDir + "/plugin_configs");
  if (opts_.host) {
    host_ = opts_.host;
  } else {
    HostOptions ho;
    ho.dataDir = dataDir;
    host_ = NewHostFunctions(std::move(ho));
  }
  // Runs without any lock, which is fine because no other task has the manager yet and the loader
  // that hands out the trust query is built further down.
  loadState();
  JSRuntimeOptions js = opts_.js;
  // The query holds a weak pointer to the trust state instead of the manager, so a script that
  // outlives the manager gets "not trusted" rather than a dangling pointer. It takes only the
  // trust lock, so a script can ask while another task holds mu_.
  std::weak_ptr<trustState> weak = trust_;
  js.fullyTrusted = [weak](const std::string& id) {
    auto t = weak.lock();
    if (!t) return false;
    std::shared_lock<std::shared_mutex> lk(t->mu);
    auto it = t->full.find(id);
    return it != t->full.end() && it->second;
  };
  jsLoader_ = std::make_unique<JSPluginLoader>(host_, configsDir_, std::move(js), opts_.pluginsDir);
}

// Fills the three maps with whatever can be used. A missing file, bad JSON or a root that is no
// object leaves them empty, and a bad entry is skipped without losing its neighbours.
void pluginManager::loadState() {
  FILE* f = std::fopen((configsDir_ + "/plugin_state.json").c_str(), "rbe");
  if (f == nullptr) return;
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  auto doc = base::JsonParse(text);
  if (!doc.ok() || !doc->is_object()) return;
  // Copies the boolean members of one object into a map. A stored false is kept as such, which is
  // why readers test the value and not just whether the id is present.
  auto boolMap = [&](const char* key, std::map<std::string, bool>* out) {
    const base::Json* v = base::JsonFind(*doc, key);
    if (!v || !v->is_object()) return;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it.value().is_boolean()) (*out)[it.key()] = it.value().get<bool>();
    }
  };
  boolMap("disabled", &disabled_);
  boolMap("full_trust", &trust_->full);
  if (const base::Json* v = base::JsonFind(*doc, "configs"); v && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      // JsonGet reads a named member of an object, so each value is wrapped under "c" to convert
      // it. A value that does not convert to a StringMap is left out.
      base::Json holder = base::Json::object();
      holder["c"] = it.value();
      StringMap m;
      if (base::JsonGet(holder, "c", &m).ok()) configs_[it.key()] = std::move(m);
    }
  }
}

// Writes the whole state to a temporary file in the same folder and renames it over the old one,
// so a reader sees either the old file or the new one, never half of one. The write lock on mu_
// also keeps two saves from using the same temporary name at once.
base::Status pluginManager::saveState() {
  const std::string comp = "plugin-manager";
  // The folder is private; a failure to make it shows in the write below.
  ::mkdir(configsDir_.c_str(), 0700);
  ::chmod(configsDir_.c_str(), 0700);
  base::Json doc = base::Json::object();
  doc["disabled"] = base::JsonMap(disabled_);
  base::Json configs = base::Json::object();
  for (const auto& [id, m] : configs_) configs[id] = base::JsonMap(m);
  doc["configs"] = std::move(configs);
  {
    // Takes the trust lock itself, so a caller must have released it by now: a std::shared_mutex
    // may not be locked again by the thread that holds it.
    std::shared_lock<std::shared_mutex> lk(trust_->mu);
    doc["full_trust"] = base::JsonMap(trust_->full);
  }
  const std::string bytes = base::JsonEncodeIndent(doc, 2);
  const std::string path = configsDir_ + "/plugin_state.json";
  if (auto st = writeStateBytes(path + ".tmp", bytes); !st.ok()) {
    base::Log().Error("plugin manager save state write", {{"component", comp}, {"error", st.error()}});
    ::unlink((path + ".tmp").c_str());
    return base::Error::Wrap("save plugin state", st.error());
  }
  if (::rename((path + ".tmp").c_str(), path.c_str()) != 0) {
    auto err = base::Errorf("rename %s: %s", path + ".tmp", base::ErrnoText(errno));
    base::Log().Error("plugin manager save state rename", {{"component", comp}, {"error", err}});
    ::unlink((path + ".tmp").c_str());
    return base::Error::Wrap("save plugin state", err);
  }
  // Only a warning, since the new state is already in place. Returning an error here would make
  // the caller undo its change in memory while the file keeps it.
  if (::chmod(path.c_str(), 0600) != 0) {
    base::Log().Warn("plugin manager save state chmod",
                     {{"component", comp}, {"error", base::Errorf("chmod %s: %s", path, base::ErrnoText(errno))}});
  }
  return base::OkStatus();
}

// A null plugin is ignored. The disabled set, settings and trust are stored by id apart from the
// plugin, so a plugin registered later takes up what the state file says about its id.
void pluginManager::Register(std::shared_ptr<Plugin> p) {
  if (!p) return;
  // Info is asked before the lock is taken, and its copy serves the log line after p has been
  // moved into the map.
  const PluginInfo info = p->Info();
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    plugins_[info.ID] = std::move(p);
  }
  base::Log().Info("plugin registered",
                   {{"component", "plugin-manager"}, {"id", info.ID}, {"name", info.Name}, {"version", info.Version}});
}

// The map has no useful order, so the list is sorted by name. The comparison goes byte by byte:
// "Zeta" comes before "alpha", and plugins with equal names come in no fixed order. Info runs
// under the shared lock here, so it must not call back into the manager.
std::vector<PluginInfo> pluginManager::ListPlugins(const base::Context&) {
  std::vector<PluginInfo> out;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    for (const auto& [id, p] : plugins_) out.push_back(p->Info());
  }
  std::sort(out.begin(), out.end(), [](const PluginInfo& a, const PluginInfo& b) { return a.Name < b.Name; });
  return out;
}

// Returns null for an unknown id. The shared pointer keeps the plugin alive for the caller even if
// Register replaces it meanwhile.
std::shared_ptr<Plugin> pluginManager::GetPlugin(const base::Context&, const std::string& id) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = plugins_.find(id);
  return it == plugins_.end() ? nullptr : it->second;
}

// Runs Detect in a task of its own and waits for the first of three events: a result, the end of
// the caller's context, or the time limit. Nothing stops the plugin itself, so its task may go on
// long after this call has returned.
base::Result<std::vector<DetectedApp>> pluginManager::detectWithTimeout(const base::Context& ctx,
                                                                        const std::shared_ptr<Plugin>& p) {
  // The meeting point of the detecting task, the context callback and the waiting caller. The
  // first result put in stays; later ones are dropped.
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<std::vector<DetectedApp>>> result;
    bool ctxDone = false;
    void put(base::Result<std::vector<DetectedApp>> r) {
      std::lock_guard<std::mutex> lk(mu);
      if (!result) result = std::move(r);
      cv.notify_all();
    }
  };
  // Shared by the task and the callback, because either may touch the slot after this function has
  // returned. For the same reason the task captures p and host by value.
  auto s = std::make_shared<slot>();
  auto host = host_;
  // The task runs on until Detect returns; its result then lands in the
  // slot unread. Detect gets the caller's context unchanged.
  base::Go(
      base::Context::Background(), [p, host, ctx, s](const base::Context&) { s->put(p->Detect(ctx, *host)); },
      [s](const std::string& what) { s->put(base::Errorf("plugin detect panic: %s", what)); });
  // The flag is set under the slot's mutex, so the change cannot fall between the waiter's check
  // and its sleep and go unnoticed.
  base::DoneRegistration reg = ctx.OnDone([s] {
    std::lock_guard<std::mutex> lk(s->mu);
    s->ctxDone = true;
    s->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(s->mu);
  // wait_for returns the predicate's last value, so ended is false only when the time ran out with
  // neither a result nor a finished context.
  const bool ended = s->cv.wait_for(lk, opts_.detectTimeout, [&] { return s->result.has_value() || s->ctxDone; });
  // A result wins even if the context ended or the limit passed at the same moment.
  if (s->result) return std::move(*s->result);
  lk.unlock();
  if (ended) return ctx.Err().error();
  return base::Errorf("plugin %s detect timed out after %s", p->Info().ID, base::FormatDuration(opts_.detectTimeout));
}

// Asks the enabled plugins one after another, each with its own time limit: three that hang at the
// default 30 seconds take about 90. A failing plugin is logged and skipped, so the call itself
// succeeds, perhaps with an empty list. The apps follow the map's order, which is not fixed.
base::Result<std::vector<DetectedApp>> pluginManager::DetectAll(const base::Context& ctx) {
  std::vector<std::pair<std::string, std::shared_ptr<Plugin>>> enabled;
  {
    // The plugins are copied out under the lock and asked after it is released, so a slow Detect
    // does not hold up the registry.
    std::shared_lock<std::shared_mutex> lk(mu_);
    for (const auto& [id, p] : plugins_) {
      auto d = disabled_.find(id);
      if (d == disabled_.end() || !d->second) enabled.emplace_back(id, p);
    }
  }
  std::vector<DetectedApp> all;
  for (const auto& [id, p] : enabled) {
    auto apps = detectWithTimeout(ctx, p);
    if (!apps.ok()) {
      base::Log().Warn("plugin detect failed", {{"component", "plugin-manager"}, {"id", id}, {"error", apps.error()}});
      continue;
    }
    for (auto& a : *apps) all.push_back(std::move(a));
  }
  return all;
}

// The plugin and its disabled flag are read under one lock, so they belong to the same moment. An
// unknown id is reported as not found even if the state file lists it as disabled.
base::Result<std::vector<DetectedApp>> pluginManager::DetectByPlugin(const base::Context& ctx, const std::string& id) {
  std::shared_ptr<Plugin> p;
  bool disabled = false;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto it = plugins_.find(id);
    if (it != plugins_.end()) p = it->second;
    auto d = disabled_.find(id);
    disabled = d != disabled_.end() && d->second;
  }
  if (!p) return base::Errorf("plugin %q not found", id);
  if (disabled) return base::Errorf("plugin %q is disabled", id);
  return detectWithTimeout(ctx, p);
}

// Removes the entry instead of storing false, as a missing id already means enabled. The lock is
// held through the save, so no reader sees a change that is later undone.
base::Status pluginManager::EnablePlugin(const base::Context&, const std::string& id) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (plugins_.find(id) == plugins_.end()) return base::Errorf("plugin %q not found", id);
  auto before = disabled_;
  disabled_.erase(id);
  if (auto st = saveState(); !st.ok()) {
    disabled_ = std::move(before);
    return st;
  }
  base::Log().Info("plugin enabled", {{"component", "plugin-manager"}, {"id", id}});
  return base::OkStatus();
}

base::Status pluginManager::DisablePlugin(const base::Context&, const std::string& id) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  auto it = plugins_.find(id);
  if (it == plugins_.end()) return base::Errorf("plugin %q not found", id);
  // Looks at the plugin now registered under the id, so a builtin that was replaced by an ordinary
  // plugin can be disabled.
  if (it->second->Info().Builtin) return base::Errorf("cannot disable builtin plugin %q", id);
  auto before = disabled_;
  disabled_[id] = true;
  if (auto st = saveState(); !st.ok()) {
    disabled_ = std::move(before);
    return st;
  }
  base::Log().Info("plugin disabled", {{"component", "plugin-manager"}, {"id", id}});
  return base::OkStatus();
}

// An id that is not registered counts as enabled, since only the disabled set is looked at.
bool pluginManager::IsPluginEnabled(const std::string& id) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto d = disabled_.find(id);
  return d == disabled_.end() || !d->second;
}

StringMap pluginManager::GetPluginConfig(const std::string& id) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = configs_.find(id);
  return it == configs_.end() ? StringMap{} : it->second;
}

// Replaces all settings of the id rather than merging them. The id need not be registered, so
// settings can be stored before their plugin is loaded.
base::Status pluginManager::SetPluginConfig(const std::string& id, const StringMap& config) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  auto before = configs_;
  configs_[id] = config;
  if (auto st = saveState(); !st.ok()) {
    configs_ = std::move(before);
    return st;
  }
  return base::OkStatus();
}

// Holds mu_ throughout, as saveState requires, but the trust lock only around each change to the
// map. The order is mu_ first and the trust lock second; taking them the other way round elsewhere
// could deadlock.
base::Status pluginManager::SetPluginFullTrust(const base::Context&, const std::string& id, bool trusted) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  std::map<std::string, bool> before;
  {
    std::unique_lock<std::shared_mutex> tl(trust_->mu);
    before = trust_->full;
    if (trusted) {
      trust_->full[id] = true;
    } else {
      trust_->full.erase(id);
    }
  }
  if (auto st = saveState(); !st.ok()) {
    std::unique_lock<std::shared_mutex> tl(trust_->mu);
    trust_->full = std::move(before);
    return st;
  }
  base::Log().Info(trusted ? "plugin granted full trust" : "plugin full trust revoked",
                   {{"component", "plugin-manager"}, {"id", id}});
  return base::OkStatus();
}

bool pluginManager::IsPluginFullyTrusted(const std::string& id) {
  std::shared_lock<std::shared_mutex> lk(trust_->mu);
  auto it = trust_->full.find(id);
  return it != trust_->full.end() && it->second;
}

// A failed LoadAll registers nothing. Otherwise each plugin goes through Register and replaces one
// of the same id, while plugins that are not in the new list stay registered.
base::Status pluginManager::LoadJSPlugins(const base::Context& ctx) {
  auto loaded = jsLoader_->LoadAll(ctx);
  if (!loaded.ok()) return base::Errorf("load js plugins: %w", loaded.error());
  for (auto& p : *loaded) Register(std::move(p));
  return base::OkStatus();
}

// Reports problems without acting on them, and includes optional dependencies with Required set to
// false. A missing plugin and one that is too old give different messages; the order of the
// entries is not fixed.
std::vector<DependencyError> pluginManager::ValidateDependencies(const base::Context&) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  std::vector<DependencyError> out;
  for (const auto& [id, p] : plugins_) {
    const PluginInfo info = p->Info();
    for (const auto& dep : info.Dependencies) {
      auto found = plugins_.find(dep.PluginID);
      if (found == plugins_.end()) {
        out.push_back(DependencyError{.PluginID = info.ID,
                                      .DependsOn = dep.PluginID,
                                      .Required = dep.Required,
                                      .Message = base::Format("dependency %q not found", dep.PluginID)});
        continue;
      }
      // Without a minimum, being registered is enough.
      if (dep.MinVersion.empty()) continue;
      const std::string have = found->second->Info().Version;
      // With "1.9.9" installed, a minimum of "2.0" is reported because 1 is less than 2, while
      // "v1.9" passes because the missing third piece counts as 0 and 9 is greater.
      if (compareSemver(have, dep.MinVersion) < 0) {
        out.push_back(DependencyError{.PluginID = info.ID,
                                      .DependsOn = dep.PluginID,
                                      .MinVersion = dep.MinVersion,
                                      .FoundVersion = have,
                                      .Required = dep.Required,
                                      .Message = base::Format("dependency %q requires version >= %s, found %s",
                                                              dep.PluginID, dep.MinVersion, have)});
      }
    }
  }
  return out;
}

std::shared_ptr<PluginManager> NewPluginManager(const std::string& dataDir, std::shared_ptr<source::Service> sourceSvc,
                                                std::shared_ptr<repository::RepositoryRepo> repoRepo,
                                                ManagerOptions opts) {
  return std::make_shared<pluginManager>(dataDir, std::move(sourceSvc), std::move(repoRepo), std::move(opts));
}

}  // namespace tarnel::plugin
