// The helpers of family.h that are not the server's own.
#include "pkg/api/family.h"

#include "pkg/base/json.h"

namespace tarnel::api {

std::string textOf(const base::Json& b, const char* key) {
  if (b.is_object() && b.contains(key) && b[key].is_string()) return b[key].get<std::string>();
  return "";
}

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

}  // namespace tarnel::api
