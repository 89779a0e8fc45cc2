#include "pkg/infra/services/sync/invite_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/json.h"
#include "pkg/infra/services/sync/testing/sync_fixture.h"

namespace tarnel::services {
namespace {

using testing::SyncInstall;

constexpr const char* kPass = "twelve chars and more";

struct TwoSites {
  std::shared_ptr<cloud::testing::FakeBackendFactory> shared = std::make_shared<cloud::testing::FakeBackendFactory>();
  SyncInstall a{"dev-a", shared, 7};
  SyncInstall b{"dev-b", shared, 9};
  int64_t backend = a.AddS3();
  std::string path = repository::FormatCloudPath(backend, "team");
  int64_t source = a.AddSource("/home/a/docs", {path}, "docs");

  std::string Code(const std::string& pass = kPass) {
    auto c = a.invites->GenerateInvite(a.ctx, source, path, pass);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return c.ok() ? c->Code : "";
  }
};

std::pair<std::string, std::string> parts(const std::string& code) {
  const std::string body = code.substr(4);
  const size_t dot = body.find('.');
  return {body.substr(0, dot), body.substr(dot + 1)};
}

std::string reencode(const std::string& part, base::Base64Kind kind,
                     const std::function<void(std::string&)>& change = nullptr) {
  auto raw = base::Base64Decode(part, base::Base64Kind::RawURL);
  EXPECT_TRUE(raw.ok());
  std::string text(base::AsString(*raw));
  if (change) change(text);
  return base::Base64Encode(base::AsBytes(text), kind);
}

TEST(InviteService, ExpiryHoldsToTheExactSecond) {
  TwoSites s;
  const std::string code = s.Code();
  const base::Duration week = std::chrono::hours(24 * 7);
  s.b.clock->Set(s.a.clock->Now().Add(week));
  EXPECT_FALSE(s.b.invites->DecodeInviteInfo(code)->Expired);
  auto joined = s.b.invites->JoinTeam(s.b.ctx, code, kPass);
  EXPECT_TRUE(joined.ok()) << joined.error().message();
  s.b.clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(s.b.invites->DecodeInviteInfo(code)->Expired);
  auto late = s.b.invites->JoinTeam(s.b.ctx, code, kPass);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "invite code expired");
}

TEST(InviteService, OAuth2StorageCannotBeShared) {
  for (const std::string type : {"onedrive", "googledrive", "dropbox"}) {
    SCOPED_TRACE(type);
    SyncInstall a("dev-a");
    repository::CloudBackend b;
    b.Type = type;
    b.Name = type;
    b.Config.Type = type;
    b.Config.RefreshToken = "r";
    ASSERT_TRUE(a.clouds->Create(a.ctx, &b).ok());
    const std::string path = repository::FormatCloudPath(b.ID, "x");
    const int64_t src = a.AddSource("/home/a/x", {path}, "x");
    auto code = a.invites->GenerateInvite(a.ctx, src, path, kPass);
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error().message(),
              "team sharing is not supported for " + type + " cloud storage, please use S3/WebDAV/SFTP");
  }
}

TEST(InviteService, GenerateRefusals) {
  TwoSites s;
  struct Case {
    std::string name;
    int64_t source;
    std::string path, pass, want;
  };
  const std::vector<Case> cases = {
      {"short passphrase", s.source, s.path, "eleven char", "invite passphrase must be at least 12 characters"},
      {"local path", s.source, "/srv/repo", kPass, "invalid cloud repo path: /srv/repo"},
      {"no backend id", s.source, "cloud://x/team", kPass, "invalid cloud repo path: cloud://x/team"},
      {"missing backend", s.source, "cloud://77/team", kPass, "get cloud backend 77: cloud backend not found: 77"},
      {"missing source", 99, s.path, kPass, "get source 99: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto code = s.a.invites->GenerateInvite(s.a.ctx, tc.source, tc.path, tc.pass);
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error().message().rfind(tc.want, 0), 0u) << code.error().message();
  }
  // Twelve characters of two bytes each are enough.
  auto wide = s.a.invites->GenerateInvite(s.a.ctx, s.source, s.path, "ääääääääääää");
  EXPECT_TRUE(wide.ok());
}

