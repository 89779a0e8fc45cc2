// The cloud-backend service as its callers see it: the list of configured
// backends with their settings in a plain form (no credentials) and in a
// credential form, creation that reuses a stored backend of the same
// storage, changes, removal, connection tests and provider presets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::cloud {

// A backend to create or the new settings of one: its type, name and
// connection settings. Empty fields are left out of the JSON form (all but
// `type` and `name`).
struct CloudBackendCreateRequest {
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
  std::string ClientID;
  std::string ClientSecret;
  std::string AccessToken;
  std::string RefreshToken;
  int64_t TokenExpiry = 0;
  bool operator==(const CloudBackendCreateRequest&) const = default;
};

// The settings a request describes, field by field; the object-lock
// settings stay empty.
repository::CloudBackendConfig ConfigFromRequest(const CloudBackendCreateRequest& req);

// A stored backend as the reads answer it. The plain form leaves the
// credentials (access key, secret key, user name, password, private key,
// insecure-TLS flag, client id and secret) and HasToken empty; the
// credential form fills them. Neither ever carries a token.
struct CloudBackendInfo {
  int64_t ID = 0;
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
  int64_t CreatedAt = 0;
  std::string ClientID;
  std::string ClientSecret;
  bool HasToken = false;
  // Create only: true when this call stored a new record, false when it
  // answered a stored backend of the same storage. Never part of the JSON
  // form; false in every other answer.
  bool Stored = false;
  bool operator==(const CloudBackendInfo&) const = default;
};

// An SFTP server key that the known-hosts file does not list yet: what the
// user compares with the server's own key before confirming it.
struct UnconfirmedHostKey {
  std::string Host;
  int64_t Port = 0;
  std::string Type;         // "ssh-ed25519", ...
  std::string Fingerprint;  // "SHA256:..." as `ssh-keygen -l` prints it
  bool operator==(const UnconfirmedHostKey&) const = default;
};

// The outcome of one connection test. ObjectCount and UsedBytes are never
// filled (0). HostKey is set when the test failed only because the SFTP
// server's key is not confirmed yet (JSON `host_key`, left out otherwise).
struct ConnectionTestResult {
  bool Success = false;
  std::string Error;
  int64_t LatencyMs = 0;
  bool ExistingData = false;
  bool EncryptedData = false;
  int64_t ObjectCount = 0;
  int64_t UsedBytes = 0;
  std::optional<UnconfirmedHostKey> HostKey;
  bool operator==(const ConnectionTestResult&) const = default;
};

// A provider preset: default settings the interface fills in for a new
// backend (values are texts).
struct CloudPreset {
  std::string Name;
  std::string Type;
  std::map<std::string, std::string> Defaults;
  bool operator==(const CloudPreset&) const = default;
};

// The kind of Update's refusal to change a backend's type.
inline const base::ErrorKind ErrBackendTypeChange{"cloud backend type cannot change"};

base::Json ToJson(const CloudBackendCreateRequest& r);
// Keys of the JSON form; others (object-lock keys among them) are ignored.
base::Status FromJson(const base::Json& j, CloudBackendCreateRequest* out);
base::Json ToJson(const CloudBackendInfo& b);
base::Json ToJson(const ConnectionTestResult& r);
base::Json ToJson(const CloudPreset& p);

// Safe to call from several tasks at once. A backend id without a record
// fails "cloud backend not found: %d"; a record that cannot be read fails
// with the store's error.
class Service {
 public:
  virtual ~Service() = default;
  // Every backend in plain form, ascending id.
  virtual base::Result<std::vector<CloudBackendInfo>> List(const base::Context& ctx) = 0;
  // One backend in plain form.
  virtual base::Result<CloudBackendInfo> GetByID(const base::Context& ctx, int64_t id) = 0;
  // One backend in credential form (the invites need the credentials).
  virtual base::Result<CloudBackendInfo> GetByIDWithCredentials(const base::Context& ctx, int64_t id) = 0;
  // The stored record itself, secrets and tokens included.
  virtual base::Result<repository::CloudBackend> GetBackendConfig(const base::Context& ctx, int64_t id) = 0;
  // Stores a new backend, or answers the stored one that is the same storage
  // (IsSameBackend, lowest id first) unchanged; the answer is in plain form,
  // with Stored telling the two apart.
  virtual base::Result<CloudBackendInfo> Create(const base::Context& ctx, const CloudBackendCreateRequest& req) = 0;
  // Replaces the settings; secrets, tokens and object-lock settings the
  // request leaves empty keep their stored values, and the record's name
  // follows the request. A change of type is refused (ErrBackendTypeChange).
  virtual base::Status Update(const base::Context& ctx, int64_t id, const CloudBackendCreateRequest& req) = 0;
  // Removes the backend record; an unknown id is no error, as for
  // repository::CloudBackendRepo::Delete.
  virtual base::Status Delete(const base::Context& ctx, int64_t id) = 0;
  // Reaches the backend and probes it for repository data. Only an absent
  // backend is an error; a failed test is a result with Success false.
  virtual base::Result<ConnectionTestResult> TestConnection(const base::Context& ctx, int64_t id) = 0;
  // The same under another base path.
  virtual base::Result<ConnectionTestResult> TestConnectionWithBasePath(const base::Context& ctx, int64_t id,
                                                                        const std::string& base_path) = 0;
  // The fixed table of provider presets.
  virtual std::vector<CloudPreset> GetPresets() = 0;
  // Merges backend records that describe the same storage; returns how many
  // were removed.
  virtual base::Result<int64_t> DeduplicateBackends(const base::Context& ctx) = 0;
};

}  // namespace tarnel::cloud
