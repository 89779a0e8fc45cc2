// Cloud storage backends as their callers see them: the object-store
// interface every remote repository is reached through, the factory that
// opens one from a stored backend record, and the token hand-back of
// backends that sign in with OAuth2.
//
// Keys are relative paths with "/" between their parts and no leading "/"
// (the repository-relative keys of ombrel-core/simple/layout.h, such as
// ConfigKey and BlobKey); a backend places key K under its base path, which is never part of a key given to or returned
// by the interface. A backend object may be used from several tasks at once
// unless its own header says otherwise; Close ends its use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/time.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::cloud {

// The connection settings of one backend.
using BackendConfig = repository::CloudBackendConfig;

// Every connection field of the stored record's settings, with the type and
// name of the record itself (not of its embedded settings) and the given
// base path; the stored base path is not used.
inline BackendConfig CloudConfigFromBackend(const repository::CloudBackend& record, const std::string& base_path) {
  BackendConfig cfg = record.Config;
  cfg.Type = record.Type;
  cfg.Name = record.Name;
  cfg.BasePath = base_path;
  return cfg;
}

// Empties the seven secrets of a configuration: AccessKey, SecretKey,
// Password, PrivateKey, ClientSecret, AccessToken and RefreshToken
// (ClientID, Username and TokenExpiry stay).
void ClearSensitive(BackendConfig* cfg);

// What GetRange answers when the service sends the whole object instead of
// the range asked for.
inline const base::ErrorKind ErrRangeNotSupported{"range requests not supported"};

// A backend whose endpoint the address check refuses (loopback, private,
// link-local or an unresolvable host): the error's kind; its text says why.
inline const base::ErrorKind ErrEndpointRefused{"endpoint refused"};

// One listing entry. Key has the form of the keys given to Put and Get (it
// includes the listed prefix); LastModified is Unix seconds, 0 when the
// service gives no time.
struct ObjectInfo {
  std::string Key;
  int64_t Size = 0;
  int64_t LastModified = 0;
  bool operator==(const ObjectInfo&) const = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Writes the backend's caches and closes its connections; the backend is
  // not used afterwards.
  virtual base::Status Close() = 0;
  // Removes one object; a missing object is no error.
  virtual base::Status Delete(const base::Context& ctx, const std::string& key) = 0;
  // A missing object answers false with no error.
  virtual base::Result<bool> Exists(const base::Context& ctx, const std::string& key) = 0;
  // The whole object; a missing object fails with a text holding "not found"
  // (S3: the service's own NoSuchKey).
  virtual base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) = 0;
  // The bytes [offset, offset + length) of the object, fewer at its end; a
  // missing object fails with each backend's own text, and a service that
  // answers with the whole object gives ErrRangeNotSupported.
  virtual base::Result<base::Bytes> GetRange(const base::Context& ctx, const std::string& key, int64_t offset,
                                             int64_t length) = 0;
  // The object's last-modification time in Unix seconds; a missing object
  // fails with each backend's own text.
  virtual base::Result<int64_t> Head(const base::Context& ctx, const std::string& key) = 0;
  // The objects under a prefix, in the backend's order; how deep a listing
  // reaches is each backend's own (SFTP: one folder level, folders with a
  // trailing "/"). Nothing under the prefix answers an empty list.
  virtual base::Result<std::vector<ObjectInfo>> List(const base::Context& ctx, const std::string& prefix) = 0;
  // The name of the backend record it was opened from; never fails.
  virtual std::string Name() const = 0;
  // Creates or replaces the whole object.
  virtual base::Status Put(const base::Context& ctx, const std::string& key, base::ByteView data) = 0;
  // Reaches the service with the configured settings and credentials; the
  // error says why it cannot.
  virtual base::Status TestConnection(const base::Context& ctx) = 0;
  // "s3", "sftp", "webdav", "dropbox", "onedrive", "googledrive" or "peer".
  virtual std::string Type() const = 0;
};

// Offered by the backends that create folders: creates, ahead of a bulk
// upload, each listed folder (relative to the base path) that does not
// exist yet. Callers test a backend for it and skip the step without it.
class FolderPreflight {
 public:
  virtual ~FolderPreflight() = default;
  virtual base::Status PreflightFolders(const base::Context& ctx, const std::vector<std::string>& folders) = 0;
};

// Offered by the backends whose listings show no folders (WebDAV): the
// entries one level below a folder, folders with a trailing "/", so that a
// caller that must know everything a folder holds sees an empty folder
// too. Callers test a backend for it.
class FolderEntryLister {
 public:
  virtual ~FolderEntryLister() = default;
  virtual base::Result<std::vector<ObjectInfo>> ListFolderEntries(const base::Context& ctx,
                                                                  const std::string& folder) = 0;
};

