// Sealing of small secrets for the current user by the operating system.
//
// The machine key is meant to rest sealed by a per-user data-protection
// service. Linux offers no such service to a desktop process, so on Linux
// both calls report ErrSealingUnavailable and the caller keeps its key in
// its plain fallback file. Safe to call from any thread.
#pragma once

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace platform {

inline const base::ErrorKind ErrSealingUnavailable{"data protection service unavailable on this platform"};

// Seals data so that only the current user can open it.
base::Result<base::Bytes> SealForCurrentUser(base::ByteView plain);
// Opens what SealForCurrentUser produced.
base::Result<base::Bytes> UnsealForCurrentUser(base::ByteView sealed);

}  // namespace platform
