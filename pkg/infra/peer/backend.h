// The storage backend of type "peer": a repository kept in a receive
// repository of a paired server, reached over that server's peer storage
// protocol (/peer/sync/, /peer/blob/, /peer/object, /peer/list) with the
// peer token as bearer and the peer's certificate pinned.
//
// Keys are layout keys only: blob keys "qz/<2 hex>/<64 hex>.qz", and
// repository object keys ("index.json" or below ".tarnel-backup/"). Writes
// go through one upload session per backend (begun by the first write,
// committed by Close); reads, sizes, deletions and listings need none. A
// session the peer no longer knows (it restarted, or the session idled out)
// is begun once more and the request retried once. Range reads are not
// offered. Safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::peerinfra {

class PeerBackend : public cloud::Backend {
 public:
  PeerBackend(std::string baseURL, std::string token, int64_t peerRepoID, std::string name, int64_t sourceID,
              const std::string& fingerprint, const std::string& caPEM);

  base::Status Close() override;
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Result<bool> Exists(const base::Context& ctx, const std::string& key) override;
  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) override;
  base::Result<base::Bytes> GetRange(const base::Context& ctx, const std::string& key, int64_t offset,
                                     int64_t length) override;
  // The object's modification time (Unix seconds, from Last-Modified).
  base::Result<int64_t> Head(const base::Context& ctx, const std::string& key) override;
  base::Result<std::vector<cloud::ObjectInfo>> List(const base::Context& ctx, const std::string& prefix) override;
  std::string Name() const override { return name_; }
  base::Status Put(const base::Context& ctx, const std::string& key, base::ByteView data) override;
  base::Status TestConnection(const base::Context& ctx) override;
  std::string Type() const override { return "peer"; }

 private:
  base::Result<std::string> ensureSession(const base::Context& ctx);
  // One upload; a 401 session_invalid drops the session (when it is still
  // the one used) and is reported as such.
  base::Status putPath(const base::Context& ctx, const std::string& path, base::ByteView data, bool* sessionGone);
  base::Result<base::Json> callJSON(const base::Context& ctx, const std::string& method, const std::string& path,
                                    const base::Json& body);
  // The GET/HEAD/DELETE endpoint of a key ("" with the key's error).
  base::Result<std::string> endpointOf(const std::string& key, bool* isBlob) const;
  httpclient::Request request(const std::string& method, const std::string& url) const;
  base::Result<httpclient::Response> send(const base::Context& ctx, const httpclient::Request& req, size_t maxBody);

  std::string baseURL_;
  std::string token_;
  int64_t peerRepoID_ = 0;
  std::string name_;
  int64_t sourceID_ = 0;
  std::shared_ptr<httpclient::Client> client_;
  bool unpinned_ = false;
  std::mutex mu_;
  std::string sessionToken_;
};

// A backend for one receive repository on a peer; it cannot fail.
std::shared_ptr<PeerBackend> NewPeerBackend(const std::string& baseURL, const std::string& token, int64_t peerRepoID,
                                            const std::string& name, int64_t sourceID, const std::string& fingerprint,
                                            const std::string& caPEM);

// The check of a listing prefix.
base::Status validateListPrefix(const std::string& prefix);

}  // namespace tarnel::peerinfra
