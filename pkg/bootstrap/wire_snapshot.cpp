// The snapshot domain: the manifest reader, the snapshot service that holds
// it with the preview cache laid over its lists, and the notes and pins
// brought back from their JSON copies.
#include <charconv>
#include <cstdlib>

#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/manifest/manifest_reader.h"
#include "pkg/infra/services/safety/preview_cache.h"
#include "pkg/infra/services/snapshot/snapshot_service.h"
#include "pkg/infra/sqlite/dual_write_note_pin_repo.h"

namespace tarnel::bootstrap {

namespace {

// The memory the file-history indexes may hold in all: TARNEL_FILE_HISTORY_CACHE_MB
// mebibytes when it is a whole number above 0, else the reader's default
// (256 MiB; 0 here picks it).
int64_t fileHistoryCacheBytesFromEnv() {
  const char* raw = std::getenv("TARNEL_FILE_HISTORY_CACHE_MB");
  const std::string_view v = base::TrimSpace(raw ? raw : "");
  if (v.empty()) return 0;
  int64_t mb = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mb);
  if (ec != std::errc() || end != v.data() + v.size() || mb <= 0 || mb > (int64_t{1} << 30)) {
    base::Log().Warn("invalid file history cache size, using the default",
                     {{"component", "snapshot"}, {"value", std::string(v)}});
    return 0;
  }
  return mb << 20;
}

}  // namespace

base::Status wireSnapshotService(const base::Context&, app::Container& c) {
  // The manifest reader. The retention service tells it of deleted
  // snapshots, whose file-history index it then drops.
  auto manifestFallback = services::NewManifestFallbackService(c.SourceRepo, c.SnapshotRepo, c.SnapshotTargetRepo,
                                                               c.Encryptor, c.KeyStore, c.Compressor, c.DataDir);
  manifestFallback->SetCloudManifestReader(c.CloudBackendRepo, c.BackendFactory);
  manifestFallback->SetPeerRepo(c.PeerRepo);
  manifestFallback->SubscribeBackupEvents(c.Events);  // file-history indexes kept current after backups
  manifestFallback->SetFHCacheByteBudget(fileHistoryCacheBytesFromEnv());
  if (c.RetentionService) {
    std::weak_ptr<services::manifestFallbackService> weak = manifestFallback;
    c.RetentionService->SetOnSnapshotsDeleted([weak](int64_t sourceID, int) {
      if (auto reader = weak.lock()) reader->InvalidateFHIndex(sourceID);
    });
  }
  // The snapshot service, the one holder of the manifest reader. It
  // deletes snapshots through the retention service (its own branch serves
  // only when that is absent).
  services::SnapshotServiceDeps d;
  d.snapshotRepo = c.SnapshotRepo;
  d.snapshotTgtRepo = c.SnapshotTargetRepo;
  d.pinRepo = c.PinRepo;
  d.noteRepo = c.SnapshotNoteRepo;
  d.sourceRepo = c.SourceRepo;
  d.blobRefRepo = c.BlobRefRepo;
  d.manifestFallback = manifestFallback;
  d.registryUpdater = c.SourceRegistryUpdater;
  d.retentionSvc = std::dynamic_pointer_cast<snapshot::RetentionDeleter>(c.RetentionService);
  // Snapshots whose hand-off files the indexer has not recorded yet show in
  // the lists and counts at once.
  c.PreviewCache = std::make_shared<safety::PreviewCache>();
  d.previewOverlay = c.PreviewCache;
  c.SnapshotService = services::NewSnapshotService(std::move(d));
  return base::OkStatus();
}

void startNotesAndPins(const base::Context& ctx, const DeferredArgs& args) {
  const auto& c = args.container;
  if (auto notes = std::dynamic_pointer_cast<sqlite::DualWriteSnapshotNoteRepo>(c->SnapshotNoteRepo)) {
    notes->RecoverFromJSON(ctx);
  }
  if (auto pins = std::dynamic_pointer_cast<sqlite::DualWritePinRepo>(c->PinRepo)) pins->RecoverFromJSON(ctx);
}

}  // namespace tarnel::bootstrap
