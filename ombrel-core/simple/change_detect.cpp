// The per-file decision: reuse the baseline entry, or hash the file and
// store what is missing.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/chunker.h"
#include "ombrel-core/simple/pipeline.h"
#include "ombrel-core/simple/work_queue.h"
#include "pkg/base/log.h"
#include "pkg/base/sha256.h"

namespace ombrel::simple {

namespace {

// Size is a separate argument because the bytes actually read, or the sum of the chunks, may
// differ from the size seen by the scan. Chunks stays empty here; callers fill it for a chunked
// file.
FileEntry entryFor(const scanEntry& f, std::string hash, int64_t size, std::string status) {
  FileEntry e;
  e.Name = f.relPath;
  e.ContentHash = std::move(hash);
  e.Size = size;
  e.Mtime = f.mtime;
  e.Mode = f.mode;
  e.Status = std::move(status);
  return e;
}

// The entry of a file whose baseline entry is reused: the scanned facts,
// the baseline's chunks; nothing when the chunk sizes of the previous
// manifest do not add up (the file is then read again).
std::optional<FileEntry> reusedEntry(const scanEntry& file, const std::string& hash, const FileEntry& base) {
  FileEntry e = entryFor(file, hash, file.size, "unchanged");
  e.Chunks = base.Chunks;
  if (!e.Chunks.empty()) {
    int64_t sum = 0;
    for (const auto& c : e.Chunks) {
      // A negative size or a sum beyond int64 makes the chunk list unusable, and tryUnchangedEntry
      // then reports a miss.
      if (c.Size < 0 || __builtin_add_overflow(sum, c.Size, &sum)) return std::nullopt;
    }
    // The entry's size has to agree with its own chunk list: chunks of 4 MiB and 1 MiB give 5 MiB,
    // whatever the scan said.
    e.Size = sum;
  }
  return e;
}

fileOutcome failed(base::Error err) {
  fileOutcome o;
  o.err = std::move(err);
  return o;
}

// Whether the encoder may compress a blob of n bytes of the file at path:
// sealed single blobs and chunks of compressible files from 64 KiB on (a
// plain repository stores a single blob raw unless it looks framed).
bool blobMayCompress(const std::string& path, int64_t n, bool single, bool encrypted) {
  if (single && !encrypted) return false;
  return n >= static_cast<int64_t>(kCompressMinPayload) && !isLikelyIncompressible(path);
}

}  // namespace

// Judges a record by its size alone and answers kFits whenever no size can be had: a store without
// the ability, a failed look-up or an absent record. A caller must therefore establish presence
// separately; kFits does not prove it.
StoredSizeVerdict SimplePipeline::storedSizeVerdict(const base::Context& ctx, const std::string& hash,
                                                    int64_t plainSize, bool mayCompress) {
  if (repairer == nullptr) return StoredSizeVerdict::kFits;
  auto size = repairer->StoredSize(ctx, hash);
  if (!size.ok() || !size->has_value()) return StoredSizeVerdict::kFits;
  return CheckStoredSize(**size, plainSize, encoder->encrypted(), mayCompress);
}

// Replaces a present record when its size is implausible for the blob and also differs from that
// of the freshly encoded record. An ok status with replaced left false means that nothing was
// written, so callers count uploaded bytes by the flag and not by the status.
base::Status SimplePipeline::storeDamagedAgain(const base::Context& ctx, const scanEntry& file, const std::string& hash,
                                               int64_t plainSize, bool mayCompress, base::ByteView record,
                                               bool* replaced) {
  *replaced = false;
  if (repairer == nullptr) return base::OkStatus();
  auto size = repairer->StoredSize(ctx, hash);
  if (!size.ok() || !size->has_value()) return base::OkStatus();
  const int64_t stored = **size;
  // Either test is enough to keep the stored record. The first accepts a record as long as the new
  // one without asking CheckStoredSize; the second accepts one of another length that is still
  // plausible for this plaintext.
  if (stored == static_cast<int64_t>(record.size()) ||
      CheckStoredSize(stored, plainSize, encoder->encrypted(), mayCompress) == StoredSizeVerdict::kFits) {
    return base::OkStatus();
  }
  base::Log().Warn("OMBREL stored blob damaged, storing it again from the source",
                   {{"source_id", cfg.SourceID},
                    {"repo", cfg.RepoRoot},
                    {"file", file.relPath},
                    {"hash", hash.substr(0, 16)},
                    {"stored_size", stored},
                    {"expected_size", static_cast<int64_t>(record.size())},
                    {"session_id", cfg.SessionID}});
  // The flag is set only after Replace has succeeded, so a failed replacement is not counted as an
  // upload.
  if (auto st = repairer->Replace(ctx, hash, record); !st.ok()) return st;
  *replaced = true;
  return base::OkStatus();
}

// False means that the file must be read again, either because the record is absent or because its
// size does not fit. An error is returned only for a refused access, which reading the source
// again would not cure.
base::Result<bool> SimplePipeline::singleBlobFits(const base::Context& ctx, const std::string& hash, int64_t plainSize,
                                                  const scanEntry& file) {
  const bool mayCompress = blobMayCompress(file.absPath, plainSize, true, encoder->encrypted());
  // A store that tells sizes answers presence and size in one look-up (the
  // second run's cost per file). When it has no size to tell, or fails, the
  // presence check below decides and reports as it does for any store.
  if (repairer != nullptr) {
    if (auto size = repairer->StoredSize(ctx, hash); size.ok() && size->has_value()) {
      return CheckStoredSize(**size, plainSize, encoder->encrypted(), mayCompress) == StoredSizeVerdict::kFits;
    }
  }
  // One presence check, without the tables of a batch. As for a batch, a
  // refused access is an error and another failure counts as absent.
  auto present = store->Exists(ctx, hash);
  if (!present.ok() && base::Is(present.error(), ErrBlobStorePermissionDenied)) {
    return base::Errorf("blob exists check for %s: %w", file.relPath, present.error());
  }
  if (!present.ok() || !*present) return false;
  // A record whose size does not fit its blob is read again from the
  // source (checkAndUploadBlob stores it again).
  return storedSizeVerdict(ctx, hash, plainSize, mayCompress) == StoredSizeVerdict::kFits;
}

// Has three outcomes: an error, an empty optional when a blob is missing or unfit, or the finished
// entry. It does not compare the file with the baseline; callers do that first, by scan facts or
// by an equal content hash.
base::Result<std::optional<FileEntry>> SimplePipeline::tryUnchangedEntry(const base::Context& ctx,
                                                                         const std::string& hash, const FileEntry& base,
                                                                         const scanEntry& file) {
  // An entry without chunks is one blob stored under the content hash itself; otherwise the data
  // lies under the chunk hashes, and those are what must be present.
  if (base.Chunks.empty()) {
    auto present = singleBlobFits(ctx, hash, base.Size, file);
    if (!present.ok()) return present.error();
    if (!*present) return std::optional<FileEntry>();
  } else {
    std::vector<std::string> hashes;
    hashes.reserve(base.Chunks.size());
    for (const auto& c : base.Chunks) hashes.push_back(c.Hash);
    auto present = encoder->blobsExist(ctx, hashes);
    if (!present.ok()) return present.error();
    for (const auto& [h, ok] : *present) {
      if (!ok) return std::optional<FileEntry>();
    }
    // This loop has to follow the presence check, because storedSizeVerdict counts an absent chunk
    // as fitting. The false argument marks these as chunks, which may be compressed even in an
    // unencrypted repository.
    for (const auto& c : base.Chunks) {
      if (storedSizeVerdict(ctx, c.Hash, c.Size, blobMayCompress(file.absPath, c.Size, false, encoder->encrypted())) !=
          StoredSizeVerdict::kFits) {
        return std::optional<FileEntry>();
      }
    }
  }
  return reusedEntry(file, hash, base);
}

bool SimplePipeline::scanFactsMatch(const FileEntry& base, const scanEntry& file) const {
  // Times are compared as the recorded text, so another spelling of the same instant counts as a
  // change and costs a new read. An entry with an empty or one-character hash has no content to
  // reuse.
  if (base.Mtime != file.mtime || base.Size != file.size || base.ContentHash.size() < 2) return false;
  return olderThanBaseline(file);
}

// Decides reuse from the compact record without building a FileEntry. The cheap comparisons come
// first and the store is asked last. A store error also gives false, so the caller does not learn
// of it here.
bool SimplePipeline::reusePlainRecord(const base::Context& ctx, const CompactManifest& prev, size_t i,
                                      const scanEntry& file, std::string& hash) {
  // The checks of scanFactsMatch and tryUnchangedEntry on the record as it
  // is held (its hash is 64 digits).
  if (!prev.PlainRecord(i) || prev.FileSize(i) != file.size || !prev.MtimeIs(i, file.mtime) ||
      !olderThanBaseline(file)) {
    return false;
  }
  // This is written before the store is asked, so hash may have been overwritten even when the
  // result is false; it means a reusable blob only together with true.
  prev.ContentHashInto(i, hash);
  auto fits = singleBlobFits(ctx, hash, file.size, file);
  return fits.ok() && *fits;
}

bool SimplePipeline::olderThanBaseline(const scanEntry& file) const {
  // A modification time that is not older than the baseline's snapshot may
  // hide a rewrite within the same second, so such a file is hashed again.
  if (!baselineTime) return true;
  // The comparison is strict: with a baseline time of exactly Unix second 1000, a file modified at
  // 999 is older, and one modified at 1000 is not.
  if (file.mtimeUnix) return base::Time::FromUnix(*file.mtimeUnix).Before(*baselineTime);
  // The text form is parsed only when the scan gave no Unix time. A time that does not parse
  // counts as not older, which leads to hashing instead of reuse.
  auto mt = base::ParseRFC3339(file.mtime);
  return mt.ok() && mt->Before(*baselineTime);
}

// Offers the fast path on its own. A mismatch, a missing blob and a store error all give nullopt
// without a log line, whereas processFile fails the file on such an error.
std::optional<fileOutcome> SimplePipeline::reuseUnchanged(const base::Context& ctx, const FileEntry& base,
                                                          const scanEntry& file) {
  if (!scanFactsMatch(base, file)) return std::nullopt;
  auto hit = tryUnchangedEntry(ctx, base.ContentHash, base, file);
  if (!hit.ok() || !*hit) return std::nullopt;
  fileOutcome o;
  o.entry = std::move(**hit);
  return o;
}

fileOutcome SimplePipeline::processFile(const base::Context& ctx, const Baseline& baseline, const scanEntry& file) {
  const std::optional<FileEntry> found = baseline.Find(file.relPath);
  // This points into found, a local of this function, and the calls below receive the pointer;
  // found has to stay alive and unmodified until they return.
  const FileEntry* base = found ? &*found : nullptr;
  bool blobMissing = false;
  // Fast path: the scan facts match the baseline.
  if (base != nullptr && scanFactsMatch(*base, file)) {
    auto hit = tryUnchangedEntry(ctx, base->ContentHash, *base, file);
    // An error here fails the file instead of falling back to a read; a mere miss comes back as an
    // empty optional and goes on below.
    if (!hit.ok()) return failed(hit.error());
    if (*hit) {
      fileOutcome o;
      o.entry = std::move(**hit);
      return o;
    }
    // This point is also reached when a record is present with an unfit size, or when the
    // baseline's chunk sizes do not add up.
    base::Log().Warn("OMBREL blob missing in fast path, re-uploading", {{"source_id", cfg.SourceID},
                                                                        {"repo", cfg.RepoRoot},
                                                                        {"file", file.relPath},
                                                                        {"hash", base->ContentHash.substr(0, 16)},
                                                                        {"session_id", cfg.SessionID}});
    // Tells processFileStreaming that the baseline's blobs have just failed this check, so that it
    // does not repeat it after hashing.
    blobMissing = true;
  }
  // The scanned size picks the path: a smaller file becomes one blob, encoded before the store is
  // asked about it, and a file at or above the limit is cut into chunks.
  if (file.size < kSmallFileLimit) {
    auto blob = encoder->hashAndEncryptFile(ctx, file.absPath, file.size);
    if (!blob.ok()) {
      base::Log().Warn("OMBREL hash+encrypt failed", {{"source_id", cfg.SourceID},
                                                      {"repo", cfg.RepoRoot},
                                                      {"file", file.relPath},
                                                      {"error", blob.error()},
                                                      {"session_id", cfg.SessionID}});
      return failed(base::Errorf("hash+encrypt %s: %w", file.relPath, blob.error()));
    }
    return checkAndUploadBlob(ctx, file, base, std::move(*blob));
  }
  return processFileStreaming(ctx, file, base, blobMissing);
}

// Stores a small file as one blob unless its key is already present. The encoded record is needed
// even then, because storeDamagedAgain compares its length with the stored one and may write it.
fileOutcome SimplePipeline::checkAndUploadBlob(const base::Context& ctx, const scanEntry& file, const FileEntry* base,
                                               SingleBlob blob) {
  const std::string shortHash = blob.hash.substr(0, 16);
  const bool mayCompress = blobMayCompress(file.absPath, blob.size, true, encoder->encrypted());
  // The content equals the baseline although the fast path did not accept the file, for example
  // after its modification time alone changed. With the blob present, the entry takes new scan
  // facts and keeps the baseline's chunks.
  if (base != nullptr && base->ContentHash == blob.hash) {
    auto ex = store->Exists(ctx, blob.hash);
    if (ex.ok() && *ex) {
      bool replaced = false;
      if (auto st = storeDamagedAgain(ctx, file, blob.hash, blob.size, mayCompress, blob.stored, &replaced); !st.ok()) {
        return failed(base::Errorf("store damaged blob again %s: %w", file.relPath, st.error()));
      }
      fileOutcome o;
      FileEntry e = entryFor(file, blob.hash, blob.size, "unchanged");
      e.Chunks = base->Chunks;
      o.entry = std::move(e);
      // Uploaded bytes are counted as plaintext, not as the length of the encoded record.
      if (replaced) o.uploadedBytes = blob.size;
      return o;
    }
    // Absence and an undecided check both go on to the general path below, which asks again and
    // then puts the blob. Only a refused access ends the file here.
    if (ex.ok()) {
      base::Log().Warn("OMBREL blob missing for unchanged file, re-uploading", {{"source_id", cfg.SourceID},
                                                                                {"repo", cfg.RepoRoot},
                                                                                {"file", file.relPath},
                                                                                {"hash", shortHash},
                                                                                {"session_id", cfg.SessionID}});
    } else if (base::Is(ex.error(), ErrBlobStorePermissionDenied)) {
      return failed(base::Errorf("blob exists check for %s: %w", file.relPath, ex.error()));
    } else {
      base::Log().Warn("OMBREL blob exists check failed for unchanged file, re-uploading",
                       {{"source_id", cfg.SourceID},
                        {"repo", cfg.RepoRoot},
                        {"file", file.relPath},
                        {"hash", shortHash},
                        {"error", ex.error()},
                        {"session_id", cfg.SessionID}});
    }
  }
  fileOutcome o;
  std::string status = "new";
  if (base != nullptr) {
    // An equal hash gets here when the first check did not find the blob, so a file can be
    // "unchanged" and still have bytes uploaded.
    o.changed = base->ContentHash != blob.hash;
    status = o.changed ? "changed" : "unchanged";
  } else {
    o.isNew = true;
  }
  // This look-up goes by content, not by path: a new file with the same bytes as a stored one
  // finds its key and needs no put, yet its status remains "new".
  auto ex = store->Exists(ctx, blob.hash);
  if (ex.ok() && *ex) {
    bool replaced = false;
    if (auto st = storeDamagedAgain(ctx, file, blob.hash, blob.size, mayCompress, blob.stored, &replaced); !st.ok()) {
      return failed(base::Errorf("store damaged blob again %s: %w", file.relPath, st.error()));
    }
    o.entry = entryFor(file, blob.hash, blob.size, status);
    if (replaced) o.uploadedBytes = blob.size;
    return o;
  }
  if (!ex.ok()) {
    if (base::Is(ex.error(), ErrBlobStorePermissionDenied)) {
      return failed(base::Errorf("blob exists check for %s: %w", file.relPath, ex.error()));
    }
    base::Log().Warn("OMBREL exists check failed, will upload", {{"source_id", cfg.SourceID},
                                                                 {"repo", cfg.RepoRoot},
                                                                 {"file", file.relPath},
                                                                 {"hash", shortHash},
                                                                 {"error", ex.error()},
                                                                 {"session_id", cfg.SessionID}});
  }
  // After an undecided check the put settles the matter: it writes the record, succeeds without
  // writing if the key is present, or returns the error that fails the file.
  base::Status put = store->Put(ctx, blob.hash, blob.stored);
  if (!put.ok()) {
    base::Log().Warn("OMBREL store.Put failed", {{"source_id", cfg.SourceID},
                                                 {"repo", cfg.RepoRoot},
                                                 {"file", file.relPath},
                                                 {"hash", shortHash},
                                                 {"error", put},
                                                 {"session_id", cfg.SessionID}});
    return failed(base::Errorf("store.Put %s: %w", file.relPath, put.error()));
  }
  o.entry = entryFor(file, blob.hash, blob.size, status);
  o.uploadedBytes = blob.size;
  return o;
}

fileOutcome SimplePipeline::processFileStreaming(const base::Context& ctx, const scanEntry& file, const FileEntry* base,
                                                 bool blobMissing) {
  // With content-defined chunks and a work queue, hashing and storing happen in one pass.
  // Otherwise the file is hashed first and its chunks are uploaded afterwards.
  if (encoder->cdc() && work != nullptr) return processFileParallel(ctx, file, base);
  // Up to this limit the hashing pass is asked to keep the chunk bytes, which are then handed to
  // the upload; the limit bounds the memory held for one file.
  const bool keep = file.size <= kKeepChunkBytesLimit;
  auto hashed = encoder->cdc() ? encoder->hashFileCDC(ctx, file.absPath, file.size, keep)
                               : encoder->hashFileWithChunks(ctx, file.absPath, file.size, keep);
  if (!hashed.ok()) {
    base::Log().Warn("OMBREL hash streaming failed", {{"source_id", cfg.SourceID},
                                                      {"repo", cfg.RepoRoot},
                                                      {"file", file.relPath},
                                                      {"error", hashed.error()},
                                                      {"session_id", cfg.SessionID}});
    return failed(base::Errorf("hash streaming %s: %w", file.relPath, hashed.error()));
  }
  ChunkedFile& cf = *hashed;
  // The hash shows that the content is the baseline's although the scan facts did not settle it,
  // so its chunk list can be reused if the blobs are there. A miss goes on to the upload.
  if (base != nullptr && base->ContentHash == cf.fileHash && !blobMissing) {
    auto hit = tryUnchangedEntry(ctx, cf.fileHash, *base, file);
    if (!hit.ok()) return failed(hit.error());
    if (*hit) {
      fileOutcome o;
      o.entry = std::move(**hit);
      return o;
    }
  }
  fileOutcome o;
  std::string status = "new";
  if (base != nullptr) {
    o.changed = base->ContentHash != cf.fileHash;
    status = o.changed ? "changed" : "unchanged";
  } else {
    o.isNew = true;
  }
  // The baseline's chunks go along for comparison; a null pointer means that there is no earlier
  // version.
  auto [bytes, st] =
      encoder->uploadChangedChunks(ctx, file.absPath, cf.chunks, cf.chunkBytes, base ? &base->Chunks : nullptr);
  // The kept bytes can be as large as the file, so they are given up as soon as the upload has
  // ended, before its status is looked at.
  cf.chunkBytes.clear();
  cf.chunkBytes.shrink_to_fit();
  if (!st.ok()) {
    base::Log().Warn("OMBREL chunk upload failed", {{"source_id", cfg.SourceID},
                                                    {"repo", cfg.RepoRoot},
                                                    {"file", file.relPath},
                                                    {"error", st},
                                                    {"session_id", cfg.SessionID}});
    return failed(base::Errorf("chunk upload %s: %w", file.relPath, st.error()));
  }
  FileEntry e = entryFor(file, cf.fileHash, cf.size, status);
  e.Chunks = std::move(cf.chunks);
  o.entry = std::move(e);
  o.uploadedBytes = bytes;
  return o;
}

// One pass over a large file with content-defined chunks: this worker reads
// and cuts the file and keeps the whole-file hash; every chunk is hashed,
// encoded and stored as a task of the upload workers. Chunks the baseline
// names and the store holds are not stored again. The chunk list keeps the
// file's order whatever order the tasks end in.
fileOutcome SimplePipeline::processFileParallel(const base::Context& ctx, const scanEntry& file,
                                                const FileEntry* base) {
  // Baseline chunks in skip are present and fit; those in suspect are present with an unfit size.
  // A chunk in neither set is put. Both sets are complete before the first task starts and are
  // only read afterwards, so the tasks need no lock for them.
  std::unordered_set<std::string> skip, suspect;
  if (base != nullptr && !base->Chunks.empty()) {
    std::vector<std::string> hashes;
    hashes.reserve(base->Chunks.size());
    for (const auto& c : base->Chunks) hashes.push_back(c.Hash);
    auto present = encoder->blobsExist(ctx, hashes);
    if (!present.ok()) return failed(base::Errorf("chunk upload %s: %w", file.relPath, present.error()));
    for (const auto& [h, ok] : *present) {
      if (ok) skip.insert(h);
    }
    // A present chunk whose size does not fit is encoded again and, where
    // the record differs in size, stored in its place.
    for (const auto& c : base->Chunks) {
      // Absent chunks are passed over because their verdict would be kFits. The test also covers a
      // chunk the baseline names twice: the first round moves it to suspect, and the second no
      // longer finds it in skip.
      if (skip.count(c.Hash) != 0 &&
          storedSizeVerdict(ctx, c.Hash, c.Size, blobMayCompress(file.absPath, c.Size, false, encoder->encrypted())) !=
              StoredSizeVerdict::kFits) {
        skip.erase(c.Hash);
        suspect.insert(c.Hash);
      }
    }
  }
  if (encoder->encrypted()) {
    // The result is only checked, not kept: a failure to get the cipher ends the file here, before
    // it is opened and any chunk is queued.
    auto g = encoder->getGCM();
    if (!g.ok()) return failed(base::Errorf("chunk upload %s: gcm: %w", file.relPath, g.error()));
  }
  auto opened = encoder->open(ctx, file.absPath);
  if (!opened.ok()) {
    return failed(base::Errorf("hash streaming %s: %w", file.relPath, base::Error::Wrap("open", opened.error())));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{*opened};
  const int fd = *opened;
  const std::string& path = file.absPath;
  // Lives on this function's stack while the upload tasks refer to it, so the function must not
  // return while a task is pending.
  struct Shared {
    std::deque<ChunkRef> chunks;  // element addresses stay while it grows
    std::atomic<int> pending{0};
    std::atomic<int64_t> stored{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    base::Status err;  // the first task failure; guarded by mu
  } sh;
  const bool compressible = !isLikelyIncompressible(path);
  base::Bytes buf = getChunkBuf(kPoolBuf16M);
  base::Sha256Stream whole;
  base::Status readErr;
  {
    // The chunker works in buf, so it gets its own scope: it has to be gone before the buffer goes
    // back to the pool.
    Chunker chunker(cdcPolynomial, FdChunkerReader(fd, path), ChunkerParams{}, &buf);
    // Checked before each cut, so that a failed task stops the reading of a file whose entry
    // cannot be built any more.
    while (!sh.failed.load()) {
      if (ctx.Done()) {
        readErr = ctx.Err();
        break;
      }
      auto next = chunker.Next();
      if (!next.ok()) {
        readErr = base::Error::Wrap("chunk", next.error());
        break;
      }
      if (!next->has_value()) break;
      const base::ByteView data = (**next).data;
      whole.Update(data);
      const size_t index = sh.chunks.size();
      // The slot is taken here, in file order, with an empty hash that the task fills in later. If
      // chunk 2 ends before chunk 0, each still writes to its own place.
      ChunkRef* ref = &sh.chunks.emplace_back(ChunkRef{"", static_cast<int64_t>(data.size())});
      auto plain = std::make_shared<LargeBuffer>(data.size());
      plain->resize(data.size());
      // The task may run after the chunker has moved on, so it gets its own copy of the bytes
      // instead of the chunker's view.
      std::memcpy(plain->data(), data.data(), data.size());
      // Counted before the push; otherwise a quick task could lower the counter first, and the
      // wait below could see zero while work remains.
      sh.pending.fetch_add(1);
      // The loop's own variables are captured by value, since they are gone when the task runs;
      // the rest is captured by reference and kept alive by the wait below.
      work->PushTask(static_cast<int64_t>(plain->size()), [&, ref, plain, index] {
        // After a failure or cancellation a queued task does nothing but lower the counter. Its
        // hash then stays empty, which is why both conditions are checked before the entry is
        // built.
        if (!sh.failed.load() && !ctx.Done()) {
          ref->Hash = base::Sha256Hex(plain->view());
          if (skip.count(ref->Hash) == 0) {
            base::Status st;
            auto rec = encoder->encodeChunk(plain->view(), compressible);
            bool replaced = false;
            if (!rec.ok()) {
              st = base::Errorf("iv chunk %d: %w", index, rec.error());
            } else if (suspect.count(ref->Hash) != 0) {
              const bool mayCompress = blobMayCompress(path, ref->Size, false, encoder->encrypted());
              if (base::Status again =
                      storeDamagedAgain(ctx, file, ref->Hash, ref->Size, mayCompress, rec->view(), &replaced);
                  !again.ok()) {
                st = base::Errorf("put chunk %d: %w", index, again.error());
              } else if (replaced) {
                sh.stored.fetch_add(ref->Size);
              }
            } else if (base::Status put = store->Put(ctx, ref->Hash, rec->view()); !put.ok()) {
              st = base::Errorf("put chunk %d: %w", index, put.error());
            } else {
              // Counts the plaintext of each put that succeeded, including one that found the key
              // already present.
              sh.stored.fetch_add(ref->Size);
            }
            if (!st.ok()) {
              std::lock_guard<std::mutex> l(sh.mu);
              // Several tasks can fail at once; the first error is kept, and it is stored before
              // the flag that stops the loop is raised.
              if (sh.err.ok()) sh.err = st;
              sh.failed.store(true);
            }
          }
        }
        // This must stay the task's last step: once the counter reaches zero, the waiting function
        // may return and destroy what the task refers to.
        sh.pending.fetch_sub(1);
      });
    }
    // Every way out of the loop passes here, read errors and cancellation included, because queued
    // tasks still use the locals. Nothing is pushed after the loop, so zero is final.
    work->HelpUntil([&sh] { return sh.pending.load() == 0; });
  }
  putChunkBuf(std::move(buf));
  if (!readErr.ok()) {
    // A cancelled run is reported with the context's own error, not as a failure to read this
    // file.
    if (ctx.Done()) return failed(ctx.Err().error());
    return failed(base::Errorf("hash streaming %s: %w", file.relPath, readErr.error()));
  }
  // No lock is needed here, as all tasks have ended.
  if (!sh.err.ok()) return failed(base::Errorf("chunk upload %s: %w", file.relPath, sh.err.error()));
  // The cancellation may have come after the last cut, with tasks skipped and hashes left empty;
  // such a list must not reach an entry.
  if (ctx.Done()) return failed(ctx.Err().error());

  // At this point the loop has ended at the end of the file, so the hash covers every byte that
  // was cut into chunks.
  const std::string fileHash = whole.HexFinal();
  fileOutcome o;
  std::string status = "new";
  if (base != nullptr) {
    o.changed = base->ContentHash != fileHash;
    status = o.changed ? "changed" : "unchanged";
  } else {
    o.isNew = true;
  }
  // The size is what was read, not what was scanned: chunks of 16 MiB and 3 MiB give 19 MiB even
  // if the file grew after the scan.
  int64_t size = 0;
  for (const auto& c : sh.chunks) size += c.Size;
  FileEntry e = entryFor(file, fileHash, size, status);
  e.Chunks.assign(sh.chunks.begin(), sh.chunks.end());
  o.entry = std::move(e);
  o.uploadedBytes = sh.stored.load();
  return o;
}

}  // namespace ombrel::simple
