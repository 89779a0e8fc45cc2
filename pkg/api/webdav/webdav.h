// A read-only WebDAV server over a platform::SnapshotFS: the snapshot
// browsing tree of the API server and the loopback mount servers serve
// their requests through it.
//
// What it answers (RFC 4918, class 1 and 2):
// - OPTIONS: "DAV: 1, 2" and the methods the resource takes.
// - PROPFIND with Depth 0 or 1 (an absent Depth means infinity, which is
//   refused with 403 and the "propfind-finite-depth" precondition): a 207
//   multistatus of the live properties, hrefs percent-encoded below the
//   prefix.
// - GET and HEAD of a file: streamed piece by piece, never held whole;
//   Last-Modified, ETag, Accept-Ranges, and one byte range (206, or 416 when
//   it lies past the end). A read that fails before anything was sent
//   answers 500; one that fails later ends the connection (the body stays
//   short of its Content-Length), so a client never takes a cut or empty
//   body for the content.
// - LOCK and UNLOCK against the lock table given (exclusive and shared
//   write locks, depth 0 or infinity, timeouts, refresh).
// - Every change (PUT, DELETE, MKCOL, COPY, MOVE, PROPPATCH): 403.
// Request bodies (PROPFIND, LOCK) are read up to 1 MiB; more answers 413.
// Error answers are plain text (the status text and a newline).
//
// Thread safety: a Handler is immutable once built and may serve many
// requests at once; the lock table is safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/http/types.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/platform/snapshot_fs.h"

namespace tarnel::api::webdav {

// The largest request body read (PROPFIND and LOCK documents).
inline constexpr int64_t kMaxRequestBody = 1 << 20;

inline const base::ErrorKind ErrLocked{"webdav: locked"};
inline const base::ErrorKind ErrNoSuchLock{"webdav: no such lock"};

// One lock as the table holds it. Root is the cleaned file-system path
// ("/" for the root); Duration zero means no timeout.
struct LockDetails {
  std::string Root;
  bool RootIsDir = false;  // its href ends in "/"
  bool Exclusive = true;
  bool ZeroDepth = false;
  // The owner as the client named it (the text of its href, or of the
  // element).
  std::string Owner;
  bool OwnerIsHref = false;
  base::Duration Timeout{0};
};

// Write locks in memory. A lock covers its root and, unless ZeroDepth,
// everything below it; two locks conflict when one covers the other's root
// (or a lock of infinite depth covers the other) and either is exclusive.
// Expired locks are dropped as they are met.
class LockTable {
 public:
  explicit LockTable(std::shared_ptr<base::Clock> clock = base::SystemClock()) : clock_(std::move(clock)) {}

  // A new lock; ErrLocked when it conflicts with a held one. Gives the
  // token ("opaquelocktoken:<uuid>").
  base::Result<std::string> Create(const LockDetails& d);
  // A held lock with a new timeout; ErrNoSuchLock when the token holds
  // none.
  base::Result<LockDetails> Refresh(const std::string& token, base::Duration timeout);
  // Releases the lock; ErrNoSuchLock when the token holds none.
  base::Status Unlock(const std::string& token);
  // The locks whose root is `path` or an ancestor whose lock reaches it,
  // with their tokens, in token order.
  std::vector<std::pair<std::string, LockDetails>> Covering(const std::string& path);

 private:
  struct held {
    LockDetails details;
    base::Time expires;  // zero: never
  };
  void dropExpiredLocked();

  std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, held> locks_;
};

// Called once for every request that failed, with the cause (a refused
// write, a missing file, a read that failed before or during the answer).
using ErrorLogger = std::function<void(const http::Request& r, const base::Error& err)>;

struct Handler {
  // The URL path under which the file system's root is served, without a
  // trailing "/" ("/webdav/<token>"); requests outside it answer 404. The
  // prefix is used in hrefs as given.
  std::string Prefix;
  std::shared_ptr<platform::SnapshotFS> FileSystem;
  // Absent: every lock request answers 500.
  std::shared_ptr<LockTable> Locks;
  ErrorLogger Logger;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};

// The byte range asked for by a Range header against a content of `size`
// bytes: nullopt when the header asks for no usable single range (absent,
// malformed, another unit or several ranges: the whole content is
// served); a range with Satisfiable false when it starts past the end.
struct ByteRange {
  int64_t Start = 0;
  int64_t Length = 0;
  bool Satisfiable = true;
};
std::optional<ByteRange> ParseRange(std::string_view header, int64_t size);

// A path percent-encoded for an href: every byte but the unreserved ones
// and "/" as %XX.
std::string EscapePath(std::string_view path);
// EscapePath appended to `out`.
void AppendEscapedPath(std::string& out, std::string_view path);

}  // namespace tarnel::api::webdav
