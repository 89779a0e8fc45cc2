/*
 * Cuts the first segment after the prefix and keeps the rest, so "/webdav/abc/d/f" gives
 * "/webdav/[redacted]/d/f"; a path without the prefix, or with nothing after it, returns
 * unchanged.
 */
#include "pkg/api/redact.h"

namespace tarnel::api {

std::string redactRequestPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/webdav/";
  if (path.rfind(kPrefix, 0) != 0) return std::string(path);
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.empty()) return std::string(path);
  size_t slash = rest.find('/');
  std::string out(kPrefix);
  out += "[redacted]";
  if (slash != std::string_view::npos) out += rest.substr(slash);
  return out;
}

}  // namespace tarnel::api
