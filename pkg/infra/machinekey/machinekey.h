// The machine key: one random 256-bit key per data directory that seals the
// secrets the server keeps at rest, and the AES-256-GCM text form in which
// callers store them.
//
// The key is loaded (or made) once per process, on the first Get, and then
// held for the life of the process. A key file that exists but cannot be
// opened or has the wrong size is never replaced: the process stops instead, since a new key would
// make every sealed value unreadable. On Linux the platform cannot seal the
// key itself, so it lives in <data>/keys/mk (0600, folder 0700), the
// storage mode is "plaintext-fallback" and the user's consent is asked.
// Get, StorageMode, EncryptAESGCM and DecryptAESGCM are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace tarnel::machinekey {

inline constexpr const char* kModeDPAPI = "dpapi";
inline constexpr const char* kModePlaintext = "plaintext-fallback";

// Sets the data directory; must run before the first Get.
void Init(const std::string& data_dir);
// The 32-byte key. Stops the process when the key cannot be loaded or a new
// key cannot be kept.
const base::SecretBytes& Get();
// Whether the loaded key was made by this process (no key file existed);
// false before the key is loaded.
bool Created();
// "dpapi", "plaintext-fallback", or "" before the key is loaded.
std::string StorageMode();
// True while the key rests in plain and the user has not consented yet.
bool NeedsConsent();
// Writes <data>/keys/.plaintext-consent.
base::Status GrantConsent();

// AES-GCM with a fresh 12-byte nonce: nonce, ciphertext and 16-byte tag.
base::Result<base::Bytes> SealBytes(base::ByteView plain, base::ByteView key);
// Opens SealBytes' output; shorter than the nonce is "ciphertext too short".
base::Result<base::Bytes> OpenBytes(base::ByteView sealed, base::ByteView key);
// The standard Base64 text of SealBytes.
base::Result<std::string> EncryptAESGCM(base::ByteView plain, base::ByteView key);
base::Result<base::Bytes> DecryptAESGCM(std::string_view text, base::ByteView key);

// The load steps, apart from the process-wide state, for tests and Get.
class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual base::Result<base::Bytes> Seal(base::ByteView plain) = 0;
  virtual base::Result<base::Bytes> Unseal(base::ByteView sealed) = 0;
};
// The platform's sealing for the current user.
std::shared_ptr<Sealer> PlatformSealer();

struct LoadedKey {
  base::SecretBytes Key;
  std::string Mode;
  bool Created = false;  // no key file existed: this key is new
};
// Loads or makes the key under <data_dir>/keys. The errors are the fatal
// conditions ("exists but cannot be decrypted", "cannot persist key"). A
// key file that exists but cannot be read, is empty, or (in plain) is not
// 32 bytes long is such a condition too: only missing files make a key.
base::Result<LoadedKey> LoadOrCreate(const std::string& data_dir, Sealer& sealer);

}  // namespace tarnel::machinekey
