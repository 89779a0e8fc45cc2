// The status family: the overview counts, the index endpoints (the system
// keeps no separate index: they answer the fixed results of a store without
// one and say so in a Warning header), the watch status and the space a
// deletion of snapshots would free.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>

#include "pkg/api/family.h"
#include "pkg/base/json_fwd.h"

namespace base {
class Clock;
}
namespace tarnel::source {
class SourceRepo;
}
namespace tarnel::snapshot {
class SnapshotRepo;
class BlobRefRepo;
class Service;
}  // namespace tarnel::snapshot
namespace tarnel::backup {
class Service;
}
namespace tarnel::schedule {
class WatchServiceQuerier;
}

namespace tarnel::api {

class Server;

struct StatusDeps {
  // Each may be absent; the endpoints answer as documented for that case.
  std::shared_ptr<source::SourceRepo> sources;
  // The snapshot service answers every snapshot question when present; the
  // two stores below stand in for it otherwise.
  std::shared_ptr<snapshot::Service> snapshotSvc;
  std::shared_ptr<snapshot::SnapshotRepo> snapshots;
  std::shared_ptr<snapshot::BlobRefRepo> blobRefs;
  std::shared_ptr<backup::Service> backups;
  // The watch service once the deferred start has made it, else nullptr.
  std::function<std::shared_ptr<schedule::WatchServiceQuerier>()> watch;
  std::shared_ptr<base::Clock> clock;
};

class StatusEndpoints {
 public:
  explicit StatusEndpoints(StatusDeps deps);
  ~StatusEndpoints();
  void Status(http::ResponseWriter& w, http::Request& r);
  void IndexHealth(http::ResponseWriter& w, http::Request& r);
  void DedupStats(http::ResponseWriter& w, http::Request& r);
  void IndexCompact(http::ResponseWriter& w, http::Request& r);
  void FixFirstSeen(http::ResponseWriter& w, http::Request& r);
  void IndexStats(http::ResponseWriter& w, http::Request& r);
  void WatchStatus(http::ResponseWriter& w, http::Request& r);
  void SnapshotSpaceEstimate(http::ResponseWriter& w, http::Request& r);

 private:
  struct DedupCache;
  StatusDeps d_;
  // The last deduplication report, reused for six hours.
  std::unique_ptr<DedupCache> dedup_;
};

// Fills the deps from the container and registers the family's routes
// (routes_status.cpp).
void registerStatusRoutes(Server& s);

}  // namespace tarnel::api
