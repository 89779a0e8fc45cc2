// The global search family: files found by name or path across the newest
// snapshots of one source, bounded in time.
#pragma once

#include <memory>

#include "pkg/api/family.h"
#include "pkg/base/time.h"

namespace tarnel::snapshot {
class Service;
}

namespace tarnel::api {

struct SearchDeps {
  // Absent: the route answers 503 service_unavailable.
  std::shared_ptr<snapshot::Service> snapshots;
  // How long a search may run: the newest snapshot only, and with deleted
  // files (older snapshots too).
  base::Duration deadline = std::chrono::seconds(15);
  base::Duration deletedDeadline = std::chrono::seconds(90);
};

class SearchEndpoints {
 public:
  explicit SearchEndpoints(SearchDeps deps) : d_(std::move(deps)) {}
  // /api/v1/search
  void GlobalSearch(http::ResponseWriter& w, http::Request& r);

 private:
  SearchDeps d_;
};

}  // namespace tarnel::api
