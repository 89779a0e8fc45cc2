/*
 * Creates base32 TOTP secrets, builds the otpauth URL that hands them to an authenticator app, and
 * checks the codes that come back. A check decodes the secret, turns the clock into a 30-second
 * step and compares the code with the HMAC-SHA1 value of that step and its two neighbours. The
 * matching step is passed up to the replay guard, which remembers the last accepted step per
 * secret under a mutex and refuses a code that is not newer. The helpers hold no state; the
 * guard's map is the only shared data.
 */
#include "pkg/api/totp/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "pkg/base/format.h"

namespace tarnel::api {

namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// 20 bytes are 160 bits, exactly 32 base32 characters, so generated secrets carry no padding.
constexpr size_t kSecretBytes = 20;
constexpr int64_t kStepSeconds = 30;
// Tied to the modulus 1000000 in hotpValue and to "digits=6" in totpAuthURL; change them together.
// The step length is likewise repeated there as "period=30".
constexpr size_t kDigits = 6;

std::string base32Encode(base::ByteView in) {
  std::string out;
  out.reserve((in.size() + 4) / 5 * 8);
  for (size_t i = 0; i < in.size(); i += 5) {
    size_t n = std::min<size_t>(5, in.size() - i);
    uint64_t block = 0;
    // Missing bytes are filled with zeros so the block is always 40 bits wide. The single byte
    // 0xFF gives 2 characters, values 31 and 28, and thus "74======".
    for (size_t j = 0; j < 5; ++j) block = (block << 8) | (j < n ? in[i + j] : 0);
    // Characters that carry at least one bit of the n input bytes.
    size_t chars = (n * 8 + 4) / 5;
    for (size_t j = 0; j < 8; ++j) {
      out.push_back(j < chars ? kBase32Alphabet[(block >> (35 - 5 * j)) & 31] : '=');
    }
  }
  return out;
}

int base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Strict standard (padded) base32: the length is a multiple of 8, padding
// appears only at the end in a valid amount, and every other character is
// in the upper-case alphabet.
std::optional<base::SecretBytes> base32Decode(std::string_view s) {
  // An empty string passes and would decode to an empty key, which is why matchTOTPStep refuses an
  // empty secret first.
  if (s.size() % 8 != 0) return std::nullopt;
  base::Bytes out;
  out.reserve(s.size() / 8 * 5);
  for (size_t i = 0; i < s.size(); i += 8) {
    bool last = i + 8 == s.size();
    size_t pad = 0;
    while (pad < 8 && s[i + 7 - pad] == '=') ++pad;
    if (pad > 0 && !last) return std::nullopt;
    // Padding amounts that end a 1, 2, 3 or 4 byte group.
    size_t n;
    // Only these amounts leave a whole number of bytes: 3 pads mean 5 characters, 25 bits, 3
    // bytes. Amounts 2, 5 and 7 are not produced by the encoder, and 8 is a group of nothing but
    // padding.
    switch (pad) {
      case 0: n = 5; break;
      case 1: n = 4; break;
      case 3: n = 3; break;
      case 4: n = 2; break;
      case 6: n = 1; break;
      default: return std::nullopt;
    }
    uint64_t block = 0;
    for (size_t j = 0; j < 8; ++j) {
      int v = 0;
      // Padded places shift in zeros, keeping the first byte at bit 32 for each group size. An '='
      // among the other characters has no value and is refused.
      if (j < 8 - pad) {
        v = base32Value(s[i + j]);
        if (v < 0) return std::nullopt;
      }
      block = (block << 5) | static_cast<uint64_t>(v);
    }
    for (size_t j = 0; j < n; ++j) out.push_back(static_cast<uint8_t>(block >> (32 - 8 * j)));
  }
  return base::SecretBytes::Adopt(std::move(out));
}

// The six-digit HOTP value, or nullopt when HMAC fails.
std::optional<std::array<char, kDigits>> hotpValue(base::ByteView key, uint64_t counter) {
  uint8_t msg[8];
  // HOTP takes the counter as 8 bytes, highest first, so filling runs from the end: counter 1
  // becomes seven zero bytes and then 1.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<uint8_t>(counter);
    counter >>= 8;
  }
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const uint8_t kEmpty = 0;
  if (HMAC(EVP_sha1(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac,
           &macLen) == nullptr ||
      macLen != 20) {
    base::SecureWipe(mac, sizeof mac);
    return std::nullopt;
  }
  // The low four bits give 0 to 15, so the four bytes read below end at index 18 at most, inside
  // the 20-byte MAC.
  size_t offset = mac[19] & 0x0f;
  // Masking the top bit leaves a 31-bit number, as HOTP requires, so signedness cannot change the
  // result.
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  base::SecureWipe(mac, sizeof mac);
  uint32_t value = bin % 1000000;
  std::array<char, kDigits> digits;
  // Filled from the last digit backwards, which keeps leading zeros: 1234 becomes "001234".
  for (size_t i = kDigits; i-- > 0;) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return digits;
}

bool isPathSegmentByteKept(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@': return true;
    default: return false;
  }
}

