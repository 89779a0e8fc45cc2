// GC directives: per cloud backend, the blob hashes that removed manifests
// referenced, so that the fast cloud collection needs to look only at
// those. One file per backend, <data>/gc-directives/<backend id>.json,
// replaced whole by an atomic write; every change happens under one mutex
// of the process, so no two writers lose each other's entries. A file that
// cannot be read or parsed is never overwritten.
#include <unistd.h>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

using internal::GCLog;
using internal::HasPrefix;
using internal::HasSuffix;
using internal::RLog;

namespace {

std::mutex& DirectiveMutex() {
  static std::mutex mu;
  return mu;
}

base::Json EntryJson(const gcDirectiveEntry& e) {
  base::Json j = base::Json::object();
  j["snapshot_time"] = e.SnapshotTime;
  j["device_id"] = e.DeviceID;
  j["hashes"] = e.Hashes;
  if (!e.Sizes.empty()) {
    base::Json sizes = base::Json::object();
    for (const auto& [h, n] : e.Sizes) sizes[h] = n;
    j["sizes"] = std::move(sizes);
  }
  return j;
}

std::string EncodeDirective(const gcDirective& d) {
  base::Json j = base::Json::object();
  j["version"] = d.Version;
  j["cloud_id"] = d.CloudID;
  base::Json entries = base::Json::array();
  for (const auto& e : d.Entries) entries.push_back(EntryJson(e));
  j["entries"] = std::move(entries);
  return base::JsonEncode(j);
}

base::Status ParseEntry(const base::Json& j, gcDirectiveEntry* out) {
  if (!j.is_object()) return base::Errorf("entry is %s, not an object", base::JsonKindName(j));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "snapshot_time", &out->SnapshotTime));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "device_id", &out->DeviceID));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "hashes", &out->Hashes));
  if (const base::Json* sizes = base::JsonFind(j, "sizes"); sizes && !sizes->is_null()) {
    if (!sizes->is_object()) return base::Errorf("sizes is %s, not an object", base::JsonKindName(*sizes));
    for (const auto& [h, v] : sizes->items()) {
      if (!v.is_number_integer()) return base::Errorf("size of %s is not an integer", h);
      out->Sizes[h] = v.get<int64_t>();
    }
  }
  return base::OkStatus();
}

base::Result<gcDirective> ParseDirective(std::string_view text) {
  auto j = base::JsonParse(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Errorf("directive is %s, not an object", base::JsonKindName(*j));
  gcDirective d;
  d.Version = 0;
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "version", &d.Version));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "cloud_id", &d.CloudID));
  if (const base::Json* entries = base::JsonFind(*j, "entries"); entries && !entries->is_null()) {
    if (!entries->is_array()) return base::Errorf("entries is %s, not an array", base::JsonKindName(*entries));
    d.Entries.reserve(entries->size());
    for (const auto& e : *entries) {
      gcDirectiveEntry entry;
      BASE_RETURN_IF_ERROR(ParseEntry(e, &entry));
      d.Entries.push_back(std::move(entry));
    }
  }
  return d;
}

}  // namespace

std::string RetentionService::gcDirectivesPath(const std::string& key) const {
  if (d_.dataDir.empty()) return "";
  return d_.dataDir + "/gc-directives/" + key + ".json";
}

base::Result<std::optional<gcDirective>> RetentionService::loadLocalGCDirectives(const std::string& key) const {
  const std::string path = gcDirectivesPath(key);
  if (path.empty()) return std::optional<gcDirective>();
  auto data = ombrel::fsutil::ReadFile(path);
  if (!data.ok()) {
    if (ombrel::fsutil::IsNotExist(data.error())) return std::optional<gcDirective>();
    return base::Errorf("read gc-directives: %w", data.error());
  }
  auto d = ParseDirective(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!d.ok()) return base::Errorf("parse gc-directives: %w", d.error());
  return std::optional<gcDirective>(std::move(*d));
}

