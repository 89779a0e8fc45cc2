// Routes of the WebDAV family.
#include "pkg/api/server.h"
#include "pkg/api/snapshots/download_endpoints.h"
#include "pkg/api/snapshots/webdav_sessions.h"
#include "pkg/app/container.h"
#include "pkg/infra/services/mount/snapshot_fs.h"
#include "pkg/infra/services/repository/blob_access.h"

namespace tarnel::api {

void registerWebDAVRoutes(Server& s) {
  WebDAVDeps d;
  d.clock = s.clock();
  d.server = &s;
  d.sessions = &s;
  if (auto ctr = s.ctr()) {
    auto blobs = std::make_shared<services::restoreHelper>();
    blobs->keyStore = ctr->KeyStore;
    blobs->encryptor = ctr->Encryptor;
    // Listings through the snapshot service's pages (which it answers from
    // the manifests it keeps in memory: each request opens a file system of
    // its own, and a file manager's walk asks for every folder), contents
    // from the blobs of the snapshot's first repository; none without a
    // snapshot service. The share never walks a tree, the one thing that
    // would read the manifest by the source's cloud id: none is looked up.
    d.openFS = [ctr, blobs](int64_t source_id, int64_t t) -> std::shared_ptr<platform::SnapshotFS> {
      if (!ctr->SnapshotService) return nullptr;
      return services::NewLocalSnapshotFS(blobs, ctr->SnapshotService, source_id, "", t, "", true);
    };
  }
  auto f = std::make_shared<WebDAVEndpoints>(std::move(d));
  s.handle("/api/v1/webdav/session", s.withAuth(bindHandler(f, &WebDAVEndpoints::Session)));
  // The tree checks its own session token.
  s.handle("/webdav/", bindHandler(f, &WebDAVEndpoints::Tree));
}

}  // namespace tarnel::api
