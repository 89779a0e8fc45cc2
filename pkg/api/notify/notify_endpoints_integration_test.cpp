// The notification settings routes over a whole installation: the masks of
// secrets and their restore, channel ids, and the three test sends against
// the local SMTP server and HTTP receivers.
#include <gtest/gtest.h>

#include <string>

#include "pkg/api/testing/admin_api_fixture.h"
#include "pkg/base/json.h"
#include "pkg/domain/config/settings.h"
#include "pkg/infra/services/notify/testing/notify_test_util.h"

namespace tarnel::api::testing {
namespace {

using base::Json;
using services::testing::HTTPReceiver;

class NotifyAPI : public AdminAPIFixture {
 protected:
  // Reads the webhook straight from the settings service, so that tests see the unmasked values
  // that the route hides.
  config::WebhookConfig StoredWebhook() {
    auto w = a->ctr->SettingsService->GetWebhookConfig(a->bg);
    EXPECT_TRUE(w.ok() && *w);
    // EXPECT does not stop the test, so an absent webhook yields an empty config instead of a null
    // dereference.
    return w.ok() && *w ? **w : config::WebhookConfig{};
  }
};

TEST_F(NotifyAPI, NothingStoredReadsAsDefaults) {
  auto cfg = a->Call("GET", "/api/v1/notify/config");
  ASSERT_EQ(cfg.status, 200);
  EXPECT_TRUE(cfg.json["email"].is_null());
  EXPECT_TRUE(cfg.json["webhook"].is_null());
  EXPECT_EQ(cfg.json["events"], config::ToJson(config::DefaultNotifyEvents()));
  auto chans = a->Call("GET", "/api/v1/notify/channels");
  // No channels read as null rather than as an empty array.
  EXPECT_EQ(chans.json, (Json{{"channels", nullptr}}));
  for (const char* route : {"/api/v1/notify/config", "/api/v1/notify/channels"}) {
    // Cut-off JSON fails in the parser, before any setting is touched.
    auto bad = a->Call("PUT", route, "[1,");
    EXPECT_EQ(bad.status, 400) << route;
    EXPECT_EQ(ErrorMessage(bad), "Invalid JSON body");
    EXPECT_EQ(a->Call("POST", route, "{}").status, 405);
  }
  for (const char* route :
       {"/api/v1/notify/test-email", "/api/v1/notify/test-webhook", "/api/v1/notify/channels/test"}) {
    // The method check comes first, so GET gets 405 and no test send is started.
    auto got = a->Call("GET", route);
    EXPECT_EQ(got.status, 405);
    EXPECT_EQ(ErrorMessage(got), "Use POST");
  }
}

TEST_F(NotifyAPI, WebhookSecretAndAddressAreMaskedAndRestored) {
  HTTPReceiver receiver;
  // The path is the secret part here: the mask keeps only its last four characters, `path`.
  const std::string url = receiver.url("/hooks/T000/B000/very-secret-path");
  const std::string secret = "whsec-0123456789abcdefghijkl";
  auto put =
      a->Call("PUT", "/api/v1/notify/config", Json{{"webhook", {{"url", url}, {"secret", secret}, {"enabled", true}}}});
  ASSERT_EQ(put.status, 200) << put.body;
  // One PUT runs the change callback once, although saveConfig can do up to three saves.
  EXPECT_EQ(a->configChanges, 1);
  auto got = a->Call("GET", "/api/v1/notify/config");
  const Json shown = got.json["webhook"];
  // The first and last four characters stay: `whse` and `ijkl` around four stars.
  EXPECT_EQ(shown["secret"], "whse****ijkl");
  EXPECT_EQ(shown["url"], url.substr(0, 4) + "****" + url.substr(url.size() - 4));
  EXPECT_EQ(got.body.find("very-secret-path"), std::string::npos);

  // The form sends the masked values back: the stored ones stay.
  ASSERT_EQ(a->Call("PUT", "/api/v1/notify/config", Json{{"webhook", shown}}).status, 200);
  // Both masks passed through restoreMasked, so the stored values equal the original ones, not
  // `whse****ijkl`.
  EXPECT_EQ(StoredWebhook().URL, url);
  EXPECT_EQ(StoredWebhook().Secret, secret);
  auto test = a->Call("POST", "/api/v1/notify/test-webhook");
  EXPECT_EQ(test.status, 200) << test.body;
  // ASSERT, because the next lines index the first request.
  ASSERT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(receiver.requests()[0].target, "/hooks/T000/B000/very-secret-path");
  EXPECT_EQ(receiver.requests()[0].JSON()["event"], "test");

  // An empty secret removes it; "****" with nothing stored is stored as sent.
  Json cleared = shown;
  // An empty string is no mask, so saveConfig stores it as it is; the address in `cleared` is
  // still masked and takes the stored one.
  cleared["secret"] = "";
  ASSERT_EQ(a->Call("PUT", "/api/v1/notify/config", Json{{"webhook", cleared}}).status, 200);
  EXPECT_EQ(StoredWebhook().Secret, "");
  // The stored secret is now empty, so restoreMasked finds nothing to put back and the four stars
  // are saved literally.
  cleared["secret"] = "****";
  ASSERT_EQ(a->Call("PUT", "/api/v1/notify/config", Json{{"webhook", cleared}}).status, 200);
  EXPECT_EQ(StoredWebhook().Secret, "****");

  // A webhook that is switched off fails its test with the service's text.
  cleared["enabled"] = false;
  ASSERT_EQ(a->Call("PUT", "/api/v1/notify/config", Json{{"webhook", cleared}}).status, 200);
  auto off = a->Call("POST", "/api/v1/notify/test-webhook");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(ErrorCode(off), "test_failed");
  EXPECT_EQ(ErrorMessage(off), "webhook not configured");
}

TEST_F(NotifyAPI, EmailPasswordIsNeverShownAndKeptOnSave) {
  services::testing::LocalSMTPServer smtp("plain", "none");
  Json email = {{"host", "127.0.0.1"},       {"port", smtp.port()},          {"username", ""},
                {"password", "smtp-pass-1"}, {"from", "backup@example.org"}, {"to", "me@example.org"},
                {"use_tls", false}};
  ASSERT_EQ(a->Call("PUT", "/api/v1/notify/config", Json{{"email", email}}).status, 200);
  auto got = a->Call("GET", "/api/v1/notify/config");
  // readConfig empties the password, and the key is then missing altogether, not present as an
  // empty string.
  EXPECT_FALSE(got.json["email"].contains("password"));
  EXPECT_EQ(got.body.find("smtp-pass-1"), std::string::npos);
  // Saved again from the form, without the password: the stored one stays.
  ASSERT_EQ(a->Call("PUT", "/api/v1/notify/config", Json{{"email", got.json["email"]}}).status, 200);
  auto stored = a->ctr->SettingsService->GetEmailConfig(a->bg);
  ASSERT_TRUE(stored.ok() && *stored);
  // saveConfig has no restore step for this password, so the value is kept by SaveEmailConfig,
  // which got an empty one.
  EXPECT_EQ((*stored)->Password, "smtp-pass-1");

  auto sent = a->Call("POST", "/api/v1/notify/test-email");
  EXPECT_EQ(sent.status, 200) << sent.body;
  // Polled, as the server may record the message after the route has answered.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return smtp.messages().size() == 1; }));
  EXPECT_EQ(smtp.messages()[0].meta["subject"], "[Tarnel Backup] Test Email");
}

TEST_F(NotifyAPI, ChannelsGetIdsAndTheListReplacesTheStoredOne) {
  HTTPReceiver receiver;
  // Leaves `id` out when empty, so that saveChannels assigns one.
  auto hook = [&](const std::string& id, const std::string& path) {
    Json c = {{"type", "webhook"}, {"enabled", true}, {"config", {{"url", receiver.url(path)}}}};
    if (!id.empty()) c["id"] = id;
    return c;
  };
  auto put = [&](Json list) { return a->Call("PUT", "/api/v1/notify/channels", Json{{"channels", list}}); };
  // Two channels without ids in one request: the position added by newChannelID must keep their
  // ids apart.
  ASSERT_EQ(put(Json::array({hook("", "/one-long-enough-secret"), hook("", "/two-long-enough-secret")})).status, 200);
  auto got = a->Call("GET", "/api/v1/notify/channels");
  ASSERT_EQ(got.json["channels"].size(), 2u);
  const std::string first = got.json["channels"][0]["id"], second = got.json["channels"][1]["id"];
  EXPECT_EQ(first.rfind("ch_", 0), 0u);
  EXPECT_EQ(second.rfind("ch_", 0), 0u);
  EXPECT_NE(first, second);

  // The first sent back masked keeps its address; the second is left out.
  Json kept = got.json["channels"][0];
  ASSERT_EQ(put(Json::array({kept})).status, 200);
  auto stored = a->ctr->SettingsService->GetNotifyChannels(a->bg);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->Channels.size(), 1u);
  // The channel is matched by its id; `url` is a secret key of the kind webhook, so it came back
  // masked and was restored.
  EXPECT_EQ(stored->Channels[0].Config.at("url"), receiver.url("/one-long-enough-secret"));

  auto test = a->Call("POST", "/api/v1/notify/channels/test", Json{{"channel_id", first}});
  EXPECT_EQ(test.status, 200) << test.body;
  ASSERT_EQ(receiver.requests().size(), 1u);
  // Proves that the send used the restored address, not the mask.
  EXPECT_EQ(receiver.requests()[0].target, "/one-long-enough-secret");
  // The list saved last held only the first channel, so the id of the second is unknown by now.
  auto unsaved = a->Call("POST", "/api/v1/notify/channels/test", Json{{"channel_id", second}});
  EXPECT_EQ(unsaved.status, 400);
  EXPECT_EQ(ErrorCode(unsaved), "test_failed");
  EXPECT_EQ(ErrorMessage(unsaved), "channel not found: " + second);
  // Three ways to an empty id: the key is missing, the body does not parse, the value is empty.
  for (const char* body : {"{}", "{", R"({"channel_id":""})"}) {
    auto bad = a->Call("POST", "/api/v1/notify/channels/test", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(ErrorMessage(bad), "channel_id required");
  }
}

}  // namespace
}  // namespace tarnel::api::testing