void RetentionService::writeDirectiveLocked(const std::string& key, const std::string& file, const gcDirective& d) {
  const std::string data = EncodeDirective(d);
  if (auto st = ombrel::fsutil::WriteFileAtomic(file, base::AsBytes(data)); !st.ok()) {
    base::Log().Warn("gc-directives write failed",
                     {{"component", "retention"}, {"cloud_id", key}, {"error", st.error()}});
  }
}

void RetentionService::appendGCDirective(const std::string& key, const gcDirectiveEntry& entry) {
  appendGCDirectives(key, {entry});
}

void RetentionService::appendGCDirectives(const std::string& key, const std::vector<gcDirectiveEntry>& entries) {
  if (entries.empty()) return;
  std::lock_guard lk(DirectiveMutex());
  const std::string path = gcDirectivesPath(key);
  if (path.empty()) return;
  (void)ombrel::fsutil::MkdirAll(d_.dataDir + "/gc-directives", 0700);
  auto existing = loadLocalGCDirectives(key);
  if (!existing.ok()) {
    base::Log().Error("gc-directives: failed to load existing directives, aborting append to prevent data loss",
                      {{"component", "retention"}, {"cloud_id", key}, {"error", existing.error()}});
    return;
  }
  gcDirective d;
  if (existing->has_value()) {
    d = std::move(**existing);
  } else {
    d.Version = 1;
    d.CloudID = key;
  }
  d.Entries.insert(d.Entries.end(), entries.begin(), entries.end());
  writeDirectiveLocked(key, path, d);
}

void RetentionService::clearLocalGCDirectives(const std::string& key, const std::vector<gcDirectiveEntry>& loaded) {
  std::lock_guard lk(DirectiveMutex());
  const std::string path = gcDirectivesPath(key);
  if (path.empty()) return;
  auto current = loadLocalGCDirectives(key);
  if (!current.ok()) {
    // Any doubt keeps the file: a later collection or a full one decides.
    base::Log().Error("gc-directives: failed to load directives before clearing, file kept",
                      {{"component", "retention"}, {"cloud_id", key}, {"error", current.error()}});
    return;
  }
  if (!current->has_value()) return;
  gcDirective& d = **current;
  // Appends only add at the end and clears only remove, so the loaded
  // entries appear in the file in their loaded order: match them in turn.
  std::vector<gcDirectiveEntry> rest;
  size_t next = 0;
  for (auto& e : d.Entries) {
    if (next < loaded.size() && e == loaded[next]) {
      ++next;
      continue;
    }
    rest.push_back(std::move(e));
  }
  if (rest.empty()) {
    (void)::unlink(path.c_str());
    return;
  }
  if (rest.size() == d.Entries.size()) return;
  d.Entries = std::move(rest);
  writeDirectiveLocked(key, path, d);
}

GCDirectivesStatus RetentionService::GetGCDirectivesStatus(int64_t backend_id) const {
  GCDirectivesStatus st;
  st.CloudID = std::to_string(backend_id);
  auto d = loadLocalGCDirectives(st.CloudID);
  if (!d.ok() || !d->has_value()) return st;
  st.EntryCount = static_cast<int64_t>((*d)->Entries.size());
  for (const auto& e : (*d)->Entries) {
    st.TotalHashes += static_cast<int64_t>(e.Hashes.size());
    if (e.SnapshotTime > st.NewestSnapshot) st.NewestSnapshot = e.SnapshotTime;
    if (e.SnapshotTime != 0 && (st.OldestSnapshot == 0 || e.SnapshotTime < st.OldestSnapshot)) {
      st.OldestSnapshot = e.SnapshotTime;
    }
  }
  return st;
}

bool RetentionService::HasGCDirectives(int64_t backend_id) const {
  auto d = loadLocalGCDirectives(std::to_string(backend_id));
  return d.ok() && d->has_value() && !(*d)->Entries.empty();
}

}  // namespace tarnel::retention
