// JSON form of a pushed file, as the push body and the session manifest
// carry it.
#include "pkg/domain/staging/staging.h"

#include "pkg/base/json.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::staging {

using base::Json;

// Content is written as Base64 because a JSON string cannot carry arbitrary bytes. Empty content
// leaves the key out, which FromJson reads back as empty.
Json ToJson(const FilePush& f) {
  Json j = Json::object();
  jsonrec::Put(j, "rel_path", f.RelPath);
  jsonrec::Put(j, "action", f.Action);
  if (!f.Content.empty()) jsonrec::Put(j, "content", base::Base64Encode(f.Content));
  jsonrec::PutOmit(j, "patch", f.Patch);
  jsonrec::PutOmit(j, "patch_base", f.PatchBase);
  jsonrec::Put(j, "size", f.Size);
  jsonrec::Put(j, "mode", static_cast<uint64_t>(f.Mode));
  jsonrec::Put(j, "mtime", f.Mtime);
  jsonrec::PutOmit(j, "source_read", f.SourceRead);
  return j;
}

// On an error *out may already hold some of the fields, so a caller should not use it then.
base::Status FromJson(const Json& j, FilePush* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "staging.FilePush");
  // Content and mode are read into locals first, as one still has to be decoded and the other
  // checked against its range.
  std::string content;
  uint64_t mode = 0;
  jsonrec::Reader r(j);
  r.Get("rel_path", &out->RelPath)
      .Get("action", &out->Action)
      .Get("content", &content)
      .Get("patch", &out->Patch)
      .Get("patch_base", &out->PatchBase)
      .Get("size", &out->Size)
      .Get("mode", &mode)
      .Get("mtime", &out->Mtime)
      .Get("source_read", &out->SourceRead);
  if (!r.status().ok()) return r.status();
  // Reading 64 bits lets a too large mode be seen: 4294967296 is refused here, where a plain cast
  // would turn it into 0.
  if (mode > UINT32_MAX) return base::Error("staging.FilePush: mode out of range");
  out->Mode = static_cast<uint32_t>(mode);
  // Clears bytes left in a reused record when the input has no content.
  out->Content.clear();
  if (!content.empty()) {
    auto bytes = base::Base64Decode(content);
    if (!bytes.ok()) return base::Error::Wrap("staging.FilePush: content", bytes.error());
    out->Content = std::move(*bytes);
  }
  return base::OkStatus();
}

base::Status FromJson(const Json& j, StagingRequest* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "staging.StagingRequest");
  jsonrec::Reader r(j);
  r.Get("source_id", &out->SourceID)
      .Get("session_id", &out->SessionID)
      .Get("message", &out->Message)
      .Get("trigger", &out->Trigger)
      .Get("note_source", &out->NoteSource);
  if (!r.status().ok()) return r.status();
  auto it = j.find("files");
  // Files may be absent or null; out->Files then stays as the caller passed it, while an array
  // replaces it.
  if (it == j.end() || it->is_null()) return base::OkStatus();
  if (!it->is_array()) {
    // The text has the form of the type error of Go's encoding/json.
    return base::Errorf(
        "json: cannot unmarshal %s into Go struct field StagingRequest.files of type []staging.FilePush",
        std::string(base::JsonKindName(*it)));
  }
  out->Files.clear();
  out->Files.reserve(it->size());
  for (const auto& e : *it) {
    FilePush f;
    // A null element becomes a default FilePush instead of being skipped, so [null, {...}] gives
    // two entries and positions match the input.
    if (!e.is_null()) {
      // The first bad file ends the reading; the files before it are already in out->Files.
      if (auto st = FromJson(e, &f); !st.ok()) return st;
    }
    out->Files.push_back(std::move(f));
  }
  return base::OkStatus();
}

Json ToJson(const StagingResult& r) {
  Json j = Json::object();
  jsonrec::Put(j, "session_id", r.SessionID);
  jsonrec::Put(j, "status", r.Status);
  jsonrec::Put(j, "file_count", r.FileCount);
  jsonrec::Put(j, "total_size", r.TotalSize);
  return j;
}

Json ToJson(const StagingSession& s) {
  Json j = Json::object();
  jsonrec::Put(j, "id", s.ID);
  jsonrec::Put(j, "source_id", s.SourceID);
  jsonrec::Put(j, "source_name", s.SourceName);
  jsonrec::Put(j, "status", s.Status);
  jsonrec::Put(j, "trigger", s.Trigger);
  jsonrec::Put(j, "message", s.Message);
  jsonrec::Put(j, "staged_at", s.StagedAt);
  jsonrec::Put(j, "started_at", s.StartedAt);
  jsonrec::Put(j, "finished_at", s.FinishedAt);
  jsonrec::Put(j, "file_count", s.FileCount);
  jsonrec::Put(j, "total_bytes", s.TotalBytes);
  jsonrec::Put(j, "retry_count", s.RetryCount);
  jsonrec::Put(j, "max_retries", s.MaxRetries);
  // The next retry time and the error text go through PutOmit, the other keys through Put.
  jsonrec::PutOmit(j, "next_retry_at", s.NextRetryAt);
  jsonrec::PutOmit(j, "error_message", s.ErrorMessage);
  jsonrec::Put(j, "staging_dir", s.StagingDir);
  return j;
}

}  // namespace tarnel::staging
