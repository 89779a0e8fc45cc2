// Repositories and cloud backends: records, repository path helpers, the
// backend identity rule and the storage interfaces.
//
// A repository is known everywhere by its path: a local folder,
// "cloud://<backendID>[/<folder>]" or "peer://<peerID>/<repoID>"; older
// "s3://", "webdav://" and "sftp://" paths are kept as written and are not
// parsed here (layout.h tells the kinds apart). The helpers are pure and
// safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/repository/layout.h"

namespace tarnel::repository {

using RepoType = std::string;    // "local", "cloud", "peer"
using RepoFormat = std::string;  // "ombrel"
using CloudType = std::string;   // "s3", "sftp", "webdav", "dropbox", "onedrive", "googledrive"

inline constexpr const char* kFormatOMBREL = "ombrel";

// The cloud view of a repository, without secrets.
struct CloudConfig {
  int64_t BackendID = 0;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string BasePath;
  std::string URL;
  bool HasToken = false;
  bool operator==(const CloudConfig&) const = default;
};

struct Repository {
  int64_t ID = 0;
  std::string Path;
  std::string DisplayName;
  RepoType Type;
  RepoFormat Format;
  bool Encrypted = false;
  int64_t UnreachableAt = 0;
  std::string UnreachableMsg;
  int64_t CreatedAt = 0;
  std::optional<::tarnel::repository::CloudConfig> CloudConfig;

  bool IsOMBREL() const { return Format == kFormatOMBREL; }
  bool IsUnreachable() const { return UnreachableAt > 0; }
  bool operator==(const Repository&) const = default;
};

// The stored settings of one cloud backend. Holds secrets: storage keeps it
// sealed under the machine key.
struct CloudBackendConfig {
  std::string Type;
  std::string Name;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  std::string URL;
  std::string Username;
  std::string Password;
  std::string Host;
  int64_t Port = 0;
  std::string PrivateKey;
  std::string BasePath;
  bool InsecureTLS = false;
  std::string ObjectLockMode;
  int32_t ObjectLockDays = 0;
  std::string ClientID;
  std::string ClientSecret;
  std::string AccessToken;
  std::string RefreshToken;
  int64_t TokenExpiry = 0;

