// Peer backup records, their sentinel errors and pure helpers: a peer's
// address list, the checks that keep a peer's keys inside the repository
// layout, invite-code splitting and CA fingerprints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::peer {

// One paired server, seen from this server. CACert, Token, OurToken,
// TokenHash, OurTokenHash and TrustSyncCA never appear in API answers.
struct Peer {
  int64_t ID = 0;
  std::string DeviceID;
  std::string Name;
  std::string Fingerprint;
  std::string CACert;
  std::string Host;
  std::vector<std::string> AltHosts;
  std::string Token;
  std::string OurToken;
  std::string TokenHash;
  std::string OurTokenHash;
  int64_t PairedAt = 0;
  int64_t LastSeenAt = 0;
  std::string LastSeenIP;
  bool Online = false;
  int64_t RevokedAt = 0;
  std::string DeviceType;
  std::string TrustSyncCA;
  std::string TrustSyncError;
  int64_t TrustSyncAt = 0;

  bool IsRevoked() const { return RevokedAt > 0; }
  // Host first (when set), then AltHosts, without empty entries or repeats.
  std::vector<std::string> Hosts() const;
  void AddAltHost(const std::string& addr);
  void PromoteHost(const std::string& addr);
  void PruneAltHosts();
  bool operator==(const Peer&) const = default;
};

// This server's own peer identity.
struct Device {
  std::string ID;
  std::string Fingerprint;
  std::string Name;
  int64_t CreatedAt = 0;
  bool operator==(const Device&) const = default;
};

struct ReceiveRepo {
  int64_t ID = 0;
  std::string Path;
  std::string Name;
  int64_t CreatedAt = 0;
  std::string OwnerPeerDeviceID;
  bool operator==(const ReceiveRepo&) const = default;
};

struct SyncSession {
  int64_t ID = 0;
  std::string Token;      // handed to the peer, never stored
  std::string TokenHash;  // lower-case hex SHA-256 of Token
  std::string PeerDeviceID;
  int64_t RepoID = 0;
  int64_t SourceID = 0;
  std::string Status;  // "active", "committed", "failed", "expired"
  int64_t StartedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t CompletedAt = 0;
  std::string ManifestPath;
  std::string Error;
  bool IsActive() const { return Status == "active"; }
  bool operator==(const SyncSession&) const = default;
};

// A one-time pairing code; times in Unix seconds.
struct InviteCode {
  std::string Code;
  int64_t ExpiresAt = 0;
  int64_t UsedAt = 0;
  bool IsExpired(int64_t now_unix) const { return ExpiresAt > 0 && ExpiresAt < now_unix; }
  bool IsUsed() const { return UsedAt > 0; }
  bool operator==(const InviteCode&) const = default;
};

struct RemoteRepoInfo {
  int64_t ID = 0;
  std::string Name;
  std::string Path;
  int64_t FreeBytes = 0;
  int64_t UsedBytes = 0;
  int64_t TotalBytes = 0;
};

struct DiscoveredPeer {
  std::string DeviceID;
  std::string Name;
  std::string Host;
  std::vector<std::string> AltHosts;
  int64_t Port = 0;
  std::string URL;
  std::string Fingerprint;
};

struct BlobInfo {
  std::string Hash;
  int64_t Size = 0;
  int64_t LastModified = 0;
};

base::Json ToJson(const Peer& p);
base::Json ToJson(const Device& d);
base::Json ToJson(const ReceiveRepo& r);
base::Json ToJson(const SyncSession& s);
base::Json ToJson(const InviteCode& c);
base::Json ToJson(const RemoteRepoInfo& r);

