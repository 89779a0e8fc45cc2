// The notification roads against real local servers: aiosmtpd for e-mail
// (plain, STARTTLS, implicit TLS, with and without AUTH), HTTP receivers
// for webhooks and channels, a private D-Bus session bus with a stand-in
// notification server for desktop notices.
#include <gtest/gtest.h>

#include "pkg/base/format.h"
#include "pkg/domain/event/event.h"
#include "pkg/infra/services/notify/notify_internal.h"
#include "pkg/infra/services/notify/notify_service.h"
#include "pkg/infra/services/notify/testing/notify_test_util.h"
#include "pkg/platform/testing/fake_notifications.h"

namespace tarnel::services {
namespace {

using base::testing::bg;
using testing::Channel;
using testing::HTTPReceiver;
using testing::LocalSMTPServer;
using testing::NotifyWorld;

// With tls set the client is expected to speak TLS from the start. The STARTTLS cases pass false
// and leave the upgrade to what the server offers.
config::EmailConfig emailTo(const LocalSMTPServer& smtp, bool tls, std::string user = "", std::string pw = "") {
  config::EmailConfig e;
  e.Host = "127.0.0.1";
  e.Port = smtp.port();
  e.Username = std::move(user);
  e.Password = std::move(pw);
  e.From = "backup@example.test";
  e.To = "ops@example.test";
  e.UseTLS = tls;
  return e;
}

// The header block of a message, one entry per header line.
std::vector<std::string> headerLines(const std::string& raw) {
  std::vector<std::string> out;
  // Without a blank line find gives npos and the whole text counts as headers.
  const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  size_t pos = 0;
  // For "A: 1\r\nB: 2" the first pass stores "A: 1" and moves pos to 6, the second finds no CRLF,
  // stores "B: 2" and stops. Folded continuation lines stay entries of their own.
  while (pos <= head.size()) {
    const size_t end = head.find("\r\n", pos);
    out.push_back(head.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return out;
}

// The names of the headers, in order (folded continuation lines skipped).
std::vector<std::string> headerNames(const std::string& raw) {
  std::vector<std::string> names;
  for (const auto& h : headerLines(raw)) {
    // Only a leading space marks a continuation here; a line that starts with a tab would be taken
    // as a header.
    if (h.empty() || h[0] == ' ') continue;
    names.push_back(h.substr(0, h.find(':')));
  }
  return names;
}

// Tests compare the whole list, so an added, missing or reordered header fails them, a Bcc slipped
// in through a name included.
const std::vector<std::string> kHeaderNames = {"From",         "To",           "Subject",
                                               "MIME-Version", "Content-Type", "Content-Transfer-Encoding"};

// A port with nothing listening on it.
int closedPort() {
  // The listener is opened only to be given a port number. Once it is closed, a connection to that
  // port is refused.
  int port = 0;
  ::close(httpclient::testing::ListenLoopback(&port));
  return port;
}

// Each row pairs a server (mode and auth) with client settings and says whether the mail is taken,
// over TLS or not, and with which login. After the table come a refusal by the server, dial errors
// and missing settings.
TEST(NotifyEmail, TransportsAndLogins) {
  struct Case {
    const char* name;
    const char* mode;
    const char* auth;
    bool useTLS;
    std::string user, pw;
    bool trustCA = true;
    std::string wantErrPrefix;  // empty: the message is taken
    bool wantTLS = false;
    std::string wantLogin;  // empty: none
  } cases[] = {
      {"implicit TLS with login", "tls", "u:p", true, "u", "p", true, "", true, "u:p"},
      {"STARTTLS with AUTH PLAIN", "starttls", "u:p", false, "u", "p", true, "", true, "u:p"},
      {"plain without credentials", "plain", "none", false, "", "", true, "", false, ""},
      {"plain with a user but no password", "plain", "none", false, "u", "", true, "", false, ""},
      {"implicit TLS, login set, server without AUTH", "tls", "none", true, "u", "p", true, "", true, ""},
      {"implicit TLS, login refused", "tls", "refuse", true, "u", "p", true, "SMTP auth: 535", false, ""},
      {"STARTTLS, wrong password", "starttls", "u:p", false, "u", "bad", true, "SMTP auth: 535", false, ""},
      {"credentials but no STARTTLS offered", "plain", "u:p", false, "u", "p", true, "STARTTLS: ", false, ""},
      {"implicit TLS, untrusted certificate", "tls", "none", true, "", "", false, "TLS dial: ", false, ""},
      {"STARTTLS, untrusted certificate", "starttls", "u:p", false, "u", "p", false, "STARTTLS: ", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so messages() holds the mail of this row alone.
    LocalSMTPServer smtp(c.mode, c.auth);
    NotifyWorld w;
    // Without this the client has no reason to trust the test server's certificate, which is what
    // the untrusted rows need.
    if (c.trustCA) w.roads.Endpoints.CAFile = smtp.caFile();
    w.setEmail(emailTo(smtp, c.useTLS, c.user, c.pw));
    auto st = sendEmail(bg, w.roads, "[Tarnel Backup] Test Email", "<h2>Test Email</h2>");
    const auto mail = smtp.messages();
    if (!c.wantErrPrefix.empty()) {
      ASSERT_FALSE(st.ok());
      // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
      // the text may vary.
      EXPECT_EQ(st.message().rfind(c.wantErrPrefix, 0), 0u) << st.message();
      // A failed login or TLS step has to end the attempt before the message is handed over. In
      // the row without STARTTLS, this means no fallback to sending in the clear.
      EXPECT_TRUE(mail.empty());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].meta["ehlo"], "localhost");
    EXPECT_EQ(mail[0].meta["mail_from"], "backup@example.test");
    EXPECT_EQ(mail[0].meta["rcpt_tos"], base::Json::array({"ops@example.test"}));
    EXPECT_EQ(mail[0].meta["tls"], c.wantTLS);
    if (c.wantLogin.empty()) {
      // Credentials may be set and still go unused: the row with a server that offers no AUTH
      // expects the mail to arrive without a login.
      EXPECT_TRUE(mail[0].meta["login"].is_null()) << mail[0].meta.dump();
    } else {
      EXPECT_EQ(mail[0].meta["login"], c.wantLogin);
    }
  }

  {
    // A refusal of the server comes back as its reply, unwrapped.
    LocalSMTPServer refusing("plain", "none", true);
    NotifyWorld r;
    r.setEmail(emailTo(refusing, false));
    EXPECT_EQ(sendEmail(bg, r.roads, "s", "b").message(), "550 5.1.1 mailbox unavailable");
    EXPECT_TRUE(refusing.messages().empty());
  }

  NotifyWorld w;
  const int port = closedPort();
  // Both ways of connecting meet the same closed port, so the prefix shows which dial failed.
  for (bool tls : {true, false}) {
    w.setEmail({"127.0.0.1", port, "", "", "a@b.test", "c@d.test", tls});
    auto st = sendEmail(bg, w.roads, "s", "b");
    EXPECT_EQ(st.message().rfind(tls ? "TLS dial: " : "SMTP dial: ", 0), 0u) << st.message();
    EXPECT_NE(st.message().find("connection refused"), std::string::npos) << st.message();
  }
  // w still holds the plain settings from the last pass of the loop, so this is the "SMTP dial: "
  // error, and it must not name the host.
  EXPECT_EQ(sendEmail(bg, w.roads, "s", "b").message().find("127.0.0.1"), std::string::npos);
  NotifyWorld none;
  EXPECT_EQ(sendEmail(bg, none.roads, "s", "b").message(), "email not configured");
}

// Checks the mail as the server got it: the sender, the encoded subject, the order of the headers
// and the line endings of the body.
TEST(NotifyEmail, TheMessageAsReceived) {
  LocalSMTPServer smtp("plain", "none");
  NotifyWorld w;
  auto e = emailTo(smtp, false);
  // With From empty, the user name has to stand in as the sender, both in the envelope and in the
  // From header.
  e.From = "";
  e.Username = "sender@example.test";
  w.setEmail(e);
  const std::string subject = "[Tarnel Backup] 恢复演练失败: 文档 Docs";
  // The body holds lines that mean something in SMTP: a lone dot would end the message, a leading
  // dot is subject to stuffing, and QUIT is a command.
  ASSERT_TRUE(sendEmail(bg, w.roads, subject, "<p>one</p>\n.\n..two\nQUIT\n").ok());
  const auto mail = smtp.messages();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].meta["mail_from"], "sender@example.test");
  EXPECT_EQ(mail[0].meta["subject"], subject);
  const auto headers = headerLines(mail[0].raw);
  ASSERT_GE(headers.size(), 5u);
  EXPECT_EQ(headers[0], "From: sender@example.test");
  EXPECT_EQ(headers[1], "To: ops@example.test");
  EXPECT_EQ(headers[2].rfind("Subject: =?UTF-8?B?", 0), 0u);
  // The last headers are counted from the end because the encoded subject may be folded over
  // several lines, each of them an entry in headers.
  EXPECT_EQ(headers[headers.size() - 3], "MIME-Version: 1.0");
  EXPECT_EQ(headers[headers.size() - 2], "Content-Type: text/html; charset=\"utf-8\"");
  EXPECT_EQ(headers.back(), "Content-Transfer-Encoding: quoted-printable");
  // Dot-stuffed once on the way, so the lines arrive as written.
  const std::string body = mail[0].raw.substr(mail[0].raw.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "<p>one</p>\r\n.\r\n..two\r\nQUIT\r\n");
  // Every line ends in CRLF.
  for (size_t i = 0; i < mail[0].raw.size(); ++i) {
    // An LF at index 0 has no byte before it, so i > 0 is tested first.
    if (mail[0].raw[i] == '\n') ASSERT_TRUE(i > 0 && mail[0].raw[i - 1] == '\r') << "bare LF at " << i;
  }
}

// Names and paths from agents and users cannot add headers or recipients.
TEST(NotifyEmail, InjectionTable) {
  LocalSMTPServer smtp("plain", "none");
  NotifyWorld w;
  w.setEmail(emailTo(smtp, false));
  auto svc = testing::NewTestService(w);
  // Holds line breaks, a header, a blank line that would end the headers, markup and control
  // characters, so one value tries the subject and the body alike.
  const std::string evil = "x\r\nBcc: thief@evil.test\r\n\r\n<script>\x01\x1b\x7f";
  const std::vector<std::function<base::Status()>> sends = {
      [&] { return svc->SendBackupFailed(bg, evil, base::Error(evil)); },
      [&] { return svc->SendAgentOffline(bg, evil, 0); },
      [&] { return svc->SendStoragePoolAlert(bg, evil, 1, 1, 1, evil); },
      [&] { return svc->SendCloudSyncFailed(bg, evil, evil, base::Error(evil)); },
      [&] {
        return svc->SendVerifyAlert(bg, {evil, 1, 1, {}, {}});
      },
  };
  // The results are dropped on purpose; what the server received is checked instead, one mail for
  // each sender.
  for (const auto& send : sends) (void)send();
  const auto mail = smtp.messages();
  ASSERT_EQ(mail.size(), sends.size());
  for (const auto& m : mail) {
    EXPECT_EQ(m.meta["rcpt_tos"], base::Json::array({"ops@example.test"}));
    EXPECT_EQ(headerNames(m.raw), kHeaderNames);
    const std::string subject = m.meta["subject"];
    EXPECT_EQ(subject.find_first_of("\r\n\x01\x1b\x7f"), std::string::npos) << subject;
    // The line breaks and control characters are removed and the text around them is joined, so
    // the would-be header ends up as plain words within the subject.
    EXPECT_NE(subject.find("xBcc: thief@evil.test<script>"), std::string::npos) << subject;
    EXPECT_EQ(m.raw.find("<script>"), std::string::npos) << "unescaped in the body";
  }
  // Addresses with a second recipient or a header in them are refused.
  for (const std::string& to : {std::string("ops@example.test, thief@evil.test"),
                                std::string("ops@example.test\r\nBcc: thief@evil.test"), std::string("<ops@x>")}) {
    auto e = emailTo(smtp, false);
    e.To = to;
    w.setEmail(e);
    // The address is refused before anything is sent, and the error quotes it. The message count
    // after the loop confirms that no mail went out.
    EXPECT_EQ(sendEmail(bg, w.roads, "s", "b").message(), "invalid email address: " + base::Quote(to));
  }
  EXPECT_EQ(smtp.messages().size(), sends.size());
  svc->Close();
}

TEST(NotifyDesktop, NoticesFollowTheSwitchAndTestsShowNone) {
  platform::testing::PrivateSessionBus bus;
  // This server announces body-markup, so the text has to reach it escaped. The server in
  // BackupFailedReachesEveryRoad does not, and there the same kind of text is expected raw.
  platform::testing::FakeNotificationServer server(bus.address(), {"body", "body-markup"});
  HTTPReceiver rx;
  NotifyWorld w;
  w.setWebhook({rx.url("/legacy"), "", "", true});
  w.setChannels({Channel("c", "webhook", {{"url", rx.url("/c")}})});
  auto svc = testing::NewTestService(w, bus.address());

  (void)svc->SendBackupFailed(bg, "Docs", base::Error("disk <full> & gone"));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].appName, "Tarnel Backup");
  EXPECT_EQ(calls[0].summary, "备份失败");
  EXPECT_EQ(calls[0].body, "源: Docs 错误: disk &lt;full&gt; &amp; gone");
  // In the desktop notification protocol -1 leaves the time on screen to the server.
  EXPECT_EQ(calls[0].expire, -1);

