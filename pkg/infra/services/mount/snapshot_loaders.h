// The two loaders behind a mounted snapshot: the directory loader answers
// the entries of one folder (from the snapshot's manifest when it can find
// and load it, otherwise through the snapshot service); the file loader
// answers the checked plaintext of one stored piece (chunk) of a file,
// fetched through the blob reader and opened by the one blob decoder.
//
// A mount builds one pair for its life; the snapshot file system
// (snapshot_fs.h) and the FUSE host call them. Contents are never assembled
// whole: a reader asks for the pieces its range covers.
//
// Thread safety: all requests of a mount share one pair. The first call
// resolves the repository path (and the directory loader its manifest)
// while concurrent callers wait; afterwards the loaders only read their
// fields. The blob reader, the manifest reader and the key store must accept
// concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/vault/vault.h"
#include "pkg/infra/services/repository/blob_access.h"

namespace ombrel::simple {
class Manifest;
struct FileEntry;
}  // namespace ombrel::simple

namespace tarnel::services {

// The pieces of a listed file, read-only: a list of its own, or one held by
// a shared folder listing, which it then keeps alive without a copy.
class chunkList {
 public:
  using list = std::vector<snapshot::ChunkRef>;
  chunkList() = default;
  // An empty list holds nothing.
  chunkList(list own)  // implicit: a list is its pieces
      : p_(own.empty() ? nullptr : std::make_shared<const list>(std::move(own))) {}
  // A list that lives inside `shared` (an aliasing pointer into it).
  static chunkList Shared(std::shared_ptr<const list> shared) {
    chunkList c;
    if (shared && !shared->empty()) c.p_ = std::move(shared);
    return c;
  }

  const list& get() const { return p_ ? *p_ : empty_; }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const snapshot::ChunkRef& operator[](size_t i) const { return get()[i]; }
  bool operator==(const chunkList& o) const { return get() == o.get(); }
  bool operator==(const list& o) const { return get() == o; }

 private:
  static inline const list empty_{};
  std::shared_ptr<const list> p_;
};

// One entry of a snapshot folder as the mounts see it.
struct webdavFileInfo {
  std::string Name;  // within its folder
  int64_t Size = 0;  // as recorded
  bool IsDir = false;
  std::string ContentHash;  // SHA-256 of the whole content; empty for folders
  base::Time ModTime;       // zero when not recorded
  uint32_t Mode = 0;        // permission bits as recorded; 0 when none were
  // The content's pieces in order; empty when the content is one blob.
  chunkList Chunks;
  bool operator==(const webdavFileInfo&) const = default;
};

// The entry of one file of a manifest folder.
webdavFileInfo manifestFileInfo(const ombrel::simple::FileEntry& f);

// The stored bytes of one blob of a repository (still encrypted and
// compressed as written), or an error.
using MountBlobReader = std::function<base::Result<base::Bytes>(const base::Context&, const std::string& repo_path,
                                                                const std::string& hash)>;
// The bytes of the first manifest of a cloud repository whose key begins
// with the prefix, or an error.
using MountManifestReader = std::function<base::Result<base::Bytes>(const base::Context&, const std::string& repo_path,
                                                                    const std::string& key_prefix)>;
// Appends one line to the mount debug log; absent: no debug lines.
using MountLogWriter = std::function<void(const std::string& line)>;

// A hash as it appears in log lines and error texts: its first 8
// characters (all of it when shorter).
std::string mountShortHash(const std::string& hash);

// Resolves a mount's repository path once: when none was given, the
// repository of the snapshot's first sub-snapshot. A failure or no
// sub-snapshot leaves it empty for good.
class mountRepoPath {
 public:
  mountRepoPath(std::shared_ptr<snapshot::Service> snap_svc, int64_t source_id, int64_t snap_time,
                std::string repo_path)
      : snapSvc(std::move(snap_svc)), sourceID(source_id), snapTime(snap_time), repoPath(std::move(repo_path)) {}
  // Runs `after` with the path once, right after the first resolution,
  // under the same guard (callers meanwhile wait); answers the path.
  const std::string& ensure(const base::Context& ctx, const std::function<void(const std::string&)>& after = nullptr);

  std::shared_ptr<snapshot::Service> snapSvc;
  int64_t sourceID;
  int64_t snapTime;

