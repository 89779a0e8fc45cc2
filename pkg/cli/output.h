// What the commands print and how: the output helpers every command uses
// (byte counts, instants, values of decoded answers in their default text
// form, JSON re-indented with sorted keys) and the two output streams,
// which keep a terminal safe from control characters in the server's texts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "pkg/base/format.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::cli {

// The text repeated n times (the rule lines of the tables).
std::string repeat(std::string_view s, int n);

// 1023 B, 1.0 KB, 1024.0 KB, 1.0 MB, 1.0 GB: multiples of 1024, one decimal;
// plain bytes below 1024 (negative counts too).
std::string formatBytes(int64_t n);

// Microseconds since the epoch as local "2006-01-02 15:04:05"; "-" for 0.
std::string formatTime(int64_t micros);

// A decoded answer value as a number: numbers as they are, 0 for anything
// else (absent, null, text, switch, list, object).
double toFloat64(const base::Json* v);
// toFloat64 with the fraction dropped, for formatBytes and formatTime.
int64_t toInt64(const base::Json* v);

// A decoded answer value in its default text form (%v): text as it is,
// true/false, "<nil>" for null or absent, numbers in their shortest form
// (12, 2.5, 1e+06), lists as "[a b]" and objects as "map[k:v k2:v2]" with
// the keys in ascending order.
std::string formatValue(const base::Json* v);

// The value as JSON indented by two blanks, the keys of every object in
// ascending byte order, with Go's escapes of "<", ">" and "&".
std::string encodeSorted(const base::Json& v);

// Control characters other than line feed and tab (C0, DEL and C1) as
// "\x.." escapes, byte by byte; everything else unchanged.
std::string escapeControls(std::string_view s);

// The columns a text takes on a terminal: East Asian wide and fullwidth
// characters take two, combining marks none, every other character one.
size_t displayWidth(std::string_view s);
// The text followed by spaces up to `width` columns (nothing added when it
// is as wide or wider): table cells that line up whatever script a name is
// written in.
std::string padCell(std::string_view s, size_t width);

// One output stream of a command run. Text goes out byte for byte, except
// that on a terminal the control characters of escapeControls are shown
// escaped, so that a name or message from the server cannot move the
// cursor, retitle the window or rewrite what is on the screen.
class Output {
 public:
  Output(std::ostream& os, bool terminal) : os_(&os), terminal_(terminal) {}
  void Print(std::string_view s);
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) {
    Print(base::Format(format, args...));
  }
  // The program's own control text, never escaped: the carriage return
  // that lets a progress line overwrite the previous one.
  void Raw(std::string_view s);
  bool terminal() const { return terminal_; }

 private:
  std::ostream* os_;
  bool terminal_;
};

}  // namespace tarnel::cli
