// One backup run of one source folder into one local repository.
//
// SimplePipeline walks the folder, decides per file whether its content is
// already stored, stores what is missing as content-addressed blobs (sealed
// when the repository is encrypted) and writes a new manifest plus the
// updated source registry. Build it with NewSimplePipeline, optionally attach
// a progress callback, Run it once and Close it on every way out.
//
// Run is not re-entrant; inside it the upload workers run in parallel and
// meet the dispatcher only at a bounded queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ombrel-core/crypto/records.h"
#include "ombrel-core/simple/baseline.h"
#include "ombrel-core/simple/baseline_feed.h"
#include "ombrel-core/simple/blob_encode.h"
#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/compact_manifest.h"
#include "ombrel-core/simple/locked_file.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/progress.h"
#include "ombrel-core/simple/scan.h"
#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace ombrel::simple {

struct PipelineConfig {
  std::string RepoRoot;
  int64_t SourceID = 0;
  std::string CloudID;
  std::string SourceName;
  std::string SourcePath;
  std::string ScanPath;
  std::string DeviceID;
  base::Bytes Key;
  std::vector<std::string> Excludes;
  bool ForceFull = false;
  bool DisableCDC = false;
  std::string SessionID;
  std::string OverlayDir;
  std::string DataDir;
  // 0 or less: the processor count, between 2 and 8. Larger values than
  // kMaxWorkerCount are lowered to it: every worker is a thread that may
  // hold 16 MiB of chunk buffers.
  int WorkerCount = 0;
  bool AllowScanErrors = false;
};

inline constexpr int kMaxWorkerCount = 64;
// The upload threads of a run: sixteen per worker, at most this many (and
// never fewer than the workers).
inline constexpr int kMaxFileWorkers = 128;
// What the small files being read at once may hold, in bytes.
inline constexpr int64_t kSmallFilesInFlight = 67108864;

struct PipelineResult {
  // The snapshot written, held compactly.
  std::shared_ptr<const CompactManifest> Snapshot;
  int NewFiles = 0;
  int ChangedFiles = 0;
  int UnchangedFiles = 0;
  int DeletedFiles = 0;
  int64_t UploadedBytes = 0;
  int64_t TotalSourceSize = 0;
  base::Duration Duration{0};
  int FailedFiles = 0;
  std::vector<std::string> FailedPaths;
  std::vector<std::string> FailedErrors;
  int LockedFiles = 0;
  std::vector<std::string> LockedPaths;
  int SkippedLinks = 0;
  std::vector<std::string> SkippedLinkPaths;
  // Temporary files of killed runs removed from the repository at the start.
  int64_t RemovedTemporaries = 0;
};

// A repository without room: its file system said ENOSPC (or EDQUOT) to a
// write there.
inline const base::ErrorKind ErrRepoFull{"no space left on repository"};
// Whether err comes from a file system without room.
bool IsNoSpace(const base::Error& err);
bool IsNoSpace(const base::Status& st);
// "no space left on <repo>", of kind ErrRepoFull, with cause kept in the
// chain (its text, which names temporary files, is not repeated).
base::Error NoSpaceError(const std::string& repo, const base::Error& cause);

// Filled by the upload workers under one lock.
struct uploadTally {
  int64_t uploadedBytes = 0;
  int newCount = 0;
  int changedCount = 0;
  int unchangedCount = 0;
  int failedCount = 0;
  int lockedCount = 0;
  std::vector<std::string> failedPaths;
  std::vector<std::string> lockedPaths;
  std::vector<std::string> failureTexts;
  // Entries whose size was set to their chunk sum, and the largest change.
  int64_t realignedFiles = 0;
  int64_t realignedMaxDelta = 0;
  // Some entry is "locked" or "error": the snapshot is incomplete.
  bool unrestorableEntry = false;
  // Files of the walk that the baseline has (the others of the baseline are
  // the deleted files).
  size_t inBaseline = 0;
  // The first failure that ends the run (a blob that may not survive): the
  // workers stop and no manifest is written.
  base::Status fatal;
};

// The outcome of one file.
struct fileOutcome {
  std::optional<FileEntry> entry;
  int64_t uploadedBytes = 0;
  bool changed = false;
  bool isNew = false;
  base::Status err;
};

class WorkQueue;

// Replaceable collaborators, for tests.
struct PipelineSeams {
  FileOpenSeams files;  // opening source files
  // The run's clock: progress, the run's duration and the manifest's time;
  // nullptr: the system clock.
  std::shared_ptr<base::Clock> clock;
};

class SimplePipeline {
 public:
  SimplePipeline(std::shared_ptr<SimpleBlobStore> store, const PipelineConfig& cfg, PipelineSeams seams = {});
  ~SimplePipeline();
  SimplePipeline(const SimplePipeline&) = delete;
  SimplePipeline& operator=(const SimplePipeline&) = delete;

