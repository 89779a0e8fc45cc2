#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "ombrel-core/compress/compress.h"
#include "pkg/base/format.h"

namespace ombrel::compress {

namespace {

int WindowLogFor(int64_t maxOutput) {
  int log = 10;
  while (log < 31 && (int64_t{1} << (log + 1)) <= maxOutput) ++log;
  return log;
}

// A codec context that a frame written or read in pieces left larger than
// this is freed once the frame is done, rather than kept idle with buffers
// of about twice the frame's window.
constexpr size_t kKeptStreamingContext = 512 * 1024;

}  // namespace

// The pool lives in the state, which the header names: a member of an
// anonymous-namespace type would give the state internal linkage.
struct ZstdState {
  // A blocking pool of codec contexts, made as they are first needed (up to
  // cap of them): a codec used by one thread at a time holds one context of
  // each kind. Take hands out the context returned last, whose buffers are
  // warm and already sized for the work, and waits while cap are lent out.
  template <class T>
  class Pool {
   public:
    Pool(size_t cap, std::function<T*()> make) : cap_(cap), make_(std::move(make)) {}
    void Put(T* v) {
      {
        std::lock_guard<std::mutex> l(mu_);
        items_.push_back(v);
      }
      cv_.notify_one();
    }
    T* Take() {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return !items_.empty() || made_ < cap_ || closed_; });
      if (closed_) return nullptr;
      if (items_.empty()) {
        ++made_;
        l.unlock();
        return make_();
      }
      T* v = items_.back();
      items_.pop_back();
      return v;
    }
    // Takes v back from a frame written or read in pieces, or frees it when
    // the frame left it holding more than kKeptStreamingContext (its buffers
    // sized to the frame's window): one more may then be made.
    template <class SizeOf, class Free>
    void Return(T* v, SizeOf sizeOf, Free free) {
      if (sizeOf(v) <= kKeptStreamingContext) {
        Put(v);
        return;
      }
      free(v);
      {
        std::lock_guard<std::mutex> l(mu_);
        --made_;
      }
      cv_.notify_one();
    }
    // The bytes the idle items hold.
    template <class SizeOf>
    size_t IdleBytes(SizeOf sizeOf) {
      std::lock_guard<std::mutex> l(mu_);
      size_t bytes = 0;
      for (T* v : items_) bytes += sizeOf(v);
      return bytes;
    }
    // Closes the pool and hands every idle item out once.
    std::vector<T*> Drain() {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      cv_.notify_all();
      return std::exchange(items_, {});
    }

   private:
    const size_t cap_;
    const std::function<T*()> make_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<T*> items_;
    size_t made_ = 0;
    bool closed_ = false;
  };

  ZstdState(size_t cap, int level, int windowLog, int windowLogMax)
      : encs(cap,
             [level, windowLog] {
               ZSTD_CCtx* c = ZSTD_createCCtx();
               if (c == nullptr || ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)) ||
                   ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)) ||
                   (windowLog > 0 && ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog)))) {
                 std::fprintf(stderr, "compress: create zstd encoder: %s\n", "codec refused the options");
                 std::abort();
               }
               return c;
             }),
        decs(cap,
             [windowLogMax] {
               ZSTD_DCtx* d = ZSTD_createDCtx();
               if (d == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, windowLogMax))) {
                 std::fprintf(stderr, "compress: create zstd decoder: %s\n", "codec refused the options");
                 std::abort();
               }
               return d;
             }),
        n(cap) {}

  Pool<ZSTD_CCtx> encs;
  Pool<ZSTD_DCtx> decs;
  const size_t n;
};

ZstdCompressor::ZstdCompressor(int level, int64_t maxOutput, const base::ErrorKind* tooLargeErr, int windowLog)
    : level_(level < 1 || level > 22 ? 1 : level),
      maxOutput_(maxOutput < 1 ? kDefaultMaxOutput : maxOutput),
      tooLargeErr_(tooLargeErr ? tooLargeErr : &ErrDecompressedTooLarge),
      state_(std::make_unique<ZstdState>(std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8), level_,
                                         windowLog, WindowLogFor(maxOutput_))) {}

ZstdCompressor::~ZstdCompressor() { (void)Close(); }

size_t ZstdCompressor::poolSize() const { return state_->n; }

