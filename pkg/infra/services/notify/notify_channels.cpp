// The user's notification channels: the filter of each channel, one sender
// per kind, the channel test, and the outbound check and checked post that
// every notification request (the legacy webhook included) goes through.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "pkg/base/bytes.h"
#include "pkg/base/escape.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/infra/httpclient/address_class.h"
#include "pkg/infra/httpclient/httpclient.h"
#include "pkg/infra/services/notify/notify_internal.h"

namespace tarnel::services {

namespace {

// Changes only A to Z, so the result does not depend on the locale and the bytes of non-ASCII text
// pass through as they are. checkNotifyTarget uses it before it compares schemes and hosts.
std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// One part of a parsed URL, empty when absent.
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  // curl allocates the string behind out, so it is copied into s before curl_free releases it.
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

// A missing key and an empty value look the same to the senders, which is why they test their
// settings with empty().
std::string valueOf(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Returns the raw digest, 32 bytes for SHA-256. DingTalk wants it in Base64 and computeHMAC in
// hex, so the encoding is left to the caller.
base::Bytes hmacSHA256(std::string_view body, std::string_view secret) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, &len);
  return base::Bytes(out, out + len);
}

// Turns the status from postChecked into success or failure. Redirects are not followed there, so
// a 302 arrives here as it is and becomes "returned status 302".
base::Status postBytes(const base::Context& ctx, const NotifyEndpoints& ep, const std::string& url,
                       const std::string& contentType, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers, base::Duration timeout) {
  checkedPost p{url, contentType, std::move(body), std::move(headers), timeout};
  auto status = postChecked(ctx, ep, p);
  if (!status.ok()) return status.error();
  if (*status >= 300) return base::Errorf("returned status %d", *status);
  return base::OkStatus();
}

// httpPostJSON: the value's JSON as the body.
base::Status httpPostJSON(const base::Context& ctx, const NotifyEndpoints& ep, const std::string& url,
                          const base::Json& value, base::Duration timeout) {
  return postBytes(ctx, ep, url, "application/json", base::JsonEncode(value), {}, timeout);
}

base::Status sendChannelWebhook(const base::Context& ctx, const NotifyEndpoints& ep, const config::NotifyChannel& ch,
                                const notifyMessage& msg) {
  const std::string url = valueOf(ch.Config, "url");
  if (url.empty()) return base::Error("url not set");
  NotifyData m{{"event", msg.Event}, {"severity", msg.Severity}, {"title", msg.Title}};
  // Data is laid over the base fields and wins where a key is the same. The text key is set
  // afterwards, so a non-empty Body replaces a text entry from Data.
  for (const auto& [k, v] : msg.Data) m[k] = v;
  if (!msg.Body.empty()) m["text"] = msg.Body;
  std::string body = base::JsonEncode(notifyDataJson(m));
  const std::string format = valueOf(ch.Config, "format");
  // These two formats replace the full JSON with the plain text of msgText under one key. Any
  // other value, or none, keeps the JSON built from m.
  if (format == "slack") {
    body = base::JsonEncode(base::Json{{"text", msgText(msg)}});
  } else if (format == "discord") {
    body = base::JsonEncode(base::Json{{"content", msgText(msg)}});
  }
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string secret = valueOf(ch.Config, "secret");
  // The signature covers the exact bytes that are sent, so it has to come after the choice of
  // format and before body is moved away.
  if (!secret.empty()) headers.emplace_back("X-Tarnel-Signature", computeHMAC(body, secret));
  return postBytes(ctx, ep, url, "application/json", std::move(body), std::move(headers), kChannelTimeout);
}

base::Status sendChannelBark(const base::Context& ctx, const NotifyEndpoints& ep, const config::NotifyChannel& ch,
                             const notifyMessage& msg) {
  const std::string key = valueOf(ch.Config, "device_key");
  if (key.empty()) return base::Error("device_key not set");
  std::string base = valueOf(ch.Config, "server");
  if (base.empty()) base = ep.BarkServer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  NotifyData body{{"device_key", key}, {"title", msg.Title}, {"body", msg.Body}};
  for (const char* opt : {"sound", "group"}) {
    const std::string v = valueOf(ch.Config, opt);
    if (!v.empty()) body[opt] = v;
  }
  return httpPostJSON(ctx, ep, base + "/push", notifyDataJson(body), kChannelTimeout);
}

base::Status sendChannelServerChan(const base::Context& ctx, const NotifyEndpoints& ep, const config::NotifyChannel& ch,
                                   const notifyMessage& msg) {
  const std::string key = valueOf(ch.Config, "send_key");
  if (key.empty()) return base::Error("send_key not set");
  // Both values are escaped because a raw & or = in a message would split or change the form
  // fields.
  std::string form = "desp=" + base::QueryEscape(msg.Body) + "&title=" + base::QueryEscape(msg.Title);
  return postBytes(ctx, ep, ep.ServerChanAPI + "/" + key + ".send", "application/x-www-form-urlencoded",
                   std::move(form), {}, kChannelTimeout);
}

base::Status sendChannelDingTalk(const base::Context& ctx, const NotifyEndpoints& ep, const config::NotifyChannel& ch,
                                 const notifyMessage& msg) {
  std::string url = valueOf(ch.Config, "webhook");
  if (url.empty()) return base::Error("webhook not set");
  const std::string secret = valueOf(ch.Config, "secret");
  // With a secret set, the milliseconds, a newline and the secret are signed, with the same secret
  // as the key. The Base64 digest can hold +, / and =, which a query would misread, so it is
  // escaped as well.
  if (!secret.empty()) {
    const int64_t t = base::Now().UnixMilli();
    const std::string toSign = base::Format("%d\n%s", t, secret);
    const std::string sign = base::QueryEscape(base::Base64Encode(hmacSHA256(toSign, secret)));
    // A webhook that already has a query, such as "?access_token=a", gets "&timestamp=" appended;
    // one without gets "?timestamp=".
    url = base::Format("%s%stimestamp=%d&sign=%s", url, url.find('?') == std::string::npos ? "?" : "&", t, sign);
  }
  base::Json body{{"msgtype", "text"}, {"text", base::Json{{"content", msgText(msg)}}}};
  return httpPostJSON(ctx, ep, url, body, kChannelTimeout);
}

base::Status sendChannelTelegram(const base::Context& ctx, const NotifyEndpoints& ep, const config::NotifyChannel& ch,
                                 const notifyMessage& msg) {
  const std::string token = valueOf(ch.Config, "bot_token");
  const std::string chat = valueOf(ch.Config, "chat_id");
  if (token.empty() || chat.empty()) return base::Error("bot_token or chat_id not set");
  base::Json body{{"chat_id", chat}, {"text", msgText(msg)}};
  // The bot token is part of the path here, so errors may show no more of this URL than its
  // origin; postChecked sets redactToOrigin for that.
  return httpPostJSON(ctx, ep, ep.TelegramAPI + "/bot" + token + "/sendMessage", body, kTelegramTimeout);
}

base::Status sendChannelDiscord(const base::Context& ctx, const NotifyEndpoints& ep, const config::NotifyChannel& ch,
                                const notifyMessage& msg) {
  const std::string url = valueOf(ch.Config, "webhook");
  if (url.empty()) return base::Error("webhook not set");
  std::string text = msgText(msg);
  // The limit counts code points while pos counts bytes, so the cut falls between characters: for
  // 2000 two-byte letters the loop ends at byte 3800. The check also ensures that 1900 characters
  // are there to decode. With the ellipsis the result has 1901.
  if (base::RuneCount(text) > 1900) {
    size_t pos = 0;
    for (int i = 0; i < 1900; ++i) {
      size_t n = 0;
      base::DecodeRune(text, pos, &n);
      pos += n;
    }
    text = text.substr(0, pos) + "…";
  }
  return httpPostJSON(ctx, ep, url, base::Json{{"content", text}}, kChannelTimeout);
}

}  // namespace

