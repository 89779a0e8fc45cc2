// The receiving side of peer storage: receive repositories, upload
// sessions, and the files a peer writes, reads, lists and removes in them.
//
// Files inside a receive repository are reached only through their layout
// keys; no symbolic link inside the folder is ever followed. A blob or a
// create-only object is staged beside its target and committed with a
// rename that never replaces, only once its bytes passed their check, so a
// name under qz/ always holds a complete, accepted blob. Other objects are
// replaced atomically.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "ombrel-core/crypto/records.h"
#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/blob_limits.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/infra/peer/service.h"
#include "pkg/platform/disk.h"

namespace tarnel::peerinfra {

namespace fs = std::filesystem;

namespace {

// A config.json of exactly 65536 bytes is still accepted, one byte more is refused; PutRepoObject
// compares with a strict greater-than, as it does for the key file limit below.
constexpr int64_t kConfigMaxBytes = 65536;
constexpr int64_t kKeyFileMaxBytes = 16384;
// The shortest gap, in microseconds, between two stored touches of one session. With a last store
// at second 0, a touch at second 59 changes memory alone and one at second 60 is written to the
// session store.
constexpr int64_t kTouchStoreEveryMicros = 60LL * 1000 * 1000;
// How old a staging file must be before the sweep removes it. A day leaves the staging file of an
// upload still running alone, while one left by a crash goes in the end.
constexpr int64_t kStaleStagingSeconds = 24 * 3600;
constexpr std::string_view kStagingSuffix = ".tmp";

// The object keys that are written once: PutRepoObject answers with an error when one of them
// exists already, where it replaces the other objects it accepts.
bool isCreateOnlyKey(const std::string& key) {
  return key == ".tarnel-backup/config.json" || key == ".tarnel-backup/repo.key" || key == ".tarnel-backup/keyfile";
}

// The refusal shared by the key check and the symbolic link check. It quotes the key as the caller
// passed it, not the joined path, so the server's folder does not appear in the message.
base::Error traversal(const std::string& key) { return base::Errorf("invalid key (path traversal): %q", key); }

// A staging name of the writers here and of fsutil: "<name>.<random>.tmp".
bool isStagingName(const std::string& name) {
  // The strict size comparison means that a file named just ".tmp" does not count as staging;
  // something must stand before the suffix.
  return name.size() > kStagingSuffix.size() &&
         name.compare(name.size() - kStagingSuffix.size(), kStagingSuffix.size(), kStagingSuffix) == 0;
}

std::string lowerASCII(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char above 127 may be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Empty parts are kept, so the number of parts is the number of slashes plus one: "a//b" gives
// "a", "", "b", and an empty string gives one empty part. storeManifestAsReceived relies on this
// when it asks for exactly three parts.
std::vector<std::string> splitSlash(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find('/', pos);
    out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) return out;
    pos = next + 1;
  }
}

// The layout paths ListBlobs shows: blob files, index.json and regular files
// below the metadata folder.
bool isLayoutListing(const std::string& rel) {
  // The comparison is with the path relative to the repository folder, so an index.json deeper
  // down does not pass here, though one below the metadata folder passes the next test.
  if (rel == "index.json") return true;
  if (rel.rfind(".tarnel-backup/", 0) == 0) return true;
  return peer::ValidateBlobKey(rel).ok();
}

// Refuses any symbolic link between folder (excluded) and path.
base::Status noLinksBelow(const std::string& folder, const std::string& key, const std::string& path) {
  std::string cur = folder;
  const std::string rel = path.substr(std::min(path.size(), folder.size()));
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t next = rel.find('/', pos + 1);
    // The last component has no slash behind it, so its end is the end of the path; the file
    // itself is therefore checked too, not just the folders above it.
    if (next == std::string::npos) next = rel.size();
    cur = folder + rel.substr(0, next);
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return base::OkStatus();  // the rest does not exist yet
    if (S_ISLNK(st.st_mode)) return traversal(key);
    pos = next;
  }
  return base::OkStatus();
}

// The framing of an encrypted record that this server cannot open: its
// header parses and its sizes add up.
bool recordFramingParses(base::ByteView data) {
  if (static_cast<int64_t>(data.size()) > ombrel::simple::kMaxBlobRecordSize) return false;
  auto be32 = [&](size_t at) -> uint32_t {
    return (uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) | (uint32_t(data[at + 2]) << 8) |
           uint32_t(data[at + 3]);
  };
  // Sizes in bytes of the IV and the authentication tag. Together with the four leading bytes they
  // give the 32 byte minimum that the versions other than '3' must reach.
  constexpr size_t kIV = 12, kTag = 16;
  if (data[2] == '3') return ombrel::crypto::ParseQZ3Header(data).ok() && data.size() > 24;
  if (data.size() < 4 + kIV + kTag) return false;
  const uint32_t count = be32(4);
  // Version '2' is a count followed by that many entries, each a 4 byte length, 1 byte, a 12 byte
  // IV and the sealed bytes. Two entries of lengths 100 and 50 need 8 + 117 + 67 = 192 bytes in
  // all.
  if (data[2] == '2') {
    if (count == 0 || count > ombrel::crypto::kMaxQZ1Chunks) return false;
    size_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
      // The fixed 17 bytes of an entry must be present before its length is read; otherwise be32
      // would read past the end of the data.
      if (at + 4 + 1 + kIV > data.size()) return false;
      const uint32_t len = be32(at);
      at += 4 + 1 + kIV + len;
      if (at > data.size()) return false;
    }
    // The entries must end exactly at the end of the data, so trailing bytes after the last one
    // are refused as well as missing ones.
    return at == data.size();
  }
  // QZ1: small (IV | sealed) or large (count | count x (IV | sealed)).
  if (count >= 1 && count <= ombrel::crypto::kMaxQZ1Chunks) return data.size() >= 8 + count * (kIV + kTag);
  // A count outside the chunk range means that these four bytes are the start of a small record's
  // IV. Its smallest size was checked above, and it carries no other length to verify. For the
  // large form, three chunks need at least 8 + 3 x 28 = 92 bytes.
  return true;
}

