// Key and recovery-code imports never put a key in place of a repository's
// own: a key its key file or manifests refuse is refused, and a different
// stored key is replaced only with the repository's current password.
#include <gtest/gtest.h>

#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/infra/recoverycode/recoverycode.h"
#include "pkg/infra/services/repository/testing/repository_service_fixture.h"

namespace tarnel::services {
namespace key_import_test {

using testing::RepoServiceEnv;

// The stored key of path in env, or empty bytes.
base::Bytes storedKey(RepoServiceEnv& env, const std::string& path) {
  auto k = env.keys->LoadKey(env.ctx, path);
  if (!k.ok()) return {};
  return base::Bytes(k->view().begin(), k->view().end());
}

TEST(MendsThreeDoneWhen, KeyImportKeepsTheRepositoryKey) {
  RepoServiceEnv a(1);
  const std::string repo = a.Folder("enc");
  ASSERT_TRUE(a.svc->AddLocal(a.ctx, repo, "pw", true).ok());
  const base::Bytes own = storedKey(a, repo);
  ASSERT_EQ(own.size(), 32u);
  // The repository's own key, exported under its current password and
  // under another one.
  auto ownCurrent = a.svc->ExportKey(a.ctx, repo, "pw");
  auto ownOther = a.svc->ExportKey(a.ctx, repo, "export pw");
  ASSERT_TRUE(ownCurrent.ok() && ownOther.ok());
  // One encrypted snapshot, so that the repository can tell its key by a
  // manifest too.
  auto m = ombrel::simple::NewManifest(1, "dev/1", "src", "/src", "dev");
  m->Timestamp = base::Time::FromUnix(1'700'000'000).UTC().FormatRFC3339();
  ASSERT_TRUE(ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), *m, own).ok());

  // A key of another repository, as an export and as a recovery code.
  RepoServiceEnv other(3);
  const std::string otherRepo = other.Folder("other");
  ASSERT_TRUE(other.svc->AddLocal(other.ctx, otherRepo, "pw", true).ok());
  auto foreign = other.svc->ExportKey(other.ctx, otherRepo, "pw");
  auto foreignCode = other.svc->ExportRecoveryCode(other.ctx, otherRepo, "pw");
  auto foreignCodeOther = other.svc->ExportRecoveryCode(other.ctx, otherRepo, "export pw");
  ASSERT_TRUE(foreign.ok() && foreignCode.ok() && foreignCodeOther.ok());
  auto foreignOther = other.svc->ExportKey(other.ctx, otherRepo, "export pw");
  ASSERT_TRUE(foreignOther.ok());

  // Into a machine that holds the repository's key, and into one that
  // holds none: a foreign key is refused either way, and the store keeps
  // what it had.
  RepoServiceEnv fresh(2);
  struct Case {
    const char* name;
    RepoServiceEnv* env;
    bool code;  // a recovery code, else a key export
    const repository::KeyExportData* data;
    const std::string* recovery;
    const char* password;
    const base::ErrorKind* want;
  } cases[] = {
      // The current password opens the key file: it holds another key.
      {"export, current password", &a, false, &*foreign, nullptr, "pw", &repository::ErrKeyDoesNotOpenRepository},
      {"code, current password", &a, true, nullptr, &*foreignCode, "pw", &repository::ErrKeyDoesNotOpenRepository},
      // Another password: the manifest does not open with the key.
      {"export, other password", &a, false, &*foreignOther, nullptr, "export pw",
       &repository::ErrKeyDoesNotOpenRepository},
      {"code, other password", &a, true, nullptr, &*foreignCodeOther, "export pw",
       &repository::ErrKeyDoesNotOpenRepository},
      {"export into an empty store", &fresh, false, &*foreignOther, nullptr, "export pw",
       &repository::ErrKeyDoesNotOpenRepository},
      {"code into an empty store", &fresh, true, nullptr, &*foreignCodeOther, "export pw",
       &repository::ErrKeyDoesNotOpenRepository},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes before = storedKey(*c.env, repo);
    base::Status st;
    if (c.code) {
      st = c.env->svc->ImportRecoveryCode(c.env->ctx, repo, *c.recovery, c.password);
    } else if (auto r =
                   c.env->svc->ImportKey(c.env->ctx, repo, c.password, c.data->Salt, c.data->Data, c.data->KeyHash);
               !r.ok()) {
      st = r.error();
    }
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(base::Is(st.error(), *c.want)) << st.message();
    EXPECT_EQ(storedKey(*c.env, repo), before);
  }
  EXPECT_TRUE(storedKey(fresh, repo).empty());

  // The repository's own key imports, under any password, where no other
  // key is stored.
  auto imported = fresh.svc->ImportKey(fresh.ctx, repo, "export pw", ownOther->Salt, ownOther->Data, "");
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  EXPECT_EQ(storedKey(fresh, repo), own);

  // A different stored key (a stale one) is replaced only with the
  // repository's current password.
  const base::Bytes stale = storedKey(other, otherRepo);
  ASSERT_TRUE(a.keys->SaveKey(a.ctx, repo, stale).ok());
  auto refused = a.svc->ImportKey(a.ctx, repo, "export pw", ownOther->Salt, ownOther->Data, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), repository::ErrRepositoryKeyDiffers)) << refused.error().message();
  EXPECT_EQ(storedKey(a, repo), stale);
  auto replaced = a.svc->ImportKey(a.ctx, repo, "pw", ownCurrent->Salt, ownCurrent->Data, ownCurrent->KeyHash);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ(storedKey(a, repo), own);
}

}  // namespace key_import_test
}  // namespace tarnel::services
