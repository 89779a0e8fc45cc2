// Small request helpers the maintenance families share.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/api/family.h"

namespace tarnel::jsonrec {
class Reader;
}

namespace tarnel::api::maintenance {

// A base-10 64-bit integer at the start of the text, the rest ignored
// ("12abc" is 12); nothing when the text does not begin with a number.
inline std::optional<int64_t> parseLeadingBase10(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// A dependency getter over a field the container's deferred start
// publishes (a Late field such as PatrolService): the field's value read
// at each call, null once the container is gone.
template <class C, class Field>
auto lateGetter(const std::shared_ptr<C>& ctr, Field C::*field) {
  return [weak = std::weak_ptr<C>(ctr), field]() -> decltype((std::declval<C&>().*field).Get()) {
    auto c = weak.lock();
    return c ? ((*c).*field).Get() : nullptr;
  };
}

// What a dependency getter answers now; null for an empty getter.
template <class T>
std::shared_ptr<T> readLate(const std::function<std::shared_ptr<T>()>& get) {
  return get ? get() : nullptr;
}

// Answers 405 method_not_allowed with the message unless the request's
// method is the one given; true when the handler goes on.
inline bool requireMethod(http::ResponseWriter& w, const http::Request& r, std::string_view method,
                          std::string_view message) {
  if (r.method == method) return true;
  writeError(w, 405, "method_not_allowed", message);
  return false;
}

// requireMethod for the routes that take GET only, answering "Use GET".
inline bool requireGet(http::ResponseWriter& w, const http::Request& r) {
  return requireMethod(w, r, "GET", "Use GET");
}

// Answers 400 bad_request "Invalid JSON body" unless st is ok: the status
// of decoding a request body or of reading its keys (a key of the wrong
// type fails like an undecodable body); true when the handler goes on.
inline bool requireBodyRead(http::ResponseWriter& w, const base::Status& st) {
  if (st.ok()) return true;
  writeError(w, 400, "bad_request", "Invalid JSON body");
  return false;
}
// The same for the reads of one Reader chain over a decoded body.
bool requireBodyRead(http::ResponseWriter& w, const jsonrec::Reader& rd);

// The repository path of a verification: the repo_path query parameter,
// else, for a POST, the body's repo_path. A body that cannot be decoded or
// whose repo_path is not a text answers 400 bad_request "Invalid JSON", no
// path at all 400 bad_request "repo_path is required"; both give nullopt.
std::optional<std::string> repoPathFromQueryOrBody(http::ResponseWriter& w, http::Request& r);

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
