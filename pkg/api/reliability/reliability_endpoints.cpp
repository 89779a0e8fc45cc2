/*
 * Answers the anomaly, drill and report routes as JSON. Each handler checks the method first, then
 * reads its late-published service once into a local pointer and uses that copy for the rest of
 * the request. Reads fall back to empty values when a service is absent, while the two actions
 * refuse. A manual drill is answered before it runs: the handler then claims a background slot
 * named after the source and hands the run to a task, whose outcome goes to the log. The report
 * joins sources, snapshots, drills, anomalies and the kit's export time, and a part that cannot be
 * read does not fail the whole answer.
 */
#include "pkg/api/reliability/reliability_endpoints.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/domain/config/config.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/safety/safety.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/source/service.h"

namespace tarnel::api {

using maintenance::readLate;
using maintenance::requireGet;
using maintenance::requireMethod;

namespace {

// Deadline on a manual drill's context, which also ends earlier if the parent context is
// cancelled.
constexpr auto kManualDrillLimit = std::chrono::minutes(10);

// A list of records as the routes answer it: null when there is none.
template <class Rec>
base::Json recordsOrNull(const std::vector<Rec>& recs) {
  // A default Json is null and becomes an array at the first push_back, so an empty vector stays
  // null.
  base::Json out;
  for (const auto& rec : recs) out.push_back(safety::ToJson(rec));
  return out;
}

// ASCII lower case (the statuses are ASCII words).
std::string reliabilityLower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for a negative char value.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Without a retention service the answer is false, so callers need no check of their own.
bool ReliabilityEndpoints::ransomwareLocked() const { return d_.retention && d_.retention->IsRansomwareLocked(); }

void ReliabilityEndpoints::handleAnomalies(http::ResponseWriter& w, http::Request& r) {
  if (!requireGet(w, r)) return;
  auto guard = readLate(d_.anomalies);
  if (!guard) {
    // This default carries neither the lock state nor a null: with a guard, an empty list is sent
    // as null and ransomware_locked is added.
    writeJSON(w, 200, base::Json{{"records", base::Json::array()}});
    return;
  }
  writeJSON(
      w, 200,
      base::Json{{"records", recordsOrNull(guard->ListRecords(r.ctx))}, {"ransomware_locked", ransomwareLocked()}});
}

void ReliabilityEndpoints::handleAnomalyResolve(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST", "Use POST")) return;
  auto guard = readLate(d_.anomalies);
  if (!guard) {
    writeError(w, 503, "not_configured", "Anomaly guard not available");
    return;
  }
  // A body that does not parse has no error of its own here: id and status stay empty and the
  // check below answers 400.
  auto body = parseJSONBody(r);
  std::string id, status;
  if (body.ok()) {
    id = textOf(*body, "id");
    status = textOf(*body, "status");
  }
  if (id.empty() || status.empty()) {
    writeError(w, 400, "bad_request", "id and status required");
    return;
  }
  // Lower-casing lets "Confirmed" pass as "confirmed". Which statuses and records are acceptable
  // is left to the guard, and its message is passed on with a 400.
  if (auto st = guard->ResolveRecord(r.ctx, id, reliabilityLower(status)); !st.ok()) {
    writeError(w, 400, "resolve_failed", st.message());
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "ok"}});
}

void ReliabilityEndpoints::handleDrills(http::ResponseWriter& w, http::Request& r) {
  if (!requireGet(w, r)) return;
  auto drills = readLate(d_.drills);
  if (!drills) {
    writeJSON(w, 200, base::Json{{"records", base::Json::array()}});
    return;
  }
  // A missing or unreadable limit becomes 0 and a negative one is raised to 0, so none of them is
  // an error.
  int64_t limit = parseBase10(r.Query("limit")).value_or(0);
  if (limit < 0) limit = 0;  // 0: every record
  // The cut comes before the source filter, so limit counts records of all sources. With records
  // of sources 5, 6, 5, limit=2 and source_id=5 leave one record, not two.
  auto recs = drills->ListRecords(r.ctx, 0);
  if (limit > 0 && static_cast<int64_t>(recs.size()) > limit) recs.resize(static_cast<size_t>(limit));
  if (std::string sid = r.Query("source_id"); !sid.empty()) {
    // An unreadable source_id becomes 0, which matches nothing; the filter is not dropped, so the
    // caller gets null rather than every source's records.
    int64_t want = parseBase10(sid).value_or(0);
    std::vector<safety::DrillRecord> kept;
    for (auto& rec : recs) {
      if (want != 0 && rec.SourceID == want) kept.push_back(std::move(rec));
    }
    recs = std::move(kept);
  }
  writeJSON(w, 200, base::Json{{"records", recordsOrNull(recs)}});
}

