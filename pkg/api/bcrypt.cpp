#include "pkg/api/bcrypt.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <string>

#include "pkg/base/bytes.h"

namespace tarnel::api {

bool isBcryptHash(std::string_view stored) {
  return stored.rfind("$2a$", 0) == 0 || stored.rfind("$2b$", 0) == 0 || stored.rfind("$2y$", 0) == 0;
}

bool bcryptMatches(std::string_view hash, std::string_view password) {
  if (!isBcryptHash(hash)) return false;
  // crypt takes C strings: a password with a NUL byte would be cut there and
  // match a shorter password, so it never matches.
  if (password.find('\0') != std::string_view::npos || hash.find('\0') != std::string_view::npos) return false;
  std::string h(hash);
  std::string p(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(p.c_str(), h.c_str(), data.get());
  bool ok = out != nullptr && out[0] != '*' && base::ConstantTimeEqual(std::string_view(out), hash);
  base::SecureWipe(p.data(), p.size());
  base::SecureWipe(data.get(), sizeof(crypt_data));
  return ok;
}

}  // namespace tarnel::api
