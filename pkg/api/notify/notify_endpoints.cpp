/*
 * Answers the requests that read, save and test the notification settings. Reads load from the
 * settings service, hide the secrets and encode the rest. Saves decode the whole body first, put
 * stored secrets back where a mask was sent, write through the service and then run the change
 * callback. Test sends go to the notification service, and answerTest turns their status into the
 * answer. A helper that refuses a request has already written the answer, so its caller just
 * returns.
 */
#include "pkg/api/notify/notify_endpoints.h"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/notify/notify.h"

namespace tarnel::api {

using maintenance::requireMethod;

namespace {

base::Logger NotifyLog() { return base::Log().With({{"component", "api"}}); }

// A masked value takes the stored one, when one is stored.
void restoreMasked(std::string* given, const std::string& stored) {
  // Without a stored value the mask itself stays in place and is saved as sent.
  if (isMaskedValue(*given) && !stored.empty()) *given = stored;
}

// A new channel's id: "ch_" and the time in Unix nanoseconds plus its
// position in the list, with a fresh clock reading for each.
std::string newChannelID(size_t position) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The position keeps two new channels of one request apart when the clock reads the same for
  // both: readings of 1000 give ch_1000 and ch_1001.
  return "ch_" + std::to_string(now + static_cast<int64_t>(position));
}

}  // namespace

// readChannels masks and saveChannels restores by this same list, so a key added here is covered
// in both directions. The returned reference points to a static and stays valid.
const std::vector<std::string>& channelSecretKeys(const std::string& kind) {
  static const std::map<std::string, std::vector<std::string>> kSecrets = {
      {"bark", {"device_key"}},       {"discord", {"webhook"}},
      {"webhook", {"url", "secret"}}, {"dingtalk", {"webhook", "secret"}},
      {"telegram", {"bot_token"}},    {"serverchan", {"send_key"}},
  };
  static const std::vector<std::string> kNone;
  auto it = kSecrets.find(kind);
  return it == kSecrets.end() ? kNone : it->second;
}

// Writes the 503 itself, so a caller that gets false must return without answering again.
bool NotifyEndpoints::settingsAvailable(http::ResponseWriter& w) const {
  if (d_.settings) return true;
  writeError(w, 503, "service_unavailable", "Settings service not available");
  return false;
}

bool NotifyEndpoints::notifyAvailable(http::ResponseWriter& w) const {
  if (d_.notify) return true;
  writeError(w, 503, "service_unavailable", "Notification service not available");
  return false;
}

void NotifyEndpoints::handleNotifyConfig(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    readConfig(w, r);
  } else if (r.method == "PUT") {
    saveConfig(w, r);
  } else {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
  }
}

void NotifyEndpoints::readConfig(http::ResponseWriter& w, http::Request& r) {
  base::Json j = base::Json::object();
  if (!d_.settings) {
    j["email"] = nullptr;
    j["webhook"] = nullptr;
    j["events"] = config::ToJson(config::DefaultNotifyEvents());
    writeJSON(w, 200, j);
    return;
  }
  // All three parts are loaded before any of them is encoded, so a failed read answers 500 and
  // never half a configuration.
  auto email = d_.settings->GetEmailConfig(r.ctx);
  if (!email.ok()) {
    NotifyLog().Error("load email config failed", {{"error", email.error()}});
    writeError(w, 500, "internal_error", "Failed to load email config");
    return;
  }
  auto webhook = d_.settings->GetWebhookConfig(r.ctx);
  if (!webhook.ok()) {
    NotifyLog().Error("load webhook config failed", {{"error", webhook.error()}});
    writeError(w, 500, "internal_error", "Failed to load webhook config");
    return;
  }
  auto events = d_.settings->GetNotifyEvents(r.ctx);
  if (!events.ok()) {
    NotifyLog().Error("load notify events failed", {{"error", events.error()}});
    writeError(w, 500, "internal_error", "Failed to load notify events");
    return;
  }
  if (*email) {
    (*email)->Password.clear();
    j["email"] = config::ToJson(**email);
  } else {
    j["email"] = nullptr;
  }
  if (*webhook) {
    // A chat service's webhook address is itself a bearer secret.
    (*webhook)->Secret = maskSecret((*webhook)->Secret);
    (*webhook)->URL = maskSecret((*webhook)->URL);
    j["webhook"] = config::ToJson(**webhook);
  } else {
    j["webhook"] = nullptr;
  }
  j["events"] = config::ToJson(*events);
  writeJSON(w, 200, j);
}