// "<seconds>_<device>" of a manifest file name, and whether the name is
// "<decimal seconds>_<device>[_<6 hex>].json.zst".
std::optional<std::string> manifestNameStem(const std::string& name) {
  constexpr std::string_view ext = ".json.zst";
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return std::nullopt;
  std::string stem = name.substr(0, name.size() - ext.size());
  const size_t us = stem.find('_');
  // There must be at least one character before the first underscore, and the loop below then
  // requires all of them to be digits.
  if (us == 0 || us == std::string::npos) return std::nullopt;
  for (size_t i = 0; i < us; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(stem[i]))) return std::nullopt;
  }
  std::string device = stem.substr(us + 1);
  // The suffix is searched for inside the device part alone, so in "1700_a1b2c3.json.zst" the six
  // hex digits are the device and stay. The 7 counts the underscore and its six digits.
  const size_t suffix = device.rfind('_');
  if (suffix != std::string::npos && device.size() - suffix == 7 &&
      std::all_of(device.begin() + suffix + 1, device.end(), [](char c) { return std::isxdigit(c); })) {
    device.resize(suffix);
  }
  // Checked after the suffix is cut, so "1700__a1b2c3.json.zst", which has a suffix but no device,
  // is refused as well.
  if (device.empty()) return std::nullopt;
  // An underscore that remains here is refused, so "1700_my_nas.json.zst" gives no stem. That
  // keeps the stem unambiguous: it holds exactly one underscore.
  for (char c : device) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
  }
  return stem.substr(0, us) + "_" + device;
}

// A file that cannot be read counts as different, so a read failure leads to a new copy being
// stored rather than to a false match.
bool fileEquals(const std::string& path, base::ByteView data) {
  auto text = ombrel::fsutil::ReadFile(path);
  return text.ok() && text->size() == data.size() && std::equal(data.begin(), data.end(), text->begin());
}

// The engine's document of a stored manifest, or nothing when it does not
// load.
std::optional<std::string> storedManifestDocument(const std::string& path) {
  // Loaded without passing a key. A manifest that fails to load gives no value, which never equals
  // a document, so UploadManifest passes over it when it looks for an earlier copy.
  auto m = ombrel::simple::LoadManifest(path);
  if (!m.ok()) return std::nullopt;
  return ombrel::simple::MarshalManifest(**m);
}

}  // namespace

// --- Receive repositories ---------------------------------------------------

base::Result<std::vector<peer::ReceiveRepo>> Service::ListReceiveRepos(const base::Context& ctx) {
  return receiveRepo_->List(ctx);
}

// Decides whether path may become a receive repository, and changes nothing on disk. Overlaps are
// tested against both the path as given and its resolved form, because a symbolic link in a parent
// folder could lead elsewhere. A path that does not exist yet passes the folder checks at the end,
// as AddReceiveRepo creates it.
base::Status Service::checkReceiveFolder(const base::Context& ctx, const std::string& path) {
  auto refuse = [](const std::string& why) { return base::Error::OfKind(peer::ErrReceiveFolderRefused, why); };
  // Comparing with the cleaned form rejects spellings such as "/data/../srv" instead of rewriting
  // them, so the path stored later is the one that was checked.
  if (path.empty() || path[0] != '/' || base::CleanPath(path) != path) {
    return refuse("receive repo path must be a clean absolute path");
  }
  if (path == "/") return refuse("receive repo path must not be the root folder");
  const std::string resolved = restore::ResolveDeepestAncestor(path);
  if (restore::InSystemDirectory(path) || restore::InSystemDirectory(resolved)) {
    return refuse("receive repo path is inside a system folder");
  }
  // True when the two folders are equal or one contains the other, in either direction. An empty
  // entry overlaps nothing, so unset folders in the protected list do no harm.
  auto overlaps = [&](const std::string& other) {
    if (other.empty()) return false;
    const std::string o = base::CleanPath(other);
    return o == path || o == resolved || restore::InsideFolder(o, path) || restore::InsideFolder(path, o) ||
           restore::InsideFolder(o, resolved) || restore::InsideFolder(resolved, o);
  };
  if (!dataDir_.empty()) {
    const std::string d = base::CleanPath(dataDir_);
    if (d == path || restore::InsideFolder(d, path) || restore::InsideFolder(d, resolved) ||
        restore::InsideFolder(path, d)) {
      return refuse("receive repo path must not be the data directory, inside it or around it");
    }
  }
  if (protectedFolders_) {
    for (const auto& f : protectedFolders_()) {
      if (overlaps(f)) return refuse(base::Format("receive repo path overlaps %s", f));
    }
  }
  // Two receive repositories must not share files: each has its own owner, and nesting one in
  // another would let a peer reach data outside its own repository.
  auto others = BASE_TRY(receiveRepo_->List(ctx));
  for (const auto& r : others) {
    if (overlaps(r.Path)) return refuse(base::Format("receive repo path overlaps receive repo %s", r.Path));
  }
  struct stat st {};
  // lstat reports the link itself where stat would report its target, so a link to a proper folder
  // is still refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return refuse("receive repo path must not be a symbolic link");
    if (!S_ISDIR(st.st_mode)) return refuse("receive repo path is not a folder");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path, ec)) {
      const std::string n = e.path().filename().string();
      // These three names are the top level of a repository, so a folder that already holds one
      // can be registered, for instance after its earlier registration was deleted. One foreign
      // entry is enough to refuse.
      if (n != ".tarnel-backup" && n != "qz" && n != "index.json") {
        return refuse("receive repo folder must be empty or hold only a repository");
      }
    }
    // A folder that cannot be opened makes the loop run zero times, which looks the same as an
    // empty folder; the error code tells the two apart.
    if (ec) return refuse(base::Format("receive repo folder cannot be read: %s", ec.message()));
  }
  return base::OkStatus();
}

