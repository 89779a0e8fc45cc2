// bcrypt password checks through the system's crypt library.
#pragma once

#include <string_view>

namespace tarnel::api {

// Whether a stored password value is a bcrypt hash ("$2a$", "$2b$", "$2y$").
bool isBcryptHash(std::string_view stored);

// Whether password matches the bcrypt hash. Slow by design (the cost of the
// hash); never call it while holding a lock. A malformed hash never matches.
bool bcryptMatches(std::string_view hash, std::string_view password);

}  // namespace tarnel::api
