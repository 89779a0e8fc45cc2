// The volume service: backs sources up when a removable volume arrives.
// It polls the removable volumes every 2 s; a volume key (its serial as
// "%04X-%04X") that the previous poll did not see is an arrival. An arrival
// runs, one after another in the poller's task with the trigger "volume",
// the backups of the enabled sources bound to the volume (by serial, with
// an optional label that must agree) or keeping a local repository on it.
// Volumes present at Start are never arrivals; a source started by an
// arrival less than 60 s ago is skipped.
//
// The poller keeps the service alive until it ends. Stop,
// GetOnlineRemovableVolumes and Start may be called from any task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/task.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/fsutil/fsutil.h"

namespace tarnel::services {

class VolumeService : public std::enable_shared_from_this<VolumeService> {
 public:
  // The volume system is the machine's own when null (it must outlive the
  // service); the repository store may be absent.
  VolumeService(std::shared_ptr<source::SourceRepo> sources, std::shared_ptr<repository::RepositoryRepo> repos,
                std::shared_ptr<backup::Service> backups, const fsutil::VolumeSystem* volumes = nullptr,
                std::shared_ptr<base::Clock> clock = base::SystemClock());

  base::Status Start(const base::Context& ctx);
  // Ends the poll loop and returns once it has finished its last poll, so
  // nothing the service was given is used after Stop.
  void Stop();
  void SetBackupService(std::shared_ptr<backup::Service> svc);
  // The volumes seen by the last poll, by mount point.
  std::vector<fsutil::Volume> GetOnlineRemovableVolumes();

  // One poll: new keys are arrivals and are handled before it returns.
  void pollOnce(const base::Context& ctx);

 private:
  void handleArrival(const base::Context& ctx, const fsutil::Volume& v);
  std::vector<int64_t> matchSources(const base::Context& ctx, const fsutil::Volume& v);
  bool acquireCooldown(int64_t source_id);
  std::map<std::string, fsutil::Volume> list();

  std::shared_ptr<source::SourceRepo> sourceRepo_;
  std::shared_ptr<repository::RepositoryRepo> repoRepo_;
  const fsutil::VolumeSystem* volumes_;
  std::shared_ptr<base::Clock> clock_;

  std::mutex mu_;
  std::shared_ptr<backup::Service> backupSvc_;
  bool running_ = false;
  base::CancelFunc cancel_;
  base::WaitGroup loop_;
  std::map<std::string, fsutil::Volume> online_;
  std::map<std::string, bool> fired_;
  std::map<int64_t, base::Time> cooldown_;
};

std::shared_ptr<VolumeService> NewVolumeService(std::shared_ptr<source::SourceRepo> sources,
                                                std::shared_ptr<repository::RepositoryRepo> repos,
                                                std::shared_ptr<backup::Service> backups,
                                                const fsutil::VolumeSystem* volumes = nullptr,
                                                std::shared_ptr<base::Clock> clock = base::SystemClock());

}  // namespace tarnel::services