base::Result<peer::ReceiveRepo> Service::AddReceiveRepo(const base::Context& ctx, const std::string& path,
                                                        const std::string& name) {
  BASE_RETURN_IF_ERROR(checkReceiveFolder(ctx, path));
  std::error_code ec;
  // The folder is made before the record, so a failure here leaves no registration behind. An
  // existing folder is no error. If the record cannot be created afterwards, the folder stays.
  fs::create_directories(path, ec);
  if (ec) return base::Errorf("create receive repo dir: %w", base::Error(ec.message()));
  ::chmod(path.c_str(), 0755);
  peer::ReceiveRepo r;
  r.Path = path;
  r.Name = name;
  BASE_RETURN_IF_ERROR(receiveRepo_->Create(ctx, &r));
  return r;
}

// Drops the registration and ends the sessions writing to it; this method itself removes no files
// from the folder. The lookup comes first so that an unknown id is answered with the lookup's
// error and no session is touched.
base::Status Service::DeleteReceiveRepo(const base::Context& ctx, int64_t id) {
  BASE_TRY(receiveRepo_->GetByID(ctx, id));
  BASE_RETURN_IF_ERROR(receiveRepo_->Delete(ctx, id));
  failLiveSessions(
      ctx, [&](const peer::SyncSession& s) { return s.RepoID == id; }, "receive repo deleted");
  return base::OkStatus();
}

// The gate that the uploads, reads and listings go through: it turns a repository id into its
// folder and refuses callers that do not own it. A repository without an owner is claimed by the
// first caller with a non-empty id, so even a read can settle the ownership.
base::Result<std::string> Service::receiveRepoPath(const base::Context& ctx, int64_t repoID,
                                                   const std::string& caller) {
  auto r = receiveRepo_->GetByID(ctx, repoID);
  if (!r.ok() || base::TrimSpace(r->Path).empty()) return base::Error(peer::ErrReceiveRepoNotFound);
  if (r->OwnerPeerDeviceID.empty() && !caller.empty()) {
    BASE_TRY(receiveRepo_->ClaimOwner(ctx, repoID, caller));
    // The record is read again after the claim, so the comparison below uses the owner that is
    // actually stored. If another peer became the owner in between, this caller gets the
    // owned-by-other error.
    r = receiveRepo_->GetByID(ctx, repoID);
    if (!r.ok()) return base::Error(peer::ErrReceiveRepoNotFound);
  }
  if (r->OwnerPeerDeviceID != caller) return base::Error(peer::ErrReceiveRepoOwnedByOther);
  return r->Path;
}

// safeRepoPath: the folder joined with a layout key, refused when the key
// could leave the folder.
static base::Result<std::string> safeRepoPath(const std::string& folder, const std::string& key) {
  std::string k = key;
  // Backslashes count as separators, so "a\..\b" is split and refused like "a/../b" and cannot
  // pass as one odd file name.
  std::replace(k.begin(), k.end(), '\\', '/');
  const std::string cleaned = base::CleanPath(k);
  // The cleaned form shows whether the key as a whole climbs out or is absolute; the loop below
  // then examines each segment of the uncleaned key, where a ".." in the middle is still visible.
  if ((cleaned.size() > 1 && cleaned.rfind("..", 0) == 0) || (!cleaned.empty() && cleaned[0] == '/')) {
    return traversal(key);
  }
  size_t pos = 0;
  while (true) {
    size_t next = k.find('/', pos);
    std::string seg = k.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.pop_back();
    // Trailing dots and spaces have been stripped from the segment, so "..", "...", ". " and an
    // empty segment from a double slash all end up empty here and are refused.
    if (seg.empty() || seg == "." || seg == "..") return traversal(key);
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f + "/" + cleaned;
}

// --- Sessions ----------------------------------------------------------------

base::Result<peer::SyncSession> Service::getActiveSession(const std::string& token, const std::string& caller) {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.PeerDeviceID != caller) return base::Error(peer::ErrSyncSessionNotFound);
  if (!it->second.IsActive()) return base::Error(peer::ErrSyncSessionNotActive);
  return it->second;
}

// Keeps a session from expiring while uploads arrive. The time in memory moves on each call, the
// stored one at most once a minute, so many small blobs do not each cost a store write. A session
// that is gone or has ended is left alone.
void Service::touchSession(const base::Context& ctx, const std::string& token) {
  const int64_t now = nowMicro();
  std::optional<peer::SyncSession> toStore;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end() || !it->second.IsActive()) return;
    it->second.UpdatedAt = now;
    int64_t& last = lastStored_[token];
    if (now - last >= kTouchStoreEveryMicros) {
      // Set before the write is tried, so a failing store is tried again after another interval
      // and not on each upload. The copy lets the write happen after mu_ is released, without
      // holding up other requests.
      last = now;
      toStore = it->second;
    }
  }
  if (toStore) {
    if (auto st = sessionRepo_->Update(ctx, *toStore); !st.ok()) {
      base::Log().Warn("peer sync session touch failed",
                       {{"component", "peer-server"}, {"error", st.error().message()}});
    }
  }
}