void ReliabilityEndpoints::handleDrillRun(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST", "Use POST")) return;
  auto drills = readLate(d_.drills);
  if (!drills) {
    writeError(w, 503, "not_configured", "Drill service not available");
    return;
  }
  auto body = parseJSONBody(r);
  int64_t sourceID = 0;
  if (body.ok()) {
    auto it = body->find("source_id");
    // Only a JSON integer is taken. The string "5" or the number 5.0 leaves sourceID at 0 and ends
    // in the 400 below.
    if (it != body->end() && (it->is_number_integer() || it->is_number_unsigned())) sourceID = it->get<int64_t>();
  }
  if (sourceID <= 0) {
    writeError(w, 400, "bad_request", "source_id required");
    return;
  }
  // The 202 is written before the slot is claimed, so it confirms a valid request and not a
  // running drill. A refusal or failure after this point can no longer change the answer.
  writeJSON(w, 202, base::Json{{"status", "started"}});

  auto tasks = d_.background.lock();
  if (!tasks) return;
  // One slot per source, for example "drill:7": a second drill of source 7 is refused while one
  // runs, but source 8 has its own key.
  const std::string key = "drill:" + std::to_string(sourceID);
  auto [bg, granted] = tasks->acquireBackground(key);
  if (!granted) {
    base::Log().Warn("manual drill refused: one runs for this source",
                     {{"component", "api-drill"}, {"source_id", sourceID}});
    return;
  }
  // The task captures a weak pointer, so a long drill does not keep the server's background tasks
  // alive.
  std::weak_ptr<BackgroundTasks> weak = d_.background;
  base::Go(bg, [drills, weak, key, sourceID](const base::Context& parent) {
    auto [ctx, cancel] = base::WithTimeout(parent, kManualDrillLimit);
    // Declared before the drill starts, so its destructor runs on each way out of the task,
    // including the early return after a panic.
    maintenance::BackgroundRelease release(cancel, weak, key);
    base::Log().Info("manual drill started", {{"component", "api-drill"}, {"source_id", sourceID}});
    std::string errText;
    // ctx is a structured binding, which a lambda cannot portably capture before C++20; this plain
    // reference can be captured.
    const base::Context& dctx = ctx;
    if (auto panic = base::CatchPanic([&] {
          auto res = drills->RunDrill(dctx, sourceID, "manual");
          if (!res.ok()) errText = res.error().message();
        })) {
      base::Log().Error("manual drill panic recovered",
                        {{"component", "api-drill"}, {"source_id", sourceID}, {"panic", *panic}});
      return;
    }
    if (!errText.empty()) {
      // A failed drill writes this warning and the finished line below, whose error field is empty
      // on success.
      base::Log().Warn("manual drill failed",
                       {{"component", "api-drill"}, {"source_id", sourceID}, {"error", errText}});
    }
    base::Log().Info("manual drill finished",
                     {{"component", "api-drill"}, {"source_id", sourceID}, {"error", errText}});
  });
}

void ReliabilityEndpoints::handleReliability(http::ResponseWriter& w, http::Request& r) {
  if (!requireGet(w, r)) return;
  // Starts as an array, so with no sources, or a source list that fails, the report still sends []
  // with a 200.
  base::Json sources = base::Json::array();
  auto drills = readLate(d_.drills);
  if (d_.sources) {
    auto list = d_.sources->List(r.ctx);
    if (list.ok()) {
      std::map<int64_t, safety::DrillRecord> lastDrill;
      // Fetched once for all sources and looked up by ID in the loop, while snapshots are asked
      // for source by source.
      if (drills) lastDrill = drills->LastDrillPerSource(r.ctx);
      for (const auto& s : *list) {
        base::Json e{{"source_id", s.ID}, {"source_name", s.Name}, {"enabled", s.Enabled}};
        if (d_.snapshots) {
          base::Json last;  // null: none, or the list failed
          auto page = d_.snapshots->List(r.ctx, s.ID, snapshot::ListOptions{1, 0});
          if (page.ok() && !page->Items.empty()) {
            const auto& snap = page->Items.front();
            last =
                base::Json{{"time", snap.Timestamp}, {"file_count", snap.FileCount},   {"total_size", snap.TotalSize},
                           {"status", snap.Status},  {"duration_ms", snap.DurationMs}, {"trigger", snap.Trigger}};
          }
          e["last_snapshot"] = std::move(last);
        }
        // The key is left out when there is no drill service, and null when the service has no
        // drill for this source. last_snapshot follows the same rule.
        if (drills) {
          base::Json ld;
          if (auto it = lastDrill.find(s.ID); it != lastDrill.end()) {
            const auto& d = it->second;
            ld = base::Json{{"status", d.Status},
                            {"sampled_count", d.SampledCount},
                            {"failed_count", d.FailedCount},
                            {"created_at", d.CreatedAt},
                            {"trigger", d.Trigger}};
          }
          e["last_drill"] = std::move(ld);
        }
        sources.push_back(std::move(e));
      }
    }
  }
  int64_t pending = 0;
  if (auto guard = readLate(d_.anomalies)) {
    for (const auto& rec : guard->ListRecords(r.ctx)) {
      if (rec.Status == "pending") ++pending;
    }
  }
  int64_t exportedAt = 0;
  if (d_.config) {
    // No configuration, a failed read and a value that is not a number all give 0, so 0 does not
    // tell them apart.
    if (auto v = d_.config->Get(r.ctx, kEmergencyKitExportedAtKey); v.ok()) exportedAt = parseBase10(*v).value_or(0);
  }
  writeJSON(w, 200,
            base::Json{{"sources", std::move(sources)},
                       {"anomaly", {{"pending_count", pending}, {"ransomware_locked", ransomwareLocked()}}},
                       {"emergency_kit", {{"exported_at", exportedAt}}}});
}

}  // namespace tarnel::api