 private:
  std::string repoPath;
  std::once_flag once;
};

class webdavDirLoader {
 public:
  // repo_path is empty for a mount (resolved on first use); cloud_id is
  // the source's cloud id as the mount service resolved it.
  webdavDirLoader(std::shared_ptr<snapshot::Service> snap_svc, int64_t source_id, int64_t snap_time,
                  std::string cloud_id, MountManifestReader manifest_reader, MountLogWriter mount_log = nullptr,
                  std::string repo_path = "");
  virtual ~webdavDirLoader();

  // The entries of a folder, path as the file system resolved it (scope
  // included, "/"-separated, no leading "/"): sub-folders first, then
  // files, in the manifest's order. A folder the manifest lacks lists as
  // empty. Without a manifest, through the snapshot service (its error is
  // answered; its empty pages list as empty).
  virtual base::Result<std::vector<webdavFileInfo>> ListDirectory(const base::Context& ctx, const std::string& dir);

  // The manifest once loaded (null when none could be).
  std::shared_ptr<const ombrel::simple::Manifest> manifest(const base::Context& ctx);

  // Folders are listed through the snapshot service (its pages of the
  // snapshot's own manifest, which it keeps in memory) rather than from the
  // manifest read whole: for a file system opened for one request, which
  // would otherwise read the whole manifest for each. Call before the first
  // listing. The entries carry no mode.
  void ListThroughService() { throughService = true; }

 private:
  void loadManifest(const std::string& path);
  void loadLocalManifest(const std::string& path, const std::string& cloud_id, const std::string& prefix);
  void loadCloudManifest(const std::string& path, const std::string& cloud_id, const std::string& prefix);
  std::vector<webdavFileInfo> listFromOMBRELManifest(const std::string& dir) const;
  base::Result<std::vector<webdavFileInfo>> listFromDB(const base::Context& ctx, const std::string& dir);

  mountRepoPath repo;
  std::string cloudID;
  MountManifestReader manifestReader;
  MountLogWriter mountLog;
  std::shared_ptr<const ombrel::simple::Manifest> ombrelManifest;  // set once, under manifestOnce
  std::once_flag manifestOnce;
  bool throughService = false;
};

class webdavFileLoader {
 public:
  // The encryptor's presence alone matters: without it, or without the key
  // store or a key for the repository, an encrypted blob fails its read.
  webdavFileLoader(MountBlobReader blob_reader, std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor,
                   std::shared_ptr<vault::KeyStore> key_store, std::shared_ptr<snapshot::Service> snap_svc,
                   int64_t source_id, int64_t snap_time, MountLogWriter mount_log = nullptr,
                   std::string repo_path = "");
  virtual ~webdavFileLoader();

  // The pieces of a file's content with their offsets (the sum of the
  // sizes before each): its chunks, or, without chunks, the one blob named
  // by its content hash with the recorded size (-1 when the size is not
  // recorded). No pieces for a file without stored content of size 0 or
  // less; a file with a size above 0 and no stored content fails, as does a
  // chunk of negative size.
  static base::Result<std::vector<snapshot::ChunkRef>> contentPieces(const webdavFileInfo& entry);
  // The same pieces, each handed to `f` (offset, size, hash) in order
  // instead of collected.
  using pieceVisitor = std::function<void(int64_t offset, int64_t size, const std::string& hash)>;
  static base::Status forEachPiece(const webdavFileInfo& entry, const pieceVisitor& f);

  // The checked plaintext of piece `index` of the file: fetched through the
  // blob reader, decrypted with the repository's key when it is a record,
  // decompressed when its hash says so, and exactly piece.Size bytes long
  // (any length when Size is below 0). Every failure is "read chunk %s: %w"
  // with the piece's shortened hash, and no bytes.
  virtual base::Result<base::Bytes> LoadChunk(const base::Context& ctx, const webdavFileInfo& entry, size_t index,
                                              const snapshot::ChunkRef& piece);

  // The repository path, resolved once.
  const std::string& repoPath(const base::Context& ctx) { return repo.ensure(ctx); }

 private:
  MountBlobReader blobReader;
  restoreHelper blobs;  // key lookup and the one blob decoder
  MountLogWriter mountLog;
  mountRepoPath repo;
};

}  // namespace tarnel::services
