// The file history family: the versions of one file across the snapshots
// of its source, one version's content inline, the comparison of a file
// between two snapshots, the restore of one version to a folder on the
// server, and the listing or search of one folder of a snapshot. Only the
// restore route writes, and only it checks the method.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/api/family.h"

namespace tarnel::snapshot {
class Service;
}
namespace tarnel::restore {
class Service;
}

namespace tarnel::api {

struct FileHistoryDeps {
  // Absent: the routes that need it answer 503 service_unavailable.
  std::shared_ptr<snapshot::Service> snapshots;
  std::shared_ptr<restore::Service> restores;
};

// The largest content answered inline.
inline constexpr int64_t kMaxInlineContent = 10 * 1024 * 1024;

class FileHistoryEndpoints {
 public:
  explicit FileHistoryEndpoints(FileHistoryDeps deps) : d_(std::move(deps)) {}
  void History(http::ResponseWriter& w, http::Request& r);
  void HistoryContent(http::ResponseWriter& w, http::Request& r);
  void HistoryDiff(http::ResponseWriter& w, http::Request& r);
  void HistoryRestore(http::ResponseWriter& w, http::Request& r);
  void Files(http::ResponseWriter& w, http::Request& r);

 private:
  FileHistoryDeps d_;
};

}  // namespace tarnel::api
