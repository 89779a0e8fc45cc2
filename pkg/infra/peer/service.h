// The peer service: this server's peer identity, invite codes, both sides
// of pairing and repair, the peer records with their liveness and the
// repositories peers offer, and the receiving side of peer storage (receive
// repositories and their upload sessions, receive.cpp). One object per
// process, published by the deferred start as the container's PeerService
// and PeerServer.
//
// Pairing exchanges two tokens, one per direction: in every record `Token`
// is what this server presents to that peer, and `OurTokenHash` what the
// peer's requests are checked against. Every call to a peer goes through
// callRemote, pinned to what pairing learned (transport.h).
//
// Records are read, changed and stored without a lock of the service: the
// last store write wins. The live upload sessions are the only state kept
// in memory (mu_); a restart ends them. Safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/task.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/peer/service.h"

namespace tarnel::peerinfra {

struct ServiceOptions {
  // The clock of records, codes and liveness (default: the system clock).
  std::shared_ptr<base::Clock> clock;
  // TARNEL_DEVICE_TYPE as pairing sends it (default: read from the
  // environment at every pairing).
  std::function<std::string()> deviceType;
  // The LAN discovery (default: peerdiscovery::New(), one per process).
  std::shared_ptr<peer::Discovery> discovery;
  // Where announced addresses may lie: IPv4 networks as (address, mask) in
  // host byte order (default: this machine's subnets, read at each pass).
  std::function<std::vector<std::pair<uint32_t, uint32_t>>()> localSubnets;
  // Folders a receive repository must neither equal, lie in nor hold: the
  // registered repositories and the source folders (default: none).
  std::function<std::vector<std::string>()> protectedFolders;
  // Bytes free on the volume of a folder (default: statvfs); a query that
  // fails answers nullopt and does not block a write.
  std::function<std::optional<uint64_t>(const std::string&)> freeBytes;
};

// Checks a blob's bytes against its hash where this server holds the
// folder's key. verified: the bytes decode to the hash; known=false: no key
// for the folder, so an encrypted record cannot be opened here.
struct BlobVerdict {
  bool known = false;
  bool verified = false;
};
class BlobVerifier {
 public:
  virtual ~BlobVerifier() = default;
  virtual base::Result<BlobVerdict> VerifyBlobData(const base::Context& ctx, const std::string& folder,
                                                   const std::string& hash, base::ByteView data) = 0;
};

// The free space a receive repository's volume keeps: a write that would
// leave less fails.
inline constexpr uint64_t kReceiveRepoFreeFloor = 1ull << 30;
// Live upload sessions one peer may hold.
inline constexpr size_t kMaxSessionsPerPeer = 16;
// How long an idle session lives, and how often the sweep runs.
inline constexpr int64_t kSessionIdleSeconds = 3600;

class Service : public peer::PeerService, public peer::PeerServer, public std::enable_shared_from_this<Service> {
 public:
  // PeerService.
  base::Result<peer::Device> EnsureDevice(const base::Context& ctx) override;
  base::Result<peer::Invite> GenerateInviteCode(const base::Context& ctx) override;
  base::Result<peer::Peer> PairWithRemote(const base::Context& ctx, const std::string& host,
                                          const std::string& inviteText, const peer::LocalIdentity& self) override;
  base::Result<peer::Peer> RepairPeer(const base::Context& ctx, int64_t id, const peer::LocalIdentity& self) override;
  base::Result<std::vector<peer::Peer>> ListPeers(const base::Context& ctx) override;
  base::Result<peer::Peer> GetPeer(const base::Context& ctx, int64_t id) override;
  base::Result<peer::Peer> GetByDeviceID(const base::Context& ctx, const std::string& deviceID) override;
  base::Status UpdateLastSeen(const base::Context& ctx, int64_t id, const std::string& addr, int64_t at) override;
  base::Status RenamePeer(const base::Context& ctx, int64_t id, const std::string& name) override;
  base::Status UpdatePeerHost(const base::Context& ctx, int64_t id, const std::string& host) override;
  base::Status RevokePeer(const base::Context& ctx, int64_t id) override;
  base::Status PingPeer(const base::Context& ctx, int64_t id) override;
  base::Result<std::vector<peer::RemoteRepoInfo>> ListRemoteRepos(const base::Context& ctx, int64_t id) override;
  base::Status PushBackup(const base::Context& ctx, int64_t sourceID, int64_t peerID, int64_t repoID) override;
  base::Result<std::vector<peer::ReceiveRepo>> ListReceiveRepos(const base::Context& ctx) override;
  base::Result<peer::ReceiveRepo> AddReceiveRepo(const base::Context& ctx, const std::string& path,
                                                 const std::string& name) override;
  base::Status DeleteReceiveRepo(const base::Context& ctx, int64_t id) override;
  std::shared_ptr<peer::Discovery> GetDiscovery() override { return discovery_; }