  // Whether two settings point at the same store (credentials included).
  bool IsSameBackend(const CloudBackendConfig& other) const;
  bool operator==(const CloudBackendConfig&) const = default;
};

struct CloudBackend {
  int64_t ID = 0;
  CloudType Type;
  std::string Name;
  CloudBackendConfig Config;
  int64_t CreatedAt = 0;
  bool operator==(const CloudBackend&) const = default;
};

// What a caller can do with a repository right now.
struct RepoStatus {
  std::string Path;
  bool Encrypted = false;
  bool Locked = false;
  bool Accessible = false;
  bool operator==(const RepoStatus&) const = default;
};

// What a folder or remote path holds, before it is registered.
struct RepoScanResult {
  std::string Path;
  bool HasTarnel = false;
  bool Encrypted = false;
  bool HasRepoKey = false;
  std::string RepoID;
  std::string DisplayName;
  std::string RepoType;
  std::string Format;
  std::string Software;  // "<name> <version>"; left out of JSON when empty
  int64_t SnapshotCount = 0;
  int64_t SourceCount = 0;
  bool operator==(const RepoScanResult&) const = default;
};

struct ConnectResult {
  Repository Repo;
  RepoStatus Status;
  bool Recovered = false;
  std::string SourceType;  // left out of JSON when empty
};

struct CompressionStats {
  int64_t TotalBlobs = 0;
  int64_t TotalRawBytes = 0;
  int64_t TotalCompressedBytes = 0;
  double Ratio = 0;
  int64_t CompressibleBlobs = 0;
  int64_t IncompressibleBlobs = 0;
  int64_t CompressibleRawBytes = 0;
  int64_t IncompressibleRawBytes = 0;
  // What the repository takes where it is stored: a local one's regular
  // files (links not followed), a cloud one's objects as its index lists
  // them.
  int64_t StoredBytes = 0;
  bool operator==(const CompressionStats&) const = default;
};

// One manifest of a local repository, with the engine's camelCase keys.
struct ManifestSnapshot {
  std::string Timestamp;
  std::string DeviceID;
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  int64_t NewFiles = 0;
  bool operator==(const ManifestSnapshot&) const = default;
};

// A source whose folder contains a repository, and the repository's path
// relative to it.
struct AutoExcludedSource {
  int64_t SourceID = 0;
  std::string SourceName;
  std::string SourcePath;
  std::string ExcludedPath;
  bool operator==(const AutoExcludedSource&) const = default;
};

struct DriveCandidate {
  std::string Path;
  std::string Name;
  int64_t TotalBytes = 0;
  int64_t FreeBytes = 0;
  std::string DiskType;
};

// A master key sealed under a password of the user's choice ("QVE1"). Salt
// and Data are the two halves of a QEK1 key file, in lower-case hex.
struct KeyExportData {
  std::string Format = "QVE1";
  int64_t Version = 1;
  std::string RepoPath;
  std::string Salt;
  std::string Data;
  std::string KeyHash;   // first 8 bytes of SHA-256(master key), hex
  std::string Exported;  // RFC 3339, local zone
};

base::Json ToJson(const RepoStatus& s);
base::Json ToJson(const RepoScanResult& s);
base::Json ToJson(const ConnectResult& c);
base::Json ToJson(const CompressionStats& c);
base::Json ToJson(const ManifestSnapshot& m);
base::Json ToJson(const AutoExcludedSource& a);
base::Json ToJson(const DriveCandidate& d);
base::Json ToJson(const KeyExportData& k);

base::Json ToJson(const CloudConfig& c);
base::Json ToJson(const Repository& r);
base::Json ToJson(const CloudBackendConfig& c);
base::Json ToJson(const CloudBackend& b);
base::Status FromJson(const base::Json& j, CloudConfig* out);
base::Status FromJson(const base::Json& j, Repository* out);
base::Status FromJson(const base::Json& j, CloudBackendConfig* out);
base::Status FromJson(const base::Json& j, CloudBackend* out);
// Parses the stored JSON text of a backend's settings; malformed text is an
// error.
base::Result<CloudBackendConfig> ParseCloudBackendConfig(std::string_view text);

// "cloud://<id>[/<folder>]" -> (id, folder). Anything else gives (0, "").
struct CloudPath {
  int64_t BackendID = 0;
  std::string Folder;
};
CloudPath ParseCloudPath(std::string_view path);
// The folder is trimmed of white space and of "/" at both ends.
std::string FormatCloudPath(int64_t backend_id, std::string_view folder);

// "peer://<peerID>/<repoID>" -> (peer id, repo id, ok).
struct PeerRepoPath {
  int64_t PeerID = 0;
  int64_t RepoID = 0;
  bool ok = false;
};
PeerRepoPath ParsePeerRepoPath(std::string_view path);

// The one form of a repository path for records, lookups and the key store.
// Remote-scheme paths are returned exactly as written. Any other text is a
// local path: made absolute against the working directory (the text as
// given when that fails) and cleaned lexically. Local paths are never
// case-folded: on Linux two names that differ in case are two folders.
std::string normalizeRepoPath(std::string_view path);
// Restores a peer path that went through local-path normalisation: the
// text after the first "peer:\\", with "\\" turned into "/", after "peer://";
// text without "peer:\\" is returned unchanged.
std::string restorePeerPath(std::string_view text);
// Normal forms without repeats, first occurrence kept, in input order.
std::vector<std::string> dedupRepoPaths(const std::vector<std::string>& paths);

// Storage of registered repositories, keyed by their exact path. Reads
// return a failed database read as an error, never as an absent record or a
// short list, so that no clean-up acts on a false "nothing there".
// Updates and deletes of a path without a row change nothing and succeed.
// Safe to call from several tasks at once.
class RepositoryRepo {
 public:
  virtual ~RepositoryRepo() = default;
  // Sets the record's ID; a path that is registered already fails.
  virtual base::Status Create(const base::Context& ctx, Repository* r) = 0;
  // Removes the path's row.
  virtual base::Status Delete(const base::Context& ctx, const std::string& path) = 0;
  // Exact, case-sensitive match; nothing and no error when no row has it.
  virtual base::Result<std::optional<Repository>> GetByPath(const base::Context& ctx, const std::string& path) = 0;
  // Ascending id; empty when there are none.
  virtual base::Result<std::vector<Repository>> List(const base::Context& ctx) = 0;
  // Clears the unreachable time and message.
  virtual base::Status MarkReachable(const base::Context& ctx, const std::string& path) = 0;
  // Records the path as unreachable with the message. Stamps the current time, on every call.
  virtual base::Status MarkUnreachable(const base::Context& ctx, const std::string& path,
                                       const std::string& message) = 0;
  // Sets the display name.
  virtual base::Status UpdateDisplayName(const base::Context& ctx, const std::string& path,
                                         const std::string& name) = 0;
  // Sets the encrypted flag.
  virtual base::Status UpdateEncrypted(const base::Context& ctx, const std::string& path, bool encrypted) = 0;
};

// A repository path or request that the service refuses as given (a
// system folder, the server's data folder, a source's own folder, a path
// that is not an absolute existing folder, encryption without a password):
// the caller's input is at fault, and the message says why.
inline const base::ErrorKind ErrInvalidRepository{"invalid repository"};
// An add of a path that is registered already; the message names the record.
inline const base::ErrorKind ErrRepositoryExists{"repository already registered"};
// No record has the path or id.
inline const base::ErrorKind ErrRepositoryNotFound{"repository not found"};

// A backend row exists but its sealed settings cannot be opened or decoded
// (sealed under another machine key, or damaged). The message names the id.
inline const base::ErrorKind ErrCloudBackendUnreadable{"cloud backend configuration cannot be read"};

// Storage of cloud backends; the settings are kept sealed. Reads return a
// failed database read, and a row whose settings cannot be unsealed (kind
// ErrCloudBackendUnreadable), as errors: a backend that exists is never
// reported as absent. Safe to call from several tasks at once.
class CloudBackendRepo {
 public:
  virtual ~CloudBackendRepo() = default;
  // Stores the backend with its settings sealed and sets the record's ID.
  virtual base::Status Create(const base::Context& ctx, CloudBackend* b) = 0;
  // Collapses backends that are the same by IsSameBackend into the one with
  // the lowest id, moving every repository path that names a removed one
  // over to the keeper; returns how many were removed. Does nothing while a
  // backend cannot be read.
  virtual base::Result<int64_t> Deduplicate(const base::Context& ctx) = 0;
  // Removes the row; an id without a row is no error.
  virtual base::Status Delete(const base::Context& ctx, int64_t id) = 0;
  // Nothing and no error when no row has the id.
  virtual base::Result<std::optional<CloudBackend>> GetByID(const base::Context& ctx, int64_t id) = 0;
  // Ascending id; empty when there are none.
  virtual base::Result<std::vector<CloudBackend>> List(const base::Context& ctx) = 0;
  // Rewrites type, name and settings; the id and creation time stay.
  virtual base::Status Update(const base::Context& ctx, const CloudBackend& b) = 0;
};

}  // namespace tarnel::repository