// The messages are read before errs is moved into the new error as its causes. With the prefix "p:
// " and the errors "a" and "b" the text is "p: [a b]".
base::Error joinErrors(std::string_view prefix, std::vector<base::Error> errs) {
  std::string msg(prefix);
  msg += "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) msg += " ";
    msg += errs[i].message();
  }
  msg += "]";
  return base::Error::WithCauses(std::move(msg), std::move(errs));
}

std::string computeHMAC(std::string_view body, std::string_view secret) {
  return base::HexEncode(hmacSHA256(body, secret));
}

// The caller picks the rank of an empty or unknown severity through otherwise, since
// dispatchChannels wants a different one for a message than for a channel's minimum.
int severityRank(std::string_view s, int otherwise) {
  if (s == "info") return 0;
  if (s == "warning") return 1;
  if (s == "critical") return 2;
  return otherwise;
}

// A Body goes out under the title and Data is then left out. Without one, each entry of Data
// except event gets a line: the title "T" with channel "c" gives "T", a newline and "channel: c".
std::string msgText(const notifyMessage& msg) {
  std::string out = msg.Title;
  if (!msg.Body.empty()) return out + "\n" + msg.Body;
  for (const auto& [k, v] : msg.Data) {
    if (k == "event") continue;
    out += "\n" + k + ": " + notifyValueText(v);
  }
  return out;
}

