// libFuzzer target for the key-file readers (QEK1, QEK2, legacy JSON).
//   cmake --preset fuzz && cmake --build build/fuzz --target keyfile_fuzz
//   build/fuzz/ombrel-core/keyfile_fuzz -max_total_time=60
// Inputs that would run a full-cost key derivation are cut down to cheap
// parameters (or skipped) so the fuzzer spends its time in the parsers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ombrel-core/simple/keyfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Bytes in(data, data + size);
  const bool qek1 = size >= 4 && std::memcmp(data, "QEK\x01", 4) == 0;
  const bool qek2 = size >= 24 && std::memcmp(data, "QEK2", 4) == 0;
  if (qek1 && size >= 36) return 0;  // would derive with 64 MiB every run
  if (qek2) {
    // Keep the recorded costs small: time 1..2, memory 8..64 KiB.
    in[4] = in[5] = in[6] = 0;
    in[7] = static_cast<uint8_t>(in[7] % 3);
    in[8] = in[9] = in[10] = 0;
    in[11] = static_cast<uint8_t>(in[11] % 65);
    in[15] = static_cast<uint8_t>(in[15] % 2);
  }
  (void)ombrel::simple::UnlockKeyFileBytes(in, "pw");
  auto k = ombrel::simple::ParseKeyFileData(in);
  if (k.ok()) (void)k->DecodeKey();
  return 0;
}
