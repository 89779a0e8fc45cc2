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
  // A chunk (at most maxSize bytes) must be contiguous: when the one being
  // cut could run past the end of the buffer, its bytes move to the front.
  // The buffer is then read until full or EOF, so that most chunks are cut
  // from bytes already there and only one chunk per buffer is moved.
  const size_t cap = buf_->size();
  if (bpos_ > 0 && bpos_ + params_.maxSize > cap) {
    std::memmove(buf_->data(), buf_->data() + bpos_, bmax_ - bpos_);
    bmax_ -= bpos_;
    bpos_ = 0;
  }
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

namespace {

// Chunk lengths are tested in rounds of kLanes independent runs of
// kLaneBytes lengths each (see Chunker::Cut).
constexpr size_t kLanes = 4;  // the lanes of Cut's round, written out
constexpr size_t kLaneBytes = 16384;

// The fingerprint of the window one byte further: d * x^8 + the byte
// leaving (out) + the byte entering (in), mod pol.
inline uint64_t Roll(const uint64_t* mod, const uint64_t* out8, uint64_t d, uint8_t out, uint8_t in) {
  return ((d << 8) ^ mod[d >> (kPolDegree - 8)]) ^ (out8[out] ^ in);
}

}  // namespace

// The fingerprint of the 64 bytes before end, rolled into an empty window.
uint64_t Chunker::Window(const uint8_t* end) const {
  const uint64_t* mod = tables_->mod.data();
  uint64_t d = 0;
  for (const uint8_t* q = end - kCDCWindowSize; q < end; ++q) d = ((d << 8) ^ mod[d >> (kPolDegree - 8)]) ^ *q;
  return d;
}

// The first length in [from, to) whose window ends a chunk, 0 when none;
// d is the fingerprint of the window of length from - 1.
size_t Chunker::CutSerial(const uint8_t* p, uint64_t d, size_t from, size_t to) const {
  const uint64_t* mod = tables_->mod.data();
  const uint64_t* out8 = tables_->out8.data();
  const uint64_t mask = params_.mask;
  for (size_t c = from; c < to; ++c) {
    d = Roll(mod, out8, d, p[c - 1 - kCDCWindowSize], p[c - 1]);
    if ((d & mask) == 0) return c;
  }
  return 0;
}

// The window of a chunk of length c is its last 64 bytes, p[c-64, c); the
// chunk ends at the first length whose window fingerprint has its masked
// bits all zero. The fingerprint is a function of the window's bytes
// alone, however it was reached, so separate runs of lengths can be
// computed side by side: each round rolls kLanes runs of kLaneBytes
// lengths at once, each run starting from its own window computed afresh.
// The chain of one run waits on a table lookup per byte; four chains keep
// the processor busy in those waits. When a run finds a boundary, the runs
// before it finish their lengths one by one, so the first boundary wins.
// Returns the first boundary length in [from, limit], or 0.
size_t Chunker::Cut(const uint8_t* p, size_t from, size_t limit) const {
  const uint64_t* mod = tables_->mod.data();
  const uint64_t* out8 = tables_->out8.data();
  const uint64_t mask = params_.mask;
  if ((Window(p + from) & mask) == 0) return from;
  size_t s = from + 1;  // the next length to test
  constexpr size_t round = kLanes * kLaneBytes;
  while (limit + 1 - s >= round) {
    // Lane k tests the lengths [s + k*L, s + (k+1)*L).
    const uint8_t* in0 = p + s - 1;
    const uint8_t* in1 = in0 + kLaneBytes;
    const uint8_t* in2 = in1 + kLaneBytes;
    const uint8_t* in3 = in2 + kLaneBytes;
    const uint8_t *out0 = in0 - kCDCWindowSize, *out1 = in1 - kCDCWindowSize, *out2 = in2 - kCDCWindowSize,
                  *out3 = in3 - kCDCWindowSize;
    uint64_t d0 = 0, d1 = 0, d2 = 0, d3 = 0;
    for (size_t j = 0; j < kCDCWindowSize; ++j) {
      d0 = ((d0 << 8) ^ mod[d0 >> (kPolDegree - 8)]) ^ out0[j];
      d1 = ((d1 << 8) ^ mod[d1 >> (kPolDegree - 8)]) ^ out1[j];
      d2 = ((d2 << 8) ^ mod[d2 >> (kPolDegree - 8)]) ^ out2[j];
      d3 = ((d3 << 8) ^ mod[d3 >> (kPolDegree - 8)]) ^ out3[j];
    }
    size_t j = 0;
    for (; j < kLaneBytes; ++j) {
      d0 = Roll(mod, out8, d0, out0[j], in0[j]);
      d1 = Roll(mod, out8, d1, out1[j], in1[j]);
      d2 = Roll(mod, out8, d2, out2[j], in2[j]);
      d3 = Roll(mod, out8, d3, out3[j], in3[j]);
      if (((d0 & mask) == 0) | ((d1 & mask) == 0) | ((d2 & mask) == 0) | ((d3 & mask) == 0)) break;
    }
    if (j < kLaneBytes) {
      const uint64_t d[kLanes] = {d0, d1, d2, d3};
      for (size_t k = 0; k < kLanes; ++k) {
        const size_t c = s + k * kLaneBytes + j;
        if ((d[k] & mask) == 0) return c;
        if (size_t r = CutSerial(p, d[k], c + 1, s + (k + 1) * kLaneBytes); r != 0) return r;
      }
    }
    s += round;
  }
  if (s > limit) return 0;
  return CutSerial(p, Window(p + s - 1), s, limit + 1);
}

base::Result<std::optional<Chunk>> Chunker::Next() {
  if (!polOK_) {
    return base::Errorf("invalid chunker polynomial %d: degree %d, want %d", pol_, PolDeg(pol_), kPolDegree);
  }
  // Lengths below next are known not to end the chunk; more bytes are read
  // only when the chunk may go on past the ones in the buffer.
  size_t next = params_.minSize;
  size_t cut = 0;
  while (true) {
    const size_t avail = bmax_ - bpos_;
    const size_t limit = std::min(avail, params_.maxSize);
    const bool more = !eof_ && avail < params_.maxSize;
    if (limit >= next && limit > params_.minSize) {
      cut = Cut(buf_->data() + bpos_, next, limit);
      if (cut != 0) break;
      next = limit + 1;
    }
    if (!more) {
      cut = limit;
      break;
    }
    BASE_RETURN_IF_ERROR(Fill());
  }
  if (cut == 0) return std::optional<Chunk>();
  Chunk c;
  c.offset = offset_;
  c.data = base::ByteView(buf_->data() + bpos_, cut);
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
