// Fixture of the system-endpoint tests: a server whose settings are the
// real settings service over an in-memory store, so that what one endpoint
// stores the others (and the login) see at once.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/api/testing/server_test_util.h"
#include "pkg/app/container.h"
#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/infra/autostart/autostart.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/settings_service.h"

namespace tarnel::api::testing {

class RecordingAutostart : public autostart::Manager {
 public:
  base::Status Disable() override {
    enabledFor.clear();
    return base::OkStatus();
  }
  base::Status Enable(const std::string& exe) override {
    enabledFor = exe;
    return base::OkStatus();
  }
  bool IsEnabled(const std::string& exe) override { return !enabledFor.empty() && enabledFor == exe; }
  std::string enabledFor;
};

class SystemFixture : public ::testing::Test {
 protected:
  void Build() {
    ctr = std::make_shared<app::Container>();
    repo = std::make_shared<services::testing::FakeConfigRepo>();
    autostartMgr = std::make_shared<RecordingAutostart>();
    auto svc = std::make_shared<services::settingsService>(
        repo, autostartMgr, []() -> std::optional<std::string> { return std::string("/opt/tarnel/tarnel-server"); });
    svc->SetConcurrencyCallback([this](int n) { concurrency = n; });
    settings = svc;
    ctr->SettingsService = svc;
    Extend();
    ServerDeps deps;
    deps.clock = clock;
    deps.settings = settingsOverService(svc);
    auto s = NewServer(ctr, 8443, "0.0.0.0", deps);
    ASSERT_TRUE(s.ok()) << s.error().message();
    srv = *s;
    Route();
  }
  // Rebuilds the route table (after SetTLS and the like).
  void Route() {
    auto r = srv->buildRouter();
    ASSERT_TRUE(r.ok()) << r.error().message();
    router = *r;
  }
  // Hook for fixtures that add container fields before the server is made.
  virtual void Extend() {}

  // A request with the API token from another machine.
  http::Request Authed(std::string method, std::string target, std::string body = {}, std::string ip = "203.0.113.7") {
    auto r = Remote(std::move(method), std::move(target), std::move(body), std::move(ip));
    r.header.Set("X-Tarnel-Token", srv->Token());
    return r;
  }
  Answer Call(http::Request& r) { return Serve(router->AsHandler(), r); }
  Answer Call(http::Request&& r) { return Serve(router->AsHandler(), r); }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 3, 1, 12, 0, 0, 0));
  std::shared_ptr<app::Container> ctr;
  std::shared_ptr<services::testing::FakeConfigRepo> repo;
  std::shared_ptr<RecordingAutostart> autostartMgr;
  std::shared_ptr<config::SettingsService> settings;
  int concurrency = 0;
  std::shared_ptr<Server> srv;
  std::shared_ptr<http::Router> router;
};

}  // namespace tarnel::api::testing
