/*
 * Turns HTTP requests into calls on the AI and snapshot services and writes their results as JSON,
 * or as Markdown for the instruction document. Checks run from cheap to costly: the method, then
 * for diagnosis and repair the client's rate, then the body, then whether the service is there.
 * Each refusal writes its answer and returns, so a request is answered once. A generated note is
 * stored before it is sent, while diagnosis and repair pass the service's result straight on.
 */
#include "pkg/api/ai/ai_endpoints.h"

#include <nlohmann/json.hpp>

#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/ai/ai.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/infra/logutil/logutil.h"

namespace tarnel::api {

namespace {

// The largest counts still admitted: the 10th diagnosis in a window passes and the 11th is
// refused.
constexpr int64_t kDiagnosePerMinute = 10;
constexpr int64_t kRepairPerMinute = 5;
constexpr int64_t kAIBodyLimit = 4096;

// The body read through the 4096-byte limit and decoded as one JSON value;
// answers 400 "Invalid JSON: " and the reason on failure.
std::optional<base::Json> limitedAIBody(http::ResponseWriter& w, http::Request& r) {
  // A request may come without a body. An empty one stands in, so that the limiter has something
  // to read.
  if (!r.body) r.body = http::StringBody("");
  auto limited = http::LimitBody(std::move(r.body), kAIBodyLimit);
  // The cap here is 8192, twice the limit, so the limiter is the one that stops a long body and
  // its error text reaches the client.
  auto text = http::ReadAll(*limited, static_cast<size_t>(kAIBodyLimit) * 2);
  // The body was moved into the limiter, so an empty one is put back for whatever reads the
  // request later.
  r.body = http::StringBody("");
  if (!text.ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON: " + text.error().message());
    return std::nullopt;
  }
  auto j = base::JsonParse(*text);
  if (!j.ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON: " + j.error().message());
    return std::nullopt;
  }
  return *j;
}

// Counts the request in its window; false (answered 429) when over limit.
bool admitAIRequest(http::ResponseWriter& w, const http::Request& r, const AIDeps& d, bool repair) {
  auto limits = d.limits.lock();
  auto info = d.info.lock();
  // Once the server's tables or its address lookup are gone, requests are admitted uncounted.
  if (!limits || !info) return true;
  const std::string ip = info->getClientIP(r);
  // Counting comes before the comparison, so refused requests count too. Repairs and diagnoses
  // have separate counters.
  int64_t n = repair ? limits->countRepairRequest(ip) : limits->countDiagnoseRequest(ip);
  if (n <= (repair ? kRepairPerMinute : kDiagnosePerMinute)) return true;
  writeError(w, 429, "rate_limited",
             repair ? "Repair rate limit exceeded, please wait a minute"
                    : "Diagnose rate limit exceeded, please wait a minute");
  return false;
}

}  // namespace

AIEndpoints::AIEndpoints(AIDeps deps) : d_(std::move(deps)) {
  if (!d_.nowMicros) d_.nowMicros = [] { return base::Now().UnixMicro(); };
}

void AIEndpoints::handleAIGenerateNote(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  auto body = readJSON(r);
  if (!body.ok()) return writeError(w, 400, "bad_request", "Invalid JSON: " + body.error().message());
  int64_t sourceID = 0, snapshotTime = 0;
  if (body->is_object()) {
    // An absent or null field leaves the 0 set above and is no error. A value such as 1.5 or "5"
    // is refused, not converted.
    auto get = [&](const char* key, int64_t* out) -> bool {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) return true;
      if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
      *out = it->get<int64_t>();
      return true;
    };
    if (!get("source_id", &sourceID) || !get("snapshot_time", &snapshotTime)) {
      return writeError(w, 400, "bad_request", "Invalid JSON: source_id and snapshot_time must be integers");
    }
  } else if (!body->is_null()) {
    // A null body is let through as one without fields and then fails below for its missing
    // source_id.
    return writeError(w, 400, "bad_request", "Invalid JSON: the body must be an object");
  }
  if (sourceID == 0) return writeError(w, 400, "bad_request", "source_id is required");
  if (!d_.notes) return writeError(w, 503, "service_unavailable", "AI service not available");
  auto note = d_.notes->GenerateNote(r.ctx, sourceID, snapshotTime);
  if (!note.ok()) return writeError(w, 500, "generate_note_error", note.error().message());

