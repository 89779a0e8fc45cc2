// The backend contract for the peer storage backend, against a real
// tarnel-server of the test build on 127.0.0.1 that knows this program as a
// paired peer: each base path of the contract is a fresh receive
// repository of that server.
#include <filesystem>
#include <stdexcept>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/certs/certs.h"
#include "pkg/infra/cloud/testing/backend_contract.h"
#include "pkg/infra/peer/backend.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "tests/fixtures/tarnel_server.h"

namespace tarnel::cloud::testing {

struct PeerHarness {
  static constexpr const char* kName = "peer";
  static constexpr const char* kToken = "contract-peer-token";
  static BackendTraits Traits() {
    BackendTraits t;
    t.layoutKeysOnly = true;
    t.nestedBasePaths = false;
    t.missingKeyText = "not found";
    t.refusedCredentialsText = "Invalid peer token";
    return t;
  }
  struct Env {
    base::testing::TempDir home{"peer-contract"};
    std::unique_ptr<fixtures::TarnelServer> server;
    std::string fingerprint;
  };
  // The one server of the program, whose database holds this program as a
  // peer presenting kToken.
  static Env& Server() {
    static Env* env = [] {
      auto* e = new Env();
      const std::string dir = e->home.path().string();
      std::filesystem::create_directories(dir + "/data/db");
      auto o = sqlite::DefaultDBConfig();
      o.Path = dir + "/data/db/tarnel.db";
      auto db = sqlite::Open(o);
      if (!db.ok()) throw std::runtime_error(db.error().message());
      if (auto st = sqlite::RunMigrations(**db); !st.ok()) throw std::runtime_error(st.message());
      peer::Peer p;
      p.DeviceID = "contract";
      p.Name = "contract";
      p.OurToken = kToken;
      if (auto st = sqlite::NewPeerRepoSQLite(*db)->Create(base::Context::Background(), &p); !st.ok()) {
        throw std::runtime_error(st.message());
      }
      (void)sqlite::Close(*db);
      auto s = fixtures::StartTarnelServer(TARNEL_SERVER_PATH, dir, dir + "/data");
      if (!s.ok()) throw std::runtime_error(s.error().message());
      e->server = std::move(*s);
      // The peer service answers once the deletion of an unknown receive
      // repository reaches it.
      base::testing::WaitUntil([&] {
        auto a = e->server->Call("DELETE", "/api/v1/peer-repos/999999");
        return a.ok() && a->status != 503;
      });
      auto fp = e->server->certFingerprint();
      if (!fp.ok()) throw std::runtime_error(fp.error().message());
      e->fingerprint = *fp;
      return e;
    }();
    return *env;
  }
  std::shared_ptr<Backend> OpenWithToken(const std::string& basePath, const std::string& token) {
    auto& env = Server();
    std::string folder = (env.home.path() / "repos" / basePath).string();
    const base::Json body{{"path", folder}, {"name", basePath}};
    auto a = env.server->Call("POST", "/api/v1/peer-repos", &body);
    if (!a.ok() || a->status != 201) throw std::runtime_error("receive repo: " + (a.ok() ? a->body : ""));
    return peerinfra::NewPeerBackend("https://127.0.0.1:" + std::to_string(env.server->port()), token,
                                     a->json.value("id", int64_t{0}), "contract", 0, env.fingerprint, "");
  }
  std::shared_ptr<Backend> Open(const std::string& basePath) { return OpenWithToken(basePath, kToken); }
  base::Result<std::shared_ptr<Backend>> OpenWithWrongCredentials(std::string* secret) {
    *secret = "not-the-token-of-any-peer";
    return OpenWithToken("wrong-" + std::to_string(base::Now().UnixNano()), *secret);
  }
};

using BackendContractTypes = ::testing::Types<PeerHarness>;

}  // namespace tarnel::cloud::testing

#include "pkg/infra/cloud/testing/backend_contract_cases.h"
