// The Google Drive backend: a path-keyed object store over the Drive API v3,
// where every file and folder is an object with an opaque id. A key's folder
// path (base path, then the key's folders) is resolved to a folder id,
// creating missing folders on the way, with an in-memory folder cache, one
// lock per folder path (so two tasks never create the same folder) and a
// cache file <cache folder>/folder_cache.json read at construction and
// written at Close. A cached folder that Drive no longer has is dropped with
// everything below it when an upload under it answers 404, and the upload
// resolves once more.
//
// Files are uploaded in one multipart request up to 5 MiB and as resumable
// uploads in 8 MiB pieces above; the most recently modified of several files
// of one name is replaced and the others deleted in the background (Close
// waits at most 30 s for those deletions). Listings reach every depth and
// never list folders; a prefix whose folder does not exist fails with a text
// holding "folder not found".
//
// Every object operation runs under the retry policy (3 retries, 2 s doubling
// to 30 s); Drive's rate limits (403 userRateLimitExceeded,
// rateLimitExceeded) carry "rate_limit" in their text and are retried, and
// an answer's Retry-After header ends the text (retryAfterNote) so that its
// wait holds; an
// authentication failure ("401", "authError", "Invalid Credentials")
// refreshes the token and runs the whole series once more.
//
// One backend serves any number of tasks at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/base/task.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloud/oauth2_backend.h"

namespace tarnel::cloud {

// Objects above this go up as resumable uploads, in pieces of kDrivePieceSize.
inline constexpr size_t kDriveMultipartMax = size_t(5) << 20;
inline constexpr size_t kDrivePieceSize = size_t(8) << 20;

class GoogleDriveBackend final : public Backend, public OAuth2Backend, public FolderPreflight {
 public:
  GoogleDriveBackend(const std::string& cacheDir, const std::string& clientID, const std::string& clientSecret,
                     const std::string& accessToken, const std::string& refreshToken, int64_t tokenExpiry,
                     const std::string& basePath, const std::string& name, OAuth2BackendDeps deps);
  ~GoogleDriveBackend() override;

  base::Status Close() override;
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Result<bool> Exists(const base::Context& ctx, const std::string& key) override;
  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) override;
  base::Result<base::Bytes> GetRange(const base::Context& ctx, const std::string& key, int64_t offset,
                                     int64_t length) override;
  base::Result<int64_t> Head(const base::Context& ctx, const std::string& key) override;
  base::Result<std::vector<ObjectInfo>> List(const base::Context& ctx, const std::string& prefix) override;
  std::string Name() const override { return name_; }
  base::Status Put(const base::Context& ctx, const std::string& key, base::ByteView data) override;
  base::Status TestConnection(const base::Context& ctx) override;
  std::string Type() const override { return "googledrive"; }
  void SetOnTokenSave(std::function<void(const OAuth2Token&)> callback) override;
  base::Status PreflightFolders(const base::Context& ctx, const std::vector<std::string>& folders) override;

  // Folder resolution, creating what is missing (depth 0 for callers).
  base::Result<std::string> ensureFolderDepth(const base::Context& ctx, const std::string& path, int depth);
  // Resolution without creating anything: "gdrive: folder not found: %s".
  base::Result<std::string> getFolderID(const base::Context& ctx, const std::string& path);
  std::shared_ptr<TokenRefresher> refresher() const { return refresher_; }

 private:
  struct keyParts {
    std::string folder, name;
  };
  keyParts splitKey(const std::string& key) const;
  base::Result<httpclient::Response> send(const base::Context& ctx, httpclient::Request req,
                                          size_t maxBody = size_t(1) << 24);
  std::string filesURL(const std::string& path, const std::vector<std::pair<std::string, std::string>>& q) const;
  base::Status doWithAuthRetry(const base::Context& ctx, const std::function<base::Status()>& op);
  std::string getCachedFolder(const std::string& path) const;
  void cacheFolder(const std::string& path, const std::string& id);
  std::timed_mutex& getFolderLock(const std::string& path);
  base::Result<std::string> findOrCreateFolder(const base::Context& ctx, const std::string& name,
                                               const std::string& parent, const std::string& path);
  base::Result<std::string> createFolder(const base::Context& ctx, const std::string& name, const std::string& parent);
  // The ids a files query answers; failures "<what> <subject>: %d %s" and
  // "<decodeWhat>: %w".
  base::Result<std::vector<std::string>> queryIDs(const base::Context& ctx, const std::string& q, const char* what,
                                                  const std::string& subject, const char* decodeWhat);
  base::Result<std::vector<std::string>> queryFolders(const base::Context& ctx, const std::string& name,
                                                      const std::string& parent, const std::string& path);
  void invalidateParentCache(const std::string& path);
  void dropCachedBelow(const std::string& path);
  base::Result<std::string> findFile(const base::Context& ctx, const std::string& key, bool create);
  std::string findFileInParent(const base::Context& ctx, const std::string& name, const std::string& parent);
  void deleteGDriveFile(const std::string& id);
  base::Status uploadFile(const base::Context& ctx, const std::string& key, const std::string& name,
                          const std::string& parent, const std::string& existing, base::ByteView data);
  base::Status uploadResumable(const base::Context& ctx, const std::string& key, const std::string& metadata,
                               const std::string& existing, const std::string& mime, base::ByteView data);
  base::Result<std::vector<ObjectInfo>> listFolderRecursive(const base::Context& ctx, const std::string& id,
                                                            const std::string& prefix);
  void loadFolderCache();
  void saveFolderCache();

  std::shared_ptr<TokenRefresher> refresher_;
  std::string basePath_;
  std::string name_;
  std::string apiURL_, uploadURL_;
  std::shared_ptr<httpclient::Client> client_;
  RetryPolicy retry_;
  std::shared_ptr<base::Clock> clock_;
  std::map<std::string, std::string> folderCache_;
  mutable std::shared_mutex folderMu_;
  std::map<std::string, std::unique_ptr<std::timed_mutex>> folderLocks_;
  std::mutex folderLockMu_;
  std::string cacheDir_;
  base::WaitGroup duplicates_;  // background deletions of duplicate files
};

std::shared_ptr<GoogleDriveBackend> NewGoogleDriveBackend(const std::string& cacheDir, const std::string& clientID,
                                                          const std::string& clientSecret,
                                                          const std::string& accessToken,
                                                          const std::string& refreshToken, int64_t tokenExpiry,
                                                          const std::string& basePath, const std::string& name,
                                                          OAuth2BackendDeps deps = {});

// One page of a folder listing as the service answers it: the files, as
// objects named prefix + name, the sub-folders (id and their prefix) and
// the next page's token (empty on the last page). An answer that does not
// parse is an error.
struct driveListPage {
  std::vector<ObjectInfo> Files;
  std::vector<std::pair<std::string, std::string>> Folders;
  std::string NextPageToken;
};
base::Result<driveListPage> parseDriveListPage(const std::string& body, const std::string& prefix);

// A name for a single-quoted Drive query: "\" as "\\", then "'" as "\'".
std::string escapeDriveQL(const std::string& s);
bool isGDriveAuthError(const base::Error& err);
// "404" or "notFound" in the text.
bool isGDriveNotFound(const base::Error& err);

}  // namespace tarnel::cloud
