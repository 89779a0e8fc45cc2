// Rabin fingerprint chunker and the pipeline's one-pass file hash.
#include "ombrel-core/simple/chunker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/cdc_polynomial.h"
#include "pkg/base/format.h"
#include "pkg/base/sha256.h"

namespace ombrel::simple {

namespace {

constexpr int kPolDegree = 53;

// x * 2^k mod pol, polynomials over GF(2) as bit masks.
uint64_t PolMod(uint64_t x, uint64_t pol) {
  int dp = PolDeg(pol);
  while (true) {
    int dx = PolDeg(x);
    if (dx < dp) return x;
    x ^= pol << (dx - dp);
  }
}

}  // namespace

Chunker::Chunker(uint64_t pol, ChunkerReader reader, ChunkerParams params, base::Bytes* buffer)
    : pol_(pol), polOK_(PolDeg(pol) == kPolDegree), reader_(std::move(reader)), params_(params), buf_(buffer) {
  if (params_.minSize < kCDCWindowSize) params_.minSize = kCDCWindowSize;
  if (params_.maxSize < params_.minSize) params_.maxSize = params_.minSize;
  if (!buf_ || buf_->size() < params_.maxSize) {
    own_.resize(params_.maxSize);
    buf_ = &own_;
  }
  if (!polOK_) return;
  // modTable[h] clears the 8 bits above the degree that one byte append
  // pushes out and adds their remainder: ((h << 53) mod pol) | (h << 53).
  for (uint64_t h = 0; h < 256; ++h) {
    modTable_[h] = PolMod(h << kPolDegree, pol_) | (h << kPolDegree);
  }
  // outTable[b] is the contribution of byte b after it has travelled through
  // the whole window: b * x^(8*(window-1)) mod pol.
  for (uint64_t b = 0; b < 256; ++b) {
    uint64_t d = PolMod(b, pol_);
    for (size_t i = 0; i + 1 < kCDCWindowSize; ++i) {
      d = (d << 8);
      d ^= modTable_[d >> kPolDegree];
    }
    outTable_[b] = d;
  }
}

base::Status Chunker::Fill() {
  // Move the unconsumed tail to the front so that a whole chunk (at most
  // maxSize bytes) is always contiguous, then read until full or EOF.
  if (bpos_ > 0) {
    std::memmove(buf_->data(), buf_->data() + bpos_, bmax_ - bpos_);
    bmax_ -= bpos_;
    bpos_ = 0;
  }
  size_t cap = params_.maxSize;
  while (!eof_ && bmax_ < cap) {
    auto n = reader_(buf_->data() + bmax_, cap - bmax_);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      eof_ = true;
      break;
    }
    bmax_ += *n;
  }
  return base::OkStatus();
}

base::Result<std::optional<Chunk>> Chunker::Next() {
  if (!polOK_) {
    return base::Errorf("invalid chunker polynomial %d: degree %d, want %d", pol_, PolDeg(pol_), kPolDegree);
  }
  if (bmax_ - bpos_ < params_.maxSize && !eof_) {
    BASE_RETURN_IF_ERROR(Fill());
  }
  size_t avail = bmax_ - bpos_;
  if (avail == 0) return std::optional<Chunk>();

  const uint8_t* p = buf_->data() + bpos_;
  size_t limit = std::min(avail, params_.maxSize);
  size_t cut = limit;
  if (limit > params_.minSize) {
    // The fingerprint restarts at every chunk; no boundary can fall before
    // minSize, so only the last window before it needs to be rolled in.
    uint8_t window[kCDCWindowSize] = {0};
    size_t wpos = 0;
    uint64_t digest = 0;
    const uint64_t mask = params_.mask;
    size_t i = params_.minSize - kCDCWindowSize;
    for (; i < params_.minSize; ++i) {
      uint8_t b = p[i];
      digest ^= outTable_[window[wpos]];
      window[wpos] = b;
      wpos = (wpos + 1) & (kCDCWindowSize - 1);
      digest = (digest << 8) | b;
      digest ^= modTable_[digest >> kPolDegree];
    }
    cut = limit;
    if ((digest & mask) == 0) {
      cut = params_.minSize;
    } else {
      for (; i < limit; ++i) {
        uint8_t b = p[i];
        digest ^= outTable_[window[wpos]];
        window[wpos] = b;
        wpos = (wpos + 1) & (kCDCWindowSize - 1);
        digest = (digest << 8) | b;
        digest ^= modTable_[digest >> kPolDegree];
        if ((digest & mask) == 0) {
          cut = i + 1;
          break;
        }
      }
    }
  }
  Chunk c;
  c.offset = offset_;
  c.data = base::ByteView(p, cut);
  bpos_ += cut;
  offset_ += cut;
  return std::optional<Chunk>(c);
}

base::Result<CDCFileResult> hashFileWithCDC(const base::Context& ctx, const std::string& absPath, int64_t /*size*/,
                                            bool keepChunkBytes, uint64_t polynomial, const CDCFileOptions& options) {
  int fd = -1;
  if (options.open) {
    auto r = options.open(absPath);
    if (!r.ok()) return base::Error::Wrap("open", r.error());
    fd = *r;
  } else {
    fd = ::open(absPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error::Wrap("open", fsutil::PathError("open", absPath, errno));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  ChunkerReader reader = [fd, &absPath](uint8_t* buf, size_t n) -> base::Result<size_t> {
    while (true) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      return fsutil::PathError("read", absPath, errno);
    }
  };
  Chunker chunker(polynomial, std::move(reader), options.params, options.buffer);
  base::Sha256Stream whole;
  CDCFileResult out;
  bool keeping = keepChunkBytes;
  int64_t kept = 0;
  while (true) {
    if (ctx.Done()) return ctx.Err().error();
    auto next = chunker.Next();
    if (!next.ok()) return base::Error::Wrap("chunk", next.error());
    if (!next->has_value()) break;
    const Chunk& c = **next;
    whole.Update(c.data);
    out.chunks.push_back(ChunkRef{base::Sha256Hex(c.data), static_cast<int64_t>(c.data.size())});
    if (keeping) {
      if (kept + static_cast<int64_t>(c.data.size()) <= options.keepBytesLimit) {
        out.chunkBytes.emplace_back(c.data.begin(), c.data.end());
        kept += static_cast<int64_t>(c.data.size());
      } else {
        out.chunkBytes.clear();
        out.chunkBytes.shrink_to_fit();
        keeping = false;
      }
    }
  }
  out.fileHash = whole.HexFinal();
  return out;
}

bool cdcEnabled(bool disableCDC) {
  const char* v = std::getenv("TARNEL_CDC");
  if (v && std::strcmp(v, "0") == 0) return false;
  if (v && std::strcmp(v, "1") == 0) return true;
  return !disableCDC;
}

}  // namespace ombrel::simple
