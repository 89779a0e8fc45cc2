// Staging intake: pushes of files into sessions on disk, with the session's
// manifest and its row in the staging store.
#include "pkg/infra/services/staging/staging_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/sha256.h"
#include "pkg/base/strings.h"
#include "pkg/infra/diff/diff.h"
#include "pkg/infra/services/staging/staging_internal.h"
#include "pkg/platform/beneath.h"

namespace tarnel::services {

namespace fs = std::filesystem;
using staging::FilePush;
using staging::StagingResult;

namespace {

base::Error clientError(std::string code, std::string message, int status) {
  return staging::Error{std::move(code), std::move(message), status}.ToError();
}

std::string stagingErrnoText(int e) { return std::strerror(e); }

// Closes a descriptor on every way out.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// One write may take less than it is given: with 100 bytes and a first write of 60, p moves on by
// 60 and 40 remain. An interrupted call is repeated, and an n of 0 succeeds without writing.
base::Status writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Error(stagingErrnoText(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::OkStatus();
}

base::Result<std::string> readFd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error(stagingErrnoText(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Opens a regular file of the source folder for reading; FIFOs and devices
// are refused before anything reads from them.
base::Result<int> openSourceFile(const std::string& sourceDir, const std::vector<std::string>& elems) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of hanging before
  // the type can be checked. fstat looks at the opened descriptor, not at the path, so the file
  // checked is the file read.
  auto fd = platform::OpenBeneath(sourceDir, elems, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(*fd);
    return base::Error("not a regular file");
  }
  // The flag was needed for the open alone; it is taken off so that reads get a plain blocking
  // descriptor, which the caller then owns and must close.
  int flags = ::fcntl(*fd, F_GETFL);
  if (flags >= 0) ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  return *fd;
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string joinElements(const std::string& dir, const std::vector<std::string>& elems) {
  fs::path p(dir);
  for (const auto& e : elems) p /= e;
  return p.string();
}

}  // namespace

// ---- manifest ----

base::Status writeStagingManifest(const std::string& path, const stagingManifest& m) {
  base::Json j = base::Json::object();
  j["session_id"] = m.SessionID;
  j["source_id"] = m.SourceID;
  j["source_name"] = m.SourceName;
  j["source_path"] = m.SourcePath;
  j["message"] = m.Message;
  j["trigger"] = m.Trigger;
  if (!m.NoteSource.empty()) j["note_source"] = m.NoteSource;
  j["staged_at"] = m.StagedAt;
  base::Json files = base::Json::array();
  for (const auto& f : m.Files) files.push_back(staging::ToJson(f));
  j["files"] = std::move(files);
  std::string text = base::JsonEncode(j);
  // The text goes to a side file that is renamed over the manifest, so a reader finds either the
  // old manifest or the complete new one, and a failed write during an append leaves the old one
  // in force.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Errorf("open %s: %s", tmp, stagingErrnoText(errno));
  auto st = writeAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ::close(fd);
  if (!st.ok()) return base::Errorf("write %s: %s", tmp, st.message());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Errorf("rename %s: %s", tmp, stagingErrnoText(errno));
  return base::OkStatus();
}

base::Result<stagingManifest> readStagingManifest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open %s: %s", path, stagingErrnoText(errno));
  auto text = readFd(fd);
  ::close(fd);
  if (!text.ok()) return base::Errorf("read %s: %s", path, text.error().message());
  auto j = base::JsonParse(*text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error("manifest is not a JSON object");
  stagingManifest m;
  base::Json files;
  auto st = base::JsonGet(*j, "session_id", &m.SessionID);
  // The fields are all read before the loop body runs; the loop only keeps the first error, so a
  // manifest with two bad fields reports the one that comes earlier in this order.
  for (auto s : {base::JsonGet(*j, "source_id", &m.SourceID), base::JsonGet(*j, "source_name", &m.SourceName),
                 base::JsonGet(*j, "source_path", &m.SourcePath), base::JsonGet(*j, "message", &m.Message),
                 base::JsonGet(*j, "trigger", &m.Trigger), base::JsonGet(*j, "note_source", &m.NoteSource),
                 base::JsonGet(*j, "staged_at", &m.StagedAt), base::JsonGet(*j, "files", &files)}) {
    if (st.ok()) st = s;
  }
  if (!st.ok()) return st.error();
  if (!files.is_null()) {
    if (!files.is_array()) return base::Error("manifest files is not a list");
    for (const auto& f : files) {
      FilePush p;
      if (auto fs = staging::FromJson(f, &p); !fs.ok()) return fs.error();
      m.Files.push_back(std::move(p));
    }
  }
  return m;
}

// ---- the service ----

stagingService::stagingService(StagingServiceDeps deps) : d(std::move(deps)), serviceCtx(base::Context::Background()) {
  if (!d.Clock) d.Clock = base::SystemClock();
  onNoteCreated = d.OnNoteCreated;
  // The context grows from Background rather than from a caller's, so tasks started by spawn run
  // on past the request that caused them, until serviceCancel is called.
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  serviceCtx = c;
  serviceCancel = cancel;
}

// Its tasks hold the WaitGroup (and some nothing else of the service):
// none may outlive it.
stagingService::~stagingService() {
  serviceCancel();
  tasks.Wait();
}

void stagingService::Close() {
  // Cancel comes before Wait: the processor loop runs until its context ends, so waiting first
  // could block for ever. A task started through spawn must not call this, as it would wait for
  // itself.
  serviceCancel();
  tasks.Wait();
}

void stagingService::spawn(std::function<void(const base::Context&)> fn) {
  tasks.Go(serviceCtx, std::move(fn), [](const std::string& panic) {
    stagingLog().Error("staging task panic recovered", {{"panic", panic}});
  });
}

void stagingService::SetBackupService(std::shared_ptr<backup::Service> svc) {
  std::lock_guard<std::mutex> lk(mu);
  backupSvc = std::move(svc);
}

void stagingService::SetOnNoteCreated(staging::NoteCreatedHook fn) {
  std::lock_guard<std::mutex> lk(mu);
  onNoteCreated = std::move(fn);
}

std::shared_ptr<std::mutex> stagingService::sessionLock(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu);
  // The map holds weak pointers, so a session's mutex lives just as long as some caller keeps the
  // returned pointer, and callers that overlap get the same one. A caller must keep the pointer
  // for as long as it holds the lock, or the mutex could be destroyed while locked.
  auto& weak = sessionLocks[id];
  auto lock = weak.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    weak = lock;
  }
  // Forget the ids nobody holds any more.
  std::erase_if(sessionLocks, [](const auto& kv) { return kv.second.expired(); });
  sessionLocks[id] = lock;
  return lock;
}

void stagingService::signal() {
  std::lock_guard<std::mutex> lk(notifyMu);
  // There is room for one wake-up, so a burst of pushes leaves a single pending signal.
  // ProcessNext then stops at its first success, and the processor's timer picks up the rest.
  if (notifyPending) return;
  notifyPending = true;
  wakeWaiter();
}

base::Result<staging::StagingSession> stagingService::GetSession(const base::Context& ctx, const std::string& id) {
  return d.Repo->GetSession(ctx, id);
}

base::Result<StagingResult> stagingService::Push(const base::Context& ctx, const staging::StagingRequest& req) {
  // With a session id the push only adds files: the message, trigger and note source of this
  // request are not used, and those of the session's first push stand.
  if (!req.SessionID.empty()) return appendFilesToSession(ctx, req);
  return PushFiles(ctx, req.SourceID, req.Message, req.Files, req.Trigger, req.NoteSource);
}

base::Result<StagingResult> stagingService::PushFiles(const base::Context& ctx, int64_t source_id,
                                                      const std::string& message, std::vector<FilePush> files,
                                                      const std::string& trigger, const std::string& note_source) {
  auto src = d.SourceRepo->GetByID(ctx, source_id);
  if (!src.ok() || !src->has_value()) {
    std::string why = src.ok() ? base::Format("source %d not found", source_id) : src.error().message();
    return clientError("source_not_found", base::Format("source %d not found: %s", source_id, why), 404);
  }
  return createNewSession(ctx, **src, message, std::move(files), trigger, note_source);
}

// One entry into the files folder; a fatal failure ends the whole push.
base::Result<int> stagingService::dirCache::open(const std::vector<std::string>& parent) {
  // Each element ends with a slash in the key, so {"ab", "c"} gives "ab/c/" and {"a", "bc"} gives
  // "a/bc/". A file directly in the files folder has no parent elements and shares one entry for
  // the root.
  std::string key;
  for (const auto& e : parent) {
    key += e;
    key += '/';
  }
  if (auto it = fds_.find(key); it != fds_.end()) return it->second;
  // At 256 folders the whole cache is closed and started again. A returned descriptor is therefore
  // good only until the next call, and a caller must not hold on to two at once.
  if (fds_.size() >= kMaxOpen) closeAll();
  auto fd = platform::MkdirAllBeneath(root_, parent, 0755);
  if (!fd.ok()) return fd.error();
  fds_.emplace(std::move(key), *fd);
  return *fd;
}

void stagingService::dirCache::closeAll() {
  for (auto& [key, fd] : fds_) ::close(fd);
  // Clearing matters as much as closing: a number left behind would be handed out by open or
  // closed a second time, when it may already belong to another file.
  fds_.clear();
}

base::Result<stagingService::staged> stagingService::stageEntry(const std::string& filesDir, dirCache* dirs,
                                                                const std::string& sourceDir, FilePush* f,
                                                                std::string* skipDescription) {
  auto invalid = [&] {
    *skipDescription = base::Format("%s (error: invalid path)", f->RelPath);
    return staged::skipped;
  };
  // An addition that names no file is passed over silently: it is neither counted nor listed as
  // skipped.
  if (f->Action != "delete" && (f->RelPath.empty() || f->RelPath == ".")) return staged::passedOver;
  auto elems = platform::SplitRelativePath(f->RelPath);
  if (!elems.ok()) return invalid();
  // A deletion needs only a valid path. It is recorded in the manifest and handed to the backup
  // later; nothing is written to the files folder.
  if (f->Action == "delete") return staged::counted;

  std::vector<std::string> parent(elems->begin(), elems->end() - 1);
  const std::string& name = elems->back();
  auto dirfd = dirs->open(parent);
  if (!dirfd.ok()) {
    // A path that leads out of the folder costs only its own entry, while any other failure to
    // open or create the parent folder ends the push.
    if (base::Is(dirfd.error(), platform::ErrPathEscapes)) return invalid();
    return base::Errorf("create staging sub dir %s: %w", joinElements(filesDir, parent), dirfd.error());
  }
  const int dirFd = *dirfd;
  const std::string sourcePath = joinElements(sourceDir, *elems);

  // The content: inline, or the source file with the patch applied.
  std::string content(f->Content.begin(), f->Content.end());
  if (content.empty() && !f->Patch.empty()) {
    auto fd = openSourceFile(sourceDir, *elems);
    if (!fd.ok() && base::Is(fd.error(), platform::ErrPathEscapes)) return invalid();
    base::Result<std::string> before = fd.ok() ? readFd(*fd) : base::Result<std::string>(fd.error());
    if (fd.ok()) ::close(*fd);
    // A patch that cannot be used leaves its reason here, and the entry is skipped while the
    // others go on. PatchBase, if given, must equal the SHA-256 in hex of the source file as read
    // now. It is checked before applying, because a patch might still fit changed text in the
    // wrong place.
    std::string why;
    if (!before.ok()) {
      why = base::Format("read source file for patch %s: %s", sourcePath, before.error().message());
    } else if (!f->PatchBase.empty() && base::Sha256Hex(base::ByteView(reinterpret_cast<const uint8_t*>(before->data()),
                                                                       before->size())) != f->PatchBase) {
      why = base::Format("patch_base mismatch for %s: file has been modified since patch was generated", f->RelPath);
    } else {
      auto patched = diff::ApplyPatch(*before, f->Patch);
      if (!patched.ok()) {
        why = base::Format("apply patch to %s: %s", f->RelPath, patched.error().message());
      } else {
        content = std::move(*patched);
      }
    }
    if (!why.empty()) {
      *skipDescription = base::Format("%s (error: %s)", f->RelPath, why);
      return staged::skipped;
    }
  }

  const std::string tmp = name + ".tmp";
  if (!content.empty()) {
    auto writeAt = [&](const std::string& target, int extra) -> base::Status {
      int fd = ::openat(dirFd, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | extra, 0644);
      if (fd < 0) return base::Error(stagingErrnoText(errno));
      auto st = writeAll(fd, reinterpret_cast<const uint8_t*>(content.data()), content.size());
      ::close(fd);
      return st;
    };
    if (auto st = writeAt(tmp, 0); !st.ok()) {
      ::unlinkat(dirFd, tmp.c_str(), 0);
      return base::Errorf("write staging file %s: %w", f->RelPath, st.error());
    }
    // The rename puts the finished file in place in one step. If it is refused, the side file is
    // removed and the content written straight to the final name. If that fails too the whole push
    // ends, unlike a failed copy from the source folder, which skips one entry.
    if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
      ::unlinkat(dirFd, tmp.c_str(), 0);
      if (auto st = writeAt(name, 0); !st.ok()) {
        return base::Errorf("write staging file %s (fallback): %w", f->RelPath, st.error());
      }
    }
    // The bytes are on disk now, so they are dropped from the entry before it goes into the
    // manifest. Size is set from what was written, not from what the request claimed.
    f->Content.clear();
    f->Size = static_cast<int64_t>(content.size());
    return staged::counted;
  }

