// Verifications that cannot check anything fail: a remote repository path
// is no folder to read, and a repository whose manifests all fail to open
// has nothing checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/source/testing/fake_source_repo.h"
#include "pkg/infra/services/verification/verification_service.h"

namespace tarnel::services {
namespace verification_refusals_test {

namespace fs = std::filesystem;

TEST(VerificationRefusals, RemotePathsAndUnreadableManifestsFail) {
  base::testing::TempDir tmp("verify-refusals");
  const std::string repo = (tmp.path() / "repo").string();
  auto sources = std::make_shared<source::testing::FakeSourceRepo>();
  source::Source s;
  s.ID = 7;
  s.CloudID = "dev/7";
  sources->Add(s, {repo});
  VerificationServiceDeps d;
  d.SourceRepo = sources;
  auto svc = NewVerificationService(std::move(d));
  auto ctx = base::Context::Background();
  auto verify = [&](const std::string& path) {
    auto id = svc->StartVerify(ctx, {7, path, 0, true, false}).ID;
    verification::VerifyTask t;
    EXPECT_TRUE(base::testing::WaitUntil([&] {
      t = *svc->GetTask(ctx, id);
      return t.Status != "running";
    }));
    return t;
  };

  for (const char* remote : {"cloud://1/backups", "peer://2/3"}) {
    auto t = verify(remote);
    EXPECT_EQ(t.Status, "failed") << remote;
    EXPECT_NE(t.Error.find("is remote"), std::string::npos) << t.Error;
  }

  // Two manifests of garbage: nothing can be checked.
  const std::string dir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), "dev/7");
  fs::create_directories(dir);
  for (const char* name : {"1700000000_dev.json.zst", "1700000100_dev.json.zst"}) {
    std::ofstream(fs::path(dir) / name, std::ios::binary) << "QZR1 not a manifest at all";
  }
  auto t = verify(repo);
  EXPECT_EQ(t.Status, "failed");
  EXPECT_NE(t.Error.find("no manifest of " + repo + " could be read (2 unreadable)"), std::string::npos) << t.Error;

  // One readable manifest among them is checked, the others logged.
  auto m = ombrel::simple::NewManifest(7, "dev/7", "src", "/src", "dev");
  m->Timestamp = base::Time::FromUnix(1'700'000'200).UTC().FormatRFC3339();
  ASSERT_TRUE(ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), *m, {}).ok());
  t = verify(repo);
  EXPECT_EQ(t.Status, "completed") << t.Error;
}

}  // namespace verification_refusals_test
}  // namespace tarnel::services