// Checks the caller's right to the repository, then its number of active sessions, and stores the
// new session before it becomes live. The call to receiveRepoPath is made for its checks and its
// claim of ownership; the path itself is not used.
base::Result<peer::SyncSession> Service::BeginSession(const base::Context& ctx, const std::string& caller,
                                                      int64_t repoID, int64_t sourceID) {
  BASE_TRY(receiveRepoPath(ctx, repoID, caller));
  {
    std::shared_lock lock(mu_);
    size_t mine = 0;
    // Sessions that have ended but still sit in the table do not count towards the limit.
    for (const auto& [_, s] : sessions_) mine += s.PeerDeviceID == caller && s.IsActive() ? 1 : 0;
    if (mine >= kMaxSessionsPerPeer) return base::Error(peer::ErrTooManySessions);
  }
  peer::SyncSession s;
  s.Token = BASE_TRY(generateToken());
  s.TokenHash = hashToken(s.Token);
  s.PeerDeviceID = caller;
  s.RepoID = repoID;
  s.SourceID = sourceID;
  s.Status = "active";
  s.StartedAt = nowMicro();
  // A store failure returns here, before the token enters the live table, so no session exists in
  // memory that the store does not know.
  BASE_RETURN_IF_ERROR(sessionRepo_->Create(ctx, &s));
  s.UpdatedAt = s.StartedAt;
  {
    std::unique_lock lock(mu_);
    sessions_[s.Token] = s;
    // Counts the creation as the last store, so touches in the first minute after it write
    // nothing.
    lastStored_[s.Token] = s.StartedAt;
  }
  base::Log().Info("peer sync session begun",
                   {{"component", "peer-server"}, {"peer_device_id", caller}, {"repo_id", repoID}});
  return s;
}

// Ends a live session of the caller with a final status: stored first,
// then removed from the live table (a failed store write leaves it there,
// no longer active, for the sweep).
base::Result<peer::SyncSession> Service::finishSession(const base::Context& ctx, const std::string& caller,
                                                       const std::string& token, const std::string& status,
                                                       const std::string& text) {
  BASE_TRY(getActiveSession(token, caller));
  // The names of a committed session's blobs are durable before the commit
  // is.
  std::set<std::string> dirs;
  {
    std::lock_guard g(dirtyMu_);
    // The set is taken out under dirtyMu_ and handled after the lock is released, so uploads of
    // other sessions do not wait for the flush. dirtyMu_ and mu_ are taken one after the other
    // here, never nested; keep it so to avoid a deadlock.
    dirs = std::move(dirtyDirs_[token]);
    dirtyDirs_.erase(token);
  }
  // A failed session promises nothing about its blobs, so it skips the flush. A flush error ends a
  // commit here, before the status changes, so the peer is not told that its data is durable.
  if (status == "committed") {
    for (const auto& d : dirs) {
      if (auto st = ombrel::fsutil::SyncParent(d); !st.ok()) return base::Errorf("flush blob folder: %w", st.error());
    }
  }
  peer::SyncSession s;
  {
    std::unique_lock lock(mu_);
    // mu_ was not held since the first check, so the session may have been expired or failed by
    // another thread; it has to be looked up again.
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return base::Error(peer::ErrSyncSessionNotFound);
    // Changed in the live entry before the store write, so from here on getActiveSession refuses
    // further uploads with this token, even while the write is still running.
    it->second.Status = status;
    it->second.Error = text;
    it->second.CompletedAt = nowMicro();
    s = it->second;
  }
  BASE_RETURN_IF_ERROR(sessionRepo_->Update(ctx, s));
  std::unique_lock lock(mu_);
  sessions_.erase(token);
  lastStored_.erase(token);
  return s;
}

base::Status Service::CommitSession(const base::Context& ctx, const std::string& caller, const std::string& token) {
  auto s = BASE_TRY(finishSession(ctx, caller, token, "committed", ""));
  base::Log().Info("peer sync session committed",
                   {{"component", "peer-server"}, {"peer_device_id", s.PeerDeviceID}, {"session_id", s.ID}});
  return base::OkStatus();
}

base::Status Service::FailSession(const base::Context& ctx, const std::string& caller, const std::string& token,
                                  const std::string& text) {
  auto s = BASE_TRY(finishSession(ctx, caller, token, "failed", text));
  base::Log().Warn("peer sync session failed",
                   {{"component", "peer-server"}, {"peer_device_id", s.PeerDeviceID}, {"error", text}});
  return base::OkStatus();
}

// Ends the live sessions that pred selects and returns how many there were. mu_ is held
// throughout, also for the store writes, so pred must not call back into methods that take mu_.
int Service::failLiveSessions(const base::Context& ctx, const std::function<bool(const peer::SyncSession&)>& pred,
                              const std::string& text) {
  int n = 0;
  std::vector<std::string> ended;
  std::unique_lock lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (!pred(it->second)) {
      ++it;
      continue;
    }
    it->second.Status = "failed";
    it->second.Error = text;
    it->second.CompletedAt = nowMicro();
    (void)sessionRepo_->Update(ctx, it->second);
    // The token has to be used before the entry is erased, since it is the entry's own key.
    lastStored_.erase(it->first);
    ended.push_back(it->first);
    it = sessions_.erase(it);
    ++n;
  }
  lock.unlock();
  // Called after mu_ is released, as forgetDirtyDirs takes dirtyMu_. The folders are dropped
  // without a flush because these sessions will not be committed.
  forgetDirtyDirs(ended);
  return n;
}

