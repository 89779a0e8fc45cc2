// The peer service: this server's peer identity, invite codes, both sides
// of pairing and repair, and the peer records with their liveness and the
// repositories peers offer. One object per process, published by the
// deferred start as the container's PeerService and PeerServer.
//
// Pairing exchanges two tokens, one per direction: in every record `Token`
// is what this server presents to that peer, and `OurTokenHash` what the
// peer's requests are checked against. Every call to a peer goes through
// callRemote, pinned to what pairing learned (transport.h).
//
// Records are read, changed and stored without a lock of the service: the
// last store write wins. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/peer/service.h"

namespace tarnel::peerinfra {

struct ServiceOptions {
  // The clock of records, codes and liveness (default: the system clock).
  std::shared_ptr<base::Clock> clock;
  // TARNEL_DEVICE_TYPE as pairing sends it (default: read from the
  // environment at every pairing).
  std::function<std::string()> deviceType;
};

class Service : public peer::PeerService, public peer::PeerServer {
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
  std::shared_ptr<peer::Discovery> GetDiscovery() override { return nullptr; }

  // PeerServer.
  base::Result<peer::PairAnswer> HandlePair(const base::Context& ctx, const peer::PairRequest& req,
                                            const std::string& proofToken) override;
  base::Result<peer::PairAnswer> HandleRepair(const base::Context& ctx, const peer::PairRequest& req) override;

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

  std::shared_ptr<peer::DeviceStore> deviceStore_;
  std::shared_ptr<peer::PeerRepo> peerRepo_;
  std::shared_ptr<peer::ReceiveRepoRepo> receiveRepo_;
  std::shared_ptr<peer::SyncSessionRepo> sessionRepo_;
  std::shared_ptr<peer::InviteCodeRepo> inviteRepo_;
  std::string dataDir_;
  std::shared_ptr<base::Clock> clock_;
  std::function<std::string()> deviceType_;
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
// The receive repositories a peer offers, from a /peer/repos answer.
std::vector<peer::RemoteRepoInfo> parseRemoteRepos(const base::Json& answer);

}  // namespace tarnel::peerinfra
