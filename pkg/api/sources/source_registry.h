// A source's registry as the notes handlers see it: after notes come back
// from a registry, the first registry of the source is rewritten with the
// pins and notes the configuration database holds now, by the one registry
// writer.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/base/context.h"

namespace tarnel::snapshot {
class Service;
class SourceRegistryUpdater;
}  // namespace tarnel::snapshot

namespace tarnel::api {

struct SourceRegistryDeps {
  // Lists the source's pins and notes (the notes of snapshots it holds).
  std::shared_ptr<snapshot::Service> snapshots;
  // Rewrites the registry (RefreshSourceRegistry).
  std::shared_ptr<snapshot::SourceRegistryUpdater> registry;
};

// Hands the source's current pins and notes to the registry writer, which
// rewrites the first registry of the source's repository paths (in their
// stored order) that can be read: each list only when it could be listed.
// Failures are logged; the caller is never told.
void refreshSourceRegistry(const SourceRegistryDeps& d, const base::Context& ctx, int64_t source_id);

}  // namespace tarnel::api
