// Desktop entries: see desktop_entry.h.
#include "pkg/platform/desktop_entry.h"

#include <cstdlib>

namespace platform {

base::Result<std::string> AutostartDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored, and the lookup goes on to HOME.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return base::Error("no home folder: HOME is not set");
  return std::string(home) + "/.config/autostart";
}

// Two passes, in the reverse of the order in which DesktopExecProgram undoes them. A $ in the path
// becomes \$ by quoting and then \\$ at the string level; a single backslash ends up as four.
std::string DesktopExecForProgram(std::string_view program) {
  // Quoting level: inside double quotes, ", `, $ and \ take a backslash.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') {
      quoted += "%%";  // a lone % would start a field code
      continue;
    }
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // String level: every backslash is written twice; line breaks and tabs as
  // escapes so the value stays on one line.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string DesktopExecProgram(std::string_view value) {
  std::string s;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      switch (n) {
        case 's': s.push_back(' '); break;
        case 'n': s.push_back('\n'); break;
        case 't': s.push_back('\t'); break;
        case 'r': s.push_back('\r'); break;
        case '\\': s.push_back('\\'); break;
        // An unknown escape keeps its backslash, so no text is lost.
        default: s.push_back('\\'); s.push_back(n);
      }
    } else {
      s.push_back(value[i]);
    }
  }
  std::string inner = s;
  // The size check keeps a lone quote from being taken as both ends of a pair.
  if (s.size() > 1 && s.front() == '"' && s.back() == '"') {
    inner.clear();
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      char c = s[i];
      // The bound i + 2 keeps the closing quote out of an escape: in "a\" the backslash at index 2
      // of 4 characters is copied as itself.
      if (c == '\\' && i + 2 < s.size()) {
        char n = s[i + 1];
        if (n == '"' || n == '`' || n == '$' || n == '\\') {
          inner.push_back(n);
          ++i;
          continue;
        }
      }
      inner.push_back(c);
    }
  }
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // Skipping the second sign makes pairs count once: "%%%%" gives "%%", while a lone % stays.
    if (inner[i] == '%' && i + 1 < inner.size() && inner[i + 1] == '%') ++i;
  }
  return out;
}

std::optional<std::string> DesktopEntryValue(std::string_view content, std::string_view key) {
  bool inGroup = false;
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Without a final newline pos moves past the end, so the last line is still read and the loop
    // then stops.
    pos = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header switches matching off, so an Exec in an action group is not picked
      // up.
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
    // The whole key must match, so "Name[de]" does not answer for "Name". The first match wins.
    if (k != key) continue;
    std::string_view v = line.substr(eq + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    // Escapes are left in place; an Exec value still has to go through DesktopExecProgram.
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace platform
