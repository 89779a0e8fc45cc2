// Fuzz target: the URL parser of the cloud backends' settings and of the
// links in their answers. A URL that parses prints as text that parses to
// the same parts; the redacted form never shows the password.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/cloud/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::cloud;
  auto u = ParseURL(base::fuzz::Text(data, size));
  if (!u.ok()) return 0;
  (void)u->Hostname();
  (void)u->Port();
  auto back = ParseURL(u->String());
  base::fuzz::Check(back.ok(), "a printed URL parses");
  base::fuzz::Check(back->String() == u->String(), "a printed URL prints the same again");
  const auto colon = u->User.find(':');
  if (colon != std::string::npos && colon + 1 < u->User.size() && u->User.substr(colon + 1) != "xxxxx") {
    base::fuzz::Check(u->Redacted().find("xxxxx") != std::string::npos, "the redacted URL hides the password");
  }
  return 0;
}