  // No content: the source folder's file as it stands.
  auto copy = [&]() -> base::Result<int64_t> {
    // The source is read into a side file that is renamed only when complete, so a copy that
    // breaks off never puts a partial file under the final name.
    auto in = openSourceFile(sourceDir, *elems);
    if (!in.ok()) return in.error();
    fdGuard src{*in};
    int out = ::openat(dirFd, tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) return base::Error(stagingErrnoText(errno));
    int64_t copied = 0;
    base::Status st;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(src.fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        st = base::Error(stagingErrnoText(errno));
        break;
      }
      if (n == 0) break;
      st = writeAll(out, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
      if (!st.ok()) break;
      // Counts the bytes copied instead of trusting an earlier file size, so Size matches the
      // staged copy even if the source grows meanwhile.
      copied += n;
    }
    ::close(out);
    if (!st.ok()) {
      ::unlinkat(dirFd, tmp.c_str(), 0);
      return st.error();
    }
    if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
      // errno is saved first, since unlinkat may overwrite it before the text is made.
      int e = errno;
      ::unlinkat(dirFd, tmp.c_str(), 0);
      return base::Error(stagingErrnoText(e));
    }
    return copied;
  };
  auto copied = copy();
  if (!copied.ok()) {
    if (base::Is(copied.error(), platform::ErrPathEscapes)) return invalid();
    *skipDescription =
        base::Format("%s (source path: %s, error: %s)", f->RelPath, sourcePath, copied.error().message());
    return staged::skipped;
  }
  f->SourceRead = true;
  f->Size = *copied;
  return staged::counted;
}

