// JSON forms of the snapshot records.
#include "pkg/domain/snapshot/snapshot.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::snapshot {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

namespace {

// Converts snapshot records to JSON and reads some of them back. The writers build one object key
// by key and call each other for nested records, with small templates serving the lists, pages and
// history entries that share a shape. The readers first check the kind of the value, then pull the
// fields through a jsonrec::Reader and answer its status; nested lists are read element by element
// and stop at the first failure. Readers fill the caller's record in place, while ParsePushedFiles
// builds and returns its own list.
template <class T>
Json arrayOf(const std::vector<T>& items) {
  Json arr = Json::array();
  // get_ref throws unless the value already holds an array, so it must follow Json::array(); a
  // default Json is null and would fail here.
  arr.get_ref<Json::array_t&>().reserve(items.size());
  for (const auto& item : items) arr.push_back(ToJson(item));
  return arr;
}

// An empty object with room for n keys. The object's key list is a vector
// whose elements have a const key, so growing it copies every value
// (nested ones included) instead of moving it: records of many keys or of
// large values reserve their keys up front.
Json objectOf(size_t n) {
  Json j = Json::object();
  // Sets capacity only: the object still has no keys. A count that is too low loses nothing but
  // brings back the copying on growth, so raise n at the call when a record gains a key.
  j.get_ref<Json::object_t&>().reserve(n);
  return j;
}

// JSON null for an absent list.
template <class T>
Json arrayOrNull(const std::optional<std::vector<T>>& items) {
  // Absent and empty stay distinct: std::nullopt gives null, an empty vector gives [].
  return items ? arrayOf(*items) : Json(nullptr);
}

}  // namespace

// Turns the two times from microseconds into milliseconds and copies the rest. The division drops
// the remainder: 1700000000123999 becomes 1700000000123. The values are matched by position, so
// their order must follow the field order of FileHistoryEntryMS; two swapped fields of the same
// type would still compile.
FileHistoryEntryMS FileHistoryEntry::ToMS() const {
  return FileHistoryEntryMS{FirstSeen / 1000, LastSeen / 1000, Size, ContentHash, SizeDelta, IsDeleted};
}

// The key names must stay equal to those in the SnapshotTarget reader below; a key renamed on one
// side alone no longer survives writing and reading back.
Json ToJson(const SnapshotTarget& t) {
  Json j = Json::object();
  Put(j, "source_id", t.SourceID);
  Put(j, "repo_path", t.RepoPath);
  Put(j, "snapshot_time", t.SnapshotTime);
  Put(j, "status", t.Status);
  Put(j, "file_count", t.FileCount);
  Put(j, "total_size", t.TotalSize);
  Put(j, "duration_ms", t.DurationMs);
  Put(j, "deleted_count", t.DeletedCount);
  Put(j, "new_files", t.NewFiles);
  Put(j, "changed_files", t.ChangedFiles);
  Put(j, "new_bytes", t.NewBytes);
  Put(j, "manifest_path", t.ManifestPath);
  PutOmit(j, "error", t.Error);
  Put(j, "created_at", t.CreatedAt);
  PutOmit(j, "backfilled", t.Backfilled);
  return j;
}

Json ToJson(const Snapshot& s) {
  Json j = Json::object();
  Put(j, "id", s.ID);
  Put(j, "source_id", s.SourceID);
  Put(j, "timestamp", s.Timestamp);
  Put(j, "file_count", s.FileCount);
  Put(j, "dir_count", s.DirCount);
  Put(j, "deleted_count", s.DeletedCount);
  Put(j, "total_size", s.TotalSize);
  Put(j, "new_files", s.NewFiles);
  Put(j, "changed_files", s.ChangedFiles);
  Put(j, "new_bytes", s.NewBytes);
  Put(j, "duration_ms", s.DurationMs);
  Put(j, "status", s.Status);
  PutOmit(j, "trigger", s.Trigger);
  PutOmit(j, "tags", s.Tags);
  Put(j, "created_at", s.CreatedAt);
  // A snapshot without targets gets no targets key at all, and the Snapshot reader accepts that
  // absence.
  if (!s.Targets.empty()) {
    Json arr = Json::array();
    for (const auto& t : s.Targets) arr.push_back(ToJson(t));
    j["targets"] = std::move(arr);
  }
  return j;
}

