// libFuzzer target for the record readers (QZ1/QZ2/QZ3, QVM1, by magic).
//   cmake --preset fuzz && cmake --build build/fuzz --target decrypt_fuzz
//   build/fuzz/ombrel-core/decrypt_fuzz -max_total_time=60
// Every input must end in a payload or an error; never a crash, an
// out-of-bounds read or an allocation larger than the input allows.
#include <cstddef>
#include <cstdint>

#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/crypto/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Bytes key = [] {
    base::Bytes k(32);
    for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
    return k;
  }();
  base::ByteView in(data, size);
  // Small chunk sizes reach the multi-chunk paths with short inputs.
  for (int64_t s : {int64_t{0}, int64_t{8}, int64_t{64}}) {
    ombrel::crypto::Decryptor d(key, s);
    (void)d.Decrypt(in);
  }
  (void)ombrel::crypto::DecryptIfEncrypted(in, key);
  (void)ombrel::crypto::DecryptManifest(in, key);
  (void)ombrel::crypto::ParseQZ3Header(in);
  return 0;
}
