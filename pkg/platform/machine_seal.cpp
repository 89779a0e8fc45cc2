// Linux: no per-user data-protection service; sealing is unavailable.
#include "pkg/platform/machine_seal.h"

namespace platform {

base::Result<base::Bytes> SealForCurrentUser(base::ByteView) { return ErrSealingUnavailable; }

base::Result<base::Bytes> UnsealForCurrentUser(base::ByteView) { return ErrSealingUnavailable; }

}  // namespace platform
