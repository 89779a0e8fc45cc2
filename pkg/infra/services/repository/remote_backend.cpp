// The opener of remote repository paths.
#include "pkg/infra/services/repository/remote_backend.h"

#include "pkg/base/format.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/infra/peer/backend.h"

namespace tarnel::services {

// Checks run from cheapest to last: the path must parse, the peer store must be there, and the
// peer record must exist, not be revoked and give an https address. The backend is built only
// after all of them pass, so a caller that gets an error has nothing to close.
base::Result<std::shared_ptr<cloud::Backend>> buildPeerBackendFromRepo(const base::Context& ctx,
                                                                       std::shared_ptr<peer::PeerRepo> peers,
                                                                       const std::string& path) {
  auto parsed = repository::ParsePeerRepoPath(path);
  if (!parsed.ok) return base::Errorf("invalid peer repo path: %q", path);
  if (!peers) return base::Error("peer repo not configured");
  auto p = peers->GetByID(ctx, parsed.PeerID);
  if (!p.ok()) return base::Errorf("peer not found (id=%d): %w", parsed.PeerID, p.error());
  if (p->IsRevoked()) return base::Errorf("peer %q has been revoked", p->Name);
  std::string base_url = p->Host;
  if (base_url.find("://") == std::string::npos) base_url = "https://" + base_url;
  // The peer's token and the repository's data travel over this address:
  // only TLS (pinned to the peer's certificate) is accepted.
  if (base_url.rfind("https://", 0) != 0) return base::Errorf("peer %q: only https:// addresses are allowed", p->Name);
  return std::shared_ptr<cloud::Backend>(
      peerinfra::NewPeerBackend(base_url, p->Token, parsed.RepoID, p->Name, 0, p->Fingerprint, p->CACert));
}

base::Result<std::shared_ptr<cloud::Backend>> createRemoteBackend(const base::Context& ctx,
                                                                  std::shared_ptr<peer::PeerRepo> peers,
                                                                  std::shared_ptr<repository::CloudBackendRepo> clouds,
                                                                  std::shared_ptr<cloud::BackendFactory> factory,
                                                                  const std::string& data_dir,
                                                                  const std::string& path) {
  // The parse alone picks the route. A text that begins like a peer path but does not parse goes
  // on to the cloud branch, so its error comes from there.
  if (repository::ParsePeerRepoPath(path).ok) return buildPeerBackendFromRepo(ctx, std::move(peers), path);
  if (!clouds || !factory) {
    return base::Errorf("cloud backend not configured: cloudBackendRepo=%v backendFactory=%v", clouds != nullptr,
                        factory != nullptr);
  }
  // The factory is lent as a plain pointer; the shared_ptr parameter keeps it alive until this
  // call returns.
  return cloud::CreateBackendFromCloudPath(ctx, std::move(clouds), factory.get(), path,
                                           cloud::BackendCacheDir(data_dir, path));
}

}  // namespace tarnel::services
