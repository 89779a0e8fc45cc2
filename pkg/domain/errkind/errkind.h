// The kind of an error a record keeps (a session, a restore task, a pending
// sync, a source's last result), so that a page can say in its own words
// what went wrong and the server's text can stay under "details".
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnel::errkind {

// The kinds, as they are stored and served.
inline constexpr std::string_view kNoSpace = "no_space";
inline constexpr std::string_view kPermission = "permission";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kUnreachable = "unreachable";
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kWrongPassword = "wrong_password";
inline constexpr std::string_view kLocked = "locked";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kOther = "other";

// An encrypted repository whose key this machine does not hold: the kind of
// every refusal to read or write it before it is unlocked.
inline const base::ErrorKind ErrRepositoryLocked{"repository is locked"};

// The kind of err, from the sentinels and errno in its cause tree first and
// then from the text fragments the HTTP, socket and cloud layers are bound
// to write ("connection refused", "StatusCode: 403", ...); "other" when
// nothing matches. Checked in this order, so that a cancelled run stays
// "cancelled" whatever it was doing: cancelled, wrong_password, locked,
// no_space, permission, not_found, unreachable, auth.
std::string Of(const base::Error& err);
// As Of; "" on success, so that a record without an error has no kind.
std::string Of(const base::Status& st);
// The kind of an error known only by its text (a stored message).
std::string OfText(std::string_view text);

}  // namespace tarnel::errkind
