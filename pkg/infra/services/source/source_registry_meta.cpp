// Source registry metadata: pins, notes and settings folded into a registry.
#include "pkg/infra/services/source/source_registry_meta.h"

#include "pkg/base/format.h"
#include "pkg/base/time.h"

namespace tarnel::services {

std::vector<ombrel::simple::RegistryPin> registryPins(const std::vector<snapshot::Pin>& pins) {
  std::vector<ombrel::simple::RegistryPin> out;
  // Filled by position, so the order must match RegistryPin's fields. The source id is dropped:
  // pin {id, ra, 42, "before the upgrade", 7} becomes {ra, 42, "before the upgrade", 7}.
  for (const auto& p : pins) out.push_back({p.RepoPath, p.SnapshotTime, p.Note, p.CreatedAt});
  return out;
}

std::vector<ombrel::simple::RegistryNote> registryNotes(const std::vector<snapshot::SnapshotNote>& notes) {
  std::vector<ombrel::simple::RegistryNote> out;
  for (const auto& n : notes) {
    // Also by position, and most of these fields are strings, so two swapped ones would still
    // compile.
    out.push_back(
        {n.RepoPath, n.SnapshotTime, n.Content, n.PushedFiles, n.Source, n.CreatedAt, n.AuthorDeviceID, n.AuthorName});
  }
  return out;
}

void PopulateSourceRegistryMetadata(const base::Context& ctx, ombrel::simple::SourceRegistry& reg, int64_t source_id,
                                    snapshot::PinRepo* pins, snapshot::SnapshotNoteRepo* notes) {
  if (pins) {
    auto list = pins->List(ctx, source_id, "");
    // An empty list changes nothing here: a registry with three pins keeps them when the store
    // lists none. RefreshSourceRegistry, given an empty list, does clear them.
    if (list.ok() && !list->empty()) reg.Pins = registryPins(*list);
  }
  if (notes) {
    auto list = notes->List(ctx, source_id);
    if (list.ok() && !list->empty()) reg.Notes = registryNotes(*list);
  }
}

ombrel::simple::RegistrySettings registrySettings(const source::Source& src) {
  ombrel::simple::RegistrySettings s;
  // UpdateRegistryIn replaces the registry's settings with this value as a whole, so a setting not
  // copied here does not survive an update.
  s.Schedule = src.Schedule;
  s.ScheduleConfig = src.ScheduleConfig;
  s.Retention = src.Retention;
  s.RetentionCustom = src.RetentionCustom;
  s.Excludes = src.ExcludePatterns;
  s.EnableAI = src.EnableAI;
  s.WatchMode = src.WatchMode;
  return s;
}

std::string registryCloudID(const source::Source& src) {
  // Source 7 without a stored id gives "7", where engineCloudID gives "<device>/7"; with a stored
  // id both return the same.
  return src.CloudID.empty() ? base::Format("%d", src.ID) : src.CloudID;
}

std::string engineCloudID(const source::Source& src, const std::string& serverDevice) {
  if (!src.CloudID.empty()) return src.CloudID;
  // Source 7 on device "laptop" gives "laptop/7"; with no device and server device "nas" it gives
  // "nas/7".
  return base::Format("%s/%d", src.DeviceID.empty() ? serverDevice : src.DeviceID, src.ID);
}

snapshot::SnapshotNote noteFromRegistry(int64_t source_id, const ombrel::simple::RegistryNote& rn, base::Time now) {
  snapshot::SnapshotNote n;
  n.SourceID = source_id;
  n.RepoPath = rn.RepoPath;
  n.SnapshotTime = rn.SnapshotTime;
  n.Content = rn.Content;
  n.PushedFiles = rn.PushedFiles;
  n.Source = rn.Source;
  // Zero means no time was kept; the substitute is in microseconds.
  n.CreatedAt = rn.CreatedAt != 0 ? rn.CreatedAt : now.UnixMicro();
  n.AuthorDeviceID = rn.AuthorDeviceID;
  n.AuthorName = rn.AuthorName;
  return n;
}

}  // namespace tarnel::services
