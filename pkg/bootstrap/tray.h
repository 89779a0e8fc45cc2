// The tray icon and its menu, built on the platform's tray (which on Linux
// is unavailable, so runTray returns at once after reporting that on
// standard error, and the watchdog parent carries on without a tray).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/bytes.h"
#include "pkg/platform/tray.h"

namespace tarnel::bootstrap {

// Holds the function that shows a URL in the tray menu; empty until the
// tray is ready. Safe to use from any thread.
class URLDisplayCell {
 public:
  void Set(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    fn_ = std::move(fn);
  }
  // Shows the URL when a function is set; false otherwise.
  bool Show(const std::string& url) const {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      fn = fn_;
    }
    if (!fn) return false;
    fn(url);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::function<void(const std::string&)> fn_;
};

struct TrayConfig {
  std::function<void()> OpenWebUI;           // "Open Web UI" clicked; may be empty
  std::function<void()> Quit;                // called once when the tray ends; may be empty
  std::function<std::string()> GetURL;       // the server URL known now ("" when none); required
  std::function<void()> onReady;             // called once the menu exists; may be empty
  std::shared_ptr<URLDisplayCell> SetURLFn;  // receives the URL display function; required
};

// Runs the tray on the calling thread and returns when it has ended. When
// the tray cannot be set up, the failure goes to standard error and neither
// onReady nor Quit is called.
void runTray(platform::Tray& tray, const TrayConfig& config);

// The icon's image bytes: the ICO asset, or the PNG asset when the ICO one
// cannot be read.
base::Bytes loadIcon();

}  // namespace tarnel::bootstrap
