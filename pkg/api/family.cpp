// The helpers of family.h that are not the server's own.
#include "pkg/api/family.h"

#include "pkg/base/json.h"

namespace tarnel::api {

std::string textOf(const base::Json& b, const char* key) {
  if (b.is_object() && b.contains(key) && b[key].is_string()) return b[key].get<std::string>();
  return "";
}

}  // namespace tarnel::api
