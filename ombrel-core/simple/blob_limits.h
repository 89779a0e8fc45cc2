// The largest blob record the engine stores, so that readers can refuse a
// larger file in a blob's place before reading it.
//
// A blob's plaintext is at most one chunk: a small file (under 4 MiB), a
// fixed chunk (4 MiB) or a content-defined chunk (at most 16 MiB). Its
// payload is that plaintext or a zstd frame of it, which for data that does
// not compress is at most ZSTD_compressBound of the chunk: 16 MiB + 64 KiB.
// The record around the payload adds 32 bytes (QZ1 small), or 8 plus 28 per
// 4 MiB piece (QZ1 large, written when a blob is sealed again for a remote
// repository): 148 bytes for five pieces. 4 KiB covers every framing.
#pragma once

#include <cstdint>

namespace ombrel::simple {

inline constexpr int64_t kMaxBlobPlaintextSize = 16777216;  // the largest chunk
inline constexpr int64_t kMaxBlobPayloadSize = kMaxBlobPlaintextSize + kMaxBlobPlaintextSize / 256;
inline constexpr int64_t kMaxBlobRecordOverhead = 4096;
inline constexpr int64_t kMaxBlobRecordSize = kMaxBlobPayloadSize + kMaxBlobRecordOverhead;

}  // namespace ombrel::simple
