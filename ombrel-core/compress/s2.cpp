/*
 * Encodes and decodes S2 and Snappy data, both as single blocks and as framed streams. The stream
 * encoder cuts its input into blocks, checksums each, and stores a block raw when compression
 * gains too little. The stream decoder walks the chunks, hands compressed ones to the block
 * decoder, and checks the CRC and the output limit before appending. An identifier chunk must come
 * before data, and it sets the largest block the decoder then accepts.
 */
#include "ombrel-core/compress/s2.h"

#include <array>
#include <cstring>
#include <vector>

#include "ombrel-core/compress/compress.h"

namespace ombrel::compress {

namespace {

constexpr size_t kSnappyMaxBlock = 65536;
constexpr size_t kS2MaxBlock = 4 << 20;
// At 65536 bytes a block, the greatest copy offset in the stream encoder is 65535, which fits the
// two offset bytes of EmitCopy2.
constexpr size_t kEncodeBlock = 65536;

// Tables for taking the CRC eight bytes at a time. t[0] is the usual bytewise table; t[k][i] is
// the effect of byte i followed by k zero bytes, so each row is built from the one before.
struct CrcTables {
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    }
  }
};

const CrcTables& Tables() {
  static const CrcTables tables;
  return tables;
}

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Writes seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes
// AC 02.
void PutVarint(base::Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// The tag holds n - 1 when that is below 60; otherwise 60 to 63 says that one to four length bytes
// follow. For n = 100 the output starts F0 63.
void EmitLiteral(base::Bytes& out, const uint8_t* p, size_t n) {
  if (n == 0) return;
  size_t x = n - 1;
  if (x < 60) {
    out.push_back(static_cast<uint8_t>(x << 2));
  } else if (x < (1u << 8)) {
    out.push_back(60 << 2);
    out.push_back(static_cast<uint8_t>(x));
  } else if (x < (1u << 16)) {
    out.push_back(61 << 2);
    out.push_back(static_cast<uint8_t>(x));
    out.push_back(static_cast<uint8_t>(x >> 8));
  } else if (x < (1u << 24)) {
    out.push_back(62 << 2);
    out.push_back(static_cast<uint8_t>(x));
    out.push_back(static_cast<uint8_t>(x >> 8));
    out.push_back(static_cast<uint8_t>(x >> 16));
  } else {
    out.push_back(63 << 2);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
  }
  out.insert(out.end(), p, p + n);
}

void EmitCopy2(base::Bytes& out, size_t offset, size_t len) {
  out.push_back(static_cast<uint8_t>(((len - 1) << 2) | 2));
  out.push_back(static_cast<uint8_t>(offset));
  out.push_back(static_cast<uint8_t>(offset >> 8));
}

// Splits long matches so that the final piece is never shorter than 4, the least the short form
// can hold. A length of 67 becomes 60 + 7, since 64 would leave 3.
void EmitCopy(base::Bytes& out, size_t offset, size_t len) {
  while (len >= 68) {
    EmitCopy2(out, offset, 64);
    len -= 64;
  }
  if (len > 64) {
    EmitCopy2(out, offset, 60);
    len -= 60;
  }
  if (len >= 12 || offset >= 2048) {
    EmitCopy2(out, offset, len);
  } else {
    // Two-byte form for lengths 4 to 11: offset 300 with length 7 gives 2D 2C, the tag's top three
    // bits being the offset's high bits.
    out.push_back(static_cast<uint8_t>(((offset >> 8) << 5) | ((len - 4) << 2) | 1));
    out.push_back(static_cast<uint8_t>(offset));
  }
}

void PutLE24(base::Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v >> 16));
}

