// Small logging helpers: level names and the process-wide level, the list of
// recent operation timings, and trace ids that tie together the log records
// of one request or one long run.
//
// Log records name a trace id with the key "trace_id". Trace ids travel in a
// base::Context under base's own key, so base's helpers and these see the
// same id.
//
// Thread safety: everything here may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/format.h"

namespace tarnel::logutil {

enum class Level : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// "DEBUG", "INFO", "WARN", "ERROR"; any other value prints as "UNKNOWN".
std::string_view LevelName(Level l);

// The process-wide level: always INFO, nothing changes it.
Level GetGlobalLevel();

struct PerfSnapshot {
  std::string Operation;
  base::Duration Duration{0};
  bool Slow = false;
  base::Duration Threshold{0};
};

// Copies of the recent timings, oldest first, and of those marked slow.
// Nothing in the server records timings, so both lists stay empty.
std::vector<PerfSnapshot> GetRecentPerf();
std::vector<PerfSnapshot> GetSlowOperations();

// The duration above which a named operation counts as slow, for a recorder
// of timings; 0 for an operation without a threshold.
base::Duration SlowThreshold(std::string_view operation);

// 16 lower-case hexadecimal characters from 8 secure random bytes.
std::string NewTraceID();
base::Context WithTraceID(const base::Context& ctx, std::string traceID);
// The id the context carries, or "" when it carries none.
std::string TraceIDFromContext(const base::Context& ctx);

}  // namespace tarnel::logutil
