// Fuzz target: the peer storage protocol a paired server speaks to this
// one (/peer/sync/*, /peer/blob/, /peer/object, /peer/list), through the
// wire handlers into the real receiving side over SQLite and a folder.
// The first byte picks the route and method; the input's first line is
// the route's variable part (blob key, object key, list prefix), the rest
// the body. Session routes run in a session begun for the input and ended
// after it.
//
// Contracts: every answer has a status of the protocol's own and, when it
// says JSON, a body that parses; outside input never gets a 500 (the
// manifest upload aside, which answers 500 for a document it cannot read);
// a blob served has the content its key names; a listing names blobs with
// sizes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "pkg/api/family.h"
#include "pkg/api/peer/peer_wire_endpoints.h"
#include "pkg/base/bytes.h"
#include "pkg/base/log.h"
#include "pkg/base/testing/fuzz.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/infra/peer/service.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/peer_repos.h"

namespace {

using namespace tarnel;
using base::fuzz::Check;

constexpr char kStorageFuzzPeer[] = "dev00001";

class storageFuzzAuth : public api::PeerAuth {
 public:
  bool admitPeerAttempt(api::http::ResponseWriter&, api::http::Request&, PeerAttempt) override { return true; }
  base::Result<PeerIdentity> verifyPeerToken(const base::Context&, const std::string& token, const std::string&,
                                             bool) override {
    if (token == "peer-token") return PeerIdentity{7, kStorageFuzzPeer};
    return PeerIdentity{};
  }
  std::string identifyPeerByToken(const api::http::Request& r) override {
    return api::extractBearerToken(r).value_or("") == "peer-token" ? kStorageFuzzPeer : "";
  }
  void invalidatePeerTokenCache() override {}
};

// The receiving side of one process: a data folder, its database and one
// receive repository the fuzz peer keeps.
struct storageFuzzWorld {
  std::string dir, dbDir;
  std::shared_ptr<sqlite::DB> db;
  std::shared_ptr<peerinfra::Service> svc;
  int64_t repoID = 0;
  storageFuzzAuth auth;
  std::unique_ptr<api::PeerWireEndpoints> ep;

  storageFuzzWorld() {
    base::SetDefaultLogger(base::Logger(nullptr));
    // The database in memory where the machine offers it (each input
    // writes it twice); the receive repository in a folder of /tmp, as
    // folders below /dev are refused.
    std::error_code ec;
    const std::string dbBase = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    std::string tmpl = "/tmp/tarnel-peer-storage-fuzz-XXXXXX";
    Check(::mkdtemp(tmpl.data()) != nullptr, "a data folder is made");
    dir = tmpl;
    std::string dbTmpl = dbBase + "/tarnel-peer-storage-fuzz-db-XXXXXX";
    Check(::mkdtemp(dbTmpl.data()) != nullptr, "a database folder is made");
    dbDir = dbTmpl;
    auto o = sqlite::DefaultDBConfig();
    o.Path = dbDir + "/tarnel.db";
    o.Synchronous = "OFF";
    auto opened = sqlite::Open(o);
    Check(opened.ok(), "the database opens");
    db = *opened;
    Check(sqlite::RunMigrations(*db).ok(), "the database is migrated");
    peerinfra::ServiceOptions so;
    so.freeBytes = [](const std::string&) { return std::optional<uint64_t>(uint64_t{1} << 40); };
    svc = peerinfra::NewService(sqlite::NewPeerDeviceStore(db), sqlite::NewPeerRepoSQLite(db),
                                sqlite::NewReceiveRepoSQLite(db), sqlite::NewSyncSessionSQLite(db),
                                sqlite::NewInviteCodeSQLite(db), dir + "/data", so);
    auto repo = svc->AddReceiveRepo(base::Context::Background(), dir + "/recv", "recv");
    Check(repo.ok(), "the receive repository is offered");
    repoID = repo->ID;
    // The first session claims the repository for the fuzz peer.
    auto s = svc->BeginSession(base::Context::Background(), kStorageFuzzPeer, repoID, 0);
    Check(s.ok(), "the fuzz peer begins a session");
    (void)svc->CommitSession(base::Context::Background(), kStorageFuzzPeer, s->Token);
    ep = std::make_unique<api::PeerWireEndpoints>(
        api::PeerWireDeps{[this] { return std::static_pointer_cast<peer::PeerServer>(svc); }, nullptr, nullptr, &auth});
  }
  ~storageFuzzWorld() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove_all(dbDir, ec);
  }
};

