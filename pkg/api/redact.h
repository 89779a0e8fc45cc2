// Request paths as they may appear in logs: the WebDAV session token that
// is the first segment under "/webdav/" is replaced by "[redacted]".
#pragma once

#include <string>
#include <string_view>

namespace tarnel::api {

std::string redactRequestPath(std::string_view path);

}  // namespace tarnel::api
