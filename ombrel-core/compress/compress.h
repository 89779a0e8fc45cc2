// Whole-buffer compressors chosen by type name: "zstd", "s2", "deflate",
// "none". The engine itself always compresses with zstd; the others serve
// sources whose stored compression type names them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::compress {

using CompressorType = std::string;
inline constexpr std::string_view kTypeZstd = "zstd";
inline constexpr std::string_view kTypeS2 = "s2";
inline constexpr std::string_view kTypeDeflate = "deflate";
inline constexpr std::string_view kTypeNone = "none";

// Default decoded-size cap (128 MiB) and the manifest cap (256 MiB).
inline constexpr int64_t kDefaultMaxOutput = 134217728;
inline constexpr int64_t kManifestMaxOutput = 268435456;
// The window of manifest frames (128 KiB; the level's own is 512 KiB): a
// manifest is written and read a piece at a time, and the encoder and the
// decoder each hold buffers of about twice their window (1.4 and 1.0 MB at
// the level's, 1.0 and 0.6 MB at this), for about 1.5 % more bytes stored.
inline constexpr int kManifestWindowLog = 17;

// The two size errors, compared by identity (base::Is).
inline const base::ErrorKind ErrDecompressedTooLarge{"decompressed output exceeds 134217728 bytes"};
inline const base::ErrorKind ErrManifestTooLarge{"manifest exceeds decompression limit 268435456 bytes"};

// A codec keeps no state between calls (the zstd codec pools its own):
// every method may be called from several tasks at once.
class Compressor {
 public:
  virtual ~Compressor() = default;
  // The whole of data in this codec's format; an error only when the codec
  // itself fails (a closed zstd codec, for one).
  virtual base::Result<base::Bytes> Compress(base::ByteView data) = 0;
  // The decoded bytes of data. Data that is not in this codec's format, is
  // cut short or is damaged fails, and so does output above the codec's cap
  // (its too-large error); the identity codec copies any data.
  virtual base::Result<base::Bytes> Decompress(base::ByteView data) = 0;
  // Whether data starts with this codec's magic bytes.
  virtual bool IsCompressed(base::ByteView data) const = 0;
  // The codec's type name (kTypeZstd, kTypeS2, kTypeDeflate, kTypeNone).
  virtual CompressorType Type() const = 0;
};

// True when data starts with the zstd frame magic (28 B5 2F FD).
bool IsZstdFrame(base::ByteView data);

struct ZstdState;
class ZstdFrameWriter;
class ZstdFrameReader;

// A pooled zstd codec: up to n encoders and n decoders (n = processors,
// 2..8), each made when first needed; frames carry a content checksum,
// decoding is capped at maxOutput.
class ZstdCompressor : public Compressor {
 public:
  // windowLog > 0 caps the window of the frames it writes at 2^windowLog.
  ZstdCompressor(int level, int64_t maxOutput, const base::ErrorKind* tooLargeErr, int windowLog = 0);
  ~ZstdCompressor() override;
  base::Result<base::Bytes> Compress(base::ByteView data) override;
  // The same frame as Compress, written to out; cap must be at least
  // CompressBound(data.size()). Returns the frame's length.
  base::Result<size_t> CompressTo(base::ByteView data, uint8_t* out, size_t cap);
  static size_t CompressBound(size_t n);
  // A frame written in pieces, with the same settings as Compress and
  // contentSize declared in its header: the compressed bytes are appended
  // to *out as they come. The writer holds one of the pooled encoders until
  // it is destroyed, which must be before the codec is. Fails once the codec
  // is closed.
  base::Result<std::unique_ptr<ZstdFrameWriter>> NewFrameWriter(uint64_t contentSize, base::Bytes* out);
  // A frame written in pieces whose size is not known up front: Finish
  // declares the number of bytes written in the frame's header, which it
  // rewrites in *out (so the bytes appended since the writer was made must
  // stay there until then). The text is then compressed in one pass, where
  // a declared size would need it counted first.
  base::Result<std::unique_ptr<ZstdFrameWriter>> NewFrameWriter(base::Bytes* out);
  // The same, the frame compressed by threads (up to workers) of the
  // encoder's own while the text is written: for a long text, in a fraction
  // of the time. The frame decodes to the same text; its blocks differ from
  // those of one thread. workers 0 is one thread.
  base::Result<std::unique_ptr<ZstdFrameWriter>> NewFrameWriter(base::Bytes* out, int workers);
  base::Result<base::Bytes> Decompress(base::ByteView data) override;
  // The frames of data decoded a piece at a time, so the whole output is
  // never held; the same checks and errors as Decompress. data must outlive
  // the reader, which holds one of the pooled decoders until it is
  // destroyed (before the codec). Fails once the codec is closed.
  base::Result<std::unique_ptr<ZstdFrameReader>> NewFrameReader(base::ByteView data);
  // Decompress into out (its contents are lost, also on failure); a buffer
  // kept across calls saves the allocation and the clearing of its room.
  base::Status DecompressInto(base::ByteView data, base::Bytes& out);
  bool IsCompressed(base::ByteView data) const override;
  CompressorType Type() const override { return std::string(kTypeZstd); }
  // Frees the pools; runs once, later calls return the first result. Calls
  // after Close fail with "zstd compressor is closed".
  base::Status Close();

  int level() const { return level_; }
  int64_t maxOutput() const { return maxOutput_; }
  size_t poolSize() const;
  // The bytes held by the pooled contexts not lent out (tests read it: the
  // contexts of large frames written or read in pieces are not kept).
  size_t idleContextBytes() const;

 private:
  friend class ZstdFrameReader;
  int level_;
  int64_t maxOutput_;
  const base::ErrorKind* tooLargeErr_;
  std::unique_ptr<ZstdState> state_;
  std::once_flag closeOnce_;
  base::Status closeErr_;
};

