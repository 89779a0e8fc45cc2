/*
 * Tests the settings service by putting raw text into a fake key/value store and checking what the
 * getters make of it, then checking the text that the setters leave behind. A fixture builds the
 * service over that store, a fake session-start manager and a target path that a test can change.
 * Tests fill the store directly or make it fail, so that parsing, defaults, clamping and error
 * passing are seen apart. The session-start tests compare the manager's entry with the stored key,
 * since the two can disagree. The launcher lookup is tested without the fixture, on real files in
 * a temporary directory.
 */
#include "pkg/infra/services/config/settings_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/json.h"
#include "pkg/base/testing.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/common/version.h"
#include "pkg/infra/sqlite/config_repo.h"

namespace tarnel::services {
namespace {

using testing::FakeConfigRepo;
using testing::TestDB;
namespace cfg = tarnel::config;

using base::testing::bg;

// Holds one session entry in memory as the path it was enabled for. Attempts are counted before
// the failure check, so a refused call still shows in the counters, while the entry stays as it
// was.
class FakeAutostart : public autostart::Manager {
 public:
  base::Status Disable() override {
    ++disables;
    if (failDisable) return *failDisable;
    enabledFor.clear();
    return base::Status();
  }
  base::Status Enable(const std::string& exe) override {
    ++enables;
    if (failEnable) return *failEnable;
    enabledFor = exe;
    return base::Status();
  }
  // The emptiness check keeps an empty path from matching the cleared entry, which would otherwise
  // count as enabled.
  bool IsEnabled(const std::string& exe) override { return !enabledFor.empty() && enabledFor == exe; }
  std::string enabledFor;
  // An error set here is returned by every later call of its method until the test replaces or
  // clears it.
  std::optional<base::Error> failEnable, failDisable;
  int enables = 0, disables = 0;
};

class SettingsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeConfigRepo> repo = std::make_shared<FakeConfigRepo>();
  std::shared_ptr<FakeAutostart> mgr = std::make_shared<FakeAutostart>();
  // Read through the lambda below at call time, so a test can change or reset it after the service
  // has been built.
  std::optional<std::string> target = "/opt/tarnel/tarnel-backup-launcher";
  // Must stay declared after repo and mgr: members are initialized in declaration order, and this
  // one passes both to the service.
  std::shared_ptr<settingsService> svc =
      NewSettingsService(repo, mgr, [this]() -> std::optional<std::string> { return target; });
};

TEST_F(SettingsTest, FreshStoreReadsEveryDefault) {
  EXPECT_EQ(svc->GetLanguage(bg), "zh-CN");
  EXPECT_EQ(svc->GetTheme(bg), "system");
  EXPECT_EQ(svc->GetAPIPort(bg), 9275);
  EXPECT_EQ(svc->GetLogRetentionDays(bg), 90);
  EXPECT_EQ(svc->GetAINoteRetentionDays(bg), 90);
  EXPECT_EQ(svc->GetMaxConcurrentBackups(bg), 4);
  EXPECT_EQ(svc->GetUploadRateLimit(bg), 0);
  EXPECT_EQ(svc->GetDiskWriteRateLimit(bg), 0);
  EXPECT_TRUE(svc->GetDesktopNotify(bg));
  EXPECT_TRUE(svc->GetCatchUpEnabled(bg));
  EXPECT_EQ(svc->GetBackupWindow(bg), "");
  EXPECT_TRUE(svc->IsFirstRun(bg));
  auto cross = svc->GetCrossRepoBackup(bg);
  ASSERT_TRUE(cross.ok());
  // The Result is fine but the optional inside it is empty: having no record is a normal state,
  // not a failure.
  EXPECT_FALSE(cross->has_value());
  auto cache = svc->GetCacheLimits(bg);
  ASSERT_TRUE(cache.ok());
  EXPECT_FALSE(cache->has_value());
  auto events = svc->GetNotifyEvents(bg);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(*events, cfg::DefaultNotifyEvents());
  // Comparing with DefaultNotifyEvents alone would still pass if those defaults changed, so the
  // individual flags are pinned as well.
  EXPECT_TRUE(events->BackupFailed && events->CloudSyncFailed && events->VerifyAlert && events->StoragePoolAlert);
  EXPECT_FALSE(events->BackupComplete || events->AgentOffline);
  EXPECT_TRUE(svc->GetTLSExtraSANs(bg).empty());
  EXPECT_TRUE(repo->plainWrites.empty()) << "reading defaults must not write";
}

TEST_F(SettingsTest, StoreFailureReadsAsDefault) {
  // These stored values differ from the defaults, so a default coming back shows that the failed
  // read was not mistaken for the stored text.
  repo->plain = {
      {"language", "en"}, {"api_port", "8080"}, {"desktop_notify", "false"}, {"max_concurrent_backups", "6"}};
  repo->failAll = true;
  EXPECT_EQ(svc->GetLanguage(bg), "zh-CN");
  EXPECT_EQ(svc->GetAPIPort(bg), 9275);
  EXPECT_TRUE(svc->GetDesktopNotify(bg));
  EXPECT_EQ(svc->GetMaxConcurrentBackups(bg), 4);
  EXPECT_TRUE(svc->IsFirstRun(bg));
  auto events = svc->GetNotifyEvents(bg);
  ASSERT_FALSE(events.ok());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the store's own wording after it is left open.
  EXPECT_EQ(events.error().message().rfind("load notify events: ", 0), 0u) << events.error().message();
}

// Each row is raw text as it might lie in the store. The number is scanned first and the bounds
// applied after: "7days" scans as 7 and stays 7, while "12" backups scans as 12 and is cut to 8.
TEST_F(SettingsTest, IntegerSettingsApplyBoundsOnRead) {
  struct Case {
    const char* key;
    const char* stored;
    int64_t want;
  } cases[] = {
      {"max_concurrent_backups", "abc", 2},  // not a number reads 0, clamped
      {"max_concurrent_backups", "12", 8},
      {"max_concurrent_backups", "1", 2},
      {"max_concurrent_backups", "5", 5},
      {"api_port", "0", 9275},
      {"api_port", "-1", 9275},
      {"api_port", "  8443 ", 8443},
      {"api_port", "99999999999999999999999", 9275},  // does not fit: 0, then the default
      {"log_retention_days", "7days", 7},
      {"log_retention_days", "+30", 30},
      {"ai_note_retention_days", "x5", 90},
      {"ai_note_retention_days", "14", 14},
      {"upload_rate_limit", "-5", 0},
      {"upload_rate_limit", "1048576", 1048576},
      {"disk_write_rate_limit", "-1", 0},
      {"disk_write_rate_limit", "9000000000", 9000000000},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so nothing from the previous row remains.
    repo->plain = {{c.key, c.stored}};
    int64_t got = 0;
    // Copied into a std::string because comparing two const char pointers with == would compare
    // addresses, not text.
    std::string key = c.key;
    if (key == "max_concurrent_backups") got = svc->GetMaxConcurrentBackups(bg);
    if (key == "api_port") got = svc->GetAPIPort(bg);
    if (key == "log_retention_days") got = svc->GetLogRetentionDays(bg);
    if (key == "ai_note_retention_days") got = svc->GetAINoteRetentionDays(bg);
    if (key == "upload_rate_limit") got = svc->GetUploadRateLimit(bg);
    if (key == "disk_write_rate_limit") got = svc->GetDiskWriteRateLimit(bg);
    EXPECT_EQ(got, c.want) << c.key << "=" << c.stored;
  }
}

// The two kinds of setter differ: a rate limit is corrected before it is stored, so -5 becomes
// "0", while port and retention days keep the number given and rely on the getter.
TEST_F(SettingsTest, IntegerSettersStoreTheirWriteRule) {
  ASSERT_TRUE(svc->SetUploadRateLimit(bg, -5).ok());
  EXPECT_EQ(repo->Plain("upload_rate_limit"), "0");
  ASSERT_TRUE(svc->SetDiskWriteRateLimit(bg, 2048).ok());
  EXPECT_EQ(repo->Plain("disk_write_rate_limit"), "2048");
  // Port and retention days are stored as given, bounds apply on read.
  ASSERT_TRUE(svc->SetAPIPort(bg, -3).ok());
  EXPECT_EQ(repo->Plain("api_port"), "-3");
  EXPECT_EQ(svc->GetAPIPort(bg), 9275);
  ASSERT_TRUE(svc->SetLogRetentionDays(bg, 30).ok());
  EXPECT_EQ(svc->GetLogRetentionDays(bg), 30);
  ASSERT_TRUE(svc->SetAINoteRetentionDays(bg, 0).ok());
  // The 0 was accepted and stored, yet reads as 90, because a retention that is not positive falls
  // back to the default.
  EXPECT_EQ(svc->GetAINoteRetentionDays(bg), 90);
}

TEST_F(SettingsTest, MaxConcurrentBackupsClampsStoresAndNotifies) {
  std::vector<int> calls;
  svc->SetConcurrencyCallback([&](int n) { calls.push_back(n); });
  ASSERT_TRUE(svc->SetMaxConcurrentBackups(bg, 0).ok());
  EXPECT_EQ(repo->Plain("max_concurrent_backups"), "2");
  ASSERT_TRUE(svc->SetMaxConcurrentBackups(bg, 20).ok());
  EXPECT_EQ(repo->Plain("max_concurrent_backups"), "8");
  ASSERT_TRUE(svc->SetMaxConcurrentBackups(bg, 5).ok());
  EXPECT_EQ(svc->GetMaxConcurrentBackups(bg), 5);
  // The callback sees the clamped numbers, in call order: 0 arrives as 2, 20 as 8, and 5
  // unchanged.
  EXPECT_EQ(calls, (std::vector<int>{2, 8, 5}));

  repo->failSet.insert("max_concurrent_backups");
  // 3 lies inside the allowed range, so a missing fourth callback can be due only to the failed
  // save.
  auto st = svc->SetMaxConcurrentBackups(bg, 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "config set: database is locked");
  EXPECT_EQ(calls.size(), 3u) << "a failed save must not resize the scheduler";
}

TEST_F(SettingsTest, MaxConcurrentBackupsWithoutCallbackStillSaves) {
  ASSERT_TRUE(svc->SetMaxConcurrentBackups(bg, 3).ok());
  EXPECT_EQ(svc->GetMaxConcurrentBackups(bg), 3);
}

// Matching is case-sensitive, and unknown text leaves a flag at its default. The off text differs
// by key: "0" turns catch-up off but leaves desktop notifications on.
TEST_F(SettingsTest, FlagsReadOnlyTheirExactOffText) {
  struct Case {
    const char* key;
    const char* stored;
    // The getter's result, not the stored flag: a first_run_done of "true" makes IsFirstRun return
    // false.
    bool want;
  } cases[] = {
      {"desktop_notify", "false", false}, {"desktop_notify", "FALSE", true},   {"desktop_notify", "0", true},
      {"catchup_enabled", "0", false},    {"catchup_enabled", "false", false}, {"catchup_enabled", "False", true},
      {"catchup_enabled", "no", true},    {"first_run_done", "true", false},   {"first_run_done", "TRUE", true},
  };
  for (const auto& c : cases) {
    repo->plain = {{c.key, c.stored}};
    std::string key = c.key;
    // The last branch takes whatever key is left, so a row with a new key needs its own branch
    // here.
    bool got = key == "desktop_notify"    ? svc->GetDesktopNotify(bg)
               : key == "catchup_enabled" ? svc->GetCatchUpEnabled(bg)
                                          : svc->IsFirstRun(bg);
    EXPECT_EQ(got, c.want) << c.key << "=" << c.stored;
  }
  ASSERT_TRUE(svc->SetCatchUpEnabled(bg, false).ok());
  EXPECT_EQ(repo->Plain("catchup_enabled"), "0");
  ASSERT_TRUE(svc->SetCatchUpEnabled(bg, true).ok());
  EXPECT_EQ(repo->Plain("catchup_enabled"), "1");
  ASSERT_TRUE(svc->SetDesktopNotify(bg, false).ok());
  EXPECT_EQ(repo->Plain("desktop_notify"), "false");
}

TEST_F(SettingsTest, TextSettingsAndSetterErrors) {
  ASSERT_TRUE(svc->SetLanguage(bg, "en").ok());
  ASSERT_TRUE(svc->SetTheme(bg, "dark").ok());
  ASSERT_TRUE(svc->SetBackupWindow(bg, "not-a-window").ok());  // stored unchecked
  EXPECT_EQ(svc->GetLanguage(bg), "en");
  EXPECT_EQ(svc->GetTheme(bg), "dark");
  EXPECT_EQ(svc->GetBackupWindow(bg), "not-a-window");
  ASSERT_TRUE(svc->SetLanguage(bg, "").ok());
  EXPECT_EQ(svc->GetLanguage(bg), "zh-CN");

  // Makes writes to this one key fail; the earlier "dark" was saved before that.
  repo->failSet.insert("theme");
  auto st = svc->SetTheme(bg, "light");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "config set: database is locked") << "the store's error comes back unchanged";
}

