// JSON forms of the anomaly and drill records and of their stored lists.
#include "pkg/domain/safety/safety.h"

#include "pkg/base/json.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::safety {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

Json ToJson(const AnomalyRecord& r) {
  Json j = Json::object();
  Put(j, "id", r.ID);
  Put(j, "source_id", r.SourceID);
  Put(j, "source_name", r.SourceName);
  Put(j, "snapshot_time", r.SnapshotTime);
  // The one key left out at zero; the ratios and times around it are written at 0 too.
  PutOmit(j, "pinned_snapshot_time", r.PinnedSnapshotTime);
  Put(j, "rules", r.Rules);
  Put(j, "modified_ratio", r.ModifiedRatio);
  Put(j, "ext_shift_ratio", r.ExtShiftRatio);
  Put(j, "status", r.Status);
  Put(j, "created_at", r.CreatedAt);
  return j;
}

Json ToJson(const DrillFileResult& r) {
  Json j = Json::object();
  Put(j, "path", r.Path);
  Put(j, "size", r.Size);
  PutOmit(j, "error", r.Error);
  return j;
}

Json ToJson(const DrillRecord& r) {
  Json j = Json::object();
  Put(j, "id", r.ID);
  Put(j, "source_id", r.SourceID);
  Put(j, "source_name", r.SourceName);
  Put(j, "snapshot_time", r.SnapshotTime);
  Put(j, "status", r.Status);
  Put(j, "sampled_count", r.SampledCount);
  Put(j, "failed_count", r.FailedCount);
  // Placed between failed_count and duration_ms to keep the keys in record order. The check leaves
  // out the key when no file was sampled.
  if (!r.Files.empty()) j["files"] = jsonrec::List(r.Files);
  Put(j, "duration_ms", r.DurationMs);
  Put(j, "trigger", r.Trigger);
  Put(j, "created_at", r.CreatedAt);
  PutOmit(j, "error", r.Error);
  return j;
}

base::Status FromJson(const Json& j, AnomalyRecord* out) {
  // Rejects arrays, numbers, strings and null before the reader is built; the record is not
  // touched in that case.
  if (!j.is_object()) return jsonrec::NotAnObject(j, "app.AnomalyRecord");
  jsonrec::Reader r(j);
  r.Get("id", &out->ID)
      .Get("source_id", &out->SourceID)
      .Get("source_name", &out->SourceName)
      .Get("snapshot_time", &out->SnapshotTime)
      .Get("pinned_snapshot_time", &out->PinnedSnapshotTime)
      .Get("rules", &out->Rules)
      .Get("modified_ratio", &out->ModifiedRatio)
      .Get("ext_shift_ratio", &out->ExtShiftRatio)
      .Get("status", &out->Status)
      .Get("created_at", &out->CreatedAt);
  return r.status();
}

base::Status FromJson(const Json& j, DrillFileResult* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "app.DrillFileResult");
  jsonrec::Reader r(j);
  r.Get("path", &out->Path).Get("size", &out->Size).Get("error", &out->Error);
  return r.status();
}

base::Status FromJson(const Json& j, DrillRecord* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "app.DrillRecord");
  jsonrec::Reader r(j);
  // The calls chain on one reader, and its status is looked at once after the last of them. The
  // files are not part of the chain because each element needs its own FromJson.
  r.Get("id", &out->ID)
      .Get("source_id", &out->SourceID)
      .Get("source_name", &out->SourceName)
      .Get("snapshot_time", &out->SnapshotTime)
      .Get("status", &out->Status)
      .Get("sampled_count", &out->SampledCount)
      .Get("failed_count", &out->FailedCount)
      .Get("duration_ms", &out->DurationMs)
      .Get("trigger", &out->Trigger)
      .Get("created_at", &out->CreatedAt)
      .Get("error", &out->Error);
  // Stops before Files is touched, so a bad plain field is reported ahead of a bad files value and
  // the old list stays in place.
  if (!r.ok()) return r.status();
  // Cleared first so that a reused record does not keep files from an earlier read. A missing or
  // null key then means an empty list.
  out->Files.clear();
  if (const Json* files = base::JsonFind(j, "files"); files && !files->is_null()) {
    if (!files->is_array())
      return base::Errorf("json: cannot unmarshal %s into Go struct field DrillRecord.files",
                          std::string(base::JsonKindName(*files)));
    for (const auto& f : *files) {
      DrillFileResult fr;
      // An error in the third file leaves the first two in the record, so callers must not use the
      // output after a failure.
      if (auto st = FromJson(f, &fr); !st.ok()) return st;
      out->Files.push_back(std::move(fr));
    }
  }
  return base::OkStatus();
}

namespace {

// Shared reader of both stored lists; the FromJson overload for T decodes each element. Empty text
// and a JSON null both give an empty list, while any other non-array is an error. One bad element
// fails the whole list: with a good record followed by the number 5, the caller gets the error and
// not the good record.
template <class T>
base::Result<std::vector<T>> parseList(std::string_view text) {
  std::vector<T> out;
  // Must come before the parse, because empty text is not a valid JSON document.
  if (text.empty()) return out;
  auto j = base::JsonParse(text);
  if (!j.ok()) return j.error();
  if (j->is_null()) return out;
  if (!j->is_array())
    return base::Errorf("json: cannot unmarshal %s into Go value of type []", std::string(base::JsonKindName(*j)));
  for (const auto& e : *j) {
    // A new record for each element, so no value carries over from the one before.
    T rec;
    if (auto st = FromJson(e, &rec); !st.ok()) return st.error();
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

base::Result<std::vector<AnomalyRecord>> ParseAnomalyRecords(std::string_view text) {
  return parseList<AnomalyRecord>(text);
}
base::Result<std::vector<DrillRecord>> ParseDrillRecords(std::string_view text) { return parseList<DrillRecord>(text); }
// Writes the text that ParseAnomalyRecords reads back; a field must be handled in both ToJson and
// FromJson to survive the trip.
std::string EncodeAnomalyRecords(const std::vector<AnomalyRecord>& records) {
  return base::JsonEncode(jsonrec::List(records));
}
std::string EncodeDrillRecords(const std::vector<DrillRecord>& records) {
  return base::JsonEncode(jsonrec::List(records));
}

}  // namespace tarnel::safety
