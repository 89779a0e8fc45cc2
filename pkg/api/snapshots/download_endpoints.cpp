#include "pkg/api/snapshots/download_endpoints.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/api/request_helpers.h"
#include "pkg/api/thumbnail/thumbnail.h"
#include "pkg/api/zipstream/zipstream.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/source/service.h"
#include "pkg/platform/snapshot_fs.h"

namespace tarnel::api {

namespace {

constexpr const char* kDownloadComponent = "api";
constexpr auto kDownloadDeadline = std::chrono::hours(2);
constexpr auto kThumbnailDeadline = std::chrono::minutes(2);
constexpr size_t kStreamPiece = size_t{1} << 20;

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

void writeDownloadHeaders(http::ResponseWriter& w, const char* type, const std::string& name) {
  w.header().Set("Content-Type", type);
  w.header().Set("Content-Disposition", attachmentHeader(name));
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("X-Accel-Buffering", "no");
}

// Sends the status 200 and the headers of a file download of `size` bytes,
// with the write deadline moved to the end of the download's time.
void startFileDownload(http::ResponseWriter& w, const std::string& name, int64_t size, int64_t source_id,
                       const std::string& path) {
  writeDownloadHeaders(w, "application/octet-stream", name);
  w.header().Set("Content-Length", std::to_string(size));
  if (auto st = w.SetWriteDeadline(base::Now().Add(kDownloadDeadline)); !st.ok()) {
    base::Log().Warn(
        "download-file: cannot extend write deadline, response may be cut at WriteTimeout",
        {{"component", kDownloadComponent}, {"source_id", source_id}, {"path", path}, {"error", st.message()}});
  }
  w.WriteHeader(200);
}

void tooLarge(http::ResponseWriter& w, int64_t size) {
  writeError(w, 413, "file_too_large",
             base::Format("File is %s, exceeding the %s download limit. Use restore to recover large files to disk "
                          "instead.",
                          humanBytes(size), humanBytes(kDownloadFileLimit)));
}

// The answer to a content read that failed: 404 for a file the snapshot
// does not hold; any other failure (a damaged or missing piece, a manifest
// that is missing or stood in for by an older one) is damage of the stored
// snapshot, answered 422 with its reason as the restore reports it (an
// answer of 500 would carry no reason).
void writeReadError(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, snapshot::ErrFileNotInSnapshot)) {
    writeError(w, 404, "not_found", "File not found in snapshot");
    return;
  }
  writeError(w, 422, "snapshot_damaged", err.message());
}

// The query parameters of both download routes.
struct downloadQuery {
  int64_t sourceID = 0;
  int64_t snapshot = 0;  // as given: milliseconds or microseconds
  std::string path;
  std::string repo;
};
downloadQuery readQuery(const http::Request& r) {
  return {int64FromQuery(r, "source_id"), int64FromQuery(r, "snapshot"), r.Query("path"), r.Query("repo")};
}

// Looks the source up (503 without the services, 404 without the source);
// answers the error itself and returns nullopt.
std::optional<source::Source> findSource(http::ResponseWriter& w, http::Request& r, const DownloadDeps& d, int64_t id) {
  if (!d.sources || !d.snapshots) {
    writeError(w, 503, "service_unavailable", "Internal server error");
    return std::nullopt;
  }
  auto src = d.sources->GetByID(r.ctx, id);
  if (!src.ok() || !src->has_value()) {
    writeError(w, 404, "not_found", "source not found");
    return std::nullopt;
  }
  return std::move(**src);
}

// A queue with a capacity; Pop answers nullopt once closed and drained.
template <class T>
class boundedQueue {
 public:
  explicit boundedQueue(size_t cap) : cap_(cap) {}
  // False when the queue is closed or ctx ended before there was room.
  bool Push(const base::Context& ctx, T v) {
    std::unique_lock lk(mu_);
    while (q_.size() >= cap_ && !closed_) {
      if (ctx.Done()) return false;
      notFull_.wait_for(lk, std::chrono::milliseconds(10));
    }
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

// One entry of an archive as the walk hands it to the readers: a folder,
// a file (with the way to open it when the walk went through the snapshot
// file system), or the walk's failure, which ends the archive there.
struct fileTask {
  size_t order = 0;
  std::string path;
  int64_t size = 0;  // as listed
  bool isDir = false;
  zipstream::EntryInfo info;
  std::function<base::Result<std::shared_ptr<platform::SnapshotFile>>()> open;
  std::optional<base::Error> err;
};
struct fileResult {
  size_t order = 0;
  std::string path;
  std::string data;
  std::optional<base::Error> err;
  // A file streamed from the snapshot file system: neither its content nor
  // an open handle (which holds a piece) is kept here, so waiting results
  // stay small; a first reading found its length and CRC-32, and the writer
  // opens and reads it again piece by piece behind the local header.
  bool streamed = false;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool isDir = false;
  zipstream::EntryInfo info;
  std::function<base::Result<std::shared_ptr<platform::SnapshotFile>>()> open;
};

// The length and CRC-32 of a file's content, read piece by piece.
base::Status measureFile(const base::Context& ctx, platform::SnapshotFile& file, std::string& buf, uint64_t& size,
                         uint32_t& crc) {
  size = 0;
  crc = 0;
  for (;;) {
    if (auto st = ctx.Err(); !st.ok()) return st;
    auto n = file.ReadAt(ctx, static_cast<int64_t>(size),
                         std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) return base::OkStatus();
    crc = zipstream::Crc32(std::string_view(buf.data(), *n), crc);
    size += *n;
  }
}

// A file's whole content, read piece by piece: as many bytes as listed,
// then what follows them, if anything (a listed size may be short).
base::Status readWholeFile(const base::Context& ctx, platform::SnapshotFile& file, int64_t listed, std::string& out) {
  out.assign(static_cast<size_t>(std::max<int64_t>(listed, 0)), '\0');
  size_t got = 0;
  char more[4096];
  for (;;) {
    if (auto st = ctx.Err(); !st.ok()) return st;
    if (got == out.size()) {
      // Past the listed size: a small probe, so that the usual end costs
      // no large buffer.
      auto n = file.ReadAt(ctx, static_cast<int64_t>(got),
                           std::span<uint8_t>(reinterpret_cast<uint8_t*>(more), sizeof more));
      if (!n.ok()) return n.error();
      if (*n == 0) return base::OkStatus();
      out.append(more, *n);
      got += *n;
      continue;
    }
    auto n = file.ReadAt(ctx, static_cast<int64_t>(got),
                         std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data() + got), out.size() - got));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return base::OkStatus();
}

}  // namespace

