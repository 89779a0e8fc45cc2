// The verification service: checks that the blobs a source's snapshots need
// are present and intact in its local repositories, as background tasks that
// can be listed, read and cancelled; repairs bad blobs from a sibling
// repository; keeps a verification schedule per source and repository in the
// configuration store; and scores each repository's health from the tasks of
// this process.
//
// Blobs are checked through the engine's one decoder: the stored record is
// decrypted with the repository's key, and the payload is the plaintext when
// its SHA-256 is the blob's name, else a zstd frame of it.
//
// Tasks live in memory for the life of the process. Every method may be
// called from any task; a task runs under a context that keeps the caller's
// values but not its cancellation, so a check started by a request outlives
// it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/domain/config/config.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/vault/vault.h"
#include "pkg/domain/verification/verification.h"

namespace tarnel::services {

struct VerificationServiceDeps {
  std::shared_ptr<source::SourceRepo> SourceRepo;
  std::shared_ptr<config::ConfigRepo> ConfigRepo;  // may be absent
  std::shared_ptr<event::Bus> Bus;                 // may be absent
  std::shared_ptr<vault::KeyStore> KeyStore;       // may be absent
  // The snapshots' targets, which name each repository's own manifest of a
  // snapshot; may be absent.
  std::shared_ptr<snapshot::SnapshotTargetRepo> SnapshotTargetRepo;
  std::shared_ptr<base::Clock> Clock;  // nullptr: the system clock
};

class VerificationService final : public verification::Service,
                                  public std::enable_shared_from_this<VerificationService> {
 public:
  explicit VerificationService(VerificationServiceDeps deps);

  base::Result<verification::VerifySchedule> GetSchedule(const base::Context& ctx, int64_t source_id,
                                                         const std::string& repo_path) override;
  base::Status SetSchedule(const base::Context& ctx, verification::VerifySchedule* schedule) override;
  base::Result<verification::VerifyHealth> GetHealth(const base::Context& ctx, int64_t source_id,
                                                     const std::string& repo_path) override;
  base::Result<std::vector<verification::VerifyHealth>> ListHealth(const base::Context& ctx) override;
  verification::VerifyTask StartVerify(const base::Context& ctx, const verification::VerifyRequest& req) override;
  base::Status CancelVerify(const base::Context& ctx, const std::string& task_id) override;
  base::Result<verification::VerifyTask> GetTask(const base::Context& ctx, const std::string& task_id) override;
  base::Result<std::vector<verification::VerifyTask>> ListTasks(const base::Context& ctx, int64_t source_id) override;
  base::Result<verification::VerifyResult> AutoRepair(const base::Context& ctx, int64_t source_id,
                                                      const std::string& target_repo,
                                                      const std::vector<std::string>& hashes) override;
  base::Result<verification::BlobCheck> VerifyBlobData(const base::Context& ctx, const std::string& repo_path,
                                                       const std::string& hash, base::ByteView data) override;
  base::Result<verification::BlobCheck> VerifyBlob(const base::Context& ctx, const std::string& repo_path,
                                                   const std::string& hash) override;

  // The check of one repository for a task (exposed for tests).
  // The file name of the manifest the snapshot's target in repo_path
  // records ("" when none is).
  std::string recordedManifestName(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                   const std::string& repo_path);
  base::Result<verification::VerifyResult> verifyRepo(const base::Context& ctx, const verification::VerifyTask& task,
                                                      const source::Source& src, const std::string& repo_path);

 private:
  base::Result<verification::VerifyResult> verify(const base::Context& ctx, const verification::VerifyTask& task);
  void runTask(const base::Context& ctx, verification::VerifyTask task);
  int64_t nowMicro() const;
  // The repository's key, loaded on the first call; nullopt when it is not
  // stored or cannot be loaded.
  using RepoKeyFn = std::function<const std::optional<base::SecretBytes>&()>;
  std::optional<base::SecretBytes> loadRepoKey(const base::Context& ctx, const std::string& repo_path) const;
  // VerifyBlob with the key supplied by the caller.
  base::Result<verification::BlobCheck> checkBlob(const base::Context& ctx, const std::string& repo_path,
                                                  const std::string& hash, const RepoKeyFn& key) const;
  // The check of a blob's stored bytes.
  static verification::BlobCheck checkStored(base::Bytes stored, const std::string& hash, const RepoKeyFn& key);

  VerificationServiceDeps d_;
  std::mutex mu_;
  std::map<std::string, verification::VerifyTask> tasks_;
  std::map<std::string, std::function<void()>> cancelFn_;
};

std::shared_ptr<VerificationService> NewVerificationService(VerificationServiceDeps deps);

// The configuration key of a schedule: "verify_schedule:<id>:<first 8 bytes
// of SHA-256 of the path text, as 16 lower-case hex digits>".
std::string verifyScheduleKey(int64_t source_id, const std::string& repo_path);

// Fisher-Yates with the cryptographic random source.
void cryptoShuffle(std::vector<std::string>& list);

}  // namespace tarnel::services
