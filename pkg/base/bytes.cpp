// Encodings, secrets and randomness, over OpenSSL's primitives.
#include "pkg/base/bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "pkg/base/format.h"

namespace base {

// A null pointer or zero length is a no-op, so an empty vector's data() can be passed straight in.
void SecureWipe(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

// Although b is an rvalue reference, the named variable is an lvalue, so the assignment copies and
// b still holds its bytes to be wiped. The wipe has to come before clear(), which sets size() to
// 0.
SecretBytes SecretBytes::Adopt(Bytes&& b) {
  SecretBytes s;
  s.b_ = b;  // copy into our own buffer, then wipe theirs
  SecureWipe(b.data(), b.size());
  b.clear();
  return s;
}

// The old secret is wiped before the copy, because assigning a longer value may free the old
// buffer. The self-check matters: without it, Wipe() would destroy the value about to be copied.
SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    Wipe();
    b_ = o.b_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    // Moving into b_ releases its current buffer, so that buffer must be wiped first.
    Wipe();
    b_ = std::move(o.b_);
    o.b_.clear();
  }
  return *this;
}

void SecretBytes::Wipe() {
  SecureWipe(b_.data(), b_.size());
  b_.clear();
}

bool SecretBytes::operator==(const SecretBytes& o) const { return ConstantTimeEqual(view(), o.view()); }

std::string HexEncode(ByteView b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(b.size() * 2);
  // The high nibble comes first: 0x7f gives kHex[7] and kHex[15], "7f".
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0xF];
  }
  return out;
}

namespace {
// Returns 0 to 15, or -1 for a character that is not a hex digit.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Bytes> HexDecode(std::string_view s) {
  Bytes out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  // Testing i + 1 < size avoids the unsigned underflow that size - 1 would give on empty input.
  // With an odd length, i ends on the last unpaired character.
  for (; i + 1 < s.size(); i += 2) {
    int hi = HexVal(s[i]);
    int lo = HexVal(s[i + 1]);
    if (hi < 0)
      return Error("encoding/hex: invalid byte: " + Format("U+%04X ", static_cast<unsigned char>(s[i])) +
                   QuoteRune(static_cast<unsigned char>(s[i])));
    if (lo < 0)
      return Error("encoding/hex: invalid byte: " + Format("U+%04X ", static_cast<unsigned char>(s[i + 1])) +
                   QuoteRune(static_cast<unsigned char>(s[i + 1])));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // A bad last character is reported ahead of the odd length: "abz" gives an invalid byte error,
  // "abc" the length error.
  if (s.size() % 2 == 1) {
    if (HexVal(s[i]) < 0)
      return Error("encoding/hex: invalid byte: " + Format("U+%04X ", static_cast<unsigned char>(s[i])) +
                   QuoteRune(static_cast<unsigned char>(s[i])));
    return Error("encoding/hex: odd length hex string");
  }
  return out;
}

namespace {
// The two alphabets differ only in the characters for 62 and 63.
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string Base64Encode(ByteView b, Base64Kind kind) {
  const char* alpha = (kind == Base64Kind::Std || kind == Base64Kind::RawStd) ? kStd : kURL;
  bool pad = kind == Base64Kind::Std || kind == Base64Kind::URL;
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first.
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rem = b.size() - i;
  // One byte left fills two characters, the low four bits of the second being zero: 'f' (0x66)
  // gives indexes 25 and 32, "Zg", plus "==" if padded.
  if (rem == 1) {
    uint32_t v = uint32_t(b[i]) << 16;
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rem == 2) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8;
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view in, Base64Kind kind) {
  const char* alpha = (kind == Base64Kind::Std || kind == Base64Kind::RawStd) ? kStd : kURL;
  bool pad = kind == Base64Kind::Std || kind == Base64Kind::URL;
  int8_t rev[256];
  // -1 marks characters outside the alphabet. The table is indexed through unsigned char because a
  // plain char may be negative.
  for (auto& r : rev) r = -1;
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  // Position reported in errors counts the original input, newlines included.
  std::vector<std::pair<char, size_t>> chars;
  chars.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') continue;
    chars.emplace_back(in[i], i);
  }
  auto illegal = [](size_t pos) { return Error(Format("illegal base64 data at input byte %d", pos)); };
  Bytes out;
  out.reserve(chars.size() / 4 * 3 + 3);
  size_t i = 0;
  while (i < chars.size()) {
    uint32_t v = 0;
    int n = 0;
    size_t start = i;
    // Gathers up to four characters into v. A '=' stops the loop without being consumed, so i
    // still points at it for the padding checks below.
    for (; n < 4 && i < chars.size(); ++i) {
      char c = chars[i].first;
      if (c == '=') break;
      int8_t d = rev[static_cast<unsigned char>(c)];
      if (d < 0) return illegal(chars[i].second);
      v = v << 6 | static_cast<uint32_t>(d);
      ++n;
    }
    if (n == 4) {
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
      continue;
    }
    // A short final quantum.
    if (n == 1) return illegal(chars[start].second);
    // The group starts with '=', so there is no data for it to pad.
    if (n == 0 && i < chars.size()) return illegal(chars[i].second);
    if (pad) {
      size_t need = 4 - static_cast<size_t>(n);
      for (size_t k = 0; k < need; ++k) {
        // Padding that runs out is reported at the input's length: "Zg" gives position 2.
        if (i + k >= chars.size()) return illegal(i + k < chars.size() ? chars[i + k].second : in.size());
        if (chars[i + k].first != '=') return illegal(chars[i + k].second);
      }
      i += need;
      // Nothing may follow the padding: "Zg==Zg==" fails at byte 4.
      if (i != chars.size()) return illegal(chars[i].second);
    } else if (i < chars.size()) {
      return illegal(chars[i].second);
    }
    // Shifts the bits to where a full group would have them. "Zg" is 0x660, becomes 0x660000, and
    // its top byte is 'f'. The spare low bits are dropped unchecked, so "Zh" decodes to 'f' too.
    if (n == 2) {
      v <<= 12;
      out.push_back(static_cast<uint8_t>(v >> 16));
    } else if (n == 3) {
      v <<= 6;
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
    break;
  }
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Handles empty views here, so their possibly null pointers never reach CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status FillRandom(std::span<uint8_t> out) {
  if (out.empty()) return Status();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error("crypto/rand: failed to read random data");
  }
  return Status();
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  auto st = FillRandom(b);
  // On failure the caller gets the error, not the zero-filled buffer.
  if (!st.ok()) return st.error();
  return b;
}

std::string NewUUID() {
  uint8_t u[16];
  if (RAND_bytes(u, sizeof u) != 1) {
    // The random source failing is not something a caller can handle.
    throw std::runtime_error("uuid: random source failed");
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, so that byte's first digit
  // is 8, 9, a or b: 0xFF becomes 0xBF. The other 122 bits stay random.
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
  std::string h = HexEncode(ByteView(u, 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::array<uint8_t, 32> Sha256(ByteView b) {
  std::array<uint8_t, 32> out{};
  SHA256(b.data(), b.size(), out.data());
  return out;
}

std::string Sha256Hex(ByteView b) {
  auto d = Sha256(b);
  return HexEncode(ByteView(d.data(), d.size()));
}

}  // namespace base
