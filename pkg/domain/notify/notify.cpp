// JSON forms of the notification records.
#include "pkg/domain/notify/notify.h"

#include "pkg/base/json.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::notify {

using base::Json;

Json ToJson(const BackupNotifyResult& r) {
  return Json{{"file_count", r.FileCount},
              {"total_bytes", r.TotalBytes},
              {"duration_ms", r.DurationMs},
              {"new_files", r.NewFiles}};
}

// Both counts come from their own fields, not from the list sizes: MissingCount 3 with an empty
// MissingBlobs gives missing_count 3 and no missing_blobs key, so a reader must not derive one
// from the other.
Json ToJson(const VerifyAlertNotify& v) {
  Json j{{"repo_path", v.RepoPath}, {"missing_count", v.MissingCount}, {"corrupt_count", v.CorruptCount}};
  jsonrec::PutOmit(j, "missing_blobs", v.MissingBlobs);
  jsonrec::PutOmit(j, "corrupt_blobs", v.CorruptBlobs);
  return j;
}

}  // namespace tarnel::notify
