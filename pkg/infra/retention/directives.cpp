// GC directives: per cloud backend, the blob hashes that removed manifests
// referenced, so that the fast cloud collection needs to look only at
// those. One file per backend, <data>/gc-directives/<backend id>.json,
// replaced whole by an atomic write; every change happens under one mutex
// of the process, so no two writers lose each other's entries. A file that
// cannot be read or parsed is never overwritten.
#include <unistd.h>

#include <nlohmann/json.hpp>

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

// One mutex for all backends and service objects, created on first use, which C++ makes
// thread-safe for a local static. The status readers do not take it; they rely on the file being
// replaced whole.
std::mutex& DirectiveMutex() {
  static std::mutex mu;
  return mu;
}

// A JSON string; hashes and decimal ids take the short way.
void AppendString(std::string* out, const std::string& s) {
  // None of the listed characters needs escaping in JSON. A quote, a backslash, a control
  // character or a non-ASCII byte goes to JsonEncode, so adding one of those to the list would
  // write broken files.
  const bool plain =
      s.find_first_not_of("0123456789abcdefABCDEFghijklmnopqrstuvwxyzGHIJKLMNOPQRSTUVWXYZ-_./:") == std::string::npos;
  if (plain) {
    out->push_back('"');
    out->append(s);
    out->push_back('"');
    return;
  }
  out->append(base::JsonEncode(base::Json(s)));
}

// The file's text, keys in record order, written directly: an entry holds
// thousands of hashes, and the text grows linearly with them.
std::string EncodeDirective(const gcDirective& d) {
  // A directive of version 1 for backend 7 without entries becomes
  // {"version":1,"cloud_id":"7","entries":[]}. ParseDirective must accept whatever is written
  // here.
  std::string out = "{\"version\":" + std::to_string(d.Version) + ",\"cloud_id\":";
  AppendString(&out, d.CloudID);
  out += ",\"entries\":[";
  for (size_t i = 0; i < d.Entries.size(); ++i) {
    const auto& e = d.Entries[i];
    if (i > 0) out.push_back(',');
    out += "{\"snapshot_time\":" + std::to_string(e.SnapshotTime) + ",\"device_id\":";
    AppendString(&out, e.DeviceID);
    out += ",\"hashes\":[";
    for (size_t k = 0; k < e.Hashes.size(); ++k) {
      if (k > 0) out.push_back(',');
      AppendString(&out, e.Hashes[k]);
    }
    out.push_back(']');
    // Left out when empty. ParseEntry reads an absent field as no sizes, so the entry still
    // compares equal after a round trip, which clearLocalGCDirectives depends on.
    if (!e.Sizes.empty()) {
      out += ",\"sizes\":{";
      bool first = true;
      for (const auto& [h, n] : e.Sizes) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(&out, h);
        out.push_back(':');
        out += std::to_string(n);
      }
      out.push_back('}');
    }
    out.push_back('}');
  }
  out += "]}";
  return out;
}

// The directive is read as a plain JSON tree (keys in a search tree), so
// that an entry with thousands of sizes parses in n log n.
using Tree = nlohmann::json;

