// A blob store that caps the rate at which record content is written to the
// store it wraps (the backup run's store shares the server's disk-write
// limiter; other jobs' stores write without a limit).
//
// Puts reach the wrapped store as PutStream with a reader that takes tokens
// from the limiter for the bytes it hands on, so a record already present
// costs no tokens and the wait happens while the wrapped store writes (for
// the local store: under its per-key lock, into its temporary file). A put
// takes tokens for the whole record before its first byte; a stream put
// takes them for each piece it reads and stops at the first read after the
// context ends, with the context's error. A cancelled wait fails the put with
// the context's error wrapped by the store ("write tmp blob stream: ...");
// tokens already taken are not given back. Reads, listings and deletes pass
// straight through, as do optional abilities (As<T> finds them on the
// wrapped store).
//
// Safe for concurrent use as far as the wrapped store is; the limiter is
// shared by every task that writes through it.
#pragma once

#include <memory>

#include "ombrel-core/simple/blob_store.h"

namespace ombrel::ratelimit {
class Limiter;
}

namespace ombrel::simple {

class RateLimitedBlobStore : public SimpleBlobStore {
 public:
  // A null limiter writes without a limit.
  RateLimitedBlobStore(std::shared_ptr<SimpleBlobStore> inner, std::shared_ptr<ratelimit::Limiter> limiter);

  base::Status Close() override;
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Result<bool> Exists(const base::Context& ctx, const std::string& key) override;
  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) override;
  base::Result<std::unique_ptr<BlobReader>> GetStream(const base::Context& ctx, const std::string& key) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx, const std::string& prefix) override;
  base::Result<std::vector<BlobInfo>> ListWithModTime(const base::Context& ctx, const std::string& prefix) override;
  base::Status Put(const base::Context& ctx, const std::string& key, base::ByteView data) override;
  base::Status PutStream(const base::Context& ctx, const std::string& key, ByteSource& reader, int64_t size) override;
  SimpleBlobStore* Unwrap() override { return inner_.get(); }

 private:
  const std::shared_ptr<SimpleBlobStore> inner_;
  const std::shared_ptr<ratelimit::Limiter> limiter_;
};

std::shared_ptr<RateLimitedBlobStore> NewRateLimitedBlobStore(std::shared_ptr<SimpleBlobStore> inner,
                                                              std::shared_ptr<ratelimit::Limiter> limiter);

}  // namespace ombrel::simple
