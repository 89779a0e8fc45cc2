// The OneDrive backend: a repository in the signed-in user's OneDrive
// through Microsoft Graph v1.0, objects addressed by path below the drive's
// root ("<base path>/<key>"), each path segment percent-encoded. Parent
// folders are made before an upload and remembered in a folder cache that
// survives restarts in <cache folder>/folder_cache.json (written at Close).
// Objects up to 4 MiB go up in one PUT, larger ones through an upload
// session in pieces of 3,932,160 bytes (Graph takes pieces in multiples of
// 320 KiB only). Listings follow "@odata.nextLink" to the last page and
// reach every depth, folders included as entries ending in "/".
//
// Every object operation runs under the default retry policy; a failure
// whose text shows a rejected token ("401", "InvalidAuthenticationToken",
// "TokenExpired") invalidates the token and runs the operation once more.
// Errors (their formats bind: the retry classification reads them):
// "not found: %s" (Get of a missing key), "onedrive GET %s: %d %s",
// "onedrive PUT %s: %d %s", "onedrive GetRange %s: %d", "onedrive DELETE
// %s: %d", "onedrive EXISTS %s: %d", "onedrive HEAD %s: %d", "onedrive LIST
// %s: %d", "onedrive connection test failed: %d", "onedrive: get access
// token: %w", and the folder and upload-session texts of onedrive.cpp. A
// status text ends with retryAfterNote of the answer's Retry-After header,
// whose wait the retry holds.
//
// One backend serves any number of tasks at once.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloud/oauth2_backend.h"

namespace tarnel::cloud {

// Upload pieces of an upload session: 12 × 320 KiB.
inline constexpr size_t kOneDrivePieceSize = 3932160;
// Objects above this go through an upload session.
inline constexpr size_t kOneDriveSimpleUploadMax = 4194304;

class OneDriveBackend final : public Backend, public OAuth2Backend, public FolderPreflight, public BlobDirEnsurer {
 public:
  OneDriveBackend(const std::string& cacheDir, const std::string& clientID, const std::string& clientSecret,
                  const std::string& accessToken, const std::string& refreshToken, int64_t tokenExpiry,
                  const std::string& basePath, const std::string& name, OAuth2BackendDeps deps);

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
  std::string Type() const override { return "onedrive"; }
  void SetOnTokenSave(std::function<void(const OAuth2Token&)> callback) override;
  base::Status PreflightFolders(const base::Context& ctx, const std::vector<std::string>& folders) override;

  // Makes "qz" below the base path and its 256 two-hex-digit children that
  // are not cached yet (at most 8 creations at a time); nothing at all when
  // every one is cached. Errors: "ensure qz dir: %w", or the first failed
  // creation's.
  base::Status EnsureBlobDirs(const base::Context& ctx) override;

  // The Graph address of a key below /v1.0/me/drive ("/root" for the root).
  std::string itemPath(const std::string& key) const;
  std::shared_ptr<TokenRefresher> refresher() const { return refresher_; }

 private:
  base::Result<httpclient::Response> doRequest(const base::Context& ctx, const std::string& method,
                                               const std::string& path, const std::string& body,
                                               base::Bytes* into = nullptr);
  base::Result<httpclient::Response> send(const base::Context& ctx, httpclient::Request req, size_t maxBody = 1 << 24);
  base::Status ensureFolder(const base::Context& ctx, const std::string& path);
  base::Status ensureSingleFolder(const base::Context& ctx, const std::string& parent, const std::string& name,
                                  const std::string& full);
  base::Status uploadSession(const base::Context& ctx, const std::string& key, base::ByteView data);
  base::Status uploadSessionChunk(const base::Context& ctx, const std::string& url, const std::string& key,
                                  size_t start, size_t end, base::ByteView data);
  base::Result<std::vector<ObjectInfo>> listRecursive(const base::Context& ctx, const std::string& prefix);
  base::Status doWithAuthRetry(const base::Context& ctx, const std::function<base::Status()>& op);
  bool cached(const std::string& path) const;
  void store(const std::string& path, const std::string& id);
  void loadFolderCache();
  void saveFolderCache();

  std::shared_ptr<TokenRefresher> refresher_;
  std::string basePath_;
  std::string name_;
  std::string apiURL_;  // the Graph host
  std::shared_ptr<httpclient::Client> client_;
  RetryPolicy retry_;
  std::shared_ptr<base::Clock> clock_;
  std::map<std::string, std::string> folderCache_;
  mutable std::shared_mutex folderMu_;
  std::string cacheDir_;
};

std::shared_ptr<OneDriveBackend> NewOneDriveBackend(const std::string& cacheDir, const std::string& clientID,
                                                    const std::string& clientSecret, const std::string& accessToken,
                                                    const std::string& refreshToken, int64_t tokenExpiry,
                                                    const std::string& basePath, const std::string& name,
                                                    OAuth2BackendDeps deps = {});

// True for a failure whose text holds "401", "InvalidAuthenticationToken"
// or "TokenExpired".
// One page of a folder listing as the service answers it: its items as
// objects named prefix + name (folders with a trailing "/", also listed in
// Folders) and the next page's link (empty on the last page). An answer
// that does not parse is an error.
struct graphListPage {
  std::vector<ObjectInfo> Items;
  std::vector<std::string> Folders;
  std::string NextLink;
};
base::Result<graphListPage> parseGraphListPage(const std::string& body, const std::string& prefix);

bool isOneDriveAuthError(const base::Error& err);

}  // namespace tarnel::cloud
