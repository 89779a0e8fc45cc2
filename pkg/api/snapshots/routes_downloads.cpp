// Routes of the download family, and the snapshot file system that
// download-file streams through.
#include "pkg/api/server.h"
#include "pkg/api/snapshots/download_endpoints.h"
#include "pkg/api/thumbnail/thumbnail.h"
#include "pkg/app/container.h"
#include "pkg/base/clock.h"
#include "pkg/infra/services/mount/snapshot_fs.h"
#include "pkg/infra/services/mount/snapshot_loaders.h"
#include "pkg/infra/services/repository/blob_access.h"

namespace tarnel::api {

namespace {

// The one thumbnail cache of the process.
std::shared_ptr<thumbnail::Cache> processThumbnailCache() {
  static auto cache = std::make_shared<thumbnail::Cache>(base::SystemClock());
  return cache;
}

// A snapshot file system over the container's snapshot service, key store
// and encryptor. Blobs are read from local repositories; a remote one
// fails its first read, and download-file then reads through the snapshot
// service instead. Folders are listed through the snapshot service's pages
// (a download opens one file system per request, and reading the whole
// manifest for each would cost more than the file); an archive's walk of a
// tree reads the manifest once, with the files' modes.
SnapshotFSOpener snapshotFSOpener(const std::shared_ptr<app::Container>& ctr) {
  if (!ctr || !ctr->SnapshotService) return nullptr;
  auto blobs = std::make_shared<services::restoreHelper>();
  blobs->keyStore = ctr->KeyStore;
  blobs->encryptor = ctr->Encryptor;
  return [ctr, blobs](const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                      int64_t t) -> base::Result<std::shared_ptr<platform::SnapshotFS>> {
    return services::NewLocalSnapshotFS(blobs, ctr->SnapshotService, source_id, repo_path, t,
                                        sourceCloudID(ctr->SourceService.get(), ctx, source_id), true);
  };
}

}  // namespace

void registerDownloadRoutes(Server& s) {
  DownloadDeps d;
  d.clock = s.clock();
  if (auto ctr = s.ctr()) {
    d.sources = ctr->SourceService;
    d.snapshots = ctr->SnapshotService;
    d.openFS = snapshotFSOpener(ctr);
  }
  d.thumbnails = processThumbnailCache();
  auto f = std::make_shared<DownloadEndpoints>(std::move(d));
  s.handle("/api/v1/history/download-file", s.withAuth(bindHandler(f, &DownloadEndpoints::DownloadFile)));
  s.handle("/api/v1/history/download-zip", s.withAuth(bindHandler(f, &DownloadEndpoints::DownloadZip)));
  s.handle("/api/v1/thumbnail", s.withAuth(bindHandler(f, &DownloadEndpoints::Thumbnail)));
}

}  // namespace tarnel::api
