// The cloud blob store record, its keys and the blob operations.
#include "pkg/infra/cloudstore/cloud_blob_store.h"

#include <algorithm>
#include <cstring>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/ratelimit/limiter.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/time.h"
#include "pkg/infra/cloud/s3.h"
#include "pkg/infra/cloudstore/backend_errors.h"
#include "pkg/infra/cloudstore/cloud_store_internal.h"

namespace tarnel::cloudstore {

namespace {

using internal::endsWith;

// Only exactly two lowercase hex digits pass: "a3" does, while "A3", "a" and "a3f" do not.
// listBlobs uses the answer to choose between listing one shard folder and listing all of them.
bool isShardName(std::string_view s) {
  if (s.size() != 2) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A reader over a copy of a whole object.
class BytesReader : public ombrel::simple::BlobReader {
 public:
  explicit BytesReader(base::Bytes data) : data_(std::move(data)) {}
  // Hands out the smaller of the buffer size and what is left. Ten bytes read through a buffer of
  // four come as 4, 4, 2 and then 0, so the end is a zero count and not an error.
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (closed_) return base::Error("read of a closed blob stream");
    size_t n = std::min(out.size(), data_.size() - pos_);
    // An empty object or an empty buffer may have a null pointer, which memcpy must not be given
    // even for zero bytes.
    if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Sets a flag and nothing more, so closing twice succeeds. The bytes stay in memory until the
  // reader is destroyed.
  base::Status Close() override {
    closed_ = true;
    return base::OkStatus();
  }

 private:
  base::Bytes data_;
  // Stays at or below data_.size(), which keeps the unsigned subtraction in Read from wrapping.
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

// --- Keys ---

std::string GCGenerationKey() { return ombrel::simple::MetaKeyPrefix() + "gc-generation.json"; }

std::string CloudBlobStore::gcGenerationKey() const { return prefix_ + GCGenerationKey(); }

// Seconds 1700000000 and device "dev1" give "1700000000_dev1.json.zst". The time is part of the
// name, so manifestKeyTime can tell it without fetching the object.
std::string manifestObjectName(int64_t unixSeconds, const std::string& deviceID) {
  return base::Format("%d_%s.json.zst", unixSeconds, deviceID);
}

std::string CloudBlobStore::blobKey(const std::string& hash) const { return prefix_ + ombrel::simple::BlobKey(hash); }

std::string CloudBlobStore::manifestFolder(const std::string& cloudID) const {
  return prefix_ + ombrel::simple::ManifestDirKey(cloudID);
}

std::string CloudBlobStore::trashFolder(const std::string& cloudID) const {
  return prefix_ + ombrel::simple::MetaKeyPrefix() + "trash/" + cloudID + "/";
}

std::string CloudBlobStore::manifestKey(const std::string& cloudID, int64_t unixSeconds,
                                        const std::string& deviceID) const {
  return prefix_ + ombrel::simple::ManifestDirKey(cloudID) + manifestObjectName(unixSeconds, deviceID);
}

// Lies in the same folder as the manifests and differs from manifestKey only in its suffix, so a
// listing of that folder returns both kinds and isManifestObjectKey has to separate them.
std::string CloudBlobStore::aliveKey(const std::string& cloudID, int64_t unixSeconds,
                                     const std::string& deviceID) const {
  return prefix_ + ombrel::simple::ManifestDirKey(cloudID) +
         base::Format("%d_%s.alive.json.zst", unixSeconds, deviceID);
}

std::string CloudBlobStore::sourceAliveFolder() const { return prefix_ + ombrel::simple::MetaKeyPrefix() + "alive/"; }

// The id goes in unchanged, so "a/b" puts the object one folder deeper, at alive/a/b.json.zst.
// Compare sourceRegistryKey, which flattens it.
std::string CloudBlobStore::sourceAliveKey(const std::string& cloudID) const {
  return sourceAliveFolder() + cloudID + ".json.zst";
}

std::string CloudBlobStore::aliveSummaryKey() const {
  return prefix_ + ombrel::simple::MetaKeyPrefix() + "alive-summary.json.zst";
}

std::string CloudBlobStore::aliveCacheKey() const {
  return prefix_ + ombrel::simple::MetaKeyPrefix() + "alive-cache.json.zst";
}

std::string CloudBlobStore::sourceRegistryFolder() const { return prefix_ + ombrel::simple::SourceRegistryDirKey(); }

// Slashes become underscores so that each record sits directly in the registry folder: "a/b" is
// stored as "a_b.json.zst".
std::string CloudBlobStore::sourceRegistryKey(const std::string& cloudID) const {
  std::string flat = cloudID;
  std::replace(flat.begin(), flat.end(), '/', '_');
  return sourceRegistryFolder() + flat + ".json.zst";
}

// --- Blobs ---

base::Status CloudBlobStore::Close() { return backend_->Close(); }

// A malformed hash is refused before a key is built from it. An answer of false is a success; only
// a failed query becomes an error.
base::Result<bool> CloudBlobStore::Exists(const base::Context& ctx, const std::string& hash) {
  if (!ombrel::simple::IsValidBlobHash(hash)) return ombrel::simple::ErrInvalidBlobHash;
  auto found = backend_->Exists(ctx, blobKey(hash));
  if (!found.ok()) return ClassifyBackendError("exists", hash, found.error()).error();
  return *found;
}

// The shared last step of Put and PutStream. It does not check the hash, so callers must have done
// so; op only labels the error.
base::Status CloudBlobStore::putBlob(const base::Context& ctx, const std::string& hash, base::ByteView data,
                                     const char* op) {
  // Without a limiter uploads are not throttled. With one, the whole blob is charged before the
  // first byte is sent, and a failed wait means the backend is not called.
  if (uploadLimiter_) {
    if (auto st = uploadLimiter_->WaitN(ctx, static_cast<int64_t>(data.size())); !st.ok()) {
      return base::Error::Wrap("upload rate limit", st.error());
    }
  }
  return ClassifyBackendError(op, hash, backend_->Put(ctx, blobKey(hash), data));
}

// The check covers the form of the hash alone, since the validator never sees the data. The caller
// must pass the hash that belongs to these bytes.
base::Status CloudBlobStore::Put(const base::Context& ctx, const std::string& hash, base::ByteView data) {
  if (!ombrel::simple::IsValidBlobHash(hash)) return ombrel::simple::ErrInvalidBlobHash;
  return putBlob(ctx, hash, data, "put");
}

base::Status CloudBlobStore::PutStream(const base::Context& ctx, const std::string& hash,
                                       ombrel::simple::ByteSource& reader, int64_t size) {
  if (!ombrel::simple::IsValidBlobHash(hash)) return ombrel::simple::ErrInvalidBlobHash;
  // Must come before the casts below: -1 as size_t would be an enormous loop bound.
  if (size < 0) return base::Errorf("read blob stream: invalid declared size %d", size);
  // The whole record in memory: exactly the declared bytes, then the end.
  // The buffer grows with what arrives, never by the declared size alone.
  constexpr size_t kStep = size_t{1} << 20;
  base::Bytes data;
  size_t total = 0;
  while (total < static_cast<size_t>(size)) {
    const size_t want = std::min(kStep, static_cast<size_t>(size) - total);
    // Makes room for a full step, which the read may fill only in part. The resize after the read
    // cuts the buffer back to what arrived: if 300 bytes come of 1 MiB wanted, data holds 300 and
    // the next read starts at offset 300.
    data.resize(total + want);
    auto n = reader.Read(std::span<uint8_t>(data.data() + total, want));
    if (!n.ok()) return n.error();
    // Zero bytes means the source has ended. Without this exit a source that is too short would
    // keep the loop running forever.
    if (*n == 0) return base::Errorf("read blob stream: reader ended after %d bytes, declared %d", total, size);
    total += *n;
    data.resize(total);
  }
  // One more byte is asked for to tell an exact end from a surplus. For a declared size of 0 the
  // loop is skipped and this is the only read.
  uint8_t one[1];
  auto n = reader.Read(one);
  if (!n.ok()) return n.error();
  if (*n > 0) return base::Errorf("read blob stream: reader produced more than declared %d bytes", size);
  // Nothing has been sent before this point, so a read error or a wrong length leaves the stored
  // object untouched.
  return putBlob(ctx, hash, data, "put-stream");
}

base::Result<base::Bytes> CloudBlobStore::Get(const base::Context& ctx, const std::string& hash) {
  if (!ombrel::simple::IsValidBlobHash(hash)) return ombrel::simple::ErrInvalidBlobHash;
  auto data = backend_->Get(ctx, blobKey(hash));
  if (!data.ok()) return ClassifyBackendError("get", hash, data.error()).error();
  return data;
}

// The object is fetched whole before a reader exists, so backend failures show up here and not in
// Read. The reader takes over the bytes, and memory use is the size of the object.
base::Result<std::unique_ptr<ombrel::simple::BlobReader>> CloudBlobStore::GetStream(const base::Context& ctx,
                                                                                    const std::string& hash) {
  if (!ombrel::simple::IsValidBlobHash(hash)) return ombrel::simple::ErrInvalidBlobHash;
  auto data = backend_->Get(ctx, blobKey(hash));
  if (!data.ok()) return ClassifyBackendError("open", hash, data.error()).error();
  return std::unique_ptr<ombrel::simple::BlobReader>(std::make_unique<BytesReader>(std::move(*data)));
}

base::Status CloudBlobStore::Delete(const base::Context& ctx, const std::string& hash) {
  if (!ombrel::simple::IsValidBlobHash(hash)) return ombrel::simple::ErrInvalidBlobHash;
  base::Status st = backend_->Delete(ctx, blobKey(hash));
  if (st.ok()) return st;
  // The Object Lock refusal goes back as the sentinel itself, so that the
  // orphan deletion recognises it.
  if (base::Is(st.error(), cloud::ErrObjectLocked)) return cloud::ErrObjectLocked;
  base::Status classified = ClassifyBackendError("delete", hash, st);
  // A blob that is already gone counts as deleted, so repeating a deletion succeeds.
  if (base::Is(classified, ombrel::simple::ErrBlobNotFound)) return base::OkStatus();
  return classified;
}

// Copes with backends that list everything below a folder and with those that return subfolders as
// entries ending in "/". It descends one level at most. If one listing fails the whole call fails,
// so a partial result is never taken for a complete one.
base::Result<std::vector<cloud::ObjectInfo>> CloudBlobStore::listDescending(const base::Context& ctx,
                                                                            const std::string& folder) {
  auto listed = backend_->List(ctx, folder);
  if (!listed.ok()) return listed.error();
  std::vector<cloud::ObjectInfo> out;
  std::vector<std::string> subfolders;
  for (auto& o : *listed) {
    if (endsWith(o.Key, "/")) {
      // A folder entry directly below the listed folder: list it in turn.
      std::string_view rest = o.Key;
      if (rest.substr(0, folder.size()) == folder) rest.remove_prefix(folder.size());
      // Accepts a single path element: below "p/", the entry "p/ab/" leaves "ab/" and is kept,
      // while "p/ab/cd/" is not. The size test also drops the listed folder itself: its rest is
      // empty, and both sides of the slash comparison would then be npos and match. "./" and "../"
      // would lead back to this folder or above it.
      if (rest.size() > 1 && rest.find('/') == rest.size() - 1 && rest != "../" && rest != "./") {
        subfolders.push_back(o.Key);
      }
      continue;
    }
    out.push_back(std::move(o));
  }
  // Since out grows as subfolders are read, the check below also skips a subfolder entry that
  // appears twice, once its objects are in.
  for (const auto& sub : subfolders) {
    // A backend that lists folder entries beside the objects below them
    // has listed this folder already.
    if (std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.Key.compare(0, sub.size(), sub) == 0; })) {
      continue;
    }
    auto inner = backend_->List(ctx, sub);
    if (!inner.ok()) return inner.error();
    for (auto& o : *inner) {
      if (!endsWith(o.Key, "/")) out.push_back(std::move(o));
    }
  }
  return out;
}

base::Result<std::vector<ombrel::simple::BlobInfo>> CloudBlobStore::listBlobs(const base::Context& ctx,
                                                                              const std::string& shard) {
  const std::string blobFolder = prefix_ + ombrel::simple::BlobKeyPrefix();
  // A whole shard is listed directly; a shorter (or odd) filter lists every
  // shard and keeps those that begin with it.
  const std::string folder = isShardName(shard) ? blobFolder + shard + "/" : blobFolder;
  auto listed = listDescending(ctx, folder);
  if (!listed.ok()) return listed.error();
  std::vector<ombrel::simple::BlobInfo> out;
  for (const auto& o : *listed) {
    std::string_view rel = o.Key;
    // For a key ending in "ab/abcd.qz" this leaves the shard "ab" and the name "abcd.qz". A key
    // without a slash after the blob folder lies in no shard and is skipped.
    if (rel.substr(0, blobFolder.size()) == blobFolder) rel.remove_prefix(blobFolder.size());
    size_t slash = rel.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view dir = rel.substr(0, slash);
    std::string_view name = rel.substr(slash + 1);
    // The suffix has to go before the validity test, because callers work with the bare hash.
    if (endsWith(name, ".qz")) name.remove_suffix(3);
    // Only valid hashes at their own shard are blobs: a collection deletes
    // by this listing.
    if (!ombrel::simple::IsValidBlobHash(name) || name.substr(0, 2) != dir) continue;
    // Matters when all shards were listed: filter "a" keeps "a3..." and drops "b3...". An empty
    // filter keeps everything.
    if (name.compare(0, shard.size(), shard) != 0) continue;
    out.push_back({std::string(name), o.LastModified, o.Size});
  }
  // Gives callers hash order whatever order the backend lists in.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Hash < b.Hash; });
  return out;
}

base::Result<std::vector<std::string>> CloudBlobStore::List(const base::Context& ctx, const std::string& shard) {
  auto infos = listBlobs(ctx, shard);
  if (!infos.ok()) return infos.error();
  std::vector<std::string> out;
  out.reserve(infos->size());
  for (auto& i : *infos) out.push_back(std::move(i.Hash));
  return out;
}

base::Result<std::vector<ombrel::simple::BlobInfo>> CloudBlobStore::ListWithModTime(const base::Context& ctx,
                                                                                    const std::string& shard) {
  return listBlobs(ctx, shard);
}

// --- Shared helpers of the metadata operations ---

bool isManifestObjectKey(std::string_view key) {
  // Has to come first, because ".alive.json.zst" also ends in ".json.zst" and would pass the next
  // test.
  if (endsWith(key, ".alive.json.zst")) return false;
  return endsWith(key, ".json.zst") || endsWith(key, ".json");
}

// Takes a full key or a bare name. The output is written only on success, so after false the
// caller's value is unchanged.
bool manifestKeyTime(std::string_view key, int64_t* seconds) {
  size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  // The engine's reading of a manifest name; its text form goes back to
  // seconds.
  auto text = ombrel::simple::ParseManifestFilenameTimestamp(name);
  if (!text.ok()) return false;
  auto t = base::ParseRFC3339(*text);
  if (!t.ok()) return false;
  *seconds = t->Unix();
  return true;
}

// Data that does not look compressed goes back as it is, so plain and compressed objects can be
// read through the same call. Compressed data that cannot be unpacked gives the codec's error.
base::Result<base::Bytes> decompressIfZstd(base::Bytes data) {
  auto codec = ombrel::compress::SharedManifestZstd();
  if (!codec->IsCompressed(data)) return data;
  return codec->Decompress(data);
}

}  // namespace tarnel::cloudstore
