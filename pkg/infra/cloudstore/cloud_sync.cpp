/*
 * Copies the blobs a manifest names, plus extra hashes, from a local repository to a cloud store,
 * passing over those already there. The calling thread prepares the index and folders, then a
 * feeder fills a bounded job queue, workers check and upload, and their outcomes return through a
 * second bounded queue to the calling thread, which alone updates the counts. An abort travels by
 * cancelling a derived context; the outcome queue is then drained until closed, and the pool
 * joined before the data its tasks refer to goes away.
 */
#include "pkg/infra/cloudstore/cloud_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "ombrel-core/crypto/records.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/infra/cloud/retry.h"

namespace tarnel::cloudstore {

namespace {

using Steady = std::chrono::steady_clock;

constexpr int64_t kDefaultChunkSize = 4 << 20;
constexpr auto kProgressEvery = std::chrono::seconds(30);
// The returned error quotes at most this many failures; the result's FailedHashes lists each one
// collected.
constexpr size_t kNotes = 3;

std::string cut(const std::string& h, size_t n) { return h.substr(0, n); }

// One blob's result. No error and `uploaded` clear: already present.
struct SyncOutcome {
  std::string hash;
  bool uploaded = false;
  // Size as sent: the file's size for a straight copy, the size after any decryption and
  // encryption otherwise.
  int64_t bytes = 0;
  std::optional<base::Error> err;
  // Set together with err. It keeps the failure out of the count that aborts the sync, as one blob
  // under another key says nothing about the cloud.
  bool decryptFailed = false;
};

// A local blob stream as the source of a streamed upload.
class ReaderSource : public ombrel::simple::ByteSource {
 public:
  explicit ReaderSource(ombrel::simple::BlobReader& r) : r_(r) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override { return r_.Read(out); }

 private:
  ombrel::simple::BlobReader& r_;
};

// What every worker shares: made once per sync.
struct SyncShared {
  const CloudSyncConfig& cfg;
  CachedCloudBlobStore& store;
  ombrel::simple::LocalBlobStore& local;
  std::unique_ptr<ombrel::crypto::Decryptor> decryptor;
  std::unique_ptr<ombrel::crypto::Encryptor> encryptor;
};

// A pointer left null means that step is skipped in syncBlob. Must run before the pool starts,
// because the workers read both pointers without a lock.
void prepareCrypto(SyncShared& s) {
  if (!s.cfg.LocalKey.empty()) s.decryptor = ombrel::crypto::NewDecryptor(s.cfg.LocalKey.view(), s.cfg.ChunkSize);
  if (!s.cfg.CloudKey.empty()) s.encryptor = ombrel::crypto::NewEncryptor(s.cfg.CloudKey.view(), s.cfg.ChunkSize);
}

// Runs on a worker and touches no counts; whatever happens is told through the returned outcome.
// Errors are wrapped with %w so that the collector can still recognise a permanent authorisation
// failure beneath the prefix.
SyncOutcome syncBlob(const base::Context& ctx, SyncShared& s, const std::string& hash) {
  SyncOutcome out;
  out.hash = hash;
  auto failed = [&](base::Error err) {
    out.err = std::move(err);
    return out;
  };
  // Three kinds of failure: a permanent authorisation error and a non-retryable one end this blob
  // here, while a retryable one says nothing about presence, so the upload is tried and its own
  // result decides.
  auto present = s.store.Exists(ctx, hash);
  if (!present.ok()) {
    const base::Error& err = present.error();
    if (cloud::IsPermanentAuthError(err)) return failed(base::Errorf("permanent auth failure: %w", err));
    if (!cloud::IsRetryableError(err)) return failed(base::Errorf("exists: %w", err));
    base::Log().Warn("OMBREL cloud sync Exists failed with retryable error, proceeding to Put",
                     {{"hash", cut(hash, 8)}, {"error", err}});
  } else if (*present) {
    return out;
  }

  // With the same key on both sides the stored bytes are valid in the cloud as they stand, so they
  // are streamed without being decrypted or held whole in memory.
  if (s.cfg.SameKey) {
    auto stream = s.local.GetStream(ctx, hash);
    if (!stream.ok()) return failed(base::Errorf("local get stream: %w", stream.error()));
    // -1 stands for an unknown size and stays if stat fails; the upload still goes ahead, and the
    // blob then adds 0 to the byte count.
    int64_t size = -1;
    struct stat st {};
    if (::stat(s.local.BlobPath(hash).c_str(), &st) == 0) size = static_cast<int64_t>(st.st_size);
    ReaderSource src(**stream);
    auto put = s.store.PutStream(ctx, hash, src, size);
    (void)(*stream)->Close();
    if (!put.ok()) return failed(base::Errorf("put stream: %w", put.error()));
    out.uploaded = true;
    out.bytes = std::max<int64_t>(size, 0);
    return out;
  }

  // Here the whole blob is in memory, once per worker, so the worker count also bounds how many
  // blobs are held at a time.
  auto data = s.local.Get(ctx, hash);
  if (!data.ok()) return failed(base::Errorf("local get: %w", data.error()));
  base::Bytes bytes = std::move(*data);
  if (s.decryptor) {
    auto plain = s.decryptor->Decrypt(bytes);
    if (!plain.ok()) {
      out.decryptFailed = true;
      return failed(base::Errorf("decrypt: %w", plain.error()));
    }
    bytes = std::move(*plain);
  }
  if (s.encryptor) {
    auto sealed = s.encryptor->Encrypt(bytes);
    if (!sealed.ok()) return failed(base::Errorf("encrypt: %w", sealed.error()));
    bytes = std::move(*sealed);
  }
  if (auto put = s.store.Put(ctx, hash, bytes); !put.ok()) return failed(base::Errorf("put: %w", put.error()));
  out.uploaded = true;
  out.bytes = static_cast<int64_t>(bytes.size());
  return out;
}

// The feeder, the workers and the task that closes the outcome queue after
// the last worker. Join() returns once all of them have stopped.
class SyncPool {
 public:
  SyncPool(size_t queueRoom) : jobs(queueRoom), outcomes(queueRoom) {}

