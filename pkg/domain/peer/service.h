// The peer service as the rest of the server sees it: the operations on
// this server's identity, invite codes, pairing and repair, the peer records
// and their liveness, the receive repositories offered to peers (PeerService,
// driven by the management API, the health loop and trust propagation), the
// answering side of the handshakes (PeerServer, driven by the peer wire API),
// and the LAN discovery (Discovery).
//
// One object implements PeerService and PeerServer; every implementation is
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/domain/peer/peer.h"

namespace tarnel::peer {

// A fresh invite code and its expiry (Unix seconds).
struct Invite {
  std::string Code;
  int64_t ExpiresAt = 0;
};

// What the answering side of a pairing or a repair hands back: the token the
// caller must present to it, and its identity.
struct PairAnswer {
  std::string OurToken;
  std::string DeviceID;
  std::string Fingerprint;  // the device identity's (empty, see Device)
  std::string Name;
};

// The members of a /peer/pair or /peer/repair request.
struct PairRequest {
  std::string Code;  // the code part (pairing only)
  std::string DeviceID;
  std::string Fingerprint;
  std::string CACert;
  std::string Name;
  std::string CallbackHost;  // pairing: already defaulted by the caller
  std::string Token;         // the caller's my_token
  std::string DeviceType;    // pairing only
};

// This server's own pins and address, handed to a pairing or repair call.
struct LocalIdentity {
  std::string Fingerprint;   // of the TLS certificate; "" without TLS
  std::string CACert;        // PEM of the local CA; "" without TLS
  std::string CallbackHost;  // where the peer should call back; may be ""
};

inline const base::ErrorKind ErrReceiveReposUnavailable{"receive repositories not available"};
inline const base::ErrorKind ErrAlreadyPaired{"This device is already paired; repair the pair from that device"};

class Discovery {
 public:
  virtual ~Discovery() = default;
  // The servers heard within timeout, best address first.
  virtual base::Result<std::vector<DiscoveredPeer>> Browse(const base::Context& ctx, base::Duration timeout) = 0;
  // The callback for every device heard (replaces an earlier one).
  virtual void OnDiscovered(std::function<void(const DiscoveredPeer&)> cb) = 0;
  // Announces this server until Stop.
  virtual base::Status Register(const base::Context& ctx, const std::string& deviceName, const std::string& deviceID,
                                int port) = 0;
  virtual base::Status Stop() = 0;
};

class PeerService {
 public:
  virtual ~PeerService() = default;

  // This server's identity, made on first use.
  virtual base::Result<Device> EnsureDevice(const base::Context& ctx) = 0;
  // A one-time code valid for 10 minutes.
  virtual base::Result<Invite> GenerateInviteCode(const base::Context& ctx) = 0;
  // The requesting side of pairing: calls host with the invite text.
  virtual base::Result<Peer> PairWithRemote(const base::Context& ctx, const std::string& host,
                                            const std::string& inviteText, const LocalIdentity& self) = 0;
  // The requesting side of repair: renews both tokens and pins.
  virtual base::Result<Peer> RepairPeer(const base::Context& ctx, int64_t id, const LocalIdentity& self) = 0;

