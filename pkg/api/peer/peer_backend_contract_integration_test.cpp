// The backend contract for the peer storage backend, against a real
// tarnel-server of the test build on 127.0.0.1 that knows this program as a
// paired peer: each base path of the contract is a fresh receive
// repository of that server.
#include <filesystem>
#include <stdexcept>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/testing/backend_contract.h"
#include "pkg/infra/peer/testing/peer_server.h"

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
  // The one server of the program, stopped when the program ends (before its
  // folder, made first, is removed).
  static peerinfra::testing::PeerServer& Server() {
    static base::testing::TempDir home("peer-contract");
    static peerinfra::testing::PeerServer env = [] {
      auto s = peerinfra::testing::StartPeerServer(TARNEL_SERVER_PATH, home.path().string(), kToken);
      if (!s.ok()) throw std::runtime_error(s.error().message());
      return std::move(*s);
    }();
    return env;
  }
  static std::shared_ptr<Backend> Offer(const std::string& basePath, const std::string& token) {
    auto b = Server().Offer(basePath, token);
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return *b;
  }
  std::shared_ptr<Backend> Open(const std::string& basePath) { return Offer(basePath, kToken); }
  base::Result<std::shared_ptr<Backend>> OpenWithWrongCredentials(std::string* secret) {
    *secret = "not-the-token-of-any-peer";
    return Offer("wrong-" + std::to_string(base::Now().UnixNano()), *secret);
  }
};

using BackendContractTypes = ::testing::Types<PeerHarness>;

}  // namespace tarnel::cloud::testing

#include "pkg/infra/cloud/testing/backend_contract_cases.h"