inline const base::ErrorKind ErrInvalidBlobKey{"invalid blob key"};
inline const base::ErrorKind ErrBlobHashMismatch{"blob hash mismatch"};
inline const base::ErrorKind ErrInvalidRepoObjectKey{"invalid repo object key"};
inline const base::ErrorKind ErrPeerNotFound{"peer not found"};
inline const base::ErrorKind ErrPeerRevoked{"peer has been revoked"};
inline const base::ErrorKind ErrReceiveRepoNotFound{"receive repo not found"};
inline const base::ErrorKind ErrReceiveRepoOwnedByOther{"receive repo belongs to another peer"};
inline const base::ErrorKind ErrSyncSessionNotFound{"sync session not found"};
inline const base::ErrorKind ErrSyncSessionNotActive{"sync session is not active"};
inline const base::ErrorKind ErrInvalidInviteCode{"invalid or expired invite code"};
inline const base::ErrorKind ErrBlobNotFound{"blob not found"};
// A write that would leave less than the floor free on the volume.
inline const base::ErrorKind ErrReceiveRepoFull{"receive repo volume is full"};
// A session begin beyond the live sessions a peer may hold.
inline const base::ErrorKind ErrTooManySessions{"too many open sessions"};
// A folder that may not become a receive repository; the text says why.
inline const base::ErrorKind ErrReceiveFolderRefused{"receive repo folder refused"};

// Storage of the peer records. Every implementation is safe for concurrent
// use; a lookup that matches nothing returns the bare not-found sentinel,
// and an update or delete of an unknown id changes nothing and succeeds.
class PeerRepo {
 public:
  virtual ~PeerRepo() = default;
  // Newest pairing first.
  virtual base::Result<std::vector<Peer>> List(const base::Context& ctx) = 0;
  // Absent: ErrPeerNotFound.
  virtual base::Result<Peer> GetByID(const base::Context& ctx, int64_t id) = 0;
  // Absent: ErrPeerNotFound.
  virtual base::Result<Peer> GetByDeviceID(const base::Context& ctx, const std::string& device_id) = 0;
  // Sets ID, a zero PairedAt to now and OurTokenHash from a set OurToken.
  virtual base::Status Create(const base::Context& ctx, Peer* p) = 0;
  // Never changes the device id or the pairing time; stamps last contact now.
  virtual base::Status Update(const base::Context& ctx, const Peer& p) = 0;
  // Removes the peer.
  virtual base::Status Delete(const base::Context& ctx, int64_t id) = 0;
  // Sets the last contact's time and address as given.
  virtual base::Status UpdateLastSeen(const base::Context& ctx, int64_t id, const std::string& ip, int64_t at) = 0;
  // Records the outcome of a trust sync, stamped now: the fingerprint of the
  // CA it installed and the error text (empty on success).
  virtual base::Status UpdateTrustSync(const base::Context& ctx, int64_t id, const std::string& ca_fingerprint,
                                       const std::string& error_text) = 0;
};

// This server's own identity (one row). Safe for concurrent use.
class DeviceStore {
 public:
  virtual ~DeviceStore() = default;
  // Nothing (and no error) before the identity is first saved.
  virtual base::Result<std::optional<Device>> Get(const base::Context& ctx) = 0;
  // Keeps the first creation time.
  virtual base::Status Save(const base::Context& ctx, const Device& d) = 0;
};

// The repositories this server keeps for peers. Safe for concurrent use.
class ReceiveRepoRepo {
 public:
  virtual ~ReceiveRepoRepo() = default;
  // By id; none is an empty list.
  virtual base::Result<std::vector<ReceiveRepo>> List(const base::Context& ctx) = 0;
  // Absent: ErrReceiveRepoNotFound.
  virtual base::Result<ReceiveRepo> GetByID(const base::Context& ctx, int64_t id) = 0;
  // Exact path; absent: ErrReceiveRepoNotFound.
  virtual base::Result<ReceiveRepo> GetByPath(const base::Context& ctx, const std::string& path) = 0;
  // Sets ID and a zero CreatedAt to now.
  virtual base::Status Create(const base::Context& ctx, ReceiveRepo* r) = 0;
  // True only for the first claim of an unowned repository (false for an
  // unknown id).
  virtual base::Result<bool> ClaimOwner(const base::Context& ctx, int64_t id, const std::string& peer_device_id) = 0;
  // Removes the record; an unknown id is no error.
  virtual base::Status Delete(const base::Context& ctx, int64_t id) = 0;
};

