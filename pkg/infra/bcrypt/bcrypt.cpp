// bcrypt through libxcrypt's crypt_r.
#include "pkg/infra/bcrypt/bcrypt.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "pkg/base/bytes.h"
#include "pkg/base/format.h"

namespace tarnel::bcrypt {

namespace {

constexpr size_t kMaxPasswordBytes = 72;
constexpr size_t kHashLength = 60;

// crypt_data is large; keep it off the stack and wipe it afterwards.
struct CryptData {
  crypt_data data{};
  ~CryptData() { explicit_bzero(&data, sizeof(data)); }
};

}  // namespace

bool IsHash(std::string_view text) {
  if (text.size() != kHashLength) return false;
  return text.starts_with("$2a$") || text.starts_with("$2b$") || text.starts_with("$2y$");
}

base::Result<std::string> Hash(std::string_view password, int cost) {
  if (password.size() > kMaxPasswordBytes) return base::Error("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) return base::Error("bcrypt: password contains a NUL byte");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof(salt)) == nullptr) {
    return base::Errorf("bcrypt: cannot make salt: %s", std::strerror(errno));
  }
  std::string phrase(password);
  auto cd = std::make_unique<CryptData>();
  const char* out = crypt_r(phrase.c_str(), salt, &cd->data);
  base::SecureWipe(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') return base::Errorf("bcrypt: hashing failed: %s", std::strerror(errno));
  return std::string(out);
}

bool Matches(std::string_view password, std::string_view hash) {
  if (!IsHash(hash)) return false;
  // crypt takes C strings: a password with a NUL byte would be cut there and
  // match a shorter password, so it never matches. Like every bcrypt, only
  // the first 72 bytes of a longer password count (hashes that an older
  // version made of such a password keep working).
  if (password.find('\0') != std::string_view::npos) return false;
  std::string phrase(password);
  std::string setting(hash);
  auto cd = std::make_unique<CryptData>();
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), &cd->data);
  base::SecureWipe(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') return false;
  std::string_view got(out);
  if (got.size() != hash.size()) return false;
  return base::ConstantTimeEqual(got, hash);
}

}  // namespace tarnel::bcrypt
