// The watch service's registration walk, event loop, debounce timers and
// refresh.
#include "pkg/infra/services/schedule/watch_service.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "ombrel-core/simple/exclude.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/domain/pathutil/pathutil.h"

namespace tarnel::services {

namespace {

// Turns file changes below watched sources into one backup per burst of changes. Start creates a
// watcher, registers the directories of the watched sources and runs watchLoop, which passes each
// event to handleEvent; that finds the source and re-arms its timer, and a timer that runs out
// calls trigger to start the backup. RefreshWatches swaps the watcher and starts another loop, as
// the old loop ends when its event channel closes. mu_ guards the watcher, the timers, the pending
// counts and the backup service pointer.
constexpr int kDefaultDebounceMs = 5000;

// Directory names never watched, nor anything below them.
constexpr const char* kWatchSkipDirs[] = {"node_modules", ".git",    ".svn",   ".hg",   "__pycache__", ".cache",
                                          ".next",        ".nuxt",   "dist",   "build", "out",         ".gradle",
                                          ".idea",        ".vscode", "vendor", ".tox",  ".venv",       "venv"};

base::Logger watchLog() { return base::Log().With({{"component", "watch"}}); }

bool skippedName(const std::string& name) {
  return std::any_of(std::begin(kWatchSkipDirs), std::end(kWatchSkipDirs), [&](const char* s) { return name == s; });
}

// Enabled alone is not enough: a source in another watch mode is neither registered nor put in the
// path map.
bool isWatched(const source::Source& s) { return s.Enabled && s.WatchMode == source::kWatchAuto; }

// The sub-directories of dir in name order; nullopt when it cannot be
// listed. Links are not directories here.
std::optional<std::vector<std::string>> subdirs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat does not follow links, so a link to a parent directory cannot send the walk round in
    // circles. An entry that vanished since it was read is passed over.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) out.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

WatchService::WatchService(std::shared_ptr<source::SourceRepo> sources, std::shared_ptr<event::Bus> events,
                           std::shared_ptr<backup::Service> backups, std::shared_ptr<base::Clock> clock,
                           FsWatcherFactory factory)
    : sourceRepo_(std::move(sources)),
      events_(std::move(events)),
      clock_(std::move(clock)),
      factory_(factory ? std::move(factory) : FsWatcherFactory(platform::NewFsWatcher)),
      backupSvc_(std::move(backups)) {}

std::shared_ptr<WatchService> NewWatchService(std::shared_ptr<source::SourceRepo> sources,
                                              std::shared_ptr<event::Bus> events,
                                              std::shared_ptr<backup::Service> backups,
                                              std::shared_ptr<base::Clock> clock, FsWatcherFactory factory) {
  return std::make_shared<WatchService>(std::move(sources), std::move(events), std::move(backups), std::move(clock),
                                        std::move(factory));
}

void WatchService::SetBackupService(std::shared_ptr<backup::Service> svc) {
  std::lock_guard lk(mu_);
  backupSvc_ = std::move(svc);
}

// Returns 0 for an empty, malformed or non-object config and for a missing value; handleEvent
// replaces 0 and negative values with the default. {"debounce_ms": 1500} gives 1500.
int WatchService::parseWatchConfig(const std::string& schedule_config) {
  if (schedule_config.empty()) return 0;
  auto j = base::JsonParse(schedule_config);
  if (!j.ok() || !j->is_object()) return 0;
  int ms = 0;
  if (!base::JsonGet(*j, "debounce_ms", &ms).ok()) return 0;
  return ms;
}

// Hands out a shared pointer, so a caller can go on using its watcher after RefreshWatches or Stop
// has replaced the member.
std::shared_ptr<platform::FsWatcher> WatchService::currentWatcher() {
  std::lock_guard lk(mu_);
  return watcher_;
}

base::Status WatchService::Start(const base::Context& ctx) {
  base::Context lctx = base::Context::Background();
  {
    std::lock_guard lk(mu_);
    if (running_) return base::OkStatus();
    // Created before running_ is set, so a failure leaves the service stopped and Start can be
    // tried again.
    auto w = factory_();
    if (!w.ok()) return base::Error::Wrap("create fs watcher", w.error());
    watcher_ = *w;
    running_ = true;
    auto [c, cancel] = base::WithCancel(ctx);
    lctx = c;
    cancel_ = cancel;
  }
  // Done after mu_ is released, because addWatchSources takes it again through currentWatcher.
  int n = addWatchSources(lctx);
  watchLog().Info("watch service started", {{"watch_sources", n}});
  base::Go(lctx, [self = shared_from_this()](const base::Context& c) { self->watchLoop(c); });
  return base::OkStatus();
}

// Returns how many watched sources were tried, including those whose root could not be added. A
// failed listing is logged and gives 0, and Start carries on.
int WatchService::addWatchSources(const base::Context& ctx) {
  auto list = sourceRepo_->ListEnabled(ctx);
  if (!list.ok()) {
    watchLog().Error("watch list sources failed", {{"error", list.error()}});
    return 0;
  }
  auto w = currentWatcher();
  if (!w) return 0;
  int n = 0;
  for (const auto& s : *list) {
    if (!isWatched(s)) continue;
    addWatchRecursive(*w, s.Path, s.ID, s.Name, s.ExcludePatterns);
    watchLog().Debug("watch add source", {{"source", s.Name}, {"id", s.ID}, {"path", s.Path}});
    ++n;
  }
  return n;
}

// Registers the root and then each directory below it that is not skipped. A root that fails is
// reported as a progress warning and ends the work for this source, while a failing sub-directory
// is ignored and the walk goes on. Skip names are tested on children only, so a source whose own
// path ends in "build" is still watched.
void WatchService::addWatchRecursive(platform::FsWatcher& w, const std::string& path, int64_t id,
                                     const std::string& name, const std::vector<std::string>& excludes) {
  const std::string root = pathutil::Clean(path);
  if (auto st = w.Add(root); !st.ok()) {
    backup::BackupProgress warn;
    warn.SourceID = id;
    warn.SourceName = name;
    warn.Phase = "scanning";
    warn.Warning = base::Format("watch directory failed: %v", st.error());
    if (events_) events_->Publish(event::kBackupProgress, warn);
    watchLog().Warn("watch add root failed", {{"source_id", id}, {"path", root}, {"error", st.error()}});
    return;
  }
  watchLog().Debug("watch add root ok", {{"source_id", id}, {"path", root}});
  auto split = ombrel::simple::SplitExcludePatterns(excludes);
  // Depth first, each directory before its contents, in name order.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& rel) {
    auto children = subdirs(dir);
    if (!children) return;
    for (const auto& child : *children) {
      // Exclude patterns are tested on the path relative to the source root: below /data, the
      // directory /data/photos/raw is tested as "photos/raw".
      std::string childRel = rel.empty() ? child : rel + "/" + child;
      // Skipping here also leaves out the whole subtree, as the walk does not go down into it.
      if (skippedName(child)) continue;
      if (ombrel::simple::ShouldSkipDir(childRel, split.positives, split.negations)) continue;
      // A root of "/" already ends in a slash, so the child becomes "/srv" and not "//srv".
      std::string full = dir == "/" ? "/" + child : dir + "/" + child;
      (void)w.Add(full);
      walk(full, childRel);
    }
  };
  walk(root, "");
}

// nullopt means the sources could not be read, which is different from an empty map with nothing
// to watch. Keys are cleaned because handleEvent compares cleaned paths.
std::optional<std::map<std::string, int64_t>> WatchService::buildSourcePathMap(const base::Context& ctx) {
  auto list = sourceRepo_->ListEnabled(ctx);
  if (!list.ok()) return std::nullopt;
  std::map<std::string, int64_t> out;
  for (const auto& s : *list) {
    if (isWatched(s)) out[pathutil::Clean(s.Path)] = s.ID;
  }
  return out;
}

// Works on the watcher current at its start and keeps it until the end, so after a refresh the old
// loop does not read the new watcher's events. It ends when its context is cancelled or the event
// channel closes.
void WatchService::watchLoop(const base::Context& ctx) {
  auto w = currentWatcher();
  if (!w) {
    watchLog().Warn("watch loop: watcher is nil, exiting");
    return;
  }
  // Read once for the life of the loop. handleEvent reads the sources again when a path is not
  // found in it.
  auto paths = buildSourcePathMap(ctx);
  watchLog().Debug("watch loop started", {{"source_map_entries", static_cast<int64_t>(paths ? paths->size() : 0)}});
  // The error stream is read beside the events; it closes with them.
  auto errors = w->Errors();
  base::Go(ctx, [errors](const base::Context& c) {
    while (auto err = errors->Receive(c)) watchLog().Warn("watch loop: watcher error", {{"error", *err}});
    if (errors->Closed()) watchLog().Debug("watch loop: error channel closed");
  });
  auto events = w->Events();
  for (;;) {
    auto ev = events->Receive(ctx);
    if (!ev) {
      if (ctx.Done()) {
        watchLog().Debug("watch loop: context done");
      } else {
        watchLog().Debug("watch loop: events channel closed");
      }
      return;
    }
    handleEvent(ctx, *ev, paths);
  }
}

namespace {

// A path belongs to a root if it is the root or lies below it. The added slash keeps neighbours
// apart: /data becomes "/data/", which /data/a starts with and /database/a does not. A root of "/"
// is used as it is, since "//" would match nothing.
std::optional<int64_t> matchSource(const std::map<std::string, int64_t>& paths, const std::string& changed) {
  for (const auto& [root, id] : paths) {
    if (changed == root) return id;
    std::string prefix = pathutil::HasSuffix(root, "/") ? root : root + "/";
    if (pathutil::HasPrefix(changed, prefix)) return id;
  }
  return std::nullopt;
}

}  // namespace

// Counts the event for its source, announces it and restarts the source's timer. With 5000 ms,
// events at 0 s, 3 s and 4 s lead to one backup at 9 s, with the count having reached 3.
void WatchService::handleEvent(const base::Context& ctx, const platform::FsEvent& ev,
                               const std::optional<std::map<std::string, int64_t>>& paths) {
  using platform::FsOp;
  if (!(ev.ops & (platform::kFsCreate | platform::kFsWrite | platform::kFsRemove | platform::kFsRename))) return;
  if (ev.ops & platform::kFsCreate) {
    struct stat st {};
    // Directories are registered one by one, so a new one needs a watch of its own for changes
    // inside it. lstat leaves out links, as the walk does.
    if (::lstat(ev.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (auto w = currentWatcher()) (void)w->Add(ev.path);
    }
  }
  const std::string changed = pathutil::Clean(ev.path);
  std::optional<int64_t> id;
  if (paths) id = matchSource(*paths, changed);
  if (!id) {
    // The loop's map may be older than the source, so a miss is checked against a fresh one. The
    // fresh map serves this event only.
    if (auto fresh = buildSourcePathMap(ctx)) id = matchSource(*fresh, changed);
  }
  const std::string op = platform::FsOpString(ev.ops);
  if (!id) {
    watchLog().Debug("watch event: no source matched", {{"path", ev.path}, {"op", op}});
    return;
  }
  watchLog().Debug("watch event detected", {{"source_id", *id}, {"path", ev.path}, {"op", op}});

  // Held to the end, so that counting, cancelling the old timer and arming the new one are a
  // single step to trigger, Stop and GetStatus.
  std::lock_guard lk(mu_);
  if (!backupSvc_) return;
  int count = ++pendingCounts_[*id];
  lastEventPaths_[*id] = ev.path;
  auto readSource = [&]() -> std::optional<source::Source> {
    auto s = sourceRepo_->GetByID(ctx, *id);
    if (!s.ok() || !*s) return std::nullopt;
    return **s;
  };
  if (events_) {
    auto s = readSource();
    events_->Publish(event::kWatchChanged, event::WatchChangeEvent{*id, s ? s->Name : "", count, ev.path});
  }
  if (auto it = debounceTimers_.find(*id); it != debounceTimers_.end()) {
    // The quiet time starts over with each event, so the earlier timer must not fire.
    it->second.cancel();
    debounceTimers_.erase(it);
  }
  auto s = readSource();
  // A source deleted or disabled since the map was read gets no new timer, and its old one is
  // already cancelled.
  if (!s || !s->Enabled) return;
  int debounce = parseWatchConfig(s->ScheduleConfig);
  if (debounce <= 0) debounce = kDefaultDebounceMs;
  auto [tctx, cancel] = base::WithCancel(base::Context::Background());
  // Tells this timer from earlier ones of the same source, since cancelling may come too late for
  // one that has just woken.
  uint64_t serial = ++timerSerial_;
  debounceTimers_[*id] = {serial, cancel};
  int64_t sid = *id;
  // Two contexts are in play: c belongs to the timer and ends the sleep when cancelled, while ctx
  // comes from the loop and is the one the backup runs under. Holding self keeps the service alive
  // while the timer waits.
  base::Go(tctx, [self = shared_from_this(), ctx, sid, debounce, serial](const base::Context& c) {
    if (!self->clock_->Sleep(c, std::chrono::milliseconds(debounce))) return;
    self->trigger(ctx, sid, debounce, serial);
  });
}

// Runs when a timer has slept its full time. If timer 1 wakes just as an event arms timer 2, it
// finds serial 2 in the map and returns, leaving the backup to timer 2.
void WatchService::trigger(const base::Context& ctx, int64_t id, int debounce_ms, uint64_t serial) {
  std::shared_ptr<backup::Service> backups;
  {
    std::lock_guard lk(mu_);
    auto it = debounceTimers_.find(id);
    // Re-armed or stopped since this timer was armed: not ours to fire.
    if (it == debounceTimers_.end() || it->second.serial != serial) return;
    // The burst is settled before the backup starts, so changes made while it runs count from 1
    // again and arm a timer of their own.
    debounceTimers_.erase(it);
    pendingCounts_.erase(id);
    lastEventPaths_.erase(id);
    // Copied out so that the backup runs without mu_; otherwise events and GetStatus would wait
    // until it was over.
    backups = backupSvc_;
  }
  watchLog().Info("watch trigger backup", {{"source_id", id}, {"debounce_ms", debounce_ms}});
  if (!backups) return;
  if (auto st = backups->BackupSource(ctx, id, "watch"); !st.ok()) {
    watchLog().Debug("watch trigger backup skipped", {{"source_id", id}, {"error", st.error()}});
  }
}

// Replaces the watcher and registers the watched sources afresh, for use after sources have
// changed. Without a watcher, because the service was not started or has been stopped, it does
// nothing. Timers already armed are left to run.
void WatchService::RefreshWatches(const base::Context& ctx) {
  auto old = currentWatcher();
  if (!old) {
    watchLog().Debug("watch refresh skipped: no watcher");
    return;
  }
  watchLog().Debug("watch refresh: closing old watcher");
  // Closing ends the old event channel, which makes the loop reading it return.
  old->Close();
  auto fresh = factory_();
  if (!fresh.ok()) {
    watchLog().Error("watch refresh: create watcher failed", {{"error", fresh.error()}});
    return;
  }
  {
    std::lock_guard lk(mu_);
    // Stopped while the old one closed: stay stopped.
    if (!watcher_) {
      (*fresh)->Close();
      return;
    }
    watcher_ = *fresh;
  }
  auto list = sourceRepo_->ListEnabled(ctx);
  if (!list.ok()) {
    watchLog().Error("watch refresh: list sources failed", {{"error", list.error()}});
    return;
  }
  int count = 0;
  for (const auto& s : *list) {
    if (!isWatched(s)) continue;
    // Asked for again before each source, so a Stop in the middle of a long registration ends it
    // at the next one.
    auto w = currentWatcher();
    if (!w) break;
    addWatchRecursive(*w, s.Path, s.ID, s.Name, s.ExcludePatterns);
    watchLog().Debug("watch refresh add source", {{"source", s.Name}, {"id", s.ID}, {"path", s.Path}});
    ++count;
  }
  if (count > 0) {
    watchLog().Debug("watch refresh: starting new watchLoop", {{"watch_count", count}});
    base::Go(ctx, [self = shared_from_this()](const base::Context& c) { self->watchLoop(c); });
  }
  watchLog().Debug(
      "watch refresh completed",
      {{"total_sources", static_cast<int64_t>(list->size())}, {"has_watch", count > 0}, {"watch_count", count}});
}

// Takes the watcher out of the member under the lock, which is also how RefreshWatches notices the
// stop. Timers are both cancelled and removed, so one that has already woken finds no entry in
// trigger and starts nothing.
void WatchService::Stop() {
  std::shared_ptr<platform::FsWatcher> w;
  {
    std::lock_guard lk(mu_);
    cancel_();
    cancel_ = base::CancelFunc();
    w = std::move(watcher_);
    watcher_ = nullptr;
    for (auto& [id, t] : debounceTimers_) t.cancel();
    debounceTimers_.clear();
    running_ = false;
  }
  // Closed outside the mutex: closing waits for the watcher's reader,
  // which may be handing a change to a loop that needs the mutex.
  if (w) w->Close();
}

// Copies the counts and paths under the lock and looks up the names after it, so store reads do
// not hold up event handling. The result is in ascending order of source ID.
schedule::WatchStatusResult WatchService::GetStatus() {
  std::map<int64_t, std::pair<int, std::string>> pending;
  schedule::WatchStatusResult res;
  {
    std::lock_guard lk(mu_);
    res.Running = running_;
    for (const auto& [id, n] : pendingCounts_) {
      if (n == 0) continue;
      auto it = lastEventPaths_.find(id);
      pending[id] = {n, it == lastEventPaths_.end() ? "" : it->second};
    }
  }
  auto bg = base::Context::Background();
  for (const auto& [id, p] : pending) {
    schedule::WatchPendingItem item;
    item.SourceID = id;
    item.PendingCount = p.first;
    item.LastEventPath = p.second;
    auto s = sourceRepo_->GetByID(bg, id);
    // A source that can no longer be read stays in the list, with its name left empty.
    if (s.ok() && *s) item.SourceName = (*s)->Name;
    res.Pending.push_back(std::move(item));
  }
  return res;
}

}  // namespace tarnel::services