  ASSERT_TRUE(svc->TestWebhook(bg).ok());
  ASSERT_TRUE(svc->TestChannel(bg, "c").ok());
  EXPECT_EQ(svc->TestEmail(bg).message(), "email not configured");
  // The webhook and channel tests above succeeded, yet the count stays at the one notice from the
  // failed backup.
  EXPECT_EQ(server.calls().size(), 1u);
  // Requests 0 and 1 belong to the failed backup, one for the webhook and one for the channel, so
  // the webhook test is at index 2.
  EXPECT_EQ(rx.requests()[2].JSON(), (base::Json{{"event", "test"}, {"message", "Webhook configuration is correct."}}));

  ASSERT_TRUE(w.settings->SetDesktopNotify(bg, false).ok());
  (void)svc->SendBackupFailed(bg, "Docs", base::Error("again"));
  EXPECT_EQ(server.calls().size(), 1u);
  // Two from the first failure, one from each of the two tests and two from this failure make six.
  EXPECT_EQ(rx.requests().size(), 6u);  // the other roads still went

  // A direct call shows its notice although the switch is off, and it keeps line breaks and spaces
  // as given, unlike the notices made from events.
  ASSERT_TRUE(svc->ShowDesktopNotification("a\n  b", "c\n\n  d").ok());
  ASSERT_EQ(server.calls().size(), 2u);
  EXPECT_EQ(server.calls()[1].summary, "a\n  b");
  EXPECT_EQ(server.calls()[1].body, "c\n\n  d");
  svc->Close();
}

