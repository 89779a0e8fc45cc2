// The acceptance cases of the administration routes of plugins, database
// sources, reliability and the emergency kit, and AI assistance, each over
// whole installations: a kit whose keys open the repositories on a second
// data folder, a vacuum that gives pages back, a restore into a live
// application folder that needs a conflict policy, the token rules of the
// skill templates, and an AI note stored for the newest snapshot.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/api/testing/admin_api_ii_util.h"
#include "pkg/api/testing/kit_reader.h"
#include "pkg/api/testing/plugin_fakes.h"
#include "pkg/base/json.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/vault/vault.h"

namespace tarnel::api::testing {
namespace {

using base::Json;

class AdminAPIIDoneWhen : public AdminAPIFixture {};

constexpr const char* kKitPassword = "a kit password, 19c";

// An encrypted local repository under the installation's root.
std::string AddEncryptedRepo(AdminInstall& a, const std::string& name) {
  // Each repository gets a password made from its own name, so none equals another's or the kit's.
  const std::string path = Beside(a, name);
  auto made = a.Call("POST", "/api/v1/repositories",
                     Json{{"path", path}, {"name", name}, {"password", "repo password " + name}, {"encrypt", true}});
  EXPECT_LT(made.status, 300) << made.body;
  return path;
}

// Two keys can be exported and one cannot. The kit has to carry the two and name the third, and
// the two must then be accepted by another installation.
TEST_F(AdminAPIIDoneWhen, KitRestoresKeysElsewhere) {
  const std::string r1 = AddEncryptedRepo(*a, "r1");
  const std::string r2 = AddEncryptedRepo(*a, "r2");
  const std::string locked = AddEncryptedRepo(*a, "locked");
  // The repository stays registered while its stored key is gone, so the export meets a repository
  // it has no key for.
  ASSERT_TRUE(a->ctr->KeyStore->DeleteKey(a->bg, locked).ok());

  auto before = a->Call("GET", "/api/v1/reliability");
  ASSERT_EQ(before.status, 200) << before.body;
  // 0 stands for never exported. The same field is read again at the end, when it must be
  // positive.
  EXPECT_EQ(before.json["emergency_kit"]["exported_at"], 0);

  auto kit = a->Call("POST", "/api/v1/emergency-kit/export", Json{{"password", kKitPassword}, {"lang", "en"}});
  ASSERT_EQ(kit.status, 200) << kit.body;
  EXPECT_EQ(kit.header.Get("Content-Disposition"), "attachment; filename=\"tarnel-emergency-kit.html\"");
  KitPage page = ReadKit(kit.body);
  // The missing key does not fail the export: the answer is 200, with two keys and the locked path
  // listed as failed.
  ASSERT_EQ(page.keys.size(), 2u) << kit.body;
  ASSERT_EQ(page.failedPaths, std::vector<std::string>{locked});
  std::map<std::string, KitPage::Key> byPath;
  for (const auto& k : page.keys) {
    EXPECT_EQ(k.salt.size(), 64u);
    EXPECT_FALSE(k.data.empty());
    EXPECT_EQ(k.hash.size(), 16u);
    byPath[k.path] = k;
  }
  // The map is keyed by path, so two entries for one repository would collapse into one. Both
  // paths are therefore asked for by name.
  ASSERT_TRUE(byPath.count(r1) && byPath.count(r2));

  // The second installation is given only what the kit holds and the kit password. The repository
  // passwords are not sent to it.
  auto b = Second();
  for (const auto& [path, k] : byPath) {
    auto imported = b->Call(
        "POST", "/api/v1/keys/import",
        Json{
            {"repo_path", path}, {"password", kKitPassword}, {"salt", k.salt}, {"data", k.data}, {"key_hash", k.hash}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(imported.json["status"], "imported");
    // The hash worked out on import must equal the exported one, which ties the imported key to
    // the original.
    EXPECT_EQ(imported.json["key_hash"], k.hash);
  }

  auto after = a->Call("GET", "/api/v1/reliability");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_GT(after.json["emergency_kit"]["exported_at"].get<int64_t>(), 0);
}

TEST_F(AdminAPIIDoneWhen, VacuumFreesPages) {
  // 20,000 rows of 200 characters make about 4 MB of text, enough for the page count to fall
  // clearly once they are gone.
  const std::string filler(200, 'x');
  // One transaction holds all the inserts, since a commit for each row would make the test slow.
  auto tx = a->ctr->DB->Begin(a->bg);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(
        (*tx)
            ->Exec(a->bg, "INSERT INTO activity_logs (source_id, level, message) VALUES (1, 'info', ?)", {filler})
            .ok());
  }
  ASSERT_TRUE((*tx)->Commit().ok());
  ASSERT_TRUE(a->ctr->DB->Exec(a->bg, "DELETE FROM activity_logs").ok());
  // Counted after the delete, because SQLite ordinarily keeps emptied pages in the file for reuse.
  // The difference is then the work of the vacuum alone.
  const int64_t before = a->ctr->DB->CountOrZero(a->bg, "PRAGMA page_count", {});

  auto got = a->Call("POST", "/api/v1/database/vacuum");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json, (Json{{"status", "ok"}, {"message", "database vacuumed"}}));
  const int64_t after = a->ctr->DB->CountOrZero(a->bg, "PRAGMA page_count", {});
  EXPECT_LT(after, before);
}

TEST_F(AdminAPIIDoneWhen, LiveFolderRestoreNeedsConflict) {
  // The fake is put in place before the restart, so that the server's routes are set up with it.
  a->ctr->PluginManager = std::make_shared<FakePluginManager>();
  RestartServer(*a);
  auto s = AddSource(*a, "app");
  const int64_t t = 1'700'000'000'000'000;
  AddSnapshotRecord(*a, s.ID, t);

  // With no dest_path the target is the source's own folder, and without a stated policy the
  // request is refused before anything is restored.
  auto refused = a->Call("POST", "/api/v1/plugins/restore", Json{{"plugin_id", "alpha"}, {"source_id", s.ID}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(ErrorMessage(refused), "conflict is required when restoring into the source's own folder");

  auto skip = a->Call("POST", "/api/v1/plugins/restore",
                      Json{{"plugin_id", "alpha"}, {"source_id", s.ID}, {"conflict", "skip"}});
  ASSERT_EQ(skip.status, 202) << skip.body;
  EXPECT_EQ(skip.json["dest_path"], s.Path);
  // The request named no snapshot, so the only recorded one is chosen.
  EXPECT_EQ(skip.json["snapshot_time"], t);

  // Elsewhere the default policy stays.
  const std::string dest = Beside(*a, "restored");
  auto elsewhere = a->Call("POST", "/api/v1/plugins/restore",
                           Json{{"plugin_id", "alpha"}, {"source_id", s.ID}, {"dest_path", dest}});
  ASSERT_EQ(elsewhere.status, 202) << elsewhere.body;
  EXPECT_EQ(elsewhere.json["mode"], "snapshot");
  // The policy is read from the stored task, since the request left it out and the default has to
  // be filled in by the server.
  auto task = a->ctr->RestoreService->GetProgress(a->bg, elsewhere.json["task_id"].get<std::string>());
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(task->Request.Conflict, "overwrite");
}

TEST_F(AdminAPIIDoneWhen, SkillTemplatesTokenRules) {
  const std::string token = a->srv->Token();
  ASSERT_EQ(token.size(), 64u);
  // The expected mask keeps four characters at each end: 4 + 4 + 4 gives 12 of the 64.
  const std::string masked = token.substr(0, 4) + "****" + token.substr(token.size() - 4);
  ServerPeer(*a->srv).AddSession("session-token-1", base::Now(), base::Now().Add(std::chrono::hours(1)));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool forwarded;
    std::string want;
    bool local;
  };
  // The full token is shown only to a caller who proves a session or the token. Being local is not
  // enough, and a forwarded request gets the mask even with the right token.
  const Case cases[] = {
      {"session", {{"X-Session-Token", "session-token-1"}}, false, token, true},
      {"token", {{"X-Tarnel-Token", token}}, false, token, true},
      {"localhost trust alone", {}, false, masked, true},
      {"forwarded", {{"X-Tarnel-Token", token}}, true, masked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    // The call itself is made as a local one, so this header alone turns the last case into a
    // remote caller.
    if (c.forwarded) headers.emplace_back("X-Forwarded-For", "198.51.100.4");
    auto got = CallLocal(*a, "GET", "/api/v1/integrations/ai/skill-templates", headers);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json["token"], c.want);
    EXPECT_EQ(got.json["is_local"], c.local);
    EXPECT_EQ(got.json["api_endpoint"], "http://127.0.0.1:0/api/v1");
  }
  EXPECT_EQ(masked.size(), 12u);
}

TEST_F(AdminAPIIDoneWhen, NoteStoredForNewestSnapshot) {
  auto s = AddSource(*a, "notes");
  AddSnapshotRecord(*a, s.ID, 1'700'000'000'000'000);
  // This snapshot is 100 seconds later than the first: the times are in microseconds and differ by
  // 100,000,000.
  AddSnapshotRecord(*a, s.ID, 1'700'000'100'000'000);
  auto got = a->Call("POST", "/api/v1/ai/generate-note", Json{{"source_id", s.ID}, {"snapshot_time", 0}});
  ASSERT_EQ(got.status, 200) << got.body;
  ASSERT_TRUE(got.json["note"].is_string());
  auto notes = a->ctr->SnapshotService->ListNotes(a->bg, s.ID);
  ASSERT_TRUE(notes.ok());
  ASSERT_EQ(notes->size(), 1u);
  // A snapshot_time of 0 means the newest, so the note belongs to the second record.
  EXPECT_EQ(notes->front().SnapshotTime, 1'700'000'100'000'000);
  EXPECT_EQ(notes->front().Source, "ai");
  EXPECT_EQ(notes->front().Content, got.json["note"].get<std::string>());

  // A source without snapshots still gets its note in the answer, but there is nothing to attach
  // it to, so none is stored.
  auto bare = AddSource(*a, "bare");
  auto none = a->Call("POST", "/api/v1/ai/generate-note", Json{{"source_id", bare.ID}});
  ASSERT_EQ(none.status, 200) << none.body;
  auto bareNotes = a->ctr->SnapshotService->ListNotes(a->bg, bare.ID);
  ASSERT_TRUE(bareNotes.ok());
  EXPECT_TRUE(bareNotes->empty());
}

}  // namespace
}  // namespace tarnel::api::testing