// The notifications' policy over the shared classifier: loopback and
// private networks are admitted (local webhook receivers), addresses that
// route nowhere are not.
base::Status checkNotifyAddress(const std::string& ip) {
  const httpclient::ClassifiedAddress c = httpclient::ClassifyAddress(ip);
  switch (c.kind) {
    case httpclient::AddressKind::Invalid: return base::Error("invalid resolved address for notification host");
    case httpclient::AddressKind::Unspecified:
    case httpclient::AddressKind::ThisNetwork:
    case httpclient::AddressKind::LinkLocal:
    case httpclient::AddressKind::Multicast:
      return base::Errorf("notification URL targets a non-routable address %s", c.judged);
    // Every kind not listed above is admitted, so a kind added to AddressKind passes until it gets
    // a case here.
    default: return base::OkStatus();
  }
}

// Checks the scheme, then the host name, then each address the host stands for. The addresses
// returned are the ones that passed, and postChecked pins the connection to them.
base::Result<checkedTarget> checkNotifyTarget(const base::Context& ctx, const NotifyEndpoints& ep,
                                              const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Schemes unknown to curl are let through the parser so that the check below can refuse them and
  // name the scheme.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return base::Errorf("parse notification URL: %s", curl_url_strerror(rc));
  const std::string scheme = lowerASCII(urlPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return base::Errorf("notification URL must be http(s): %q", scheme);
  checkedTarget t;
  t.host = urlPart(u.get(), CURLUPART_HOST);
  const std::string port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.port = port.empty() ? (scheme == "https" ? 443 : 80) : std::atoi(port.c_str());
  // t.host keeps the host as the URL spells it, for the pin. Only this copy is normalized, for the
  // comparisons and the lookup.
  std::string host = t.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const size_t zone = host.find('%');
  if (zone != std::string::npos) host = host.substr(0, zone);
  host = lowerASCII(host);
  // A name with a closing dot means the same host, so the dot goes before the comparison with
  // MetadataHosts. That comparison is exact, so its entries need to be in lower case and without
  // the dot.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return base::Error("notification URL has no host");
  for (const auto& m : ep.MetadataHosts) {
    if (host == m) return base::Error("notification URL targets a cloud metadata service");
  }
  unsigned char buf[16];
  // A literal address needs no lookup: it is judged directly and becomes the only address of the
  // target.
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    if (auto st = checkNotifyAddress(host); !st.ok()) return st.error();
    t.addresses = {host};
    return t;
  }
  auto resolved = ep.Resolve ? ep.Resolve(ctx, host) : httpclient::LookupHost(host);
  if (!resolved.ok()) return base::Error::Wrap("resolve notification host", resolved.error());
  if (resolved->empty()) return base::Error("notification host resolved to no addresses");
  // One refused address fails the whole target, even when the others would pass, because the
  // client could connect to any address in the pinned list.
  for (const auto& a : *resolved) {
    if (auto st = checkNotifyAddress(a); !st.ok()) return st.error();
  }
  t.addresses = *resolved;
  return t;
}

// Runs the full check, lookup included, and sends nothing. postChecked checks again for itself, as
// a name may resolve differently by then.
base::Status validateNotifyTarget(const base::Context& ctx, const NotifyEndpoints& ep, const std::string& url) {
  auto t = checkNotifyTarget(ctx, ep, url);
  if (!t.ok()) return t.error();
  return base::OkStatus();
}

