// Pieces of the deferred start that other start-up code and tests use: the
// repository paths of the maintenance scheduler, the peer upload window for
// garbage collection (both in wire_retention.cpp), the judgement of a failed
// re-run backup (wire_backup.cpp) and the age of stuck uploads
// (wire_sync.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace tarnel::source {
class SourceRepo;
}
namespace tarnel::peer {
class ReceiveRepoRepo;
class SyncSessionRepo;
}  // namespace tarnel::peer

namespace tarnel::bootstrap {

// Every repository path of every source, then every peer receive
// repository, each once. Two spellings of one folder ("/a/b/" and "/a//b")
// count once, spelled as met first. Either lister may be null; a failing
// one is logged and the other still contributes.
std::vector<std::string> maintenanceRepoPaths(const base::Context& ctx, source::SourceRepo* sources,
                                              peer::ReceiveRepoRepo* receive);

// The start of the oldest upload a peer is still running into the receive
// repository at `repo_path`, or the zero instant when there is none; the
// listing's error when it cannot be told (a collection must then not run).
base::Result<base::Time> peerUploadWindow(const base::Context& ctx, peer::ReceiveRepoRepo* receive,
                                          peer::SyncSessionRepo* sessions, const std::string& repo_path);

// Whether the failure of a re-run backup only means that it is not needed
// now, with the reason to log.
std::pair<std::string, bool> requeueAlreadyHandled(const base::Error& err);

// The age to give ResetStuckSyncing so that exactly the uploads begun
// before `process_start` are reset.
base::Duration stuckSyncingAge(base::Time now, base::Time process_start);

}  // namespace tarnel::bootstrap
