/*
 * Turns the text that the HTTP servers report into log records, so that a burst of one failure
 * yields few of them. Write cuts the text into lines and asks throttleKey for a key in which ports
 * are masked; keyed lines go to observe, which counts repeats in a map guarded by mu_, and the
 * rest go straight to the sink. Counts that no later line brings out are written by Flush, run by
 * hand or by the task from startFlusher. Both paths collect their records under the lock and call
 * the sink after releasing it.
 */
#include "pkg/api/http/errlog.h"

#include <algorithm>
#include <cstdlib>

#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"

namespace tarnel::api::http {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
}  // namespace

void hsLogRecord(const std::string& line, int64_t occurrences, base::Time first) {
  if (occurrences < 2) {
    base::Log().Warn("http server error", {{"component", "api"}, {"msg", line}});
    return;
  }
  base::Log().Warn(
      "http server error (repeated)",
      {{"component", "api"}, {"msg", line}, {"occurrences", occurrences}, {"first_seen", first.FormatRFC3339()}});
}

std::pair<std::string, bool> throttleKey(std::string_view line) {
  constexpr std::string_view kHandshake = "TLS handshake error from ";
  if (size_t at = line.find(kHandshake); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + kHandshake.size());
    // The peer's host: the shortest run of non-space characters followed by
    // ":<port>: ".
    for (size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == ' ') break;
      if (rest[i] != ':') continue;
      size_t j = i + 1;
      while (j < rest.size() && IsDigit(rest[j])) ++j;
      if (j == i + 1 || j + 1 >= rest.size() || rest[j] != ':' || rest[j + 1] != ' ') continue;
      std::string key(rest.substr(0, i));
      key += ":PORT: ";
      key += rest.substr(j + 2);
      return {key, true};
    }
  }
  if (line.find("http: Accept error: ") != std::string_view::npos) {
    std::string key;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == ':') {
        size_t j = i + 1;
        while (j < line.size() && IsDigit(line[j]) && j - i <= 5) ++j;
        size_t digits = j - i - 1;
        bool ends_word = j >= line.size() || !IsWordChar(line[j]);
        if (digits >= 1 && digits <= 5 && ends_word) {
          key += ":PORT";
          // The loop's ++i then lands on the first character after the port.
          i = j - 1;
          continue;
        }
      }
      key.push_back(line[i]);
    }
    return {key, true};
  }
  return {std::string(), false};
}

base::Duration hsLogWindowFromEnv() {
  const char* raw = std::getenv("TARNEL_HANDSHAKE_LOG_WINDOW_SEC");
  std::string_view v = raw ? raw : "";
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r')) {
    v.remove_suffix(1);
  }
  const base::Duration fallback = std::chrono::seconds(60);
  if (v.empty()) return fallback;
  size_t i = 0;
  if (v[0] == '+') i = 1;
  if (i == v.size()) return fallback;
  int64_t n = 0;
  for (; i < v.size(); ++i) {
    if (!IsDigit(v[i])) return fallback;
    // Tested before the multiplication: n is at most 2^32 here, so n * 10 + 9 still fits in 64
    // bits however many digits follow.
    if (n > (int64_t{1} << 32)) return fallback;
    n = n * 10 + (v[i] - '0');
  }
  return std::chrono::seconds(n);
}

handshakeLogLimiter::handshakeLogLimiter(base::Duration window, std::shared_ptr<base::Clock> clock, hsSink sink)
    : window_(window), clock_(std::move(clock)), sink_(std::move(sink)) {}

handshakeLogLimiter::~handshakeLogLimiter() = default;

size_t handshakeLogLimiter::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counters_.size();
}

