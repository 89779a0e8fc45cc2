// The cloud_backends table: the configured cloud backends, whose settings
// and credentials rest sealed under the machine key.
//
// A row's settings are stored as the JSON of CloudBackendConfig sealed with
// EncryptAESGCM (standard Base64 of nonce and sealed bytes); the clear type
// and name columns come from the record's own Type and Name. A row whose
// settings cannot be unsealed or decoded is reported as an error of kind
// repository::ErrCloudBackendUnreadable, never skipped: callers that delete
// repositories of absent backends must not take it for "absent".
//
// The object holds only the shared handle and the key supplier and may be
// used from any number of tasks at once.
#pragma once

#include <memory>

#include "pkg/domain/repository/repository.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

class CloudBackendRepo final : public repository::CloudBackendRepo {
 public:
  CloudBackendRepo(std::shared_ptr<DB> db, MachineKeyFunc key) : db_(std::move(db)), key_(std::move(key)) {}
  // created_at comes from the record and is never changed afterwards.
  base::Status Create(const base::Context& ctx, repository::CloudBackend* b) override;
  // Merges backends that describe the same storage into the lowest id: in
  // one transaction per removed backend, every "cloud://<old>/" path prefix
  // in the ten tables that hold repository paths becomes
  // "cloud://<kept>/"; then the old row goes. A rewrite that would collide
  // with a uniqueness rule fails and keeps that backend and its references;
  // earlier merges stay. Fails without merging anything while a backend's
  // settings cannot be read.
  base::Result<int64_t> Deduplicate(const base::Context& ctx) override;
  base::Status Delete(const base::Context& ctx, int64_t id) override;
  base::Result<std::optional<repository::CloudBackend>> GetByID(const base::Context& ctx, int64_t id) override;
  // Fails as a whole when any row's settings cannot be read; the error
  // names every such backend id.
  base::Result<std::vector<repository::CloudBackend>> List(const base::Context& ctx) override;
  base::Status Update(const base::Context& ctx, const repository::CloudBackend& b) override;

 private:
  base::Result<std::string> seal(const repository::CloudBackendConfig& c, const char* op);
  base::Result<repository::CloudBackendConfig> unseal(int64_t id, const std::string& text);

  std::shared_ptr<DB> db_;
  MachineKeyFunc key_;
};

std::shared_ptr<CloudBackendRepo> NewCloudBackendRepo(std::shared_ptr<DB> db, MachineKeyFunc key = DefaultMachineKey());

}  // namespace tarnel::sqlite