base::Status Service::CleanupExpiredSessions(const base::Context& ctx, int64_t maxAgeSeconds) {
  BASE_RETURN_IF_ERROR(sessionRepo_->CleanupExpired(ctx, maxAgeSeconds));
  const int64_t now = nowMicro();
  // Converts the age to microseconds, the unit of UpdatedAt. With a maximum age of 3600, a session
  // last touched 3601 seconds ago ends, and one touched exactly 3600 seconds ago stays.
  const int64_t cutoff = now - maxAgeSeconds * 1000000;
  std::vector<std::string> ended;
  std::unique_lock lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Looks at the last touch and not at the status, so an entry that finishSession left behind
    // after a failed store write is cleared here as well.
    if (it->second.UpdatedAt >= cutoff) {
      ++it;
      continue;
    }
    it->second.Status = "expired";
    it->second.CompletedAt = now;
    it->second.Error = "session expired";
    (void)sessionRepo_->Update(ctx, it->second);
    lastStored_.erase(it->first);
    ended.push_back(it->first);
    it = sessions_.erase(it);
  }
  lock.unlock();
  forgetDirtyDirs(ended);
  return base::OkStatus();
}

void Service::forgetDirtyDirs(const std::vector<std::string>& tokens) {
  std::lock_guard g(dirtyMu_);
  for (const auto& t : tokens) dirtyDirs_.erase(t);
}

// --- Uploads -----------------------------------------------------------------

base::Status Service::checkFreeSpace(const std::string& folder, size_t incoming) {
  std::optional<uint64_t> free;
  if (freeBytes_) {
    free = freeBytes_(folder);
  } else {
    auto d = platform::QueryDiskSpace(folder);
    if (d.ok) free = d.freeBytes;
  }
  if (free && *free < kReceiveRepoFreeFloor + incoming) return base::Error(peer::ErrReceiveRepoFull);
  return base::OkStatus();
}

// Gives one mutex per target path, so two uploads of the same blob run one after the other while
// different blobs proceed together. The map holds weak pointers: the callers keep the mutex alive,
// and entries nobody uses are cleared on each call, so the map does not grow with the number of
// blobs.
std::shared_ptr<std::mutex> Service::lockFor(const std::string& path) {
  std::lock_guard g(blobLocksMu_);
  for (auto it = blobLocks_.begin(); it != blobLocks_.end();) {
    it = it->second.expired() ? blobLocks_.erase(it) : std::next(it);
  }
  auto& w = blobLocks_[path];
  auto m = w.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    w = m;
  }
  return m;
}

// Tries the strongest check first. A verifier that knows the repository decides alone. Otherwise
// an encrypted record is judged by its framing, and anything else must decode to content that fits
// the hash.
base::Status Service::verifyIncomingBlob(const base::Context& ctx, const std::string& folder, const std::string& hash,
                                         const std::string& key, base::ByteView data) {
  if (blobVerifier_) {
    auto v = blobVerifier_->VerifyBlobData(ctx, folder, hash, data);
    if (!v.ok()) return base::Errorf("verify blob %s: %w", key, v.error());
    if (v->known) {
      // A known repository ends here in both cases: a record that the verifier rejects must not
      // get a second chance through the weaker framing check below.
      if (v->verified) return base::OkStatus();
      base::Log().Warn(
          "peer sync: blob rejected by verifier",
          {{"component", "peer"}, {"hash", key}, {"size", static_cast<int64_t>(data.size())}, {"repo", folder}});
      return base::Errorf("%w: key %s", base::Error(peer::ErrBlobHashMismatch), key);
    }
  }
  if (ombrel::simple::IsBlobRecord(data)) {
    // A record of a repository whose key this server does not hold: kept as
    // received when its framing parses.
    if (recordFramingParses(data)) return base::OkStatus();
    return base::Errorf("%w: key %s, encrypted record framing does not parse", base::Error(peer::ErrBlobHashMismatch),
                        key);
  }
  auto plain = ombrel::simple::DecodeStoredBlob(data, {}, hash);
  if (plain.ok()) return base::OkStatus();
  return base::Errorf("%w: key %s, data %s", base::Error(peer::ErrBlobHashMismatch), key, base::Sha256Hex(data));
}

base::Status Service::UploadBlob(const base::Context& ctx, const std::string& caller, const std::string& token,
                                 const std::string& key, base::ByteView data) {
  // The steps go from cheap to costly: session, key and size, then the folder, and under the
  // path's lock the check of the bytes and the write. Uploading a blob that exists already
  // succeeds, so a peer can repeat a request whose answer it lost.
  auto s = BASE_TRY(getActiveSession(token, caller));
  auto hash = BASE_TRY(peer::BlobKeyHash(key));
  const std::string lower = ombrel::simple::BlobKey(hash);
  // BlobKey rebuilds the key from the hash, so this refuses a key whose two-digit folder is not
  // that of its hash. Capital letters are accepted, but the file name is the lower case one, and
  // so a blob has one place.
  if (lowerASCII(key) != lower)
    return base::Errorf("%w: folder is not the hash's", base::Error(peer::ErrInvalidBlobKey));
  if (static_cast<int64_t>(data.size()) > ombrel::simple::kMaxBlobRecordSize) {
    return base::Errorf("%w: key %s, larger than any blob record", base::Error(peer::ErrBlobHashMismatch), key);
  }
  auto folder = BASE_TRY(receiveRepoPath(ctx, s.RepoID, s.PeerDeviceID));
  auto path = BASE_TRY(safeRepoPath(folder, lower));
  BASE_RETURN_IF_ERROR(noLinksBelow(folder, key, path));
  touchSession(ctx, token);
  // The shared pointer is declared before the guard and so outlives it; the other way round the
  // mutex could be destroyed while still locked.
  auto lock = lockFor(path);
  std::lock_guard g(*lock);
  struct stat st {};
  // A name that exists is taken as stored, and the incoming bytes are dropped without a check.
  if (::lstat(path.c_str(), &st) == 0) return base::OkStatus();
  BASE_RETURN_IF_ERROR(verifyIncomingBlob(ctx, folder, hash, key, data));
  BASE_RETURN_IF_ERROR(checkFreeSpace(folder, data.size()));
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::Errorf("create blob dir: %w", base::Error(ec.message()));
  // The first pass stopped where folders were missing; now that they exist, the whole path is
  // looked at once more before anything is written.
  BASE_RETURN_IF_ERROR(noLinksBelow(folder, key, path));
  // A random name of 32 hex digits keeps writers apart. It lies in the target's own folder, so the
  // rename stays within one file system, and its suffix hides it from ListBlobs and lets the sweep
  // find it after a crash.
  auto staged = BASE_TRY(base::RandomBytes(16));
  const std::string stagePath = path + "." + base::HexEncode(staged) + std::string(kStagingSuffix);
  if (auto w = ombrel::fsutil::WriteStagingFile(stagePath, data, 0600); !w.ok()) {
    return base::Errorf("write blob: %w", w.error());
  }
  // The staged file is flushed; its new name becomes durable when the
  // session commits (its folder is flushed then), so that uploads do not
  // each wait for a flush of the folder.
  auto c = ombrel::fsutil::MoveFileNoReplace(stagePath, path);
  if (!c.ok()) {
    ::unlink(stagePath.c_str());
    // A file that appeared under the final name, from a writer that does not share this lock,
    // makes the move fail but is as good as success; other causes are reported.
    if (::lstat(path.c_str(), &st) == 0) return base::OkStatus();  // stored meanwhile
    return base::Errorf("write blob: %w", c.error());
  }
  std::lock_guard dirs(dirtyMu_);
  dirtyDirs_[token].insert(fs::path(path).parent_path().string());
  return base::OkStatus();
}