base::Status stagingService::stageBatch(const std::string& filesDir, const std::string& sourceDir,
                                        std::vector<FilePush>* files, batch* out, std::vector<bool>* kept) {
  // kept runs parallel to files and tells appendFilesToSession which entries to record. Additions
  // of 100 and 50 bytes, a deletion and a missing file give counted 3, bytes 150, one skipped
  // description, and kept as true, true, true, false.
  kept->assign(files->size(), false);
  dirCache dirs(filesDir);
  for (size_t i = 0; i < files->size(); ++i) {
    FilePush& f = (*files)[i];
    std::string desc;
    auto r = stageEntry(filesDir, &dirs, sourceDir, &f, &desc);
    if (!r.ok()) return r.error();
    if (*r == staged::counted) {
      out->counted++;
      if (f.Action != "delete") out->bytes += f.Size;
      (*kept)[i] = true;
    } else if (*r == staged::skipped) {
      out->skipped.push_back(std::move(desc));
    }
  }
  if (!out->skipped.empty()) {
    stagingLog().Warn(
        "WARNING: file(s) skipped (not found in source dir)",
        {{"skipped", base::JoinList(out->skipped)}, {"count", static_cast<int64_t>(out->skipped.size())}});
  }
  return base::OkStatus();
}

base::Result<StagingResult> stagingService::createNewSession(const base::Context& ctx, const source::Source& src,
                                                             const std::string& message, std::vector<FilePush> files,
                                                             const std::string& trigger,
                                                             const std::string& noteSource) {
  int64_t now = nowMicros();
  std::error_code ec;
  const fs::path root = fs::path(d.DataDir) / "staging";
  fs::create_directories(root, ec);
  std::string id;
  fs::path dir;
  // A session folder that exists already (a second session of the source in
  // the same microsecond) moves the new one to the next microsecond.
  for (int tries = 0;; ++tries, ++now) {
    // mkdir both tests and claims the name, so two pushes cannot share a folder. If "stag_1000_7"
    // exists, now becomes 1001 and "stag_1001_7" is tried; the same now is stored as StagedAt,
    // which so agrees with the id. After 1000 such steps, or on any other error, the push fails.
    id = base::Format("stag_%d_%d", now, src.ID);
    dir = root / id;
    if (::mkdir(dir.c_str(), 0755) == 0) break;
    if (errno != EEXIST || tries >= 1000) {
      return base::Errorf("create staging dir: mkdir %s: %s", dir.string(), stagingErrnoText(errno));
    }
  }
  // Removes the new folder on each return until keep is set, so that a failed push does not leave
  // a folder without a row.
  struct remover {
    fs::path p;
    bool keep = false;
    ~remover() {
      std::error_code e;
      if (!keep) fs::remove_all(p, e);
    }
  } cleanup{dir};
  const std::string filesDir = (dir / "files").string();
  if (::mkdir(filesDir.c_str(), 0755) != 0) {
    return base::Errorf("create staging dir: mkdir %s: %s", filesDir, stagingErrnoText(errno));
  }
  batch b;
  std::vector<bool> kept;
  if (auto st = stageBatch(filesDir, src.Path, &files, &b, &kept); !st.ok()) return st.error();
  // Deletions count too, so a push of deletions alone makes a session. With nothing counted there
  // is nothing to back up, and the folder is removed again on return.
  if (b.counted == 0) {
    return clientError("files_not_found",
                       base::Format("no files could be staged: all source files not found (source path: %s, "
                                    "skipped: %s)",
                                    src.Path, joinComma(b.skipped)),
                       400);
  }
  stagingManifest m{id, src.ID, src.Name, src.Path, message, trigger, noteSource, now, files};
  if (auto st = writeStagingManifest((dir / "manifest.json").string(), m); !st.ok()) {
    return base::Errorf("write manifest: %w", st.error());
  }
  staging::StagingSession s;
  s.ID = id;
  s.SourceID = src.ID;
  s.SourceName = src.Name;
  s.Status = "staged";
  s.Trigger = trigger;
  s.Message = message;
  s.StagedAt = now;
  s.FileCount = static_cast<int64_t>(files.size());
  s.TotalBytes = b.bytes;
  s.MaxRetries = 3;
  s.StagingDir = dir.string();
  // The row comes after the files and the manifest because the processor can pick it up as soon as
  // it exists, on its timer even without a signal. The signal follows the row, or the processor
  // could wake and find nothing.
  if (auto st = d.Repo->CreateSession(ctx, s); !st.ok()) return base::Errorf("create staging session: %w", st.error());
  cleanup.keep = true;
  signal();
  return StagingResult{id, "staged", s.FileCount, b.bytes};
}