void NotifyEndpoints::saveConfig(http::ResponseWriter& w, http::Request& r) {
  auto body = parseJSONBody(r);
  std::optional<config::EmailConfig> email;
  std::optional<config::WebhookConfig> webhook;
  std::optional<config::NotifyEvents> events;
  // Fills one optional from its key. A missing or null key counts as success and leaves the
  // optional empty, which later skips that save; false means the section is there but does not
  // decode.
  auto decode = [&](const char* key, auto* out) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return true;
    out->emplace();
    return config::FromJson(*it, &**out).ok();
  };
  // `body.ok()` must come first, because decode dereferences the body. All sections are decoded
  // before the first save, so a bad `events` also stops a good `email` from being stored.
  if (!body.ok() || !decode("email", &email) || !decode("webhook", &webhook) || !decode("events", &events)) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  if (!settingsAvailable(w)) return;
  // The three saves are separate: a later failure leaves the earlier ones,
  // which the configuration mirror then follows.
  bool saved = false;
  // Reports a failed save. If the e-mail settings went through and the webhook save fails, `saved`
  // is true and the callback still runs for the part that was stored; if the e-mail save itself
  // fails, it does not.
  auto fail = [&](std::string_view message, const base::Error& cause) {
    NotifyLog().Error("save notify settings failed", {{"error", cause}});
    if (saved && d_.onConfigChange) d_.onConfigChange();
    writeError(w, 500, "internal_error", message);
  };
  if (email) {
    if (auto st = d_.settings->SaveEmailConfig(r.ctx, *email); !st.ok())
      return fail("Failed to save email config", st.error());
    saved = true;
  }
  if (webhook) {
    // restoreMaskedWebhookSecret: the masked secret and address take the
    // stored ones.
    if (isMaskedValue(webhook->Secret) || isMaskedValue(webhook->URL)) {
      auto stored = d_.settings->GetWebhookConfig(r.ctx);
      if (!stored.ok()) {
        NotifyLog().Error("restore masked webhook secret failed", {{"error", stored.error()}});
        return fail("Failed to save webhook config", stored.error());
      }
      if (*stored) {
        restoreMasked(&webhook->Secret, (*stored)->Secret);
        restoreMasked(&webhook->URL, (*stored)->URL);
      }
    }
    if (auto st = d_.settings->SetWebhookConfig(r.ctx, *webhook); !st.ok())
      return fail("Failed to save webhook config", st.error());
    saved = true;
  }
  if (events) {
    if (auto st = d_.settings->SetNotifyEvents(r.ctx, *events); !st.ok())
      return fail("Failed to save notify events", st.error());
  }
  if (d_.onConfigChange) d_.onConfigChange();
  writeJSON(w, 200, base::Json{{"status", "ok"}});
}

void NotifyEndpoints::handleNotifyChannels(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    readChannels(w, r);
  } else if (r.method == "PUT") {
    saveChannels(w, r);
  } else {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
  }
}

void NotifyEndpoints::readChannels(http::ResponseWriter& w, http::Request& r) {
  config::NotifyChannelsConfig chans;
  if (d_.settings) {
    auto got = d_.settings->GetNotifyChannels(r.ctx);
    if (!got.ok()) {
      NotifyLog().Error("load notify channels failed", {{"error", got.error()}});
      writeError(w, 500, "internal_error", "Failed to load notify channels");
      return;
    }
    chans = std::move(*got);
  }
  // Masks the local copy, which must happen before the encoding below. A kind has to be listed in
  // channelSecretKeys for its values to be masked here.
  for (auto& ch : chans.Channels) {
    for (const auto& key : channelSecretKeys(ch.Type)) {
      auto it = ch.Config.find(key);
      if (it != ch.Config.end()) it->second = maskSecret(it->second);
    }
  }
  base::Json j = config::ToJson(chans);
  if (chans.Channels.empty()) j["channels"] = nullptr;
  writeJSON(w, 200, j);
}