// Stores the small objects beside the blobs. The content checks run before the folder is looked
// up, so a bad body is refused without claiming an unowned repository.
base::Status Service::PutRepoObject(const base::Context& ctx, const std::string& caller, const std::string& token,
                                    const std::string& key, base::ByteView data) {
  auto s = BASE_TRY(getActiveSession(token, caller));
  BASE_RETURN_IF_ERROR(peer::ValidateRepoObjectKey(key));
  if (peer::IsManifestObjectKey(key)) {
    return base::Errorf("%w: manifests must use the manifest endpoint", base::Error(peer::ErrInvalidRepoObjectKey));
  }
  if (key == ".tarnel-backup/config.json") {
    auto j = base::JsonParse(base::AsString(data));
    // JSON null is accepted as well as an object; arrays, numbers, strings and text that does not
    // parse are refused.
    if (static_cast<int64_t>(data.size()) > kConfigMaxBytes || !j.ok() || !(j->is_object() || j->is_null())) {
      return base::Errorf("%w: invalid repo config", base::Error(peer::ErrInvalidRepoObjectKey));
    }
  }
  if (key == ".tarnel-backup/repo.key" || key == ".tarnel-backup/keyfile") {
    if (data.empty() || static_cast<int64_t>(data.size()) > kKeyFileMaxBytes) {
      return base::Errorf("%w: invalid key file", base::Error(peer::ErrInvalidRepoObjectKey));
    }
  }
  auto folder = BASE_TRY(receiveRepoPath(ctx, s.RepoID, s.PeerDeviceID));
  auto path = BASE_TRY(safeRepoPath(folder, key));
  BASE_RETURN_IF_ERROR(noLinksBelow(folder, key, path));
  touchSession(ctx, token);
  BASE_RETURN_IF_ERROR(checkFreeSpace(folder, data.size()));
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::Errorf("create repo object dir: %w", base::Error(ec.message()));
  BASE_RETURN_IF_ERROR(noLinksBelow(folder, key, path));
  // These go through a write that fails when the target exists, so of two simultaneous uploads one
  // wins and the other gets an error, without a separate check beforehand that could be overtaken.
  if (isCreateOnlyKey(key)) {
    auto st = ombrel::fsutil::WriteFileNoReplace(path, data);
    if (!st.ok()) {
      struct stat sb {};
      // Looked up after the failure to tell an existing object from a real write error.
      if (::lstat(path.c_str(), &sb) == 0) return base::Errorf("repo object %q already exists", key);
      return base::Errorf("write repo object: %w", st.error());
    }
    return base::OkStatus();
  }
  if (auto st = ombrel::fsutil::WriteFileAtomic(path, data); !st.ok()) {
    return base::Errorf("write repo object: %w", st.error());
  }
  return base::OkStatus();
}

