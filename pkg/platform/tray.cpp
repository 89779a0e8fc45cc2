// The Linux tray: no notification area, so the tray cannot be set up.
#include "pkg/platform/tray.h"

namespace platform {

namespace {

class UnavailableTray : public Tray {
 public:
  base::Status Run(std::function<void()>, std::function<void()>) override { return ErrTrayUnavailable; }
  void SetIcon(const base::Bytes&) override {}
  void SetTooltip(const std::string&) override {}
  std::shared_ptr<TrayMenuItem> AddMenuItem(const std::string&, const std::string&) override { return nullptr; }
  void AddSeparator() override {}
  void Quit() override {}
};

}  // namespace

std::shared_ptr<Tray> NewSystemTray() { return std::make_shared<UnavailableTray>(); }

}  // namespace platform
