// Routes of the snapshot, file history and search families.
#include "pkg/api/server.h"
#include "pkg/api/snapshots/file_history_endpoints.h"
#include "pkg/api/snapshots/search_endpoints.h"
#include "pkg/api/snapshots/snapshot_endpoints.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Without a container the deps keep null services and the routes are registered all the same; the
// search route, for one, then answers 503 instead of being unknown.
void registerSnapshotRoutes(Server& s) {
  SnapshotDeps sd;
  FileHistoryDeps hd;
  SearchDeps qd;
  if (auto ctr = s.ctr()) {
    sd.snapshots = ctr->SnapshotService;
    hd.snapshots = ctr->SnapshotService;
    hd.restores = ctr->RestoreService;
    qd.snapshots = ctr->SnapshotService;
  }
  // Each family gets one endpoints object, shared by its routes and so by concurrent requests. The
  // deps are moved into it and must not be used afterwards.
  auto snaps = std::make_shared<SnapshotEndpoints>(std::move(sd));
  auto history = std::make_shared<FileHistoryEndpoints>(std::move(hd));
  auto search = std::make_shared<SearchEndpoints>(std::move(qd));
  s.handle("/api/v1/snapshots", s.withAuth(bindHandler(snaps, &SnapshotEndpoints::Snapshots)));
  s.handle("/api/v1/snapshots/changes", s.withAuth(bindHandler(snaps, &SnapshotEndpoints::SnapshotChanges)));
  // The trailing slash makes this a subtree for paths below it. The exact path
  // "/api/v1/snapshots/changes" wins over it, so "changes" is not taken for an id.
  s.handle("/api/v1/snapshots/", s.withAuth(bindHandler(snaps, &SnapshotEndpoints::SnapshotByID)));
  s.handle("/api/v1/history", s.withAuth(bindHandler(history, &FileHistoryEndpoints::History)));
  s.handle("/api/v1/history/content", s.withAuth(bindHandler(history, &FileHistoryEndpoints::HistoryContent)));
  s.handle("/api/v1/history/diff", s.withAuth(bindHandler(history, &FileHistoryEndpoints::HistoryDiff)));
  s.handle("/api/v1/history/restore", s.withAuth(bindHandler(history, &FileHistoryEndpoints::HistoryRestore)));
  s.handle("/api/v1/search", s.withAuth(bindHandler(search, &SearchEndpoints::GlobalSearch)));
  // Served by the file history object although its path lies outside "/api/v1/history".
  s.handle("/api/v1/files", s.withAuth(bindHandler(history, &FileHistoryEndpoints::Files)));
}

}  // namespace tarnel::api
