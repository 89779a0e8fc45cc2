// The rate limiters of uploads and disk writes, with the rates the settings
// store.
#include "ombrel-core/ratelimit/limiter.h"
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/config/settings_service.h"

namespace tarnel::bootstrap {

// Unlimited until a stored rate is set.
base::Status wireUploadLimiter(const base::Context&, app::Container& c) {
  c.UploadLimiter = ombrel::ratelimit::NewLimiter(0);
  return base::OkStatus();
}

base::Status wireDiskWriteLimiter(const base::Context&, app::Container& c) {
  c.DiskWriteLimiter = ombrel::ratelimit::NewLimiter(0);
  return base::OkStatus();
}

// The stored rates (bytes per second; the limiter honours every positive
// 64-bit rate).
base::Status wireStoredRates(const base::Context&, app::Container& c) {
  auto bg = base::Context::Background();
  if (int64_t up = c.SettingsService->GetUploadRateLimit(bg); up > 0) c.UploadLimiter->SetRate(up);
  if (int64_t disk = c.SettingsService->GetDiskWriteRateLimit(bg); disk > 0) c.DiskWriteLimiter->SetRate(disk);
  return base::OkStatus();
}

bool stopUploadLimiter(const app::Container& c) { return stopIfSet(c.UploadLimiter); }

bool stopDiskWriteLimiter(const app::Container& c) { return stopIfSet(c.DiskWriteLimiter); }

}  // namespace tarnel::bootstrap
