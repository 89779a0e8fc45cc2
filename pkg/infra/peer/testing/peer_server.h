// A tarnel-server of the test build that knows the calling program as a
// paired peer: its database is made first with one peer record whose token
// is `token`, so that a PeerBackend presenting it (pinned to the server's
// certificate) reaches receive repositories offered through the server's
// API. Tests and benchmarks only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/infra/peer/backend.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "tests/fixtures/tarnel_server.h"

namespace tarnel::peerinfra::testing {

struct PeerServer {
  std::unique_ptr<fixtures::TarnelServer> server;
  std::string token;
  std::string fingerprint;
  std::string reposDir;

  // A new receive repository in reposDir/<name>, and a backend onto it
  // presenting tok (default: the seeded peer's token).
  base::Result<std::shared_ptr<PeerBackend>> Offer(const std::string& name, const std::string& tok = "") {
    const base::Json body{{"path", reposDir + "/" + name}, {"name", name}};
    auto a = BASE_TRY(server->Call("POST", "/api/v1/peer-repos", &body));
    if (a.status != 201) return base::Errorf("offer receive repo: HTTP %d: %s", a.status, a.body);
    return NewPeerBackend("https://127.0.0.1:" + std::to_string(server->port()), tok.empty() ? token : tok,
                          a.json.value("id", int64_t{0}), "peer", 0, fingerprint, "");
  }
};

inline base::Result<PeerServer> StartPeerServer(const std::string& program, const std::string& dir,
                                                const std::string& token) {
  std::filesystem::create_directories(dir + "/data/db");
  auto o = sqlite::DefaultDBConfig();
  o.Path = dir + "/data/db/tarnel.db";
  auto db = BASE_TRY(sqlite::Open(o));
  BASE_RETURN_IF_ERROR(sqlite::RunMigrations(*db));
  peer::Peer p;
  p.DeviceID = "seeded";
  p.Name = "seeded";
  p.OurToken = token;
  BASE_RETURN_IF_ERROR(sqlite::NewPeerRepoSQLite(db)->Create(base::Context::Background(), &p));
  BASE_RETURN_IF_ERROR(sqlite::Close(db));
  PeerServer out;
  out.token = token;
  out.reposDir = dir + "/repos";
  out.server = BASE_TRY(fixtures::StartTarnelServer(program, dir, dir + "/data"));
  // The peer service answers once the deletion of an unknown receive
  // repository reaches it (before, the route answers 503).
  const bool ready = base::testing::WaitUntil([&] {
    auto a = out.server->Call("DELETE", "/api/v1/peer-repos/999999");
    return a.ok() && a->status != 503;
  });
  if (!ready) return base::Error("peer server: the peer service did not start");
  out.fingerprint = BASE_TRY(out.server->certFingerprint());
  return out;
}

}  // namespace tarnel::peerinfra::testing