  // Waits for the passive address-learning passes already started.
  void WaitForLearning() { learning_.Wait(); }

  // PeerServer.
  base::Result<peer::PairAnswer> HandlePair(const base::Context& ctx, const peer::PairRequest& req,
                                            const std::string& proofToken) override;
  base::Result<peer::PairAnswer> HandleRepair(const base::Context& ctx, const peer::PairRequest& req) override;
  base::Result<peer::SyncSession> BeginSession(const base::Context& ctx, const std::string& caller, int64_t repoID,
                                               int64_t sourceID) override;
  base::Status UploadBlob(const base::Context& ctx, const std::string& caller, const std::string& token,
                          const std::string& key, base::ByteView data) override;
  base::Status PutRepoObject(const base::Context& ctx, const std::string& caller, const std::string& token,
                             const std::string& key, base::ByteView data) override;
  base::Result<std::string> UploadManifest(const base::Context& ctx, const std::string& caller,
                                           const std::string& token, base::ByteView data,
                                           const std::string& nameKey) override;
  base::Status CommitSession(const base::Context& ctx, const std::string& caller, const std::string& token) override;
  base::Status FailSession(const base::Context& ctx, const std::string& caller, const std::string& token,
                           const std::string& text) override;
  base::Result<base::Bytes> GetBlob(const base::Context& ctx, const std::string& caller, int64_t repoID,
                                    const std::string& key) override;
  base::Result<peer::BlobInfo> StatBlob(const base::Context& ctx, const std::string& caller, int64_t repoID,
                                        const std::string& key) override;
  base::Status DeleteBlob(const base::Context& ctx, const std::string& caller, int64_t repoID,
                          const std::string& key) override;
  base::Result<base::Bytes> GetRepoObject(const base::Context& ctx, const std::string& caller, int64_t repoID,
                                          const std::string& key) override;
  base::Result<peer::BlobInfo> StatRepoObject(const base::Context& ctx, const std::string& caller, int64_t repoID,
                                              const std::string& key) override;
  base::Status DeleteRepoObject(const base::Context& ctx, const std::string& caller, int64_t repoID,
                                const std::string& key) override;
  base::Result<std::vector<peer::BlobInfo>> ListBlobs(const base::Context& ctx, const std::string& caller,
                                                      int64_t repoID, const std::string& prefix) override;
  base::Status CleanupExpiredSessions(const base::Context& ctx, int64_t maxAgeSeconds) override;

  // Set once at start-up, before requests arrive; null: the built-in checks.
  void SetBlobVerifier(std::shared_ptr<BlobVerifier> v) { blobVerifier_ = std::move(v); }
  // Removes staging files older than a day from every receive repository.
  void SweepStaleStaging(const base::Context& ctx);

  friend std::shared_ptr<Service> NewService(std::shared_ptr<peer::DeviceStore>, std::shared_ptr<peer::PeerRepo>,
                                             std::shared_ptr<peer::ReceiveRepoRepo>,
                                             std::shared_ptr<peer::SyncSessionRepo>,
                                             std::shared_ptr<peer::InviteCodeRepo>, std::string, ServiceOptions);

 private:
  Service() = default;
  int64_t nowMicro() const { return clock_->Now().UnixMicro(); }
  base::Result<peer::PairAnswer> answerOf(const base::Context& ctx, std::string ourToken);
  // EnsureDevice with its failure as "ensure device: %w".
  base::Result<peer::Device> ensureWrapped(const base::Context& ctx);
  // The stored record whose Fingerprint begins with the invite's part, if
  // any (its token proves an earlier pairing to the inviting server).
  std::optional<peer::Peer> recordPinnedBy(const base::Context& ctx, const std::string& fingerprintPart);

  // Address learning: announced addresses of a paired peer that answer a
  // TCP connection become its alternatives (address_learning.cpp).
  void refreshPeerAddresses(const base::Context& ctx, peer::Peer& p);
  std::vector<std::string> candidateAddrs(std::set<std::string>& seen, const peer::DiscoveredPeer& d) const;
  int recordReachableAltHosts(const base::Context& ctx, peer::Peer& p, const std::vector<std::string>& candidates);
  void onPeerDiscovered(const peer::DiscoveredPeer& d);
  bool allowPassiveLearn(const std::string& deviceID);
  void learnPeerAddresses(const base::Context& ctx, const peer::DiscoveredPeer& d);