// Looks the host up once and connects to what that lookup gave. Any HTTP status counts as a result
// here; callers decide which ones are failures.
base::Result<int> postChecked(const base::Context& ctx, const NotifyEndpoints& ep, const checkedPost& post) {
  auto target = checkNotifyTarget(ctx, ep, post.url);
  if (!target.ok()) return target.error();
  httpclient::Options o;
  o.timeout = post.timeout;
  // The target of a redirect would not have gone through checkNotifyTarget.
  o.followRedirects = false;
  // A proxy would connect to addresses nobody checked: notifications go
  // direct.
  o.proxyFromEnvironment = false;
  // Webhook URLs, bot tokens and send keys sit in the path or query, so errors name just the
  // origin.
  o.redactToOrigin = true;
  o.caFile = ep.CAFile;
  o.pin = httpclient::PinnedHost{target->host, target->port, target->addresses};
  // Gives the client the same policy for the addresses it deals with, next to the pin.
  o.checkAddress = [](const std::string& ip, int) { return checkNotifyAddress(ip); };
  httpclient::Request req;
  req.method = "POST";
  req.url = post.url;
  req.headers.emplace_back("Content-Type", post.contentType);
  for (const auto& h : post.headers) req.headers.push_back(h);
  req.body = post.body;
  auto resp = httpclient::New(o)->Do(ctx, req, 4096);
  if (!resp.ok()) return base::Error::Wrap(post.sendOp, resp.error());
  return resp->status;
}

// Type is matched exactly, case included. The channel's switches and filters are not looked at
// here, which lets testChannel reach a disabled channel.
base::Status sendToChannel(const base::Context& ctx, const NotifyEndpoints& ep, const config::NotifyChannel& ch,
                           const notifyMessage& msg) {
  if (ch.Type == "bark") return sendChannelBark(ctx, ep, ch, msg);
  if (ch.Type == "discord") return sendChannelDiscord(ctx, ep, ch, msg);
  if (ch.Type == "webhook") return sendChannelWebhook(ctx, ep, ch, msg);
  if (ch.Type == "dingtalk") return sendChannelDingTalk(ctx, ep, ch, msg);
  if (ch.Type == "telegram") return sendChannelTelegram(ctx, ep, ch, msg);
  if (ch.Type == "serverchan") return sendChannelServerChan(ctx, ep, ch, msg);
  return base::Errorf("unknown channel type: %s", ch.Type);
}

// Sends to the matching channels one after another. A failure is collected and the loop goes on,
// so one broken channel does not keep the message from the rest.
base::Status dispatchChannels(const base::Context& ctx, const NotifyRoads& roads, const notifyMessage& msg) {
  auto list = roads.Settings->GetNotifyChannels(ctx);
  if (!list.ok()) return base::OkStatus();
  std::vector<base::Error> errs;
  for (const auto& ch : list->Channels) {
    if (!ch.Enabled) continue;
    // An empty Events map lets every event through. Otherwise the event has to be listed and set
    // to true.
    if (!ch.Events.empty()) {
      auto it = ch.Events.find(msg.Event);
      if (it == ch.Events.end() || !it->second) continue;
    }
    // An unknown severity of a message ranks as warning, an unknown minimum as info. So a message
    // without a severity passes a minimum of "warning" (1 against 1) but not "critical" (1 against
    // 2).
    if (severityRank(msg.Severity, 1) < severityRank(ch.MinSeverity, 0)) continue;
    if (auto st = sendToChannel(ctx, roads.Endpoints, ch, msg); !st.ok()) {
      errs.push_back(base::Errorf("channel %s(%s): %w", ch.Name, ch.Type, st.error()));
    }
  }
  if (errs.empty()) return base::OkStatus();
  return joinErrors("notify channels: ", std::move(errs));
}

// Unlike dispatchChannels, which takes an unreadable channel list as nothing to send, this reports
// it, since the caller asked about one channel.
base::Status testChannel(const base::Context& ctx, const NotifyRoads& roads, const std::string& channelID) {
  auto list = roads.Settings->GetNotifyChannels(ctx);
  if (!list.ok()) return base::Error("notify channels not configured");
  for (const auto& ch : list->Channels) {
    if (ch.ID != channelID) continue;
    notifyMessage msg;
    msg.Event = "test";
    msg.Severity = "info";
    msg.Title = "[Tarnel Backup] 渠道测试";
    msg.Body = base::Format("[%s] 渠道配置正确，此为一条测试消息。", ch.Name);
    msg.Data = {{"event", std::string("test")}, {"channel", ch.Name}};
    return sendToChannel(ctx, roads.Endpoints, ch, msg);
  }
  return base::Errorf("channel not found: %s", channelID);
}

}  // namespace tarnel::services
