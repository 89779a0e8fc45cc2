// Desktop-session integration through freedesktop.org desktop entries.
//
// Programs that start with the user's desktop session are listed as
// `.desktop` files in the XDG autostart folder ($XDG_CONFIG_HOME/autostart,
// by default ~/.config/autostart). These helpers find that folder, write a
// program path into an Exec value and read it back, following the escaping
// rules of freedesktop.org desktop entries. Pure functions apart from the
// environment lookup; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace platform {

// The XDG autostart folder. Fails when neither XDG_CONFIG_HOME (absolute)
// nor HOME is set.
base::Result<std::string> AutostartDir();

// The Exec value that starts exactly `program` with no arguments: the path in
// double quotes, with the escapes of both the quoting and the string level.
std::string DesktopExecForProgram(std::string_view program);

// The text that an Exec value names when read as a single program: the value
// with its string-level escapes undone, one pair of surrounding double
// quotes removed (and the escapes inside them undone), and "%%" read as "%".
// A value with arguments comes back with them, so it never equals a path.
std::string DesktopExecProgram(std::string_view execValue);

// The raw value of `key` in the [Desktop Entry] group of a file's content.
std::optional<std::string> DesktopEntryValue(std::string_view content, std::string_view key);

}  // namespace platform
