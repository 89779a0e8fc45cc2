// The per-file decision: reuse the baseline entry, or hash the file and
// store what is missing.
#include "ombrel-core/simple/pipeline.h"
#include "pkg/base/log.h"

namespace ombrel::simple {

namespace {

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

fileOutcome failed(base::Error err) {
  fileOutcome o;
  o.err = std::move(err);
  return o;
}

}  // namespace

base::Result<std::optional<FileEntry>> SimplePipeline::tryUnchangedEntry(const base::Context& ctx,
                                                                         const std::string& hash, const FileEntry& base,
                                                                         const scanEntry& file) {
  std::vector<std::string> hashes;
  if (!base.Chunks.empty()) {
    for (const auto& c : base.Chunks) hashes.push_back(c.Hash);
  } else {
    hashes.push_back(hash);
  }
  auto present = encoder->blobsExist(ctx, hashes);
  if (!present.ok()) return present.error();
  for (const auto& [h, ok] : *present) {
    if (!ok) return std::optional<FileEntry>();
  }
  FileEntry e = entryFor(file, hash, file.size, "unchanged");
  e.Chunks = base.Chunks;
  if (!e.Chunks.empty()) {
    // Chunk sizes come from the previous manifest; a list whose sum does
    // not fit is no baseline to reuse (the file is read again).
    int64_t sum = 0;
    for (const auto& c : e.Chunks) {
      if (c.Size < 0 || __builtin_add_overflow(sum, c.Size, &sum)) return std::optional<FileEntry>();
    }
    e.Size = sum;
  }
  return std::optional<FileEntry>(std::move(e));
}

fileOutcome SimplePipeline::processFile(const base::Context& ctx, const FileMap& baseline, const scanEntry& file) {
  const auto it = baseline.find(file.relPath);
  const FileEntry* base = it == baseline.end() ? nullptr : &it->second;
  bool blobMissing = false;
  // Fast path: the scan facts match the baseline. A modification time that
  // is not older than the baseline's snapshot may hide a rewrite within the
  // same second, so such a file is hashed again.
  bool trustMtime = true;
  if (base != nullptr && baselineTime) {
    auto mt = base::ParseRFC3339(file.mtime);
    trustMtime = mt.ok() && mt->Before(*baselineTime);
  }
  if (base != nullptr && trustMtime && base->Mtime == file.mtime && base->Size == file.size &&
      base->ContentHash.size() >= 2) {
    auto hit = tryUnchangedEntry(ctx, base->ContentHash, *base, file);
    if (!hit.ok()) return failed(hit.error());
    if (*hit) {
      fileOutcome o;
      o.entry = std::move(**hit);
      return o;
    }
    base::Log().Warn("OMBREL blob missing in fast path, re-uploading", {{"source_id", cfg.SourceID},
                                                                        {"repo", cfg.RepoRoot},
                                                                        {"file", file.relPath},
                                                                        {"hash", base->ContentHash.substr(0, 16)},
                                                                        {"session_id", cfg.SessionID}});
    blobMissing = true;
  }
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

fileOutcome SimplePipeline::checkAndUploadBlob(const base::Context& ctx, const scanEntry& file, const FileEntry* base,
                                               SingleBlob blob) {
  const std::string shortHash = blob.hash.substr(0, 16);
  if (base != nullptr && base->ContentHash == blob.hash) {
    auto ex = store->Exists(ctx, blob.hash);
    if (ex.ok() && *ex) {
      fileOutcome o;
      FileEntry e = entryFor(file, blob.hash, blob.size, "unchanged");
      e.Chunks = base->Chunks;
      o.entry = std::move(e);
      return o;
    }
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
    o.changed = base->ContentHash != blob.hash;
    status = o.changed ? "changed" : "unchanged";
  } else {
    o.isNew = true;
  }
  auto ex = store->Exists(ctx, blob.hash);
  if (ex.ok() && *ex) {
    o.entry = entryFor(file, blob.hash, blob.size, status);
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
  auto [bytes, st] =
      encoder->uploadChangedChunks(ctx, file.absPath, cf.chunks, cf.chunkBytes, base ? &base->Chunks : nullptr);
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

}  // namespace ombrel::simple
