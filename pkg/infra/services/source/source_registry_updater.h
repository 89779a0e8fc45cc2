// The source registry updater: rewrites a source's registry file in every
// one of its repositories with its current pins, notes and settings, so
// that an import or a recovery finds them without waiting for the next
// backup. It never creates a registry file; for a remote repository it
// rewrites the local copy under <dataDir>/cloud-manifests/<cloud id> and
// sends nothing to the remote store.
//
// Holds no state between calls; several calls may run at once (each file is
// loaded, changed and replaced atomically, so the later save wins).
#pragma once

#include <memory>
#include <string>

#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/source/source.h"

namespace tarnel::services {

class sourceRegistryUpdater final : public snapshot::SourceRegistryUpdater {
 public:
  sourceRegistryUpdater(std::shared_ptr<source::SourceRepo> sources, std::shared_ptr<snapshot::PinRepo> pins,
                        std::shared_ptr<snapshot::SnapshotNoteRepo> notes, std::string data_dir);

  // Every failure is logged at warn level and ends the call or the work on
  // one repository path; the caller never sees it.
  void UpdateSourceRegistry(const base::Context& ctx, int64_t source_id) override;

 private:
  std::shared_ptr<source::SourceRepo> sourceRepo;
  std::shared_ptr<snapshot::PinRepo> pinRepo;
  std::shared_ptr<snapshot::SnapshotNoteRepo> noteRepo;
  std::string dataDir;
};

std::shared_ptr<sourceRegistryUpdater> NewSourceRegistryUpdater(std::shared_ptr<source::SourceRepo> sources,
                                                                std::shared_ptr<snapshot::PinRepo> pins,
                                                                std::shared_ptr<snapshot::SnapshotNoteRepo> notes,
                                                                std::string data_dir);

}  // namespace tarnel::services