// The upload sessions peers open on this server. Safe for concurrent use.
class SyncSessionRepo {
 public:
  virtual ~SyncSessionRepo() = default;
  // Stores the token's hash only; sets ID, UpdatedAt and a zero StartedAt.
  virtual base::Status Create(const base::Context& ctx, SyncSession* s) = 0;
  // Absent: ErrSyncSessionNotFound.
  virtual base::Result<SyncSession> GetByTokenHash(const base::Context& ctx, const std::string& token_hash) = 0;
  // Writes status, completion, manifest path and error; stamps the update.
  // An unknown id changes nothing and succeeds.
  virtual base::Status Update(const base::Context& ctx, const SyncSession& s) = 0;
  // The repository's active sessions, newest first; none is an empty list.
  virtual base::Result<std::vector<SyncSession>> ListActiveByRepo(const base::Context& ctx, int64_t repo_id) = 0;
  // The peer's active sessions, newest first; none is an empty list.
  virtual base::Result<std::vector<SyncSession>> ListActiveByPeer(const base::Context& ctx,
                                                                  const std::string& peer_device_id) = 0;
  // Expires active sessions whose last update lies more than
  // max_age_seconds back (an upload stamps its session as it goes).
  virtual base::Status CleanupExpired(const base::Context& ctx, int64_t max_age_seconds) = 0;
};

// One-time pairing codes. Safe for concurrent use.
class InviteCodeRepo {
 public:
  virtual ~InviteCodeRepo() = default;
  // Stores the code unused; a code stored already fails.
  virtual base::Status Create(const base::Context& ctx, const InviteCode& c) = 0;
  // ErrInvalidInviteCode when unknown; expiry and use are for the caller.
  virtual base::Result<InviteCode> GetByCode(const base::Context& ctx, const std::string& code) = 0;
  // Succeeds once per code; ErrInvalidInviteCode otherwise.
  virtual base::Status MarkUsed(const base::Context& ctx, const std::string& code, int64_t used_at_unix) = 0;
  // Deletes codes that expired before the cut-off (Unix seconds).
  virtual base::Status CleanupExpired(const base::Context& ctx, int64_t cutoff_unix) = 0;
};

// "qz/<2 hex>/<64 hex>.qz", either letter case.
base::Status ValidateBlobKey(std::string_view key);
// The hash part of a valid blob key, lower-cased.
base::Result<std::string> BlobKeyHash(std::string_view key);
// The longest repository object key, and the longest name in it, in bytes.
inline constexpr size_t kMaxRepoObjectKeyBytes = 1024;
inline constexpr size_t kMaxRepoObjectNameBytes = 200;
// "index.json" or a clean path below the metadata folder's key prefix
// (ombrel::simple::MetaKeyPrefix), of at most kMaxRepoObjectKeyBytes, whose
// names hold no control character and at most kMaxRepoObjectNameBytes each.
base::Status ValidateRepoObjectKey(std::string_view key);
bool IsManifestObjectKey(std::string_view key);

// A peer address as users may type it: "host:port" or "https://host[:port]"
// (an IPv6 host in brackets), nothing before or after.
bool IsValidPeerHost(std::string_view host);
// The longest peer name accepted, in bytes.
inline constexpr size_t kMaxPeerNameBytes = 128;

struct InviteParts {
  std::string Code;
  std::string Fingerprint;  // empty when none was given
};
InviteParts SplitInviteCode(std::string_view text);

// Lower-case hex SHA-256 of the DER bytes of the first certificate in a PEM
// text.
base::Result<std::string> CACertFingerprintPEM(std::string_view pem);

}  // namespace tarnel::peer
