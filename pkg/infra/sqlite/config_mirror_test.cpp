/*
 * Pins the exact shape of the configuration document and what survives reading it back. Source
 * entries are checked on their own first, with a fully filled record and an empty one, by
 * comparing the ordered key list and then the decoded record. Whole documents follow, checked as
 * literal text, by key order and by parsing them again. The remaining cases feed damaged input and
 * separate what is only logged, such as undecodable exclusion text, from what fails the parse,
 * such as a key of the wrong type.
 */
#include "pkg/infra/sqlite/config_mirror.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"

namespace tarnel::sqlite {
namespace {

// Returns the keys in the object's own iteration order, without sorting, so comparing the result
// with a vector checks the order as well as the presence of keys.
std::vector<std::string> KeysOf(const base::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Every field written to an entry has a non-empty value here, so no key is left out. A new field
// needs a value here too, otherwise its key could be missing or its value lost without a failing
// test.
source::Source FullSource() {
  source::Source s;
  s.ID = 7;
  s.CloudID = "dev/7";
  s.DeviceID = "dev";
  s.Hostname = "host";
  s.OS = "linux";
  s.Path = "/home/u/docs";
  s.Name = "Docs";
  s.Group = "g";
  s.Subgroup = "sg";
  s.Enabled = true;
  s.Schedule = "daily";
  s.ScheduleConfig = "{\"at\":\"02:00\"}";
  s.Retention = "custom";
  s.RetentionCustom = "7d";
  s.RetentionMinCount = 3;
  s.ExcludePatterns = {"*.tmp", "cache/"};
  s.EnableAI = true;
  s.WatchMode = "auto";
  s.CompressionType = "zstd";
  s.CompressionLvl = 3;
  s.ChunkConcurrency = 4;
  // The values are the CPU percentage and the memory limit in megabytes, in that order, as the
  // encoded text checked below shows.
  s.ResourceLimits = {50, 512};
  s.IndexStatus = "ready";
  s.ChangeCursor = "c1";
  // The times and totals in this record run from 11 to 17 without repeats, so two of them swapped
  // in writing or reading would show up in the comparison.
  s.LastBackupAt = 11;
  s.FileCount = 12;
  s.TotalBytes = 13;
  s.RepoPaths = {"/r1", "cloud://5/photos"};
  s.Starred = true;
  s.ReadOnly = true;
  s.SourceType = "folder";
  s.PluginID = "p";
  s.CreatedAt = 14;
  s.UpdatedAt = 15;
  s.LastLockedFiles = 1;
  s.LastLockedPaths = {"/home/u/docs/locked.db"};
  s.LastLockedAt = 16;
  s.VolumeBackupEnabled = true;
  s.VolumeSerial = "uuid";
  s.VolumeLabel = "USB";
  s.LastStatus = "failed";
  s.LastError = "disk full";
  s.LastFinishedAt = 17;
  return s;
}

// The key list covers writing, and the comparison at the end covers reading: a key that is written
// but not read back leaves its field at the default and makes the records differ.
TEST(ConfigMirrorTest, SourceEntryHasEveryKeyInOrderAndRoundTrips) {
  source::Source s = FullSource();
  base::Json e = modelToSourceJSON(s);
  EXPECT_EQ(KeysOf(e), (std::vector<std::string>{"id",
                                                 "cloud_id",
                                                 "device_id",
                                                 "hostname",
                                                 "os",
                                                 "path",
                                                 "name",
                                                 "group_name",
                                                 "subgroup",
                                                 "enabled",
                                                 "schedule",
                                                 "schedule_config",
                                                 "retention",
                                                 "retention_custom",
                                                 "retention_min_count",
                                                 "exclude_patterns",
                                                 "enable_ai",
                                                 "watch_mode",
                                                 "compression_type",
                                                 "compression_level",
                                                 "chunk_concurrency",
                                                 "resource_limits",
                                                 "index_status",
                                                 "change_cursor",
                                                 "last_backup_at",
                                                 "file_count",
                                                 "total_bytes",
                                                 "repo_paths",
                                                 "starred",
                                                 "read_only",
                                                 "source_type",
                                                 "plugin_id",
                                                 "created_at",
                                                 "updated_at",
                                                 "last_locked_files",
                                                 "last_locked_paths",
                                                 "last_locked_at",
                                                 "volume_backup_enabled",
                                                 "volume_serial",
                                                 "volume_label",
                                                 "last_status",
                                                 "last_error",
                                                 "last_finished_at"}));
  // Both values are strings that contain JSON, not nested arrays or objects, hence the escaped
  // quotes.
  EXPECT_EQ(e["exclude_patterns"], "[\"*.tmp\",\"cache/\"]");
  EXPECT_EQ(e["resource_limits"], "{\"max_cpu_percent\":50,\"max_memory_mb\":512}");
  auto back = sourceJSONToModel(e);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
}

// Of the 43 keys, 12 remain for a default record. They are the ones written with omit_empty false,
// plus the exclusion and limit texts, which are never empty strings.
TEST(ConfigMirrorTest, EmptySourceKeepsOnlyTheAlwaysWrittenKeys) {
  base::Json e = modelToSourceJSON(source::Source{});
  EXPECT_EQ(KeysOf(e),
            (std::vector<std::string>{"id", "path", "name", "enabled", "schedule", "retention", "exclude_patterns",
                                      "enable_ai", "watch_mode", "resource_limits", "starred", "read_only"}));
  // The two empty forms differ: a missing list is the text "null", while zero limits are an empty
  // object. Both must decode to the defaults, which the comparison below confirms.
  EXPECT_EQ(e["exclude_patterns"], "null");
  EXPECT_EQ(e["resource_limits"], "{}");
  auto back = sourceJSONToModel(e);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, source::Source{});
}

// Damage in one text field must cost that field alone, with one log line, and the entry must still
// load.
TEST(ConfigMirrorTest, UndecodableTextFieldsLoadEmptyAndLogWhileOtherFieldsLoad) {
  struct Case {
    const char* key;
    const char* text;
    const char* log;
  };
  // The first row is not JSON at all. The second is valid JSON of the wrong shape, so it gets past
  // the parser and fails in the list decoding. The third fails on the type of a member inside the
  // limits.
  for (const Case& c : {Case{"exclude_patterns", "[not json", "parse exclude patterns failed"},
                        Case{"exclude_patterns", "{\"a\":1}", "parse exclude patterns failed"},
                        Case{"resource_limits", "{\"max_cpu_percent\":\"x\"}", "parse resource limits failed"}}) {
    // A new capture for each row, so that the expected count of one belongs to that row alone.
    base::testing::CaptureLog log;
    base::Json e = modelToSourceJSON(FullSource());
    e[c.key] = c.text;
    auto s = sourceJSONToModel(e);
    ASSERT_TRUE(s.ok()) << c.key;
    EXPECT_EQ(log.Count(c.log), 1u) << c.text;
    // Starts from the full record and clears just the damaged field, so the comparison also proves
    // that the other fields were loaded.
    source::Source want = FullSource();
    if (std::string(c.key) == "exclude_patterns") want.ExcludePatterns.clear();
    if (std::string(c.key) == "resource_limits") want.ResourceLimits = {};
    EXPECT_EQ(*s, want) << c.text;
  }
  // "[]" and empty text are an empty list without complaint.
  for (const char* text : {"[]", "", "null"}) {
    // The three texts take two routes: "[]" and empty text skip the parser, while "null" is parsed
    // and then recognised as no list. The entry starts with two patterns, so the replaced text is
    // what makes the result empty.
    base::testing::CaptureLog log;
    base::Json e = modelToSourceJSON(FullSource());
    e["exclude_patterns"] = text;
    auto s = sourceJSONToModel(e);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->ExcludePatterns.empty());
    EXPECT_EQ(log.Count("parse exclude patterns failed"), 0u) << text;
  }
}

TEST(ConfigMirrorTest, EmptyDocumentHoldsOnlyVersionAndTime) {
  ConfigDocument doc;
  doc.Version = 2;
  doc.UpdatedAt = "2026-01-01T00:00:00Z";
  // Comparing the literal text fixes the two-space indent, the key order, the missing final
  // newline and the absence of keys for empty lists and settings.
  EXPECT_EQ(EncodeConfigDocument(doc), "{\n  \"version\": 2,\n  \"updated_at\": \"2026-01-01T00:00:00Z\"\n}");
}

TEST(ConfigMirrorTest, DocumentLayoutSettingsSortedAndHTMLEscaped) {
  ConfigDocument doc;
  doc.Version = 2;
  doc.UpdatedAt = "t";
  // One value holds characters that the encoder escapes and the other is empty, to show that an
  // empty setting is still written.
  doc.Settings = {{"zeta", "<b>&</b>"}, {"alpha", ""}};
  doc.Repositories = {{1, "/r", "", "local", true}};
  // The first backend has a configuration and the second has none, so the key lists below show
  // config_encrypted both present and left out.
  doc.CloudBackends = {{3, "s3", "b", "c2VhbGVk"}, {4, "s3", "nocfg", ""}};
  std::string text = EncodeConfigDocument(doc);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"zeta\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""), std::string::npos) << text;
  auto j = base::JsonParse(text);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(KeysOf(*j),
            (std::vector<std::string>{"version", "updated_at", "repositories", "cloud_backends", "settings"}));
  EXPECT_EQ(KeysOf((*j)["settings"]), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ((*j)["settings"]["alpha"], "");
  EXPECT_EQ(KeysOf((*j)["repositories"][0]), (std::vector<std::string>{"id", "path", "type", "encrypted"}));
  EXPECT_EQ(KeysOf((*j)["cloud_backends"][0]), (std::vector<std::string>{"id", "type", "name", "config_encrypted"}));
  EXPECT_EQ(KeysOf((*j)["cloud_backends"][1]), (std::vector<std::string>{"id", "type", "name"}));

  auto back = ParseConfigDocument(text);
  ASSERT_TRUE(back.ok());
  // The parser turns the escapes back into the plain characters, so the settings match the
  // originals.
  EXPECT_EQ(back->Settings, doc.Settings);
  EXPECT_EQ(back->Repositories, doc.Repositories);
  EXPECT_EQ(back->CloudBackends, doc.CloudBackends);
}

TEST(ConfigMirrorTest, ParseToleratesMissingPartsAndRejectsWrongTypes) {
  // A JSON object of some other kind is not an error for the parser, because unknown keys are
  // ignored. It can be told apart only by its version of 0, so callers have to check that.
  auto cli = ParseConfigDocument("{\"api_token\":\"abc\",\"api_port\":9275}");
  ASSERT_TRUE(cli.ok());
  EXPECT_EQ(cli->Version, 0);  // not a mirror: the callers refuse it
  EXPECT_TRUE(cli->Sources.empty());
  EXPECT_TRUE(cli->Settings.empty());

  // Null counts as absent for both the list and the map, and the unknown key "extra" is passed
  // over whatever its type.
  auto nulls = ParseConfigDocument("{\"version\":1,\"sources\":null,\"settings\":null,\"extra\":[1]}");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->Version, 1);

  // Empty text fails in the parser, and "[]" parses but is not an object. The others are objects
  // with a wrong type at different depths: a top-level key, a list, a source field, a settings
  // value and a repository field.
  for (const char* bad : {"", "[]", "{\"version\":\"2\"}", "{\"version\":2,\"sources\":{}}",
                          "{\"version\":2,\"sources\":[{\"id\":\"7\"}]}", "{\"version\":2,\"settings\":{\"a\":1}}",
                          "{\"version\":2,\"repositories\":[{\"encrypted\":\"yes\"}]}"}) {
    EXPECT_FALSE(ParseConfigDocument(bad).ok()) << bad;
  }
}

// Covers all six names in the list, then near misses: a secret name with a suffix must not match,
// nor must the empty key.
TEST(ConfigMirrorTest, SecretKeysAreKnown) {
  for (const char* k :
       {"api_token", "web_ui_password", "web_ui_totp_secret", "email_config", "webhook_config", "notify_channels"}) {
    EXPECT_TRUE(IsSecretSettingKey(k)) << k;
  }
  // The bcrypt hash is not a secret in clear and must survive in the mirror.
  for (const char* k : {"web_ui_password_hash", "language", "api_token_x", ""})
    EXPECT_FALSE(IsSecretSettingKey(k)) << k;
}

}  // namespace
}  // namespace tarnel::sqlite