bool knownStatus(int s) {
  for (int k : {200, 400, 401, 404, 405, 429, 500, 507}) {
    if (s == k) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static storageFuzzWorld world;
  if (size == 0) return 0;
  const std::string rest(base::fuzz::Text(data + 1, size - 1));
  const size_t nl = rest.find('\n');
  const std::string part = rest.substr(0, nl);
  const std::string body = nl == std::string::npos ? "" : rest.substr(nl + 1);
  const std::string repo = std::to_string(world.repoID);
  const int route = data[0] % 9;
  static const char* const kAccessMethods[] = {"GET", "HEAD", "DELETE", "PUT"};
  const char* access = kAccessMethods[(data[0] / 9) % 4];

  std::string token;
  if (route >= 1 && route <= 5) {
    auto s = world.svc->BeginSession(base::Context::Background(), kStorageFuzzPeer, world.repoID, 0);
    Check(s.ok(), "a session begins for the input");
    token = s->Token;
  }
  std::string method = "POST", target;
  switch (route) {
    case 0: target = "/peer/sync/begin"; break;
    case 1: target = "/peer/sync/" + token + "/blob/" + part; break;
    case 2: target = "/peer/sync/" + token + "/object?key=" + part; break;
    case 3: target = "/peer/sync/" + token + "/manifest?key=" + part; break;
    case 4: target = "/peer/sync/" + token + "/commit"; break;
    case 5: target = "/peer/sync/" + token + "/fail"; break;
    case 6: method = access, target = "/peer/blob/" + part + "?repo_id=" + repo; break;
    case 7: method = access, target = "/peer/object?key=" + part + "&repo_id=" + repo; break;
    default: method = "GET", target = "/peer/list?repo_id=" + repo + "&prefix=" + part; break;
  }
  auto r = api::http::NewRequest(method, target, route == 0 ? rest : body);
  r.tls = true;
  r.remote_addr = "192.0.2.7:50000";
  r.header.Set("Authorization", "Bearer peer-token");
  api::http::RecordingWriter w;
  if (route <= 5) {
    world.ep->handlePeerSync(w, r);
  } else if (route == 6) {
    world.ep->handlePeerBlob(w, r);
  } else if (route == 7) {
    world.ep->handlePeerObject(w, r);
  } else {
    world.ep->handlePeerList(w, r);
  }
  if (!token.empty()) (void)world.svc->FailSession(base::Context::Background(), kStorageFuzzPeer, token, "");
  if (route == 0) {
    // A session the input began is ended too, so that sessions never pile up.
    if (auto j = base::JsonParse(w.body()); j.ok() && j->is_object() && j->contains("session_token")) {
      (void)world.svc->FailSession(base::Context::Background(), kStorageFuzzPeer,
                                   j->value("session_token", std::string()), "");
    }
  }

  const int status = w.status();
  Check(knownStatus(status), "an answer has a status of the protocol");
  if (route != 3) Check(status != 500, "outside input never gets a 500");
  if (w.header().Get("Content-Type").find("json") != std::string::npos) {
    Check(base::JsonParse(w.body()).ok(), "a JSON answer parses");
  }
  if (route == 6 && method == "GET" && status == 200) {
    auto hash = peer::BlobKeyHash(r.path.substr(std::string("/peer/blob/").size()));
    Check(hash.ok() && *hash == base::Sha256Hex(w.body()), "a blob served has the content its key names");
  }
  if (route == 8 && status == 200) {
    auto j = base::JsonParse(w.body());
    Check(j.ok() && j->is_object() && j->contains("blobs"), "a listing answers its blobs");
    const auto& blobs = (*j)["blobs"];
    Check(blobs.is_null() || blobs.is_array(), "a listing's blobs are a list");
    if (blobs.is_array()) {
      for (const auto& b : blobs) {
        Check(b.is_object() && b.value("Size", int64_t{-1}) >= 0 && b.contains("Hash"), "a listed blob has a size");
      }
    }
  }
  return 0;
}