size_t ZstdCompressor::idleContextBytes() const {
  return state_->encs.IdleBytes(ZSTD_sizeof_CCtx) + state_->decs.IdleBytes(ZSTD_sizeof_DCtx);
}

bool IsZstdFrame(base::ByteView d) {
  return d.size() >= 4 && d[0] == 0x28 && d[1] == 0xB5 && d[2] == 0x2F && d[3] == 0xFD;
}

bool ZstdCompressor::IsCompressed(base::ByteView d) const { return IsZstdFrame(d); }

base::Result<base::Bytes> ZstdCompressor::Compress(base::ByteView data) {
  if (data.empty()) return base::Bytes();
  base::Bytes out(CompressBound(data.size()));
  auto n = CompressTo(data, out.data(), out.size());
  if (!n.ok()) return n.error();
  out.resize(*n);
  return out;
}

size_t ZstdCompressor::CompressBound(size_t n) { return ZSTD_compressBound(n); }

base::Result<size_t> ZstdCompressor::CompressTo(base::ByteView data, uint8_t* out, size_t cap) {
  if (data.empty()) return size_t{0};
  ZSTD_CCtx* c = state_->encs.Take();
  if (c == nullptr) return base::Error("zstd compressor is closed");
  size_t r = ZSTD_compress2(c, out, cap, data.data(), data.size());
  state_->encs.Put(c);
  if (ZSTD_isError(r)) return base::Error(ZSTD_getErrorName(r));  // cannot happen with a bound-sized buffer
  return r;
}

base::Result<std::unique_ptr<ZstdFrameWriter>> ZstdCompressor::NewFrameWriter(uint64_t contentSize, base::Bytes* out) {
  ZSTD_CCtx* c = state_->encs.Take();
  if (c == nullptr) return base::Error("zstd compressor is closed");
  ZSTD_CCtx_reset(c, ZSTD_reset_session_only);
  if (size_t r = ZSTD_CCtx_setPledgedSrcSize(c, contentSize); ZSTD_isError(r)) {
    state_->encs.Put(c);
    return base::Error(ZSTD_getErrorName(r));
  }
  return std::unique_ptr<ZstdFrameWriter>(new ZstdFrameWriter(state_.get(), c, out, false));
}

base::Result<std::unique_ptr<ZstdFrameWriter>> ZstdCompressor::NewFrameWriter(base::Bytes* out) {
  return NewFrameWriter(out, 0);
}

namespace {
constexpr int kThreadedJobSize = 512 * 1024;
}  // namespace

base::Result<std::unique_ptr<ZstdFrameWriter>> ZstdCompressor::NewFrameWriter(base::Bytes* out, int workers) {
  ZSTD_CCtx* c = state_->encs.Take();
  if (c == nullptr) return base::Error("zstd compressor is closed");
  ZSTD_CCtx_reset(c, ZSTD_reset_session_only);
  // A library built without threads refuses them: the frame is then
  // written by the caller's thread, as it is. Each thread takes the text in
  // jobs of the smallest size (512 KiB), so that the frame's end waits for
  // little.
  bool threaded = false;
  if (workers > 0 && !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers))) {
    threaded = true;
    (void)ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, kThreadedJobSize);
  }
  return std::unique_ptr<ZstdFrameWriter>(new ZstdFrameWriter(state_.get(), c, out, true, threaded));
}

ZstdFrameWriter::~ZstdFrameWriter() {
  auto* c = static_cast<ZSTD_CCtx*>(cctx_);
  // An unfinished frame is dropped before the encoder goes back, and the
  // encoder's threads with it: the next frame on it is one thread's.
  ZSTD_CCtx_reset(c, ZSTD_reset_session_only);
  if (threaded_) (void)ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 0);
  state_->encs.Return(c, ZSTD_sizeof_CCtx, ZSTD_freeCCtx);
}

base::Status ZstdFrameWriter::Write(base::ByteView data) {
  if (done_) return base::Error("zstd frame already finished");
  written_ += data.size();
  return pump(data, false);
}

base::Status ZstdFrameWriter::Finish() {
  if (done_) return base::Error("zstd frame already finished");
  done_ = true;
  BASE_RETURN_IF_ERROR(pump({}, true));
  return declareAtEnd_ ? declareSize() : base::OkStatus();
}

