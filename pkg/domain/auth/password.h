// The strength rule of passwords a user chooses: the web-interface password
// and the password that seals the configuration vault. Pure; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnel::auth {

// Why a new password is too weak ("Password must be at least 10
// characters" / "Password must contain both letters and digits"), or "" for
// one strong enough.
std::string weakPasswordReason(std::string_view password);

}  // namespace tarnel::auth
