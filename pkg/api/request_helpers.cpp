#include "pkg/api/request_helpers.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "pkg/api/http/helpers.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/domain/restore/restore.h"

namespace tarnel::api {

namespace {

// The most a body may hold; withAuth refuses more before the handler runs.
constexpr size_t kMaxJSONBody = size_t{64} << 20;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Base 10, optional sign, nothing else. nullopt for malformed text;
// out_of_range set (and the nearest limit returned) beyond 64 bits.
std::optional<int64_t> ParseStrict(std::string_view s, bool* out_of_range) {
  *out_of_range = false;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), IsDigit)) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    int d = c - '0';
    if (v < (kMin + d) / 10) {
      *out_of_range = true;
      return neg ? kMin : std::numeric_limits<int64_t>::max();
    }
    v = v * 10 - d;
  }
  if (neg) return v;
  if (v == kMin) {
    *out_of_range = true;
    return std::numeric_limits<int64_t>::max();
  }
  return -v;
}

}  // namespace

std::pair<int64_t, bool> extractIDParam(const http::Request& r, std::string_view name) {
  const std::string v = r.Query(name);
  if (v.empty()) return {0, false};
  std::string_view s = v;
  while (!s.empty() && base::IsASCIISpace(s.front())) s.remove_prefix(1);
  size_t n = 0;
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
  size_t digits = n;
  while (digits < s.size() && IsDigit(s[digits])) ++digits;
  if (digits == n) return {0, false};
  bool range = false;
  auto id = ParseStrict(s.substr(0, digits), &range);
  if (!id || range) return {0, false};
  return {*id, *id > 0};
}

int64_t int64FromQuery(const http::Request& r, std::string_view name) {
  bool range = false;
  return ParseStrict(r.Query(name), &range).value_or(0);
}

int intFromQuery(const http::Request& r, std::string_view name, int def) {
  bool range = false;
  auto v = ParseStrict(r.Query(name), &range);
  if (!v || range || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(*v);
}

bool flagFromQuery(const http::Request& r, std::string_view name) { return r.Query(name) == "true"; }

base::Result<base::Json> parseJSONBody(http::Request& r) {
  std::string data;
  if (r.body) {
    char buf[16384];
    // One byte past the limit is read, so that a longer body fails as too
    // large rather than as JSON cut short.
    for (;;) {
      auto n = r.body->Read(buf, std::min(sizeof buf, kMaxJSONBody + 1 - data.size()));
      if (!n.ok()) {
        r.body.reset();
        return n.error();
      }
      if (*n == 0) break;
      data.append(buf, *n);
      if (data.size() > kMaxJSONBody) {
        r.body.reset();
        return base::Error(http::ErrBodyTooLarge);
      }
    }
    r.body.reset();
  }
  base::Json j;
  try {
    // The stream form stops after the first complete value.
    std::istringstream in(data);
    in >> j;
  } catch (const std::exception&) {
    // The whole-text parser words the failure the way clients know it.
    auto full = base::JsonParse(data);
    if (!full.ok()) return full.error();
    return base::Error("invalid JSON body");
  }
  if (j.is_null()) return base::Json::object();
  if (!j.is_object())
    return base::Errorf("json: cannot unmarshal %s into Go value of type object", base::JsonKindName(j));
  return j;
}

std::optional<base::Json> postJSONBody(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    http::writeError(w, 405, "method_not_allowed", "Use POST");
    return std::nullopt;
  }
  auto body = parseJSONBody(r);
  if (!body.ok()) {
    http::writeError(w, 400, "bad_request", "Invalid JSON body");
    return std::nullopt;
  }
  return std::move(*body);
}

int64_t toSnapshotMicros(int64_t t) {
  constexpr int64_t kMicrosFrom = 1'000'000'000'000'000;
  if (t >= 1 && t < kMicrosFrom) return t * 1000;
  return t;
}

std::string normalizePathForBlocklist(std::string_view path) { return base::CleanPath(path); }

bool isAbsoluteFsPath(std::string_view cleaned) {
  return !cleaned.empty() && cleaned.front() == '/' && cleaned.find('\0') == std::string_view::npos;
}

std::string canonicalizeForBlocklist(std::string_view path) {
  std::string n = normalizePathForBlocklist(path);
  // realpath would anchor a relative path at the working folder.
  if (!isAbsoluteFsPath(n)) return n;
  return restore::ResolveDeepestAncestor(n);
}

bool isBlockedFsPath(std::string_view path) {
  std::string n = normalizePathForBlocklist(path);
  if (!isAbsoluteFsPath(n)) return true;
  return restore::InSystemDirectory(n);
}

}  // namespace tarnel::api

namespace tarnel::api {

std::optional<int64_t> parseBase10(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::pair<int64_t, bool> parsePathID(std::string_view segment) {
  auto n = parseBase10(segment);
  if (!n || *n <= 0) return {0, false};
  return {*n, true};
}

}  // namespace tarnel::api

namespace tarnel::api {

namespace {

// The byte offsets of the code points of s, and s.size() at the end.
std::vector<size_t> runeStarts(std::string_view s) {
  std::vector<size_t> at;
  for (size_t i = 0; i < s.size();) {
    at.push_back(i);
    size_t n = 1;
    (void)base::DecodeRune(s, i, &n);
    i += n;
  }
  at.push_back(s.size());
  return at;
}

// Below this many characters a secret is shown as "****" alone.
constexpr size_t kMaskShowFrom = 24;

}  // namespace

std::string maskSecret(std::string_view secret) {
  if (secret.empty()) return "";
  const auto at = runeStarts(secret);
  const size_t runes = at.size() - 1;
  if (runes < kMaskShowFrom) return "****";
  return std::string(secret.substr(0, at[4])) + "****" + std::string(secret.substr(at[runes - 4]));
}

bool isMaskedValue(std::string_view value) {
  if (value == "****") return true;
  const auto at = runeStarts(value);
  if (at.size() - 1 != 12) return false;
  return value.substr(at[4], at[8] - at[4]) == "****";
}

}  // namespace tarnel::api
