// Verification tasks, schedules, health, repair and the blob checks.
#include "pkg/infra/services/verification/verification_service.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/crypto/records.h"
#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/blob_limits.h"
#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/vault/locked.h"
#include "pkg/infra/services/manifest/manifest_dir.h"
#include "pkg/infra/services/repository/blob_access.h"

namespace tarnel::services {

using verification::BlobCheck;
using verification::VerifyHealth;
using verification::VerifyResult;
using verification::VerifySchedule;
using verification::VerifyTask;

namespace {

// Shortens a hash for logs and error texts; a shorter string comes back whole, so it may be called
// before the hash has been validated.
std::string short16(const std::string& hash) { return hash.substr(0, 16); }

// Accepts exactly the form of a SHA-256 digest in hex, 32 bytes as 64 lowercase digits. AutoRepair
// relies on it to keep slashes and dots out of a file name it is about to write.
bool isLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The stored bytes of a blob, refusing a file larger than any record the
// engine writes before reading it.
base::Result<base::Bytes> readBlobFromRepo(const std::string& repo, const std::string& hash) {
  // Every failure, be it a hash too short, a file that is absent or one over the size limit, is
  // reported as "not found", since the caller's reaction is the same: try the next repository.
  if (hash.size() < 2) return base::Errorf("blob %s not found in repo %s", hash, repo);
  auto data = ombrel::fsutil::ReadFile(ombrel::simple::BlobPath(repo, hash), ombrel::simple::kMaxBlobRecordSize);
  if (!data.ok()) return base::Errorf("blob %s not found in repo %s", hash, repo);
  return data;
}

}  // namespace

// Builds the configuration key from the source id and the first 8 bytes of the path's SHA-256,
// written as 16 hex digits, so the key has a bounded length and contains no path characters.
// GetSchedule and SetSchedule must both use it with the path spelled identically, or a saved
// schedule is not found again.
std::string verifyScheduleKey(int64_t source_id, const std::string& repo_path) {
  auto digest = base::Sha256(base::AsBytes(repo_path));
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (int i = 0; i < 8; ++i) {
    h += hex[digest[i] >> 4];
    h += hex[digest[i] & 15];
  }
  return base::Format("verify_schedule:%d:%s", source_id, h);
}

// A Fisher-Yates shuffle from the last position down to 1, with random numbers from the crypto
// library. verifyRepo uses it to choose which blobs a quick check samples.
void cryptoShuffle(std::vector<std::string>& list) {
  for (size_t i = list.size(); i-- > 1;) {
    // Rejection sampling keeps the draw uniform over 0..i.
    const uint64_t bound = static_cast<uint64_t>(i) + 1;
    // The largest multiple of bound that fits. For bound 10 the remainder of UINT64_MAX is 5, so
    // the top few values are drawn again; without that, the low remainders would come up slightly
    // more often.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    uint64_t r = 0;
    bool drawn = false;
    for (int tries = 0; tries < 8 && !drawn; ++tries) {
      uint8_t buf[8];
      if (!ombrel::crypto::RandomFill(buf).ok()) break;
      r = 0;
      for (uint8_t b : buf) r = (r << 8) | b;
      drawn = r < limit;
    }
    if (!drawn) continue;  // a failed draw leaves position i as it is
    std::swap(list[i], list[static_cast<size_t>(r % bound)]);
  }
}

VerificationService::VerificationService(VerificationServiceDeps deps) : d_(std::move(deps)) {
  // nowMicro uses the clock without a null check, so it has to be filled in here.
  if (!d_.Clock) d_.Clock = base::SystemClock();
}

// StartVerify calls shared_from_this, which needs an object owned by a shared_ptr, so a service
// has to be created this way and not on the stack.
std::shared_ptr<VerificationService> NewVerificationService(VerificationServiceDeps deps) {
  return std::make_shared<VerificationService>(std::move(deps));
}

int64_t VerificationService::nowMicro() const { return d_.Clock->Now().UnixMicro(); }

// --- tasks --------------------------------------------------------------------

VerifyTask VerificationService::StartVerify(const base::Context& ctx, const verification::VerifyRequest& req) {
  // Registers the task as running, starts it in the background and returns at once. The returned
  // copy does not change afterwards; callers follow the progress with GetTask under the same ID.
  VerifyTask t;
  t.StartedAt = nowMicro();
  t.ID = base::Format("verify_%d_%d", req.SourceID, t.StartedAt);
  t.SourceID = req.SourceID;
  t.RepoPath = req.RepoPath;
  t.SnapshotTime = req.SnapshotTime;
  t.Deep = req.Deep;
  t.Repair = req.Repair;
  t.Status = std::string(verification::kStatusRunning);
  // The caller's values, not its cancellation: a check started by a request
  // outlives the request.
  auto [taskCtx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  {
    std::lock_guard lk(mu_);
    // The record and its cancel function are stored before the task starts, so GetTask and
    // CancelVerify work as soon as the caller has the ID, and runTask always finds a record to
    // complete.
    tasks_[t.ID] = t;
    cancelFn_[t.ID] = [cancel = cancel] { cancel(); };
  }
  // The background task holds a reference of its own, so the service outlives a caller that drops
  // it in the middle of a check.
  auto self = shared_from_this();
  const std::string id = t.ID;
  base::Go(
      taskCtx, [self, t](const base::Context& c) { self->runTask(c, t); },
      [self, id](const std::string& what) {
        base::Log().Error("verify task panic recovered",
                          {{"component", "verification"}, {"task_id", id}, {"panic", what}});
        std::lock_guard lk(self->mu_);
        auto it = self->tasks_.find(id);
        // Only a record still marked as running is turned into a failure; an outcome that runTask
        // has already written is kept.
        if (it != self->tasks_.end() && it->second.Status == verification::kStatusRunning) {
          it->second.Status = std::string(verification::kStatusFailed);
          it->second.Error = "internal verify error: " + what;
          it->second.CompletedAt = self->nowMicro();
        }
        self->cancelFn_.erase(id);
      });
  return t;
}

// Runs the check without the lock, since it may take long, and takes the lock only to store the
// outcome in the record that StartVerify made.
void VerificationService::runTask(const base::Context& ctx, VerifyTask task) {
  auto res = verify(ctx, task);
  {
    std::lock_guard lk(mu_);
    auto& rec = tasks_[task.ID];
    // Cancellation is tested first because a cancelled check usually returns an error as well,
    // which would otherwise be recorded as a failure. A cancelled task keeps no counts.
    if (ctx.Done()) {
      rec.Status = std::string(verification::kStatusCancelled);
    } else if (!res.ok()) {
      rec.Status = std::string(verification::kStatusFailed);
      rec.Error = res.error().message();
    } else {
      rec.Status = std::string(verification::kStatusCompleted);
      rec.TotalBlobs = res->TotalBlobs;
      rec.VerifiedBlobs = res->VerifiedBlobs;
      rec.CorruptBlobs = res->CorruptBlobs;
      rec.MissingBlobs = res->MissingBlobs;
      rec.RepairedBlobs = res->RepairedBlobs;
      rec.DecryptedBlobs = res->DecryptedBlobs;
      rec.DecompressedBlobs = res->DecompressedBlobs;
    }
    rec.CompletedAt = nowMicro();
    // The task stops being cancellable in the same step that ends it, so a
    // caller that saw it end never finds it still running.
    cancelFn_.erase(task.ID);
    if (d_.Bus) {
      d_.Bus->Publish(event::kVerifyCompleted,
                      event::VerifyCompletedEvent{rec.ID, rec.SourceID, rec.Status, rec.TotalBlobs, rec.VerifiedBlobs});
    }
  }
}

// Checks one named repository, or the source's local ones when the request names none, and adds up
// their results. The first repository that returns an error fails the whole check; corrupt or
// missing blobs are no error and only appear in the lists.
base::Result<VerifyResult> VerificationService::verify(const base::Context& ctx, const VerifyTask& task) {
  if (!d_.SourceRepo) return base::Error("source not found: source store not available");
  auto found = d_.SourceRepo->GetByID(ctx, task.SourceID);
  if (!found.ok()) return base::Errorf("source not found: %w", found.error());
  if (!found->has_value()) return base::Errorf("source not found: source %d not found", task.SourceID);
  const source::Source& src = **found;
  std::vector<std::string> repos;
  if (!task.RepoPath.empty()) {
    repos.push_back(task.RepoPath);
  } else {
    auto paths = d_.SourceRepo->GetRepoPaths(ctx, task.SourceID);
    if (!paths.ok()) return base::Errorf("source not found: %w", paths.error());
    // A check of the whole source reads its local repositories; a remote
    // one is named in the log, and a source with none but remote ones fails
    // (verifyRepo) rather than passing unchecked.
    for (const auto& p : *paths) {
      if (!repository::IsRemotePath(p)) repos.push_back(p);
    }
    if (repos.empty()) {
      repos = *paths;
    } else {
      for (const auto& p : *paths) {
        if (!repository::IsRemotePath(p)) continue;
        base::Log().Warn("verification: remote repository left out",
                         {{"component", "verification"}, {"source_id", task.SourceID}, {"repo", p}});
      }
    }
  }
  if (repos.empty()) return base::Error("no repository paths configured");

  VerifyResult total;
  total.TaskID = task.ID;
  // The bad blobs of each repository, so that repair writes each copy where
  // the blob was found bad.
  std::vector<std::pair<std::string, std::vector<std::string>>> bad;
  for (const auto& repo : repos) {
    if (ctx.Done()) return ctx.Err().error();
    auto r = BASE_TRY(verifyRepo(ctx, task, src, repo));
    // The counts are added per repository, so a blob kept in two repositories counts twice, once
    // for each copy.
    total.TotalBlobs += r.TotalBlobs;
    total.VerifiedBlobs += r.VerifiedBlobs;
    total.DecryptedBlobs += r.DecryptedBlobs;
    total.DecompressedBlobs += r.DecompressedBlobs;
    total.CorruptBlobs.insert(total.CorruptBlobs.end(), r.CorruptBlobs.begin(), r.CorruptBlobs.end());
    total.MissingBlobs.insert(total.MissingBlobs.end(), r.MissingBlobs.begin(), r.MissingBlobs.end());
    std::vector<std::string> b = r.CorruptBlobs;
    b.insert(b.end(), r.MissingBlobs.begin(), r.MissingBlobs.end());
    if (!b.empty()) bad.emplace_back(repo, std::move(b));
  }
  // Repair runs after all the repositories were checked. A repository whose repair returns an
  // error adds nothing to RepairedBlobs and does not fail the check, and a repaired blob also
  // stays in the corrupt or missing list, which describes what was found.
  if (task.Repair && !bad.empty()) {
    std::vector<std::string> repaired;
    for (const auto& [repo, hashes] : bad) {
      auto r = AutoRepair(ctx, task.SourceID, repo, hashes);
      if (r.ok()) repaired.insert(repaired.end(), r->RepairedBlobs.begin(), r->RepairedBlobs.end());
    }
    total.RepairedBlobs = std::move(repaired);
  }
  return total;
}

base::Status VerificationService::CancelVerify(const base::Context&, const std::string& task_id) {
  // The function is copied under the lock and called after it is released. Calling it only signals
  // the task: the status turns to cancelled later, when runTask stores the outcome. A finished or
  // unknown task has no entry and gives an error.
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    auto it = cancelFn_.find(task_id);
    if (it != cancelFn_.end()) fn = it->second;
  }
  if (!fn) return base::Errorf("no running verify task: %s", task_id);
  fn();
  return base::OkStatus();
}

base::Result<VerifyTask> VerificationService::GetTask(const base::Context&, const std::string& task_id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return base::Errorf("task not found: %s", task_id);
  // Returns a copy, so the caller can read it without the lock while the task goes on.
  return it->second;
}

base::Result<std::vector<VerifyTask>> VerificationService::ListTasks(const base::Context&, int64_t source_id) {
  std::lock_guard lk(mu_);
  std::vector<VerifyTask> out;
  for (const auto& [id, t] : tasks_) {
    if (t.SourceID == source_id) out.push_back(t);
  }
  return out;
}

// --- schedules and health ------------------------------------------------------

base::Result<VerifySchedule> VerificationService::GetSchedule(const base::Context& ctx, int64_t source_id,
                                                              const std::string& repo_path) {
  // Starts from the struct's defaults and returns them when there is no store, no row, or a row
  // that cannot be parsed, so a caller always gets a usable schedule and never an error.
  VerifySchedule s;
  s.SourceID = source_id;
  s.RepoPath = repo_path;
  if (!d_.ConfigRepo) return s;
  auto raw = d_.ConfigRepo->Get(ctx, verifyScheduleKey(source_id, repo_path));
  if (!raw.ok() || raw->empty()) return s;
  auto j = base::JsonParse(*raw);
  if (!j.ok()) return s;
  // A key missing from the row reads as zero or false, as it was stored.
  VerifySchedule zero;
  zero.QuickVerify = zero.DeepVerify = zero.Enabled = false;
  zero.QuickHour = zero.DeepHour = 0;
  VerifySchedule fromRow = zero;
  if (!verification::FromJson(*j, &fromRow).ok()) return s;
  s.QuickVerify = fromRow.QuickVerify;
  s.DeepVerify = fromRow.DeepVerify;
  s.Enabled = fromRow.Enabled;
  // Each number is checked on its own: a stored day of 9 or an hour of 24 leaves the default in
  // that field while the others are still taken from the row.
  if (fromRow.QuickDay >= 0 && fromRow.QuickDay <= 6) s.QuickDay = fromRow.QuickDay;
  if (fromRow.DeepDay >= 0 && fromRow.DeepDay <= 6) s.DeepDay = fromRow.DeepDay;
  if (fromRow.QuickHour >= 0 && fromRow.QuickHour <= 23) s.QuickHour = fromRow.QuickHour;
  if (fromRow.DeepHour >= 0 && fromRow.DeepHour <= 23) s.DeepHour = fromRow.DeepHour;
  return s;
}

base::Status VerificationService::SetSchedule(const base::Context& ctx, VerifySchedule* schedule) {
  if (!d_.ConfigRepo) return base::Error("config repo not available");
  if (!schedule) return base::Error("schedule is nil");
  // The time is written into the caller's object before encoding, so the caller sees the same
  // UpdatedAt that is saved, and sees it even if the save fails.
  schedule->UpdatedAt = nowMicro();
  std::string text = base::JsonEncode(verification::ToJson(*schedule));
  auto st = d_.ConfigRepo->Set(ctx, verifyScheduleKey(schedule->SourceID, schedule->RepoPath), text);
  if (!st.ok()) return base::Errorf("save schedule: %w", st.error());
  return base::OkStatus();
}

base::Result<VerifyHealth> VerificationService::GetHealth(const base::Context& ctx, int64_t source_id,
                                                          const std::string& repo_path) {
  // Health is computed from the tasks held in memory whose RepoPath equals the given path exactly.
  // A check of a whole source carries an empty path and so does not count towards its
  // repositories.
  VerifyHealth h;
  h.SourceID = source_id;
  h.RepoPath = repo_path;
  auto tasks = ListTasks(ctx, source_id);
  int64_t total = 0, failed = 0;
  for (const auto& t : *tasks) {
    if (t.RepoPath != repo_path) continue;
    ++total;
    // A completed check that found corrupt or missing blobs counts as failed here, yet it still
    // moves the last verification time below.
    if (t.Status == verification::kStatusFailed || !t.CorruptBlobs.empty() || !t.MissingBlobs.empty()) ++failed;
    if (t.Status == verification::kStatusCompleted) {
      h.LastVerifyTime = std::max(h.LastVerifyTime, t.CompletedAt);
      if (t.Deep) h.LastDeepVerifyTime = std::max(h.LastDeepVerifyTime, t.CompletedAt);
    }
  }
  h.TotalVerifications = total;
  h.FailedVerifications = failed;
  // Without any task the score is 50. Otherwise it is the share of tasks that did not fail,
  // rounded down: one failure in four gives 75, and if the last completed check is 31 or more full
  // days old, 20 is taken off, leaving 55.
  int score = 50;
  if (total > 0) score = static_cast<int>(100.0 * static_cast<double>(total - failed) / static_cast<double>(total));
  if (h.LastVerifyTime > 0) {
    int64_t days = (nowMicro() - h.LastVerifyTime) / 86'400'000'000;
    if (days > 30) score -= 20;
  }
  h.HealthScore = std::max(score, 0);
  return h;
}

base::Result<std::vector<VerifyHealth>> VerificationService::ListHealth(const base::Context& ctx) {
  std::vector<VerifyHealth> out;
  if (!d_.SourceRepo) return out;
  auto sources = BASE_TRY(d_.SourceRepo->List(ctx));
  for (const auto& s : sources) {
    auto paths = d_.SourceRepo->GetRepoPaths(ctx, s.ID);
    // A source whose paths cannot be read is left out of the list, while a failure to list the
    // sources at all fails the call.
    if (!paths.ok()) continue;
    // The result is dereferenced without a check because GetHealth has no path that returns an
    // error.
    for (const auto& p : *paths) out.push_back(*GetHealth(ctx, s.ID, p));
  }
  return out;
}

// --- repair --------------------------------------------------------------------

base::Result<VerifyResult> VerificationService::AutoRepair(const base::Context& ctx, int64_t source_id,
                                                           const std::string& target_repo,
                                                           const std::vector<std::string>& hashes) {
  // Looks for a good copy of each bad blob in the source's other local repositories and writes the
  // first one found into the target. Blobs without such a copy are left out of RepairedBlobs
  // without an error, so callers must compare that list with what they asked for.
  VerifyResult out;
  if (hashes.empty()) return out;
  if (!d_.SourceRepo) return base::Error("source not found: source store not available");
  auto found = d_.SourceRepo->GetByID(ctx, source_id);
  if (!found.ok()) return base::Errorf("source not found: %w", found.error());
  if (!found->has_value()) return base::Errorf("source not found: source %d not found", source_id);
  // Copies go only into a local repository folder, under names made of a
  // blob key alone.
  if (target_repo.empty() || target_repo.front() != '/' || repository::IsRemotePath(target_repo)) return out;
  auto paths = d_.SourceRepo->GetRepoPaths(ctx, source_id);
  if (!paths.ok()) return out;
  for (const auto& hash : hashes) {
    if (ctx.Done()) return ctx.Err().error();
    if (!isLowerHex64(hash)) continue;
    for (const auto& repo : *paths) {
      if (repo == target_repo || repository::IsRemotePath(repo)) continue;
      auto data = readBlobFromRepo(repo, hash);
      // The stored bytes themselves must hash to the blob's name, so a damaged copy is never
      // spread. An encrypted record or a compressed frame has a different digest and is passed
      // over.
      if (!data.ok() || base::Sha256Hex(*data) != hash) continue;
      auto st = ombrel::fsutil::WriteFileAtomic(ombrel::simple::BlobPath(target_repo, hash), *data);
      if (!st.ok()) {
        base::Log().Warn("verify repair: write failed",
                         {{"component", "verification"}, {"blob", short16(hash)}, {"error", st.error()}});
        continue;
      }
      out.RepairedBlobs.push_back(hash);
      // One good copy is enough; after a failed write the loop goes on to the next repository
      // instead.
      break;
    }
  }
  return out;
}

// --- blob checks ---------------------------------------------------------------

base::Result<BlobCheck> VerificationService::VerifyBlob(const base::Context& ctx, const std::string& repo_path,
                                                        const std::string& hash) {
  // The key is looked up only if the blob turns out to be an encrypted record. The loaded flag is
  // separate from the key because "no key" is also an answer that should not be asked for twice.
  std::optional<base::SecretBytes> key;
  bool loaded = false;
  return checkBlob(ctx, repo_path, hash, [&]() -> const std::optional<base::SecretBytes>& {
    if (!loaded) key = loadRepoKey(ctx, repo_path);
    loaded = true;
    return key;
  });
}

// No key store, no key for this path, a failed load and an empty key all give nullopt. checkStored
// reports that as NoKey, so the reason is not passed on.
std::optional<base::SecretBytes> VerificationService::loadRepoKey(const base::Context& ctx,
                                                                  const std::string& repo_path) const {
  if (!d_.KeyStore || !d_.KeyStore->HasKey(ctx, repo_path)) return std::nullopt;
  auto key = d_.KeyStore->LoadKey(ctx, repo_path);
  if (!key.ok() || key->empty()) return std::nullopt;
  return std::move(*key);
}

// An error means that the blob could not be read at all, because its name is invalid or the file
// cannot be opened; a blob that was read but is bad comes back as a result with Verified false.
// verifyRepo depends on this difference to tell missing from corrupt.
base::Result<BlobCheck> VerificationService::checkBlob(const base::Context&, const std::string& repo_path,
                                                       const std::string& hash, const RepoKeyFn& key) const {
  const std::string h16 = short16(hash);
  if (!ombrel::simple::IsValidBlobHash(hash)) {
    return base::Errorf("open blob %s: %w", h16, base::Error(ombrel::simple::ErrInvalidBlobHash));
  }
  auto stored = ombrel::fsutil::ReadFile(ombrel::simple::BlobPath(repo_path, hash), ombrel::simple::kMaxBlobRecordSize);
  if (!stored.ok()) return base::Errorf("open blob %s: %w", h16, stored.error());
  return checkStored(std::move(*stored), hash, key);
}

base::Result<BlobCheck> VerificationService::VerifyBlobData(const base::Context& ctx, const std::string& repo_path,
                                                            const std::string& hash, base::ByteView data) {
  if (!ombrel::simple::IsValidBlobHash(hash)) {
    return base::Errorf("check blob %s: %w", short16(hash), base::Error(ombrel::simple::ErrInvalidBlobHash));
  }
  // For bytes the caller already has; the repository path serves only to find the key. The bytes
  // are copied because checkStored takes ownership of its input.
  std::optional<base::SecretBytes> key;
  bool loaded = false;
  return checkStored(base::Bytes(data.begin(), data.end()), hash, [&]() -> const std::optional<base::SecretBytes>& {
    if (!loaded) key = loadRepoKey(ctx, repo_path);
    loaded = true;
    return key;
  });
}

// Decides from the bytes alone whether they hold the content that the hash names. It works in two
// layers, first the encryption and then the compression, and notes in the result which of them it
// had to remove.
BlobCheck VerificationService::checkStored(base::Bytes stored, const std::string& hash, const RepoKeyFn& key) {
  BlobCheck out;
  base::Bytes payload;
  if (ombrel::simple::IsBlobRecord(stored)) {
    // Without the repository's key a record cannot be checked: not verified.
    const auto& k = key();
    if (!k) {
      out.NoKey = true;
      return out;
    }
    auto plain = ombrel::crypto::NewDecryptor(k->view(), ombrel::crypto::kDefaultRecordChunkSize)->Decrypt(stored);
    // A record that does not decrypt returns with all flags false, which verifyRepo counts as
    // corrupt.
    if (!plain.ok()) return out;
    payload = std::move(*plain);
    out.Decrypted = true;
  } else {
    payload = std::move(stored);
  }
  // A payload whose digest is the name is the content itself; otherwise the
  // one decoder tries it as a zstd frame of the content.
  if (base::Sha256Hex(payload) == hash) {
    out.Verified = true;
    return out;
  }
  // Comparing the digest first matters for content that is itself a zstd file: stored as it is, it
  // already matches and must not be decompressed. When decoding fails too, a fresh result is
  // returned, so Decrypted is not reported for a blob that failed.
  if (!ombrel::simple::DecodeStoredBlob(payload, {}, hash).ok()) return BlobCheck{};
  out.Verified = true;
  out.Decompressed = true;
  return out;
}

// Finds the file name of the manifest that this repository recorded for the snapshot. Both paths
// are normalised before they are compared, so a difference in spelling does not hide the entry. An
// empty result means that none is known, and verifyRepo then goes by the time prefix alone.
std::string VerificationService::recordedManifestName(const base::Context& ctx, int64_t source_id,
                                                      int64_t snapshot_time, const std::string& repo_path) {
  if (!d_.SnapshotTargetRepo || snapshot_time <= 0) return "";
  auto targets = d_.SnapshotTargetRepo->ListBySnapshot(ctx, source_id, snapshot_time);
  if (!targets.ok()) return "";
  for (const auto& t : *targets) {
    if (repository::normalizeRepoPath(t.RepoPath) != repository::normalizeRepoPath(repo_path) ||
        t.ManifestPath.empty()) {
      continue;
    }
    const size_t slash = t.ManifestPath.rfind('/');
    // Only the part after the last slash is kept, since verifyRepo compares it with bare names
    // from the folder listing: "a/b/1700000000_dev.json.zst" gives "1700000000_dev.json.zst".
    return slash == std::string::npos ? t.ManifestPath : t.ManifestPath.substr(slash + 1);
  }
  return "";
}

// Collects the hashes named by the matching manifests, takes a sample unless the check is deep,
// checks those blobs in parallel and sorts the outcomes into the result. An error means that the
// repository could not be checked; bad blobs are part of a normal result.
base::Result<VerifyResult> VerificationService::verifyRepo(const base::Context& ctx, const VerifyTask& task,
                                                           const source::Source& src, const std::string& repo_path) {
  VerifyResult res;
  res.TaskID = task.ID;
  // Only a local folder is read here: a remote repository is no folder, and
  // reading its path as one would find nothing and call that a success.
  if (repository::IsRemotePath(repo_path)) {
    return base::Errorf("repository %s is remote: verification reads local repositories only", repo_path);
  }
  // A source without a cloud id has its manifests in a folder named after its numeric id, so
  // source 7 reads folder "7".
  const std::string cloudID = src.CloudID.empty() ? std::to_string(src.ID) : src.CloudID;
  const std::string dir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo_path), cloudID);
  auto listed = readManifestDir(dir);
  if (!listed.ok()) {
    if (base::Is(listed.error(), ErrManifestDirMissing)) return res;
    return base::Errorf("read manifests dir: %w", listed.error());
  }
  // An encrypted repository whose key this machine does not hold cannot be
  // checked: saying so beats counting every blob corrupt.
  if (auto st = vault::CheckUnlockedForVerify(ctx, d_.KeyStore.get(), repo_path); !st.ok()) return st.error();
  // Snapshot times are in microseconds and manifest names begin with seconds, so 1700000000000000
  // becomes "1700000000_". The underscore keeps a longer number with the same first digits from
  // matching. A time of 0 leaves the prefix empty and takes in every manifest.
  const std::string prefix = task.SnapshotTime > 0 ? std::to_string(task.SnapshotTime / 1'000'000) + "_" : "";
  // A run to several repositories names its snapshot by the newest of their
  // manifests' times: this repository's own manifest of it, as its target
  // records it, may carry an earlier second.
  const std::string ownName = recordedManifestName(ctx, src.ID, task.SnapshotTime, repo_path);
  std::vector<std::string> blobs;
  std::unordered_set<std::string> seen;
  // Keeps the order of first appearance and drops empty hashes and repeats, so content shared by
  // many files or snapshots is checked and counted once.
  auto add = [&](const std::string& h) {
    if (!h.empty() && seen.insert(h).second) blobs.push_back(h);
  };
  int64_t unreadable = 0, read = 0;
  std::optional<base::Error> firstUnreadable;
  for (const auto& e : *listed) {
    if (ctx.Done()) return ctx.Err().error();
    if (e.dir || !isManifestFileName(e.name)) continue;
    if (!prefix.empty() && e.name.rfind(prefix, 0) != 0 && e.name != ownName) continue;
    auto m = ombrel::simple::LoadManifest(e.path);
    if (!m.ok()) {
      base::Log().Warn("verification: manifest cannot be read",
                       {{"component", "verification"}, {"path", e.path}, {"error", m.error()}});
      if (!firstUnreadable) firstUnreadable = m.error();
      ++unreadable;
      continue;
    }
    ++read;
    for (const auto& [key, d] : (*m)->Dirs) {
      if (!d) continue;
      for (const auto& f : d->Files) {
        // A chunked file contributes the hashes of its chunks and not its own content hash, which
        // is used only for a file without chunks.
        if (!f.Chunks.empty()) {
          for (const auto& c : f.Chunks) add(c.Hash);
        } else {
          add(f.ContentHash);
        }
      }
    }
  }
  // Manifests that all fail to open leave nothing to check: that is no
  // success, and neither is a named snapshot that has no manifest here.
  if (read == 0 && unreadable > 0) {
    return base::Errorf("no manifest of %s could be read (%d unreadable): %w", repo_path, unreadable, *firstUnreadable);
  }
  if (read == 0 && task.SnapshotTime > 0) {
    return base::Errorf("no manifest of snapshot %d in %s", task.SnapshotTime, repo_path);
  }
  // The total is taken before sampling and so counts every blob the manifests name. A quick check
  // of 250 blobs reports a total of 250 but reads only 25, so the gap between total and verified
  // says nothing about damage.
  res.TotalBlobs = static_cast<int64_t>(blobs.size());
  // Up to 100 blobs are all checked even in a quick check; above that a random tenth is, so 101
  // blobs lead to 10 reads. The shuffle comes first because resize keeps the front of the list.
  if (!task.Deep && blobs.size() > 100) {
    cryptoShuffle(blobs);
    blobs.resize(blobs.size() / 10);
  }
  // The key is loaded once for the whole check, and only when a record
  // needs it. Blobs are checked in parallel, at most one task per core (and
  // 8 at most); the outcomes are gathered in list order.
  std::once_flag keyOnce;
  std::optional<base::SecretBytes> key;
  const RepoKeyFn repoKey = [&]() -> const std::optional<base::SecretBytes>& {
    // Several workers may need the key at the same moment; call_once lets one of them load it
    // while the others wait, and afterwards the key is only read.
    std::call_once(keyOnce, [&] { key = loadRepoKey(ctx, repo_path); });
    return key;
  };
  enum class Outcome : uint8_t { kNotChecked, kMissing, kCorrupt, kVerified };
  struct Checked {
    Outcome outcome = Outcome::kNotChecked;
    BlobCheck check;
  };
  // Sized once, before any worker starts. Each worker writes only the slots whose index it drew,
  // so the vector needs no lock.
  std::vector<Checked> checked(blobs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Every fetch_add hands out a different index, so no blob is checked twice. With 3 blobs and 2
    // workers the indexes 0, 1 and 2 are worked on, and the draws of 3 and 4 end the two loops.
    for (size_t i; (i = next.fetch_add(1)) < blobs.size();) {
      if (ctx.Done()) return;
      auto r = checkBlob(ctx, repo_path, blobs[i], repoKey);
      if (!r.ok()) {
        checked[i].outcome = Outcome::kMissing;
      } else {
        checked[i] = {r->Verified ? Outcome::kVerified : Outcome::kCorrupt, *r};
      }
    }
  };
  // At most 8 tasks whatever the core count: each holds one blob (up to a
  // record, its plaintext and its decompressed form) in memory.
  const size_t cores = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  const size_t workers = std::min(cores, blobs.size());
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is a worker as well. With no blobs, no thread is
  // started and the call below returns at once.
  for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  // Must come after the joins and before the counting: a cancelled run leaves slots unchecked, and
  // returning here keeps a partial result from being taken for a complete one.
  if (ctx.Done()) return ctx.Err().error();
  // Going through the slots by index gives lists in the order of the blobs, whichever worker
  // finished first.
  for (size_t i = 0; i < blobs.size(); ++i) {
    const auto& c = checked[i];
    if (c.outcome == Outcome::kMissing) {
      res.MissingBlobs.push_back(blobs[i]);
    } else if (c.outcome == Outcome::kVerified) {
      ++res.VerifiedBlobs;
      // The two counters are kept only for verified blobs and may overlap: a blob stored
      // compressed inside an encrypted record adds one to each.
      if (c.check.Decrypted) ++res.DecryptedBlobs;
      if (c.check.Decompressed) ++res.DecompressedBlobs;
    } else if (c.outcome == Outcome::kCorrupt) {
      res.CorruptBlobs.push_back(blobs[i]);
    }
  }
  return res;
}

}  // namespace tarnel::services
