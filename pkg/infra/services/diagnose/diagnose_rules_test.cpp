// The fifteen rules at and around their thresholds, with the texts and
// actions outside callers read.
#include "pkg/infra/services/diagnose/diagnose_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/base/format.h"

namespace tarnel::services {
namespace {

using ai::DiagnoseContext;

// Drives each rule through its public Match with hand-built contexts and compares findings, texts
// and actions with literal values. Rules are fetched by their position in NewDiagnoseRules, so the
// index numbers used below depend on the registration order that the first test pins. Threshold
// checks go through runDiagRuleTable, where small lambdas each fill one record of an otherwise
// empty context; exact texts and parameters are then checked on a single context. The two parsers
// are tested directly as well as through the rules that use them.
std::shared_ptr<ai::DiagnoseRule> diagRuleAt(size_t i) { return NewDiagnoseRules().at(i); }

// One row of a rule table. set fills a fresh context, and an empty severity means that the row
// does not check it, which suits rows that are expected to stay silent.
struct DiagRuleCase {
  const char* name;
  std::function<void(DiagnoseContext&)> set;
  bool fires;
  const char* severity = "";
};

void runDiagRuleTable(size_t rule, const std::vector<DiagRuleCase>& cases) {
  // One rule object serves all rows, so a rule that kept something from an earlier Match could
  // show up as a wrong result in a later row.
  auto r = diagRuleAt(rule);
  for (const auto& c : cases) {
    DiagnoseContext ctx;
    c.set(ctx);
    // The copy is compared after the call, to show that a rule leaves its input as it was.
    const DiagnoseContext before = ctx;
    auto f = r->Match(ctx);
    EXPECT_EQ(f.has_value(), c.fires) << c.name;
    EXPECT_EQ(ctx, before) << c.name << ": the context changed";
    // The finding is tested first, so a row that wrongly stays silent is reported by the check
    // above and is not dereferenced here.
    if (f && *c.severity) EXPECT_EQ(f->Severity, c.severity) << c.name;
  }
}

// Fixes the scope at each index. Rules of the same scope are not told apart here; the index-based
// tests below do that through their texts and ids.
TEST(DiagnoseRules, OrderAndScopes) {
  std::vector<std::string> scopes;
  for (const auto& r : NewDiagnoseRules()) scopes.push_back(r->Scope());
  EXPECT_EQ(scopes, (std::vector<std::string>{"backup_failure", "backup_failure", "backup_failure", "backup_failure",
                                              "backup_failure", "gc_issues", "gc_issues", "repo_health", "cloud_sync",
                                              "cloud_sync", "repo_health", "cloud_sync", "auto", "tls", "tls"}));
  // An empty context raises nothing.
  for (const auto& r : NewDiagnoseRules()) EXPECT_FALSE(r->Match(DiagnoseContext{}).has_value()) << r->Scope();
}

TEST(DiagnoseRules, Memory) {
  // Returns a setter that captures the numbers by value, so it can be stored in a table row and
  // run later. The other tests build their setters the same way.
  auto mem = [](uint64_t avail, uint64_t ws, uint64_t limit) {
    return [=](DiagnoseContext& c) { c.MemoryUsage = ai::MemoryUsage{16ull << 30, avail, ws, limit, 0}; };
  };
  // Covers both sides of each limit. The rows on the working set have 1 GiB available, which keeps
  // the first check of the rule from answering for the second.
  runDiagRuleTable(0, {
                          {"exactly 100 MiB available", mem(104'857'600, 10, 0), false},
                          {"one byte less", mem(104'857'599, 10, 0), true, "critical"},
                          {"memory unknown reads as 0", mem(0, 10, 0), true, "critical"},
                          {"working set at the limit", mem(1ull << 30, 512, 512), false},
                          {"working set over the limit", mem(1ull << 30, 513, 512), true, "warning"},
                          {"no limit", mem(1ull << 30, 9999, 0), false},
                      });
  DiagnoseContext c;
  c.MemoryUsage = ai::MemoryUsage{0, 1ull << 30, 600, 512, 117};
  auto f = diagRuleAt(0)->Match(c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Symptom, "Working set 600MB exceeds limit 512MB");
  EXPECT_EQ(f->Evidence, std::vector<std::string>{"working_set_mb=600 limit_mb=512"});
  // The memory rule gives advice but proposes no action.
  EXPECT_TRUE(f->RepairActions.empty());
}

TEST(DiagnoseRules, SQLiteBusyCountsMatchingEntries) {
  DiagnoseContext c;
  // Two of the three messages match, one for each wording the rule looks for; the middle one must
  // be left out of both the count and the evidence.
  c.RecentErrors = {{1, "warn", "db", "", "insert: SQLITE_BUSY", 0},
                    {2, "warn", "db", "", "disk is slow", 0},
                    {3, "warn", "db", "", "update: database is locked", 0}};
  auto f = diagRuleAt(1)->Match(c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Symptom, "2 SQLITE_BUSY errors in recent logs");
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"insert: SQLITE_BUSY", "update: database is locked"}));
  ASSERT_EQ(f->RepairActions.size(), 1u);
  EXPECT_EQ(f->RepairActions[0].ID, "vacuum_database_sqlite_busy");
  EXPECT_EQ(f->RepairActions[0].Type, "vacuum_database");
  // The encoded action has no params key although makeAction gave it an empty object, and no key
  // for a user action that is not required.
  EXPECT_EQ(base::JsonEncode(ai::ToJson(f->RepairActions[0])),
            R"({"id":"vacuum_database_sqlite_busy","type":"vacuum_database","description":"Run VACUUM + WAL )"
            R"(checkpoint to optimize database and reduce lock contention","risk":"low","reversible":true})");
}

