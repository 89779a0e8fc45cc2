// JSON form of a pushed file, as the push body and the session manifest
// carry it.
#include "pkg/domain/staging/staging.h"

#include "pkg/base/json.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::staging {

using base::Json;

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

base::Status FromJson(const Json& j, FilePush* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "staging.FilePush");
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
  if (mode > UINT32_MAX) return base::Error("staging.FilePush: mode out of range");
  out->Mode = static_cast<uint32_t>(mode);
  out->Content.clear();
  if (!content.empty()) {
    auto bytes = base::Base64Decode(content);
    if (!bytes.ok()) return base::Error::Wrap("staging.FilePush: content", bytes.error());
    out->Content = std::move(*bytes);
  }
  return base::OkStatus();
}

}  // namespace tarnel::staging
