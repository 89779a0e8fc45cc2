// The notification-area icon ("tray") with its small menu.
//
// Linux desktops have no notification area that every session offers, so
// the Linux tray reports itself unavailable: Run fails at once and the
// caller carries on without a tray. The interface is what a tray needs to
// offer so that callers (and test fakes) can be written against it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace platform {

inline const base::ErrorKind ErrTrayUnavailable{"no notification area on this system"};

// One menu entry. Its methods may be called from any thread.
class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  virtual void Disable() = 0;
  // Registers the function called (on a tray thread) for each click.
  virtual void OnClick(std::function<void()> fn) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Runs the tray's event loop on the calling thread. Calls on_ready once
  // the icon exists (menu items may then be added), and on_exit when the
  // loop ends after a successful set-up. Returns when the loop has ended;
  // returns an error at once when the tray cannot be set up (then neither
  // callback runs).
  virtual base::Status Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  virtual void SetIcon(const base::Bytes& image) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  virtual std::shared_ptr<TrayMenuItem> AddMenuItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
  // Ends the event loop (from any thread); on_exit then runs.
  virtual void Quit() = 0;
};

// The system's tray. On Linux its Run fails with ErrTrayUnavailable.
std::shared_ptr<Tray> NewSystemTray();

}  // namespace platform