TEST_F(SettingsTest, NotifyEventsDefaultsOnlyForAbsentKey) {
  // An empty object is still a stored record, so every event reads as off instead of taking the
  // defaults.
  repo->plain = {{"notify_events", "{}"}};
  auto off = svc->GetNotifyEvents(bg);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, cfg::NotifyEvents{});

  repo->plain = {{"notify_events", R"({"backup_complete":true})"}};
  auto one = svc->GetNotifyEvents(bg);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->BackupComplete);
  // BackupFailed is on by default, so reading it as off shows that stored JSON is not merged over
  // the defaults.
  EXPECT_FALSE(one->BackupFailed) << "a field missing from stored JSON reads as off";

  repo->plain = {{"notify_events", "{oops"}};
  auto bad = svc->GetNotifyEvents(bg);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("invalid notify_events config: ", 0), 0u) << bad.error().message();

  cfg::NotifyEvents e;
  e.AgentOffline = true;
  ASSERT_TRUE(svc->SetNotifyEvents(bg, e).ok());
  // All six fields are written, the false ones included, in a fixed order; the exact text
  // comparison depends on both.
  EXPECT_EQ(repo->Plain("notify_events"),
            R"({"backup_complete":false,"backup_failed":false,"cloud_sync_failed":false,"verify_alert":false,)"
            R"("agent_offline":true,"storage_pool_alert":false})");
  // Saving no value removes the key, which brings the defaults back. Saving a record with every
  // flag off would keep them off.
  ASSERT_TRUE(svc->SetNotifyEvents(bg, std::nullopt).ok());
  EXPECT_FALSE(repo->Plain("notify_events").has_value());
  EXPECT_EQ(*svc->GetNotifyEvents(bg), cfg::DefaultNotifyEvents());
}

