// Byte strings, secrets, encodings, random bytes and UUIDs.
//
// SecretBytes holds key material: it is wiped with OPENSSL_cleanse when it is
// destroyed or reassigned, and it never prints its content. Everything here is
// safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline std::string_view AsString(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Sizes a kept buffer to n bytes that the caller is about to overwrite:
// only bytes beyond its last size are zeroed, and a buffer that must grow
// is emptied first, so nothing is copied into the new allocation.
inline void ResizeForOverwrite(Bytes& b, size_t n) {
  if (n > b.capacity()) b.clear();
  b.resize(n);
}

// Wipes memory so the compiler cannot drop the write.
void SecureWipe(void* p, size_t n);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  explicit SecretBytes(ByteView v) : b_(v.begin(), v.end()) {}
  // Takes the bytes and wipes the source vector.
  static SecretBytes Adopt(Bytes&& b);
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { Wipe(); }

  void Wipe();
  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  ByteView view() const { return ByteView(b_.data(), b_.size()); }
  uint8_t& operator[](size_t i) { return b_[i]; }
  uint8_t operator[](size_t i) const { return b_[i]; }
  // Equal in constant time for equal lengths.
  bool operator==(const SecretBytes& o) const;

 private:
  Bytes b_;
};

std::string HexEncode(ByteView b);

// SHA-256 of b, and the same in lower-case hexadecimal.
std::array<uint8_t, 32> Sha256(ByteView b);
std::string Sha256Hex(ByteView b);
inline std::string Sha256Hex(std::string_view s) { return Sha256Hex(AsBytes(s)); }
// Accepts upper- and lower-case digits; fails on odd length or a bad digit
// (Go's "encoding/hex: invalid byte: U+0067 'g'" / "encoding/hex: odd length hex string").
Result<Bytes> HexDecode(std::string_view s);

// Go's base64.StdEncoding / URLEncoding (padded) and Raw* (unpadded).
enum class Base64Kind { Std, URL, RawStd, RawURL };
std::string Base64Encode(ByteView b, Base64Kind kind = Base64Kind::Std);
// Strict like Go's decoder: wrong padding or a stray byte is an error
// ("illegal base64 data at input byte N"); "\r" and "\n" are skipped.
Result<Bytes> Base64Decode(std::string_view s, Base64Kind kind = Base64Kind::Std);

// Constant-time equality; false when lengths differ.
bool ConstantTimeEqual(ByteView a, ByteView b);
inline bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return ConstantTimeEqual(AsBytes(a), AsBytes(b));
}

// n bytes from the operating system's secure random source.
Result<Bytes> RandomBytes(size_t n);
Status FillRandom(std::span<uint8_t> out);
// A random (version 4) UUID in its 36-character lower-case form.
std::string NewUUID();

}  // namespace base
