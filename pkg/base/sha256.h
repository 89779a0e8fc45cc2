// SHA-256 of data given in pieces (base::Sha256 in bytes.h hashes one
// buffer). OpenSSL stays inside sha256.cpp.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/bytes.h"

namespace base {

// Update any number of times, then HexFinal once: the same text as
// Sha256Hex of all pieces joined. One object per task.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(ByteView b);
  std::string HexFinal();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base