size_t handshakeLogLimiter::Write(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // Also skips the empty piece left after a final newline.
    if (piece.find_first_not_of(" \t") != std::string_view::npos) {
      std::string line(piece);
      auto [key, throttled] = throttleKey(line);
      if (throttled && window_.count() > 0) {
        observe(key, line);
      } else {
        sink_(line, 1, clock_->Now());
      }
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return text.size();
}

void handshakeLogLimiter::observe(const std::string& key, const std::string& line) {
  base::Time now = clock_->Now();
  std::optional<pendingEmit> emit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counters_.find(key);
    if (it == counters_.end()) {
      // Pruning before the insert keeps the map at maxKeys entries or fewer, and the new key
      // cannot be the one dropped.
      if (counters_.size() >= maxKeys) pruneLocked(now);
      hsCounter c;
      c.first = now;
      it = counters_.emplace(key, std::move(c)).first;
    }
    hsCounter& c = it->second;
    c.last = now;
    c.lastLine = line;
    if (!c.reported) {
      c.reported = true;
      c.lastEmit = now;
      emit = pendingEmit{line, 1, c.first};
    } else if (now.Sub(c.lastEmit) < window_) {
      c.suppressed++;
    } else {
      // The count covers the suppressed lines plus this one: five held back and a sixth now give
      // 6.
      emit = pendingEmit{line, c.suppressed + 1, c.first};
      c.suppressed = 0;
      c.lastEmit = now;
    }
  }
  // mu_ is not recursive, so a sink that called back into the limiter under the lock would
  // deadlock.
  if (emit) sink_(emit->line, emit->occurrences, emit->first);
}

void handshakeLogLimiter::Flush() {
  if (window_.count() <= 0) return;
  base::Time now = clock_->Now();
  std::vector<pendingEmit> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Flushing comes first because it zeroes the counts of quiet keys; pruneLocked removes idle
    // keys only when their count is zero.
    out = flushStaleLocked(now);
    pruneLocked(now);
  }
  for (const auto& e : out) sink_(e.line, e.occurrences, e.first);
}

std::vector<pendingEmit> handshakeLogLimiter::flushStaleLocked(base::Time now) {
  std::vector<pendingEmit> out;
  for (auto& [key, c] : counters_) {
    if (c.suppressed > 0 && now.Sub(c.last) >= window_) {
      // No new line is involved here, so the count goes out without the + 1 used in observe.
      out.push_back({c.lastLine, c.suppressed, c.first});
      c.suppressed = 0;
      c.lastEmit = now;
    }
  }
  return out;
}

void handshakeLogLimiter::pruneLocked(base::Time now) {
  for (auto it = counters_.begin(); it != counters_.end();) {
    if (now.Sub(it->second.last) > 5 * window_ && it->second.suppressed == 0) {
      it = counters_.erase(it);
    } else {
      ++it;
    }
  }
  if (counters_.size() < maxKeys) return;
  // Holds copies of the keys, so erasing map entries does not disturb the list being walked.
  // Sorting puts the longest-quiet keys first.
  std::vector<std::pair<base::Time, std::string>> order;
  order.reserve(counters_.size());
  for (const auto& [key, c] : counters_) order.emplace_back(c.last, key);
  std::sort(order.begin(), order.end());
  for (const auto& [t, key] : order) {
    // From 128 entries this erases 65 and stops at 63, so a full sort is not needed again for
    // every new key.
    if (counters_.size() < maxKeys / 2) break;
    counters_.erase(key);
  }
}

std::function<void()> handshakeLogLimiter::startFlusher() {
  if (window_.count() <= 0) return [] {};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = std::make_shared<base::WaitGroup>();
  // Counted before the task starts, so that Wait cannot return early. The task uses this, so the
  // limiter must outlive it: call the returned function before letting the limiter go.
  done->Add(1);
  base::Go(ctx, [this, done](const base::Context& c) {
    base::RunLoop(c, *clock_, window_, window_, [this](const base::Context&) { Flush(); });
    Flush();
    done->Done();
  });
  auto once = std::make_shared<std::once_flag>();
  return [cancel = cancel, done, once] {
    // A second caller arriving during the stop blocks until the first has finished, then returns
    // without doing anything.
    std::call_once(*once, [&] {
      cancel();
      done->Wait();
    });
  };
}

std::shared_ptr<handshakeLogLimiter> newHTTPServerErrorLog(base::Duration window) {
  return std::make_shared<handshakeLogLimiter>(window, base::SystemClock(), hsLogRecord);
}

}  // namespace tarnel::api::http
