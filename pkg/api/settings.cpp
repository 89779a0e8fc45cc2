/*
 * Adapts the settings service to the interface the server core uses, forwarding each call with its
 * context and handing back the service's result. Only the TOTP secret read changes an answer. Both
 * factories return nullptr when there is no service, so an adapter made here always has one to
 * call and its methods skip the check.
 */
#include "pkg/api/settings.h"

#include "pkg/app/container.h"
#include "pkg/domain/config/settings.h"

namespace tarnel::api {

namespace {

// The container's settings service seen through the server's view.
class ServiceSettings : public CoreSettings {
 public:
  explicit ServiceSettings(std::shared_ptr<config::SettingsService> s) : s_(std::move(s)) {}
  base::Result<std::string> GetAPIToken(const base::Context& ctx) override { return s_->GetAPIToken(ctx); }
  base::Status SetAPIToken(const base::Context& ctx, std::string_view token) override {
    return s_->SetAPIToken(ctx, std::string(token));
  }
  base::Result<std::string> GetWebUIPassword(const base::Context& ctx) override { return s_->GetWebUIPassword(ctx); }
  base::Status SetWebUIPassword(const base::Context& ctx, std::string_view password) override {
    return s_->SetWebUIPassword(ctx, std::string(password));
  }
  base::Result<bool> HasWebUIPassword(const base::Context& ctx) override { return s_->HasWebUIPassword(ctx); }
  // The service answers "" when no secret is stored; the view makes that an
  // error so that no caller validates a code against an empty secret.
  base::Result<std::string> GetWebUITOTPSecret(const base::Context& ctx) override {
    auto secret = s_->GetWebUITOTPSecret(ctx);
    // ok() comes first because a failed result holds no string to test; such a failure passes
    // through below with its own error.
    if (secret.ok() && secret->empty()) return base::Error("no totp secret");
    return secret;
  }
  base::Result<bool> HasWebUITOTP(const base::Context& ctx) override { return s_->HasWebUITOTP(ctx); }
  std::vector<std::string> LostLoginSecrets(const base::Context& ctx) override { return s_->LostLoginSecrets(ctx); }

 private:
  // Shared ownership keeps the service alive as long as the view, even if the container goes
  // first.
  std::shared_ptr<config::SettingsService> s_;
};

}  // namespace

std::shared_ptr<CoreSettings> settingsFromContainer(const std::shared_ptr<app::Container>& ctr) {
  // The container is tested before its member is read.
  if (!ctr || !ctr->SettingsService) return nullptr;
  return std::make_shared<ServiceSettings>(ctr->SettingsService);
}

std::shared_ptr<CoreSettings> settingsOverService(std::shared_ptr<config::SettingsService> service) {
  if (!service) return nullptr;
  return std::make_shared<ServiceSettings>(std::move(service));
}

}  // namespace tarnel::api
