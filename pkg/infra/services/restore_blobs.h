// The blob source of restore tasks for local repositories: the blob file
// read by its checked name, decrypted with the repository's key from the
// key store, and decoded by the engine's one decoder, which checks the
// content against the name. Remote repositories are not readable here.
#pragma once

#include <memory>

#include "pkg/domain/vault/vault.h"
#include "pkg/infra/services/restore_service.h"

namespace tarnel::services {

// keyStore may be absent: records of encrypted repositories then fail.
std::shared_ptr<RestoreBlobSource> NewRestoreBlobSource(std::shared_ptr<vault::KeyStore> keyStore);

}  // namespace tarnel::services
