/*
 * Drives a settings and source store that keeps each change in memory, in a JSON mirror file and
 * in SQLite, and breaks one copy at a time to see what readers, callers and a later start still
 * get. The tests reach the tables directly through `inner`, `plain` and `Plain`, past the store's
 * cache. Triggers that raise an error make database writes fail, a folder in place of the mirror
 * makes its rewrite fail, and a wrapped settings store can hold the writer inside one call. Since
 * queued writes land in the background, a test must poll or call Close, which drains the queue,
 * before it relies on a row.
 */
#include "pkg/infra/sqlite/dual_write_config_repo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/testing/dual_write_test_fixture.h"

namespace tarnel::sqlite {
namespace {

using testing::CaptureLog;
using testing::Count;

using base::testing::bg;

// Polls cond until it holds (the writer works in the background), with room
// for a loaded machine.
template <class F>
bool Eventually(F cond) {
  return base::testing::WaitUntil(cond);
}

class DualWriteConfigTest : public testing::DualWriteFixture {
 protected:
  // Every insert and update of the table fails, as a broken database would.
  void BreakTable(const std::string& table) {
    for (const char* when : {"INSERT", "UPDATE"}) {
      // RAISE(ABORT) undoes the statement and hands its text back as the error, which tests search
      // for. The table "sources" gets the triggers fail_INSERT_sources and fail_UPDATE_sources;
      // deletes still pass. A failed ASSERT in here ends the helper, not the test that called it.
      ASSERT_TRUE(db->Exec(bg, base::Format("CREATE TRIGGER fail_%s_%s BEFORE %s ON %s BEGIN SELECT RAISE(ABORT, "
                                            "'injected failure'); END",
                                            table, when, when, table))
                      .ok());
    }
  }
  // Needs a BreakTable of the same table before it: the trigger names are built the same way, and
  // dropping a trigger that does not exist is an error.
  void RepairTable(const std::string& table) {
    for (const char* when : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(db->Exec(bg, base::Format("DROP TRIGGER fail_%s_%s", table, when)).ok());
    }
  }
  // A non-empty folder where the mirror file belongs: no write can replace it.
  void BreakMirror() {
    // Removes a file or a whole folder alike, so it does not matter what stands at the path
    // before.
    std::filesystem::remove_all(mirror());
    std::filesystem::create_directories(mirror() + "/blocker");
  }
  void WriteMirror(const std::string& text) {
    // Written in place, and closed when the helper returns, so a store opened next reads the
    // complete text.
    std::ofstream out(mirror(), std::ios::binary | std::ios::trunc);
    out << text;
  }
};

TEST_F(DualWriteConfigTest, SetRewritesMirrorAtOnceAndReachesTheDatabase) {
  store = Open();
  ASSERT_TRUE(store->Set(bg, "language", "en").ok());
  // Before any database write is awaited: cache and mirror have it.
  EXPECT_EQ(*store->Get(bg, "language"), "en");
  // Read without polling, because Set returns only after the mirror was rewritten; the database
  // row is the part that may come later.
  base::Json m = Mirror();
  EXPECT_EQ(m["version"], 2);
  EXPECT_EQ(m["settings"]["language"], "en");
  struct stat st {};
  ASSERT_EQ(::stat(mirror().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(data())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
  }

  ASSERT_TRUE(store->Set(bg, "language", "de").ok());
  EXPECT_EQ(Mirror()["settings"]["language"], "de");
  // Polled, since this row goes through the queue and may land after Set has returned.
  EXPECT_TRUE(Eventually([&] { return Plain("language") == "de"; }));

  ASSERT_TRUE(store->Delete(bg, "language").ok());
  // With its last key gone the settings object is left out of the document, not written as an
  // empty one.
  EXPECT_FALSE(Mirror().contains("settings"));
  // A missing key reads as an empty string, not as an error.
  EXPECT_EQ(*store->Get(bg, "language"), "");
  store->Close();
  EXPECT_EQ(Plain("language"), "<none>");
}

TEST_F(DualWriteConfigTest, ReadsSeeChangesWhoseRowsAreStillQueued) {
  store = Open();
  BreakTable("app_config");  // the queued row cannot land
  ASSERT_TRUE(store->Set(bg, "web_ui_password_hash", "$2b$12$hash").ok());
  // The triggers keep the row out of the table, so a true answer can come only from the cache.
  auto has = store->HasKey(bg, "web_ui_password_hash");
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
  RepairTable("app_config");

  // The other way round: a row whose delete is still queued is gone for
  // readers, while a sealed row that DeleteUnencrypted keeps is still seen.
  ASSERT_TRUE(inner->Set(bg, "theme", "dark").ok());
  ASSERT_TRUE(inner->SetEncrypted(bg, "cross_repo_backup", base::AsBytes("{}")).ok());
  Reopen();
  // Blocks deletes only. Without it the writer could remove the row before the checks below, and
  // they would no longer show that a pending delete hides it.
  ASSERT_TRUE(db->Exec(bg,
                       "CREATE TRIGGER keep_rows BEFORE DELETE ON app_config BEGIN SELECT RAISE(ABORT, "
                       "'injected failure'); END")
                  .ok());
  ASSERT_TRUE(store->Delete(bg, "theme").ok());
  ASSERT_TRUE(store->DeleteUnencrypted(bg, "cross_repo_backup").ok());
  EXPECT_EQ(Plain("theme"), "dark");  // still in the table
  // The row is still there, so the store has to remember the deleted key; a plain fall back to the
  // table would return "dark".
  EXPECT_EQ(*store->Get(bg, "theme"), "");
  EXPECT_FALSE(*store->HasKey(bg, "theme"));
  EXPECT_TRUE(*store->HasKey(bg, "cross_repo_backup"));
  ASSERT_TRUE(db->Exec(bg, "DROP TRIGGER keep_rows").ok());
  // With the trigger gone, the delete that failed can go through, at the latest in the flush that
  // Close makes.
  store->Close();
  EXPECT_EQ(Plain("theme"), "<none>");
}

TEST_F(DualWriteConfigTest, ChangeReportsAnErrorOnlyWhenNeitherCopyTookIt) {
  struct Case {
    const char* name;
    bool mirrorBroken;
    bool dbBroken;
    bool wantError;
  };
  // All four combinations of a working and a broken copy; one copy that took the change is enough
  // for success, so only the last case wants an error.
  for (const Case& c : {Case{"both fine", false, false, false}, Case{"database broken", false, true, false},
                        Case{"mirror broken", true, false, false}, Case{"both broken", true, true, true}}) {
    SCOPED_TRACE(c.name);
    LoseDatabase();
    // Clears the file or blocker folder of the round before, so that Open does not load that
    // round's mirror.
    std::filesystem::remove_all(mirror());
    store = Open();
    source::Source s = NewSource("/src/a", "A");
    // Must come before the faults: creating a source writes the database first and would fail
    // there, and the update below needs the id.
    ASSERT_TRUE(store->CreateSource(bg, &s).ok());
    if (c.mirrorBroken) BreakMirror();
    if (c.dbBroken) {
      BreakTable("app_config");
      BreakTable("sources");
    }
    CaptureLog log;
    base::Status set = store->Set(bg, "theme", "dark");
    s.Name = "renamed";
    base::Status upd = store->UpdateSource(bg, &s);
    EXPECT_EQ(!set.ok(), c.wantError) << set.message();
    EXPECT_EQ(!upd.ok(), c.wantError) << upd.message();
    if (c.wantError) {
      // The error names the operation and carries both causes, the mirror's and the database's.
      EXPECT_NE(set.message().find("config_set: not stored in config.json"), std::string::npos) << set.message();
      EXPECT_NE(set.message().find("injected failure"), std::string::npos) << set.message();
    }
    // The cache holds the change in every case.
    EXPECT_EQ(*store->Get(bg, "theme"), "dark");
    if (c.mirrorBroken && !c.dbBroken) {
      // Written inline, so it is in the database already.
      EXPECT_EQ(Plain("theme"), "dark");
    }
    if (c.dbBroken) {
      // Two changes were made, so two failures are awaited before the repair. Repaired sooner, a
      // first attempt could write the rows and the retry would go untested.
      EXPECT_TRUE(Eventually([&] { return log.Count("dualwrite: sql write failed, will retry") >= 2; }));
      RepairTable("app_config");
      RepairTable("sources");
      // Retried by the writer without any further change.
      EXPECT_TRUE(Eventually([&] { return Plain("theme") == "dark"; }));
      EXPECT_TRUE(Eventually([&] {
        auto row = plain->GetByID(bg, s.ID);
        return row.ok() && (*row)->Name == "renamed";
      }));
    }
    store->Close();
    store.reset();
    EXPECT_EQ(Plain("theme"), "dark");
  }
}

TEST_F(DualWriteConfigTest, FailedQueuedWriteIsWrittenByTheFlushAtClose) {
  store = Open();
  BreakTable("app_config");
  CaptureLog log;
  ASSERT_TRUE(store->Set(bg, "theme", "dark").ok());
  // Makes sure the first attempt has failed. Otherwise Close could simply drain the still queued
  // write after the repair, which is a different path.
  EXPECT_TRUE(Eventually([&] { return log.Count("dualwrite: sql write failed, will retry") >= 1; }));
  // A failed database write does not roll the cache back.
  EXPECT_EQ(*store->Get(bg, "theme"), "dark");
  RepairTable("app_config");
  store->Close();
  EXPECT_EQ(Plain("theme"), "dark");
}

// A settings store whose Set of the key "block" waits until released.
class BlockingConfig final : public config::ConfigRepo {
 public:
  explicit BlockingConfig(std::shared_ptr<config::ConfigRepo> inner) : inner_(std::move(inner)) {}
  base::Result<std::string> Get(const base::Context& c, const std::string& k) override { return inner_->Get(c, k); }
  base::Status Set(const base::Context& c, const std::string& k, const std::string& v) override {
    if (k == "block") {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      // The wait gives up `mu`, so Release, Written and a Set of another key can run meanwhile.
      // The predicate handles spurious wakeups and a Release that came first.
      cv.wait(lk, [&] { return released; });
    }
    {
      std::lock_guard lk(mu);
      // Noted after the wait, so "block" is missing from the list while it is held. The lock ends
      // before the inner call, which therefore never runs under `mu`.
      written.push_back(k);
    }
    return inner_->Set(c, k, v);
  }
  base::Result<std::optional<base::SecretBytes>> GetEncrypted(const base::Context& c, const std::string& k) override {
    return inner_->GetEncrypted(c, k);
  }
  base::Status SetEncrypted(const base::Context& c, const std::string& k, base::ByteView v) override {
    return inner_->SetEncrypted(c, k, v);
  }
  base::Status Delete(const base::Context& c, const std::string& k) override { return inner_->Delete(c, k); }
  base::Status DeleteUnencrypted(const base::Context& c, const std::string& k) override {
    return inner_->DeleteUnencrypted(c, k);
  }
  base::Result<bool> HasKey(const base::Context& c, const std::string& k) override { return inner_->HasKey(c, k); }

  // Returns at once if the blocked Set was reached earlier, as `entered` is never reset.
  void WaitEntered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  // Opens the gate for good. Call it before the store's Close, which waits for the writer and
  // would hang while the writer sits in Set.
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  // Returns a copy, taken under the lock, because the writer and the caller's task may both be
  // adding keys.
  std::vector<std::string> Written() {
    std::lock_guard lk(mu);
    return written;
  }

  // Guards the two flags and the list below.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::vector<std::string> written;

 private:
  std::shared_ptr<config::ConfigRepo> inner_;
};

TEST_F(DualWriteConfigTest, FullQueueWritesInlineInTheCallersTask) {
  auto blocking = std::make_shared<BlockingConfig>(inner);
  DualWriteOptions o;
  o.clock = clock;
  store = NewDualWriteConfigRepo(blocking, db, data(), o);
  ASSERT_TRUE(store->Set(bg, "block", "1").ok());
  // Once the writer is inside Set, its operation has left the queue, so all 256 places are free
  // and nobody empties them.
  blocking->WaitEntered();  // the writer is stuck in the database call
  CaptureLog log;
  // k0 to k255 fill the queue exactly; the check after the loop shows that the 256th still fits.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(store->Set(bg, base::Format("k%d", i), "v").ok());
  EXPECT_EQ(log.Count("writeCh full"), 0u);
  // The 257th change finds no place and is written by this thread. The writer waits in front of
  // the real database call, so it holds nothing there that could block this.
  ASSERT_TRUE(store->Set(bg, "overflow", "v").ok());
  EXPECT_EQ(log.Count("dualwrite: writeCh full, falling back to sync write"), 1u);
  EXPECT_EQ(log.Count("buf_size=256"), 1u);
  EXPECT_EQ(log.Count("op=config_set"), 1u);
  // Written by the caller while the writer still waits.
  EXPECT_EQ(blocking->Written(), (std::vector<std::string>{"overflow"}));
  EXPECT_EQ(Plain("overflow"), "v");
  blocking->Release();
  store->Close();
  // The first and the last queued key stand for the whole queue having been drained.
  EXPECT_EQ(Plain("k0"), "v");
  EXPECT_EQ(Plain("k255"), "v");
  EXPECT_EQ(Plain("block"), "1");
}

TEST_F(DualWriteConfigTest, QueuedDeleteOrFailedDeleteNeverRemovesALaterSealedValue) {
  ASSERT_TRUE(inner->SetEncrypted(bg, "cache_limits", base::AsBytes("{\"first\":true}")).ok());
  ASSERT_TRUE(inner->Set(bg, "theme", "light").ok());
  auto blocking = std::make_shared<BlockingConfig>(inner);
  DualWriteOptions o;
  o.clock = clock;
  // Short enough for the writer to retry the failed delete within the test, beside the flush at
  // Close.
  o.retryInterval = std::chrono::milliseconds(20);
  store = NewDualWriteConfigRepo(blocking, db, data(), o);
  ASSERT_TRUE(store->Set(bg, "block", "1").ok());
  blocking->WaitEntered();
  ASSERT_TRUE(store->Delete(bg, "cache_limits").ok());  // queued behind the stuck write
  // Sealed while the older delete is still queued. After Release the writer comes to that delete
  // and must skip it, or the new sealed value would be lost.
  ASSERT_TRUE(store->SetEncrypted(bg, "cache_limits", base::AsBytes("{\"queued\":true}")).ok());
  blocking->Release();
  // The same with a delete that failed and waits for its retry.
  ASSERT_TRUE(db->Exec(bg,
                       "CREATE TRIGGER keep_rows BEFORE DELETE ON app_config BEGIN SELECT RAISE(ABORT, "
                       "'injected failure'); END")
                  .ok());
  CaptureLog log;
  ASSERT_TRUE(store->Delete(bg, "theme").ok());
  // The failure has to be on record before the key is sealed, so that the sealing meets a delete
  // waiting for its retry.
  ASSERT_TRUE(Eventually([&] { return log.Count("dualwrite: sql write failed, will retry") >= 1; }));
  ASSERT_TRUE(store->SetEncrypted(bg, "theme", base::AsBytes("sealed-theme")).ok());
  // From here a stale delete would succeed if it were still tried, so only the store's own
  // bookkeeping protects the sealed row.
  ASSERT_TRUE(db->Exec(bg, "DROP TRIGGER keep_rows").ok());
  store->Close();
  for (const auto& [key, want] :
       std::map<std::string, std::string>{{"cache_limits", "{\"queued\":true}"}, {"theme", "sealed-theme"}}) {
    auto sealed = inner->GetEncrypted(bg, key);
    ASSERT_TRUE(sealed.ok() && sealed->has_value()) << key;
    EXPECT_EQ(base::AsString((*sealed)->view()), want);
  }
}

// Runs `hook` once, in the logging thread, when a record with `message` is
// written; other records are dropped.
class HookLog : public base::LogHandler {
 public:
  HookLog(std::string message, std::function<void()> hook) : message_(std::move(message)), hook_(std::move(hook)) {}
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    // The message is compared first, so other records do not use up the single run. The exchange
    // also stops a second entry when the hook itself causes the same message.
    if (r.message != message_ || started_.exchange(true)) return;
    hook_();
    // Set after the hook has returned, so whoever sees done() as true can read what the hook
    // wrote.
    done_ = true;
  }
  bool done() const { return done_.load(); }

 private:
  std::string message_;
  std::function<void()> hook_;
  std::atomic<bool> started_{false}, done_{false};
};

// A delete that failed in the writer while the key was sealed again, just
// before the failure was recorded: the flush at close must not delete the
// sealed row. The hook seals the key inside that window, in the writer's
// own thread; no retry runs before the close.
TEST_F(DualWriteConfigTest, FlushAtCloseNeverDeletesAKeySealedBeforeItsDeleteFailureWasRecorded) {
  ASSERT_TRUE(inner->Set(bg, "theme", "light").ok());
  DualWriteOptions o;
  o.clock = clock;
  // Keeps the timed retry out of the way, which leaves the flush at Close as the one that deals
  // with the failed delete.
  o.retryInterval = std::chrono::hours(1);
  store = NewDualWriteConfigRepo(inner, db, data(), o);
  ASSERT_TRUE(db->Exec(bg,
                       "CREATE TRIGGER keep_rows BEFORE DELETE ON app_config BEGIN SELECT RAISE(ABORT, "
                       "'injected failure'); END")
                  .ok());
  // Starts as an error, so the check further down also fails if the hook never ran.
  base::Status sealed_in_window = base::Error("not run");
  auto hook = std::make_shared<HookLog>("dualwrite: sql write failed, will retry", [&] {
    sealed_in_window = store->SetEncrypted(bg, "theme", base::AsBytes("sealed-theme"));
  });
  base::Logger previous = base::Log();
  base::SetDefaultLogger(base::Logger(hook));
  ASSERT_TRUE(store->Delete(bg, "theme").ok());
  // EXPECT and not ASSERT, so that the previous logger is put back even if the hook did not run.
  EXPECT_TRUE(Eventually([&] { return hook->done(); }));
  base::SetDefaultLogger(previous);
  ASSERT_TRUE(sealed_in_window.ok()) << sealed_in_window.message();
  // Dropped before Close; with the trigger in place a wrong delete would fail and the sealed row
  // would survive by luck.
  ASSERT_TRUE(db->Exec(bg, "DROP TRIGGER keep_rows").ok());
  store->Close();
  auto sealed = inner->GetEncrypted(bg, "theme");
  ASSERT_TRUE(sealed.ok() && sealed->has_value());
  EXPECT_EQ(base::AsString((*sealed)->view()), "sealed-theme");
}

TEST_F(DualWriteConfigTest, SecretSettingsNeverReachCacheOrMirrorInClear) {
  // Plain secrets left by an older version.
  ASSERT_TRUE(inner->Set(bg, "api_token", "legacy-token-1234").ok());
  ASSERT_TRUE(inner->Set(bg, "web_ui_password", "legacy-password-1234").ok());
  ASSERT_TRUE(inner->Set(bg, "language", "en").ok());
  store = Open();  // no mirror yet: loads from the database and writes one
  std::string text = MirrorText();
  EXPECT_NE(text.find("\"language\": \"en\""), std::string::npos) << text;
  EXPECT_EQ(text.find("legacy-token-1234"), std::string::npos) << text;
  EXPECT_EQ(text.find("legacy-password-1234"), std::string::npos) << text;
  // Still readable for the settings service, which seals them.
  EXPECT_EQ(*store->Get(bg, "api_token"), "legacy-token-1234");

  ASSERT_TRUE(store->Set(bg, "email_config", "{\"password\":\"smtp-secret-1234\"}").ok());
  // The mirror is checked after the call that could have rewritten it; a leak would show at once,
  // as mirror writes are not queued.
  EXPECT_EQ(MirrorText().find("smtp-secret-1234"), std::string::npos);
  EXPECT_EQ(Plain("email_config"), "{\"password\":\"smtp-secret-1234\"}");  // written at once, not queued

  // Sealing then removing the plain copy, as the settings service does.
  ASSERT_TRUE(store->SetEncrypted(bg, "api_token", base::AsBytes("legacy-token-1234")).ok());
  // Sealing comes first, so the value exists in at least one form throughout; this call must leave
  // the sealed form alone.
  ASSERT_TRUE(store->DeleteUnencrypted(bg, "api_token").ok());
  EXPECT_EQ(Plain("api_token"), "<none>");
  auto sealed = store->GetEncrypted(bg, "api_token");
  ASSERT_TRUE(sealed.ok() && sealed->has_value());
  EXPECT_EQ(base::AsString((*sealed)->view()), "legacy-token-1234");
}

TEST_F(DualWriteConfigTest, SetEncryptedDropsThePlainCopyForGood) {
  store = Open();
  ASSERT_TRUE(store->Set(bg, "cache_limits", "{\"plain\":true}").ok());
  ASSERT_TRUE(store->SetEncrypted(bg, "cache_limits", base::AsBytes("{\"sealed\":true}")).ok());
  // Sealing also takes the key out of the mirror, where the plain value had been written by Set.
  EXPECT_FALSE(Mirror().contains("settings"));
  EXPECT_EQ(*store->Get(bg, "cache_limits"), "");
  store->Close();
  // The queued plain write did not overwrite the sealed row.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM app_config WHERE key = 'cache_limits' AND encrypted = 1"), 1);
  EXPECT_EQ(Plain("cache_limits"), "<none>");
}

TEST_F(DualWriteConfigTest, MirrorLoadSkipsSealedAndSecretKeys) {
  ASSERT_TRUE(inner->SetEncrypted(bg, "notify_events", base::AsBytes("{}")).ok());
  ConfigDocument doc;
  // Version 1 is still accepted on load: "theme" is in no table here, so its value below can only
  // come from this file.
  doc.Version = 1;
  // One key that is sealed in the database, one that counts as secret by its name, and one
  // ordinary key that must load.
  doc.Settings = {{"notify_events", "plain-copy-of-sealed"}, {"api_token", "mirror-token-1234"}, {"theme", "dark"}};
  WriteMirror(EncodeConfigDocument(doc));
  store = Open();
  EXPECT_EQ(*store->Get(bg, "theme"), "dark");
  EXPECT_EQ(*store->Get(bg, "notify_events"), "");
  EXPECT_EQ(*store->Get(bg, "api_token"), "");
  // Forces a rewrite, since the file written by hand above contains both texts that must be gone.
  store->SyncToJSONNow();
  std::string text = MirrorText();
  EXPECT_NE(text.find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_EQ(text.find("plain-copy-of-sealed"), std::string::npos);
  EXPECT_EQ(text.find("mirror-token-1234"), std::string::npos);
}

TEST_F(DualWriteConfigTest, FileThatIsNotAMirrorLoadsFromTheDatabaseAndIsReplaced) {
  // Three ways to be refused: valid JSON without a version, a version that is not supported, and
  // text that does not parse.
  for (const char* text : {"{\"api_token\":\"cli-token-1234\",\"api_port\":9275}", "{\"version\":3}", "{broken"}) {
    SCOPED_TRACE(text);
    LoseDatabase();
    // Only the database holds this value, so finding it in the new mirror proves where the store
    // loaded from.
    ASSERT_TRUE(inner->Set(bg, "language", "fr").ok());
    WriteMirror(text);
    CaptureLog log;
    store = Open();
    EXPECT_EQ(log.Count("parse config.json failed, loading from SQL"), 1u);
    base::Json m = Mirror();
    EXPECT_EQ(m["version"], 2);
    EXPECT_EQ(m["settings"]["language"], "fr");
    // The old file is replaced, not merged: its token does not survive.
    EXPECT_EQ(MirrorText().find("cli-token-1234"), std::string::npos);
  }
}

TEST_F(DualWriteConfigTest, StartupKeepsSourcesTheMirrorLacksAndNewerRows) {
  store = Open();
  source::Source a = NewSource("/src/a", "A");
  ASSERT_TRUE(store->CreateSource(bg, &a).ok());
  ASSERT_TRUE(store->SetSourceRepoPaths(bg, a.ID, {"/repo/a"}).ok());
  store->Close();
  // The store is gone before the tables are changed, so neither its cache nor its mirror learns of
  // what follows.
  store.reset();

  // Changes the mirror never saw: a new source and a newer row of A.
  source::Source b = NewSource("/src/b", "B");
  ASSERT_TRUE(plain->Create(bg, &b).ok());
  ASSERT_TRUE(plain->SetRepoPaths(bg, b.ID, {"/repo/b"}).ok());
  // Time has to pass first, so that the update below is later than the entry in the mirror; the
  // newer side wins at startup.
  clock->Advance(std::chrono::seconds(60));
  auto row = plain->GetByID(bg, a.ID);
  ASSERT_TRUE(row.ok());
  source::Source newer = **row;
  newer.Name = "A from the database";
  ASSERT_TRUE(plain->Update(bg, &newer).ok());

  CaptureLog log;
  store = Open();
  auto list = store->ListSources();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "A from the database");
  // The name came from the newer row, and the repository paths are still there with it.
  EXPECT_EQ(list[0].RepoPaths, (std::vector<std::string>{"/repo/a"}));
  EXPECT_EQ(list[1].ID, b.ID);
  EXPECT_EQ(list[1].RepoPaths, (std::vector<std::string>{"/repo/b"}));
  EXPECT_EQ(log.Count("JSON load: sources missing from config.json loaded from SQL"), 1u);

  // A mirror entry newer than its row wins over the row.
  store->Close();
  store.reset();
  base::Json m = Mirror();
  for (auto& e : m["sources"]) {
    if (e["id"] == a.ID) {
      e["name"] = "A from the mirror";
      // Microseconds: one second ahead of the clock, hence later than any time stamped so far.
      e["updated_at"] = clock->Now().UnixMicro() + 1000000;
    }
  }
  WriteMirror(base::JsonEncodeIndent(m));
  store = Open();
  EXPECT_EQ((*store->GetSourceByID(bg, a.ID))->Name, "A from the mirror");
}

TEST_F(DualWriteConfigTest, CloseFlushRecreatesMissingRowsUnderTheirIds) {
  store = Open();
  std::vector<int64_t> ids;
  for (const char* p : {"/s/1", "/s/2", "/s/3"}) {
    source::Source s = NewSource(p, p);
    ASSERT_TRUE(store->CreateSource(bg, &s).ok());
    ids.push_back(s.ID);
  }
  ASSERT_TRUE(store->SetSourceRepoPaths(bg, ids[1], {"/repo/x"}).ok());
  // The middle row vanishes behind the store's back.
  ASSERT_TRUE(plain->deleteTx(bg, ids[1]).ok());
  store->Close();
  auto row = plain->GetByID(bg, ids[1]);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ((*row)->Path, "/s/2");
  EXPECT_EQ(*plain->GetRepoPaths(bg, ids[1]), (std::vector<std::string>{"/repo/x"}));
  // Three and not four: the flush put back the missing row and did not add the other two again.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sources"), 3);

  // Closed: a second Close does nothing, later changes go straight to the
  // database.
  store->Close();
  ASSERT_TRUE(store->Set(bg, "late", "v").ok());
  EXPECT_EQ(Plain("late"), "v");
}

}  // namespace
}  // namespace tarnel::sqlite
