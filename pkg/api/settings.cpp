#include "pkg/api/settings.h"

#include "pkg/app/container.h"

namespace tarnel::api {

std::shared_ptr<CoreSettings> settingsFromContainer(const std::shared_ptr<app::Container>& ctr) {
  // The settings service has no implementation in this build yet: the
  // server answers as for an absent service.
  (void)ctr;
  return nullptr;
}

}  // namespace tarnel::api
