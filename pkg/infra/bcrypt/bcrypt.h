// bcrypt password hashes in their "$2b$" text form (libxcrypt), for the
// web-interface password: the settings service hashes, the login and the
// second-factor endpoints check. Every function is safe to call from several
// threads at once.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnel::bcrypt {

// The cost new hashes are made with.
inline constexpr int kCost = 12;

// A hash of password with a fresh salt from the system's random source.
// Passwords longer than 72 bytes or with a NUL byte are refused rather than
// silently cut short. Slow by design (the cost of the hash).
base::Result<std::string> Hash(std::string_view password, int cost = kCost);

// Whether password matches hash ("$2a$", "$2b$" or "$2y$"), in constant time
// over the hash text. A malformed hash or a password with a NUL byte never
// matches. Slow by design: never call it while holding a lock.
bool Matches(std::string_view password, std::string_view hash);

// Whether the text has the form of a bcrypt hash: one of the three prefixes
// and 60 characters. Anything else stored as a password is a value an older
// version kept as it was typed.
bool IsHash(std::string_view text);

}  // namespace tarnel::bcrypt