TEST_F(SettingsTest, JsonRecordsRoundTripAndRemove) {
  // Filled by position, so the order of the struct's fields matters: 24 is hourly_keep, 7
  // daily_keep, 3 auto_recover_max and 50 auto_recover_pct.
  cfg::CrossRepoBackupConfig cross{true, 24, 7, 3, 50};
  ASSERT_TRUE(svc->SetCrossRepoBackup(bg, cross).ok());
  EXPECT_EQ(repo->Plain("cross_repo_backup"),
            R"({"enabled":true,"hourly_keep":24,"daily_keep":7,"auto_recover_max":3,"auto_recover_pct":50})");
  auto got = svc->GetCrossRepoBackup(bg);
  ASSERT_TRUE(got.ok() && got->has_value());
  // The first star opens the Result and the second the optional inside it.
  EXPECT_EQ(**got, cross);

  // Six different numbers, so that two fields swapped on the way out or back would break the
  // comparison.
  cfg::CacheLimits lim{100, 200, 300, 400, 5, 6};
  ASSERT_TRUE(svc->SetCacheLimits(bg, lim).ok());
  auto gotLim = svc->GetCacheLimits(bg);
  ASSERT_TRUE(gotLim.ok() && gotLim->has_value());
  EXPECT_EQ(**gotLim, lim);

  ASSERT_TRUE(svc->SetCrossRepoBackup(bg, std::nullopt).ok());
  ASSERT_TRUE(svc->SetCacheLimits(bg, std::nullopt).ok());
  EXPECT_FALSE(repo->Plain("cross_repo_backup").has_value());
  EXPECT_FALSE(repo->Plain("cache_limits").has_value());

  // Both texts are valid JSON of the wrong shape, a string where a boolean belongs and an array
  // where an object belongs, so the type checks are tested rather than the parser.
  repo->plain = {{"cross_repo_backup", R"({"enabled":"yes"})"}, {"cache_limits", "[1]"}};
  auto badCross = svc->GetCrossRepoBackup(bg);
  ASSERT_FALSE(badCross.ok());
  EXPECT_EQ(badCross.error().message().rfind("invalid cross_repo_backup config: ", 0), 0u);
  auto badLim = svc->GetCacheLimits(bg);
  ASSERT_FALSE(badLim.ok());
  EXPECT_EQ(badLim.error().message().rfind("invalid cache_limits config: ", 0), 0u);

  // The malformed record is still in the store, so a successful empty result also shows that its
  // text was not reached.
  repo->failAll = true;  // a read failure is "no record", not an error
  auto failed = svc->GetCrossRepoBackup(bg);
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->has_value());
}

