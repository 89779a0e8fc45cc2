// Fuzz target: an OAuth2 token as a provider's token endpoint answers it
// (and as it is stored). A token that reads writes a form that reads to the
// same token; its expiry sums never overflow.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/domain/cloud/backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::cloud;
  auto j = base::fuzz::ParseJson(data, size);
  if (!j) return 0;
  const base::Time now = base::Time::FromUnix(1797479523);
  OAuth2Token t;
  if (!FromJson(*j, now, &t).ok()) return 0;
  (void)t.IsExpired(now);
  (void)t.ExpiresAt();
  const std::string once = base::JsonEncode(ToJson(t));
  OAuth2Token back;
  base::fuzz::Check(FromJson(*base::JsonParse(once), now, &back).ok(), "a written token reads");
  base::fuzz::Check(base::JsonEncode(ToJson(back)) == once, "a token keeps its value through writing");
  return 0;
}