// A frame begun without a size has no content-size field and a window
// descriptor (it cannot be a single segment). The field is put in after the
// window descriptor and the dictionary id, and the header's descriptor byte
// names its width: 2 bytes hold 256..65791 (stored less 256), 4 bytes up to
// 2^32 - 1, 8 bytes the rest. Decoders then check the decoded length
// against it, and size their buffers by it. A frame the encoder sized by
// itself (all of it given at the end) is left as it is.
base::Status ZstdFrameWriter::declareSize() {
  constexpr size_t kMagic = 4;
  if (out_->size() < start_ + kMagic + 2) return base::Error("zstd frame header cut short");
  uint8_t& descriptor = (*out_)[start_ + kMagic];
  const bool hasSize = (descriptor >> 6) != 0 || (descriptor & 0x20) != 0;
  if (hasSize) return base::OkStatus();
  static constexpr size_t kDictIDBytes[4] = {0, 1, 2, 4};
  const size_t at = start_ + kMagic + 1 + 1 + kDictIDBytes[descriptor & 3];
  if (out_->size() < at) return base::Error("zstd frame header cut short");
  uint64_t value = written_;
  size_t width = 8;
  uint8_t flag = 3;
  if (written_ >= 256 && written_ <= 65535 + 256) {
    value -= 256;
    width = 2;
    flag = 1;
  } else if (written_ <= 0xFFFFFFFFu) {
    width = 4;
    flag = 2;
  }
  descriptor = static_cast<uint8_t>(descriptor | (flag << 6));
  uint8_t field[8];
  for (size_t i = 0; i < width; ++i) field[i] = static_cast<uint8_t>(value >> (8 * i));
  out_->insert(out_->begin() + static_cast<std::ptrdiff_t>(at), field, field + width);
  return base::OkStatus();
}

base::Status ZstdFrameWriter::pump(base::ByteView data, bool end) {
  auto* c = static_cast<ZSTD_CCtx*>(cctx_);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  const size_t step = ZSTD_CStreamOutSize();
  for (;;) {
    const size_t had = out_->size();
    out_->resize(had + step);  // keeps what is already there
    ZSTD_outBuffer ob{out_->data() + had, step, 0};
    size_t r = ZSTD_compressStream2(c, &ob, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    out_->resize(had + ob.pos);
    if (ZSTD_isError(r)) {
      done_ = true;
      return base::Error(ZSTD_getErrorName(r));
    }
    if (end ? r == 0 : in.pos == in.size) return base::OkStatus();
  }
}

base::Result<base::Bytes> ZstdCompressor::Decompress(base::ByteView data) {
  base::Bytes out;
  BASE_RETURN_IF_ERROR(DecompressInto(data, out));
  return out;
}

base::Status ZstdCompressor::DecompressInto(base::ByteView data, base::Bytes& out) {
  if (data.empty()) {
    out.clear();
    return base::OkStatus();
  }
  ZSTD_DCtx* d = state_->decs.Take();
  if (d == nullptr) return base::Error("zstd compressor is closed");
  struct Back {
    ZstdState::Pool<ZSTD_DCtx>& p;
    ZSTD_DCtx* d;
    ~Back() { p.Put(d); }
  } back{state_->decs, d};
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);

  const size_t limit = static_cast<size_t>(maxOutput_);
  // The declared content size is only a hint, and only within the cap.
  size_t cap = std::min<size_t>(std::max<size_t>(data.size() * 4, 4096), limit + 1);
  unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > limit) return base::Error(*tooLargeErr_);
    cap = std::max<size_t>(static_cast<size_t>(declared), 1);
  }
  base::ResizeForOverwrite(out, cap);
  size_t len = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t last = 1;
  for (;;) {
    if (len == out.size()) {
      if (out.size() > limit) return base::Error(*tooLargeErr_);
      out.resize(std::min<size_t>(std::max<size_t>(out.size() * 2, 65536), limit + 1));
    }
    ZSTD_outBuffer ob{out.data() + len, out.size() - len, 0};
    size_t r = ZSTD_decompressStream(d, &ob, &in);
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge) return base::Error(*tooLargeErr_);
      return base::Error(ZSTD_getErrorName(r));
    }
    len += ob.pos;
    if (len > limit) return base::Error(*tooLargeErr_);
    last = r;
    if (in.pos == in.size) {
      // All input consumed: done when the last frame is complete; with room
      // left in the buffer and a frame still open, the input was cut short.
      if (r == 0) break;
      if (ob.pos < ob.size) return base::Error("unexpected EOF");
    }
  }
  (void)last;
  out.resize(len);
  return base::OkStatus();
}