TEST_F(SettingsTest, TLSExtraSANs) {
  ASSERT_TRUE(svc->SetTLSExtraSANs(bg, {"nas.local", "10.0.0.5"}).ok());
  EXPECT_EQ(repo->Plain("tls_extra_sans"), R"(["nas.local","10.0.0.5"])");
  EXPECT_EQ(svc->GetTLSExtraSANs(bg), (std::vector<std::string>{"nas.local", "10.0.0.5"}));
  // An empty list removes the key instead of storing an empty array.
  ASSERT_TRUE(svc->SetTLSExtraSANs(bg, {}).ok());
  EXPECT_FALSE(repo->Plain("tls_extra_sans").has_value());
  // In turn: bare text, an object, an array with one number in it, a cut-off array and a JSON
  // null. None is an error, since this getter has no way to report one.
  for (const char* stored : {"nas.local", R"({"a":1})", R"(["ok",3])", "[", "null"}) {
    repo->plain = {{"tls_extra_sans", stored}};
    EXPECT_TRUE(svc->GetTLSExtraSANs(bg).empty()) << stored;
  }
}

TEST_F(SettingsTest, AutoStartFollowsTheSessionEntry) {
  // The fake manager starts without an entry, so the key and the session disagree from the outset.
  repo->plain = {{"auto_start", "true"}};
  // The entry was removed outside the program: the key is corrected.
  EXPECT_FALSE(svc->GetAutoStart(bg));
  EXPECT_EQ(repo->Plain("auto_start"), "false");

  ASSERT_TRUE(svc->SetAutoStart(bg, true).ok());
  EXPECT_EQ(mgr->enabledFor, *target);
  EXPECT_EQ(repo->Plain("auto_start"), "true");
  // True because the entry was enabled for the same path that the target function still returns;
  // an entry for another path would not count.
  EXPECT_TRUE(svc->GetAutoStart(bg));

  ASSERT_TRUE(svc->SetAutoStart(bg, false).ok());
  EXPECT_EQ(mgr->disables, 1);
  EXPECT_EQ(repo->Plain("auto_start"), "false");
}