// Offered by the backends that must make the blob folders of a repository
// before blobs are written into them: makes "qz" and its shard folders
// below the base path, those that exist already included. Callers test a
// backend for it, call it before an upload, and go on when it fails (the
// backend then makes folders on demand).
class BlobDirEnsurer {
 public:
  virtual ~BlobDirEnsurer() = default;
  virtual base::Status EnsureBlobDirs(const base::Context& ctx) = 0;
};

// An OAuth2 token as the providers' token endpoints answer it, with the
// time it was obtained. A value type: safe to copy and read anywhere.
struct OAuth2Token {
  std::string AccessToken;
  std::string TokenType;     // as the provider answered; not used
  std::string RefreshToken;  // empty when the provider gave none
  int64_t ExpiresIn = 0;     // seconds from obtainedAt; 0 or less: unknown
  std::string Scope;
  base::Time obtainedAt;  // zero: no obtained time

  // Expired without an obtained time; with a lifetime, 300 s before its
  // end (a lifetime of 300 s or less is expired at once); without one,
  // 3300 s after it was obtained.
  bool IsExpired(base::Time now) const;
  // obtainedAt in Unix seconds plus ExpiresIn; 0 without an obtained time.
  int64_t ExpiresAt() const;
};

// The JSON form: access_token always, token_type, refresh_token,
// expires_in and scope when set, and obtained_at in Unix seconds (left out
// only when that is 0; a token without an obtained time writes the zero
// instant's -62135596800).
base::Json ToJson(const OAuth2Token& t);
// Reads the five keys (others are ignored); an obtained_at above 0 sets the
// obtained time, a missing, zero or negative one sets it to `now`.
base::Status FromJson(const base::Json& j, base::Time now, OAuth2Token* out);

// Offered by the backends that use OAuth2: called after each refresh of the
// access token, with the new token.
class OAuth2Backend {
 public:
  virtual ~OAuth2Backend() = default;
  // Replaces the callback (null: none); set right after the backend is
  // opened, before any other call.
  virtual void SetOnTokenSave(std::function<void(const OAuth2Token&)> callback) = 0;
};

// Opens backends from their settings. Safe to call from several tasks at
// once; every call opens a new backend, which the caller closes.
class BackendFactory {
 public:
  virtual ~BackendFactory() = default;
  // cache_dir is a local folder for the backend's own caches (used by the
  // OneDrive and Google Drive backends); empty for none.
  virtual base::Result<std::shared_ptr<Backend>> Create(const BackendConfig& cfg, const std::string& cache_dir) = 0;
};

// Copies a refreshed OAuth2 token into backend settings: the access token,
// its expiry (ExpiresAt) and, when the token carries one, the refresh token.
// The one rule of SaveRefreshedToken and of the tools that keep settings in
// a file.
void ApplyRefreshedToken(BackendConfig* cfg, const OAuth2Token& tok);

// Stores a refreshed OAuth2 token in the backend record: the access token,
// its expiry (ExpiresAt) and, when the token carries one, the refresh
// token. Failures are logged, never returned (the backend goes on with its
// token in memory); a record deleted meanwhile is left alone.
void SaveRefreshedToken(repository::CloudBackendRepo& store, int64_t backend_id, const OAuth2Token& tok);

// The kind of an opening that can never succeed as things stand: the path
// names no backend ("invalid cloud path: %s") or a backend with no record
// ("cloud backend %d not found"). Every other failure to open may pass.
inline const base::ErrorKind ErrBackendNotFound{"cloud backend not found"};

// Opens the backend of a "cloud://<id>[/<base path>]" path, configured from
// the whole backend record with the path's base path and the cache folder,
// and has refreshed OAuth2 tokens saved back into the record. Errors:
// "invalid cloud path: %s" and "cloud backend %d not found" (both of kind
// ErrBackendNotFound), "cloud backend repo not configured", "create cloud
// backend %d: %w"; a failed read of the record is "cloud backend %d not
// found: %w", the cause kept (and not of kind ErrBackendNotFound: the record
// may read at the next attempt).
base::Result<std::shared_ptr<Backend>> CreateBackendFromCloudPath(const base::Context& ctx,
                                                                  std::shared_ptr<repository::CloudBackendRepo> store,
                                                                  BackendFactory* factory, const std::string& path,
                                                                  const std::string& cache_dir);

}  // namespace tarnel::cloud