std::string humanBytes(int64_t n) {
  if (n < 1024) return base::Format("%d B", n);
  double q = static_cast<double>(n);
  int k = 0;
  int64_t rest = n;
  while (rest >= 1024 && k < 6) {
    rest /= 1024;
    ++k;
  }
  for (int i = 0; i < k; ++i) q /= 1024.0;
  return base::Format("%.1f %ciB", q, "KMGTPE"[k - 1]);
}

std::string attachmentHeader(std::string_view name) {
  if (name.empty() || !validUTF8(name)) return "attachment";
  bool token = true;
  bool printable = true;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) token = false;
    if (c < 0x20 || c >= 0x7F) printable = false;
  }
  if (token) return "attachment; filename=" + std::string(name);
  if (printable) {
    std::string out = "attachment; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }
  // RFC 2231: every byte outside the attribute characters percent-encoded.
  std::string out = "attachment; filename*=utf-8''";
  for (unsigned char c : name) {
    if (isTokenChar(c) && c != '*' && c != '\'' && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out += base::Format("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

std::string lastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (path.empty()) return ".";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isImageFile(std::string_view path) {
  std::string lower(path);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (std::string_view ext : {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tiff", ".tif", ".webp"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

std::string sourceCloudID(source::Service* sources, const base::Context& ctx, int64_t source_id) {
  if (!sources) return "";
  auto s = sources->GetByID(ctx, source_id);
  if (!s.ok() || !s->has_value()) return "";
  return source::CloudIDOf(**s);
}

DownloadEndpoints::DownloadEndpoints(DownloadDeps deps) : d_(std::move(deps)) {
  if (!d_.clock) d_.clock = base::SystemClock();
}

bool DownloadEndpoints::streamFile(http::ResponseWriter& w, const base::Context& ctx, int64_t source_id,
                                   const std::string& repo, int64_t t, const std::string& path,
                                   const std::string& name) {
  if (!d_.openFS) return false;
  auto fs = d_.openFS(ctx, source_id, repo, t);
  if (!fs.ok()) return false;
  auto file = (*fs)->Open(ctx, path);
  if (!file.ok()) return false;
  const platform::SnapshotFileInfo info = (*file)->Stat();
  // Content-Length comes from the entry; an entry whose recorded size may
  // differ from its content is served whole by the snapshot service.
  if (info.IsDir || !info.SizeKnown) return false;
  const int64_t size = info.Size;
  if (size > kDownloadFileLimit) {
    base::Log().Warn("download-file: file exceeds size limit (pre-check), rejected", {{"component", kDownloadComponent},
                                                                                      {"source_id", source_id},
                                                                                      {"path", path},
                                                                                      {"size", size},
                                                                                      {"limit", kDownloadFileLimit}});
    tooLarge(w, size);
    return true;
  }
  // The first piece is read before anything is sent: a file system that
  // cannot serve this repository (a remote one) leaves the answer to the
  // snapshot service.
  std::string buf(static_cast<size_t>(std::min<int64_t>(size, kStreamPiece)), '\0');
  size_t first = 0;
  if (size > 0) {
    auto n = (*file)->ReadAt(ctx, 0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (!n.ok()) return false;
    first = *n;
  }

  startFileDownload(w, name, size, source_id, path);
  int64_t sent = 0;
  size_t got = first;
  // A piece that fails after the headers leaves the body short of its
  // Content-Length: the server then closes the connection, so the client
  // sees a cut transfer, never a complete one.
  while (got > 0) {
    if (sent + static_cast<int64_t>(got) > size) got = static_cast<size_t>(size - sent);
    if (auto wr = w.Write(std::string_view(buf.data(), got)); !wr.ok()) {
      base::Log().Warn("download-file: write failed", {{"component", kDownloadComponent},
                                                       {"source_id", source_id},
                                                       {"path", path},
                                                       {"error", wr.error().message()}});
      return true;
    }
    sent += static_cast<int64_t>(got);
    if (sent >= size) break;
    auto n = (*file)->ReadAt(ctx, sent, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (!n.ok()) {
      base::Log().Warn("download-file: read failed", {{"component", kDownloadComponent},
                                                      {"source_id", source_id},
                                                      {"snapshot", t},
                                                      {"path", path},
                                                      {"error", n.error().message()}});
      return true;
    }
    got = *n;
  }
  if (sent < size) {
    base::Log().Warn("download-file: content shorter than its entry",
                     {{"component", kDownloadComponent}, {"source_id", source_id}, {"path", path}, {"bytes", sent}});
    return true;
  }
  (void)w.Flush();
  base::Log().Info(
      "download-file: completed",
      {{"component", kDownloadComponent}, {"source_id", source_id}, {"snapshot", t}, {"path", path}, {"bytes", sent}});
  return true;
}

void DownloadEndpoints::DownloadFile(http::ResponseWriter& w, http::Request& r) {
  const downloadQuery q = readQuery(r);
  const int64_t sourceID = q.sourceID;
  const int64_t snap = q.snapshot;
  const std::string& path = q.path;
  const std::string& repo = q.repo;
  if (sourceID == 0 || snap == 0 || path.empty()) {
    writeError(w, 400, "bad_request", "source_id, snapshot and path are required");
    return;
  }
  auto src = findSource(w, r, d_, sourceID);
  if (!src) return;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kDownloadDeadline);
  const int64_t t = toSnapshotMicros(snap);

  if (auto entry = d_.snapshots->GetFileEntry(ctx, sourceID, repo, t, path);
      entry.ok() && entry->has_value() && (*entry)->Size > kDownloadFileLimit) {
    base::Log().Warn("download-file: file exceeds size limit (pre-check), rejected", {{"component", kDownloadComponent},
                                                                                      {"source_id", sourceID},
                                                                                      {"path", path},
                                                                                      {"size", (*entry)->Size},
                                                                                      {"limit", kDownloadFileLimit}});
    tooLarge(w, (*entry)->Size);
    cancel();
    return;
  }
  // A downloaded file keeps its own name: saved beside other files it is
  // the file the user picked, not one renamed after its source.
  std::string name = lastPathElement(path);
  if (name == "." || name == "/") name = base::Format("%s-download", src->Name);

  if (streamFile(w, ctx, sourceID, repo, t, path, name)) {
    cancel();
    return;
  }

  auto content = d_.snapshots->ReadFileContent(ctx, sourceID, repo, t, path);
  if (!content.ok()) {
    base::Log().Warn("download-file: read failed", {{"component", kDownloadComponent},
                                                    {"source_id", sourceID},
                                                    {"snapshot", t},
                                                    {"path", path},
                                                    {"error", content.error().message()}});
    writeReadError(w, content.error());
    cancel();
    return;
  }
  const auto size = static_cast<int64_t>(content->size());
  if (size > kDownloadFileLimit) {
    base::Log().Warn("download-file: file exceeds size limit (post-read), rejected", {{"component", kDownloadComponent},
                                                                                      {"source_id", sourceID},
                                                                                      {"path", path},
                                                                                      {"size", size},
                                                                                      {"limit", kDownloadFileLimit}});
    tooLarge(w, size);
    cancel();
    return;
  }
  startFileDownload(w, name, size, sourceID, path);
  if (auto wr = w.Write(std::string_view(reinterpret_cast<const char*>(content->data()), content->size())); !wr.ok()) {
    base::Log().Warn(
        "download-file: write failed",
        {{"component", kDownloadComponent}, {"source_id", sourceID}, {"path", path}, {"error", wr.error().message()}});
    cancel();
    return;
  }
  (void)w.Flush();
  base::Log().Info(
      "download-file: completed",
      {{"component", kDownloadComponent}, {"source_id", sourceID}, {"snapshot", t}, {"path", path}, {"bytes", size}});
  cancel();
}

namespace {

// What a ZIP download is asked for: the source, its snapshot (in
// microseconds) and repository, and the folder ("" for the whole snapshot).
struct zipRequest {
  int64_t sourceID = 0;
  std::string sourceName;
  int64_t t = 0;
  std::string dir;
  std::string repo;
};

// Reads and checks the query and looks the source up; answers the error
// itself and returns nullopt.
std::optional<zipRequest> readZipRequest(http::ResponseWriter& w, http::Request& r, const DownloadDeps& d) {
  const downloadQuery q = readQuery(r);
  if (q.sourceID == 0 || q.snapshot == 0) {
    writeError(w, 400, "bad_request", "source_id and snapshot are required");
    return std::nullopt;
  }
  auto src = findSource(w, r, d, q.sourceID);
  if (!src) return std::nullopt;
  return zipRequest{q.sourceID, src->Name, toSnapshotMicros(q.snapshot), q.path, q.repo};
}

// The archive's name without ".zip": the source's name with the snapshot's
// time in milliseconds for the whole snapshot, with the folder's last
// element ("/" written "_") for a folder.
std::string zipArchiveName(const zipRequest& req) {
  if (req.dir.empty()) return base::Format("%s-%d", req.sourceName, req.t / 1000);
  std::string element = lastPathElement(req.dir);
  std::replace(element.begin(), element.end(), '/', '_');
  return base::Format("%s-%s", req.sourceName, element);
}

// The folder asked for without a leading or trailing "/", its inner
// names as given.
std::string normalizedDir(std::string_view dir) {
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

// Sets the headers of the archive download and moves the write deadline to
// the end of the download's time; the status goes out with the first bytes.
void startZipResponse(http::ResponseWriter& w, const zipRequest& req) {
  writeDownloadHeaders(w, "application/zip", zipArchiveName(req) + ".zip");
  if (auto st = w.SetWriteDeadline(base::Now().Add(kDownloadDeadline)); !st.ok()) {
    base::Log().Warn(
        "download-zip: cannot extend write deadline, response may be cut at WriteTimeout",
        {{"component", kDownloadComponent}, {"source_id", req.sourceID}, {"snapshot", req.t}, {"error", st.message()}});
  }
}

// What the archive records of an entry: its time in Unix seconds and its
// permission bits.
zipstream::EntryInfo entryInfoOf(base::Time mtime, uint32_t mode) {
  return zipstream::EntryInfo{mtime.IsZero() ? 0 : mtime.Unix(), mode};
}

// Hands one entry of the walk to the archive; false once the archive takes
// no more (the request ended or the archive was cut).
using zipPush = std::function<bool(fileTask)>;

// Walks the folder's tree once and hands each entry over, every folder
// before every file: through the snapshot file system when there is one
// (straight over the snapshot's manifest, as it is met), else through the
// snapshot service, from the snapshot's own manifest only. Files listed
// above kZipFileLimit are left out (logged); a listing that fails stops the
// walk with its error.
base::Status walkZipTree(const base::Context& ctx, snapshot::Service& snapshots, platform::SnapshotFS* snapFS,
                         const zipRequest& req, const zipPush& push) {
  auto take = [&](fileTask t) -> base::Status {
    if (!t.isDir && t.size > kZipFileLimit) {
      base::Log().Warn("download-zip: skip file, exceeds size limit (pre-check)", {{"component", kDownloadComponent},
                                                                                   {"source_id", req.sourceID},
                                                                                   {"path", t.path},
                                                                                   {"size", t.size},
                                                                                   {"limit", kZipFileLimit}});
      return base::OkStatus();
    }
    if (!push(std::move(t))) return base::Error(base::ErrCanceled);
    return base::OkStatus();
  };
  if (snapFS) {
    return snapFS->Walk(ctx, req.dir, [&](const platform::SnapshotWalkEntry& e) -> base::Status {
      fileTask t;
      t.path = e.Path;
      t.size = e.Info.Size;
      t.isDir = e.Info.IsDir;
      t.info = entryInfoOf(e.Info.IsDir ? base::Time::FromUnixMicro(req.t) : e.Info.ModTime, e.Info.Mode);
      t.open = e.Open;
      return take(std::move(t));
    });
  }
  // Without one the tree is collected folder by folder (up to
  // kZipWalkLimit entries), then handed over folders first, files in path
  // order.
  std::vector<fileTask> tree;
  std::function<base::Status(const std::string&)> walk = [&](const std::string& folder) -> base::Status {
    int64_t offset = 0;
    for (;;) {
      snapshot::BrowseRequest br{req.sourceID, req.repo, req.t, folder, 500, offset};
      br.ExactSnapshot = true;
      auto page = snapshots.BrowseDirectory(ctx, br);
      if (!page.ok()) return base::Error::Wrap(base::Format("browse %s", folder), page.error());
      const auto& list = page->Entries ? *page->Entries : std::vector<snapshot::DirectoryEntry>{};
      for (const auto& e : list) {
        if (tree.size() >= kZipWalkLimit) {
          return base::Errorf("the folder holds more than %d entries", kZipWalkLimit);
        }
        fileTask t;
        t.path = !e.Path.empty() ? e.Path : (folder.empty() ? e.Name : folder + "/" + e.Name);
        t.size = e.Size;
        t.isDir = e.Type == "dir";
        t.info = entryInfoOf(base::Time::FromUnixMicro(t.isDir ? req.t : e.MTime), 0);
        const std::string path = t.path;
        if (!e.IsDeleted) tree.push_back(std::move(t));
        if (e.Type == "dir") {
          if (auto st = walk(path); !st.ok()) return st;
        }
      }
      offset += static_cast<int64_t>(list.size());
      if (!page->HasMore || list.empty()) return base::OkStatus();
    }
  };
  if (auto st = walk(normalizedDir(req.dir)); !st.ok()) return st;
  std::stable_sort(tree.begin(), tree.end(), [](const fileTask& x, const fileTask& y) {
    if (x.isDir != y.isDir) return x.isDir;
    return x.path < y.path;
  });
  for (auto& t : tree) {
    if (auto st = take(std::move(t)); !st.ok()) return st;
  }
  return base::OkStatus();
}

// Ends the archive with its central directory and sends what is left.
void closeZipArchive(http::ResponseWriter& w, zipstream::Writer& zw) {
  if (auto st = zw.Close(); !st.ok()) {
    base::Log().Warn("download-zip: zip close error", {{"component", kDownloadComponent}, {"error", st.message()}});
  }
  (void)w.Flush();
}

// The entries of one archive: the request's walk hands them over as it
// meets them, worker threads read the files, at most kZipReadAhead bytes of
// whole contents ahead of the writer, and the request's thread writes them
// into the archive in the walk's order. Large files are read twice through
// the snapshot file system, once to measure them and once piece by piece
// behind their local header. An entry that cannot be read or written, or a
// walk that fails, cuts the archive there: no central directory follows, so
// no client takes what was sent for the whole folder.
class zipFileStream {
 public:
  zipFileStream(http::ResponseWriter& w, zipstream::Writer& zw, snapshot::Service& snapshots,
                std::shared_ptr<platform::SnapshotFS> snapFS, const zipRequest& req, const base::Context& ctx,
                base::CancelFunc& cancel, const base::Clock& clock)
      : w_(w),
        zw_(zw),
        snapshots_(snapshots),
        snapFS_(std::move(snapFS)),
        req_(req),
        ctx_(ctx),
        cancel_(cancel),
        clock_(clock) {}

  // Walks, reads and writes every entry; returns once the walk and the
  // readers have ended.
  void Run();
  // Whether the archive was cut (no central directory may follow then).
  bool cut() const { return cut_; }
  // Whether an error was answered in place of the archive.
  bool answered() const { return answered_; }
  int64_t filesWritten() const { return filesWritten_; }
  int64_t bytesWritten() const { return bytesWritten_; }

 private:
  enum class outcome { written, cut };

  std::optional<fileResult> measure(const base::Context& c, const fileTask& task);
  fileResult read(const base::Context& c, const fileTask& task);
  void writeInOrder(boundedQueue<fileResult>& results);
  outcome writeEntry(const fileResult& cur);
  void emit(const fileResult& cur);
  outcome cutAt(const fileResult& cur, std::string_view why, const std::string& error);

  http::ResponseWriter& w_;
  zipstream::Writer& zw_;
  snapshot::Service& snapshots_;
  std::shared_ptr<platform::SnapshotFS> snapFS_;
  const zipRequest& req_;
  const base::Context& ctx_;
  base::CancelFunc& cancel_;
  const base::Clock& clock_;  // times the progress lines

  std::atomic<int64_t> readAhead_{0};
  std::string piece_;
  bool cut_ = false;
  bool answered_ = false;  // an error answer went out in place of the archive
  int64_t filesWritten_ = 0;
  int64_t bytesWritten_ = 0;
};

void zipFileStream::Run() {
  const size_t workers = std::min<size_t>(8, std::max<size_t>(1, std::thread::hardware_concurrency()));
  boundedQueue<fileTask> taskQ(2 * workers);
  boundedQueue<fileResult> resultQ(2 * workers);
  std::atomic<size_t> readersLeft{workers};

  std::thread walker([&, c = ctx_] {
    size_t order = 0;
    auto push = [&](fileTask t) {
      while (readAhead_.load() >= kZipReadAhead) {
        if (c.WaitFor(std::chrono::milliseconds(10))) break;
      }
      t.order = order++;
      return !c.Done() && taskQ.Push(c, std::move(t));
    };
    base::Status st = walkZipTree(c, snapshots_, snapFS_.get(), req_, push);
    if (!st.ok() && !c.Done()) {
      fileTask failed;
      failed.order = order++;
      failed.path = req_.dir;
      failed.err = base::Error::Wrap("walk snapshot", st.error());
      (void)taskQ.Push(c, std::move(failed));
    }
    taskQ.Close();
  });
  std::vector<std::thread> readers;
  for (size_t i = 0; i < workers; ++i) {
    readers.emplace_back([&, c = ctx_] {
      while (!c.Done()) {
        auto task = taskQ.Pop();
        if (!task) break;
        // The handler drains the results until the queue closes, so this
        // waits for room without looking at the context.
        (void)resultQ.Push(base::Context::Background(), read(c, *task));
      }
      if (--readersLeft == 0) resultQ.Close();
    });
  }
  writeInOrder(resultQ);
  // A cut archive cancelled the context: the walk and the readers stop.
  taskQ.Close();
  walker.join();
  for (auto& th : readers) th.join();
}

// A large file is measured (length and CRC-32) through the snapshot file
// system; nullopt when it is small or the walk gave no way to open it.
std::optional<fileResult> zipFileStream::measure(const base::Context& c, const fileTask& task) {
  if (!task.open || task.size <= kZipStreamAbove) return std::nullopt;
  fileResult res{task.order, task.path, {}, std::nullopt, true, 0, 0, false, task.info, task.open};
  auto file = task.open();
  if (!file.ok()) {
    res.err = file.error();
    return res;
  }
  std::string buf(kStreamPiece, '\0');
  auto st = measureFile(c, **file, buf, res.size, res.crc);
  (void)(*file)->Close();
  if (!st.ok()) res.err = st.error();
  return res;
}

// One entry as a reader hands it over: a folder or the walk's failure as
// it came, a large file measured for streaming, else the file's whole
// content (counted into the read-ahead) or the error reading it. A file the
// snapshot file system cannot read (a repository it does not serve) is read
// whole through the snapshot service; only when that fails too is it an
// error.
fileResult zipFileStream::read(const base::Context& c, const fileTask& task) {
  fileResult res{task.order, task.path, {}, task.err, false, 0, 0, task.isDir, task.info, task.open};
  if (task.isDir || task.err) return res;
  std::optional<base::Error> fsErr;
  if (std::optional<fileResult> measured = measure(c, task)) {
    if (!measured->err) return std::move(*measured);
    fsErr = measured->err;
  } else if (task.open) {
    auto file = task.open();
    base::Status st = file.ok() ? readWholeFile(c, **file, task.size, res.data) : base::Status(file.error());
    if (file.ok()) (void)(*file)->Close();
    if (st.ok()) {
      readAhead_ += static_cast<int64_t>(res.data.size());
      return res;
    }
    fsErr = st.error();
  }
  if (fsErr) {
    base::Log().Warn("download-zip: piecewise read failed, reading the file whole",
                     {{"component", kDownloadComponent}, {"path", task.path}, {"error", fsErr->message()}});
  }
  res.open = nullptr;
  res.data.clear();
  auto data = snapshots_.ReadFileContent(c, req_.sourceID, req_.repo, req_.t, task.path);
  if (data.ok()) {
    res.data.assign(reinterpret_cast<const char*>(data->data()), data->size());
    readAhead_ += static_cast<int64_t>(res.data.size());
  } else {
    res.err = fsErr ? *fsErr : data.error();
  }
  return res;
}

// Writes the results in the walk's order as they come in, keeping those
// that arrive early until their turn.
void zipFileStream::writeInOrder(boundedQueue<fileResult>& results) {
  std::map<size_t, fileResult> early;
  size_t next = 0;
  base::Time lastProgress = clock_.Now();
  constexpr uint64_t kFlushEvery = uint64_t{1} << 20;
  uint64_t flushedAt = 0;
  while (auto res = results.Pop()) {
    early.emplace(res->order, std::move(*res));
    for (auto it = early.find(next); it != early.end(); it = early.find(next)) {
      fileResult cur = std::move(it->second);
      early.erase(it);
      ++next;
      emit(cur);
      readAhead_ -= static_cast<int64_t>(cur.data.size());
      if (cut_) continue;
      // The first entry goes out at once; then the response's own buffer
      // sends as it fills, and a flush follows every 1 MiB of archive, so
      // that many small files do not cost a send each.
      if (flushedAt == 0 || zw_.offset() - flushedAt >= kFlushEvery) {
        (void)w_.Flush();
        flushedAt = zw_.offset();
      }
      const base::Time now = clock_.Now();
      if (now.Sub(lastProgress) > std::chrono::seconds(5)) {
        base::Log().Info("download-zip: progress", {{"component", kDownloadComponent},
                                                    {"source_id", req_.sourceID},
                                                    {"files_written", filesWritten_},
                                                    {"files_pending", static_cast<int64_t>(early.size())},
                                                    {"bytes", bytesWritten_},
                                                    {"mb", bytesWritten_ / 1048576}});
        lastProgress = now;
      }
    }
  }
  // Entries never read (the context ended) leave a gap: nothing after it
  // may be written as if the archive were whole.
  if (!early.empty() && !cut_) {
    cut_ = true;
    base::Log().Warn(
        "download-zip: entries left unread, archive cut",
        {{"component", kDownloadComponent}, {"source_id", req_.sourceID}, {"path", early.begin()->second.path}});
  }
}

zipFileStream::outcome zipFileStream::cutAt(const fileResult& cur, std::string_view why, const std::string& error) {
  base::Log().Warn(
      base::Format("download-zip: %s, archive cut", why),
      {{"component", kDownloadComponent}, {"source_id", req_.sourceID}, {"path", cur.path}, {"error", error}});
  return outcome::cut;
}

// Writes one entry. A streamed file whose second reading fails, ends
// early or differs from the first has its local header out already; every
// failure cuts the archive there.
zipFileStream::outcome zipFileStream::writeEntry(const fileResult& cur) {
  if (cur.err) return cutAt(cur, "read failed", cur.err->message());
  if (cur.isDir) {
    if (auto st = zw_.AddDir(cur.path, cur.info); !st.ok()) return cutAt(cur, "create dir entry failed", st.message());
    return outcome::written;
  }
  const uint64_t size = cur.streamed ? cur.size : cur.data.size();
  const uint32_t crc = cur.streamed ? cur.crc : zipstream::Crc32(cur.data);
  std::shared_ptr<platform::SnapshotFile> file;
  if (cur.streamed) {
    auto opened = cur.open();
    if (!opened.ok()) return cutAt(cur, "open failed", opened.error().message());
    file = *opened;
  }
  if (auto st = zw_.BeginFile(cur.path, size, crc, cur.info); !st.ok()) {
    return cutAt(cur, "create zip entry failed", st.message());
  }
  if (!file) {
    if (auto st = zw_.Write(cur.data); !st.ok()) return cutAt(cur, "write zip entry failed", st.message());
    return outcome::written;
  }
  if (piece_.empty()) piece_.assign(kStreamPiece, '\0');
  uint64_t sent = 0;
  uint32_t again = 0;
  while (sent < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece_.size(), size - sent));
    auto n = file->ReadAt(ctx_, static_cast<int64_t>(sent),
                          std::span<uint8_t>(reinterpret_cast<uint8_t*>(piece_.data()), want));
    if (!n.ok() || *n == 0) {
      return cutAt(cur, "read failed inside an entry",
                   n.ok() ? std::string("content ended early") : n.error().message());
    }
    const std::string_view got(piece_.data(), std::min(*n, want));
    again = zipstream::Crc32(got, again);
    if (auto st = zw_.Write(got); !st.ok()) return cutAt(cur, "write zip entry failed", st.message());
    sent += got.size();
  }
  if (again != crc) return cutAt(cur, "content changed between readings", "");
  return outcome::written;
}

// Writes a result, unless the archive is cut already. A failure before
// any byte of the archive went out is answered as an error instead.
void zipFileStream::emit(const fileResult& cur) {
  if (cut_) return;
  if (cur.err && zw_.offset() == 0) {
    base::Log().Warn("download-zip: read failed before the archive began", {{"component", kDownloadComponent},
                                                                            {"source_id", req_.sourceID},
                                                                            {"path", cur.path},
                                                                            {"error", cur.err->message()}});
    w_.header().Del("Content-Disposition");
    writeReadError(w_, *cur.err);
    cut_ = answered_ = true;
    cancel_();
    return;
  }
  switch (writeEntry(cur)) {
    case outcome::written:
      if (cur.isDir) break;
      ++filesWritten_;
      bytesWritten_ += static_cast<int64_t>(cur.streamed ? cur.size : cur.data.size());
      break;
    case outcome::cut:
      cut_ = true;
      cancel_();  // the walk and the readers stop; what they still hand over is dropped
      break;
  }
}

// Answers the request itself when the folder cannot be archived at all (no
// byte of the archive is sent yet): a folder the snapshot lacks, a file,
// or a snapshot whose manifest is missing or damaged. True when it did.
bool refuseZip(http::ResponseWriter& w, const base::Context& ctx, snapshot::Service& snapshots,
               platform::SnapshotFS* snapFS, const zipRequest& req) {
  base::Status st = base::OkStatus();
  if (snapFS) {
    auto listed = snapFS->ReadDir(ctx, req.dir);
    if (!listed.ok()) st = listed.error();
  } else {
    snapshot::BrowseRequest br{req.sourceID, req.repo, req.t, normalizedDir(req.dir), 1, 0};
    br.ExactSnapshot = true;
    auto page = snapshots.BrowseDirectory(ctx, br);
    if (!page.ok()) st = page.error();
  }
  if (st.ok()) return false;
  base::Log().Warn("download-zip: folder cannot be read", {{"component", kDownloadComponent},
                                                           {"source_id", req.sourceID},
                                                           {"snapshot", req.t},
                                                           {"dir", req.dir},
                                                           {"error", st.message()}});
  if (base::Is(st.error(), platform::ErrFSNotExist)) {
    writeError(w, 404, "not_found", "Folder not found in snapshot");
  } else if (base::Is(st.error(), platform::ErrFSInvalid)) {
    writeError(w, 400, "bad_request", "path is not a folder");
  } else {
    writeReadError(w, st.error());
  }
  return true;
}

}  // namespace

void DownloadEndpoints::DownloadZip(http::ResponseWriter& w, http::Request& r) {
  const std::optional<zipRequest> req = readZipRequest(w, r, d_);
  if (!req) return;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kDownloadDeadline);

  // The snapshot file system, when this repository has one, walks the
  // snapshot's manifest and serves the files in pieces.
  std::shared_ptr<platform::SnapshotFS> snapFS;
  if (d_.openFS) {
    if (auto opened = d_.openFS(ctx, req->sourceID, req->repo, req->t); opened.ok()) snapFS = *opened;
  }
  if (refuseZip(w, ctx, *d_.snapshots, snapFS.get(), *req)) {
    cancel();
    return;
  }
  startZipResponse(w, *req);
  zipstream::Writer zw([&w](std::string_view b) -> base::Status {
    auto n = w.Write(b);
    if (!n.ok()) return n.error();
    return base::OkStatus();
  });
  zipFileStream files(w, zw, *d_.snapshots, std::move(snapFS), *req, ctx, cancel, *d_.clock);
  files.Run();
  if (files.answered()) {
    cancel();
    return;
  }
  if (files.cut() || ctx.Done()) {
    (void)w.Flush();
    base::Log().Warn("download-zip: archive cut short", {{"component", kDownloadComponent},
                                                         {"source_id", req->sourceID},
                                                         {"snapshot", req->t},
                                                         {"dir", req->dir},
                                                         {"files", files.filesWritten()},
                                                         {"bytes", files.bytesWritten()}});
    cancel();
    return;
  }
  closeZipArchive(w, zw);
  base::Log().Info("download-zip: completed", {{"component", kDownloadComponent},
                                               {"source_id", req->sourceID},
                                               {"snapshot", req->t},
                                               {"dir", req->dir},
                                               {"files", files.filesWritten()},
                                               {"bytes", files.bytesWritten()},
                                               {"mb", files.bytesWritten() / 1048576}});
  cancel();
}

void DownloadEndpoints::Thumbnail(http::ResponseWriter& w, http::Request& r) {
  const int64_t sourceID = int64FromQuery(r, "source_id");
  const int64_t snap = int64FromQuery(r, "snapshot");
  const std::string path = r.Query("path");
  const std::string repo = r.Query("repo");
  int s = 256;
  if (std::string sz = r.Query("size"); !sz.empty()) {
    int64_t v = 0;
    bool ok = true;
    size_t i = (sz[0] == '-' || sz[0] == '+') ? 1 : 0;
    if (i == sz.size()) ok = false;
    for (; i < sz.size() && ok; ++i) {
      if (sz[i] < '0' || sz[i] > '9')
        ok = false;
      else if (v < 100000)
        v = v * 10 + (sz[i] - '0');
    }
    if (ok && sz[0] != '-' && v >= 1) s = static_cast<int>(std::min<int64_t>(v, 1024));
  }
  if (sourceID == 0 || snap == 0 || path.empty()) {
    writeError(w, 400, "bad_request", "source_id, snapshot and path are required");
    return;
  }
  if (!isImageFile(path)) {
    writeError(w, 400, "not_image", "file is not a supported image format");
    return;
  }
  const int64_t t = toSnapshotMicros(snap);
  s = std::min(s, 1024);
  const std::string key = base::Format("%d:%d:%s:%d", sourceID, t, path, s);
  auto answer = [&w](const std::string& jpeg, const char* cache) {
    w.header().Set("Content-Type", "image/jpeg");
    w.header().Set("Content-Length", std::to_string(jpeg.size()));
    w.header().Set("Cache-Control", "public, max-age=1800");
    w.header().Set("X-Thumbnail-Cache", cache);
    w.WriteHeader(200);
    (void)w.Write(jpeg);
  };
  if (d_.thumbnails) {
    if (auto hit = d_.thumbnails->get(key)) {
      answer(*hit, "hit");
      return;
    }
  }
  if (!d_.snapshots) {
    writeError(w, 503, "service_unavailable", "Internal server error");
    return;
  }
  auto sourceTooLarge = [&w](int64_t size) {
    writeError(w, 413, "source_too_large",
               base::Format("source image is %s, exceeding the %s limit for thumbnail generation", humanBytes(size),
                            humanBytes(kThumbnailSourceLimit)));
  };
  if (auto entry = d_.snapshots->GetFileEntry(r.ctx, sourceID, repo, t, path);
      entry.ok() && entry->has_value() && (*entry)->Size > kThumbnailSourceLimit) {
    sourceTooLarge((*entry)->Size);
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kThumbnailDeadline);
  auto content = d_.snapshots->ReadFileContent(ctx, sourceID, repo, t, path);
  if (!content.ok()) {
    base::Log().Warn("thumbnail: read file content failed", {{"component", kDownloadComponent},
                                                             {"source_id", sourceID},
                                                             {"path", path},
                                                             {"error", content.error().message()}});
    writeReadError(w, content.error());
    cancel();
    return;
  }
  if (static_cast<int64_t>(content->size()) > kThumbnailSourceLimit) {
    sourceTooLarge(static_cast<int64_t>(content->size()));
    cancel();
    return;
  }
  auto jpeg = thumbnail::MakeThumbnail(
      ctx, std::string_view(reinterpret_cast<const char*>(content->data()), content->size()), s);
  cancel();
  if (!jpeg.ok()) {
    if (base::Is(jpeg.error(), thumbnail::ErrEncodeFailed)) {
      base::Log().Error("thumbnail: encode failed", {{"component", kDownloadComponent},
                                                     {"source_id", sourceID},
                                                     {"path", path},
                                                     {"error", jpeg.error().message()}});
      writeError(w, 500, "encode_failed", "Internal server error");
      return;
    }
    base::Log().Warn("thumbnail: image decode failed", {{"component", kDownloadComponent},
                                                        {"source_id", sourceID},
                                                        {"path", path},
                                                        {"error", jpeg.error().message()}});
    writeError(w, 422, "decode_failed", "failed to decode image (format may be unsupported, e.g. HEIC)");
    return;
  }
  if (d_.thumbnails) d_.thumbnails->set(key, *jpeg);
  answer(*jpeg, "miss");
}

}  // namespace tarnel::api