Json ToJson(const SnapshotNote& n) {
  Json j = Json::object();
  Put(j, "source_id", n.SourceID);
  Put(j, "repo_path", n.RepoPath);
  Put(j, "snapshot_time", n.SnapshotTime);
  Put(j, "content", n.Content);
  PutOmit(j, "pushed_files", n.PushedFiles);
  PutOmit(j, "source", n.Source);
  Put(j, "created_at", n.CreatedAt);
  PutOmit(j, "author_device_id", n.AuthorDeviceID);
  PutOmit(j, "author_name", n.AuthorName);
  return j;
}

Json ToJson(const PushedFileEntry& e) {
  Json j = Json::object();
  Put(j, "path", e.Path);
  Put(j, "action", e.Action);
  Put(j, "size", e.Size);
  return j;
}

Json ToJson(const SpaceEstimate& e) {
  Json j = Json::object();
  Put(j, "total_blob_count", e.TotalBlobCount);
  Put(j, "unique_blob_count", e.UniqueBlobCount);
  Put(j, "shared_blob_count", e.SharedBlobCount);
  Put(j, "reclaimable_bytes", e.ReclaimableBytes);
  Put(j, "total_bytes", e.TotalBytes);
  return j;
}

Json ToJson(const Pin& p) {
  Json j = Json::object();
  Put(j, "source_id", p.SourceID);
  Put(j, "repo_path", p.RepoPath);
  Put(j, "snapshot_time", p.SnapshotTime);
  Put(j, "note", p.Note);
  Put(j, "created_at", p.CreatedAt);
  return j;
}

// Carries the same keys as a SnapshotTarget except source_id, created_at and backfilled, so a
// client can read the shared ones alike.
Json ToJson(const SubSnapshot& s) {
  Json j = Json::object();
  Put(j, "repo_path", s.RepoPath);
  Put(j, "snapshot_time", s.SnapshotTime);
  Put(j, "status", s.Status);
  Put(j, "file_count", s.FileCount);
  Put(j, "total_size", s.TotalSize);
  Put(j, "duration_ms", s.DurationMs);
  Put(j, "deleted_count", s.DeletedCount);
  Put(j, "new_files", s.NewFiles);
  Put(j, "changed_files", s.ChangedFiles);
  Put(j, "new_bytes", s.NewBytes);
  Put(j, "manifest_path", s.ManifestPath);
  PutOmit(j, "error", s.Error);
  return j;
}

Json ToJson(const ListOptions& o) {
  Json j = Json::object();
  Put(j, "limit", o.Limit);
  Put(j, "offset", o.Offset);
  return j;
}

namespace {
// Works for a page type with Items, Total and HasMore whose items have a ToJson overload. An empty
// page still writes "items": [], never null, because the array is made before the loop.
template <class Page>
Json PageJson(const Page& p) {
  Json j = Json::object();
  Json items = Json::array();
  for (const auto& it : p.Items) items.push_back(ToJson(it));
  j["items"] = std::move(items);
  Put(j, "total", p.Total);
  Put(j, "has_more", p.HasMore);
  return j;
}

// Serves both the microsecond and the millisecond entry with the same keys. Nothing in the JSON
// tells the unit, so the caller decides it by choosing whether to call ToMS first.
template <class E>
Json HistoryJson(const E& e) {
  Json j = Json::object();
  Put(j, "first_seen", e.FirstSeen);
  Put(j, "last_seen", e.LastSeen);
  Put(j, "size", e.Size);
  Put(j, "content_hash", e.ContentHash);
  Put(j, "size_delta", e.SizeDelta);
  Put(j, "is_deleted", e.IsDeleted);
  return j;
}
}  // namespace

Json ToJson(const SnapshotPage& p) { return PageJson(p); }
Json ToJson(const SnapshotTargetPage& p) { return PageJson(p); }
Json ToJson(const FileHistoryEntry& e) { return HistoryJson(e); }
Json ToJson(const FileHistoryEntryMS& e) { return HistoryJson(e); }