  std::shared_ptr<peer::DeviceStore> deviceStore_;
  std::shared_ptr<peer::PeerRepo> peerRepo_;
  std::shared_ptr<peer::ReceiveRepoRepo> receiveRepo_;
  std::shared_ptr<peer::SyncSessionRepo> sessionRepo_;
  std::shared_ptr<peer::InviteCodeRepo> inviteRepo_;
  std::string dataDir_;
  std::shared_ptr<base::Clock> clock_;
  std::function<std::string()> deviceType_;
  std::shared_ptr<peer::Discovery> discovery_;
  std::function<std::vector<std::pair<uint32_t, uint32_t>>()> localSubnets_;
  std::mutex passiveMu_;
  std::map<std::string, base::Time> passiveAt_;  // never pruned
  base::WaitGroup learning_;
  std::function<std::vector<std::string>()> protectedFolders_;
  std::function<std::optional<uint64_t>(const std::string&)> freeBytes_;
  std::shared_ptr<BlobVerifier> blobVerifier_;

  // Receiving side (receive.cpp).
  base::Result<std::string> receiveRepoPath(const base::Context& ctx, int64_t repoID, const std::string& caller);
  base::Result<peer::SyncSession> getActiveSession(const std::string& token, const std::string& caller);
  // Stamps a live session's activity (in the store at most once a minute).
  void touchSession(const base::Context& ctx, const std::string& token);
  base::Status checkFreeSpace(const std::string& folder, size_t incoming);
  base::Status checkReceiveFolder(const base::Context& ctx, const std::string& path);
  base::Status verifyIncomingBlob(const base::Context& ctx, const std::string& folder, const std::string& hash,
                                  const std::string& key, base::ByteView data);
  base::Result<std::string> storeManifestAsReceived(const std::string& folder, base::ByteView data,
                                                    const std::string& nameKey);
  base::Result<peer::SyncSession> finishSession(const base::Context& ctx, const std::string& caller,
                                                const std::string& token, const std::string& status,
                                                const std::string& text);
  // Fails the live sessions matching pred with the text.
  int failLiveSessions(const base::Context& ctx, const std::function<bool(const peer::SyncSession&)>& pred,
                       const std::string& text);

  std::shared_mutex mu_;
  std::map<std::string, peer::SyncSession> sessions_;
  std::map<std::string, int64_t> lastStored_;  // token -> last UpdatedAt written
  void forgetDirtyDirs(const std::vector<std::string>& tokens);
  // Folders whose new blob names a session's commit flushes, by token.
  std::mutex dirtyMu_;
  std::map<std::string, std::set<std::string>> dirtyDirs_;
  std::mutex blobLocksMu_;
  std::map<std::string, std::weak_ptr<std::mutex>> blobLocks_;
  std::shared_ptr<std::mutex> lockFor(const std::string& path);
};

// The service over the container's peer stores.
std::shared_ptr<Service> NewService(std::shared_ptr<peer::DeviceStore> deviceStore,
                                    std::shared_ptr<peer::PeerRepo> peerRepo,
                                    std::shared_ptr<peer::ReceiveRepoRepo> receiveRepo,
                                    std::shared_ptr<peer::SyncSessionRepo> sessionRepo,
                                    std::shared_ptr<peer::InviteCodeRepo> inviteRepo, std::string dataDir,
                                    ServiceOptions opts = {});

// 32 random bytes as 64 lower-case hex characters.
base::Result<std::string> generateToken();
// Lower-case hex SHA-256 of the token's text.
std::string hashToken(const std::string& token);
// 4 random bytes as 8 lower-case hex characters.
base::Result<std::string> generateDeviceID();
// 6 symbols of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789".
base::Result<std::string> generateInviteCode();
// TARNEL_DEVICE_NAME when set, else the host name ("" when unreadable).
std::string deviceName();
// Two addresses are the same when their keys are: without a scheme, one
// trailing "/", in lower case.
std::string peerAddrKey(const std::string& addr);
// Whether a TCP connection to host:port ([v6]:port) succeeds within 1 s
// (and the context's limit); nothing is sent.
bool probeAddr(const base::Context& ctx, const std::string& addr);
// The receive repositories a peer offers, from a /peer/repos answer.
std::vector<peer::RemoteRepoInfo> parseRemoteRepos(const base::Json& answer);

}  // namespace tarnel::peerinfra
