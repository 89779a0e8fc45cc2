// Cloud storage backends as their callers see them: the factory that opens
// one from a stored backend record, the connection test, and the token
// hand-back of backends that sign in with OAuth2.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::cloud {

// The connection settings of one backend.
using BackendConfig = repository::CloudBackendConfig;

// Every connection field of the stored record, with the base path replaced
// by the given one.
inline BackendConfig CloudConfigFromBackend(const repository::CloudBackend& record, const std::string& base_path) {
  BackendConfig cfg = record.Config;
  if (cfg.Type.empty()) cfg.Type = record.Type;
  if (cfg.Name.empty()) cfg.Name = record.Name;
  cfg.BasePath = base_path;
  return cfg;
}

class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Status TestConnection(const base::Context& ctx) = 0;
  virtual base::Status Close() = 0;
};

struct OAuth2Token {
  std::string AccessToken;
  std::string RefreshToken;  // may be empty: keep the stored one
  int64_t ExpiresIn = 0;     // seconds
  base::Time ObtainedAt;     // zero when unknown
};

// Offered by the backends that use OAuth2: called after each refresh of the
// access token, with the new token.
class OAuth2Backend {
 public:
  virtual ~OAuth2Backend() = default;
  virtual void SetOnTokenSave(std::function<void(const OAuth2Token&)> callback) = 0;
};

class BackendFactory {
 public:
  virtual ~BackendFactory() = default;
  virtual base::Result<std::shared_ptr<Backend>> Create(const BackendConfig& cfg) = 0;
};

}  // namespace tarnel::cloud