  SimplePipeline& WithProgress(ProgressCallback callback);
  base::Result<PipelineResult> Run(const base::Context& ctx);
  base::Status Close();

  // Per-file work, exposed for the upload workers and their tests.
  fileOutcome processFile(const base::Context& ctx, const Baseline& baseline, const scanEntry& file);
  // The fast path of processFile alone, given the file's baseline entry:
  // the outcome when that entry is reused (its scan facts match and its
  // blobs are present), a new entry of the scanned facts with the baseline
  // entry's chunks; nothing in every other case, failures included, which
  // processFile then meets and reports.
  std::optional<fileOutcome> reuseUnchanged(const base::Context& ctx, const FileEntry& base, const scanEntry& file);
  // The same fast path on entry i of the previous snapshot as it is held,
  // for a plain record (CompactManifest::PlainRecord): whether it is reused
  // for file, when its new record is the old one with the file's mode and
  // status "unchanged" (CompactManifest::Builder::AddFrom). False for every
  // other record, and wherever reuseUnchanged would give nothing. hash:
  // room for the record's content hash.
  bool reusePlainRecord(const base::Context& ctx, const CompactManifest& prev, size_t i, const scanEntry& file,
                        std::string& hash);
  // The files' entries go to built, their folders to m.
  // The walk's list is freed as its files are handed on, and the records of
  // the baseline's folders as the walk leaves them (Baseline::Forget). With
  // a feed, each walked folder's previous records come from it instead
  // (baseline is then empty), and are forgotten there as the walk leaves
  // the folder.
  uploadTally runUploadWorkers(const base::Context& ctx, ScanFiles& files, Baseline& baseline, Manifest& m,
                               CompactManifest::Builder& built, BaselineFeed* feed = nullptr);

 private:
  // The baseline entry's size, modification time and hash allow the fast
  // path for the scanned file.
  bool scanFactsMatch(const FileEntry& base, const scanEntry& file) const;
  // The file's modification time is older than the baseline's snapshot (or
  // there is no baseline time).
  bool olderThanBaseline(const scanEntry& file) const;
  // Whether the single blob hash is stored with a size that fits plainSize
  // bytes of the file; a refused access is an error.
  base::Result<bool> singleBlobFits(const base::Context& ctx, const std::string& hash, int64_t plainSize,
                                    const scanEntry& file);
  base::Result<std::optional<FileEntry>> tryUnchangedEntry(const base::Context& ctx, const std::string& hash,
                                                           const FileEntry& base, const scanEntry& file);
  fileOutcome checkAndUploadBlob(const base::Context& ctx, const scanEntry& file, const FileEntry* base,
                                 SingleBlob blob);
  fileOutcome processFileStreaming(const base::Context& ctx, const scanEntry& file, const FileEntry* base,
                                   bool blobMissing);
  fileOutcome processFileParallel(const base::Context& ctx, const scanEntry& file, const FileEntry* base);
  // What the stored size of blob hash says for plainSize bytes; kFits where
  // the store does not tell sizes, or the blob is absent.
  StoredSizeVerdict storedSizeVerdict(const base::Context& ctx, const std::string& hash, int64_t plainSize,
                                      bool mayCompress);
  // record: the blob's record just encoded from the source. A stored record
  // whose size cannot be right and differs from record's is replaced by it,
  // and the run logs it; ok when nothing needed doing.
  base::Status storeDamagedAgain(const base::Context& ctx, const scanEntry& file, const std::string& hash,
                                 int64_t plainSize, bool mayCompress, base::ByteView record, bool* replaced);
  void updateRegistry(const Manifest& m, const std::string& cloudID);
  int workerCount() const;

  PipelineConfig cfg;
  std::shared_ptr<SimpleBlobStore> store;
  BlobRepairer* repairer = nullptr;  // the store's, when it has the ability
  std::unique_ptr<crypto::Encryptor> enc;
  std::unique_ptr<crypto::Decryptor> dec;
  std::unique_ptr<ProgressTracker> progress;
  std::unique_ptr<BlobEncoder> encoder;
  PipelineSeams seams;
  ExcludeRules excludes;
  int skippedLinks = 0;
  std::vector<std::string> skippedLinkPaths;
  uint64_t cdcPolynomial = 0;
  // Modification times at or after this instant (the baseline's snapshot
  // time) are not trusted by the fast path: the file may have been rewritten
  // in the same second without changing its size.
  std::optional<base::Time> baselineTime;
  bool closed = false;
  // The upload workers' queue while they run: a large file's chunks are
  // stored by all of them (nullptr outside runUploadWorkers).
  WorkQueue* work = nullptr;
};

std::unique_ptr<SimplePipeline> NewSimplePipeline(std::shared_ptr<SimpleBlobStore> store, const PipelineConfig& cfg,
                                                  PipelineSeams seams = {});

}  // namespace ombrel::simple