// A manifest this server cannot open, stored as received under the name the
// sender gave it: "<seconds>_<device>[_<6 hex>].json.zst" two folders below
// manifests/.
base::Result<std::string> Service::storeManifestAsReceived(const std::string& folder, base::ByteView data,
                                                           const std::string& nameKey) {
  const std::string prefix = ".tarnel-backup/manifests/";
  auto badName = [&] { return base::Errorf("parse manifest: encrypted manifest needs a valid key, got %q", nameKey); };
  if (nameKey.rfind(prefix, 0) != 0 || !peer::ValidateRepoObjectKey(nameKey).ok() ||
      !peer::IsManifestObjectKey(nameKey)) {
    return badName();
  }
  // For the key ".tarnel-backup/manifests/nas/7/1700000000_nas.json.zst" the rest splits into
  // "nas", "7" and the file name. Fewer or more folders are refused, as is a first folder named
  // "_sources".
  const std::string rest = nameKey.substr(prefix.size());
  const auto parts = splitSlash(rest);
  if (parts.size() != 3 || parts[0] == "_sources") return badName();
  auto stem = manifestNameStem(parts[2]);
  if (!stem) return badName();
  auto dirPath = BASE_TRY(safeRepoPath(folder, prefix + parts[0] + "/" + parts[1]));
  BASE_RETURN_IF_ERROR(noLinksBelow(folder, nameKey, dirPath));
  // Held over the search and the write, so two copies of one upload in this process cannot both
  // miss each other and be stored twice.
  std::lock_guard g(ombrel::simple::ManifestWriteMutex());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dirPath, ec)) {
    const std::string n = e.path().filename().string();
    // The prefix test is a quick filter and not enough alone: "1700_nas" is also the start of
    // "1700_nas2.json.zst", whose stem differs. Equal bytes mean that the upload is a repeat, and
    // the path of the earlier copy is returned.
    if (n.rfind(*stem, 0) == 0 && manifestNameStem(n) == stem && e.is_regular_file() && !e.is_symlink() &&
        fileEquals(e.path().string(), data)) {
      return e.path().string();
    }
  }
  // Reuses the error code of the search: a folder that did not exist yet made the search find
  // nothing, and this call resets the code.
  fs::create_directories(dirPath, ec);
  if (ec) return base::Errorf("save manifest: mkdir: %w", base::Error(ec.message()));
  std::string name = parts[2];
  // The first attempt uses the sender's name. If that is taken by other content, the later ones
  // put six fresh random hex digits behind the stem, replacing a suffix the sender chose. An error
  // that is not a taken name ends the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string target = dirPath + "/" + name;
    auto st = ombrel::fsutil::WriteFileNoReplace(target, data);
    if (st.ok()) return target;
    struct stat sb {};
    if (::lstat(target.c_str(), &sb) != 0) return base::Errorf("save manifest: %w", st.error());
    auto rnd = BASE_TRY(base::RandomBytes(3));
    name = *stem + "_" + base::HexEncode(rnd) + ".json.zst";
  }
  return base::Errorf("save manifest: manifest same-second conflict: no free name under %s", dirPath);
}

// Returns the path under which the manifest is stored. A manifest that loads is filed by its own
// content, and nameKey then serves for error messages; one that cannot be opened here depends on
// nameKey for its place.
base::Result<std::string> Service::UploadManifest(const base::Context& ctx, const std::string& caller,
                                                  const std::string& token, base::ByteView data,
                                                  const std::string& nameKey) {
  auto s = BASE_TRY(getActiveSession(token, caller));
  auto folder = BASE_TRY(receiveRepoPath(ctx, s.RepoID, s.PeerDeviceID));
  touchSession(ctx, token);
  BASE_RETURN_IF_ERROR(checkFreeSpace(folder, data.size()));
  auto m = ombrel::simple::LoadManifestFromData(data);
  std::string stored;
  std::string cloudID;
  if (!m.ok()) {
    // Encrypted for a key this server does not hold: its envelope checksum
    // is still checked, then it is kept as received.
    auto payload = ombrel::simple::stripQZREnvelope(data);
    if (!payload.ok()) return base::Errorf("parse manifest: %w", payload.error());
    // Only a payload starting with these four bytes is kept unopened. For other data the error
    // from loading is the useful one, so a damaged plain manifest is refused and not stored. The
    // length is tested first, as the comparison reads four bytes.
    const bool qvm = payload->size() >= 4 && std::equal(payload->begin(), payload->begin() + 4, "QVM1");
    if (!qvm) return base::Errorf("parse manifest: %w", m.error());
    stored = BASE_TRY(storeManifestAsReceived(folder, data, nameKey));
  } else {
    auto& man = **m;
    // Without a cloud id the folder is built from device and source: device "nas" and source 7
    // give "nas/7".
    cloudID = man.CloudID.empty() ? man.DeviceID + "/" + std::to_string(man.SourceID) : man.CloudID;
    const std::string metaDir = folder + "/.tarnel-backup";
    const std::string dir = metaDir + "/manifests/" + cloudID;
    BASE_RETURN_IF_ERROR(noLinksBelow(folder, nameKey, dir));
    // A retried upload of a manifest stored already is answered with its path.
    const std::string doc = ombrel::simple::MarshalManifest(man);
    // The file name starts with the manifest's time in Unix seconds, so the search needs it. If
    // the timestamp does not parse, the search is skipped and the manifest goes straight to
    // saving.
    auto t = base::ParseRFC3339(man.Timestamp);
    if (t.ok()) {
      const std::string stem = std::to_string(t->Unix()) + "_" + man.DeviceID;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(stem, 0) != 0 || manifestNameStem(n) != stem || e.is_symlink()) continue;
        // Compares the documents after loading both, not the file bytes, so two files that differ
        // in compression alone still count as the same manifest.
        if (storedManifestDocument(e.path().string()) == doc) return e.path().string();
      }
    }
    auto saved = ombrel::simple::SaveManifestWithKey(metaDir, man, {});
    if (!saved.ok()) return base::Errorf("save manifest: %w", saved.error());
    stored = *saved;
  }
  base::Log().Info("peer manifest uploaded", {{"component", "peer-server"},
                                              {"peer_device_id", s.PeerDeviceID},
                                              {"repo_id", s.RepoID},
                                              {"cloud_id", cloudID},
                                              {"manifest_path", stored}});
  return stored;
}

// --- Reads -------------------------------------------------------------------

namespace {

// Missing files, folders, links and other special files all give the not-found error, so a caller
// cannot tell them apart. ENOTDIR belongs to the same case: a file stands where the key has a
// folder.
base::Result<base::Bytes> readNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return base::Error(peer::ErrBlobNotFound);
    return base::Errorf("stat %s: %s", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Error(peer::ErrBlobNotFound);
  return ombrel::fsutil::ReadFile(path);
}

base::Result<peer::BlobInfo> statNoFollow(const std::string& path, const std::string& key) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return base::Error(peer::ErrBlobNotFound);
    return base::Errorf("stat %s: %s", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Error(peer::ErrBlobNotFound);
  // The time is in microseconds: 5 seconds and 250000 nanoseconds become 5000250. The key is
  // returned as the caller wrote it, also when the file name is its lower case form.
  return peer::BlobInfo{key, static_cast<int64_t>(st.st_size),
                        int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000};
}

// A key naming a folder names no object, as a missing key names none: the
// folder and what it holds stay, and the deletion has nothing to do.
base::Status removeNoFollow(const std::string& path) {
  // A missing file counts as deleted, so a repeated deletion succeeds. unlink removes a link
  // itself and never its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR && errno != EISDIR) {
    return base::Errorf("remove %s: %s", path, std::strerror(errno));
  }
  return base::OkStatus();
}

}  // namespace

