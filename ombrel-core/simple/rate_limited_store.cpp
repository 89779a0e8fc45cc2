/*
 * Wraps a blob store so that written content draws tokens from a shared limiter, while the other
 * operations are forwarded unchanged. Both kinds of put become a PutStream on the wrapped store
 * with a metering source, so the waiting happens inside that store's own reads. Without a limiter
 * the puts are forwarded directly.
 */
#include "ombrel-core/simple/rate_limited_store.h"

#include <algorithm>
#include <cstring>

#include "ombrel-core/ratelimit/limiter.h"

namespace ombrel::simple {

namespace {

// The bytes of one Put: tokens for all of them before the first is handed on.
class LimitedBytes : public ByteSource {
 public:
  // Borrows the context, the limiter and the data, so it must not outlive the put that creates it.
  LimitedBytes(const base::Context& ctx, ratelimit::Limiter& limiter, base::ByteView data)
      : ctx_(ctx), limiter_(limiter), data_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (!paid_) {
      BASE_RETURN_IF_ERROR(limiter_.WaitN(ctx_, static_cast<int64_t>(data_.size())));
      // Set only after the wait succeeds: a Read after a failed wait asks for the tokens again
      // instead of handing out unpaid bytes.
      paid_ = true;
    }
    size_t n = std::min(out.size(), data_.size() - pos_);
    // Empty data may come with a null pointer, which memcpy must not be given even for zero bytes.
    // The 0 returned then marks the end.
    if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const base::Context& ctx_;
  ratelimit::Limiter& limiter_;
  base::ByteView data_;
  size_t pos_ = 0;
  bool paid_ = false;
};

// A caller's reader: tokens for each piece read, up to the declared size (a
// piece beyond it fails the put anyway and is not paid for).
class LimitedReader : public ByteSource {
 public:
  LimitedReader(const base::Context& ctx, ratelimit::Limiter& limiter, ByteSource& reader, int64_t size)
      : ctx_(ctx), limiter_(limiter), reader_(reader), size_(size) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (ctx_.Done()) return ctx_.Err().error();
    // The piece is read before it is paid for, because its length is not known earlier.
    auto n = reader_.Read(out);
    if (!n.ok() || *n == 0) return n;
    const int64_t got = static_cast<int64_t>(*n);
    // Charges for the part of this piece that lies within the declared size. With size 10 and a
    // first piece of 11 bytes, 10 are paid; a further piece would find size_ - total_ at -1 and
    // pay 0.
    const int64_t paid = std::clamp<int64_t>(size_ - total_, 0, got);
    total_ += got;
    // If the wait fails, the piece already taken from the reader is lost to the caller, so the put
    // cannot be resumed with the same reader.
    BASE_RETURN_IF_ERROR(limiter_.WaitN(ctx_, paid));
    return n;
  }

 private:
  const base::Context& ctx_;
  ratelimit::Limiter& limiter_;
  ByteSource& reader_;
  const int64_t size_;
  int64_t total_ = 0;
};

}  // namespace

RateLimitedBlobStore::RateLimitedBlobStore(std::shared_ptr<SimpleBlobStore> inner,
                                           std::shared_ptr<ratelimit::Limiter> limiter)
    : inner_(std::move(inner)), limiter_(std::move(limiter)) {}

std::shared_ptr<RateLimitedBlobStore> NewRateLimitedBlobStore(std::shared_ptr<SimpleBlobStore> inner,
                                                              std::shared_ptr<ratelimit::Limiter> limiter) {
  return std::make_shared<RateLimitedBlobStore>(std::move(inner), std::move(limiter));
}

base::Status RateLimitedBlobStore::Close() { return inner_->Close(); }

base::Status RateLimitedBlobStore::Delete(const base::Context& ctx, const std::string& key) {
  return inner_->Delete(ctx, key);
}

base::Result<bool> RateLimitedBlobStore::Exists(const base::Context& ctx, const std::string& key) {
  return inner_->Exists(ctx, key);
}

base::Result<base::Bytes> RateLimitedBlobStore::Get(const base::Context& ctx, const std::string& key) {
  return inner_->Get(ctx, key);
}

base::Result<std::unique_ptr<BlobReader>> RateLimitedBlobStore::GetStream(const base::Context& ctx,
                                                                          const std::string& key) {
  return inner_->GetStream(ctx, key);
}

base::Result<std::vector<std::string>> RateLimitedBlobStore::List(const base::Context& ctx, const std::string& prefix) {
  return inner_->List(ctx, prefix);
}

base::Result<std::vector<BlobInfo>> RateLimitedBlobStore::ListWithModTime(const base::Context& ctx,
                                                                          const std::string& prefix) {
  return inner_->ListWithModTime(ctx, prefix);
}

base::Status RateLimitedBlobStore::Put(const base::Context& ctx, const std::string& key, base::ByteView data) {
  if (!limiter_) return inner_->Put(ctx, key, data);
  LimitedBytes src(ctx, *limiter_, data);
  // Going through PutStream rather than Put lets the wrapped store decide whether the bytes are
  // read at all, and so whether tokens are taken.
  return inner_->PutStream(ctx, key, src, static_cast<int64_t>(data.size()));
}

base::Status RateLimitedBlobStore::PutStream(const base::Context& ctx, const std::string& key, ByteSource& reader,
                                             int64_t size) {
  if (!limiter_) return inner_->PutStream(ctx, key, reader, size);
  LimitedReader src(ctx, *limiter_, reader, size);
  return inner_->PutStream(ctx, key, src, size);
}

}  // namespace ombrel::simple
