// End-to-end paths of the repository service over real stores: an
// encrypted add and a password change, a recovery code carried to another
// data directory, and the start-up registration of the sources'
// repositories.
#include <gtest/gtest.h>

#include "ombrel-core/simple/keyfile.h"
#include "pkg/infra/services/repository/testing/repository_service_fixture.h"

namespace tarnel::services {
namespace {

using testing::RepoServiceEnv;

// Raw bytes of the key file as they lie on disk, so a test can tell by the size that the file was
// rewritten.
std::string KeyFile(const std::string& repo) { return base::testing::ReadFileText(repo + "/.tarnel-backup/repo.key"); }

TEST(RepositoryDoneWhen, EncryptedAddAndPasswordChange) {
  RepoServiceEnv env;
  const std::string repo = env.Folder("vault");
  auto added = env.svc->AddLocal(env.ctx, repo, "first password", true);
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_TRUE(added->Encrypted);
  EXPECT_EQ(KeyFile(repo).size(), 96u);
  auto status = env.svc->GetStatus(env.ctx, repo);
  EXPECT_TRUE(status->Encrypted);
  // AddLocal was given a password and unlocks the repository before it returns. The key is
  // therefore already in the store, and an encrypted repository does not show as locked.
  EXPECT_FALSE(status->Locked);
  auto before = env.keys->LoadKey(env.ctx, repo);
  ASSERT_TRUE(before.ok());

  ASSERT_TRUE(env.svc->ChangePassword(env.ctx, repo, "first password", "second password").ok());
  // The password change writes the key file in another form: 96 bytes before, 116 after, and
  // KeyProtection then answers "qek1". The repository key inside must stay the same, or blobs
  // sealed earlier could no longer be opened; the comparison with the key loaded before the change
  // checks that.
  EXPECT_EQ(KeyFile(repo).size(), 116u);
  auto old = env.svc->Unlock(env.ctx, repo, "first password");
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(), "wrong password or corrupted key file");
  ASSERT_TRUE(env.svc->Unlock(env.ctx, repo, "second password").ok());
  EXPECT_EQ(*env.keys->LoadKey(env.ctx, repo), *before);
  EXPECT_EQ(*env.svc->KeyProtection(env.ctx, repo), "qek1");
}

TEST(RepositoryDoneWhen, RecoveryCodeMovesTheKey) {
  RepoServiceEnv a(1), b(2);  // two data directories, two machine keys
  const std::string repo = a.Folder("shared");
  ASSERT_TRUE(a.svc->AddLocal(a.ctx, repo, "pw", true).ok());
  auto code = a.svc->ExportRecoveryCode(a.ctx, repo, "code password");
  ASSERT_TRUE(code.ok()) << code.error().message();
  auto exportA = a.svc->ExportKey(a.ctx, repo, "x");
  ASSERT_TRUE(exportA.ok());

  ASSERT_TRUE(b.svc->ImportRecoveryCode(b.ctx, repo, *code, "code password").ok());
  auto exportB = b.svc->ExportKey(b.ctx, repo, "x");
  ASSERT_TRUE(exportB.ok());
  EXPECT_EQ(exportB->KeyHash, exportA->KeyHash);
  // IsEncrypted reads nothing but the registry record, and b never added this repository. A true
  // answer here means that the import itself left a record marked as encrypted.
  EXPECT_TRUE(*b.svc->IsEncrypted(b.ctx, repo));
  EXPECT_FALSE(b.svc->GetStatus(b.ctx, repo)->Locked);
  // The sealed rows differ: each store seals under its own machine key.
  EXPECT_NE(a.t.Count("SELECT length(value) FROM app_config WHERE key = ?", {"vault_key:" + repo}), -1);
  std::string va, vb;
  // When no row matches, the output string stays empty. The check that va is not empty is
  // therefore needed: without it, a missing row in a would also count as "different" from b.
  auto read = [&](RepoServiceEnv& e, std::string* out) {
    (void)e.t.db->QueryRow(e.ctx, "SELECT value FROM app_config WHERE key = ?", {"vault_key:" + repo},
                           [&](const sqlite::Row& r) -> base::Status {
                             *out = r.Text(0);
                             return base::OkStatus();
                           });
  };
  read(a, &va);
  read(b, &vb);
  EXPECT_FALSE(va.empty());
  EXPECT_NE(va, vb);
}

TEST(RepositoryDoneWhen, StartupRegistersSourceRepos) {
  RepoServiceEnv env;
  source::Source home;
  home.Name = "home";
  home.Path = env.Folder("home");
  ASSERT_TRUE(env.sources->Create(env.ctx, &home).ok());
  source::Source photos;
  photos.Name = "photos";
  photos.Path = env.Folder("photos");
  ASSERT_TRUE(env.sources->Create(env.ctx, &photos).ok());
  const std::string inside = env.Folder("home/Backups/Repo");
  const std::string outside = env.Folder("disk/repo");
  // The repository is made directly on disk, not through the service, so the registration can
  // learn that it is encrypted only from its key file.
  ASSERT_TRUE(ombrel::simple::InitRepoWithPassword(outside, "default", "pw").ok());
  int64_t id = env.AddBackend("webdav", "Office NAS");
  const std::string cloudPath = repository::FormatCloudPath(id, "pc1");
  ASSERT_TRUE(env.sources->SetRepoPaths(env.ctx, home.ID, {inside, cloudPath}).ok());
  ASSERT_TRUE(env.sources->SetRepoPaths(env.ctx, photos.ID, {outside + "/", inside}).ok());

  ASSERT_TRUE(env.svc->AutoRegisterFromSources(env.ctx).ok());
  auto list = env.svc->List(env.ctx);
  ASSERT_TRUE(list.ok());
  // Four source entries give three records: the inside folder is listed by both sources, and the
  // trailing "/" of the outside one is cleaned away before the lookup.
  ASSERT_EQ(list->size(), 3u);
  auto in = env.repos->GetByPath(env.ctx, inside);
  auto out = env.repos->GetByPath(env.ctx, outside);
  auto cl = env.repos->GetByPath(env.ctx, cloudPath);
  ASSERT_TRUE(in->has_value() && out->has_value() && cl->has_value());
  EXPECT_EQ((*in)->Type, "local");
  EXPECT_FALSE((*in)->Encrypted);
  EXPECT_TRUE((*out)->Encrypted);
  EXPECT_EQ((*cl)->Type, "webdav");
  EXPECT_EQ((*cl)->DisplayName, "Office NAS");
  // The inside repository lies below the home source, so its relative path becomes an exclude
  // pattern there. It does not lie below photos, which lists it as a target too but must get no
  // pattern.
  EXPECT_EQ((*env.sources->GetByID(env.ctx, home.ID))->ExcludePatterns, std::vector<std::string>{"Backups/Repo"});
  EXPECT_TRUE((*env.sources->GetByID(env.ctx, photos.ID))->ExcludePatterns.empty());

  // A second run changes nothing.
  base::testing::CaptureLog log;
  ASSERT_TRUE(env.svc->AutoRegisterFromSources(env.ctx).ok());
  EXPECT_EQ(*env.svc->List(env.ctx), *list);
  EXPECT_EQ((*env.sources->GetByID(env.ctx, home.ID))->ExcludePatterns, std::vector<std::string>{"Backups/Repo"});
  // The registration logs at INFO level when it creates a record, raises the encrypted flag or
  // adds an exclude pattern. A run without INFO lines is therefore a run that made none of these
  // changes.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("level=INFO"), std::string::npos) << line;
}

}  // namespace
}  // namespace tarnel::services
