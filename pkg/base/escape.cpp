/*
 * Builds a new string from the input one byte at a time, without decoding characters, so a
 * multi-byte character becomes one %XX per byte in PercentEscape and passes through HTMLEscape
 * unchanged.
 */
#include "pkg/base/escape.h"

namespace base {

std::string PercentEscape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Unsigned, so that c >> 4 stays within kHex for bytes above 0x7F: 0xC3 gives index 12, then
    // 3, and so %C3.
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || (c != 0 && keep.find(ch) != std::string_view::npos)) {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return PercentEscape(s, "-_.~", true); }

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace base
