// Cloud ids: the repository-wide id of a source, normally "<device>/<source>".
//
// A cloud id names folders inside a repository's metadata folder, so it is
// checked before it is used to build a path: validateCloudID refuses empty,
// overlong, absolute, relative ("." / ".." segments), reserved-name and
// control-character ids. Every refusal wraps ErrInvalidCloudID.
//
// Writers additionally require the two-segment form (validateSourceCloudID):
// a manifest or registry saved under any other depth would lie outside the
// folders that listings and garbage collection read, and so could hide.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace ombrel::simple {

inline const base::ErrorKind ErrInvalidCloudID{"invalid cloudID: path escapes manifest root"};

// The device id, "/" and the decimal source id; the source id alone when the
// device id is empty.
std::string ResolveCloudID(std::string_view deviceID, int64_t sourceID);

// The cloud-id rules (also applied to device ids).
base::Status validateCloudID(std::string_view cloudID);

// validateCloudID, then exactly two segments ("<device>/<source>", "\" also
// separating): "cloudID must be <deviceID>/<sourceID>: %q: %w".
base::Status validateSourceCloudID(std::string_view cloudID);

// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 (case-insensitive, ignoring an
// extension and trailing spaces and dots).
bool isWindowsReservedName(std::string_view segment);

}  // namespace ombrel::simple