TEST(DiagnoseRules, DiskLooksAtTheFirstRecordOnly) {
  // An extraFree of ~0ull stands for no extra volume. A plain 0 could not serve, because it is the
  // value the full extra volume needs.
  auto disk = [](uint64_t free, uint64_t extraFree) {
    return [=](DiagnoseContext& c) {
      c.DiskSpace = ai::DiskSpace{100ull << 30, (100ull << 30) - free, free, "/src", {}};
      if (extraFree != ~0ull) c.DiskSpace->Extra.push_back({100ull << 30, 0, extraFree, "/data", {}});
    };
  };
  runDiagRuleTable(2, {
                          {"exactly 1 GiB", disk(1'073'741'824, ~0ull), false},
                          {"one byte less", disk(1'073'741'823, ~0ull), true, "critical"},
                          {"full data volume in extra", disk(50ull << 30, 0), false},
                      });
  DiagnoseContext c;
  // The setter is called directly on the context. 300ull << 20 bytes divided by 1024 * 1024 gives
  // back the 300 in the symptom.
  disk(300ull << 20, ~0ull)(c);
  auto f = diagRuleAt(2)->Match(c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Symptom, "Only 300MB free disk space");
  EXPECT_EQ(f->RepairActions.at(0).ID, "run_gc_disk_full");
}

TEST(DiagnoseRules, StaleProgressNamesTheSource) {
  auto status = [](bool running, bool stale) {
    return [=](DiagnoseContext& c) {
      c.BackupStatus = ai::BackupStatus{running, stale, "scanning", 1};
      c.SourceInfo = {{7, "/src", 0, 0, {}}};
    };
  };
  // The rule needs both flags, so each of them is cleared once while the other stays set.
  runDiagRuleTable(3, {{"running and stale", status(true, true), true, "warning"},
                       {"running, fresh", status(true, false), false},
                       {"stale flag without a run", status(false, true), false}});
  DiagnoseContext c;
  status(true, true)(c);
  auto f = diagRuleAt(3)->Match(c);
  EXPECT_EQ(f->Symptom, "Backup stuck in phase scanning with no progress for 10+ minutes");
  // 7 is the id of the sole source in the context, which shows that the parameter comes from
  // SourceInfo.
  EXPECT_EQ(f->RepairActions.at(0).Params, (base::Json{{"source_id", 7}}));
}

// The file-error messages as the backup service writes them: more than ten
// paths with the count of the rest, then the errors.
TEST(DiagnoseRules, RepeatedFileFailuresParseTheBackupServiceMessages) {
  // Builds ten paths, f1 to f10, which is as many as the rule collects. The first file error
  // message below thus fills the list by itself.
  std::string files;
  for (int i = 1; i <= 10; ++i) files += (i > 1 ? ", " : "") + base::Format("/src/f%d.lock", i);
  DiagnoseContext c;
  c.SourceInfo = {{1, "/src", 0, 0, {}}, {2, "/other", 0, 0, {}}};
  // Five entries, newest first. Four belong to source 1: two failed runs and two file error
  // messages, the second of which holds wildcard paths, an empty item and a repeated path. The
  // last entry is a failed run of source 2.
  c.RecentErrors = {
      {5, "warn", "backup", "backup.completed", "source=docs, Backup completed: 1 new (5 files, 1 KB data), failed=12",
       1},
      {5, "warn", "file", "backup.file_error",
       "source=docs, failed=12 files=" + files + " ...+2 more errors=open /src/f1.lock: busy; read: EIO", 1},
      {4, "warn", "file", "backup.file_error", "source=docs, failed=2 files=/src/*.tmp, /src/[x].db, , /src/f1.lock",
       1},
      {3, "warn", "backup", "backup.completed", "source=docs, Backup completed: 0 new, failed=2", 1},
      {3, "warn", "backup", "backup.completed", "source=other, Backup completed, failed=9", 2},
  };
  auto f = diagRuleAt(4)->Match(c);
  ASSERT_TRUE(f);
  // The run of source 2 is not counted, because the first failed run in the log belongs to source
  // 1.
  EXPECT_EQ(f->Symptom, "2 recent backup(s) with failed files");
  EXPECT_EQ(f->RootCause, "No exclude rules configured — locked/cache files are being processed and failing");
  EXPECT_EQ(f->Evidence.size(), 2u);
  const auto& a = f->RepairActions.at(0);
  EXPECT_EQ(a.ID, "add_exclude_patterns_1");
  EXPECT_EQ(a.Description, "Add exclude patterns to source 1 for locked/cache files");
  // The expected patterns are just the ten paths, so the remainder count and the error texts after
  // the list have been cut off.
  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i) want.push_back(base::Format("/src/f%d.lock", i));
  EXPECT_EQ(a.Params["patterns"], base::Json(want));
  EXPECT_EQ(a.Params["source_id"], 1);

  // Every failed path already excluded: no finding. Some not: the other
  // root cause.
  c.SourceInfo[0].ExcludePatterns = {"*.lock"};
  EXPECT_FALSE(diagRuleAt(4)->Match(c));
  // Excludes one path of ten. The other nine are unmatched, so the finding returns, now for a
  // source that does have patterns.
  c.SourceInfo[0].ExcludePatterns = {"/src/f1.lock"};
  auto partly = diagRuleAt(4)->Match(c);
  ASSERT_TRUE(partly);
  EXPECT_EQ(partly->RootCause, "Files locked by running process or missing exclude rules");

  // Failed runs without any usable path: nothing to propose.
  DiagnoseContext runsOnly;
  runsOnly.SourceInfo = {{1, "/src", 0, 0, {}}};
  runsOnly.RecentErrors = {{5, "warn", "backup", "backup.completed", "source=docs, x, failed=1", 1},
                           {4, "warn", "backup", "backup.completed", "source=docs, y, failed=1", 1}};
  EXPECT_FALSE(diagRuleAt(4)->Match(runsOnly));
}

TEST(DiagnoseRules, ParseFailedFilePaths) {
  // Each row pairs a message with its paths. Besides the two list endings, the rows cover a
  // message without a list, wildcards and a duplicate, and a path holding a comma and a blank,
  // which is split in two.
  struct Case {
    const char* message;
    std::vector<std::string> want;
  } cases[] = {
      {"source=a, failed=1", {}},
      {"source=a, failed=2 files=/a, /b", {"/a", "/b"}},
      {"source=a, failed=2 files=/a, /b errors=x: y, z", {"/a", "/b"}},
      {"source=a, failed=30 files=/a, /b ...+28 more errors=e", {"/a", "/b"}},
      {"source=a, failed=3 files=/a*, /b?, /c[1], /d, /d", {"/d"}},
      {"source=a, failed=1 files=/with space/and, comma", {"/with space/and", "comma"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    parseFailedFilePaths(c.message, 10, out);
    EXPECT_EQ(out, c.want) << c.message;
  }
  // The limit counts what the vector already holds: with /x present and a limit of 2, there is
  // room for /a alone.
  std::vector<std::string> capped = {"/x"};
  parseFailedFilePaths("files=/a, /b, /c", 2, capped);
  EXPECT_EQ(capped, (std::vector<std::string>{"/x", "/a"}));
}

TEST(DiagnoseRules, SafetyMisconfiguration) {
  // Varies the preset and the minimum blob age; the other two settings stay fixed, as the rule
  // does not read them.
  auto safety = [](const char* preset, const char* age) {
    return [=](DiagnoseContext& c) { c.SafetyConfig = ai::SafetyConfig{preset, age, "4h", "1d"}; };
  };
  // 5m and 300s are the same age in two units, and 299s is the first value below it. The row with
  // 0 fails to parse for want of a unit and must not be taken for a zero age.
  runDiagRuleTable(5, {
                          {"aggressive", safety("aggressive", "5m"), true},
                          {"4m", safety("normal", "4m"), true},
                          {"5m", safety("normal", "5m"), false},
                          {"300s", safety("normal", "300s"), false},
                          {"299s", safety("normal", "299s"), true},
                          {"1h", safety("normal", "1h"), false},
                          {"0 has no unit", safety("normal", "0"), false},
                          {"empty", safety("normal", ""), false},
                      });
  DiagnoseContext c;
  safety("normal", "4m")(c);
  auto f = diagRuleAt(5)->Match(c);
  EXPECT_EQ(f->Symptom, "MinBlobAge is 4m, below recommended 5m");
  EXPECT_EQ(f->RepairActions.at(0).ID, "reset_gc_safety_min_age");
  EXPECT_EQ(f->RepairActions.at(0).Params, (base::Json{{"preset", "normal"}}));
  // Both settings are now bad. The action id shows that the preset is reported and not the age.
  safety("aggressive", "4m")(c);
  EXPECT_EQ(diagRuleAt(5)->Match(c)->RepairActions.at(0).ID, "reset_gc_safety_aggressive");
}

TEST(DiagnoseRules, ParseDuration) {
  // The blanks are trimmed first, then 10 times 60 gives 600.
  EXPECT_EQ(*parseDuration(" 10m "), 600);
  EXPECT_EQ(*parseDuration("1d"), 86'400);
  EXPECT_EQ(*parseDuration("2h"), 7'200);
  EXPECT_EQ(*parseDuration("7s"), 7);
  EXPECT_EQ(parseDuration("2x").error().message(), "unknown unit: x");
  EXPECT_EQ(parseDuration("").error().message(), "empty duration");
  EXPECT_EQ(parseDuration("   ").error().message(), "empty duration");
  // A unit without a number and a fraction both fail in the number, not in the unit, since m and h
  // are known.
  EXPECT_FALSE(parseDuration("m").ok());
  EXPECT_FALSE(parseDuration("1.5h").ok());
}

TEST(DiagnoseRules, CountThresholds) {
  // The argument goes into the orphan field, with the remaining counts fixed, so the two rows
  // differ in that number alone.
  auto blobs = [](int64_t orphans) {
    return [=](DiagnoseContext& c) { c.BlobStats = ai::BlobStats{500, 1000, orphans, 2, 0}; };
  };
  runDiagRuleTable(6, {{"100 orphans", blobs(100), false}, {"101 orphans", blobs(101), true, "warning"}});
  auto trash = [](int64_t n) {
    return [=](DiagnoseContext& c) { c.ManifestHealth = ai::ManifestHealth{3, {}, 0, n}; };
  };
  runDiagRuleTable(10, {{"1000 in trash", trash(1000), false}, {"1001 in trash", trash(1001), true, "warning"}});
  auto syncs = [](int64_t stuck, int64_t auth) {
    return [=](DiagnoseContext& c) { c.CloudSyncStatus = ai::CloudSyncStatus{0, stuck, 0, auth}; };
  };
  // The counts are crossed: five stuck syncs must not trigger the authentication rule, and in the
  // next table five authentication errors must not trigger the stuck sync rule.
  runDiagRuleTable(8, {{"no auth error", syncs(5, 0), false}, {"one auth error", syncs(0, 1), true, "critical"}});
  runDiagRuleTable(9, {{"none stuck", syncs(0, 5), false}, {"one stuck", syncs(1, 0), true, "warning"}});
  DiagnoseContext c;
  syncs(0, 2)(c);
  // Copied by value on purpose: the finding is a temporary that ends with this statement, and a
  // reference to its action would dangle.
  const auto reauth = diagRuleAt(8)->Match(c)->RepairActions.at(0);
  EXPECT_TRUE(reauth.RequiresUserAction);
  EXPECT_EQ(reauth.Risk, "none");
  EXPECT_EQ(diagRuleAt(9)->Match(DiagnoseContext{.CloudSyncStatus = ai::CloudSyncStatus{0, 3, 0, 0}})->Symptom,
            "3 cloud syncs stuck in syncing state");
}

TEST(DiagnoseRules, MissingManifestNamesItsSource) {
  DiagnoseContext c;
  c.SourceInfo = {{1, "/a", 0, 0, {}}, {2, "/b", 0, 0, {}}};
  // Source 2 is first among the missing manifests but second in SourceInfo, so a source_id of 2
  // proves that the number was read from the name and is not the fallback.
  c.ManifestHealth = ai::ManifestHealth{4, {"source_2", "source_1"}, 0, 0};
  auto f = diagRuleAt(7)->Match(c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Symptom, "2 missing manifest files");
  EXPECT_EQ(f->Severity, "critical");
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"source_2", "source_1"}));
  EXPECT_EQ(f->RepairActions.at(0).Params, (base::Json{{"source_id", 2}}));
  // The record stays set with an empty list, a different case from the unset record of an empty
  // context.
  c.ManifestHealth->MissingManifest.clear();
  EXPECT_FALSE(diagRuleAt(7)->Match(c));
}

TEST(DiagnoseRules, NotionEvidence) {
  DiagnoseContext c;
  // The source has a token and a sync error, so the count of missing tokens is 0 while its
  // evidence line is still present and ends after the prefix.
  c.NotionStatus = {{3, "Wiki", "error", 0, "token revoked", true, true, 0}};
  auto f = diagRuleAt(11)->Match(c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Symptom, "1 Notion source(s) with errors, 0 missing token");
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"Wiki (source 3): token revoked", "missing_token: "}));
  // The reverse case: no sync error, two sources without a token. The evidence shrinks to the one
  // joined line.
  c.NotionStatus = {{3, "Wiki", "never", 0, "", false, false, 0}, {4, "Docs", "ok", 0, "", false, true, 0}};
  f = diagRuleAt(11)->Match(c);
  EXPECT_EQ(f->Symptom, "0 Notion source(s) with errors, 2 missing token");
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"missing_token: Wiki (source 3), Docs (source 4)"}));
  c.NotionStatus = {{3, "Wiki", "ok", 0, "", true, true, 0}};
  EXPECT_FALSE(diagRuleAt(11)->Match(c));
}