// What the task's acceptance names, end to end.
TEST(NotifyDoneWhen, BackupFailedReachesEveryRoad) {
  // Follows one event from the bus to e-mail, webhook, channel and desktop, with a source name and
  // an error that carry line breaks and markup. Each road has to treat them in its own way.
  LocalSMTPServer smtp("starttls", "u:p");
  platform::testing::PrivateSessionBus dbus;
  platform::testing::FakeNotificationServer desktop(dbus.address(), {"body"});
  HTTPReceiver rx;
  NotifyWorld w;
  w.roads.Endpoints.CAFile = smtp.caFile();
  w.setEmail(emailTo(smtp, false, "u", "p"));
  w.setWebhook({rx.url("/legacy/T0K3N"), "whsec", "", true});
  w.setChannels({Channel("c", "webhook", {{"url", rx.url("/channel")}})});
  source::Source src;
  // The event carries only this ID, so the name seen on every road has to come from the source
  // stored in w.
  src.ID = 7;
  src.Name = "Docs\r\nBcc: x@y.test";
  w.sources->Add(src);
  auto svc = testing::NewTestService(w, dbus.address());
  auto bus = event::NewBus();
  // The service subscribes here, so this has to come before Publish.
  svc->Start(std::make_shared<notify::BusSubscriber>(bus));

  bus->Publish(event::kBackupFailed, event::BackupFailedEvent{7, "<b>full</b>\n.\nQUIT", 0});
  // Delivery runs behind the bus, hence the wait. The mail is not part of the condition; it is
  // read only after Close.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return rx.requests().size() == 2 && desktop.calls().size() == 1; }));
  svc->Close();

  const auto mail = smtp.messages();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].meta["rcpt_tos"], base::Json::array({"ops@example.test"}));
  EXPECT_EQ(mail[0].meta["tls"], true);
  EXPECT_EQ(headerNames(mail[0].raw), kHeaderNames);
  EXPECT_EQ(headerLines(mail[0].raw)[2].rfind("Subject: =?UTF-8?B?", 0), 0u);
  // The subject drops the line break and joins the words, while the body below keeps it as CRLF
  // and escapes the markup.
  EXPECT_EQ(mail[0].meta["subject"], "[Tarnel Backup] Backup failed: DocsBcc: x@y.test");
  EXPECT_NE(mail[0].raw.find("<p><strong>Source:</strong> Docs\r\nBcc: x@y.test</p>\r\n<p><strong>Error:</strong> "
                             "&lt;b&gt;full&lt;/b&gt;\r\n.\r\nQUIT</p>"),
            std::string::npos)
      << mail[0].raw;

  const auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The two requests may arrive in either order, so they are told apart by their path.
  const auto& legacy = reqs[0].target == "/legacy/T0K3N" ? reqs[0] : reqs[1];
  const auto& channel = reqs[0].target == "/channel" ? reqs[0] : reqs[1];
  // JSON needs no cleaning of the values: line breaks and markup have to come back exactly as they
  // were.
  EXPECT_EQ(legacy.JSON(), (base::Json{{"error", "<b>full</b>\n.\nQUIT"},
                                       {"event", "backup_failed"},
                                       {"source_name", "Docs\r\nBcc: x@y.test"}}));
  // Computed over the received bytes, which shows that the signature was made from the very body
  // that was sent.
  EXPECT_EQ(legacy.Header("X-Tarnel-Signature"), computeHMAC(legacy.body, "whsec"));
  EXPECT_EQ(channel.JSON()["event"], "backup_failed");
  EXPECT_EQ(channel.JSON()["error"], "<b>full</b>\n.\nQUIT");

  const auto calls = desktop.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "备份失败");
  // Line breaks become single spaces in a notice, and the markup stays unescaped because this
  // server announced only body.
  EXPECT_EQ(calls[0].body, "源: Docs Bcc: x@y.test 错误: <b>full</b> . QUIT");
}

