// Cloud-id rules and the reserved device names.
#include "ombrel-core/simple/cloud_id.h"

#include <array>

#include "pkg/base/format.h"

namespace ombrel::simple {

namespace {

// Builds the text id of a source and decides whether an id may be used. ResolveCloudID joins
// device and source. validateCloudID first tests the text as a whole (length, absolute forms,
// characters), then splits it at both kinds of slash and tests the trimmed segments in turn,
// asking isWindowsReservedName about them. validateSourceCloudID runs those rules first and then
// counts segments. The functions share no state, and the first broken rule ends the check with its
// own message around ErrInvalidCloudID.
constexpr size_t kMaxCloudIDBytes = 1024;

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool IsSpaceRune(char32_t r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 || r == 0xA0 ||
         r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n;
    char32_t r = base::DecodeRune(s, b, &n);
    if (!IsSpaceRune(r) || (r == 0xFFFD && n == 1)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Steps back from the last byte over UTF-8 continuation bytes, at most three, to where the
    // last rune starts: for U+3000 (E3 80 80) st moves back two bytes.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    size_t n;
    char32_t r = base::DecodeRune(s, st, &n);
    // The rune must end exactly at e; otherwise the tail is not one whole rune and nothing more is
    // cut.
    if (st + n != e || !IsSpaceRune(r)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::string ResolveCloudID(std::string_view deviceID, int64_t sourceID) {
  if (deviceID.empty()) return std::to_string(sourceID);
  return std::string(deviceID) + "/" + std::to_string(sourceID);
}

bool isWindowsReservedName(std::string_view segment) {
  size_t dot = segment.find('.');
  // The cut is at the first dot, so "nul.tar.gz" is judged as "nul" and refused.
  std::string_view base = dot == std::string_view::npos ? segment : segment.substr(0, dot);
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
  if (base.empty()) return false;
  std::string upper(base);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  for (auto n : kReservedNames) {
    if (upper == n) return true;
  }
  return false;
}

base::Status validateCloudID(std::string_view id) {
  if (id.empty()) return base::Errorf("cloudID is empty: %w", base::Error(ErrInvalidCloudID));
  if (id.size() > kMaxCloudIDBytes) {
    return base::Errorf("cloudID exceeds %d bytes (%d): %w", kMaxCloudIDBytes, id.size(),
                        base::Error(ErrInvalidCloudID));
  }
  if (id[0] == '/' || id[0] == '\\')
    return base::Errorf("cloudID is absolute: %q: %w", id, base::Error(ErrInvalidCloudID));
  if (id.size() >= 2 && ((id[0] >= 'a' && id[0] <= 'z') || (id[0] >= 'A' && id[0] <= 'Z')) && id[1] == ':') {
    return base::Errorf("cloudID is absolute (Windows drive): %q: %w", id, base::Error(ErrInvalidCloudID));
  }
  for (size_t i = 0; i < id.size();) {
    size_t n;
    char32_t r = base::DecodeRune(id, i, &n);
    if (r < 0x20 || r == 0x7F || r == '*' || r == ':' || r == '?') {
      return base::Errorf("cloudID contains invalid character %q: %w", r, base::Error(ErrInvalidCloudID));
    }
    i += n;
  }
  // Both slashes become "/" in a copy for splitting, while the messages still quote the id as
  // given.
  std::string norm(id);
  for (char& c : norm) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = norm;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty())
      return base::Errorf("cloudID contains empty path segment: %q: %w", id, base::Error(ErrInvalidCloudID));
    // Segments are judged without their outer spaces, so " .. " is refused just as ".." is.
    std::string_view t = TrimSpace(seg);
    if (t == "." || t == "..") {
      return base::Errorf("cloudID contains relative path segment: %q: %w", id, base::Error(ErrInvalidCloudID));
    }
    if (isWindowsReservedName(t)) {
      return base::Errorf("cloudID contains Windows reserved name: %q: %w", id, base::Error(ErrInvalidCloudID));
    }
    if (slash == std::string_view::npos) break;
    // An id ending in a slash leaves an empty rest here, which the next round refuses as an empty
    // segment.
    rest = rest.substr(slash + 1);
  }
  return base::OkStatus();
}

base::Status validateSourceCloudID(std::string_view id) {
  BASE_RETURN_IF_ERROR(validateCloudID(id));
  // Empty segments are already refused, so separators plus one is the segment count: "dev/7" gives
  // 2, while "7", the form ResolveCloudID gives for an empty device id, gives 1 and fails here.
  size_t segs = 1;
  for (char c : id) {
    if (c == '/' || c == '\\') ++segs;
  }
  if (segs != 2)
    return base::Errorf("cloudID must be <deviceID>/<sourceID>: %q: %w", id, base::Error(ErrInvalidCloudID));
  return base::OkStatus();
}

}  // namespace ombrel::simple
