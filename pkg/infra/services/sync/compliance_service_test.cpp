#include "pkg/infra/services/sync/compliance_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/json.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;

TEST(ComplianceService, CountsCopiesByKind) {
  testing::TestDB t;
  const auto ctx = base::Context::Background();
  auto sources = sqlite::NewSourceRepo(t.db);
  auto svc = NewComplianceService(sources);
  // Local repositories: two with a meta folder, one whose meta entry is a
  // file, one folder without it.
  const fs::path root = t.dir.path();
  for (const char* r : {"r1", "r2"}) fs::create_directories(root / r / ".tarnel-backup");
  fs::create_directories(root / "r3");
  std::ofstream(root / "r3" / ".tarnel-backup") << "x";
  fs::create_directories(root / "plain");
  auto local = [&](const char* r) { return (root / r).string(); };

  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string rule3, rule2, rule1;
    std::vector<std::string> missing3;
    bool pass3, pass2, pass1;
  };
  const std::vector<Case> cases = {
      {"one local, two cloud",
       {local("r1"), "cloud://1/a", "cloud://2/b"},
       "3 copies",
       "local=1 cloud=2",
       "cloud=2",
       {},
       true,
       true,
       true},
      {"two cloud",
       {"cloud://1/a", "cloud://2/b"},
       "2 copies",
       "local=0 cloud=2",
       "cloud=2",
       {"need 1 more copies"},
       false,
       false,
       true},
      {"three local",
       {local("r1"), local("r2"), local("r3")},
       "3 copies",
       "local=3 cloud=0",
       "cloud=0",
       {},
       true,
       false,
       false},
      {"nothing that counts",
       {"/media/absent-drive/repo", local("plain"), "peer://1/2", "s3://bucket/x", "webdav://h/x", "cloud://"},
       "0 copies",
       "local=0 cloud=0",
       "cloud=0",
       {"need 3 more copies"},
       false,
       false,
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    source::Source s;
    s.Path = "/home/u/" + tc.name;
    s.Name = tc.name;
    s.Schedule = "daily";
    ASSERT_TRUE(sources->Create(ctx, &s).ok());
    ASSERT_TRUE(sources->SetRepoPaths(ctx, s.ID, tc.paths).ok());
    auto st = svc->Check(ctx, s.ID);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->SourceID, s.ID);
    EXPECT_EQ(st->SourceName, tc.name);
    EXPECT_EQ(st->Rule3.Details, tc.rule3);
    EXPECT_EQ(st->Rule2.Details, tc.rule2);
    EXPECT_EQ(st->Rule1.Details, tc.rule1);
    EXPECT_EQ(st->Rule3.Passed, tc.pass3);
    EXPECT_EQ(st->Rule2.Passed, tc.pass2);
    EXPECT_EQ(st->Rule1.Passed, tc.pass1);
    EXPECT_EQ(st->Rule3.Missing, tc.missing3);
    EXPECT_EQ(st->Rule2.Missing,
              tc.pass2 ? std::vector<std::string>{} : std::vector<std::string>{"need both local and cloud storage"});
    EXPECT_EQ(st->Rule1.Missing,
              tc.pass1 ? std::vector<std::string>{} : std::vector<std::string>{"need at least 1 cloud copy"});
    EXPECT_EQ(st->Compliant, tc.pass3 && tc.pass2 && tc.pass1);
    EXPECT_TRUE(st->Warnings.empty());
  }

  auto all = svc->CheckAll(ctx);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(all->at(i).SourceName, cases[i].name);
  EXPECT_EQ(base::JsonEncode(compliance::ToJson(all->at(0))),
            base::Format(R"({"source_id":%d,"source_name":"one local, two cloud","compliant":true,)"
                         R"("rule3":{"passed":true,"details":"3 copies"},)"
                         R"("rule2":{"passed":true,"details":"local=1 cloud=2"},)"
                         R"("rule1":{"passed":true,"details":"cloud=2"}})",
                         all->at(0).SourceID));

  auto missing = svc->Check(ctx, 999);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "source 999 not found");
}

TEST(ComplianceService, NoSourcesIsAnEmptyList) {
  testing::TestDB t;
  auto svc = NewComplianceService(sqlite::NewSourceRepo(t.db));
  auto all = svc->CheckAll(base::Context::Background());
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

}  // namespace
}  // namespace tarnel::services