// Runs each refused target through both the channel and the legacy webhook, since both have to go
// through the same outbound check.
TEST(NotifyDoneWhen, RefusedTargets) {
  HTTPReceiver allowed;
  // Both receivers sit on an admitted loopback address, so the first request gets through and only
  // the redirect leads elsewhere.
  HTTPReceiver toMetadata(302, "Location: http://169.254.169.254/latest/meta-data\r\n");
  HTTPReceiver toLoopback(302, "Location: " + allowed.url("/moved") + "\r\n");
  NotifyWorld w;
  int lookups = 0;
  w.roads.Endpoints.Resolve = [&](const base::Context&,
                                  const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host != "rebind.test") return base::Errorf("lookup %s: no such host", host);
    // The first lookup gives an admitted address and each later one a refused address, so a second
    // lookup during a send would make it fail.
    return std::vector<std::string>{++lookups == 1 ? "127.0.0.1" : "169.254.169.254"};
  };
  notifyMessage msg{"backup_failed", "critical", "T", "B", {}};
  auto viaChannel = [&](const std::string& url) {
    return sendToChannel(bg, w.roads.Endpoints, Channel("c", "webhook", {{"url", url}}), msg);
  };
  auto viaLegacy = [&](const std::string& url) {
    w.setWebhook({url, "", "", true});
    return sendWebhook(bg, w.roads, {{"event", std::string("test")}});
  };
  EXPECT_EQ(viaChannel("http://169.254.169.254/latest/meta-data").message(),
            "notification URL targets a non-routable address 169.254.169.254");
  EXPECT_EQ(viaLegacy("http://169.254.169.254/latest/meta-data").message(),
            "notification URL targets a non-routable address 169.254.169.254");
  EXPECT_EQ(viaChannel(toMetadata.url("/h")).message(), "returned status 302");
  // Same status as on the channel road; only the prefix of the legacy webhook differs.
  EXPECT_EQ(viaLegacy(toMetadata.url("/h")).message(), "webhook returned status 302");
  EXPECT_EQ(viaChannel(toLoopback.url("/h")).message(), "returned status 302");
  EXPECT_EQ(viaLegacy(toLoopback.url("/h")).message(), "webhook returned status 302");
  EXPECT_TRUE(allowed.requests().empty()) << "a redirect was followed";

  // Checked as 127.0.0.1, connected to 127.0.0.1: a second lookup would
  // have answered the metadata address.
  const std::string rebind = "http://rebind.test:" + std::to_string(allowed.port()) + "/h";
  ASSERT_TRUE(viaChannel(rebind).ok());
  // Starts the count again, so that the legacy road also gets the admitted address at its first
  // lookup.
  lookups = 0;
  ASSERT_TRUE(viaLegacy(rebind).ok());
  EXPECT_EQ(lookups, 1);
  // One request from each road. The redirect cases before left this receiver without any.
  EXPECT_EQ(allowed.requests().size(), 2u);
}

