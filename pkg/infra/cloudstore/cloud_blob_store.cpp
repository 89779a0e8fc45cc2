// The cloud blob store record and the key helpers shared by its operations.
#include "pkg/infra/cloudstore/cloud_blob_store.h"

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/time.h"

namespace tarnel::cloudstore {

namespace {
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

base::Status CloudBlobStore::Close() { return backend_->Close(); }

std::string CloudBlobStore::manifestFolder(const std::string& cloudID) const {
  return prefix_ + ombrel::simple::ManifestDirKey(cloudID);
}

std::string CloudBlobStore::sourceRegistryFolder() const { return prefix_ + ombrel::simple::SourceRegistryDirKey(); }

bool isManifestObjectKey(std::string_view key) {
  if (endsWith(key, ".alive.json.zst")) return false;
  return endsWith(key, ".json.zst") || endsWith(key, ".json");
}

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

base::Result<base::Bytes> decompressIfZstd(base::Bytes data) {
  auto codec = ombrel::compress::SharedManifestZstd();
  if (!codec->IsCompressed(data)) return data;
  return codec->Decompress(data);
}

}  // namespace tarnel::cloudstore
