// Opening a remote repository path ("cloud://..." or "peer://...") as a
// storage backend. Stateless: each call reads the stores it is given and
// opens a new backend, which the caller closes. Safe from any task.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::services {

// A peer path's backend: the peer must exist, not be revoked, and be reached
// over https (a host without a scheme gets "https://"); the backend is the
// peer storage backend for the path's receive repository, pinned to the
// peer record's certificate.
base::Result<std::shared_ptr<cloud::Backend>> buildPeerBackendFromRepo(const base::Context& ctx,
                                                                       std::shared_ptr<peer::PeerRepo> peers,
                                                                       const std::string& path);

// A peer path goes to buildPeerBackendFromRepo; any other path needs the
// cloud backend store and the factory ("cloud backend not configured:
// cloudBackendRepo=%v backendFactory=%v") and opens through
// CreateBackendFromCloudPath with its cache folder.
base::Result<std::shared_ptr<cloud::Backend>> createRemoteBackend(const base::Context& ctx,
                                                                  std::shared_ptr<peer::PeerRepo> peers,
                                                                  std::shared_ptr<repository::CloudBackendRepo> clouds,
                                                                  std::shared_ptr<cloud::BackendFactory> factory,
                                                                  const std::string& data_dir, const std::string& path);

}  // namespace tarnel::services
