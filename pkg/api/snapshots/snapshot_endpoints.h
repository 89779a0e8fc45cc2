// The snapshots family: the paged snapshot list of a source with change
// counts and per-repository results, the per-repository results of one
// snapshot, and the files one snapshot changed. Read-only; every method is
// answered alike.
#pragma once

#include <memory>

#include "pkg/api/family.h"

namespace tarnel::snapshot {
class Service;
}

namespace tarnel::api {

class Server;

struct SnapshotDeps {
  // Absent: every route answers 503 service_unavailable.
  std::shared_ptr<snapshot::Service> snapshots;
};

class SnapshotEndpoints {
 public:
  explicit SnapshotEndpoints(SnapshotDeps deps) : d_(std::move(deps)) {}
  // /api/v1/snapshots
  void Snapshots(http::ResponseWriter& w, http::Request& r);
  // /api/v1/snapshots/ and /api/v1/snapshots/{n}
  void SnapshotByID(http::ResponseWriter& w, http::Request& r);
  // /api/v1/snapshots/changes
  void SnapshotChanges(http::ResponseWriter& w, http::Request& r);

 private:
  SnapshotDeps d_;
};

// The changed-file page of a pushed batch from a note's `pushed_files`
// text: the JSON array form, else one path per line. `items` is null when
// nothing is kept.
base::Json buildPushedChanges(std::string_view pushed_files, std::string_view type, int64_t limit, int64_t offset);

// Fills the deps from the container and registers the snapshot, file
// history and search routes (routes_snapshots.cpp).
void registerSnapshotRoutes(Server& s);

}  // namespace tarnel::api
