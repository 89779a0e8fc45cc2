// JSON forms of the verification records. The schedule's stored form keys
// each field by its own name, in record order.
#include "pkg/domain/verification/verification.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::verification {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// Twelve fields go through Put unconditionally, defaults included. The key strings are a contract
// with FromJson below, which looks up the same twelve names: a key renamed in one of the two no
// longer survives a round trip.
Json ToJson(const VerifySchedule& s) {
  Json j = Json::object();
  Put(j, "ID", s.ID);
  Put(j, "SourceID", s.SourceID);
  Put(j, "RepoPath", s.RepoPath);
  Put(j, "QuickVerify", s.QuickVerify);
  Put(j, "DeepVerify", s.DeepVerify);
  Put(j, "QuickDay", s.QuickDay);
  Put(j, "DeepDay", s.DeepDay);
  Put(j, "QuickHour", s.QuickHour);
  Put(j, "DeepHour", s.DeepHour);
  Put(j, "Enabled", s.Enabled);
  Put(j, "CreatedAt", s.CreatedAt);
  Put(j, "UpdatedAt", s.UpdatedAt);
  return j;
}

// A value that is not an object is refused before *out is touched. After that the fields are read
// straight into *out, so on an error it may hold a mixture of old and new values and should be
// discarded.
base::Status FromJson(const Json& j, VerifySchedule* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "verification.VerifySchedule");
  jsonrec::Reader r(j);
  r.Get("ID", &out->ID)
      .Get("SourceID", &out->SourceID)
      .Get("RepoPath", &out->RepoPath)
      .Get("QuickVerify", &out->QuickVerify)
      .Get("DeepVerify", &out->DeepVerify)
      .Get("QuickDay", &out->QuickDay)
      .Get("DeepDay", &out->DeepDay)
      .Get("QuickHour", &out->QuickHour)
      .Get("DeepHour", &out->DeepHour)
      .Get("Enabled", &out->Enabled)
      .Get("CreatedAt", &out->CreatedAt)
      .Get("UpdatedAt", &out->UpdatedAt);
  // The chained Get calls are not checked one by one; their combined outcome is read once, here.
  return r.status();
}

// Uses snake_case keys, unlike the stored schedule, so the two naming styles must not be mixed.
Json ToJson(const VerifyTask& t) {
  Json j = Json::object();
  Put(j, "id", t.ID);
  Put(j, "source_id", t.SourceID);
  Put(j, "repo_path", t.RepoPath);
  Put(j, "snapshot_time", t.SnapshotTime);
  Put(j, "deep", t.Deep);
  Put(j, "repair", t.Repair);
  Put(j, "status", t.Status);
  Put(j, "total_blobs", t.TotalBlobs);
  Put(j, "verified_blobs", t.VerifiedBlobs);
  // The three blob lists are assigned directly instead of through Put. Their keys are therefore
  // present even while the task runs and the lists are still empty.
  j["corrupt_blobs"] = t.CorruptBlobs;
  j["missing_blobs"] = t.MissingBlobs;
  j["repaired_blobs"] = t.RepairedBlobs;
  Put(j, "decrypted_blobs", t.DecryptedBlobs);
  Put(j, "decompressed_blobs", t.DecompressedBlobs);
  Put(j, "started_at", t.StartedAt);
  Put(j, "completed_at", t.CompletedAt);
  PutOmit(j, "error", t.Error);
  return j;
}

// Times are passed on as plain microsecond counts, so a reader has to take 0 as "none" and not as
// a date in 1970.
Json ToJson(const VerifyHealth& h) {
  Json j = Json::object();
  Put(j, "source_id", h.SourceID);
  Put(j, "repo_path", h.RepoPath);
  Put(j, "last_verify_time", h.LastVerifyTime);
  Put(j, "last_deep_verify_time", h.LastDeepVerifyTime);
  Put(j, "last_verify_status", h.LastVerifyStatus);
  Put(j, "total_verifications", h.TotalVerifications);
  Put(j, "failed_verifications", h.FailedVerifications);
  Put(j, "health_score", h.HealthScore);
  return j;
}

}  // namespace tarnel::verification
