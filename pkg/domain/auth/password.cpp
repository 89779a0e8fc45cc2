/*
 * Measures length in bytes, then scans for an ASCII letter and an ASCII digit; other bytes, such
 * as UTF-8 sequences, count toward length alone.
 */
#include "pkg/domain/auth/password.h"

namespace tarnel::auth {

std::string weakPasswordReason(std::string_view p) {
  if (p.size() < 10) return "Password must be at least 10 characters";
  bool letter = false, digit = false;
  for (unsigned char c : p) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
    if (c >= '0' && c <= '9') digit = true;
  }
  if (!letter || !digit) return "Password must contain both letters and digits";
  return "";
}

}  // namespace tarnel::auth
