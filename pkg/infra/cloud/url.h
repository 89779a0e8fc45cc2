// URLs as the cloud settings and proxy variables hold them, parsed by the
// rules of Go's net/url (the settings were written for that parser): a
// scheme is letters first, then letters, digits, "+", "-" or "."; text
// after the scheme that does not begin with "//" is opaque, so
// "minio.lan:9000" has the scheme "minio.lan" and no host; a first path
// segment with a colon and no scheme before it is an error. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnel::cloud {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // the rest after "scheme:" when it does not begin with "/"
  std::string User;    // user information before "@", as written
  bool HasUser = false;
  std::string Host;  // host and port as written ("[::1]:9000")
  std::string Path;  // as written (escapes kept)
  std::string RawQuery;

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits, or "" when none.
  std::string Port() const;
  // The URL again, with any password replaced by "xxxxx".
  std::string Redacted() const;
  std::string String() const;
};

// Errors read "parse %q: <reason>" as Go's do ("missing protocol scheme",
// "first path segment in URL cannot contain colon", "invalid port \":x\"
// after host", "missing ']' in host", "net/url: invalid control character
// in URL", "invalid URL escape \"%zz\"", "net/url: invalid userinfo").
base::Result<URL> ParseURL(std::string_view text);

// "localhost", 127.0.0.0/8 or ::1.
bool isLoopbackHost(const std::string& host);

// s with A-Z turned into a-z (host names, header names).
std::string asciiLower(std::string_view s);

}  // namespace tarnel::cloud
