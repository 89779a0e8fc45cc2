// The helpers of family.h that are not the server's own.
#include "pkg/api/family.h"

#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace tarnel::api {

std::string textOf(const base::Json& b, const char* key) {
  // The type is checked before get, so a number or null under key yields the empty text instead of
  // an exception.
  if (b.is_object() && b.contains(key) && b[key].is_string()) return b[key].get<std::string>();
  return "";
}

std::optional<std::string> extractBearerToken(const http::Request& r) {
  const std::string h(r.header.Get("Authorization"));
  constexpr std::string_view kBearer = "Bearer ";
  // The match is case-sensitive: "Bearer  abc " gives "abc", while "bearer abc" gives nullopt.
  if (h.size() <= 6 || h.compare(0, kBearer.size(), kBearer) != 0) return std::nullopt;
  std::string token(base::TrimSpace(std::string_view(h).substr(kBearer.size())));
  if (token.empty()) return std::nullopt;
  return token;
}

// The token is hashed exactly as given, so stray blanks would change the hash.
std::string hashPeerToken(std::string_view token) { return base::Sha256Hex(token); }

}  // namespace tarnel::api