TEST(DiagnoseRules, AINotes) {
  // Passing nullopt for snapshots leaves ManifestHealth unset, which is a different case from a
  // record with 0 snapshots; the table has a row for each.
  auto notes = [](int64_t total, int64_t aiNotes, std::optional<int64_t> snapshots) {
    return [=](DiagnoseContext& c) {
      c.AiNotesStatus = ai::AiNotesStatus{total, aiNotes, 0, 90};
      if (snapshots) c.ManifestHealth = ai::ManifestHealth{*snapshots, {}, 0, 0};
    };
  };
  runDiagRuleTable(12, {{"no notes, snapshots", notes(0, 0, 5), true, "info"},
                        {"no snapshots", notes(0, 0, 0), false},
                        {"no manifest health", notes(0, 0, std::nullopt), false},
                        {"push notes only", notes(2, 0, 5), false}});
}

TEST(DiagnoseRules, TLS) {
  // Takes the fields that the two TLS rules decide on. Platform is fixed, since it appears in the
  // evidence but decides nothing.
  auto tls = [](bool enabled, bool trusted, int64_t expiry, int64_t days) {
    return [=](DiagnoseContext& c) {
      ai::TLSStatus s;
      s.Enabled = enabled;
      s.CATrusted = trusted;
      s.CertExpiry = expiry;
      s.DaysToExpiry = days;
      s.Platform = "linux";
      c.TLSStatus = s;
    };
  };
  runDiagRuleTable(13, {{"untrusted", tls(true, false, 1, 300), true, "warning"},
                        {"trusted", tls(true, true, 1, 300), false},
                        {"TLS off", tls(false, false, 0, 0), false}});
  // The CA is trusted in each row, so these results rest on the expiry alone. The row without a
  // known expiry has 3 days left and would be critical if the 0 were not tested.
  runDiagRuleTable(14, {{"31 days", tls(true, true, 1, 31), false},
                        {"30 days", tls(true, true, 1, 30), true, "warning"},
                        {"7 days", tls(true, true, 1, 7), true, "warning"},
                        {"6 days", tls(true, true, 1, 6), true, "critical"},
                        {"expired", tls(true, true, 1, -3), true, "critical"},
                        {"no expiry known", tls(true, true, 0, 3), false},
                        {"TLS off", tls(false, true, 1, 3), false}});
  DiagnoseContext c;
  // An untrusted CA with 6 days left makes both TLS rules fire on one context.
  tls(true, false, 1'800'000'000, 6)(c);
  EXPECT_EQ(diagRuleAt(13)->Match(c)->Evidence, std::vector<std::string>{"ca_trusted=false platform=linux"});
  auto f = diagRuleAt(14)->Match(c);
  EXPECT_EQ(f->Evidence, std::vector<std::string>{"days_to_expiry=6 expiry_unix=1800000000"});
  EXPECT_EQ(f->RepairActions.at(0).ID, "restart_server");
  EXPECT_EQ(f->RepairActions.at(0).Risk, "medium");
}

}  // namespace
}  // namespace tarnel::services