  // Keeps references to shared and hashes in its tasks, so both must live until Join returns.
  void Start(const base::Context& ctx, SyncShared& shared, const std::set<std::string>& hashes, int workers) {
    for (int i = 0; i < workers; ++i) {
      // Counted before the task starts and before the closing task exists; otherwise the wait
      // below could see zero and close the outcome queue while a worker still has to send.
      workers_.Add();
      all_.Go(ctx, [this, &shared](const base::Context& c) {
        for (;;) {
          if (c.Done()) break;
          auto job = jobs.Receive(c);
          // A job received just as the context is cancelled is dropped without an outcome, so
          // after a cancel there may be fewer outcomes than hashes.
          if (!job || c.Done()) break;
          if (!outcomes.Send(c, syncBlob(c, shared, *job))) break;
        }
        workers_.Done();
      });
    }
    // Ignores its context on purpose: even after a cancel the queue may close only when the last
    // worker has stopped, and the drain relies on that close to end.
    all_.Go(ctx, [this](const base::Context&) {
      workers_.Wait();
      outcomes.Close();
    });
    // Feeding needs a task of its own: the caller reads outcomes only after Start returns, so with
    // more hashes than the two queues and the workers can hold, feeding from Start would block for
    // good.
    all_.Go(ctx, [this, &hashes](const base::Context& c) {
      for (const auto& h : hashes) {
        if (c.Done() || !jobs.Send(c, h)) break;
      }
      jobs.Close();
    });
  }
  // Call it only once the outcome queue has been read to its close or the context is cancelled; a
  // worker could otherwise wait on a full queue.
  void Join() { all_.Wait(); }

  base::Channel<std::string> jobs;
  base::Channel<SyncOutcome> outcomes;

