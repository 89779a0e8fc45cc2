// Starting the server with the user's desktop session.
//
// Manager is what the settings service switches for the user setting
// "auto_start". On Linux it keeps one XDG autostart entry,
// <autostart folder>/tarnel-backup.desktop, whose Exec value is the quoted
// absolute path of the program to start, with no arguments.
//
// Thread safety: a Manager may be used from any thread; calls on one entry
// file are not serialised against each other.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnel::autostart {

// Returned by the manager of a platform (or session) without an autostart
// mechanism; the settings service compares against it by identity.
inline const base::ErrorKind ErrUnsupportedPlatform{"autostart: unsupported platform"};

inline constexpr std::string_view kDefaultName = "Tarnel Backup";

class Manager {
 public:
  virtual ~Manager() = default;
  // Removes the entry; a missing entry is no error.
  virtual base::Status Disable() = 0;
  // Writes the entry for that program, which must exist.
  virtual base::Status Enable(const std::string& exePath) = 0;
  // Whether the entry names exactly that program (absolute path, byte for
  // byte). Any failure answers false.
  virtual bool IsEnabled(const std::string& exePath) = 0;
};

// The manager for the user's XDG autostart folder. An empty name means
// "Tarnel Backup" (entry file tarnel-backup.desktop). Without a home folder
// every call fails with ErrUnsupportedPlatform (IsEnabled answers false).
std::shared_ptr<Manager> NewManager(std::string valueName = "");
// The same, over a given autostart folder.
std::shared_ptr<Manager> NewManagerInDir(std::string autostartDir, std::string valueName = "");

}  // namespace tarnel::autostart