base::Status FromJson(const Json& j, SnapshotTarget* out) {
  // The kind is checked before the Reader is built, so a value that is not an object touches no
  // field of out.
  if (!j.is_object()) return jsonrec::NotAnObject(j, "snapshot.SnapshotTarget");
  jsonrec::Reader r(j);
  // The Get calls are chained and their outcome is taken once, from status() at the end, so a new
  // field needs only one more link here and one Put in the writer.
  r.Get("source_id", &out->SourceID)
      .Get("repo_path", &out->RepoPath)
      .Get("snapshot_time", &out->SnapshotTime)
      .Get("status", &out->Status)
      .Get("file_count", &out->FileCount)
      .Get("total_size", &out->TotalSize)
      .Get("duration_ms", &out->DurationMs)
      .Get("deleted_count", &out->DeletedCount)
      .Get("new_files", &out->NewFiles)
      .Get("changed_files", &out->ChangedFiles)
      .Get("new_bytes", &out->NewBytes)
      .Get("manifest_path", &out->ManifestPath)
      .Get("error", &out->Error)
      .Get("created_at", &out->CreatedAt)
      .Get("backfilled", &out->Backfilled);
  return r.status();
}

base::Status FromJson(const Json& j, Snapshot* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "snapshot.Snapshot");
  jsonrec::Reader r(j);
  r.Get("id", &out->ID)
      .Get("source_id", &out->SourceID)
      .Get("timestamp", &out->Timestamp)
      .Get("file_count", &out->FileCount)
      .Get("dir_count", &out->DirCount)
      .Get("deleted_count", &out->DeletedCount)
      .Get("total_size", &out->TotalSize)
      .Get("new_files", &out->NewFiles)
      .Get("changed_files", &out->ChangedFiles)
      .Get("new_bytes", &out->NewBytes)
      .Get("duration_ms", &out->DurationMs)
      .Get("status", &out->Status)
      .Get("trigger", &out->Trigger)
      .Get("tags", &out->Tags)
      .Get("created_at", &out->CreatedAt);
  // Ends before the targets when a plain field failed, so that error is the one reported and
  // out->Targets is left alone.
  if (!r.ok()) return r.status();
  // A missing or null targets key skips this block and keeps whatever out->Targets held. Pass a
  // fresh record when earlier targets must not remain.
  if (const Json* t = base::JsonFind(j, "targets"); t && !t->is_null()) {
    if (!t->is_array()) {
      return base::Errorf("json: cannot unmarshal %s into Go struct field .targets of type []snapshot.SnapshotTarget",
                          std::string(base::JsonKindName(*t)));
    }
    // Makes the list replace the old one instead of adding to it: a record holding 2 targets that
    // reads 3 ends with 3, not 5.
    out->Targets.clear();
    for (const auto& e : *t) {
      // A new target for each element, so a key missing from one cannot keep the value of the
      // element before.
      SnapshotTarget st;
      // Targets read before a bad one stay in out: if the third of four fails, out->Targets holds
      // two and the error is returned. Callers should not use the record after a failure.
      BASE_RETURN_IF_ERROR(FromJson(e, &st));
      out->Targets.push_back(std::move(st));
    }
  }
  return base::Status();
}

base::Status FromJson(const Json& j, SnapshotNote* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "snapshot.SnapshotNote");
  jsonrec::Reader r(j);
  r.Get("source_id", &out->SourceID)
      .Get("repo_path", &out->RepoPath)
      .Get("snapshot_time", &out->SnapshotTime)
      .Get("content", &out->Content)
      .Get("pushed_files", &out->PushedFiles)
      .Get("source", &out->Source)
      .Get("created_at", &out->CreatedAt)
      .Get("author_device_id", &out->AuthorDeviceID)
      .Get("author_name", &out->AuthorName);
  return r.status();
}

base::Status FromJson(const Json& j, PushedFileEntry* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "snapshot.PushedFileEntry");
  jsonrec::Reader r(j);
  r.Get("path", &out->Path).Get("action", &out->Action).Get("size", &out->Size);
  return r.status();
}

base::Status FromJson(const Json& j, Pin* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "snapshot.Pin");
  jsonrec::Reader r(j);
  r.Get("source_id", &out->SourceID)
      .Get("repo_path", &out->RepoPath)
      .Get("snapshot_time", &out->SnapshotTime)
      .Get("note", &out->Note)
      .Get("created_at", &out->CreatedAt);
  return r.status();
}

// Reads a JSON array of pushed files. Empty text and a JSON null both mean no files and give an
// empty list, while malformed text, another kind of value or a bad element gives an error.
base::Result<std::vector<PushedFileEntry>> ParsePushedFiles(std::string_view text) {
  std::vector<PushedFileEntry> out;
  // Empty text is not valid JSON, so it has to be answered before the parser sees it.
  if (text.empty()) return out;
  Json j = BASE_TRY(base::JsonParse(text));
  if (j.is_null()) return out;
  // A single entry that is not wrapped in an array is refused too: {"path": "x"} fails, [{"path":
  // "x"}] gives one entry.
  if (!j.is_array()) {
    return base::Errorf("json: cannot unmarshal %s into Go value of type []snapshot.PushedFileEntry",
                        std::string(base::JsonKindName(j)));
  }
  for (const auto& e : j) {
    PushedFileEntry p;
    // One bad element fails the whole call; the entries collected so far are dropped with the
    // local list.
    BASE_RETURN_IF_ERROR(FromJson(e, &p));
    out.push_back(std::move(p));
  }
  return out;
}

