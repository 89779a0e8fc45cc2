// The source registry updater: the one writer of source registries (see
// snapshot::SourceRegistryUpdater). It rewrites a source's registry files
// with its current pins, notes and settings after a pin or note changes, a
// backup ends, notes come back from a registry or a pushed file gets a
// note, so that an import or a recovery finds them without waiting for the
// next backup. Where a registry lies is repository::SourceRegistryDir's
// answer: a local repository's own metadata folder, or for every remote
// repository the local copy under <dataDir>/cloud-manifests/<cloud id>;
// nothing is sent to a remote store, except by RewriteRegistryFields over
// the cloud backend its caller opened.
//
// Holds no state between calls; several calls may run at once (each file is
// loaded, changed and replaced atomically, so the later save wins).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrel-core/simple/registry.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/source/source.h"

namespace tarnel::services {

class sourceRegistryUpdater final : public snapshot::SourceRegistryUpdater {
 public:
  // The pin and note stores may be empty: the lists they would give are
  // then left as the registry holds them.
  sourceRegistryUpdater(std::shared_ptr<source::SourceRepo> sources, std::shared_ptr<snapshot::PinRepo> pins,
                        std::shared_ptr<snapshot::SnapshotNoteRepo> notes, std::string data_dir);

  void UpdateSourceRegistry(const base::Context& ctx, int64_t source_id) override;
  void RefreshSourceRegistry(const base::Context& ctx, int64_t source_id,
                             const std::optional<std::vector<snapshot::Pin>>& pins,
                             const std::optional<std::vector<snapshot::SnapshotNote>>& notes) override;
  void SpreadSourceRegistry(const base::Context& ctx, int64_t source_id) override;
  base::Status SaveRegistryCopy(const base::Context& ctx, const std::string& repo_path,
                                const ombrel::simple::SourceRegistry& reg) override;
  snapshot::RegistryRewrite RewriteRegistryFields(
      const base::Context& ctx, const std::string& repo_path, const std::string& cloud_id,
      const std::shared_ptr<cloud::Backend>& remote,
      const std::function<void(ombrel::simple::SourceRegistry&)>& change) override;

  // What the rewrite of one repository path's registry came to: `load` is
  // the failed load (there is then no registry, and none is written),
  // `save` the failed write.
  using PathResult = snapshot::RegistryRewrite;
  // UpdateSourceRegistry for one repository path of src, logging nothing:
  // the caller reports the result in its own terms.
  PathResult UpdateRegistryIn(const base::Context& ctx, const source::Source& src, const std::string& repo);

 private:
  // The source with its repository paths; nothing (logged with the
  // operation's name) when it is unknown or its paths cannot be read.
  std::optional<source::Source> sourceWithPaths(const base::Context& ctx, int64_t source_id, const char* op);
  // The first registry of src that loads, with the folder it came from.
  std::optional<ombrel::simple::SourceRegistry> firstRegistry(const source::Source& src, const std::string& cloudID,
                                                              std::string* folder);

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