TEST_F(SettingsTest, AutoStartFailures) {
  repo->plain = {{"auto_start", "false"}};
  mgr->failEnable = base::Error("write autostart entry: permission denied");
  auto st = svc->SetAutoStart(bg, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "write autostart entry: permission denied");
  // The key started as "false", so a write made before the failed enable would show up here as
  // "true".
  EXPECT_EQ(repo->Plain("auto_start"), "false") << "a failed enable leaves the key as it was";

  mgr->failEnable = base::Error(autostart::ErrUnsupportedPlatform);
  st = svc->SetAutoStart(bg, true);
  ASSERT_FALSE(st.ok());
  // Compares against the error's identity rather than its text, which lets a caller tell this case
  // from a real failure.
  EXPECT_TRUE(base::Is(st, autostart::ErrUnsupportedPlatform));
  EXPECT_EQ(repo->Plain("auto_start"), "true") << "the wish is recorded on an unsupported platform";

  mgr->failDisable = base::Error(autostart::ErrUnsupportedPlatform);
  // Succeeds where enabling failed: without platform support there is no entry left to remove, so
  // the wish to be off is already met.
  ASSERT_TRUE(svc->SetAutoStart(bg, false).ok());
  EXPECT_EQ(repo->Plain("auto_start"), "false");

  mgr->failDisable = base::Error("remove autostart entry: read-only file system");
  // Set back to "true" because the step above left "false", and a key wrongly changed by the
  // failing disable could not be seen otherwise.
  repo->plain["auto_start"] = "true";
  st = svc->SetAutoStart(bg, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "remove autostart entry: read-only file system");
  EXPECT_EQ(repo->Plain("auto_start"), "true") << "a failed disable leaves the key as it was";
}

