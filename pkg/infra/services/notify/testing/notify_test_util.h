// Fixtures of the notification tests: an HTTP receiver on 127.0.0.1 that
// records what each request carried, a settings service over an in-memory
// store with every road pointed at loopback fakes, and the local SMTP
// server (tests/python script over aiosmtpd) with a fixture CA.
#pragma once

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/source/testing/fake_source_repo.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/settings_service.h"
#include "pkg/infra/services/notify/notify_internal.h"
#include "pkg/infra/services/notify/notify_service.h"
#include "pkg/platform/process.h"

namespace tarnel::services::testing {

// One request as the receiver saw it.
struct ReceivedRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFoldASCII(k, name)) return v;
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFoldASCII(k, name)) return true;
    }
    return false;
  }
  base::Json JSON() const {
    auto j = base::JsonParse(body);
    return j.ok() ? *j : base::Json();
  }
};

inline ReceivedRequest ParseRequest(const std::string& raw) {
  ReceivedRequest r;
  const size_t head = raw.find("\r\n\r\n");
  const std::string top = raw.substr(0, head);
  r.body = head == std::string::npos ? "" : raw.substr(head + 4);
  size_t pos = top.find("\r\n");
  const std::string line = top.substr(0, pos);
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (pos != std::string::npos && pos < top.size()) {
    const size_t next = top.find("\r\n", pos + 2);
    const std::string h = top.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const size_t colon = h.find(':');
    if (colon != std::string::npos) {
      r.headers.emplace_back(h.substr(0, colon), std::string(base::TrimSpace(h.substr(colon + 1))));
    }
    pos = next;
  }
  return r;
}

// An HTTP receiver answering every request with `status` (and the extra
// header lines given).
class HTTPReceiver {
 public:
  explicit HTTPReceiver(int status = 200, std::string extraHeaders = "")
      : server_([status, extraHeaders](const std::string&) {
          return httpclient::testing::HTTPResponse(status, "{}", extraHeaders);
        }) {}
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string url(const std::string& path) const { return origin() + path; }
  int port() const { return server_.port(); }
  std::vector<ReceivedRequest> requests() {
    std::vector<ReceivedRequest> out;
    for (const auto& raw : server_.requests()) out.push_back(ParseRequest(raw));
    return out;
  }

 private:
  httpclient::testing::LoopbackServer server_;
};

// The settings service over an in-memory store, a fake source list, and
// the roads with every fixed endpoint on a receiver of the test's choice.
struct NotifyWorld {
  NotifyWorld() {
    settings = NewSettingsService(repo, nullptr);
    roads.Settings = settings;
  }
  void setEmail(const config::EmailConfig& e) {
    if (auto st = settings->SaveEmailConfig(base::testing::bg, e); !st.ok()) throw std::runtime_error(st.message());
  }
  void setWebhook(const config::WebhookConfig& w) {
    if (auto st = settings->SetWebhookConfig(base::testing::bg, w); !st.ok()) throw std::runtime_error(st.message());
  }
  void setChannels(std::vector<config::NotifyChannel> chans) {
    if (auto st = settings->SetNotifyChannels(base::testing::bg, config::NotifyChannelsConfig{std::move(chans)});
        !st.ok()) {
      throw std::runtime_error(st.message());
    }
  }
  void setEvents(const config::NotifyEvents& e) {
    if (auto st = settings->SetNotifyEvents(base::testing::bg, e); !st.ok()) throw std::runtime_error(st.message());
  }
  // Every fixed endpoint on the receiver.
  void endpointsAt(const HTTPReceiver& r) {
    roads.Endpoints.BarkServer = r.origin();
    roads.Endpoints.ServerChanAPI = r.origin();
    roads.Endpoints.TelegramAPI = r.origin();
  }

  std::shared_ptr<FakeConfigRepo> repo = std::make_shared<FakeConfigRepo>();
  std::shared_ptr<config::SettingsService> settings;
  std::shared_ptr<source::testing::FakeSourceRepo> sources = std::make_shared<source::testing::FakeSourceRepo>();
  NotifyRoads roads;
};

