// Signature Version 4 over OpenSSL's HMAC-SHA256.
#include "pkg/infra/cloud/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/infra/cloud/url.h"

namespace tarnel::cloud {
namespace {

std::string hmacSHA256(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A header value trimmed, with runs of spaces inside collapsed to one.
std::string canonicalValue(std::string_view v) {
  v = base::TrimSpace(v);
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string uriEncode(std::string_view s, bool encodeSlash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (c == '/' && !encodeSlash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += base::Format("%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string canonicalQueryString(std::vector<std::pair<std::string, std::string>> params) {
  for (auto& [k, v] : params) {
    k = uriEncode(k, true);
    v = uriEncode(v, true);
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += "&";
    out += k + "=" + v;
  }
  return out;
}

std::string amzDate(base::Time t) { return t.UTC().Format("20060102T150405Z"); }

SigV4Signature signV4(std::string_view method, std::string_view canonicalURI, std::string_view canonicalQuery,
                      const HeaderList& headers, std::string_view payloadHash, const SigV4Credentials& creds,
                      base::Time at) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& [k, v] : headers) sorted.emplace_back(asciiLower(k), canonicalValue(v));
  std::sort(sorted.begin(), sorted.end());
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [k, v] : sorted) {
    canonicalHeaders += k + ":" + v + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + k;
  }
  SigV4Signature s;
  s.CanonicalRequest = std::string(method) + "\n" + std::string(canonicalURI) + "\n" + std::string(canonicalQuery) +
                       "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + std::string(payloadHash);
  const std::string date = amzDate(at);
  const std::string day = date.substr(0, 8);
  const std::string scope = day + "/" + creds.Region + "/" + creds.Service + "/aws4_request";
  s.StringToSign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + base::Sha256Hex(s.CanonicalRequest);
  std::string key = hmacSHA256("AWS4" + creds.SecretKey, day);
  key = hmacSHA256(key, creds.Region);
  key = hmacSHA256(key, creds.Service);
  key = hmacSHA256(key, "aws4_request");
  s.Signature = base::HexEncode(base::AsBytes(hmacSHA256(key, s.StringToSign)));
  base::SecureWipe(key.data(), key.size());
  s.Authorization = "AWS4-HMAC-SHA256 Credential=" + creds.AccessKey + "/" + scope +
                    ", SignedHeaders=" + signedHeaders + ", Signature=" + s.Signature;
  return s;
}

}  // namespace tarnel::cloud