TEST_F(SettingsTest, AutoStartWithUnknownProgramPath) {
  // Stands for a program that cannot find its own path, so the service has nothing to give the
  // manager.
  target.reset();
  repo->plain = {{"auto_start", "true"}};
  EXPECT_TRUE(svc->GetAutoStart(bg));
  repo->plain = {{"auto_start", "yes"}};
  EXPECT_FALSE(svc->GetAutoStart(bg));

  auto st = svc->SetAutoStart(bg, true);
  // An unknown path is reported like an unsupported platform, and the wish is saved all the same.
  EXPECT_TRUE(base::Is(st, autostart::ErrUnsupportedPlatform));
  EXPECT_EQ(repo->Plain("auto_start"), "true");
  EXPECT_TRUE(svc->SetAutoStart(bg, false).ok());
  EXPECT_EQ(repo->Plain("auto_start"), "false");
  // Both counters only grow from zero, so a zero sum means the manager was neither asked to enable
  // nor to disable.
  EXPECT_EQ(mgr->enables + mgr->disables, 0);

  // Two errors are now possible, the failed key write and the unsupported platform. The caller
  // must get the first, since the second would suggest that the wish had been saved.
  repo->failSet.insert("auto_start");
  st = svc->SetAutoStart(bg, true);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(base::Is(st, autostart::ErrUnsupportedPlatform)) << "the write failure comes first";
}

TEST(AutostartTargetTest, LauncherBesideTheServerWinsElseTheServerItself) {
  base::testing::TempDir dir;
  std::string server = (dir.path() / "tarnel-server").string();
  // The temporary stream closes at the end of the statement, so the file exists on disk before the
  // next check.
  std::ofstream(server) << "x";
  EXPECT_EQ(autostartTargetFor(server), server);
  std::string launcher = (dir.path() / kLauncherFileName).string();
  std::ofstream(launcher) << "x";
  // Same argument as before but a different answer, because the directory is looked at on each
  // call.
  EXPECT_EQ(autostartTargetFor(server), launcher);
}

TEST_F(SettingsTest, AppInfoCarriesNameAndProgramVersion) {
  // The version is shared by the whole process, so it is kept here and put back at the end;
  // otherwise later tests would see "9.8.7".
  std::string before = programVersion();
  EXPECT_FALSE(before.empty());
  auto info = svc->GetAppInfo(bg);
  EXPECT_EQ(info.Name, "Tarnel Backup");
  EXPECT_EQ(info.Version, before);
  EXPECT_EQ(info.DataDir, "");
  EXPECT_FALSE(info.StorageUnlocked);
  setProgramVersion("9.8.7");
  // The service was built before the change, so the version is read on each call and not kept from
  // construction.
  EXPECT_EQ(svc->GetAppInfo(bg).Version, "9.8.7");
  setProgramVersion(before);
}

}  // namespace
}  // namespace tarnel::services