// Works byte by byte: a space becomes "%20", and each byte of a multi-byte UTF-8 character gets
// its own escape.
std::string pathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isPathSegmentByteKept(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> generateTOTPSecretFrom(const TOTPRandomSource& random) {
  base::Bytes raw = BASE_TRY(random(kSecretBytes));
  // A source that returns the wrong length is an error, not a shorter secret, and what it did
  // return is wiped first.
  if (raw.size() != kSecretBytes) {
    base::SecureWipe(raw.data(), raw.size());
    return base::Errorf("generate TOTP secret: random source returned %d bytes, want %d", raw.size(), kSecretBytes);
  }
  base::SecretBytes secret = base::SecretBytes::Adopt(std::move(raw));
  return base32Encode(secret.view());
}

base::Result<std::string> generateTOTPSecret() {
  return generateTOTPSecretFrom([](size_t n) { return base::RandomBytes(n); });
}

bool validateHOTP(base::ByteView key, uint64_t counter, std::string_view code) {
  auto value = hotpValue(key, counter);
  // The length test also keeps code[i] in range in the loop below.
  if (!value || code.size() != value->size()) return false;
  unsigned diff = 0;
  // Differences are gathered without an early exit, so the time taken does not tell how many
  // leading digits were right.
  for (size_t i = 0; i < kDigits; ++i) diff |= static_cast<unsigned char>(code[i] ^ (*value)[i]);
  return diff == 0;
}

std::optional<int64_t> matchTOTPStep(const base::Clock& clock, std::string_view secret, std::string_view code) {
  if (secret.empty() || code.size() != kDigits) return std::nullopt;
  auto key = base32Decode(secret);
  if (!key) return std::nullopt;
  int64_t t = clock.Now().Unix() / kStepSeconds;
  // One step either way allows for clock drift and typing time. At Unix time 59, t is 1 and steps
  // 0, 1 and 2 are tried; the code of step 1 still passes until second 89.
  for (int64_t step : {t - 1, t, t + 1}) {
    if (validateHOTP(key->view(), static_cast<uint64_t>(step), code)) return step;
  }
  return std::nullopt;
}

std::string totpAuthURL(std::string_view secret, std::string_view account, std::string_view issuer) {
  std::string escapedIssuer = pathSegmentEscape(issuer);
  std::string url = "otpauth://totp/";
  url += escapedIssuer;
  url += ':';
  url += pathSegmentEscape(account);
  url += "?secret=";
  url += secret;
  url += "&issuer=";
  url += escapedIssuer;
  url += "&algorithm=SHA1&digits=6&period=30";
  return url;
}

size_t TOTPReplayGuard::KeyHash::operator()(const Key& k) const noexcept {
  // The key is already a SHA-256 digest: its first bytes are well spread.
  size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

TOTPReplayGuard::TOTPReplayGuard(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

bool TOTPReplayGuard::validateTOTP(std::string_view secret, std::string_view code) {
  auto step = matchTOTPStep(*clock_, secret, code);
  if (!step) return false;

  // The map is keyed by the secret's SHA-256 digest, so it does not hold the secrets themselves.
  Key key{};
  unsigned int keyLen = 0;
  if (EVP_Digest(secret.data(), secret.size(), key.data(), &keyLen, EVP_sha256(), nullptr) != 1 ||
      keyLen != key.size()) {
    return false;
  }

  // Comparing and storing happen under one lock; otherwise two requests with the same code could
  // both pass.
  std::lock_guard lock(totpReplayMu);
  if (!totpLastStep) totpLastStep = std::make_unique<std::unordered_map<Key, int64_t, KeyHash>>();
  auto it = totpLastStep->find(key);
  // After step 5 is accepted, codes for steps 4 and 5 are refused and step 6 passes.
  if (it != totpLastStep->end() && it->second >= *step) return false;
  (*totpLastStep)[key] = *step;
  return true;
}

}  // namespace tarnel::api