// Makes each road fail in two ways, by an answer of 500 and by a refused connection, because the
// two errors are built in different places.
TEST(NotifyDoneWhen, SecretsNeverInErrors) {
  base::testing::CaptureLog log;
  HTTPReceiver failing(500);
  const int dead = closedPort();
  const std::string deadOrigin = "http://127.0.0.1:" + std::to_string(dead);
  // The values come from a token in the path, a key in the path, query parameters, a signing
  // secret and a webhook path, so each spot where a URL or setting holds one is covered.
  const std::vector<std::string> secrets = {"TGTOKEN123", "SCTKEY456",   "DTACCESS789",
                                            "DTSECRET",   "HOOKPATH000", "HOOKQUERY111"};
  for (const std::string& origin : {failing.origin(), deadOrigin}) {
    SCOPED_TRACE(origin);
    NotifyWorld w;
    w.roads.Endpoints.TelegramAPI = origin;
    w.roads.Endpoints.ServerChanAPI = origin;
    w.setWebhook({origin + "/hooks/HOOKPATH000?token=HOOKQUERY111", "whsec", "", true});
    w.setChannels({
        Channel("t", "telegram", {{"bot_token", "1:TGTOKEN123"}, {"chat_id", "5"}}),
        Channel("s", "serverchan", {{"send_key", "SCTKEY456"}}),
        Channel("d", "dingtalk",
                {{"webhook", origin + "/robot/send?access_token=DTACCESS789"}, {"secret", "DTSECRET"}}),
        Channel("w", "webhook", {{"url", origin + "/hooks/HOOKPATH000?token=HOOKQUERY111"}}),
    });
    auto svc = testing::NewTestService(w);
    // The order matters further down: index 2 is the Telegram test, whose full prefix is compared.
    std::vector<std::string> errors = {svc->SendBackupFailed(bg, "Docs", base::Error("x")).message(),
                                       svc->TestWebhook(bg).message(),
                                       svc->TestChannel(bg, "t").message(),
                                       svc->TestChannel(bg, "s").message(),
                                       svc->TestChannel(bg, "d").message(),
                                       svc->TestChannel(bg, "w").message()};
    for (const auto& e : errors) {
      // An empty text would mean success, and the search for secrets would then prove nothing.
      EXPECT_FALSE(e.empty());
      for (const auto& s : secrets) EXPECT_EQ(e.find(s), std::string::npos) << s << " in " << e;
    }
    // The origin alone names the target.
    if (origin == deadOrigin) {
      // The real path of this request holds the bot token. The expected text stops after the port,
      // so the path is gone and the target can still be recognized.
      EXPECT_EQ(errors[2].rfind("send request: Post \"" + deadOrigin + "\": ", 0), 0u) << errors[2];
    }
    svc->Close();
  }
  // The event's webhook and channel failures, for each of the two origins.
  EXPECT_EQ(log.Count("notify delivery failed"), 4u);
  // Looks through the log of both origins at once, since log was opened before the loop.
  for (const auto& s : secrets) EXPECT_EQ(log.Count(s), 0u) << s;
}

