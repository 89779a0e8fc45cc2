// One fixture for the suite of the mends' acceptance cases, which several
// test files of this program share (gtest wants one fixture per suite): a
// server over the real repository, source and restore services and their
// SQL stores, with helpers for adding repositories.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/base/json.h"
#include "pkg/infra/services/repository/testing/repository_service_fixture.h"
#include "pkg/infra/services/restore/restore_service.h"
#include "pkg/infra/services/source/source_service.h"

namespace tarnel::api::testing {

class MendsThreeDoneWhen : public SystemFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(env.DataDir() + "/db");
    Build();
  }
  void Extend() override {
    ctr->DataDir = env.DataDir();
    ctr->RepositoryService = env.svc;
    ctr->RepositoryRepo = env.repos;
    ctr->SourceRepo = env.sources;
    services::SourceServiceDeps sd;
    sd.repo = env.sources;
    sd.configRepo = std::make_shared<services::testing::FakeConfigRepo>();
    sd.repositoryRepo = env.repos;
    sd.dataDir = env.DataDir();
    sd.deviceID = "dev1";
    sd.hostname = [] { return std::string("host-a"); };
    ctr->SourceService = services::NewSourceService(std::move(sd));
    services::RestoreServiceDeps rd;
    rd.SourceRepo = env.sources;
    rd.RepositoryRepo = env.repos;
    rd.DataDir = env.DataDir();
    rd.Blobs = std::make_shared<services::restoreHelper>();
    ctr->RestoreService = services::NewRestoreService(std::move(rd));
  }
  Answer Post(const std::string& target, const base::Json& body) { return Call(Authed("POST", target, body.dump())); }
  Answer Create(const base::Json& body) { return Post("/api/v1/repositories", body); }
  size_t Registered() { return env.repos->List(env.ctx)->size(); }
  std::string Message(const Answer& a) { return a.json["error"].value("message", ""); }

  services::testing::RepoServiceEnv env;
};

}  // namespace tarnel::api::testing