// A quoted-printable text decoded: soft breaks removed, "=XX" made bytes.
inline std::string DecodeQuotedPrintable(const std::string& qp) {
  std::string out;
  for (size_t i = 0; i < qp.size(); ++i) {
    if (qp[i] != '=') {
      out += qp[i];
    } else if (qp.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else {
      out += static_cast<char>(std::stoi(qp.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// The length of the longest CRLF-ended line of a text.
inline size_t LongestLine(const std::string& text) {
  size_t longest = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    longest = std::max(longest, end - start);
    start = end + 2;
  }
  return longest;
}

// A D-Bus address where no bus listens: desktop notices fail at once.
inline const std::string kNoDesktopBus = "unix:path=/nonexistent/tarnel-test-bus";

// The service over the world's settings, sources and endpoints, its
// desktop notices on the given bus.
inline std::shared_ptr<notify::Service> NewTestService(NotifyWorld& w, const std::string& desktopBus = kNoDesktopBus) {
  NotifyServiceDeps d;
  d.Settings = w.settings;
  d.SourceRepo = w.sources;
  d.Endpoints = w.roads.Endpoints;
  d.Desktop.address = desktopBus;
  return NewNotifyService(std::move(d));
}

// A channel of the kind with the given settings, enabled.
inline config::NotifyChannel Channel(std::string id, std::string type, std::map<std::string, std::string> cfg,
                                     std::string name = "") {
  config::NotifyChannel c;
  c.ID = std::move(id);
  c.Type = std::move(type);
  c.Name = name.empty() ? c.ID : std::move(name);
  c.Enabled = true;
  c.Config = std::move(cfg);
  return c;
}

#ifdef TARNEL_NOTIFY_SMTP_SERVER
}  // namespace tarnel::services::testing
#include "pkg/infra/certs/certs.h"
namespace tarnel::services::testing {
// One message the SMTP server took.
struct ReceivedMail {
  std::string raw;  // DATA as received, after the protocol's dot-unstuffing
  base::Json meta;  // mail_from, rcpt_tos, login, tls, ehlo, subject (decoded)
};

// The local SMTP server: mode "plain", "starttls" or "tls"; auth "none"
// (not offered), "refuse" or "user:password". Its certificate is the
// server certificate of a CA made in its folder (caFile()), for localhost
// and 127.0.0.1.
class LocalSMTPServer {
 public:
  LocalSMTPServer(const std::string& mode, const std::string& auth, bool rejectRecipients = false)
      : dir_("tarnel-smtp") {
    std::filesystem::create_directories(dir_.path() / "mail");
    auto cert = certs::EnsureLocalCert((dir_.path() / "certs").string(), {});
    if (!cert.ok()) throw std::runtime_error(cert.error().message());
    caFile_ = (dir_.path() / "certs" / "ca.crt").string();
    const std::string portFile = (dir_.path() / "port").string();
    platform::SpawnOptions o;
    o.path = "/usr/bin/python3";
    o.argv = {o.path,        TARNEL_NOTIFY_SMTP_SERVER,
              "--mode",      mode,
              "--auth",      auth,
              "--cert",      cert->certFile,
              "--key",       cert->keyFile,
              "--out",       (dir_.path() / "mail").string(),
              "--port-file", portFile};
    if (rejectRecipients) o.argv.push_back("--reject-rcpt");
    o.env = {"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"};
    auto child = platform::Spawn(o);
    if (!child.ok()) throw std::runtime_error("smtp server: " + child.error().message());
    child_ = std::move(*child);
    if (!base::testing::WaitUntil([&] { return std::filesystem::exists(portFile); }, std::chrono::seconds(30))) {
      throw std::runtime_error("smtp server did not start");
    }
    port_ = std::stoi(base::testing::ReadFileText(portFile));
  }
  ~LocalSMTPServer() {
    (void)child_->Signal(SIGTERM);
    (void)child_->Wait();
  }
  int port() const { return port_; }
  const std::string& caFile() const { return caFile_; }
  // The messages taken so far, in order.
  std::vector<ReceivedMail> messages() const {
    std::vector<ReceivedMail> out;
    for (int i = 1;; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%03d", i);
      const auto base = dir_.path() / "mail" / name;
      if (!std::filesystem::exists(base.string() + ".json")) break;
      ReceivedMail m;
      m.raw = base::testing::ReadFileText(base.string() + ".eml");
      auto meta = base::JsonParse(base::testing::ReadFileText(base.string() + ".json"));
      if (meta.ok()) m.meta = *meta;
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  base::testing::TempDir dir_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::string caFile_;
  int port_ = 0;
};
#endif

}  // namespace tarnel::services::testing
