// Log levels, operation timings and trace ids: see logutil.h.
#include "pkg/infra/logutil/logutil.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/bytes.h"

namespace tarnel::logutil {
namespace {

// Guards globalLevel and is taken shared, so readers don't hold each other up.
std::shared_mutex levelMu;
Level globalLevel = Level::INFO;

std::mutex perfMu;
std::vector<PerfSnapshot> recentPerf;  // oldest first; nothing adds to it

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARN: return "WARN";
    case Level::ERROR: return "ERROR";
  }
  // Reached by a value cast into Level from outside its four names, such as Level(7). Without a
  // default case the compiler can warn when a new level is left out of the switch.
  return "UNKNOWN";
}

Level GetGlobalLevel() {
  std::shared_lock<std::shared_mutex> lk(levelMu);
  return globalLevel;
}

std::vector<PerfSnapshot> GetRecentPerf() {
  std::lock_guard<std::mutex> lk(perfMu);
  return recentPerf;
}

std::vector<PerfSnapshot> GetSlowOperations() {
  std::lock_guard<std::mutex> lk(perfMu);
  // Built under the lock, so the result is one consistent picture, still oldest first.
  std::vector<PerfSnapshot> out;
  for (const auto& p : recentPerf) {
    if (p.Slow) out.push_back(p);
  }
  return out;
}

// Linear search by exact, case-sensitive name: "chunkPhase" gives 120 s, "ChunkPhase" gives 0. A
// caller has to read 0 as "no threshold", or every timing of an unlisted operation would count as
// slow.
base::Duration SlowThreshold(std::string_view operation) {
  using std::chrono::seconds;
  struct Entry {
    std::string_view name;
    seconds limit;
  };
  static constexpr Entry kThresholds[] = {
      {"buildRepoStores", seconds(5)},     {"loadPreviousSnapshot", seconds(30)},
      {"findLatestManifest", seconds(10)}, {"collectPreviousFiles", seconds(30)},
      {"scanPhase", seconds(60)},          {"chunkPhase", seconds(120)},
      {"finalizePhase", seconds(60)},      {"warmupCache", seconds(10)},
      {"VerifyRepo", seconds(60)},         {"backupTotal", seconds(300)},
  };
  for (const auto& e : kThresholds) {
    if (e.name == operation) return e.limit;
  }
  return base::Duration(0);
}

std::string NewTraceID() {
  uint8_t b[8] = {};
  // The secure random source is taken not to fail; should it ever, the id
  // falls back to other bits rather than repeating zeros.
  if (!base::FillRandom(b).ok()) {
    // Clock and stack address only make ids differ; they are not secret bits.
    uint64_t v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<uintptr_t>(&b);
    for (auto& x : b) {
      // Takes the low byte first, so a v ending in 0x0201 starts the id with "0102"; eight rounds
      // use all 64 bits.
      x = static_cast<uint8_t>(v);
      v >>= 8;
    }
  }
  return base::HexEncode(b);
}

base::Context WithTraceID(const base::Context& ctx, std::string traceID) {
  return base::WithTraceID(ctx, std::move(traceID));
}

std::string TraceIDFromContext(const base::Context& ctx) { return base::TraceID(ctx); }

}  // namespace tarnel::logutil
