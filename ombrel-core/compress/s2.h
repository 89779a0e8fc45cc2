// The S2 stream format (an extension of the Snappy framing format): the
// block codec and the framing, exposed for tests and fuzzing.
//
// Frames: a stream identifier chunk (FF 06 00 00 "S2sTwO" or "sNaPpY"),
// then chunks of type 0x00 (compressed block) or 0x01 (stored block), each
// with the masked CRC-32C of its uncompressed data; 0x80..0xFE are skipped,
// 0x02..0x7F are refused. The encoder writes Snappy-compatible blocks of at
// most 64 KiB; the decoder also accepts S2's repeat-offset copies and S2
// blocks of up to 4 MiB.
#pragma once

#include <cstdint>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::compress {

inline const base::ErrorKind ErrS2Corrupt{"s2: corrupt input"};
inline const base::ErrorKind ErrS2CRC{"s2: corrupt input, crc mismatch"};
inline const base::ErrorKind ErrS2Unsupported{"s2: unsupported input"};
inline const base::ErrorKind ErrS2TooLarge{"s2: decoded block is too large"};

// CRC-32C (Castagnoli) and the framing format's masked form.
uint32_t Crc32c(base::ByteView data, uint32_t crc = 0);
uint32_t MaskedCrc32c(base::ByteView data);

// One block: varint length, then literals and copies. better=true searches
// harder. The output is a valid Snappy block.
base::Bytes S2EncodeBlock(base::ByteView src, bool better);
// Decodes one block whose declared length must not exceed maxLen.
base::Result<base::Bytes> S2DecodeBlock(base::ByteView src, size_t maxLen);

// A whole stream. Decoding stops with ErrDecompressedTooLarge once more
// than maxOutput bytes would come out.
base::Bytes S2EncodeStream(base::ByteView src, bool better);
base::Result<base::Bytes> S2DecodeStream(base::ByteView src, size_t maxOutput);

}  // namespace ombrel::compress
