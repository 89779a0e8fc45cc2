// The output helpers and the terminal-safe output stream.
#include "pkg/cli/output.h"

#include <algorithm>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace tarnel::cli {

// Zero or a negative n gives "".
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The unit is chosen before rounding, which is why 1048575, one byte short of a megabyte, shows as
// "1024.0 KB". GB is the largest unit.
std::string formatBytes(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return base::Format("%.1f GB", static_cast<double>(n) / static_cast<double>(kGB));
  if (n >= kMB) return base::Format("%.1f MB", static_cast<double>(n) / static_cast<double>(kMB));
  if (n >= kKB) return base::Format("%.1f KB", static_cast<double>(n) / static_cast<double>(kKB));
  return base::Format("%d B", n);
}

std::string formatTime(int64_t micros) {
  if (micros == 0) return "-";
  // The layout is written as Go's reference time, so its digits stand for fields and must not be
  // altered. It has no fraction, and the rest of a second is cut off.
  return base::Time::FromUnixMicro(micros).Local().Format("2006-01-02 15:04:05");
}

double toFloat64(const base::Json* v) {
  if (v == nullptr || !v->is_number()) return 0;
  return v->get<double>();
}

int64_t toInt64(const base::Json* v) {
  const double d = toFloat64(v);
  // Out of range has no meaning here; keep the conversion defined.
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

std::string formatValue(const base::Json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // Whole numbers go through double as well, so 5242880 prints as "5.24288e+06"; byte counts meant
  // for people go through toInt64 and formatBytes.
  if (v->is_number()) return base::FormatFloatG(v->get<double>());
  if (v->is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v->size(); ++i) {
      if (i > 0) out += ' ';
      out += formatValue(&(*v)[i]);
    }
    return out + "]";
  }
  // Only an object can still be here, as every other JSON kind has returned above.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out = "map[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ' ';
    out += keys[i] + ":" + formatValue(&v->at(keys[i]));
  }
  return out + "]";
}

namespace {

// Rebuilds the value from the inside out: objects at every depth get their keys inserted in sorted
// order, while lists keep the order of their elements.
base::Json sortedCopy(const base::Json& v) {
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(sortedCopy(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  base::Json out = base::Json::object();
  for (const auto& k : keys) out[k] = sortedCopy(v.at(k));
  return out;
}

}  // namespace

std::string encodeSorted(const base::Json& v) { return base::JsonEncodeIndent(sortedCopy(v), 2); }

std::string escapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escaped = [](std::string* out, unsigned char c) {
    *out += "\\x";
    *out += kHex[c >> 4];
    *out += kHex[c & 0xf];
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up are not caught here, because they are parts of UTF-8 characters; of those
    // only the C1 pairs are picked out below.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      escaped(&out, c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls (CSI among them) in UTF-8.
      escaped(&out, c);
      // Steps over the second byte as well. Left for the next round it would match neither test
      // and go out raw. For example C2 9B becomes "\xc2\x9b", while C2 A9 passes unchanged because
      // A9 lies above the range.
      escaped(&out, static_cast<unsigned char>(s[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Output::Print(std::string_view s) {
  if (terminal_) {
    *os_ << escapeControls(s);
  } else {
    *os_ << s;
  }
  // Flushed on each call, so a progress text without a line end shows at once.
  os_->flush();
}

void Output::Raw(std::string_view s) {
  *os_ << s;
  os_->flush();
}

namespace {

bool isWideRune(char32_t r) {
  return (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0x303E) || (r >= 0x3041 && r <= 0x33FF) ||
         (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xA000 && r <= 0xA4CF) ||
         (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFE30 && r <= 0xFE4F) ||
         (r >= 0xFF00 && r <= 0xFF60) || (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) ||
         (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x20000 && r <= 0x3FFFD);
}

bool isZeroWidthRune(char32_t r) {
  return (r >= 0x0300 && r <= 0x036F) || (r >= 0x200B && r <= 0x200F) || (r >= 0xFE00 && r <= 0xFE0F);
}

}  // namespace

size_t displayWidth(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const char32_t r = base::DecodeRune(s, i, &n);
    i += n;
    // Tested ahead of the width, so "cafe" followed by U+0301 is five characters but four columns.
    if (isZeroWidthRune(r)) continue;
    w += isWideRune(r) ? 2 : 1;
  }
  return w;
}

std::string padCell(std::string_view s, size_t width) {
  std::string out(s);
  const size_t w = displayWidth(s);
  // The comparison comes first because width - w is unsigned and would wrap for a text that is too
  // wide; such a text is returned whole, not cut.
  if (w < width) out.append(width - w, ' ');
  return out;
}

}  // namespace tarnel::cli