  // Every record, newest pairing first, with Online computed.
  virtual base::Result<std::vector<Peer>> ListPeers(const base::Context& ctx) = 0;
  // Absent: ErrPeerNotFound.
  virtual base::Result<Peer> GetPeer(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<Peer> GetByDeviceID(const base::Context& ctx, const std::string& deviceID) = 0;
  virtual base::Status UpdateLastSeen(const base::Context& ctx, int64_t id, const std::string& addr, int64_t at) = 0;
  // Names of at most 128 bytes.
  virtual base::Status RenamePeer(const base::Context& ctx, int64_t id, const std::string& name) = 0;
  // host:port or https://host[:port].
  virtual base::Status UpdatePeerHost(const base::Context& ctx, int64_t id, const std::string& host) = 0;
  // Keeps the record with its revocation time.
  virtual base::Status RevokePeer(const base::Context& ctx, int64_t id) = 0;
  // GET /peer/ping on the peer's addresses, promoting the first that answers.
  virtual base::Status PingPeer(const base::Context& ctx, int64_t id) = 0;
  // The receive repositories the peer offers this server.
  virtual base::Result<std::vector<RemoteRepoInfo>> ListRemoteRepos(const base::Context& ctx, int64_t id) = 0;
  // Always fails (backups reach peers through their repositories).
  virtual base::Status PushBackup(const base::Context& ctx, int64_t sourceID, int64_t peerID, int64_t repoID) = 0;

  // The folders this server offers to its peers.
  virtual base::Result<std::vector<ReceiveRepo>> ListReceiveRepos(const base::Context& ctx) = 0;
  virtual base::Result<ReceiveRepo> AddReceiveRepo(const base::Context& ctx, const std::string& path,
                                                   const std::string& name) = 0;
  virtual base::Status DeleteReceiveRepo(const base::Context& ctx, int64_t id) = 0;

  // The discovery object; null while none is made.
  virtual std::shared_ptr<Discovery> GetDiscovery() = 0;
};

class PeerServer {
 public:
  virtual ~PeerServer() = default;
  // The answering side of pairing. An existing record of the caller's
  // device (active or revoked) is re-paired only when proofToken is the
  // token that record's peer presents to this server; otherwise
  // ErrAlreadyPaired and nothing changes (the code stays consumed).
  virtual base::Result<PairAnswer> HandlePair(const base::Context& ctx, const PairRequest& req,
                                              const std::string& proofToken) = 0;
  // The answering side of repair, for the record of req.DeviceID.
  virtual base::Result<PairAnswer> HandleRepair(const base::Context& ctx, const PairRequest& req) = 0;
};

// PeerService with nothing implemented, for fakes in tests: every method
// answers "not implemented: <Method>".
class UnimplementedPeerService : public PeerService {
 public:
  base::Result<Device> EnsureDevice(const base::Context&) override { return base::NotImplemented("EnsureDevice"); }
  base::Result<Invite> GenerateInviteCode(const base::Context&) override {
    return base::NotImplemented("GenerateInviteCode");
  }
  base::Result<Peer> PairWithRemote(const base::Context&, const std::string&, const std::string&,
                                    const LocalIdentity&) override {
    return base::NotImplemented("PairWithRemote");
  }
  base::Result<Peer> RepairPeer(const base::Context&, int64_t, const LocalIdentity&) override {
    return base::NotImplemented("RepairPeer");
  }
  base::Result<std::vector<Peer>> ListPeers(const base::Context&) override { return base::NotImplemented("ListPeers"); }
  base::Result<Peer> GetPeer(const base::Context&, int64_t) override { return base::NotImplemented("GetPeer"); }
  base::Result<Peer> GetByDeviceID(const base::Context&, const std::string&) override {
    return base::NotImplemented("GetByDeviceID");
  }
  base::Status UpdateLastSeen(const base::Context&, int64_t, const std::string&, int64_t) override {
    return base::NotImplemented("UpdateLastSeen");
  }
  base::Status RenamePeer(const base::Context&, int64_t, const std::string&) override {
    return base::NotImplemented("RenamePeer");
  }
  base::Status UpdatePeerHost(const base::Context&, int64_t, const std::string&) override {
    return base::NotImplemented("UpdatePeerHost");
  }
  base::Status RevokePeer(const base::Context&, int64_t) override { return base::NotImplemented("RevokePeer"); }
  base::Status PingPeer(const base::Context&, int64_t) override { return base::NotImplemented("PingPeer"); }
  base::Result<std::vector<RemoteRepoInfo>> ListRemoteRepos(const base::Context&, int64_t) override {
    return base::NotImplemented("ListRemoteRepos");
  }
  base::Status PushBackup(const base::Context&, int64_t, int64_t, int64_t) override {
    return base::NotImplemented("PushBackup");
  }
  base::Result<std::vector<ReceiveRepo>> ListReceiveRepos(const base::Context&) override {
    return base::NotImplemented("ListReceiveRepos");
  }
  base::Result<ReceiveRepo> AddReceiveRepo(const base::Context&, const std::string&, const std::string&) override {
    return base::NotImplemented("AddReceiveRepo");
  }
  base::Status DeleteReceiveRepo(const base::Context&, int64_t) override {
    return base::NotImplemented("DeleteReceiveRepo");
  }
  std::shared_ptr<Discovery> GetDiscovery() override { return nullptr; }
};

}  // namespace tarnel::peer
