// JSON forms of the schedule and watch records.
#include "pkg/domain/schedule/schedule.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::schedule {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// The optional itself is tested, not the number in it, so a LastRunAt holding 0 is still written
// and only an unset one leaves last_run_at out.
Json ToJson(const SchedulerState& s) {
  Json j = Json::object();
  Put(j, "running", s.Running);
  Put(j, "next_run_at", s.NextRunAt);
  if (s.LastRunAt) Put(j, "last_run_at", *s.LastRunAt);
  Put(j, "active_source_id", s.ActiveSourceID);
  return j;
}

Json ToJson(const WatchPendingItem& p) {
  Json j = Json::object();
  Put(j, "source_id", p.SourceID);
  Put(j, "source_name", p.SourceName);
  Put(j, "pending_count", p.PendingCount);
  PutOmit(j, "last_event_path", p.LastEventPath);
  return j;
}

Json ToJson(const WatchStatusResult& r) {
  Json j = Json::object();
  Put(j, "running", r.Running);
  Json pending = Json::array();
  for (const auto& p : r.Pending) pending.push_back(ToJson(p));
  // Assigned even when nothing waits, so an empty Pending gives [] and not null or an absent key,
  // matching the empty list GetStatus promises.
  j["pending"] = std::move(pending);
  return j;
}

}  // namespace tarnel::schedule
