// The OAuth2 backends' tests on the service fakes: one fake per provider
// for the whole test program, and the backend settings that reach it.
// Tests only.
#pragma once

#include <stdexcept>

#include "pkg/infra/cloud/oauth2_backend.h"
#include "pkg/infra/cloud/providers.h"
#include "tests/fixtures/cloud_fakes.h"

namespace tarnel::cloud::testing {

// The program's one fake of a provider; a fake that cannot start fails
// every case. It is never destroyed: its server serves until the process
// ends, after the statics its answers use are gone.
template <base::Result<std::unique_ptr<fixtures::CloudFake>> (*Start)()>
fixtures::CloudFake& Fake() {
  static auto* fake = new base::Result<std::unique_ptr<fixtures::CloudFake>>(Start());
  if (!fake->ok()) throw std::runtime_error(fake->error().message());
  return ***fake;
}

// The provider row with the fake's settings.
inline OAuth2ProviderConfig FakeProvider(const fixtures::CloudFake& f, const std::string& provider) {
  const auto env = f.Env();
  auto table = buildOAuth2Providers([&](const char* name) {
    for (const auto& [k, v] : env) {
      if (k == name) return v;
    }
    return std::string();
  });
  return table.at(provider);
}

// Quick retries: the fakes answer at once.
inline OAuth2BackendDeps FakeDeps(const fixtures::CloudFake& f, const std::string& provider) {
  OAuth2BackendDeps d;
  d.provider = FakeProvider(f, provider);
  RetryPolicy quick = DefaultRetryPolicy();
  quick.BaseDelay = std::chrono::milliseconds(1);
  quick.MaxDelay = std::chrono::milliseconds(4);
  d.retry = quick;
  return d;
}

}  // namespace tarnel::cloud::testing