// One zstd frame fed in pieces (ZstdCompressor::NewFrameWriter). Write and
// Finish fail when the input differs from the declared size; after a
// failure the frame is unusable. A frame of a size declared at its end gets
// the count of the bytes written.
class ZstdFrameWriter {
 public:
  ~ZstdFrameWriter();
  ZstdFrameWriter(const ZstdFrameWriter&) = delete;
  ZstdFrameWriter& operator=(const ZstdFrameWriter&) = delete;
  base::Status Write(base::ByteView data);
  // Ends the frame; nothing may be written after it.
  base::Status Finish();

 private:
  friend class ZstdCompressor;
  ZstdFrameWriter(ZstdState* state, void* cctx, base::Bytes* out, bool declareAtEnd, bool threaded = false)
      : state_(state), cctx_(cctx), out_(out), start_(out->size()), declareAtEnd_(declareAtEnd), threaded_(threaded) {}
  base::Status pump(base::ByteView data, bool end);
  base::Status declareSize();

  ZstdState* state_;
  void* cctx_;
  base::Bytes* out_;
  size_t start_;       // where the frame begins in *out_
  bool declareAtEnd_;  // the header gets the size written once the frame ends
  bool threaded_;      // the encoder was given threads, taken back at the end
  uint64_t written_ = 0;
  bool done_ = false;
};

// The decoded bytes of zstd frames, a piece at a time
// (ZstdCompressor::NewFrameReader).
class ZstdFrameReader {
 public:
  ~ZstdFrameReader();
  ZstdFrameReader(const ZstdFrameReader&) = delete;
  ZstdFrameReader& operator=(const ZstdFrameReader&) = delete;
  // Up to cap (at least 1) decoded bytes into buf; 0 once the input is
  // decoded to its end. After a failure the reader is unusable.
  base::Result<size_t> Read(uint8_t* buf, size_t cap);
  // The bytes of the input the decoder has taken so far: it reads none
  // before this offset again.
  size_t Consumed() const { return inPos_; }

 private:
  friend class ZstdCompressor;
  ZstdFrameReader(ZstdState* state, void* dctx, base::ByteView in, const ZstdCompressor* codec)
      : state_(state), dctx_(dctx), in_(in), codec_(codec) {}

  ZstdState* state_;
  void* dctx_;
  base::ByteView in_;
  const ZstdCompressor* codec_;
  size_t inPos_ = 0;
  size_t total_ = 0;
  size_t last_ = 1;  // the decoder's last hint: 0 when a frame is complete
  bool failed_ = false;
};

// Snappy-compatible S2 stream codec; level 1 searches harder. Decoding
// fails with ErrDecompressedTooLarge once more than maxOutput bytes would
// come out (maxOutput < 1 becomes 128 MiB).
class S2Compressor : public Compressor {
 public:
  explicit S2Compressor(int level, int64_t maxOutput = kDefaultMaxOutput)
      : level_(level), maxOutput_(maxOutput < 1 ? kDefaultMaxOutput : maxOutput) {}
  base::Result<base::Bytes> Compress(base::ByteView data) override;
  base::Result<base::Bytes> Decompress(base::ByteView data) override;
  bool IsCompressed(base::ByteView data) const override;
  CompressorType Type() const override { return std::string(kTypeS2); }
  int level() const { return level_; }
  int64_t maxOutput() const { return maxOutput_; }

 private:
  int level_;
  int64_t maxOutput_;
};

// zlib (RFC 1950) codec, with the decoded-size cap of S2Compressor.
class DeflateCompressor : public Compressor {
 public:
  explicit DeflateCompressor(int level, int64_t maxOutput = kDefaultMaxOutput)
      : level_(level), maxOutput_(maxOutput < 1 ? kDefaultMaxOutput : maxOutput) {}
  base::Result<base::Bytes> Compress(base::ByteView data) override;
  base::Result<base::Bytes> Decompress(base::ByteView data) override;
  bool IsCompressed(base::ByteView data) const override;
  CompressorType Type() const override { return std::string(kTypeDeflate); }
  int level() const { return level_; }
  int64_t maxOutput() const { return maxOutput_; }

 private:
  int level_;
  int64_t maxOutput_;
};

// The identity codec. Its output is a copy of the input.
class NoneCompressor : public Compressor {
 public:
  base::Result<base::Bytes> Compress(base::ByteView data) override { return base::Bytes(data.begin(), data.end()); }
  base::Result<base::Bytes> Decompress(base::ByteView data) override { return base::Bytes(data.begin(), data.end()); }
  bool IsCompressed(base::ByteView) const override { return false; }
  CompressorType Type() const override { return std::string(kTypeNone); }
};

// "none" (shared instance), "deflate" (level 1..9, else 9), "s2" (0 or 1,
// else 1), and zstd for every other name, the empty one included.
std::shared_ptr<Compressor> NewCompressor(std::string_view name, int level);

// Level outside 1..22 becomes 1; maxOutput < 1 becomes 128 MiB; a null
// tooLargeErr becomes ErrDecompressedTooLarge; windowLog as for the
// constructor.
std::shared_ptr<ZstdCompressor> NewZstdCompressorWithLimit(int level, int64_t maxOutput,
                                                           const base::ErrorKind* tooLargeErr, int windowLog = 0);

// The engine's shared codecs, built on first use and never closed:
// level 1 with the 128 MiB cap (large blob records), and level 1 with the
// 256 MiB manifest cap and the manifest window (manifests and source
// registries).
std::shared_ptr<ZstdCompressor> SharedBlobZstd();
std::shared_ptr<ZstdCompressor> SharedManifestZstd();

}  // namespace ombrel::compress
