// Request helpers shared by the data API's handler families: integers and
// flags from the URL query, the JSON request body, the snapshot-time rule
// and the system-folder check of every route that names a folder on the
// server.
//
// Query values: the first value of a parameter counts; a missing one reads
// as "". Plain functions without state, callable from any request task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/api/http/types.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::api {

// A positive id from the query: leading spaces skipped, an optional sign,
// the digits up to the first other character ("12abc" reads 12). ok only
// for a value above 0; the value is returned either way (0 without digits
// or beyond the 64-bit range).
std::pair<int64_t, bool> extractIDParam(const http::Request& r, std::string_view name);

// The lenient integer: base 10 with an optional "+" or "-" and nothing
// else; empty or malformed text gives 0, a number beyond the range the
// nearest 64-bit limit.
int64_t int64FromQuery(const http::Request& r, std::string_view name);

// The integer of the parameter (sign allowed, nothing else), or def when
// it is missing, malformed or beyond the range of int. No bounds applied.
int intFromQuery(const http::Request& r, std::string_view name, int def);

// A flag: on only for exactly "true".
bool flagFromQuery(const http::Request& r, std::string_view name);

// Decodes the first JSON value of the body and drops the body. Text after
// that value is ignored; the body is read to at most the 64 MiB that the
// authentication wrapper admits. An empty body fails ("unexpected end of
// JSON input"); null reads as an empty object; any other value that is not
// an object fails as a body of the wrong shape. The callers answer 400.
base::Result<base::Json> parseJSONBody(http::Request& r);

// The body of a route that takes POST only: another method answers 405
// `method_not_allowed` "Use POST", a body parseJSONBody refuses 400
// `bad_request` "Invalid JSON body"; both give nullopt.
std::optional<base::Json> postJSONBody(http::ResponseWriter& w, http::Request& r);

// A client's snapshot time: 1 .. 10^15-1 is milliseconds and comes back
// multiplied by 1000; every other value is microseconds already.
int64_t toSnapshotMicros(int64_t t);

// The lexically cleaned path ("/" separators, POSIX rules; "" becomes ".").
std::string normalizePathForBlocklist(std::string_view path);

// The cleaned path with the links of its deepest existing ancestor
// resolved and the missing elements appended; a relative path, or one
// holding a NUL, comes back cleaned and unresolved.
std::string canonicalizeForBlocklist(std::string_view path);

// Whether a cleaned path is one the folder routes take at all: absolute
// and free of NUL bytes.
bool isAbsoluteFsPath(std::string_view cleaned);

// Whether a route must refuse a folder on the server: a relative path or
// one holding a NUL (refused before any resolving), or one that lies in a
// system folder (restore::InSystemDirectory, on the cleaned path and its
// resolved form). The server user's home folder is never blocked.
bool isBlockedFsPath(std::string_view path);

}  // namespace tarnel::api

namespace tarnel::api {

// A secret as a route shows it back: "" stays "", fewer than 24 characters
// (Unicode code points) become "****", a longer one its first 4
// characters, "****" and its last 4. Short secrets show nothing of
// themselves, and a long one at most 8 of its characters.
std::string maskSecret(std::string_view secret);

// Whether a value sent back by a client is a masked secret that must be
// replaced by the stored one: exactly "****", or 12 characters whose 5th
// to 8th are "****".
bool isMaskedValue(std::string_view value);

// The whole text as a base-10 64-bit integer with an optional sign;
// nothing for anything else (spaces, a fraction, a number out of range).
std::optional<int64_t> parseBase10(std::string_view s);

// The id of a path segment: a decimal 64-bit integer with an optional "+"
// and nothing else (parseBase10); ok only for a value above 0.
std::pair<int64_t, bool> parsePathID(std::string_view segment);

}  // namespace tarnel::api
