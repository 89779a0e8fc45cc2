// The download family: one snapshot file as a plain download, a folder (or
// the whole snapshot) as a ZIP stream, and JPEG thumbnails of snapshot
// images with their process-wide cache.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/api/family.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace platform {
class SnapshotFS;
}
namespace tarnel::source {
class Service;
}
namespace tarnel::snapshot {
class Service;
}
namespace tarnel::api::thumbnail {
class Cache;
}

namespace tarnel::api {

class Server;

// Opens one snapshot of a source (repository "" lets the snapshot service
// choose) as a read-only file system whose reads fetch only the pieces
// they cover, each checked against its hash.
using SnapshotFSOpener = std::function<base::Result<std::shared_ptr<platform::SnapshotFS>>(
    const base::Context& ctx, int64_t source_id, const std::string& repo_path, int64_t snapshot_time)>;

struct DownloadDeps {
  // Each may be absent: the routes then answer 503 service_unavailable.
  std::shared_ptr<source::Service> sources;
  std::shared_ptr<snapshot::Service> snapshots;
  // Absent: download-file and the ZIP read whole contents through the
  // snapshot service (which refuses contents above 1 GiB).
  SnapshotFSOpener openFS;
  std::shared_ptr<thumbnail::Cache> thumbnails;
  // The clock of the archive's progress log; null: the system clock.
  std::shared_ptr<base::Clock> clock = base::SystemClock();
};

inline constexpr int64_t kDownloadFileLimit = int64_t{2} << 30;  // 2 GiB, allowed
inline constexpr int64_t kZipFileLimit = int64_t{512} << 20;     // per file in an archive
inline constexpr int64_t kZipReadAhead = int64_t{1} << 30;
// Files of an archive listed above this size are read piece by piece
// through the snapshot file system, not held whole.
inline constexpr int64_t kZipStreamAbove = int64_t{4} << 20;
// The most entries an archive collects when it cannot walk the snapshot's
// manifest and lists it folder by folder; a larger tree cuts the archive.
inline constexpr size_t kZipWalkLimit = 100000;
inline constexpr int64_t kThumbnailSourceLimit = int64_t{50} << 20;

// "%d B" below 1024, else "%.1f %ciB" with the quotient by 1024^k.
std::string humanBytes(int64_t n);

// Content-Disposition "attachment" with the file name as a MIME parameter:
// plain when it is a token, quoted when it is printable ASCII, the RFC 2231
// form for UTF-8 or control characters, and plain "attachment" when the
// name is empty or not UTF-8.
std::string attachmentHeader(std::string_view filename);

// The last "/"-separated element of a path after trailing "/" are removed;
// "/" for a path of slashes only.
std::string lastPathElement(std::string_view path);

// Whether the lower-cased path ends with an image extension.
bool isImageFile(std::string_view path);

class DownloadEndpoints {
 public:
  explicit DownloadEndpoints(DownloadDeps deps);
  void DownloadFile(http::ResponseWriter& w, http::Request& r);
  void DownloadZip(http::ResponseWriter& w, http::Request& r);
  void Thumbnail(http::ResponseWriter& w, http::Request& r);

 private:
  // Streams the file through the snapshot file system; false when nothing
  // was sent because the file system could not serve it.
  bool streamFile(http::ResponseWriter& w, const base::Context& ctx, int64_t source_id, const std::string& repo,
                  int64_t t, const std::string& path, const std::string& name);
  DownloadDeps d_;
};

// The cloud id under which the source's manifests are kept
// (source::CloudIDOf); empty when the source cannot be found.
std::string sourceCloudID(source::Service* sources, const base::Context& ctx, int64_t source_id);

// Fills the deps from the container and registers the family's routes
// (routes_downloads.cpp).
void registerDownloadRoutes(Server& s);

}  // namespace tarnel::api
