// JSON forms of the settings, log and audit records: stored and served keys,
// left-out empty values, and reading back like Go's Unmarshal.
#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/domain/config/delete_audit.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/config/unimplemented.h"

namespace tarnel::config {
namespace {

using base::JsonEncode;

// Pins the exact text, key order included, so it catches a renamed, moved or newly omitted key.
// The email case has an empty password and no "password" key, while port and use_tls appear even
// when false.
TEST(SettingsRecordsTest, EmptySecretsAndOptionalKeysAreLeftOut) {
  EXPECT_EQ(JsonEncode(ToJson(EmailConfig{"h", 25, "u", "", "f", "t", false})),
            R"({"host":"h","port":25,"username":"u","from":"f","to":"t","use_tls":false})");
  EXPECT_EQ(JsonEncode(ToJson(WebhookConfig{"https://x", "", "", true})), R"({"url":"https://x","enabled":true})");
  // With the name, both maps and the minimum severity empty, only id, type and enabled remain; a
  // false flag is still written.
  NotifyChannel ch{"1", "bark", "", false, {}, {}, ""};
  EXPECT_EQ(JsonEncode(ToJson(ch)), R"({"id":"1","type":"bark","enabled":false})");
  // Here "url" is given first but "device_key" comes out first, because std::map iterates in key
  // order and not in insertion order.
  ch.Config = {{"url", "u"}, {"device_key", "k"}};
  ch.Events = {{"backup_failed", true}};
  EXPECT_EQ(JsonEncode(ToJson(ch)), R"({"id":"1","type":"bark","enabled":false,"config":{"device_key":"k","url":"u"},)"
                                    R"("events":{"backup_failed":true}})");
}

TEST(SettingsRecordsTest, ReadsBackAndRefusesWrongTypes) {
  NotifyChannelsConfig in;
  // Fills every field, including an event set to false, so the equality check below fails if a
  // reader or writer drops one or treats a false entry as absent.
  in.Channels.push_back({"a", "telegram", "phone", true, {{"bot_token", "t"}}, {{"x", false}}, "warn"});
  auto parsed = base::JsonParse(JsonEncode(ToJson(in)));
  ASSERT_TRUE(parsed.ok());
  NotifyChannelsConfig out;
  ASSERT_TRUE(FromJson(*parsed, &out).ok());
  EXPECT_EQ(out, in);

  // The null rows must pass and leave the record alone. The others put a wrong type at successive
  // depths: an array element, an event value, a config value and the top level.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"null", true},
      {R"({"channels":null})", true},
      {R"({"channels":[1]})", false},
      {R"({"channels":[{"events":{"a":"yes"}}]})", false},
      {R"({"channels":[{"config":{"a":1}}]})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    auto j = base::JsonParse(c.text);
    ASSERT_TRUE(j.ok()) << c.text;
    // A fresh record for each case, so nothing read by one row carries over to the next.
    NotifyChannelsConfig cfg;
    EXPECT_EQ(FromJson(*j, &cfg).ok(), c.ok) << c.text;
  }
  EmailConfig e;
  // A number written as text is refused, not converted to 25.
  auto wrong = base::JsonParse(R"({"port":"25"})");
  EXPECT_FALSE(FromJson(*wrong, &e).ok());
}

// The three file counters are written even at 0, whereas the other zero or empty fields, such as
// source_id and stage, disappear.
TEST(LogRecordsTest, ReadEntriesLeaveOutZeroes) {
  LogEntry e;
  e.ID = 3;
  e.Level = "info";
  e.Message = "m";
  e.CreatedAt = 5;
  EXPECT_EQ(
      JsonEncode(ToJson(e)),
      R"({"id":3,"level":"info","message":"m","files_new":0,"files_changed":0,"files_deleted":0,"created_at":5})");
  // Keys missing from the text leave the defaults of the new record in place, so an almost empty
  // entry still compares equal after the round trip.
  LogWriteEntry w;
  w.SourceID = 1;
  auto j = base::JsonParse(JsonEncode(ToJson(w)));
  LogWriteEntry back;
  ASSERT_TRUE(FromJson(*j, &back).ok());
  EXPECT_EQ(back, w);
  EXPECT_EQ(
      JsonEncode(ToJson(CleanupLogEntry{1, "/r", "gc", 2, 3, true, "", 4})),
      R"({"id":1,"repo_path":"/r","action":"gc","blobs_removed":2,"bytes_freed":3,"dry_run":true,"created_at":4})");
}

// An empty reason and trigger stay in the text, as do zero counts and a false dry_run.
TEST(AuditRecordsTest, SourceDetailsAndErrorLeftOutWhenEmpty) {
  DeleteAuditRecord r;
  r.ID = 1;
  r.RepoPath = "/r";
  r.Action = "gc";
  r.CreatedAt = 9;
  EXPECT_EQ(JsonEncode(ToJson(r)),
            R"({"id":1,"repo_path":"/r","action":"gc","reason":"","trigger":"","blobs_affected":0,"bytes_freed":0,)"
            R"("dry_run":false,"created_at":9})");
  DeleteAuditListOptions o;
  // Only source_id has the wrong type; the valid repo_path and limit do not save the read.
  auto j = base::JsonParse(R"({"repo_path":"/r","limit":5,"source_id":"x"})");
  EXPECT_FALSE(FromJson(*j, &o).ok());
}

// The base of the settings service's fakes: the calls that can fail answer
// an error that is base::ErrNotImplemented naming them; the plain getters
// answer empty values.
TEST(UnimplementedSettingsService, AnswersNotImplementedNamingTheOperation) {
  UnimplementedSettingsService svc;
  const auto ctx = base::Context::Background();
  auto token = svc.GetAPIToken(ctx);
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(base::Is(token, base::ErrNotImplemented));
  EXPECT_EQ(token.error().message(), "not implemented: GetAPIToken");
  EXPECT_EQ(svc.SetTheme(ctx, "dark").message(), "not implemented: SetTheme");
  // The fake applies none of the real defaults, so the port is 0 and not 9275, and the language is
  // empty and not "zh-CN".
  EXPECT_EQ(svc.GetAPIPort(ctx), 0);
  EXPECT_EQ(svc.GetLanguage(ctx), "");
}

}  // namespace
}  // namespace tarnel::config
