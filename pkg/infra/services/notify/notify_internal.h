// The pieces of the notification service that its roads share: the message
// record handed to the desktop notice and the channels, the payload values,
// the fixed endpoints, and the checked HTTP post that the legacy webhook and
// every channel send through. Only the notify area includes this file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/time.h"
#include "pkg/domain/config/settings.h"
#include "pkg/infra/services/notify/notify_service.h"

namespace tarnel::services {

// A value of a payload or of a message's data: text, integer or double.
using NotifyValue = std::variant<std::string, int64_t, uint64_t, double>;
// Keys in ascending byte order, as the JSON bodies write them.
using NotifyData = std::map<std::string, NotifyValue>;

// One notification as the service builds it; passed by value, not kept.
struct notifyMessage {
  std::string Event;     // backup_complete, backup_failed, ..., or test
  std::string Severity;  // "info", "warning", "critical" (any text for pool alerts)
  std::string Title;     // one line, the e-mail subject
  std::string Body;      // plain text, lines separated by line feeds
  NotifyData Data;
};

// The value in its default printed form: integers in decimal, doubles in
// their shortest form, texts unchanged.
std::string notifyValueText(const NotifyValue& v);
// The data as a JSON object (keys sorted).
base::Json notifyDataJson(const NotifyData& d);

// What the senders read: the settings (afresh at every call) and the
// endpoints.
struct NotifyRoads {
  std::shared_ptr<config::SettingsService> Settings;
  NotifyEndpoints Endpoints;
};

// Time limits of one exchange on each road.
inline constexpr base::Duration kSMTPTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kWebhookTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kChannelTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kTelegramTimeout = std::chrono::seconds(15);

// A URL that passed the outbound check: its host as the URL names it, the
// port, and the addresses the check accepted (the only ones connected to).
struct checkedTarget {
  std::string host;
  int port = 0;
  std::vector<std::string> addresses;
};

// The outbound check of every notification request: http(s) only, no cloud
// metadata name, and every address of the host (a literal or all resolved
// ones) routable by checkNotifyAddress.
base::Result<checkedTarget> checkNotifyTarget(const base::Context& ctx, const NotifyEndpoints& ep,
                                              const std::string& url);
// The same, answering only whether the URL may be used.
base::Status validateNotifyTarget(const base::Context& ctx, const NotifyEndpoints& ep, const std::string& url);
// Refuses link-local, multicast and unspecified addresses and 0.0.0.0/8
// (IPv4-mapped IPv6 addresses are judged as their IPv4 address); loopback
// and private addresses pass.
base::Status checkNotifyAddress(const std::string& ip);

// One POST after the outbound check, connected only to the checked
// addresses (each connection checked again), never redirected, errors
// naming the URL by its origin alone. The answer's status (a 3xx among
// them), the check's own error unwrapped, or a transport failure wrapped
// as "<sendOp>: ...".
struct checkedPost {
  std::string url;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  base::Duration timeout{};
  const char* sendOp = "send request";
};
base::Result<int> postChecked(const base::Context& ctx, const NotifyEndpoints& ep, const checkedPost& post);

// Go's %v over a list of errors after the prefix: "prefix[a b c]"; the
// errors stay the result's causes.
base::Error joinErrors(std::string_view prefix, std::vector<base::Error> errs);

// Lower-case hex HMAC-SHA256 of the body keyed with the secret.
std::string computeHMAC(std::string_view body, std::string_view secret);

// E-mail and legacy webhook (notify_email.cpp).
base::Status sendEmail(const base::Context& ctx, const NotifyRoads& roads, const std::string& subject,
                       const std::string& htmlBody);
base::Status sendWebhook(const base::Context& ctx, const NotifyRoads& roads, const NotifyData& payload);
// "key: value" pairs of every entry but event, sorted by key, joined by ", ".
std::string formatWebhookText(const NotifyData& payload);

// The pieces of an e-mail, exposed for tests.
// The value with CR, LF and every other control character removed.
std::string sanitizeHeaderValue(std::string_view v);
// Plain printable ASCII as it stands; anything else (controls included)
// loses its control characters and goes out as RFC 2047 encoded words
// (UTF-8, "B"), each at most 75 characters and never splitting a
// character, folded onto continuation lines.
std::string encodeHeaderText(std::string_view v);
// One bare address local@domain, else "invalid email address: %q".
base::Status validateMailAddress(std::string_view addr);
// The whole message: headers, blank line, body; CRLF throughout.
std::string buildEmailMessage(const std::string& from, const std::string& to, const std::string& subject,
                              const std::string& htmlBody);

// Notification channels (notify_channels.cpp).
base::Status dispatchChannels(const base::Context& ctx, const NotifyRoads& roads, const notifyMessage& msg);
base::Status testChannel(const base::Context& ctx, const NotifyRoads& roads, const std::string& channelID);
base::Status sendToChannel(const base::Context& ctx, const NotifyEndpoints& ep, const config::NotifyChannel& ch,
                           const notifyMessage& msg);
// Title, then the body or (without one) the data lines sorted by key.
std::string msgText(const notifyMessage& msg);
// The rank of a severity text: info 0, warning 1, critical 2.
int severityRank(std::string_view s, int otherwise);

}  // namespace tarnel::services
