// The source preview: before a folder becomes a source, a bounded scan of
// it (10 s, 20000 entries, 500 entries a folder, 8 levels) counts its files
// and bytes, names its largest top-level folders, tells whether it lies on
// a network file system and suggests well-known folders to exclude (matched
// by their exact names), with the bytes each exclusion would save, measured
// below the matched folders even where the bounded scan did not reach.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/api/family.h"

namespace base {
class Clock;
}

namespace tarnel::api {

class Server;

struct sourcePreviewDirStat {
  std::string name;
  int64_t bytes = 0;
  int64_t files = 0;
};

struct sourcePreviewHint {
  std::string preset_id;
  std::vector<std::string> matched_dirs;  // relative, "/"-separated, as the names are written; at most 8
  int64_t saved_bytes_estimate = 0;
};

struct sourcePreviewResponse {
  int64_t file_count = 0;
  int64_t total_bytes = 0;
  bool partial = false;
  bool network = false;
  std::vector<sourcePreviewDirStat> top_dirs;  // largest first, at most 10
  std::vector<sourcePreviewHint> hints;        // largest saving first
};

base::Json ToJson(const sourcePreviewResponse& r);

// The bounded scan of a clean absolute folder path; the deadline is read
// from clock.
sourcePreviewResponse scanSourcePreview(const std::string& path, const base::Clock& clock);

struct SourcePreviewDeps {
  std::shared_ptr<base::Clock> clock;
};

class SourcePreviewEndpoints {
 public:
  explicit SourcePreviewEndpoints(SourcePreviewDeps deps) : d_(std::move(deps)) {}
  void handleSourcePreview(http::ResponseWriter& w, http::Request& r);

 private:
  SourcePreviewDeps d_;
};

// Registers /api/v1/sources/preview (routes_source_preview.cpp).
void registerSourcePreviewRoutes(Server& s);

}  // namespace tarnel::api