Json ToJson(const ChunkRef& c) {
  Json j = objectOf(3);
  Put(j, "offset", c.Offset);
  Put(j, "size", c.Size);
  Put(j, "hash", c.Hash);
  return j;
}

Json ToJson(const DirectoryEntry& e) {
  // Twelve is the ten fixed keys plus snapshot_time and chunks, the most this record can write.
  Json j = objectOf(12);
  Put(j, "name", e.Name);
  Put(j, "type", e.Type);
  Put(j, "size", e.Size);
  Put(j, "hash", e.Hash);
  Put(j, "mtime", e.MTime);
  Put(j, "file_count", e.FileCount);
  Put(j, "dir_count", e.DirCount);
  Put(j, "total_size", e.TotalSize);
  Put(j, "path", e.Path);
  Put(j, "is_deleted", e.IsDeleted);
  PutOmit(j, "snapshot_time", e.SnapshotTime);
  // Written last because the chunk array can be large and no key added later can make the object
  // grow around it. The key is always present: null without a chunk list, [] for an empty one.
  j["chunks"] = arrayOrNull(e.Chunks);
  return j;
}

Json ToJson(const DirectoryPage& p) {
  // Room for all six keys, counting the two that PutOmit may leave out.
  Json j = objectOf(6);
  // The entries key comes first but is filled last, when no later key can
  // make the object grow (and copy the entries).
  j["entries"] = nullptr;
  Put(j, "total", p.Total);
  Put(j, "has_more", p.HasMore);
  Put(j, "status", p.Status);
  PutOmit(j, "manifest_missing", p.ManifestMissing);
  PutOmit(j, "shown_snapshot_time", p.ShownSnapshotTime);
  // Assigns to the key made above, so entries keeps its first place and no key is added. A page
  // whose list is absent shows null, one with an empty list [].
  j["entries"] = arrayOrNull(p.Entries);
  return j;
}

Json ToJson(const FileVersion& v) {
  Json j = Json::object();
  Put(j, "id", v.ID);
  Put(j, "source_id", v.SourceID);
  Put(j, "file_path", v.FilePath);
  Put(j, "file_name", v.FileName);
  Put(j, "size", v.Size);
  Put(j, "content_hash", v.ContentHash);
  Put(j, "modified_at", v.ModifiedAt);
  Put(j, "is_dir", v.IsDir);
  Put(j, "is_deleted", v.IsDeleted);
  Put(j, "first_seen", v.FirstSeen);
  Put(j, "last_seen", v.LastSeen);
  Put(j, "repo_path", v.RepoPath);
  PutOmit(j, "parent_dir", v.ParentDir);
  return j;
}

Json ToJson(const ChangedFile& c) {
  Json j = Json::object();
  Put(j, "file_path", c.FilePath);
  Put(j, "file_name", c.FileName);
  Put(j, "change_type", c.ChangeType);
  Put(j, "size", c.Size);
  Put(j, "content_hash", c.ContentHash);
  PutOmit(j, "previous_hash", c.PreviousHash);
  Put(j, "size_delta", c.SizeDelta);
  return j;
}

Json ToJson(const ChangedFilePage& p) {
  Json j = Json::object();
  // The list here is a plain vector, so items is always an array, unlike the entries of a
  // DirectoryPage, which may be null.
  j["items"] = arrayOf(p.Items);
  Put(j, "total", p.Total);
  Put(j, "has_more", p.HasMore);
  return j;
}

// Uses the key names that snapshots and targets use for the same four counts, so keep them in step
// when renaming one.
Json ToJson(const ChangeCounts& c) {
  Json j = Json::object();
  Put(j, "new_files", c.NewFiles);
  Put(j, "changed_files", c.ChangedFiles);
  Put(j, "deleted_count", c.DeletedCount);
  Put(j, "new_bytes", c.NewBytes);
  return j;
}

}  // namespace tarnel::snapshot
