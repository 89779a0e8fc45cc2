// Pins, notes and settings of a source copied into its source registry, the
// record from which a repository alone can bring the source back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ombrel-core/simple/registry.h"
#include "pkg/base/context.h"
#include "pkg/base/time.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"

namespace tarnel::services {

// The registry's form of pins and of notes, in the order given.
std::vector<ombrel::simple::RegistryPin> registryPins(const std::vector<snapshot::Pin>& pins);
std::vector<ombrel::simple::RegistryNote> registryNotes(const std::vector<snapshot::SnapshotNote>& notes);

// Replaces the registry's pins and notes by the source's from the stores,
// each only when its store lists at least one; an absent or failing store
// leaves that list as it is. Nothing is logged or returned.
void PopulateSourceRegistryMetadata(const base::Context& ctx, ombrel::simple::SourceRegistry& reg, int64_t source_id,
                                    snapshot::PinRepo* pins, snapshot::SnapshotNoteRepo* notes);

// The note a registry entry brings back for a source: its creation time
// is `now` when the registry kept none.
snapshot::SnapshotNote noteFromRegistry(int64_t source_id, const ombrel::simple::RegistryNote& rn, base::Time now);

// The settings part of a registry, from the source record.
ombrel::simple::RegistrySettings registrySettings(const source::Source& src);

// The registry file's cloud id: the stored one, else the source id.
std::string registryCloudID(const source::Source& src);

// The cloud id the engine runs a source under: the stored one, else
// "<device>/<source id>", with the server's device when the source names
// none.
std::string engineCloudID(const source::Source& src, const std::string& serverDevice);

}  // namespace tarnel::services
