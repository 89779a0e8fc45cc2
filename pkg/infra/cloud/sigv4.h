// AWS Signature Version 4 for S3 requests: the canonical request, the
// string to sign and the signature, by the published algorithm (HMAC-SHA256
// over a key derived from the secret, the date, the region and the
// service). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/time.h"

namespace tarnel::cloud {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SigV4Credentials {
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;
  std::string Service;  // "s3"
};

struct SigV4Signature {
  std::string CanonicalRequest;
  std::string StringToSign;
  std::string Signature;      // lower-case hex
  std::string Authorization;  // the Authorization header's value
};

// Signs a request whose every header in `headers` (Host and x-amz-date
// among them) is signed. `canonicalURI` is the path as sent (escaped with
// uriEncode, "/" kept); `canonicalQuery` the query as sent, built with
// canonicalQueryString; `payloadHash` the hex SHA-256 of the body.
SigV4Signature signV4(std::string_view method, std::string_view canonicalURI, std::string_view canonicalQuery,
                      const HeaderList& headers, std::string_view payloadHash, const SigV4Credentials& creds,
                      base::Time at);

// RFC 3986 escaping: A-Z a-z 0-9 "-" "." "_" "~" stay, every other byte
// becomes %XX (upper case); "/" stays unless encodeSlash.
std::string uriEncode(std::string_view s, bool encodeSlash);
// The parameters escaped and sorted by name, then value: "a=1&b=2".
std::string canonicalQueryString(std::vector<std::pair<std::string, std::string>> params);
// The x-amz-date form of an instant: "20130524T000000Z".
std::string amzDate(base::Time t);

}  // namespace tarnel::cloud