base::Result<StagingResult> stagingService::appendFilesToSession(const base::Context& ctx,
                                                                 const staging::StagingRequest& req) {
  auto lock = sessionLock(req.SessionID);
  // Held to the end of the method: the status check, the new files, the manifest and the row form
  // one step against processSession, which sets "running" under the same lock. Two additions at
  // once also take turns; otherwise one manifest could overwrite the entries of the other.
  std::lock_guard<std::mutex> held(*lock);
  auto s = d.Repo->GetSession(ctx, req.SessionID);
  if (!s.ok()) {
    return clientError("session_not_found",
                       base::Format("session %s not found: %s", req.SessionID, s.error().message()), 404);
  }
  if (s->Status != "staged") {
    return clientError("session_not_staged", base::Format("session %s is not in staged state", req.SessionID), 400);
  }
  auto src = d.SourceRepo->GetByID(ctx, req.SourceID);
  if (!src.ok() || !src->has_value()) {
    std::string why = src.ok() ? base::Format("source %d not found", req.SourceID) : src.error().message();
    return clientError("source_not_found", base::Format("source %d not found: %s", req.SourceID, why), 404);
  }
  const std::string manifestPath = (fs::path(s->StagingDir) / "manifest.json").string();
  auto m = readStagingManifest(manifestPath);
  if (!m.ok()) return base::Errorf("read manifest: %w", m.error());
  std::vector<FilePush> files = req.Files;
  batch b;
  std::vector<bool> kept;
  if (auto st = stageBatch((fs::path(s->StagingDir) / "files").string(), (*src)->Path, &files, &b, &kept); !st.ok()) {
    return st.error();
  }
  // The manifest and the row have not been touched yet, so this refusal leaves both as they were.
  if (b.counted == 0) {
    return clientError("files_not_found",
                       base::Format("no files could be staged: all source files not found (source path: %s, "
                                    "skipped: %s)",
                                    (*src)->Path, joinComma(b.skipped)),
                       400);
  }
  // Only entries that were staged join the manifest, as a skipped one has no file to back up. With
  // two entries there already and three pushed, one of them skipped, FileCount becomes 4.
  for (size_t i = 0; i < files.size(); ++i) {
    if (kept[i]) m->Files.push_back(files[i]);
  }
  if (auto st = writeStagingManifest(manifestPath, *m); !st.ok()) return base::Errorf("write manifest: %w", st.error());
  s->TotalBytes += b.bytes;
  s->FileCount = static_cast<int64_t>(m->Files.size());
  if (auto st = d.Repo->UpdateSession(ctx, *s); !st.ok()) return base::Errorf("update staging session: %w", st.error());
  return StagingResult{s->ID, s->Status, s->FileCount, s->TotalBytes};
}

std::shared_ptr<StagingService> NewStagingService(StagingServiceDeps deps) {
  // The object has to be owned by a shared_ptr: StartBackgroundProcessor and executeStagedBackup
  // call shared_from_this, which throws std::bad_weak_ptr on an object without such an owner.
  return std::make_shared<stagingService>(std::move(deps));
}

}  // namespace tarnel::services
