// Requests to a mount's loopback WebDAV server in the mount tests: one
// request per connection, with or without HTTP Basic credentials.
#pragma once

#include <optional>
#include <string>

#include "pkg/api/http/testing/client.h"
#include "pkg/base/bytes.h"

namespace tarnel::api::webdav::testing {

// The header line "Authorization: Basic <user:pass in base64>".
inline std::string BasicAuth(const std::string& user_pass) {
  return "Authorization: Basic " + base::Base64Encode(base::AsBytes(user_pass)) + "\r\n";
}

// One request with these extra header lines; nullopt when the server could
// not be reached or closed the connection before a whole answer.
inline std::optional<http::testing::ClientResponse> Request(int port, const std::string& method,
                                                            const std::string& path, const std::string& headers) {
  http::testing::Client c(port);
  if (!c.connected()) return std::nullopt;
  if (!c.Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
              "Content-Length: 0\r\nConnection: close\r\n\r\n")) {
    return std::nullopt;
  }
  return c.Read();
}

}  // namespace tarnel::api::webdav::testing
