// The Dropbox backend: a repository in a folder of the user's Dropbox
// through the Dropbox API v2, objects addressed by path ("/<base
// path>/<key>"). Metadata calls go to the API host with JSON bodies,
// uploads and downloads to the content host with the argument in the
// "Dropbox-API-Arg" header (non-ASCII characters escaped, as HTTP headers
// need). Parent folders are made before an upload, one folder operation of
// the backend at a time, and remembered for the backend's life. Objects up
// to 150 MiB go up in one request, larger ones through an upload session.
// Listings reach two levels (the prefix's folder and its sub-folders) and
// never list folders; a missing prefix lists empty.
//
// Every object operation runs under the default retry policy; a failure
// whose text shows a rejected token ("401", "expired_access_token",
// "invalid_access_token") invalidates the token and runs the operation once
// more. Dropbox answers a missing path with 409 "path/not_found": Get and
// GetRange then fail with "not found: %s", Exists answers false, Delete
// succeeds. Error formats: "dropbox %s: %d %s" (endpoint, status, body),
// "dropbox GET %s: %d %s", "dropbox GetRange %s: %d", "dropbox: get access
// token: %w", and the folder texts of dropbox.cpp. A status text ends with
// retryAfterNote of the answer's Retry-After header, whose wait the retry
// holds.
//
// One backend serves any number of tasks at once.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloud/oauth2_backend.h"

namespace tarnel::cloud {

// The most one upload request carries; larger objects use a session with
// pieces of kDropboxPieceSize.
inline constexpr size_t kDropboxSingleUploadMax = size_t(150) << 20;
inline constexpr size_t kDropboxPieceSize = size_t(64) << 20;

struct dropboxListEntry {
  std::string Tag;
  std::string Name;
  std::string PathLower;
  std::string ServerModified;
  int64_t Size = 0;
};

// One page of a folder listing as the service answers it: its entries and,
// when has_more is set, the cursor of the next page. An answer that is not
// a JSON object is an error; members of other types read as absent.
struct dropboxListPage {
  std::vector<dropboxListEntry> Entries;
  bool HasMore = false;
  std::string Cursor;
};
base::Result<dropboxListPage> parseDropboxListPage(const std::string& body);

class DropboxBackend final : public Backend, public OAuth2Backend, public FolderPreflight {
 public:
  DropboxBackend(const std::string& clientID, const std::string& clientSecret, const std::string& accessToken,
                 const std::string& refreshToken, int64_t tokenExpiry, const std::string& basePath,
                 const std::string& name, OAuth2BackendDeps deps);

  base::Status Close() override { return base::OkStatus(); }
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
  std::string Type() const override { return "dropbox"; }
  void SetOnTokenSave(std::function<void(const OAuth2Token&)> callback) override;
  base::Status PreflightFolders(const base::Context& ctx, const std::vector<std::string>& folders) override;

  // "/" for the root, else "/" + base path and key joined.
  std::string fullPath(const std::string& key) const;
  std::shared_ptr<TokenRefresher> refresher() const { return refresher_; }

 private:
  base::Result<std::string> rpc(const base::Context& ctx, const std::string& endpoint, const base::Json* arg);
  base::Result<std::string> contentUpload(const base::Context& ctx, const std::string& endpoint, const base::Json& arg,
                                          base::ByteView data);
  base::Result<httpclient::Response> download(const base::Context& ctx, const std::string& key,
                                              const std::string& range, base::Bytes* into);
  base::Status uploadSession(const base::Context& ctx, const std::string& key, base::ByteView data);
  base::Status ensureFolder(const base::Context& ctx, const std::string& path);
  base::Result<std::vector<dropboxListEntry>> listFolder(const base::Context& ctx, const std::string& path);
  base::Status doWithAuthRetry(const base::Context& ctx, const std::function<base::Status()>& op);

  std::shared_ptr<TokenRefresher> refresher_;
  std::string basePath_;
  std::string name_;
  std::string apiURL_, contentURL_;
  std::shared_ptr<httpclient::Client> client_;
  RetryPolicy retry_;
  std::shared_ptr<base::Clock> clock_;
  std::set<std::string> folderCache_;
  std::timed_mutex folderMu_;
};

std::shared_ptr<DropboxBackend> NewDropboxBackend(const std::string& clientID, const std::string& clientSecret,
                                                  const std::string& accessToken, const std::string& refreshToken,
                                                  int64_t tokenExpiry, const std::string& basePath,
                                                  const std::string& name, OAuth2BackendDeps deps = {});

bool isDropboxAuthError(const base::Error& err);
// "path/not_found", "path_not_found" or "path_lookup/not_found" in the text.
bool isDropboxPathNotFound(const base::Error& err);
// JSON text with every non-ASCII character as a \u escape (HTTP headers
// carry ASCII only).
std::string dropboxHeaderJSON(const base::Json& j);

}  // namespace tarnel::cloud