// Shared opening of the blob methods. It declares folder and path in the calling method, uses that
// method's ctx, and returns from it on error, so it fits once per scope and is not an expression.
// The key is checked first, so a malformed one is refused before ownership can be claimed. Lower
// case matches the names UploadBlob writes.
#define TARNEL_PEER_BLOB_PATH(caller, repoID, key)              \
  BASE_RETURN_IF_ERROR(peer::ValidateBlobKey(key));             \
  auto folder = BASE_TRY(receiveRepoPath(ctx, repoID, caller)); \
  auto path = BASE_TRY(safeRepoPath(folder, lowerASCII(key)));  \
  BASE_RETURN_IF_ERROR(noLinksBelow(folder, key, path))

// The same opening for repository objects, with the key's letter case kept, since PutRepoObject
// stores these under the key exactly as given.
#define TARNEL_PEER_OBJECT_PATH(caller, repoID, key)            \
  BASE_RETURN_IF_ERROR(peer::ValidateRepoObjectKey(key));       \
  auto folder = BASE_TRY(receiveRepoPath(ctx, repoID, caller)); \
  auto path = BASE_TRY(safeRepoPath(folder, key));              \
  BASE_RETURN_IF_ERROR(noLinksBelow(folder, key, path))

base::Result<base::Bytes> Service::GetBlob(const base::Context& ctx, const std::string& caller, int64_t repoID,
                                           const std::string& key) {
  TARNEL_PEER_BLOB_PATH(caller, repoID, key);
  return readNoFollow(path);
}
base::Result<peer::BlobInfo> Service::StatBlob(const base::Context& ctx, const std::string& caller, int64_t repoID,
                                               const std::string& key) {
  TARNEL_PEER_BLOB_PATH(caller, repoID, key);
  return statNoFollow(path, key);
}
base::Status Service::DeleteBlob(const base::Context& ctx, const std::string& caller, int64_t repoID,
                                 const std::string& key) {
  TARNEL_PEER_BLOB_PATH(caller, repoID, key);
  return removeNoFollow(path);
}
base::Result<base::Bytes> Service::GetRepoObject(const base::Context& ctx, const std::string& caller, int64_t repoID,
                                                 const std::string& key) {
  TARNEL_PEER_OBJECT_PATH(caller, repoID, key);
  return readNoFollow(path);
}
base::Result<peer::BlobInfo> Service::StatRepoObject(const base::Context& ctx, const std::string& caller,
                                                     int64_t repoID, const std::string& key) {
  TARNEL_PEER_OBJECT_PATH(caller, repoID, key);
  return statNoFollow(path, key);
}
base::Status Service::DeleteRepoObject(const base::Context& ctx, const std::string& caller, int64_t repoID,
                                       const std::string& key) {
  TARNEL_PEER_OBJECT_PATH(caller, repoID, key);
  return removeNoFollow(path);
}

#undef TARNEL_PEER_BLOB_PATH
#undef TARNEL_PEER_OBJECT_PATH

// Returns the files whose relative path starts with prefix. The prefix is compared as plain text,
// so "qz/a" also matches files in "qz/ab/"; an empty one matches all. The whole tree is walked
// either way, and the prefix just filters the result.
base::Result<std::vector<peer::BlobInfo>> Service::ListBlobs(const base::Context& ctx, const std::string& caller,
                                                             int64_t repoID, const std::string& prefix) {
  auto folder = BASE_TRY(receiveRepoPath(ctx, repoID, caller));
  std::vector<peer::BlobInfo> out;
  // Depth-first, entries of each folder in lexical order, links never
  // followed, staging files skipped.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& rel) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    // A folder that cannot be read adds no entries, and the walk goes on with its siblings.
    if (ec) return;
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      const std::string full = dir + "/" + n;
      const std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // At the top level just the two layout folders are entered, so other folders placed there
        // are not even read.
        if (rel.empty() && n != "qz" && n != ".tarnel-backup") continue;
        walk(full, r);
        continue;
      }
      // Tested on the path relative to the repository, so the key handed out is one that the read
      // methods can take back.
      if (!S_ISREG(st.st_mode) || isStagingName(n) || !isLayoutListing(r)) continue;
      if (!prefix.empty() && r.compare(0, prefix.size(), prefix) != 0) continue;
      out.push_back(
          {r, static_cast<int64_t>(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000});
    }
  };
  walk(folder, "");
  return out;
}

// Clears staging files that a crash left behind. Errors do not stop it: a folder that cannot be
// walked ends the work on that repository, and the next one is still swept.
void Service::SweepStaleStaging(const base::Context& ctx) {
  auto repos = receiveRepo_->List(ctx);
  if (!repos.ok()) return;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& r : *repos) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(r.Path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink()) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || !isStagingName(it->path().filename().string())) continue;
      std::error_code tec;
      auto t = it->last_write_time(tec);
      // The age comes from the last write, so a file still being written keeps looking young. A
      // file whose time cannot be read is left, and a failed removal is ignored until a later
      // sweep.
      if (!tec && now - t > std::chrono::seconds(kStaleStagingSeconds)) fs::remove(it->path(), tec);
    }
  }
}

}  // namespace tarnel::peerinfra
