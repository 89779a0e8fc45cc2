// Reading the blobs of a restore from a local repository.
#include "pkg/infra/services/restore_blobs.h"

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/blob_limits.h"
#include "ombrel-core/simple/blob_store.h"
#include "pkg/base/format.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::services {

namespace {

// ReadBlob checks the name and the repository kind, reads the file, fetches a key if the bytes
// need one, and leaves decoding to the engine. It keeps no state between reads but the key store.
class localBlobSource final : public RestoreBlobSource {
 public:
  explicit localBlobSource(std::shared_ptr<vault::KeyStore> keys) : keys_(std::move(keys)) {}

  base::Result<base::Bytes> ReadBlob(const base::Context& ctx, const std::string&, const std::string& repo,
                                     const std::string& hash) override {
    // Must come first: the name goes into a path and into substr below, so just 64 hexadecimal
    // digits may pass.
    if (!ombrel::simple::IsValidBlobHash(hash)) return ombrel::simple::ErrInvalidBlobHash;
    if (repository::IsRemoteRepoPath(repo))
      return base::Errorf("remote repository %s is not readable by restore", repo);
    // The size limit bounds what an oversized file can make the reader load.
    auto stored = ombrel::fsutil::ReadFile(repo + "/qz/" + hash.substr(0, 2) + "/" + hash + ".qz",
                                           ombrel::simple::kMaxBlobRecordSize);
    if (!stored.ok()) return base::Errorf("blob %s not found in repo %s", hash, repo);
    base::SecretBytes key;
    // The stored bytes decide whether a key is needed. A plain blob skips this block, so it is
    // read without a key store and goes to the decoder with an empty key.
    if (ombrel::simple::IsBlobRecord(*stored)) {
      if (!keys_ || !keys_->HasKey(ctx, repo)) {
        return base::Errorf("encrypted data %s requires encryption key but none available for repo %s", hash, repo);
      }
      auto k = keys_->LoadKey(ctx, repo);
      if (!k.ok()) return base::Errorf("load repo key for %s: %w", repo, k.error());
      key = std::move(*k);
    }
    return ombrel::simple::DecodeStoredBlob(*stored, key.view(), hash);
  }
  // Local reads hold nothing past a task.
  void Release(const std::string&) override {}

 private:
  std::shared_ptr<vault::KeyStore> keys_;
};

}  // namespace

std::shared_ptr<RestoreBlobSource> NewRestoreBlobSource(std::shared_ptr<vault::KeyStore> keyStore) {
  return std::make_shared<localBlobSource>(std::move(keyStore));
}

}  // namespace tarnel::services
