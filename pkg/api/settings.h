// The settings operations the API server core needs: the API token, the
// web-interface password and the TOTP secret. The server reaches the
// container's settings service through this view, so that its login and
// token code can be tested with a small fake.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::app {
struct Container;
}
namespace tarnel::config {
class SettingsService;
}

namespace tarnel::api {

class CoreSettings {
 public:
  virtual ~CoreSettings() = default;
  // The stored token (sealed form first, then a plain copy an older
  // installation left); "" when none is stored.
  virtual base::Result<std::string> GetAPIToken(const base::Context& ctx) = 0;
  // Stores the token sealed and removes every plain copy.
  virtual base::Status SetAPIToken(const base::Context& ctx, std::string_view token) = 0;
  // The stored password value: a bcrypt hash, or the legacy plain form; ""
  // when no password is set.
  virtual base::Result<std::string> GetWebUIPassword(const base::Context& ctx) = 0;
  // Stores a bcrypt hash of the password (an empty one removes it).
  virtual base::Status SetWebUIPassword(const base::Context& ctx, std::string_view password) = 0;
  // Whether a password is set. A store failure is an error: callers deny
  // rather than treat "cannot tell" as "not set".
  virtual base::Result<bool> HasWebUIPassword(const base::Context& ctx) = 0;
  // The TOTP secret; an error when none is stored or it cannot be read.
  virtual base::Result<std::string> GetWebUITOTPSecret(const base::Context& ctx) = 0;
  // Whether TOTP is on; a store failure is an error, as above.
  virtual base::Result<bool> HasWebUITOTP(const base::Context& ctx) = 0;
  // The password ("password") and TOTP secret ("totp") that were set but
  // are missing, as after a restore from the configuration mirror.
  virtual std::vector<std::string> LostLoginSecrets(const base::Context& ctx) = 0;
};

// The view over the container's settings service; nullptr when the
// container has none.
std::shared_ptr<CoreSettings> settingsFromContainer(const std::shared_ptr<app::Container>& ctr);
// The same view over a given settings service.
std::shared_ptr<CoreSettings> settingsOverService(std::shared_ptr<config::SettingsService> service);

}  // namespace tarnel::api