// No user or password is set, so the mail has to go out over TLS with no login. TestEmail also
// fixes the subject and the body text.
TEST(NotifyDoneWhen, ImplicitTLSWithoutAuth) {
  LocalSMTPServer smtp("tls", "none");
  NotifyWorld w;
  w.roads.Endpoints.CAFile = smtp.caFile();
  w.setEmail(emailTo(smtp, true));
  auto svc = testing::NewTestService(w);
  ASSERT_TRUE(svc->TestEmail(bg).ok());
  const auto mail = smtp.messages();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].meta["tls"], true);
  EXPECT_TRUE(mail[0].meta["login"].is_null());
  EXPECT_EQ(mail[0].meta["subject"], "[Tarnel Backup] Test Email");
  EXPECT_NE(mail[0].raw.find("\r\n\r\n<h2>Test Email</h2><p>Email configuration is correct.</p>"), std::string::npos);
  svc->Close();
}

// A mail whose values run far past the 998 bytes a line may hold reaches
// the SMTP server (which refuses longer lines), with markup in a name
// escaped and every value decoded back as written.
TEST(HonestAnswersDoneWhen, LongLinesMailed) {
  LocalSMTPServer smtp("plain", "none");
  HTTPReceiver rx;
  NotifyWorld w;
  w.setEmail(emailTo(smtp, false));
  w.setWebhook({rx.url("/hook"), "", "", true});
  auto svc = testing::NewTestService(w);
  // The run of N alone is longer than a line may be, and it stands in both the subject and the
  // body. The markup and the Chinese text check escaping and encoding along with the folding.
  const std::string name = "<img src=x onerror=alert(1)>" + std::string(1500, 'N') + " 文档";
  const std::string error = "open /data/" + std::string(3000, 'e') + ": no space left on device";
  auto sent = svc->SendBackupFailed(bg, name, base::Error(error));
  ASSERT_TRUE(sent.ok()) << sent.message();
  // A second kind of mail with a long plain name, so that the limit is shown for more than one
  // sender.
  sent = svc->SendCloudSyncFailed(bg, std::string(1200, 'c'), "cloud://1", base::Error(error));
  ASSERT_TRUE(sent.ok()) << sent.message();
  const auto mail = smtp.messages();
  ASSERT_EQ(mail.size(), 2u);
  for (const auto& m : mail) {
    EXPECT_LE(testing::LongestLine(m.raw), 998u);
    // The long subject has to be folded into continuation lines, which headerNames skips, so the
    // list stays the same as for a short mail.
    EXPECT_EQ(headerNames(m.raw), kHeaderNames);
    EXPECT_EQ(m.raw.find("<img"), std::string::npos) << "markup of a name went into the body raw";
  }
  // The server's decoded subject must equal the full name again, so folding may neither lose nor
  // add a character. The markup is unescaped here because a subject is not HTML.
  EXPECT_EQ(mail[0].meta["subject"], "[Tarnel Backup] Backup failed: " + name);
  EXPECT_EQ(mail[1].meta["subject"], "[Tarnel Backup] Cloud sync failed: " + std::string(1200, 'c'));
  // The body decodes back to the escaped values, whole.
  const std::string decoded = testing::DecodeQuotedPrintable(mail[0].raw.substr(mail[0].raw.find("\r\n\r\n") + 4));
  EXPECT_NE(decoded.find("&lt;img src=x onerror=alert(1)&gt;" + std::string(1500, 'N') + " 文档"), std::string::npos);
  // The error text has no characters that HTML escapes, so it can be looked for as it is, unlike
  // the name above.
  EXPECT_NE(decoded.find(error), std::string::npos);
  svc->Close();
}

}  // namespace
}  // namespace tarnel::services
