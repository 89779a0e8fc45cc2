// The peer tables: paired peers, this server's own device identity, the
// receive repositories offered to peers, the peers' upload sessions and the
// one-time invite codes. One statement per operation, no state besides the
// database handle.
//
// The credential a peer issued to this server is stored sealed under the
// machine key; the one this server issued to a peer is stored only as its
// SHA-256, and rows that still hold it in plain are repaired when read.
#pragma once

#include <memory>

#include "pkg/domain/peer/peer.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

class PeerRepoSQLite final : public peer::PeerRepo {
 public:
  PeerRepoSQLite(std::shared_ptr<DB> db, MachineKeyFunc key) : db_(std::move(db)), key_(std::move(key)) {}
  base::Result<std::vector<peer::Peer>> List(const base::Context& ctx) override;
  base::Result<peer::Peer> GetByID(const base::Context& ctx, int64_t id) override;
  base::Result<peer::Peer> GetByDeviceID(const base::Context& ctx, const std::string& device_id) override;
  // A second peer with the same device id fails with the unique-constraint
  // error.
  base::Status Create(const base::Context& ctx, peer::Peer* p) override;
  // The record in memory is not changed; an unknown id changes nothing.
  base::Status Update(const base::Context& ctx, const peer::Peer& p) override;
  base::Status Delete(const base::Context& ctx, int64_t id) override;
  base::Status UpdateLastSeen(const base::Context& ctx, int64_t id, const std::string& ip, int64_t at) override;
  base::Status UpdateTrustSync(const base::Context& ctx, int64_t id, const std::string& ca_fingerprint,
                               const std::string& error_text) override;

 private:
  base::Result<peer::Peer> GetOne(const base::Context& ctx, std::string_view where, Args args, std::string_view op);
  // Reads the columns of one row and opens its token.
  peer::Peer Read(const Row& r);
  // Moves a plain our_token into its hash, in the row and in the record.
  void RepairOurToken(const base::Context& ctx, peer::Peer* p);
  std::shared_ptr<DB> db_;
  MachineKeyFunc key_;
};

class PeerDeviceStore final : public peer::DeviceStore {
 public:
  explicit PeerDeviceStore(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  base::Result<std::optional<peer::Device>> Get(const base::Context& ctx) override;
  base::Status Save(const base::Context& ctx, const peer::Device& d) override;

 private:
  std::shared_ptr<DB> db_;
};

class ReceiveRepoSQLite final : public peer::ReceiveRepoRepo {
 public:
  explicit ReceiveRepoSQLite(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  base::Result<std::vector<peer::ReceiveRepo>> List(const base::Context& ctx) override;
  base::Result<peer::ReceiveRepo> GetByID(const base::Context& ctx, int64_t id) override;
  base::Result<peer::ReceiveRepo> GetByPath(const base::Context& ctx, const std::string& path) override;
  // A path already registered fails with the unique-constraint error.
  base::Status Create(const base::Context& ctx, peer::ReceiveRepo* r) override;
  // The condition sits in the statement, so concurrent claims cannot both
  // win; an empty device id claims nothing.
  base::Result<bool> ClaimOwner(const base::Context& ctx, int64_t id, const std::string& peer_device_id) override;
  base::Status Delete(const base::Context& ctx, int64_t id) override;

 private:
  std::shared_ptr<DB> db_;
};

class SyncSessionSQLite final : public peer::SyncSessionRepo {
 public:
  explicit SyncSessionSQLite(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  base::Status Create(const base::Context& ctx, peer::SyncSession* s) override;
  base::Result<peer::SyncSession> GetByTokenHash(const base::Context& ctx, const std::string& token_hash) override;
  base::Status Update(const base::Context& ctx, const peer::SyncSession& s) override;
  base::Result<std::vector<peer::SyncSession>> ListActiveByRepo(const base::Context& ctx, int64_t repo_id) override;
  base::Result<std::vector<peer::SyncSession>> ListActiveByPeer(const base::Context& ctx,
                                                                const std::string& peer_device_id) override;
  // Sessions in any other status are left alone, however old.
  base::Status CleanupExpired(const base::Context& ctx, int64_t max_age_seconds) override;

 private:
  std::shared_ptr<DB> db_;
};

class InviteCodeSQLite final : public peer::InviteCodeRepo {
 public:
  explicit InviteCodeSQLite(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  // An existing code fails with the primary-key error.
  base::Status Create(const base::Context& ctx, const peer::InviteCode& c) override;
  base::Result<peer::InviteCode> GetByCode(const base::Context& ctx, const std::string& code) override;
  // Two pairings racing for one code succeed at most once.
  base::Status MarkUsed(const base::Context& ctx, const std::string& code, int64_t used_at_unix) override;
  base::Status CleanupExpired(const base::Context& ctx, int64_t cutoff_unix) override;

 private:
  std::shared_ptr<DB> db_;
};

std::shared_ptr<PeerRepoSQLite> NewPeerRepoSQLite(std::shared_ptr<DB> db, MachineKeyFunc key = DefaultMachineKey());
std::shared_ptr<PeerDeviceStore> NewPeerDeviceStore(std::shared_ptr<DB> db);
std::shared_ptr<ReceiveRepoSQLite> NewReceiveRepoSQLite(std::shared_ptr<DB> db);
std::shared_ptr<SyncSessionSQLite> NewSyncSessionSQLite(std::shared_ptr<DB> db);
std::shared_ptr<InviteCodeSQLite> NewInviteCodeSQLite(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