 private:
  base::WaitGroup workers_;
  base::WaitGroup all_;
};

struct Collector {
  const CloudSyncConfig& cfg;
  CloudSyncResult& result;
  std::vector<std::string> notes;
  int blobFailures = 0;  // decrypt failures excepted
};

// Reads and drops outcomes until the queue is closed; warns once the drain
// took kCloudSyncDrainWarnAfter, then keeps reading (the caller joins the
// workers, which stop at their next blob or queue wait).
void drainOutcomes(const CloudSyncConfig& cfg, base::Channel<SyncOutcome>& outcomes) {
  const auto until = Steady::now() + kCloudSyncDrainWarnAfter;
  for (;;) {
    // The time left is worked out anew each round, so the limit covers the whole drain and not
    // each outcome.
    const auto left = until - Steady::now();
    if (left <= Steady::duration::zero()) break;
    auto o = outcomes.ReceiveFor(std::chrono::duration_cast<base::Duration>(left));
    if (!o && outcomes.Closed() && outcomes.Len() == 0) return;
  }
  base::Log().Warn("OMBREL cloud sync drain timed out, some worker tasks may still be running; waiting for them",
                   {{"session_id", cfg.SessionID}});
  while (outcomes.Receive()) {
  }
}

// Returns when the queue is closed and empty, or after an abort or cancel once it has been
// drained. Outcomes dropped by the drain are not counted, so the result then covers only what was
// collected before the stop.
void collectSyncOutcomes(const base::Context& ctx, const base::CancelFunc& cancel, Collector& c,
                         base::Channel<SyncOutcome>& outcomes) {
  CloudSyncResult& r = c.result;
  const CloudSyncConfig& cfg = c.cfg;
  auto lastProgress = Steady::now();
  int processed = 0;
  auto stop = [&] {
    // Cancel first: drained without it, the queue would close only after the workers had gone
    // through all the remaining blobs.
    cancel();
    drainOutcomes(cfg, outcomes);
  };
  for (;;) {
    auto o = outcomes.Receive(ctx);
    if (!o) {
      if (outcomes.Closed() && outcomes.Len() == 0 && !ctx.Done()) return;
      if (!ctx.Done()) continue;
      base::Log().Warn("OMBREL cloud sync context cancelled",
                       {{"source_id", cfg.SourceID}, {"session_id", cfg.SessionID}, {"error", ctx.Err()}});
      stop();
      return;
    }
    // Counts outcomes of the pool only, while Skipped already includes the hashes the index held:
    // with 900 of 1000 in the index, the progress line can show 10 processed and 900 skipped.
    ++processed;
    const std::string h16 = cut(o->hash, 16);
    if (o->err) {
      // Failed includes decrypt failures: two of those and one failed put give Failed 3,
      // DecryptSkipped 2 and blobFailures 1.
      ++r.Failed;
      r.FailedHashes.push_back(o->hash);
      if (c.notes.size() < kNotes) c.notes.push_back(base::Format("hash=%s err=%v", h16, *o->err));
      if (o->decryptFailed) {
        ++r.DecryptSkipped;
        base::Log().Warn(
            "OMBREL cloud sync blob skipped (decrypt failed, likely key mismatch)",
            {{"source_id", cfg.SourceID}, {"session_id", cfg.SessionID}, {"hash", h16}, {"error", *o->err}});
        continue;
      }
      ++c.blobFailures;
      base::Log().Warn("OMBREL cloud sync blob failed",
                       {{"source_id", cfg.SourceID}, {"session_id", cfg.SessionID}, {"hash", h16}, {"error", *o->err}});
      if (cloud::IsPermanentAuthError(*o->err)) {
        base::Log().Warn("OMBREL cloud sync aborting: permanent auth failure, user re-authorization required",
                         {{"source_id", cfg.SourceID}, {"session_id", cfg.SessionID}, {"failed", r.Failed}});
        r.Aborted = true;
        stop();
        return;
      }
      // Counts failures over the whole run, not in a row; a success in between does not reset it.
      if (c.blobFailures >= kCloudSyncMaxFailures) {
        base::Log().Warn("OMBREL cloud sync aborting: too many failures", {{"source_id", cfg.SourceID},
                                                                           {"session_id", cfg.SessionID},
                                                                           {"failed", r.Failed},
                                                                           {"max", kCloudSyncMaxFailures}});
        r.Aborted = true;
        stop();
        return;
      }
    } else if (o->uploaded) {
      ++r.Uploaded;
      r.Bytes += o->bytes;
      r.UploadedHashes.push_back(o->hash);
    } else {
      ++r.Skipped;
    }
    // Looked at only when an outcome arrives, so nothing is logged while all workers are busy with
    // long uploads.
    if (Steady::now() - lastProgress >= kProgressEvery) {
      base::Log().Info("OMBREL cloud sync progress", {{"source_id", cfg.SourceID},
                                                      {"session_id", cfg.SessionID},
                                                      {"processed", processed},
                                                      {"uploaded", r.Uploaded},
                                                      {"skipped", r.Skipped},
                                                      {"failed", r.Failed},
                                                      {"decrypt_skipped", r.DecryptSkipped}});
      lastProgress = Steady::now();
    }
  }
}

// No failure here stops the sync: a hash the index does not hold is simply checked with Exists by
// a worker. The count is read after loading and validation, so a failed load that leaves the index
// empty also leads to a rebuild.
void prepareIndex(const base::Context& ctx, CachedCloudBlobStore& store, const CloudSyncConfig& cfg, size_t blobCount) {
  if (auto st = store.LoadIndex(); !st.ok()) {
    base::Log().Warn("OMBREL cloud index load failed, will check individually",
                     {{"session_id", cfg.SessionID}, {"error", st.error()}});
  } else if (auto v = store.ValidateIndex(ctx); !v.ok()) {
    base::Log().Warn("OMBREL cloud index validation failed", {{"session_id", cfg.SessionID}, {"error", v.error()}});
  }
  if (store.IndexHashCount() == 0) {
    base::Log().Info(
        "OMBREL cloud index empty, rebuilding index before sync",
        {{"source_id", cfg.SourceID}, {"session_id", cfg.SessionID}, {"blob_count", static_cast<int64_t>(blobCount)}});
    if (auto st = store.RebuildIndex(ctx); !st.ok()) {
      base::Log().Warn("OMBREL cloud index rebuild failed, will check individually",
                       {{"source_id", cfg.SourceID}, {"session_id", cfg.SessionID}, {"error", st.error()}});
    }
  }
}

void preflightFolders(const base::Context& ctx, CachedCloudBlobStore& store, const CloudSyncConfig& cfg,
                      const std::set<std::string>& hashes) {
  // Folder preflight is an optional ability of the backend; without it there is nothing to do.
  auto* pre = dynamic_cast<cloud::FolderPreflight*>(&store.inner().backend());
  if (pre == nullptr) return;
  // The set gives each folder once and sorts "qz" before its children; hashes "ab12" and "ab34"
  // both give "qz/ab". A hash shorter than two characters adds no folder.
  std::set<std::string> folders = {"qz"};
  for (const auto& h : hashes) {
    if (h.size() >= 2) folders.insert("qz/" + h.substr(0, 2));
  }
  if (auto st = pre->PreflightFolders(ctx, std::vector<std::string>(folders.begin(), folders.end())); !st.ok()) {
    base::Log().Warn("OMBREL cloud sync preflight folders failed",
                     {{"session_id", cfg.SessionID}, {"error", st.error()}});
  }
}

}  // namespace

std::set<std::string> ManifestBlobHashes(const ombrel::simple::Manifest& manifest) {
  std::set<std::string> out;
  for (const auto& [path, dir] : manifest.Dirs) {
    if (!dir) continue;
    for (const auto& f : dir->Files) {
      // A file with chunks is stored as those chunks, so its ContentHash is not added, even if a
      // chunk's hash is empty. Blobs shared by several files appear once.
      if (!f.Chunks.empty()) {
        for (const auto& c : f.Chunks) {
          if (!c.Hash.empty()) out.insert(c.Hash);
        }
      } else if (!f.ContentHash.empty()) {
        out.insert(f.ContentHash);
      }
    }
  }
  return out;
}

// maxWorkers can only lower the count, and zero or less means no limit: 1 processor gives 2, 16
// give 8, 16 with a limit of 3 give 3, and 4 with a limit of 12 stay at 4.
int SyncWorkerCount(int processors, int maxWorkers) {
  int n = std::clamp(processors, 2, 8);
  if (maxWorkers > 0 && maxWorkers < n) n = maxWorkers;
  return n;
}

CloudSyncOutcome SyncOMBRELToCloud(const base::Context& parent, const ombrel::simple::Manifest& manifest,
                                   CachedCloudBlobStore& store, CloudSyncConfig cfg) {
  const auto start = Steady::now();
  CloudSyncOutcome out;
  CloudSyncResult& r = out.result;
  if (cfg.ChunkSize < 1) cfg.ChunkSize = kDefaultChunkSize;
  // Decrypting with the local key and uploading without a cloud key would
  // put the content of an encrypted backup readable into the cloud.
  if (!cfg.LocalKey.empty() && cfg.CloudKey.empty()) {
    base::Log().Warn("OMBREL cloud sync refused: local repository encrypted, no cloud key",
                     {{"source_id", cfg.SourceID}, {"session_id", cfg.SessionID}});
    out.err = ErrCloudSyncPlaintextRefused;
    return out;
  }
  // A context of its own lets an abort stop the workers without cancelling the caller's.
  auto [ctx, cancel] = base::WithCancel(parent);

  auto local = ombrel::simple::NewLocalBlobStore(cfg.LocalRepoPath);
  std::set<std::string> hashes = ManifestBlobHashes(manifest);
  hashes.insert(cfg.ExtraHashes.begin(), cfg.ExtraHashes.end());
  base::Log().Info("OMBREL cloud sync starting", {{"source_id", cfg.SourceID},
                                                  {"session_id", cfg.SessionID},
                                                  {"local_repo", cfg.LocalRepoPath},
                                                  {"unique_blobs", static_cast<int64_t>(hashes.size())},
                                                  {"same_key", cfg.SameKey}});
  prepareIndex(ctx, store, cfg, hashes.size());
  preflightFolders(ctx, store, cfg, hashes);

  // Hashes the prepared index holds are present: counted at once, without
  // a trip through the worker pool (a rerun of a large snapshot is mostly
  // these).
  std::set<std::string> toCheck;
  for (const auto& h : hashes) {
    if (store.IndexHolds(h)) {
      ++r.Skipped;
    } else {
      toCheck.insert(h);
    }
  }
  // hardware_concurrency may return 0 when unknown; that still yields 2 workers and, through the
  // max below, room for 4 entries in each queue.
  const int processors = cfg.Processors > 0 ? cfg.Processors : static_cast<int>(std::thread::hardware_concurrency());
  const int workers = SyncWorkerCount(processors, cfg.MaxWorkers);
  SyncShared shared{cfg, store, *local, nullptr, nullptr};
  prepareCrypto(shared);
  Collector collector{cfg, r, {}, 0};
  {
    SyncPool pool(static_cast<size_t>(4 * std::max(processors, 1)));
    pool.Start(ctx, shared, toCheck, workers);
    collectSyncOutcomes(ctx, cancel, collector, pool.outcomes);
    cancel();
    pool.Join();
  }

  // The notes follow both errors, so that a caller can tell a permanent
  // authorisation failure (cloud::IsPermanentAuthError) from the others.
  auto withNotes = [&](std::string text) {
    for (const auto& n : collector.notes) text += "; " + n;
    return base::Error(text);
  };
  if (r.Aborted) {
    out.err = withNotes(base::Format("cloud sync aborted: %d blob(s) failed", r.Failed));
    return out;
  }
  // Asks the parent, since ctx has been cancelled by now on every path. An abort is reported ahead
  // of a cancel, and neither path flushes the index.
  if (parent.Done()) {
    out.err = parent.Err();
    return out;
  }
  if (auto st = store.FlushIndex(); !st.ok()) {
    base::Log().Warn("OMBREL cloud index flush failed", {{"session_id", cfg.SessionID}, {"error", st.error()}});
  }
  r.Duration = std::chrono::duration_cast<base::Duration>(Steady::now() - start);
  base::Log().Info("OMBREL cloud sync complete",
                   {{"source_id", cfg.SourceID},
                    {"session_id", cfg.SessionID},
                    {"uploaded", r.Uploaded},
                    {"skipped", r.Skipped},
                    {"failed", r.Failed},
                    {"decrypt_skipped", r.DecryptSkipped},
                    {"bytes", r.Bytes},
                    {"duration", std::chrono::duration_cast<std::chrono::milliseconds>(r.Duration)}});
  if (r.Failed == 0) return out;
  // The total includes blobs found in the index: 5 uploaded, 90 skipped and 5 failed read as 5 out
  // of 100. Decrypt failures alone are enough to return this error.
  out.err = withNotes(base::Format("cloud sync partially failed: %d blob(s) failed out of %d", r.Failed,
                                   r.Uploaded + r.Skipped + r.Failed));
  return out;
}

}  // namespace tarnel::cloudstore
