// Helpers of the TOTP and password endpoints.
#pragma once

#include <string>
#include <string_view>

#include "pkg/api/http/types.h"

namespace tarnel::api {

class Server;

// X-Session-Token when not empty, else the tarnel-session cookie, else "".
std::string sessionTokenFromRequest(const http::Request& r);
// The key of a TOTP setup in progress: the caller's session token, or
// "ip:" and the client address for a caller without a session.
std::string totpPendingKey(const Server& s, const http::Request& r);
// A stored web-interface password checked as the login checks it: a bcrypt
// hash by bcrypt, an older plain value by constant-time comparison.
bool storedPasswordMatches(std::string_view stored, std::string_view password);

}  // namespace tarnel::api
