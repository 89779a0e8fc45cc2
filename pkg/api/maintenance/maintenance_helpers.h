// Small request helpers the maintenance families share.
#pragma once

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/api/family.h"

namespace tarnel::api::maintenance {

// The whole text as a base-10 64-bit integer with an optional sign;
// nothing for anything else (spaces, a fraction, a number out of range).
inline std::optional<int64_t> parseBase10(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A base-10 64-bit integer at the start of the text, the rest ignored
// ("12abc" is 12); nothing when the text does not begin with a number.
inline std::optional<int64_t> parseLeadingBase10(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// Answers 405 method_not_allowed with the message unless the request's
// method is the one given; true when the handler goes on.
inline bool requireMethod(http::ResponseWriter& w, const http::Request& r, std::string_view method,
                          std::string_view message) {
  if (r.method == method) return true;
  writeError(w, 405, "method_not_allowed", message);
  return false;
}

// Held by a background task for its whole body: when the task ends by any
// way, an exception included, releases the task's time-limited context and
// then its name (when the server still exists).
class BackgroundRelease {
 public:
  BackgroundRelease(base::CancelFunc cancel, std::weak_ptr<BackgroundTasks> tasks, std::string key)
      : cancel_(std::move(cancel)), tasks_(std::move(tasks)), key_(std::move(key)) {}
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;
  ~BackgroundRelease() {
    cancel_();
    if (auto t = tasks_.lock()) t->releaseBackground(key_);
  }

 private:
  base::CancelFunc cancel_;
  std::weak_ptr<BackgroundTasks> tasks_;
  std::string key_;
};

}  // namespace tarnel::api::maintenance
