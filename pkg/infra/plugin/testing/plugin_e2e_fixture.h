// The fixture of the plugin tests that create sources for real: the
// backup test fixture's database and backup service, the real source
// service over it, one registered local repository, a home folder of
// the test's own, and a plugin manager whose JavaScript plugins live in
// <home>/.tarnel/plugins. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/plugin/host_functions.h"
#include "pkg/infra/plugin/manager.h"
#include "pkg/infra/plugin/testing/plugin_test_util.h"
#include "pkg/infra/services/backup/testing/backup_e2e_fixture.h"
#include "pkg/infra/services/source/source_service.h"
#include "pkg/infra/sqlite/repository_repo.h"

namespace tarnel::plugin::testing {

class PluginE2EFixture : public services::testing::BackupE2EFixture {
 protected:
  void SetUp() override {
    BackupE2EFixture::SetUp();
    home = db.dir.path() / "home";
    std::filesystem::create_directories(home / ".tarnel" / "plugins");
    homeEnv = std::make_unique<base::testing::ScopedEnv>("HOME", home.c_str());
    repoPath = (db.dir.path() / "repo").string();
    repos = sqlite::NewRepositoryRepo(db.db);
    repository::Repository r;
    r.Path = repoPath;
    r.Type = "local";
    r.Format = repository::kFormatOMBREL;
    ASSERT_TRUE(repos->Create(bg, &r).ok());
    services::SourceServiceDeps d;
    d.repo = sources;
    d.repositoryRepo = repos;
    d.dataDir = data.string();
    d.deviceID = "dev1";
    d.hostname = [] { return std::string("host1"); };
    sourceSvc = services::NewSourceService(std::move(d));
  }

  // A manager over the source service; options may shorten its limits or
  // give it host functions of the test's own.
  std::shared_ptr<PluginManager> newManager(ManagerOptions o = {}) {
    return NewPluginManager(data.string(), sourceSvc, repos, std::move(o));
  }

  // A JavaScript plugin folder under the home folder's plugin folder.
  void writePlugin(const std::string& folder, const std::string& manifest, const std::string& script) {
    WritePluginFolder(home / ".tarnel" / "plugins" / folder, manifest, "main.js", script);
  }

  std::filesystem::path home;
  std::unique_ptr<base::testing::ScopedEnv> homeEnv;
  std::string repoPath;
  std::shared_ptr<repository::RepositoryRepo> repos;
  std::shared_ptr<services::SourceService> sourceSvc;
};

}  // namespace tarnel::plugin::testing