void PutLE32(base::Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// The value is inverted on entry and exit, so passing an earlier result as crc continues it over
// the next piece of data.
uint32_t Crc32c(base::ByteView data, uint32_t crc) {
  const auto& t = Tables().t;
  crc = ~crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 8) {
    uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    // The earliest byte has seven more after it in this group and so uses t[7]; the last uses
    // t[0].
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

uint32_t MaskedCrc32c(base::ByteView data) {
  uint32_t c = Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// Greedy matching: a hash table remembers the latest position seen for each four-byte value, and
// bytes since nextEmit wait to go out as a literal. Twenty 'a' bytes become 14 00 61 4A 01 00:
// length 20, one literal, then a copy of 19 at offset 1.
base::Bytes S2EncodeBlock(base::ByteView src, bool better) {
  base::Bytes out;
  out.reserve(src.size() + src.size() / 6 + 16);
  PutVarint(out, src.size());
  const size_t n = src.size();
  const uint8_t* s = src.data();
  // Short input goes out as one literal, which also keeps n - 4 below from wrapping; empty input
  // yields just the length byte 0.
  if (n < 17) {
    EmitLiteral(out, s, n);
    return out;
  }
  const int tableBits = better ? 16 : 14;
  // 0xffffffff marks an empty slot, because 0 is a valid position.
  std::vector<uint32_t> table(size_t{1} << tableBits, 0xffffffffu);
  auto hash = [&](uint32_t v) { return (v * 0x1e35a7bdu) >> (32 - tableBits); };
  size_t i = 0, nextEmit = 0;
  const size_t limit = n - 4;  // last position where a 4-byte load fits
  while (i <= limit) {
    uint32_t cur = Load32(s + i);
    uint32_t h = hash(cur);
    uint32_t cand = table[h];
    table[h] = static_cast<uint32_t>(i);
    // Offsets must fit the 4-byte form; blocks here never exceed that.
    if (cand != 0xffffffffu && Load32(s + cand) == cur) {
      // The four bytes were compared, not just their hashes, so a collision cannot produce a false
      // match.
      EmitLiteral(out, s + nextEmit, i - nextEmit);
      size_t len = 4;
      while (i + len < n && s[cand + len] == s[i + len]) ++len;
      EmitCopy(out, i - cand, len);
      i += len;
      nextEmit = i;
      // The loop jumps over the match, so its last position is indexed here to help find what
      // follows. The guard keeps the four-byte load inside src.
      if (i - 1 <= limit) table[hash(Load32(s + i - 1))] = static_cast<uint32_t>(i - 1);
      continue;
    }
    // Without better, the step grows as literals pile up: 1 at first, 2 after 32 unmatched bytes,
    // 3 after 64. This passes quickly over data that does not compress.
    i += better ? 1 : 1 + ((i - nextEmit) >> 5);
  }
  EmitLiteral(out, s + nextEmit, n - nextEmit);
  return out;
}

base::Result<base::Bytes> S2DecodeBlock(base::ByteView src, size_t maxLen) {
  // Declared length: a varint of at most 5 bytes that fits 32 bits.
  uint64_t dlen = 0;
  size_t s = 0;
  for (int shift = 0;; shift += 7) {
    if (s >= src.size() || shift > 28) return base::Error(ErrS2Corrupt);
    uint8_t b = src[s++];
    dlen |= uint64_t(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  if (dlen > 0xffffffffu) return base::Error(ErrS2Corrupt);
  // Checked before the allocation, so a declared length cannot make dst larger than maxLen.
  if (dlen > maxLen) return base::Error(ErrS2TooLarge);
  base::Bytes dst(static_cast<size_t>(dlen));
  // offset outlives each element because a repeat copy reuses it. Starting at 0 makes a repeat
  // with no earlier copy fail the check after the switch.
  size_t d = 0, offset = 0;
  const size_t n = src.size();
  while (s < n) {
    const uint8_t tag = src[s];
    size_t length = 0;
    switch (tag & 3) {
      case 0: {
        size_t x = tag >> 2;
        if (x < 60) {
          s += 1;
        } else {
          size_t extra = x - 59;  // 1..4 bytes of length
          if (n - s < 1 + extra) return base::Error(ErrS2Corrupt);
          x = 0;
          for (size_t k = 0; k < extra; ++k) x |= size_t(src[s + 1 + k]) << (8 * k);
          s += 1 + extra;
        }
        length = x + 1;
        // Both tests subtract from what is left, since d + length might overflow.
        if (length > dst.size() - d || length > n - s) return base::Error(ErrS2Corrupt);
        std::memcpy(dst.data() + d, src.data() + s, length);
        d += length;
        s += length;
        continue;
      }
      case 1: {
        if (n - s < 2) return base::Error(ErrS2Corrupt);
        size_t toffset = (size_t(tag & 0xe0) << 3) | src[s + 1];
        size_t code = (tag >> 2) & 7;
        s += 2;
        // Codes 0 to 4 mean lengths 4 to 8. Codes 5, 6 and 7 read one, two or three more bytes and
        // add 8, 260 or 65540 in total, so code 5 with byte 10 gives 18.
        if (toffset == 0) {
          // S2 repeat: the previous offset again, with a longer length form.
          switch (code) {
            case 5:
              if (n - s < 1) return base::Error(ErrS2Corrupt);
              length = size_t(src[s]) + 4;
              s += 1;
              break;
            case 6:
              if (n - s < 2) return base::Error(ErrS2Corrupt);
              length = (size_t(src[s]) | size_t(src[s + 1]) << 8) + (1 << 8);
              s += 2;
              break;
            case 7:
              if (n - s < 3) return base::Error(ErrS2Corrupt);
              length = (size_t(src[s]) | size_t(src[s + 1]) << 8 | size_t(src[s + 2]) << 16) + (1 << 16);
              s += 3;
              break;
            default: length = code; break;
          }
          length += 4;
        } else {
          length = code + 4;
          offset = toffset;
        }
        break;
      }
      case 2:
        if (n - s < 3) return base::Error(ErrS2Corrupt);
        length = 1 + (tag >> 2);
        offset = size_t(src[s + 1]) | size_t(src[s + 2]) << 8;
        s += 3;
        break;
      case 3:
        if (n - s < 5) return base::Error(ErrS2Corrupt);
        length = 1 + (tag >> 2);
        offset = size_t(src[s + 1]) | size_t(src[s + 2]) << 8 | size_t(src[s + 3]) << 16 | size_t(src[s + 4]) << 24;
        s += 5;
        break;
    }
    // Every copy form meets here: the source must start within the bytes already written and the
    // result must fit in dst.
    if (offset == 0 || d < offset || length > dst.size() - d) return base::Error(ErrS2Corrupt);
    uint8_t* out = dst.data() + d;
    const uint8_t* from = out - offset;
    if (offset >= length) {
      std::memcpy(out, from, length);
    } else {
      // Source and target overlap, so bytes must be copied forward one at a time; offset 1 with
      // length 5 repeats the last byte five times.
      for (size_t k = 0; k < length; ++k) out[k] = from[k];
    }
    d += length;
  }
  // A block that ends before filling its declared length is refused, so zero-filled bytes are
  // never returned as data.
  if (d != dst.size()) return base::Error(ErrS2Corrupt);
  return dst;
}

base::Bytes S2EncodeStream(base::ByteView src, bool better) {
  base::Bytes out = {0xff, 0x06, 0x00, 0x00, 'S', '2', 's', 'T', 'w', 'O'};
  out.reserve(src.size() + src.size() / 8 + 64);
  for (size_t pos = 0; pos < src.size(); pos += kEncodeBlock) {
    base::ByteView block = src.subspan(pos, std::min(kEncodeBlock, src.size() - pos));
    uint32_t crc = MaskedCrc32c(block);
    base::Bytes comp = S2EncodeBlock(block, better);
    // Compression must save more than an eighth: a full block is kept compressed only below 57344
    // bytes.
    if (comp.size() < block.size() - block.size() / 8) {
      out.push_back(0x00);
      // The chunk length counts the four CRC bytes as well as the body.
      PutLE24(out, comp.size() + 4);
      PutLE32(out, crc);
      out.insert(out.end(), comp.begin(), comp.end());
    } else {
      out.push_back(0x01);
      PutLE24(out, block.size() + 4);
      PutLE32(out, crc);
      out.insert(out.end(), block.begin(), block.end());
    }
  }
  return out;
}

base::Result<base::Bytes> S2DecodeStream(base::ByteView src, size_t maxOutput) {
  base::Bytes out;
  size_t pos = 0;
  bool sawID = false;
  size_t maxBlock = kS2MaxBlock;
  while (pos < src.size()) {
    if (src.size() - pos < 4) return base::Error(ErrS2Corrupt);
    const uint8_t type = src[pos];
    const size_t clen = size_t(src[pos + 1]) | size_t(src[pos + 2]) << 8 | size_t(src[pos + 3]) << 16;
    pos += 4;
    if (src.size() - pos < clen) return base::Error(ErrS2Corrupt);
    base::ByteView chunk = src.subspan(pos, clen);
    pos += clen;
    if (type == 0xff) {
      if (clen != 6) return base::Error(ErrS2Corrupt);
      std::string_view id = base::AsString(chunk);
      if (id == "S2sTwO") {
        // Identifiers may recur, as in joined streams, and each one resets the block limit for the
        // chunks after it.
        maxBlock = kS2MaxBlock;
      } else if (id == "sNaPpY") {
        maxBlock = kSnappyMaxBlock;
      } else {
        return base::Error(ErrS2Corrupt);
      }
      sawID = true;
      continue;
    }
    if (!sawID) return base::Error(ErrS2Corrupt);
    if (type == 0x00 || type == 0x01) {
      if (clen < 4) return base::Error(ErrS2Corrupt);
      const uint32_t want =
          uint32_t(chunk[0]) | uint32_t(chunk[1]) << 8 | uint32_t(chunk[2]) << 16 | uint32_t(chunk[3]) << 24;
      base::ByteView body = chunk.subspan(4);
      base::Bytes decoded;
      // plain views either decoded or the input, so decoded is declared outside the branch to stay
      // alive until the append.
      base::ByteView plain;
      if (type == 0x00) {
        auto r = S2DecodeBlock(body, maxBlock);
        if (!r.ok()) return r.error();
        decoded = std::move(*r);
        plain = decoded;
      } else {
        if (body.size() > maxBlock) return base::Error(ErrS2Corrupt);
        plain = body;
      }
      if (MaskedCrc32c(plain) != want) return base::Error(ErrS2CRC);
      // out never exceeds maxOutput, so this subtraction cannot wrap.
      if (plain.size() > maxOutput - out.size()) return base::Error(ErrDecompressedTooLarge);
      out.insert(out.end(), plain.begin(), plain.end());
      continue;
    }
    if (type < 0x80) return base::Error(ErrS2Unsupported);
    // 0x80..0xFE: skippable chunks (padding, S2's seek index), ignored.
  }
  return out;
}

bool S2Compressor::IsCompressed(base::ByteView d) const {
  if (d.size() < 10 || d[0] != 0xff || d[1] != 0x06 || d[2] != 0x00 || d[3] != 0x00) return false;
  std::string_view id = base::AsString(d.subspan(4, 6));
  return id == "S2sTwO" || id == "sNaPpY";
}

base::Result<base::Bytes> S2Compressor::Compress(base::ByteView data) { return S2EncodeStream(data, level_ == 1); }

base::Result<base::Bytes> S2Compressor::Decompress(base::ByteView data) {
  return S2DecodeStream(data, static_cast<size_t>(maxOutput_));
}

}  // namespace ombrel::compress