// An absent or null field keeps its default, while a field of the wrong type is an error that
// fails the whole file.
base::Status ParseEntry(const Tree& j, gcDirectiveEntry* out) {
  if (!j.is_object()) return base::Error("entry is not an object");
  if (auto it = j.find("snapshot_time"); it != j.end() && !it->is_null()) {
    // Refuses a fraction and a quoted number, and also 12.0, which the library holds as a
    // floating-point value.
    if (!it->is_number_integer()) return base::Error("snapshot_time is not an integer");
    out->SnapshotTime = it->get<int64_t>();
  }
  if (auto it = j.find("device_id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Error("device_id is not a string");
    out->DeviceID = it->get<std::string>();
  }
  if (auto it = j.find("hashes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Error("hashes is not an array");
    out->Hashes.reserve(it->size());
    for (const auto& h : *it) {
      if (!h.is_string()) return base::Error("hash is not a string");
      out->Hashes.push_back(h.get<std::string>());
    }
  }
  if (auto it = j.find("sizes"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Error("sizes is not an object");
    for (const auto& [h, v] : it->items()) {
      if (!v.is_number_integer()) return base::Errorf("size of %s is not an integer", h);
      // The tree yields its keys in ascending order, so each one belongs at the end, and the hint
      // saves the search for its place.
      out->Sizes.emplace_hint(out->Sizes.end(), h, v.get<int64_t>());
    }
  }
  return base::OkStatus();
}

base::Result<gcDirective> ParseDirective(std::string_view text) {
  // The last argument turns exceptions off: bad text gives a discarded value, which has to be
  // tested before any other use.
  Tree j = Tree::parse(text.begin(), text.end(), nullptr, false);
  // The second parser runs only to obtain an error message. Should it accept the text that the
  // first one refused, the plain message stands in.
  if (j.is_discarded()) return base::JsonParse(text).ok() ? base::Error("invalid JSON") : base::JsonParse(text).error();
  if (!j.is_object()) return base::Error("directive is not an object");
  gcDirective d;
  // A missing or non-integer version reads as 0, distinct from the 1 that appendGCDirectives gives
  // a new file.
  d.Version = 0;
  if (auto it = j.find("version"); it != j.end() && it->is_number_integer()) d.Version = it->get<int64_t>();
  if (auto it = j.find("cloud_id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Error("cloud_id is not a string");
    d.CloudID = it->get<std::string>();
  }
  if (auto it = j.find("entries"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Error("entries is not an array");
    d.Entries.reserve(it->size());
    for (const auto& e : *it) {
      gcDirectiveEntry entry;
      // One bad entry rejects the file. Skipping it would let the next append or clear rewrite the
      // file without it.
      BASE_RETURN_IF_ERROR(ParseEntry(e, &entry));
      d.Entries.push_back(std::move(entry));
    }
  }
  return d;
}

}  // namespace

std::string encodeGCDirective(const gcDirective& d) { return EncodeDirective(d); }
base::Result<gcDirective> parseGCDirective(std::string_view text) { return ParseDirective(text); }

// An empty result means there is no data directory and so no directives; callers test for it
// before touching a file.
std::string RetentionService::gcDirectivesPath(const std::string& key) const {
  if (d_.dataDir.empty()) return "";
  return d_.dataDir + "/gc-directives/" + key + ".json";
}

// Tells three cases apart: a directive, an empty optional when there is no data directory or file,
// and an error when the file cannot be read or parsed. It takes no lock, because append and clear
// call it while holding the mutex, and locking that again would deadlock.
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

// The caller must hold DirectiveMutex from its load up to this write. A failed write is only
// logged, so the caller does not learn that its change was not stored.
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
  // Held across load, change and write. If two threads both loaded 5 entries and each added one,
  // the later write would leave 6 instead of 7.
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
  // New entries must go at the end: clearLocalGCDirectives matches by order.
  d.Entries.insert(d.Entries.end(), entries.begin(), entries.end());
  writeDirectiveLocked(key, path, d);
}

// Takes out just the entries a collection had loaded, so those appended while it ran stay for the
// next one.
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
    // With A, B, C in the file and A, B loaded, C remains. Of two equal entries with one loaded,
    // one remains. If the next loaded entry never turns up, nothing after it matches and those
    // entries are kept.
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
  // Nothing matched, so the file needs no write. The size is still valid although the entries were
  // moved into rest, because moving from elements does not shrink the vector.
  if (rest.size() == d.Entries.size()) return;
  d.Entries = std::move(rest);
  writeDirectiveLocked(key, path, d);
}

GCDirectivesStatus RetentionService::GetGCDirectivesStatus(int64_t backend_id) const {
  GCDirectivesStatus st;
  st.CloudID = std::to_string(backend_id);
  auto d = loadLocalGCDirectives(st.CloudID);
  // A file that cannot be read gives the same zero counts as no file; this status does not report
  // the error.
  if (!d.ok() || !d->has_value()) return st;
  st.EntryCount = static_cast<int64_t>((*d)->Entries.size());
  for (const auto& e : (*d)->Entries) {
    // Adds up list lengths, so a hash named by two entries counts twice.
    st.TotalHashes += static_cast<int64_t>(e.Hashes.size());
    if (e.SnapshotTime > st.NewestSnapshot) st.NewestSnapshot = e.SnapshotTime;
    // Zero stands for no time, both in an entry and in the status. Times 0, 300 and 100 give
    // newest 300 and oldest 100.
    if (e.SnapshotTime != 0 && (st.OldestSnapshot == 0 || e.SnapshotTime < st.OldestSnapshot)) {
      st.OldestSnapshot = e.SnapshotTime;
    }
  }
  return st;
}

// False for a missing file, an unreadable one and one without entries, so false does not prove
// that no directives exist on disk.
bool RetentionService::HasGCDirectives(int64_t backend_id) const {
  auto d = loadLocalGCDirectives(std::to_string(backend_id));
  return d.ok() && d->has_value() && !(*d)->Entries.empty();
}

}  // namespace tarnel::retention
