/*
 * Collects a source's notes and pins, each read on its own so that one failed listing does not
 * hold back the other, and passes both to the registry writer.
 */
#include "pkg/api/sources/source_registry.h"

#include <optional>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/domain/snapshot/service.h"

namespace tarnel::api {

void refreshSourceRegistry(const SourceRegistryDeps& d, const base::Context& ctx, int64_t source_id) {
  if (!d.snapshots || !d.registry) {
    base::Log().Warn(
        "refresh source registry: save failed",
        {{"component", "api"}, {"source_id", source_id}, {"error", "snapshot service or registry writer unavailable"}});
    return;
  }
  // Unset means the listing failed, which differs from an empty list: that one clears the
  // registry's notes.
  std::optional<std::vector<snapshot::SnapshotNote>> notes;
  if (auto listed = d.snapshots->ListNotes(ctx, source_id); listed.ok()) notes = std::move(*listed);
  std::optional<std::vector<snapshot::Pin>> pins;
  if (auto listed = d.snapshots->ListPins(ctx, source_id, ""); listed.ok()) pins = std::move(*listed);
  d.registry->RefreshSourceRegistry(ctx, source_id, pins, notes);
}

}  // namespace tarnel::api