TEST(InviteService, DamagedAndMalformedCodes) {
  TwoSites s;
  const std::string code = s.Code();
  const auto [head, sealed] = parts(code);
  auto renamed = [](std::string& t) { t.replace(t.find("docs"), 4, "DOCS"); };
  struct Case {
    std::string name, code, join, decode;  // decode "" means it decodes
  };
  const std::vector<Case> cases = {
      {"wrong passphrase", code, "invalid invite passphrase or damaged code", ""},
      {"one header byte changed", "TI1." + reencode(head, base::Base64Kind::RawURL, renamed) + "." + sealed,
       "invalid invite passphrase or damaged code", ""},
      {"sealed part cut short", "TI1." + head + "." + sealed.substr(0, 20), "invalid invite passphrase or damaged code",
       ""},
      {"padded", "TI1." + reencode(head, base::Base64Kind::URL) + "." + sealed,
       "invalid invite code: ", "invalid invite code: "},
      {"standard alphabet", "TI1." + head + "." + sealed + "+/", "invalid invite code: ", "invalid invite code: "},
      {"no prefix", code.substr(4), "invalid invite code: ", "invalid invite code: "},
      {"old form", base::Base64Encode(base::AsBytes(R"({"base_path":"x"})"), base::Base64Kind::RawURL),
       "invalid invite code: ", "invalid invite code: "},
      {"header not JSON",
       "TI1." + base::Base64Encode(base::AsBytes("not json"), base::Base64Kind::RawURL) + "." + sealed,
       "invalid invite payload: ", "invalid invite payload: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string pass = tc.name == "wrong passphrase" ? "not the passphrase" : kPass;
    auto joined = s.b.invites->JoinTeam(s.b.ctx, tc.code, pass);
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error().message().rfind(tc.join, 0), 0u) << joined.error().message();
    auto info = s.b.invites->DecodeInviteInfo(tc.code);
    if (tc.decode.empty()) {
      EXPECT_TRUE(info.ok());
    } else {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().message().rfind(tc.decode, 0), 0u) << info.error().message();
    }
  }
  // The changed header reads as changed, but nothing was created by any of it.
  auto shown = s.b.invites->DecodeInviteInfo(cases[1].code);
  EXPECT_EQ(shown->SourceName, "DOCS");
  EXPECT_EQ(s.b.Count("cloud_backends"), 0);
  EXPECT_EQ(s.b.Count("sources"), 0);
  auto shortPass = s.b.invites->JoinTeam(s.b.ctx, code, "short");
  ASSERT_FALSE(shortPass.ok());
  EXPECT_EQ(shortPass.error().message(), "invite passphrase must be at least 12 characters");
}

TEST(InviteService, JoinReusesBackendAndSource) {
  TwoSites s;
  // B has the same storage under another name already.
  const int64_t existing = s.b.AddS3("mine");
  const std::string code = s.Code();
  auto first = s.b.invites->JoinTeam(s.b.ctx, code, kPass);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(s.b.Source(first->SourceID).Path, repository::FormatCloudPath(existing, "team"));
  auto second = s.b.invites->JoinTeam(s.b.ctx, code, kPass);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->SourceID, first->SourceID);
  EXPECT_EQ(s.b.Count("cloud_backends"), 1);
  EXPECT_EQ(s.b.Count("sources"), 1);
  EXPECT_EQ(s.b.Count("repositories"), 1);
}

TEST(InviteService, TwoJoinsAtOnceMakeOneBackendAndOneSource) {
  TwoSites s;
  const std::string code = s.Code();
  base::Result<JoinTeamResult> r1 = base::Error("not run"), r2 = base::Error("not run");
  std::thread t1([&] { r1 = s.b.invites->JoinTeam(s.b.ctx, code, kPass); });
  std::thread t2([&] { r2 = s.b.invites->JoinTeam(s.b.ctx, code, kPass); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r1->SourceID, r2->SourceID);
  EXPECT_EQ(s.b.Count("cloud_backends"), 1);
  EXPECT_EQ(s.b.Count("sources"), 1);
}

TEST(InviteService, SFTPInviteCarriesHostPortAndKey) {
  auto shared = std::make_shared<cloud::testing::FakeBackendFactory>();
  SyncInstall a("dev-a", shared, 7), b("dev-b", shared, 9);
  cloud::CloudBackendCreateRequest r;
  r.Type = "sftp";
  r.Name = "box";
  r.Host = "sftp.example.test";
  r.Port = 2222;
  r.Username = "team";
  r.PrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const int64_t id = a.cloudSvc->Create(a.ctx, r)->ID;
  const std::string path = repository::FormatCloudPath(id, "shared");
  const int64_t src = a.AddSource("/home/a/box", {path}, "box");
  auto code = a.invites->GenerateInvite(a.ctx, src, path, kPass);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(b.invites->DecodeInviteInfo(code->Code)->CloudType, "sftp");
  auto joined = b.invites->JoinTeam(b.ctx, code->Code, kPass);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  const auto id2 = repository::ParseCloudPath(b.Source(joined->SourceID).Path).BackendID;
  auto cfg = b.cloudSvc->GetBackendConfig(b.ctx, id2);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Config.Host, "sftp.example.test");
  EXPECT_EQ(cfg->Config.Port, 2222);
  EXPECT_EQ(cfg->Config.Username, "team");
  EXPECT_EQ(cfg->Config.PrivateKey, "-----BEGIN OPENSSH PRIVATE KEY-----");
}

TEST(InviteService, FailedNoteSyncStillJoins) {
  TwoSites s;
  const std::string code = s.Code();
  InviteServiceDeps d;
  d.cloudService = s.b.cloudSvc;
  d.cloudBackendRepo = s.b.clouds;
  d.sourceService = s.b.sourceSvc;
  d.sourceRepo = s.b.sources;
  d.repositoryService = s.b.repoSvc;
  d.noteSyncService = std::make_shared<NoteSyncService>(
      NoteSyncDeps{s.b.notes, nullptr, s.b.factory, s.b.sources, "dev-b", "", s.b.clock});
  d.clock = s.b.clock;
  InviteService svc(d);
  base::testing::CaptureLog log;
  auto joined = svc.JoinTeam(s.b.ctx, code, kPass);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  EXPECT_EQ(joined->Pushed, 0);
  EXPECT_EQ(joined->Pulled, 0);
  EXPECT_EQ(log.Count("note sync after join failed"), 1u);
  EXPECT_EQ(base::JsonEncode(ToJson(*joined)),
            base::Format(R"({"source_id":%d,"source_name":"docs","pushed":0,"pulled":0})", joined->SourceID));
}

}  // namespace
}  // namespace tarnel::services
