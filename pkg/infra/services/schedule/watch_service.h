// The watch service: changes inside the folders of enabled sources whose
// watch mode is "auto" become backups with the trigger "watch", debounced
// per source (every change restarts a quiet period, 5000 ms unless the
// source's schedule settings give debounce_ms; the backup starts when the
// period ends without a further change). Every change is published as
// "watch:changed", and GetStatus reports the sources with changes waiting.
//
// One watch per directory, registered by walking each source's tree (the
// usual generated folders and the source's excluded folders are left out).
// The schedule service owns the watch service: it starts, stops and
// refreshes it. Loops and timers keep the service alive until they end.
// Every method may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/schedule/schedule.h"
#include "pkg/domain/source/source.h"
#include "pkg/platform/fs_watch.h"

namespace tarnel::services {

// Makes a notification watcher; the inotify one by default.
using FsWatcherFactory = std::function<base::Result<std::shared_ptr<platform::FsWatcher>>()>;

class WatchService final : public schedule::WatchServiceQuerier, public std::enable_shared_from_this<WatchService> {
 public:
  WatchService(std::shared_ptr<source::SourceRepo> sources, std::shared_ptr<event::Bus> events,
               std::shared_ptr<backup::Service> backups, std::shared_ptr<base::Clock> clock = base::SystemClock(),
               FsWatcherFactory factory = nullptr);

  void SetBackupService(std::shared_ptr<backup::Service> svc);
  // "create fs watcher: %w" when no watcher can be made; a second Start
  // while running does nothing.
  base::Status Start(const base::Context& ctx);
  void Stop();
  // Replaces the watcher and its loop from the current sources; nothing
  // before Start or after Stop.
  void RefreshWatches(const base::Context& ctx);
  schedule::WatchStatusResult GetStatus() override;

  // The quiet period of a source's schedule settings in milliseconds; 0
  // when unset or unreadable.
  static int parseWatchConfig(const std::string& schedule_config);

 private:
  struct timer {
    uint64_t serial = 0;
    base::CancelFunc cancel;
  };
  int addWatchSources(const base::Context& ctx);
  void addWatchRecursive(platform::FsWatcher& w, const std::string& path, int64_t id, const std::string& name,
                         const std::vector<std::string>& excludes);
  void watchLoop(const base::Context& ctx);
  std::optional<std::map<std::string, int64_t>> buildSourcePathMap(const base::Context& ctx);
  void handleEvent(const base::Context& ctx, const platform::FsEvent& ev,
                   const std::optional<std::map<std::string, int64_t>>& paths);
  void trigger(const base::Context& ctx, int64_t id, int debounce_ms, uint64_t serial);
  std::shared_ptr<platform::FsWatcher> currentWatcher();

  std::shared_ptr<source::SourceRepo> sourceRepo_;
  std::shared_ptr<event::Bus> events_;
  std::shared_ptr<base::Clock> clock_;
  FsWatcherFactory factory_;

  std::mutex mu_;
  std::shared_ptr<backup::Service> backupSvc_;
  std::shared_ptr<platform::FsWatcher> watcher_;
  base::CancelFunc cancel_;
  bool running_ = false;
  std::map<int64_t, timer> debounceTimers_;
  std::map<int64_t, int> pendingCounts_;
  std::map<int64_t, std::string> lastEventPaths_;
  uint64_t timerSerial_ = 0;
};

std::shared_ptr<WatchService> NewWatchService(std::shared_ptr<source::SourceRepo> sources,
                                              std::shared_ptr<event::Bus> events,
                                              std::shared_ptr<backup::Service> backups,
                                              std::shared_ptr<base::Clock> clock = base::SystemClock(),
                                              FsWatcherFactory factory = nullptr);

}  // namespace tarnel::services
