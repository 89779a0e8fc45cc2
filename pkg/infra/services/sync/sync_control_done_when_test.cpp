// Sync control as a user meets it: a team invite from one installation to
// another over a shared S3-type repository, with a note coming along; a
// rename of a backend that keeps its secrets, tokens and object lock; a
// create whose answer holds no secret; a pause that outlives a restart.
#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/infra/services/sync/sync_service.h"
#include "pkg/infra/services/sync/testing/sync_fixture.h"

namespace tarnel::services {
namespace {

using testing::SyncInstall;

constexpr const char* kPassphrase = "correct horse battery";

// Whether any of the texts appears in the code or in either of its decoded
// parts.
bool codeHolds(const std::string& code, const std::vector<std::string>& texts) {
  // Holds the code as sent and whichever of its two parts decode, so a text hidden only by the
  // encoding is still found.
  std::vector<std::string> views = {code};
  // Needs a code of at least four characters, as substr throws past the end. Without a dot, dot +
  // 1 wraps to 0 and both parts are the whole body.
  const std::string body = code.substr(4);
  const size_t dot = body.find('.');
  for (auto part : {body.substr(0, dot), body.substr(dot + 1)}) {
    auto b = base::Base64Decode(part, base::Base64Kind::RawURL);
    if (b.ok()) views.emplace_back(base::AsString(*b));
  }
  for (const auto& v : views) {
    for (const auto& t : texts) {
      if (v.find(t) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(SyncControlDoneWhen, TeamInviteRoundTrip) {
  auto shared = std::make_shared<cloud::testing::FakeBackendFactory>();
  // Both installations use one backend factory, so what A writes to the remote is there for B to
  // read.
  SyncInstall a("dev-a", shared, 7), b("dev-b", shared, 9);
  b.AddS3("unrelated", "AKIA-OTHER", "other-secret");  // B's ids differ from A's
  const int64_t backendA = a.AddS3();
  const std::string pathA = repository::FormatCloudPath(backendA, "team");
  const int64_t srcA = a.AddSource("/home/a/docs", {pathA}, "docs");
  snapshot::SnapshotNote note;
  note.SourceID = srcA;
  note.RepoPath = pathA;
  note.SnapshotTime = 1'700'000'000'123'456;
  note.Content = "release 1";
  note.CreatedAt = 1'700'000'001'000'000;
  ASSERT_TRUE(a.notes->Upsert(a.ctx, note).ok());
  // The note has to be in the cloud before B joins, because the join pulls once and its count is
  // checked below.
  auto pushed = a.noteSync->SyncNotes(a.ctx, srcA, pathA);
  ASSERT_TRUE(pushed.ok()) << pushed.error().message();
  EXPECT_EQ(pushed->Pushed, 1);

  auto code = a.invites->GenerateInvite(a.ctx, srcA, pathA, kPassphrase);
  ASSERT_TRUE(code.ok()) << code.error().message();
  // These are the keys that AddS3 gives a backend by default, so finding either would mean that
  // the invite carries them readable.
  EXPECT_FALSE(codeHolds(code->Code, {"AKIA-TEAM", "s3cr3t-team-key"}));

  // No passphrase is passed here: type, source name, base path and expiry can be read from the
  // code alone, before the user decides to join.
  auto info = b.invites->DecodeInviteInfo(code->Code);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->CloudType, "S3 (s3.example.test/team-bucket)");
  EXPECT_EQ(info->SourceName, "docs");
  EXPECT_EQ(info->BasePath, "team");
  EXPECT_FALSE(info->Expired);

  auto wrong = b.invites->JoinTeam(b.ctx, code->Code, "incorrect horse battery");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "invalid invite passphrase or damaged code");
  // The refused join must leave nothing behind: the one backend is the unrelated one added at the
  // start, and there is still no source.
  EXPECT_EQ(b.Count("cloud_backends"), 1);
  EXPECT_EQ(b.Count("sources"), 0);

  auto joined = b.invites->JoinTeam(b.ctx, code->Code, kPassphrase);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  EXPECT_EQ(joined->SourceName, "docs");
  EXPECT_EQ(joined->Pulled, 1);

  const source::Source s = b.Source(joined->SourceID);
  const auto parsed = repository::ParseCloudPath(s.Path);
  ASSERT_GT(parsed.BackendID, 0);
  // The unrelated backend took B's first id, so an id copied over from A's invite would show up
  // here instead of matching by chance.
  EXPECT_NE(parsed.BackendID, backendA);
  const std::string pathB = repository::FormatCloudPath(parsed.BackendID, "team");
  EXPECT_EQ(s.Path, pathB);
  EXPECT_EQ(s.RepoPaths, std::vector<std::string>{pathB});
  EXPECT_EQ(s.SourceType, "team");
  EXPECT_TRUE(s.ReadOnly);
  EXPECT_EQ(s.Schedule, "manual");
  // The joined source keeps A's cloud id although B numbers it differently; this is what lets B's
  // pull recognise A's notes as its own.
  EXPECT_EQ(s.CloudID, "dev-a/" + std::to_string(srcA));

  auto cfgA = a.cloudSvc->GetBackendConfig(a.ctx, backendA);
  auto cfgB = b.cloudSvc->GetBackendConfig(b.ctx, parsed.BackendID);
  ASSERT_TRUE(cfgA.ok() && cfgB.ok());
  EXPECT_EQ(cfgB->Type, "s3");
  // Compares the whole configuration, credentials included, so it also shows that the keys absent
  // from the readable code did reach B.
  EXPECT_EQ(cfgB->Config, cfgA->Config);

  const auto notesB = b.Notes(joined->SourceID);
  ASSERT_EQ(notesB.size(), 1u);
  EXPECT_EQ(notesB[0].Content, "release 1");
  // The note was pushed with A's source id and path; the pull files it under B's.
  EXPECT_EQ(notesB[0].SourceID, joined->SourceID);
  EXPECT_EQ(notesB[0].RepoPath, pathB);
  EXPECT_EQ(notesB[0].SnapshotTime, note.SnapshotTime);
  // The note was stored without an author, so this value was filled in by A's push.
  EXPECT_EQ(notesB[0].AuthorDeviceID, "dev-a");
}

TEST(SyncControlDoneWhen, UpdateKeepsSecretsTokensAndLock) {
  SyncInstall in("dev");
  const int64_t id = in.AddS3("old name");
  auto rec = in.clouds->GetByID(in.ctx, id);
  ASSERT_TRUE(rec.ok() && *rec);
  repository::CloudBackend stored = **rec;
  stored.Config.AccessToken = "access-tok";
  stored.Config.RefreshToken = "refresh-tok";
  stored.Config.TokenExpiry = 1'900'000'000;
  stored.Config.ObjectLockMode = "COMPLIANCE";
  stored.Config.ObjectLockDays = 30;
  // Written straight to the store, not through cloudSvc, to set up a record that already has
  // tokens and an object lock before the update under test.
  ASSERT_TRUE(in.clouds->Update(in.ctx, stored).ok());

  // The request names no keys, tokens or lock settings. The update has to read those blanks as
  // "keep what is stored", not as "clear it".
  cloud::CloudBackendCreateRequest rename;
  rename.Type = "s3";
  rename.Name = "new name";
  rename.Endpoint = "s3.example.test";
  rename.Region = "eu-west-1";
  rename.Bucket = "team-bucket";
  ASSERT_TRUE(in.cloudSvc->Update(in.ctx, id, rename).ok());

  auto after = in.cloudSvc->GetBackendConfig(in.ctx, id);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Name, "new name");
  EXPECT_EQ(after->Config.AccessKey, "AKIA-TEAM");
  EXPECT_EQ(after->Config.SecretKey, "s3cr3t-team-key");
  EXPECT_EQ(after->Config.AccessToken, "access-tok");
  EXPECT_EQ(after->Config.RefreshToken, "refresh-tok");
  EXPECT_EQ(after->Config.TokenExpiry, 1'900'000'000);
  EXPECT_EQ(after->Config.ObjectLockMode, "COMPLIANCE");
  EXPECT_EQ(after->Config.ObjectLockDays, 30);
  auto listed = in.cloudSvc->List(in.ctx);
  ASSERT_TRUE(listed.ok());
  // A single record shows that the rename changed the existing one and did not add another.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).Name, "new name");
}

TEST(SyncControlDoneWhen, CreateAnswersNoSecrets) {
  SyncInstall in("dev");
  // Fills in credentials well beyond what an SFTP login uses, so a field that leaks whatever the
  // backend type is caught as well.
  cloud::CloudBackendCreateRequest r;
  r.Type = "sftp";
  r.Name = "box";
  r.Host = "sftp.example.test";
  r.Port = 2222;
  r.Username = "backup-user";
  r.Password = "sftp-password";
  r.PrivateKey = "-----BEGIN KEY-----";
  r.AccessKey = "AKIA-X";
  r.SecretKey = "secret-x";
  r.ClientID = "client-x";
  r.ClientSecret = "client-secret-x";
  r.AccessToken = "access-x";
  r.RefreshToken = "refresh-x";
  r.InsecureTLS = true;
  for (int round = 0; round < 2; ++round) {  // a new record, then the reused one
    auto created = in.cloudSvc->Create(in.ctx, r);
    ASSERT_TRUE(created.ok()) << created.error().message();
    const std::string json = base::JsonEncode(cloud::ToJson(*created));
    // "secret-x" also occurs inside "client-secret-x", so one entry covers both. The last two
    // entries are JSON field names, which must not appear either.
    for (const char* secret : {"backup-user", "sftp-password", "BEGIN KEY", "AKIA-X", "secret-x", "client-x",
                               "access-x", "refresh-x", "insecure_tls", "has_token"}) {
      EXPECT_EQ(json.find(secret), std::string::npos) << secret << " in " << json;
    }
    // Guards against an empty answer, which would pass all the checks above.
    EXPECT_NE(json.find("sftp.example.test"), std::string::npos) << json;
  }
  EXPECT_EQ(in.Count("cloud_backends"), 1);
}

TEST(SyncControlDoneWhen, PauseSurvivesRestart) {
  services::testing::TestDB t;
  const base::Context ctx = base::Context::Background();
  const std::string path = "cloud://3/team";
  {
    // The service shares ownership of the database. The inner scope drops that share before
    // Reopen, as the end of a process would.
    auto svc = NewSyncService(nullptr, nullptr, t.db);
    ASSERT_TRUE(svc->Pause(ctx, 7, path).ok());
  }
  t.Reopen();
  ASSERT_TRUE(t.db);
  // A new service instance has seen no Pause call, so its answer can come only from the table.
  auto svc = NewSyncService(nullptr, nullptr, t.db);
  auto paused = svc->IsRepoPaused(ctx, 7, path);
  ASSERT_TRUE(paused.ok());
  EXPECT_TRUE(*paused);
  auto all = svc->ListAllPausedRepos(ctx, {7, 8});
  ASSERT_TRUE(all.ok());
  // Source 8 has nothing paused and is missing from the map, not listed with an empty vector.
  EXPECT_EQ(*all, (std::map<int64_t, std::vector<std::string>>{{7, {path}}}));
}

}  // namespace
}  // namespace tarnel::services
