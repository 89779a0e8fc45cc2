// Content-defined chunking of large files.
//
// Chunker cuts a byte stream at content-defined boundaries with a Rabin
// fingerprint over a sliding 64-byte window, computed modulo the
// repository's polynomial (an irreducible polynomial over GF(2) of degree
// 53, stored in the repository configuration). No chunk but the last is
// shorter than the minimum size; a chunk ends at the first byte where the
// low bits of the fingerprint selected by the mask are all zero, or when the
// maximum size is reached. The fingerprint restarts at every chunk start, so
// equal content with an equal polynomial always yields equal chunks, and an
// edit inside a file changes only the chunks around it.
//
// hashFileWithCDC is the backup pipeline's one pass over a file: chunk list,
// whole-file SHA-256 and, for moderate files, the chunk bytes themselves.
//
// A Chunker is used by one task; different Chunkers (and calls of
// hashFileWithCDC on different files) may run in parallel.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrel-core/simple/manifest.h"
#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace ombrel::simple {

inline constexpr size_t kCDCMinSize = 1048576;           // 1 MiB
inline constexpr size_t kCDCMaxSize = 16777216;          // 16 MiB
inline constexpr uint64_t kCDCMask = 4194303;            // low 22 bits
inline constexpr size_t kCDCWindowSize = 64;             // bytes
inline constexpr size_t kCDCReadBufferSize = 16777216;   // one pooled 16 MiB buffer
inline constexpr int64_t kCDCKeepBytesLimit = 33554432;  // 32 MiB of kept chunk copies per file

// Sizes and mask of one chunker. The defaults are the engine's fixed values;
// tests use smaller ones to exercise many boundaries on small inputs.
struct ChunkerParams {
  size_t minSize = kCDCMinSize;
  size_t maxSize = kCDCMaxSize;
  uint64_t mask = kCDCMask;
};

// Reads up to n bytes into buf; 0 means end of input.
using ChunkerReader = std::function<base::Result<size_t>(uint8_t* buf, size_t n)>;

// Reads of an open descriptor (retried when interrupted), read errors
// naming path; path must outlive the reader.
ChunkerReader FdChunkerReader(int fd, const std::string& path);

// One chunk: its offset in the stream and a view of its bytes, valid until
// the next call of Next.
struct Chunk {
  uint64_t offset = 0;
  base::ByteView data;
};

// The lookup tables of one polynomial, computed once per polynomial and
// shared by every chunker of it (see RabinTablesFor).
struct RabinTables {
  // mod[h]: clears the 8 bits above the degree that one byte append pushes
  // out and adds their remainder: ((h << 53) mod pol) | (h << 53).
  std::array<uint64_t, 256> mod{};
  // out8[b]: what byte b contributes when it leaves the 64-byte window at
  // the next append, b * x^(8*64) mod pol.
  std::array<uint64_t, 256> out8{};
};

// The tables of pol (of degree 53), from a process-wide cache.
std::shared_ptr<const RabinTables> RabinTablesFor(uint64_t pol);

class Chunker {
 public:
  // pol must have degree 53 (a value in [2^53, 2^54)); any other value makes
  // every Next fail. The buffer, when given, must hold at least maxSize
  // bytes and is used instead of an own allocation (the pipeline's pool).
  // The buffer is filled whole; a chunk's bytes are moved to its front only
  // when the chunk runs past its end.
  Chunker(uint64_t pol, ChunkerReader reader, ChunkerParams params = {}, base::Bytes* buffer = nullptr);

  // The next chunk, or nullopt at the end of the input. A read failure is
  // returned as it comes.
  base::Result<std::optional<Chunk>> Next();

 private:
  base::Status Fill();
  size_t Cut(const uint8_t* p, size_t from, size_t limit) const;
  uint64_t Window(const uint8_t* end) const;
  size_t CutSerial(const uint8_t* p, uint64_t d, size_t from, size_t to) const;

  uint64_t pol_;
  bool polOK_;
  ChunkerReader reader_;
  ChunkerParams params_;
  base::Bytes own_;
  base::Bytes* buf_;
  size_t bpos_ = 0;  // start of unconsumed data in the buffer
  size_t bmax_ = 0;  // end of valid data in the buffer
  bool eof_ = false;
  uint64_t offset_ = 0;  // stream offset of buf_[bpos_]
  std::shared_ptr<const RabinTables> tables_;
};

// Result of hashFileWithCDC.
struct CDCFileResult {
  std::string fileHash;                 // lower-case hex SHA-256 of the whole file
  std::vector<ChunkRef> chunks;         // in file order
  std::vector<base::Bytes> chunkBytes;  // copies of every chunk, or empty
};

struct CDCFileOptions {
  // Opens the file for reading and returns a descriptor (the pipeline's
  // retrying open); plain open(2) when empty.
  std::function<base::Result<int>(const std::string&)> open;
  // The 16 MiB read buffer, taken from the pipeline's pool; an own buffer
  // when null.
  base::Bytes* buffer = nullptr;
  ChunkerParams params;
  int64_t keepBytesLimit = kCDCKeepBytesLimit;
};

// One pass over the file at absPath: whole-file hash, chunk list and, when
// keepChunkBytes is set and the chunks total at most the keep limit, a copy
// of each chunk. Errors: "open: %w", "chunk: %w", or the context's own error
// when it ends. The size argument is not used.
base::Result<CDCFileResult> hashFileWithCDC(const base::Context& ctx, const std::string& absPath, int64_t size,
                                            bool keepChunkBytes, uint64_t polynomial,
                                            const CDCFileOptions& options = {});

// Whether a run chunks by content: TARNEL_CDC "0" forces off, "1" forces
// on, anything else (empty or unset included) leaves it to !disableCDC.
bool cdcEnabled(bool disableCDC);

}  // namespace ombrel::simple
