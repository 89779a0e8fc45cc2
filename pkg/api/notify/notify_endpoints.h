// The notification settings family: the SMTP e-mail settings, the single
// legacy webhook and the event switches (one route), the list of
// notification channels, and the test sends of each.
//
// Secrets go back masked (maskSecret): the e-mail password never, the
// webhook's secret and address and each channel kind's secret keys in
// their masked form. A masked value that a form sends back unchanged
// (isMaskedValue) is replaced by the stored value before saving. The
// handlers keep no state; the restore reads the stored settings just before
// the save, not atomically with it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/api/family.h"

namespace tarnel::config {
class SettingsService;
struct NotifyChannel;
}  // namespace tarnel::config
namespace tarnel::notify {
class Service;
}

namespace tarnel::api {

class Server;

// The `config` keys of a channel kind that hold secrets (none for a kind
// not listed).
const std::vector<std::string>& channelSecretKeys(const std::string& kind);

struct NotifyDeps {
  // Absent: the reads answer the empty defaults, the saves 503.
  std::shared_ptr<config::SettingsService> settings;
  // Absent: the three tests answer 503.
  std::shared_ptr<notify::Service> notify;
  // Called after a save (may be empty).
  std::function<void()> onConfigChange;
};

class NotifyEndpoints {
 public:
  explicit NotifyEndpoints(NotifyDeps deps) : d_(std::move(deps)) {}
  void handleNotifyConfig(http::ResponseWriter& w, http::Request& r);
  void handleNotifyTestEmail(http::ResponseWriter& w, http::Request& r);
  void handleNotifyTestWebhook(http::ResponseWriter& w, http::Request& r);
  void handleNotifyChannels(http::ResponseWriter& w, http::Request& r);
  void handleNotifyChannelTest(http::ResponseWriter& w, http::Request& r);

 private:
  void readConfig(http::ResponseWriter& w, http::Request& r);
  void saveConfig(http::ResponseWriter& w, http::Request& r);
  void readChannels(http::ResponseWriter& w, http::Request& r);
  void saveChannels(http::ResponseWriter& w, http::Request& r);
  // Answers a test send: 400 test_failed with its text, or 200.
  void answerTest(http::ResponseWriter& w, const base::Status& st);
  bool settingsAvailable(http::ResponseWriter& w) const;
  bool notifyAvailable(http::ResponseWriter& w) const;

  NotifyDeps d_;
};

// Routes of the notification settings family (routes_notify.cpp).
void registerNotifyRoutes(Server& s);

}  // namespace tarnel::api
