// Throttled error log of the HTTP servers.
//
// Both listeners of the API report connection-level problems as text lines:
// above all failed TLS handshakes, which arrive in bursts when browsers or
// scanners reach the HTTPS port without trusting the local certificate
// authority, and failed accepts. For each key (a peer host with its failure
// text, or an accept failure) the first line is logged at once; repeats
// within one window only raise a count, which is logged with the next line
// that arrives a window or more after the last record, or by the flusher
// once the key has been quiet for a window. Other lines pass through.
//
// Thread safety: Write, Flush and the flusher may run concurrently; records
// are written after the lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/time.h"

namespace tarnel::api::http {

// (line, occurrences, first seen): writes one record.
using hsSink = std::function<void(const std::string& line, int64_t occurrences, base::Time first)>;

// The record the server log gets: warn "http server error" for one
// occurrence, "http server error (repeated)" with the count and the
// first-seen time (RFC 3339) otherwise.
void hsLogRecord(const std::string& line, int64_t occurrences, base::Time first);

struct hsCounter {
  base::Time first;
  base::Time last;
  std::string lastLine;
  int64_t suppressed = 0;
  base::Time lastEmit;
  bool reported = false;
};

struct pendingEmit {
  std::string line;
  int64_t occurrences = 0;
  base::Time first;
};

// The key of a line and whether it is throttled at all.
std::pair<std::string, bool> throttleKey(std::string_view line);

// TARNEL_HANDSHAKE_LOG_WINDOW_SEC: whole seconds >= 0 (0 turns throttling
// off); empty, negative or not a number gives 60 s.
base::Duration hsLogWindowFromEnv();

class handshakeLogLimiter {
 public:
  handshakeLogLimiter(base::Duration window, std::shared_ptr<base::Clock> clock, hsSink sink);
  ~handshakeLogLimiter();

  // Takes one or more lines; always accepts all of them.
  size_t Write(std::string_view text);
  void observe(const std::string& key, const std::string& line);
  // Writes the counts of keys quiet for a window, and prunes the map.
  void Flush();
  // Starts the flusher task (a Flush every window, and once more when
  // stopped). The returned function stops it and waits; later calls do
  // nothing. With window 0 nothing starts.
  std::function<void()> startFlusher();

  base::Duration window() const { return window_; }
  size_t size() const;
  static constexpr size_t maxKeys = 128;

 private:
  std::vector<pendingEmit> flushStaleLocked(base::Time now);
  void pruneLocked(base::Time now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, hsCounter> counters_;
  base::Duration window_;
  std::shared_ptr<base::Clock> clock_;
  hsSink sink_;
};

// The limiter for the servers' error log, over the system clock and the
// server log; give `[l](std::string_view s) { l->Write(s); }` to both
// servers as their error log.
std::shared_ptr<handshakeLogLimiter> newHTTPServerErrorLog(base::Duration window);

}  // namespace tarnel::api::http
