// Start-up data migrations and clean-ups.
//
// Every start brings older data up to the present layout and removes
// records that point at nothing. The repairs run one after the other in the
// deferred-start task, after the API server has been set up. Each is safe to
// run again on data it has already repaired, logs its own failures and never
// stops the start.
//
// The two clean-ups that delete records act only on facts they could read:
// any failed listing or look-up ends the clean-up before it deletes
// anything, so a database error or a backend whose sealed settings cannot be
// opened never reads as "unused" or "missing". The repair of damaged peer
// paths in the configuration mirror goes through the stores whose contents
// the mirror repeats, and the mirror store rewrites the file itself; the
// file is never edited beside the mirror's own writer.
//
// A service the container does not hold yet (an empty field) skips the steps
// that need it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pkg/app/container.h"
#include "pkg/base/context.h"

namespace tarnel::app {

// What the repairs need besides the container.
struct StartupRepairOptions {
  // Adds the automatic excludes to existing sources and returns how many
  // sources changed; empty while the source subsystem does not offer it.
  std::function<int64_t(const base::Context&)> BackfillAutoExcludes;
  // The computer's host name ("" when it cannot be read); empty: ask the
  // system.
  std::function<std::string()> Hostname;
};

// The configuration key that marks the registration of legacy cloud
// backends as done. It holds the highest backend id of that moment ("0"
// when there was none): backends above it were added afterwards.
inline constexpr const char* kCloudBackendsMigratedKey = "cloud_backends_migrated";
// The id the mark holds; none while the registration is not marked done
// (or the mark cannot be read).
std::optional<int64_t> cloudBackendMigrationMark(const base::Context& ctx, Container& c);

// Whether the registration of legacy cloud backends is still to run: not
// once it is marked done. An install with no backend, and one where a
// backend already has its repository (the registration ran there before
// it was marked), has nothing to register: it is marked done now, below
// the first backend the registration would still have given a repository
// at its root (that one stays without). Without a configuration store, or
// when a read fails, it runs (as it always did).
bool cloudBackendMigrationDue(const base::Context& ctx, Container& c);

// All repairs in their fixed order: backends get repository records before
// the orphan clean-up judges which backends are used, and cloud ids are
// filled before manifest folders move to them and host names are looked up
// by them. The registration of legacy cloud backends runs only until it is
// marked done; afterwards a storage added for a later repository is
// neither given a repository at its root nor removed as an orphan for
// having none yet.
void runStartupRepairs(const base::Context& ctx, Container& c, const StartupRepairOptions& opts = {});

// Registers a repository for each cloud backend that has none; AddCloud
// opens the backend and writes the repository's configuration into it, and
// each backend gets at most `perBackend` for that, so that an unreachable
// one holds the start-up repairs no longer than that. Answers the ids of
// the backends whose registration failed in this start (logged at error
// level): they are tried again at the next start and kept meanwhile.
inline constexpr base::Duration kCloudMigrationTimeLimit = std::chrono::seconds(30);
std::set<int64_t> migrateCloudBackendsToRepos(const base::Context& ctx, Container& c,
                                              base::Duration perBackend = kCloudMigrationTimeLimit);
void migrateSourceCloudIDs(const base::Context& ctx, Container& c, const std::string& device_id);
void migrateLocalManifestDirs(const base::Context& ctx, Container& c);
// Removes the backends no repository or source uses, except `keep` (the
// backends whose registration failed in this start: a host that does not
// resolve yet makes no orphan, logged) and `addedLater` (backends added
// after the registration was done, whose repository is still to come).
void cleanupOrphanCloudBackends(const base::Context& ctx, Container& c, const std::set<int64_t>& keep = {},
                                const std::set<int64_t>& addedLater = {});
void cleanupOrphanCloudRepos(const base::Context& ctx, Container& c);
void restorePollutedPeerPathsInConfigJSON(const base::Context& ctx, Container& c);
void backfillHostnames(const base::Context& ctx, Container& c, const std::string& hostname);

// One damaged value: "peer://" and the part after "peer:\" with every
// backslash turned into "/"; anything before "peer:\" is dropped. A value
// without "peer:\" is returned unchanged.
std::string restorePeerPathFromString(std::string_view value);

// The computer's host name, "" when it cannot be read.
std::string LocalHostname();

}  // namespace tarnel::app