void NotifyEndpoints::saveChannels(http::ResponseWriter& w, http::Request& r) {
  auto body = parseJSONBody(r);
  config::NotifyChannelsConfig chans;
  if (!body.ok() || !config::FromJson(*body, &chans).ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  if (!settingsAvailable(w)) return;
  // Ids are given before the restore, which matches channels by id; a channel sent with an id
  // keeps it.
  for (size_t i = 0; i < chans.Channels.size(); ++i) {
    if (chans.Channels[i].ID.empty()) chans.Channels[i].ID = newChannelID(i);
  }
  // restoreMaskedChannelSecrets: a masked secret of a stored channel takes
  // its stored value; new channels and unmatched keys stay as sent.
  auto stored = d_.settings->GetNotifyChannels(r.ctx);
  if (!stored.ok()) {
    NotifyLog().Error("load stored notify channels for secret restore failed", {{"error", stored.error()}});
    writeError(w, 500, "internal_error", "Failed to save notify channels");
    return;
  }
  // Points into `stored`, which must stay alive and unchanged until the loop ends. emplace keeps
  // the first channel if an id occurs twice.
  std::map<std::string, const config::NotifyChannel*> byID;
  for (const auto& ch : stored->Channels) byID.emplace(ch.ID, &ch);
  for (auto& ch : chans.Channels) {
    auto old = byID.find(ch.ID);
    if (old == byID.end()) continue;
    for (const auto& key : channelSecretKeys(ch.Type)) {
      auto given = ch.Config.find(key);
      auto kept = old->second->Config.find(key);
      // Three cases keep the sent config: the key was not sent, nothing is stored under it, or the
      // value is no mask. So an empty string replaces a stored secret, while its mask brings it
      // back.
      if (given == ch.Config.end() || kept == old->second->Config.end() || !isMaskedValue(given->second)) continue;
      given->second = kept->second;
    }
  }
  // Saves the whole list: a stored channel that was not sent is gone afterwards.
  if (auto st = d_.settings->SetNotifyChannels(r.ctx, chans); !st.ok()) {
    NotifyLog().Error("save notify channels failed", {{"error", st.error()}});
    writeError(w, 500, "internal_error", "Failed to save notify channels");
    return;
  }
  if (d_.onConfigChange) d_.onConfigChange();
  writeJSON(w, 200, base::Json{{"status", "ok"}});
}

void NotifyEndpoints::answerTest(http::ResponseWriter& w, const base::Status& st) {
  if (!st.ok()) {
    writeError(w, 400, "test_failed", st.error().message());
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "ok"}});
}

void NotifyEndpoints::handleNotifyTestEmail(http::ResponseWriter& w, http::Request& r) {
  // Each check writes its own answer, and the short circuit keeps a refused method from getting a
  // second one.
  if (!requireMethod(w, r, "POST", "Use POST") || !notifyAvailable(w)) return;
  answerTest(w, d_.notify->TestEmail(r.ctx));
}

void NotifyEndpoints::handleNotifyTestWebhook(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST", "Use POST") || !notifyAvailable(w)) return;
  answerTest(w, d_.notify->TestWebhook(r.ctx));
}

void NotifyEndpoints::handleNotifyChannelTest(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST", "Use POST")) return;
  auto body = parseJSONBody(r);
  // A body that does not parse reads as an empty id, so both get the same 400, ahead of the 503
  // for a missing service.
  const std::string id = body.ok() ? textOf(*body, "channel_id") : "";
  if (id.empty()) {
    writeError(w, 400, "bad_request", "channel_id required");
    return;
  }
  if (!notifyAvailable(w)) return;
  // The test runs by id on the channel as stored, so a channel must be saved before it can be
  // tested.
  answerTest(w, d_.notify->TestChannel(r.ctx, id));
}

}  // namespace tarnel::api
