// Two real servers for the peer tests: this process's own (the whole
// start-up, HTTPS with its local CA on a free port P and the plain local
// listener on P-1, reached as `local`) and a tarnel-server of the test
// build (the fixture, reached as `remote`), both with peer discovery off.
// Tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>
#include <memory>
#include <string>

#include "pkg/api/api_server.h"
#include "pkg/app/container.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/peer/service.h"
#include "pkg/infra/certs/certs.h"
#include "pkg/infra/httpclient/httpclient.h"
#include "pkg/infra/peer/transport.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "tests/fixtures/db_servers.h"
#include "tests/fixtures/tarnel_server.h"

namespace tarnel::api::testing {

struct PeerAnswer {
  int status = 0;
  base::Json json;
  std::string body;
};

class PeerPairFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("TARNEL_API_ADDR", "127.0.0.1", 1);
    ::setenv("TARNEL_TELEMETRY", "0", 1);
    ::setenv("TARNEL_PEER_DISCOVERY", "0", 1);
    ::setenv("TARNEL_AUTO_TRUST_PROPAGATION", "0", 1);
    ::setenv("TARNEL_HAS_BROWSER", "1", 1);
    ::unsetenv("TARNEL_API_PORT");
    std::string tried;
    for (int attempt = 0; attempt < 8 && !boot; ++attempt) {
      auto port = fixtures::FreePortPair();
      ASSERT_TRUE(port.ok());
      bootstrap::Config cfg;
      localDir = (home.path() / ("local-" + std::to_string(attempt))).string();
      cfg.DataDir = localDir;
      cfg.APIPort = *port;
      cfg.TLSAuto = true;
      cfg.Version = "0.0.0-test";
      auto r = bootstrap::Bootstrap(base::Context::Background(), cfg);
      if (!r.ok()) {
        tried += "\n" + std::to_string(*port) + ": " + r.error().message();
        continue;
      }
      // The plain listener on P-1 may have found its port taken meanwhile
      // (the server then serves HTTPS only): another pair is tried.
      if (!fixtures::PortAnswers(*port - 1)) {
        tried += "\n" + std::to_string(*port) + ": the plain listener did not open";
        bootstrap::Shutdown(base::Context::Background(), *r);
        continue;
      }
      boot = *r;
    }
    ASSERT_TRUE(boot) << "no port pair for the local server:" << tried;
    localPort = boot->APIServer->BoundPort();
    auto fp = certs::CertFingerprint(localDataDir() + "/certs/server.crt");
    ASSERT_TRUE(fp.ok()) << fp.error().message();
    localFingerprint = *fp;
    auto rs = StartRemote("remote");
    ASSERT_TRUE(rs.ok()) << rs.error().message();
    remote = std::move(*rs);
    ASSERT_TRUE(WaitForPeerService());
  }
  void TearDown() override {
    // A failing case shows what both servers logged.
    if (HasFailure()) {
      std::cerr << "local server log:\n" << base::testing::ReadFileText(localDataDir() + "/logs/tarnel.log");
      if (remote) std::cerr << "remote server output:\n" << remote->Output();
    }
    remote.reset();
    if (boot) bootstrap::Shutdown(base::Context::Background(), boot);
  }

  const std::string& localDataDir() const { return localDir; }
  std::string localHost() const { return "127.0.0.1:" + std::to_string(localPort); }
  static std::string hostOf(const fixtures::TarnelServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }
  app::Container& ctr() { return *boot->Container; }
  peer::PeerService& localPeers() { return *ctr().PeerService.Get(); }

  // A tarnel-server in a folder of its own below home; with a device id,
  // its database is made first with that peer identity.
  base::Result<std::unique_ptr<fixtures::TarnelServer>> StartRemote(const std::string& name,
                                                                    const std::string& deviceID = "", int port = 0) {
    const std::string dir = (home.path() / name).string();
    std::filesystem::create_directories(dir + "/data/db");
    if (!deviceID.empty()) {
      auto o = sqlite::DefaultDBConfig();
      o.Path = dir + "/data/db/tarnel.db";
      auto db = BASE_TRY(sqlite::Open(o));
      BASE_RETURN_IF_ERROR(sqlite::RunMigrations(*db));
      BASE_RETURN_IF_ERROR(
          sqlite::NewPeerDeviceStore(db)->Save(base::Context::Background(), peer::Device{deviceID, "", "impostor", 1}));
      BASE_RETURN_IF_ERROR(sqlite::Close(db));
    }
    auto s = BASE_TRY(fixtures::StartTarnelServer(TARNEL_SERVER_PATH, dir, dir + "/data", port));
    // Its peer service exists once the deletion of an unknown receive
    // repository reaches it (before, the route answers 503).
    bool ready = base::testing::WaitUntil([&] {
      auto a = s->Call("DELETE", "/api/v1/peer-repos/999999");
      return a.ok() && a->status != 503 && a->status != 0;
    });
    if (!ready) return base::Error("remote server does not answer");
    return s;
  }

  // A call on the local server's plain listener.
  PeerAnswer Local(const std::string& method, const std::string& path, const base::Json& body = base::Json()) {
    httpclient::Options o;
    o.proxyFromEnvironment = false;
    httpclient::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(localPort - 1) + path;
    req.headers.emplace_back("Content-Type", "application/json");
    if (!body.is_null()) req.body = base::JsonEncode(body);
    auto r = httpclient::New(o)->Do(base::Context::Background(), req, 1 << 20);
    PeerAnswer a;
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message();
      return a;
    }
    a.status = r->status;
    a.body = r->body;
    if (auto j = base::JsonParse(r->body); j.ok()) a.json = *j;
    return a;
  }
  PeerAnswer Remote(fixtures::TarnelServer& s, const std::string& method, const std::string& path,
                    const base::Json& body = base::Json()) {
    auto r = s.Call(method, path, body.is_null() ? nullptr : &body);
    PeerAnswer a;
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message();
      return a;
    }
    a.status = r->status;
    a.json = r->json;
    a.body = r->body;
    return a;
  }

  // The local peer service exists (the deferred start publishes it).
  bool WaitForPeerService() {
    return base::testing::WaitUntil([&] { return ctr().PeerService.Get() != nullptr; });
  }

  // The local server invites, `s` pairs with it; the pair answer of `s`.
  PeerAnswer PairRemoteWithLocal(fixtures::TarnelServer& s) {
    auto inv = Local("POST", "/api/v1/peers/invite");
    EXPECT_EQ(inv.status, 200) << inv.body;
    const std::string code = inv.json.value("code", "");
    EXPECT_EQ(code.size(), 23u) << code;
    return Remote(s, "POST", "/api/v1/peers/pair",
                  base::Json{{"host", localHost()}, {"code", code}, {"callback_host", hostOf(s)}});
  }

  // The local server's one record of a device.
  peer::Peer LocalRecordOf(const std::string& deviceID) {
    auto p = ctr().PeerRepo->GetByDeviceID(base::Context::Background(), deviceID);
    EXPECT_TRUE(p.ok()) << deviceID;
    return p.ok() ? *p : peer::Peer{};
  }

  // GET /peer/ping on `s` over its pinned HTTPS listener with a bearer.
  base::Status PingWith(const fixtures::TarnelServer& s, const std::string& token) {
    auto fp = s.certFingerprint();
    if (!fp.ok()) return fp.error();
    auto r = peerinfra::callRemote(base::Context::Background(), hostOf(s), "GET", "/peer/ping", base::Json(), token,
                                   *fp, "");
    if (!r.ok()) return r.error();
    return base::OkStatus();
  }

  base::testing::TempDir home{"peer-pair"};
  std::shared_ptr<bootstrap::Result> boot;
  std::string localDir;
  int localPort = 0;
  std::string localFingerprint;
  std::unique_ptr<fixtures::TarnelServer> remote;
};

}  // namespace tarnel::api::testing