base::Result<std::unique_ptr<ZstdFrameReader>> ZstdCompressor::NewFrameReader(base::ByteView data) {
  ZSTD_DCtx* d = state_->decs.Take();
  if (d == nullptr) return base::Error("zstd compressor is closed");
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  std::unique_ptr<ZstdFrameReader> r(new ZstdFrameReader(state_.get(), d, data, this));
  if (data.empty()) r->last_ = 0;
  return r;
}

ZstdFrameReader::~ZstdFrameReader() {
  state_->decs.Return(static_cast<ZSTD_DCtx*>(dctx_), ZSTD_sizeof_DCtx, ZSTD_freeDCtx);
}

base::Result<size_t> ZstdFrameReader::Read(uint8_t* buf, size_t cap) {
  if (failed_) return base::Error("zstd frame reader failed before");
  auto* d = static_cast<ZSTD_DCtx*>(dctx_);
  const size_t limit = static_cast<size_t>(codec_->maxOutput_);
  auto fail = [&](base::Error e) -> base::Result<size_t> {
    failed_ = true;
    return e;
  };
  ZSTD_inBuffer in{in_.data(), in_.size(), inPos_};
  ZSTD_outBuffer ob{buf, cap, 0};
  // As Decompress: done when all input is consumed and the last frame is
  // complete; a frame still open with room left in the output was cut
  // short.
  while (ob.pos == 0 && !(in.pos == in.size && last_ == 0)) {
    const size_t r = ZSTD_decompressStream(d, &ob, &in);
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge)
        return fail(base::Error(*codec_->tooLargeErr_));
      return fail(base::Error(ZSTD_getErrorName(r)));
    }
    last_ = r;
    if (in.pos == in.size && r != 0 && ob.pos < ob.size) return fail(base::Error("unexpected EOF"));
  }
  inPos_ = in.pos;
  total_ += ob.pos;
  if (total_ > limit) return fail(base::Error(*codec_->tooLargeErr_));
  return ob.pos;
}

base::Status ZstdCompressor::Close() {
  std::call_once(closeOnce_, [&] {
    for (ZSTD_CCtx* c : state_->encs.Drain()) {
      size_t r = ZSTD_freeCCtx(c);
      if (ZSTD_isError(r) && closeErr_.ok()) {
        closeErr_ = base::Errorf("close zstd encoder: %w", base::Error(ZSTD_getErrorName(r)));
      }
    }
    for (ZSTD_DCtx* d : state_->decs.Drain()) ZSTD_freeDCtx(d);
  });
  return closeErr_;
}

std::shared_ptr<ZstdCompressor> NewZstdCompressorWithLimit(int level, int64_t maxOutput,
                                                           const base::ErrorKind* tooLargeErr, int windowLog) {
  return std::make_shared<ZstdCompressor>(level, maxOutput, tooLargeErr, windowLog);
}

std::shared_ptr<ZstdCompressor> SharedBlobZstd() {
  static const std::shared_ptr<ZstdCompressor> c = NewZstdCompressorWithLimit(1, kDefaultMaxOutput, nullptr);
  return c;
}

std::shared_ptr<ZstdCompressor> SharedManifestZstd() {
  static const std::shared_ptr<ZstdCompressor> c =
      NewZstdCompressorWithLimit(1, kManifestMaxOutput, &ErrManifestTooLarge, kManifestWindowLog);
  return c;
}

std::shared_ptr<Compressor> NewCompressor(std::string_view name, int level) {
  if (name == kTypeNone) {
    static const std::shared_ptr<Compressor> none = std::make_shared<NoneCompressor>();
    return none;
  }
  if (name == kTypeDeflate) return std::make_shared<DeflateCompressor>(level >= 1 && level <= 9 ? level : 9);
  if (name == kTypeS2) return std::make_shared<S2Compressor>(level == 0 || level == 1 ? level : 1);
  return NewZstdCompressorWithLimit(level, kDefaultMaxOutput, nullptr);
}

}  // namespace ombrel::compress