  int64_t target = snapshotTime;
  if (target == 0 && d_.snapshots) {
    // Asks for a single entry and takes the first as the newest. A failed listing is only logged:
    // target stays 0, and the note is returned without being stored.
    auto page = d_.snapshots->List(r.ctx, sourceID, snapshot::ListOptions{1, 0});
    if (!page.ok()) {
      base::Log().Warn("ai note: failed to list snapshots for default snapshot_time",
                       {{"component", "api"}, {"source_id", sourceID}, {"error", page.error().message()}});
    } else if (!page->Items.empty()) {
      target = page->Items.front().Timestamp;
    }
  }
  // The note is still worth returning when there is no snapshot to attach it to, so this is a
  // warning and the answer stays 200.
  if (target <= 0 || !d_.snapshots) {
    base::Log().Warn("ai note skipped persist: no snapshot found", {{"component", "api"}, {"source_id", sourceID}});
  } else {
    snapshot::SnapshotNote n;
    n.SourceID = sourceID;
    n.SnapshotTime = target;
    n.Content = *note;
    n.Source = "ai";
    n.CreatedAt = d_.nowMicros();
    // Here a failure does fail the request, or the client would take an unsaved note for a saved
    // one.
    if (auto st = d_.snapshots->CreateNote(r.ctx, &n); !st.ok()) {
      base::Log().Error(
          "ai note persist failed",
          {{"component", "api"}, {"source_id", sourceID}, {"snapshot_time", target}, {"error", st.message()}});
      return writeError(w, 500, "note_persist_failed", "Note was generated but failed to save: " + st.message());
    }
  }
  writeJSON(w, 200, base::Json{{"note", *note}});
}

void AIEndpoints::handleAIDiagnose(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  // Admission comes before the body is read, so a malformed request uses up one of the client's
  // places too.
  if (!admitAIRequest(w, r, d_, false)) return;
  auto body = limitedAIBody(w, r);
  if (!body) return;
  ai::DiagnoseRequest req;
  // A null body leaves the request at its defaults, and the scope then becomes "auto".
  if (!body->is_null()) {
    if (auto st = ai::FromJson(*body, &req); !st.ok()) {
      return writeError(w, 400, "bad_request", "Invalid JSON: " + st.message());
    }
  }
  if (req.Scope.empty()) req.Scope = "auto";
  if (!d_.diagnose) return writeError(w, 503, "service_unavailable", "Diagnose service not available");
  auto res = d_.diagnose->Diagnose(r.ctx, req);
  if (!res.ok()) {
    // The cause goes to the log with a trace id. The client gets a fixed text without it.
    base::Log().Warn("diagnose failed",
                     {{"component", "ai"}, {"error", res.error().message()}, {"trace_id", logutil::NewTraceID()}});
    return writeError(w, 500, "diagnose_error", "Diagnosis failed. Check server logs for details.");
  }
  writeJSON(w, 200, ai::ToJson(*res));
}

void AIEndpoints::handleAIRepair(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  if (!admitAIRequest(w, r, d_, true)) return;
  auto body = limitedAIBody(w, r);
  if (!body) return;
  ai::RepairRequest req;
  if (!body->is_null()) {
    if (auto st = ai::FromJson(*body, &req); !st.ok()) {
      return writeError(w, 400, "bad_request", "Invalid JSON: " + st.message());
    }
  }
  // Tested before the service, so a missing id answers 400 even where no service is set.
  if (req.RepairID.empty()) return writeError(w, 400, "bad_request", "repair_id is required");
  if (!d_.diagnose) return writeError(w, 503, "service_unavailable", "Diagnose service not available");
  auto res = d_.diagnose->Repair(r.ctx, req);
  if (!res.ok()) {
    base::Log().Warn("repair failed", {{"component", "ai"},
                                       {"repair_id", req.RepairID},
                                       {"error", res.error().message()},
                                       {"trace_id", logutil::NewTraceID()}});
    return writeError(w, 500, "repair_error", "Repair execution failed. Check server logs for details.");
  }
  writeJSON(w, 200, ai::ToJson(*res));
}

void AIEndpoints::handleAISkill(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return writeError(w, 405, "method_not_allowed", "Use GET");
  std::string_view doc = EmbeddedSkillDocument();
  if (doc.empty()) return writeError(w, 500, "skill_read_error", "Failed to read skill file");
  // Headers have to be set before WriteHeader sends them. The document may be cached for 3600
  // seconds, one hour.
  w.header().Set("Content-Type", "text/markdown; charset=utf-8");
  w.header().Set("Cache-Control", "public, max-age=3600");
  w.WriteHeader(200);
  (void)w.Write(doc);
}

}  // namespace tarnel::api
