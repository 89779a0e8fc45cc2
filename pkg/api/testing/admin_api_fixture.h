// Fixture of the administration API tests: installations built as the
// server's start-up builds them (the configuration database, the container
// and every core service over a fresh data folder), each with an API server
// started on 127.0.0.1 whose main chain the requests go through, with the
// API token. Cloud endpoints on loopback are allowed, and the OAuth2
// provider table points at the Google Drive and Dropbox fakes of the
// process (the table is read once per process, so the fakes start before
// the first installation).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "pkg/api/http/types.h"
#include "pkg/api/server.h"
#include "pkg/api/testing/server_test_util.h"
#include "pkg/app/container.h"
#include "pkg/app/container_builder.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/event/event.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/sqlite/db.h"
#include "tests/fixtures/cloud_fakes.h"

namespace tarnel::api::testing {

// The OAuth2 fakes of the process, started (and their settings applied)
// once.
struct OAuthFakes {
  std::unique_ptr<fixtures::CloudFake> google, dropbox;
};
inline OAuthFakes& ProcessOAuthFakes() {
  static OAuthFakes fakes = [] {
    OAuthFakes f;
    auto g = fixtures::StartGoogleDriveFake();
    auto d = fixtures::StartDropboxFake();
    if (!g.ok() || !d.ok()) throw std::runtime_error("cloud fakes did not start");
    f.google = std::move(*g);
    f.dropbox = std::move(*d);
    f.google->ApplyEnv();
    f.dropbox->ApplyEnv();
    return f;
  }();
  return fakes;
}

// One server installation in its own folder: the data folder, and the home
// folder given to the process while it lives (known hosts and the like).
class AdminInstall {
 public:
  explicit AdminInstall(const std::filesystem::path& root) : root_(root) {
    namespace fs = std::filesystem;
    fs::create_directories(root_ / "db");
    auto db = bootstrap::initDatabase(root_.string());
    if (!db.ok()) throw std::runtime_error(db.error().message());
    auto made = app::initContainer(bg, root_.string(), *db, event::NewBus());
    if (!made.ok()) throw std::runtime_error(made.error().message());
    ctr = *made;
    if (auto st = bootstrap::initCoreServices(bg, *ctr, root_.string()); !st.ok()) {
      throw std::runtime_error(st.message());
    }
    auto mirror = ctr->OnConfigChange;
    ctr->OnConfigChange = [this, mirror] {
      ++configChanges;
      if (mirror) mirror();
    };
    auto watches = ctr->OnSourceChange;
    ctr->OnSourceChange = [this, watches] {
      ++sourceChanges;
      if (watches) watches();
    };
    auto s = NewServer(ctr, 0, "127.0.0.1");
    if (!s.ok()) throw std::runtime_error(s.error().message());
    srv = *s;
    if (auto st = srv->Start(); !st.ok()) throw std::runtime_error(st.message());
    chain = srv->mainChain();
  }
  ~AdminInstall() {
    if (srv) (void)srv->Stop();
    bootstrap::Result r;
    r.Container = ctr;
    bootstrap::shutdownServices(r);
    if (ctr && ctr->DB) (void)sqlite::Close(ctr->DB);
  }
  // The deferred start's invite service (published late in the server).
  void StartInvites() {
    bootstrap::startNoteSync(bg, bootstrap::DeferredArgs{ctr, root_.string(), "0.0.0-test", 0, base::Now()});
  }

  // A request with the API token from another machine, a JSON body.
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = Remote(method, target, body);
    r.header.Set("X-Tarnel-Token", srv->Token());
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    return Serve(chain, r);
  }
  Answer Call(const std::string& method, const std::string& target, const char* body) {
    return Call(method, target, std::string(body));
  }
  Answer Call(const std::string& method, const std::string& target, const base::Json& body) {
    return Call(method, target, base::JsonEncode(body));
  }
  const std::filesystem::path& root() const { return root_; }

  base::Context bg = base::Context::Background();
  std::shared_ptr<app::Container> ctr;
  std::shared_ptr<Server> srv;
  http::Handler chain;
  int configChanges = 0;
  int sourceChanges = 0;

 private:
  std::filesystem::path root_;
};

class AdminAPIFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessOAuthFakes();
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "mk");
    machinekey::Init((dir.path() / "mk").string());
    a = std::make_unique<AdminInstall>(dir.path() / "a");
  }
  void TearDown() override { a.reset(); }
  // A second installation beside the first (a team member's server).
  std::unique_ptr<AdminInstall> Second() { return std::make_unique<AdminInstall>(dir.path() / "b"); }

  base::testing::TempDir dir{"tarnel-adminapi"};
  base::testing::ScopedEnv home{"HOME", (dir.path() / "home").c_str()};
  base::testing::ScopedEnv telemetry{"TARNEL_TELEMETRY", "0"};
  base::testing::ScopedEnv discovery{"TARNEL_PEER_DISCOVERY", "0"};
  base::testing::ScopedEnv internal{"TARNEL_ALLOW_INTERNAL_ENDPOINTS", "1"};
  base::testing::ScopedEnv browser{"TARNEL_HAS_BROWSER", nullptr};
  base::testing::ScopedEnv publicURL{"TARNEL_PUBLIC_URL", nullptr};
  // The product's page that shows a pasted-code flow's code.
  base::testing::ScopedEnv codePage{"TARNEL_OAUTH2_CALLBACK_URL", "https://tarnel.example/oauth2/code"};
  std::unique_ptr<AdminInstall> a;
};

// Whether a JSON value holds one of the credential keys anywhere.
inline bool HoldsCredentialKey(const base::Json& j) {
  static const char* const kKeys[] = {"access_key",   "secret_key",    "username",    "password",
                                      "private_key",  "insecure_tls",  "client_id",   "client_secret",
                                      "access_token", "refresh_token", "token_expiry"};
  if (j.is_object()) {
    for (const char* k : kKeys) {
      if (j.contains(k)) return true;
    }
    for (const auto& [k, v] : j.items()) {
      if (HoldsCredentialKey(v)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (HoldsCredentialKey(v)) return true;
    }
  }
  return false;
}

}  // namespace tarnel::api::testing
