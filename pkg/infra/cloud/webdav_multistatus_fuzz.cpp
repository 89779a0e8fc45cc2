// Fuzz target: a WebDAV server's multistatus answer to a listing and its
// date headers. An answer that parses lists entries below the base path,
// never the listed collection itself.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/cloud/webdav.h"
#include "pkg/infra/httpclient/httpclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::cloud;
  const auto text = base::fuzz::Text(data, size);
  (void)tarnel::httpclient::ParseHTTPDate(text);
  auto entries = parseMultiStatusWithDir(text, "/dav/", "repo", "blobs");
  if (!entries.ok()) {
    base::fuzz::Check(entries.error().message().rfind("parse multistatus: ", 0) == 0, "a refused answer says why");
    return 0;
  }
  for (const auto& e : *entries) {
    base::fuzz::Check(!e.Key.empty() && !isDirSelf(e.Key, "blobs"), "the listed collection is left out");
    base::fuzz::Check(e.Key.front() != '/' && e.Key.back() != '/', "a key has no leading or trailing slash");
  }
  return 0;
}
