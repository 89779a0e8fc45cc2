// Rabin fingerprint chunker and the pipeline's one-pass file hash.
#include "ombrel-core/simple/chunker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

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

std::shared_ptr<const RabinTables> RabinTablesFor(uint64_t pol) {
  // A process sees the polynomials of its few repositories; the cache is
  // emptied should it ever hold more than a handful.
  static std::mutex mu;
  static std::unordered_map<uint64_t, std::shared_ptr<const RabinTables>> cache;
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = cache.find(pol);
    if (it != cache.end()) return it->second;
  }
  auto t = std::make_shared<RabinTables>();
  for (uint64_t h = 0; h < 256; ++h) t->mod[h] = PolMod(h << kPolDegree, pol) | (h << kPolDegree);
  // One append: d * x^8 mod pol.
  auto times8 = [&t](uint64_t d) { return (d << 8) ^ t->mod[d >> (kPolDegree - 8)]; };
  for (uint64_t b = 0; b < 256; ++b) {
    uint64_t d = PolMod(b, pol);
    for (size_t i = 0; i < kCDCWindowSize; ++i) d = times8(d);
    t->out8[b] = d;
  }
  for (int m = 0; m < 4; ++m) {
    for (uint64_t c = 0; c < 256; ++c) {
      // c * x^(53+8m) = (c * x^(8m+8)) * x^45: start below the degree.
      uint64_t d = c << 45;
      for (int k = 0; k <= m; ++k) d = times8(d);
      t->jump[static_cast<size_t>(m)][c] = d;
    }
  }
  std::lock_guard<std::mutex> l(mu);
  if (cache.size() >= 16) cache.clear();
  return cache.emplace(pol, std::move(t)).first->second;
}

Chunker::Chunker(uint64_t pol, ChunkerReader reader, ChunkerParams params, base::Bytes* buffer)
    : pol_(pol), polOK_(PolDeg(pol) == kPolDegree), reader_(std::move(reader)), params_(params), buf_(buffer) {
  if (params_.minSize < kCDCWindowSize) params_.minSize = kCDCWindowSize;
  if (params_.maxSize < params_.minSize) params_.maxSize = params_.minSize;
  if (!buf_ || buf_->size() < params_.maxSize) {
    own_.resize(params_.maxSize);
    buf_ = &own_;
  }
  if (polOK_) tables_ = RabinTablesFor(pol_);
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

// The fingerprint d of the window ending at byte q obeys
//   d(q) = d(q-1) * x^8  +  out8[p[q-64]] + p[q]   (mod pol),
// a byte leaving and a byte entering. The second term does not depend on
// d, so four steps at once are d(q+4) = d(q) * x^32 + E (mod pol), where
// d * x^32 is four independent table lookups: the chain from one d to the
// next is one lookup per four bytes instead of one per byte. The three
// fingerprints between are computed from d(q) beside the chain, for the
// boundary test at every byte.
size_t Chunker::Cut(const uint8_t* p, size_t limit) const {
  const RabinTables& t = *tables_;
  const uint64_t mask = params_.mask;
  const size_t minSize = params_.minSize;
  auto step = [&t](uint64_t d, uint64_t e) { return ((d << 8) ^ t.mod[d >> (kPolDegree - 8)]) ^ e; };
  // The fingerprint restarts at every chunk; no boundary can fall before
  // minSize, so only the last window before it is rolled in (into an empty
  // window: nothing leaves).
  uint64_t d = 0;
  for (size_t i = minSize - kCDCWindowSize; i < minSize; ++i) d = step(d, p[i]);
  if ((d & mask) == 0) return minSize;
  auto enter = [&t, p](size_t i) { return t.out8[p[i - kCDCWindowSize]] ^ p[i]; };
  size_t i = minSize;
  for (; i + 4 <= limit; i += 4) {
    const uint64_t e1 = enter(i), e2 = enter(i + 1), e3 = enter(i + 2), e4 = enter(i + 3);
    const uint64_t d1 = step(d, e1);
    const uint64_t d2 = step(d1, e2);
    const uint64_t d3 = step(d2, e3);
    const uint64_t far = ((d & ((uint64_t{1} << 21) - 1)) << 32) ^ t.jump[0][(d >> 21) & 0xff] ^
                         t.jump[1][(d >> 29) & 0xff] ^ t.jump[2][(d >> 37) & 0xff] ^ t.jump[3][d >> 45];
    const uint64_t d4 = far ^ step(step(step(e1, e2), e3), e4);
    if (((d1 & mask) == 0) | ((d2 & mask) == 0) | ((d3 & mask) == 0) | ((d4 & mask) == 0)) {
      if ((d1 & mask) == 0) return i + 1;
      if ((d2 & mask) == 0) return i + 2;
      if ((d3 & mask) == 0) return i + 3;
      return i + 4;
    }
    d = d4;
  }
  for (; i < limit; ++i) {
    d = step(d, enter(i));
    if ((d & mask) == 0) return i + 1;
  }
  return limit;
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
  const size_t cut = limit > params_.minSize ? Cut(p, limit) : limit;
  Chunk c;
  c.offset = offset_;
  c.data = base::ByteView(p, cut);
  bpos_ += cut;
  offset_ += cut;
  return std::optional<Chunk>(c);
}

ChunkerReader FdChunkerReader(int fd, const std::string& path) {
  return [fd, &path](uint8_t* buf, size_t n) -> base::Result<size_t> {
    while (true) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      return fsutil::PathError("read", path, errno);
    }
  };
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

  Chunker chunker(polynomial, FdChunkerReader(fd, absPath), options.params, options.buffer);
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
