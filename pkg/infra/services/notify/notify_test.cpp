/*
 * Exercises the notification code from its text helpers up to the running service: formatting,
 * e-mail building, the outbound URL check, channel sending, the legacy webhook and the event
 * listeners. HTTP deliveries go to loopback receivers that record what arrives, so the checks look
 * at real requests. NotifyWorld holds the settings and endpoints the send functions read;
 * ServiceWorld adds an event bus, a source list and a service on top. Service tests either call a
 * Send method, whose requests have arrived when it returns, or start the listeners, publish on the
 * bus and poll the receiver. A receiver accumulates its requests, so several checks count from an
 * earlier total.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>

#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/domain/event/event.h"
#include "pkg/infra/services/notify/notify_internal.h"
#include "pkg/infra/services/notify/notify_service.h"
#include "pkg/infra/services/notify/testing/notify_test_util.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services {
namespace {

using base::testing::bg;
using testing::Channel;
using testing::HTTPReceiver;
using testing::NotifyWorld;

TEST(NotifyText, BytesDurationsAndDesktopTexts) {
  // The unit is picked by comparing with powers of 1024 before rounding, so 1048575 stays in KB
  // and prints as 1024.0 KB instead of moving up to 1.0 MB. Negative values fall below the first
  // threshold and print as plain bytes.
  const std::pair<int64_t, const char*> bytes[] = {{0, "0 B"},
                                                   {1023, "1023 B"},
                                                   {1024, "1.0 KB"},
                                                   {1536, "1.5 KB"},
                                                   {1048575, "1024.0 KB"},
                                                   {1048576, "1.0 MB"},
                                                   {-5, "-5 B"},
                                                   {int64_t(5) << 40, "5.0 TB"}};
  for (const auto& [n, want] : bytes) EXPECT_EQ(formatBytes(n), want) << n;
  // Seconds come from integer division, not rounding: 1999 ms gives 1 s and 59999 ms gives 59 s.
  // From 60000 ms on, minutes are the largest unit, so two hours read as 120 min 0 s.
  const std::pair<int64_t, const char*> durations[] = {
      {999, "999 ms"}, {1999, "1 s"}, {59999, "59 s"}, {60000, "1 min 0 s"}, {7200000, "120 min 0 s"}, {-3, "-3 ms"}};
  for (const auto& [ms, want] : durations) EXPECT_EQ(formatDuration(ms), want) << ms;

  // Runs of white space, including line breaks and the ideographic space U+3000, collapse to one
  // space, and the ends are trimmed. A body that is blank after this falls back to the title, as
  // the next check shows.
  EXPECT_EQ(desktopText("T", "  line one\n\t  line two\u3000three \n"), "line one line two three");
  EXPECT_EQ(desktopText("the title", " \n\t "), "the title");
  // The cut counts characters, not bytes.
  const std::string han300 = [] {
    std::string s;
    // This character takes three bytes in UTF-8, so the string is 300 characters but 900 bytes. A
    // limit counted in bytes would cut it.
    for (int i = 0; i < 300; ++i) s += "备";
    return s;
  }();
  EXPECT_EQ(desktopText("t", han300), han300);
  // The 301st character is dropped with no ellipsis to mark the cut, unlike the Discord text
  // tested further down.
  EXPECT_EQ(desktopText("t", han300 + "x"), han300);

  EXPECT_EQ(desktopTitle("backup_failed"), "备份失败");
  EXPECT_EQ(desktopTitle("storage_pool_alert"), "存储空间告警");
  EXPECT_EQ(desktopTitle("test"), "Tarnel Backup");
}

TEST(NotifyEmailMessage, HeadersCannotBeInjectedAndSubjectsAreEncodedWords) {
  // Control characters are removed, not replaced by a space, so the header stays on one line and
  // the text after a CRLF joins the value. The second input is split into several literals because
  // a hex escape takes as many hex digits as follow: \x01 directly followed by e would be read as
  // the single escape \x1e.
  const std::pair<const char*, const char*> sanitized[] = {
      {"Docs\r\nBcc: x@y.test", "DocsBcc: x@y.test"},
      {"a\rb\nc\td\x01"
       "e\x7f"
       "f",
       "abcdef"},
      {"caf\xc3\xa9 \xc2\x85ok", "caf\xc3\xa9 ok"},  // U+0085 is a control too
  };
  for (const auto& [in, want] : sanitized) EXPECT_EQ(sanitizeHeaderValue(in), want) << in;

  // A short subject of printable ASCII stays readable and is not wrapped in an encoded word.
  EXPECT_EQ(encodeHeaderText("[Tarnel Backup] Backup failed: Docs"), "[Tarnel Backup] Backup failed: Docs");
  // The subject is 276 bytes long. A word of 75 characters spends 12 on its markers, which leaves
  // room for 60 Base64 characters or 45 bytes, so at least seven words are needed.
  std::string subject = "[Tarnel Backup] 恢复演练失败: ";
  for (int i = 0; i < 40; ++i) subject += "文档";
  const std::string enc = encodeHeaderText(subject);
  std::string decoded;
  size_t pos = 0;
  int words = 0;
  while (pos < enc.size()) {
    // The search finds the end of the word because "?" is not in the Base64 alphabet.
    const size_t end = enc.find("?=", pos);
    // This has to stop the test: with npos, adding 2 below would wrap to position 1 and the loop
    // would not end.
    ASSERT_NE(end, std::string::npos);
    const std::string word = enc.substr(pos, end + 2 - pos);
    EXPECT_LE(word.size(), 75u) << word;
    ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
    // Ten characters of "=?UTF-8?B?" come before the Base64 text and two of "?=" after it, hence
    // 12 in the length.
    auto bytes = base::Base64Decode(word.substr(10, word.size() - 12));
    ASSERT_TRUE(bytes.ok());
    const std::string piece(bytes->begin(), bytes->end());
    // Mail readers decode each encoded word by itself, so a character split over two words would
    // show up broken even though the joined bytes are right.
    EXPECT_TRUE(base::ValidUTF8(piece)) << "a word splits a character";
    decoded += piece;
    ++words;
    pos = end + 2;
    if (pos < enc.size()) {
      // CRLF and a space form a folded header line. Readers drop the white space between adjacent
      // encoded words, so joining the decoded pieces without it must give back the exact subject.
      ASSERT_EQ(enc.substr(pos, 3), "\r\n ");
      pos += 3;
    }
  }
  EXPECT_GT(words, 1);
  EXPECT_EQ(decoded, subject);

  // One bare address is accepted, and its domain needs no dot. Lists, display names, white space,
  // line breaks, a second "@" and an empty part on either side of it are refused, which keeps a
  // value from adding recipients or headers.
  const std::pair<const char*, bool> addresses[] = {
      {"ops@example.test", true},
      {"a@b", true},
      {"", false},
      {"ops", false},
      {"@example.test", false},
      {"ops@", false},
      {"a@b, c@d", false},
      {"a@b,c@d", false},
      {"Ops <ops@example.test>", false},
      {"ops@example.test\r\nBcc: x@y", false},
      {"a@b@c", false},
      {"a b@c", false},
  };
  for (const auto& [addr, ok] : addresses) {
    auto st = validateMailAddress(addr);
    EXPECT_EQ(st.ok(), ok) << addr;
    if (!ok) EXPECT_EQ(st.message(), "invalid email address: " + base::Quote(addr));
  }

  // A subject with controls goes out as an encoded word without them.
  const std::string msg =
      buildEmailMessage("from@x.test", "to@y.test", "S\r\nBcc: evil@z.test", "<p>a</p>\nb\r\nc\rd\n.\nQUIT\n");
  // The line breaks of the body are unified: a lone LF and a lone CR both become CRLF, and an
  // existing CRLF is not doubled. The line with a single dot is left as it is by the builder.
  EXPECT_EQ(msg, "From: from@x.test\r\nTo: to@y.test\r\nSubject: =?UTF-8?B?" +
                     base::Base64Encode(base::AsBytes("SBcc: evil@z.test")) +
                     "?=\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                     "<p>a</p>\r\nb\r\nc\r\nd\r\n.\r\nQUIT\r\n");
}

// The body as quoted-printable: long lines get soft breaks within 76
// characters, "=", non-ASCII bytes and a space before a break are encoded,
// and the text decodes back to what was written.
TEST(NotifyEmail, BodyQuotedPrintable) {
  auto bodyOf = [](const std::string& html) {
    const std::string msg = buildEmailMessage("f@x.test", "t@y.test", "s", html);
    // The first blank line ends the headers; the 4 skips the CRLF pair itself.
    return msg.substr(msg.find("\r\n\r\n") + 4);
  };
  // In the first case the space before the line break becomes =20 and the tab at the end of the
  // text becomes =09, since trailing white space may be lost on the way. The long cases put the
  // soft breaks among plain letters, among spaces and among three-character escapes, which must
  // not be torn apart.
  const struct {
    std::string html, want;  // want empty: only the round trip and widths are checked
  } cases[] = {
      {"a=b \nc\t", "a=3Db=20\r\nc=09"},
      {"caf\xc3\xa9", "caf=C3=A9"},
      {std::string(5000, 'x'), ""},
      {std::string(3000, ' ') + "end", ""},
      {"<p>" + std::string(2000, '=') + "</p>\n" + std::string(1500, '\xe6'), ""},
  };
  for (const auto& c : cases) {
    const std::string body = bodyOf(c.html);
    if (!c.want.empty()) EXPECT_EQ(body, c.want);
    EXPECT_LE(testing::LongestLine(body), 76u);
    std::string crlf;
    // The builder turns LF into CRLF, so the decoded body is compared with the input after the
    // same change. None of the inputs contains a CR, so mapping LF alone is enough.
    for (char ch : c.html) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(testing::DecodeQuotedPrintable(body), crlf);
  }
  // A long printable subject is folded into encoded words, none over 76.
  const std::string msg = buildEmailMessage("f@x.test", "t@y.test", std::string(1200, 'S'), "b");
  const std::string head = msg.substr(0, msg.find("\r\n\r\n"));
  // The first line holds "Subject: ", 9 characters, and an encoded word of up to 75, which makes
  // 84. Continuation lines have one leading space and stay within 76.
  EXPECT_LE(testing::LongestLine(head), 84u) << head;
}

// A webhook to an IPv6 literal reaches it (the pin of a literal host is
// the address itself, without the URL's brackets).
TEST(NotifyTarget, IPv6LiteralsAreDelivered) {
  // The server has to listen on the IPv6 loopback, because both hosts below are spellings of ::1.
  httpclient::testing::LoopbackServer v6([](const std::string&) { return httpclient::testing::HTTPResponse(204, ""); },
                                         true);
  NotifyEndpoints ep;
  // The short and the fully written form of the same address must both survive URL parsing, the
  // outbound check and the pinning of the connection.
  for (const std::string host : {"[::1]", "[0:0:0:0:0:0:0:1]"}) {
    checkedPost post;
    post.url = "http://" + host + ":" + std::to_string(v6.port()) + "/hook";
    post.contentType = "application/json";
    post.body = "{}";
    post.timeout = std::chrono::seconds(10);
    auto got = postChecked(bg, ep, post);
    ASSERT_TRUE(got.ok()) << host << ": " << got.error().message();
    EXPECT_EQ(*got, 204) << host;
  }
  // Both requests arrived at this server, so the 204 above came from it for each spelling.
  EXPECT_EQ(v6.requests().size(), 2u);
}

// Checks which targets are refused before a connection is made. Loopback, private and ordinary
// public addresses pass; link-local, multicast and unspecified ones do not, whether they are
// written in the URL or come out of a lookup.
TEST(NotifyTarget, TheOutboundCheckTable) {
  NotifyEndpoints ep;
  std::map<std::string, std::vector<std::string>> dns = {
      {"private.test", {"192.168.1.10"}},
      {"mixed.test", {"8.8.8.8", "169.254.10.1"}},
      {"mapped.test", {"::ffff:169.254.169.254"}},
      {"empty.test", {}},
      {"bad.test", {"not-an-address"}},
  };
  // Replaces the system resolver, so the table needs no network. A name that is absent from the
  // map fails like an unknown host, which also reveals whether a row got as far as the lookup.
  ep.Resolve = [&](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    auto it = dns.find(host);
    if (it == dns.end()) return base::Errorf("lookup %s: no such host", host);
    return it->second;
  };
  // IPv6 forms that carry an IPv4 address are judged by the address inside: in 64:ff9b::a9fe:a9fe
  // the last two groups are the bytes 169, 254, 169, 254, and the message names the IPv4 form.
  // Metadata host names match regardless of case and a trailing dot. They are not in the map and
  // still get their own message, so they are refused before the lookup, as is the ftp scheme. One
  // refused address among several, as for mixed.test, refuses the whole host.
  struct Case {
    std::string url;
    std::string wantErr;  // empty: allowed
  } cases[] = {
      {"http://127.0.0.1:8080/hook", ""},
      {"https://192.168.1.10/x", ""},
      {"http://[::1]:9/x", ""},
      {"http://private.test/x", ""},
      {"http://169.254.169.254/latest", "notification URL targets a non-routable address 169.254.169.254"},
      {"http://[fe80::1]/x", "notification URL targets a non-routable address fe80::1"},
      {"http://224.0.0.1/x", "notification URL targets a non-routable address 224.0.0.1"},
      {"http://239.1.2.3/x", "notification URL targets a non-routable address 239.1.2.3"},
      {"http://[ff02::1]/x", "notification URL targets a non-routable address ff02::1"},
      {"http://0.0.0.0/x", "notification URL targets a non-routable address 0.0.0.0"},
      {"http://0.1.2.3/x", "notification URL targets a non-routable address 0.1.2.3"},
      {"http://[::]/x", "notification URL targets a non-routable address ::"},
      {"http://[::ffff:169.254.169.254]/x", "notification URL targets a non-routable address 169.254.169.254"},
      // NAT64 and IPv4-compatible forms of the metadata address.
      {"http://[64:ff9b::a9fe:a9fe]/x", "notification URL targets a non-routable address 169.254.169.254"},
      {"http://[64:ff9b::169.254.169.254]/x", "notification URL targets a non-routable address 169.254.169.254"},
      {"http://[::169.254.169.254]/x", "notification URL targets a non-routable address 169.254.169.254"},
      {"http://[2001:db8::1]/x", ""},
      {"http://mapped.test/x", "notification URL targets a non-routable address 169.254.169.254"},
      {"http://METADATA.Google.Internal./computeMetadata", "notification URL targets a cloud metadata service"},
      {"http://metadata/x", "notification URL targets a cloud metadata service"},
      {"ftp://example.test/x", "notification URL must be http(s): \"ftp\""},
      {"http://mixed.test/x", "notification URL targets a non-routable address 169.254.10.1"},
      {"http://empty.test/x", "notification host resolved to no addresses"},
      {"http://bad.test/x", "invalid resolved address for notification host"},
      {"http://nowhere.test/x", "resolve notification host: lookup nowhere.test: no such host"},
  };
  for (const auto& c : cases) {
    auto st = validateNotifyTarget(bg, ep, c.url);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st.ok()) << c.url << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.wantErr) << c.url;
    }
  }
  // Just the prefix is compared, because the rest of the message is the URL parser's own wording.
  EXPECT_EQ(validateNotifyTarget(bg, ep, "::not a url").message().rfind("parse notification URL: ", 0), 0u);
}

// Every kind of channel, as the receiver sees its request.
TEST(NotifyChannels, EveryKindSendsItsRequest) {
  HTTPReceiver rx;
  NotifyWorld w;
  // Bark without a server setting, ServerChan and Telegram have no URL in their channel settings,
  // so their base addresses must point at the receiver before anything is sent.
  w.endpointsAt(rx);
  notifyMessage msg{"backup_failed",
                    "critical",
                    "[Tarnel Backup] Backup failed: Docs",
                    "源: Docs\n错误: disk full",
                    {{"source_name", std::string("Docs")}, {"error", std::string("disk full")}}};
  // Channels that take one plain text get the title, a line break and the body. Slack, Discord,
  // DingTalk and Telegram below are all compared with this string.
  const std::string text = "[Tarnel Backup] Backup failed: Docs\n源: Docs\n错误: disk full";

  // An empty target means that the check function examines the request target itself, which
  // DingTalk needs because its query holds the current time. The second Bark channel shows that
  // the slashes at the end of a server setting are dropped: /own// becomes /own/push.
  struct Case {
    config::NotifyChannel ch;
    std::string target;
    std::string contentType;
    std::function<void(const testing::ReceivedRequest&)> check;
  } cases[] = {
      {Channel("w", "webhook", {{"url", rx.url("/hook?k=1")}, {"secret", "s3"}}), "/hook?k=1", "application/json",
       [&](const testing::ReceivedRequest& r) {
         // The body is compared as text, not as parsed JSON, so the key order and the unescaped
         // UTF-8 are pinned as well. Receivers compute the signature over these exact bytes.
         EXPECT_EQ(r.body, R"({"error":"disk full","event":"backup_failed","severity":"critical","source_name":"Docs",)"
                           R"("text":"源: Docs\n错误: disk full","title":"[Tarnel Backup] Backup failed: Docs"})");
         EXPECT_EQ(r.Header("X-Tarnel-Signature"), computeHMAC(r.body, "s3"));
       }},
      {Channel("ws", "webhook", {{"url", rx.url("/slack")}, {"format", "slack"}}), "/slack", "application/json",
       [&](const testing::ReceivedRequest& r) {
         EXPECT_EQ(r.JSON()["text"], text);
         // Without a secret the signature header is left out entirely and not sent empty.
         EXPECT_FALSE(r.HasHeader("X-Tarnel-Signature"));
       }},
      {Channel("wd", "webhook", {{"url", rx.url("/disc")}, {"format", "discord"}}), "/disc", "application/json",
       [&](const testing::ReceivedRequest& r) { EXPECT_EQ(r.JSON()["content"], text); }},
      {Channel("b", "bark", {{"device_key", "DK"}, {"sound", "bell"}}), "/push", "application/json",
       [&](const testing::ReceivedRequest& r) {
         EXPECT_EQ(r.body, R"({"body":"源: Docs\n错误: disk full","device_key":"DK","sound":"bell",)"
                           R"("title":"[Tarnel Backup] Backup failed: Docs"})");
       }},
      {Channel("b2", "bark", {{"device_key", "DK"}, {"server", rx.url("/own//")}}), "/own/push", "application/json",
       [&](const testing::ReceivedRequest& r) { EXPECT_EQ(r.JSON()["device_key"], "DK"); }},
      {Channel("sc", "serverchan", {{"send_key", "SCT123"}}), "/SCT123.send", "application/x-www-form-urlencoded",
       [&](const testing::ReceivedRequest& r) {
         // Form encoding writes a space as "+" and the line break as %0A, with the fields in key
         // order, so desp comes before title.
         EXPECT_EQ(r.body,
                   "desp=%E6%BA%90%3A+Docs%0A%E9%94%99%E8%AF%AF%3A+disk+full&title=%5BTarnel+Backup%5D+"
                   "Backup+failed%3A+Docs");
       }},
      {Channel("dt", "dingtalk", {{"webhook", rx.url("/robot/send?access_token=T")}, {"secret", "SEC"}}), "",
       "application/json",
       [&](const testing::ReceivedRequest& r) {
         EXPECT_EQ(r.body, base::JsonEncode(base::Json{{"msgtype", "text"}, {"text", {{"content", text}}}}));
         // timestamp and sign follow the existing query after "&".
         ASSERT_EQ(r.target.rfind("/robot/send?access_token=T&timestamp=", 0), 0u) << r.target;
         // The 10 is the length of "timestamp=" and the 5 below that of "sign=". The signature
         // runs to the end of the target, so sign must stay the last parameter.
         const size_t ts = r.target.find("timestamp=") + 10;
         const std::string t = r.target.substr(ts, r.target.find('&', ts) - ts);
         const std::string sign = r.target.substr(r.target.find("sign=") + 5);
         unsigned char mac[32];
         unsigned int len = 0;
         // The secret is used twice: as the HMAC key and as the second line of the signed text,
         // after the timestamp taken from the request.
         const std::string toSign = t + "\nSEC";
         HMAC(EVP_sha256(), "SEC", 3, reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), mac, &len);
         std::string want = base::Base64Encode(base::ByteView(mac, len));
         std::string escaped;
         // Base64 can contain three characters that need escaping in a query. A bare "+" would be
         // read as a space by the receiver, and the signature would no longer match.
         for (char c : want) escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
         EXPECT_EQ(sign, escaped);
       }},
      {Channel("tg", "telegram", {{"bot_token", "123:ABC"}, {"chat_id", "-100"}}), "/bot123:ABC/sendMessage",
       "application/json",
       [&](const testing::ReceivedRequest& r) {
         EXPECT_EQ(r.JSON(), (base::Json{{"chat_id", "-100"}, {"text", text}}));
       }},
      {Channel("dc", "discord", {{"webhook", rx.url("/api/webhooks/1/x")}}), "/api/webhooks/1/x", "application/json",
       [&](const testing::ReceivedRequest& r) { EXPECT_EQ(r.JSON()["content"], text); }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto st = sendToChannel(bg, w.roads.Endpoints, c.ch, msg);
    ASSERT_TRUE(st.ok()) << c.ch.ID << ": " << st.message();
    auto reqs = rx.requests();
    // Exactly one more request per channel, so nothing is retried or sent twice, and the last one
    // recorded belongs to this case.
    ASSERT_EQ(reqs.size(), i + 1) << c.ch.ID;
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "POST") << c.ch.ID;
    if (!c.target.empty()) EXPECT_EQ(r.target, c.target) << c.ch.ID;
    EXPECT_EQ(r.Header("Content-Type"), c.contentType) << c.ch.ID;
    c.check(r);
  }
}

TEST(NotifyChannels, MissingSettingsDiscordCutAndUnknownKinds) {
  HTTPReceiver rx;
  NotifyEndpoints ep;
  // The empty body and the mix of string, integer and floating-point data serve the msgText check
  // below.
  notifyMessage msg{"test", "info", "T", "", {{"event", std::string("test")}, {"b", int64_t(2)}, {"a", 1.5}}};
  // Required settings are checked before any request is made. Channel types match exactly:
  // "Webhook" is unknown even though its URL is valid.
  const std::pair<config::NotifyChannel, const char*> missing[] = {
      {Channel("1", "webhook", {}), "url not set"},
      {Channel("2", "bark", {}), "device_key not set"},
      {Channel("3", "serverchan", {}), "send_key not set"},
      {Channel("4", "dingtalk", {}), "webhook not set"},
      {Channel("5", "discord", {}), "webhook not set"},
      {Channel("6", "telegram", {{"bot_token", "x"}}), "bot_token or chat_id not set"},
      {Channel("7", "Webhook", {{"url", rx.url("/")}}), "unknown channel type: Webhook"},
  };
  for (const auto& [ch, want] : missing) EXPECT_EQ(sendToChannel(bg, ep, ch, msg).message(), want) << ch.ID;
  EXPECT_TRUE(rx.requests().empty());
  // Without a body the data lines follow the title, sorted by key.
  EXPECT_EQ(msgText(msg), "T\na: 1.5\nb: 2");

  // The text is the title line and the body: 1900 characters pass whole.
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {std::string(1898, 'y'), "T\n" + std::string(1898, 'y')},
           {std::string(1899, 'y'), "T\n" + std::string(1898, 'y') + "…"}}) {
    // "T" and the line break count towards the limit, so 1898 letters make 1900 characters and
    // pass. With 1899 letters the text is cut back to 1900 characters and the ellipsis is added
    // after them, giving 1901.
    notifyMessage m{"test", "info", "T", body, {}};
    ASSERT_TRUE(sendToChannel(bg, ep, Channel("d", "discord", {{"webhook", rx.url("/d")}}), m).ok());
    EXPECT_EQ(rx.requests().back().JSON()["content"], want);
  }
}

TEST(NotifyChannels, StatusesRedirectsAndTheCheckedAddressOnly) {
  NotifyEndpoints ep;
  notifyMessage msg{"test", "info", "T", "B", {}};
  for (int status : {200, 204, 299, 300, 302, 304, 404, 500}) {
    // The redirect target has to exist first, because its address goes into the Location header of
    // the receiver that answers.
    HTTPReceiver target;
    HTTPReceiver rx(status, "Location: " + target.url("/moved") + "\r\n");
    auto st = sendToChannel(bg, ep, Channel("w", "webhook", {{"url", rx.url("/h")}}), msg);
    // Success is 2xx alone. A redirect counts as a failure and is not followed, since the new
    // location would not have passed the outbound check.
    if (status < 300) {
      EXPECT_TRUE(st.ok()) << status << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), base::Format("returned status %d", status));
    }
    EXPECT_TRUE(target.requests().empty()) << "followed the redirect of " << status;
  }

  // A name that the check resolves to loopback: the connection goes to that
  // address and no other (the system resolver does not know the name).
  HTTPReceiver rx;
  int lookups = 0;
  ep.Resolve = [&](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    ++lookups;
    if (host != "rebind.test") return base::Error("unexpected host");
    // The second answer differs on purpose: if the sender looked the name up again when
    // connecting, it would get an address that was not checked, and the delivery or the lookup
    // count below would give it away.
    if (lookups == 1) return std::vector<std::string>{"127.0.0.1"};
    return std::vector<std::string>{"169.254.169.254"};
  };
  auto st = sendToChannel(
      bg, ep, Channel("w", "webhook", {{"url", "http://rebind.test:" + std::to_string(rx.port()) + "/h"}}), msg);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(lookups, 1);
  ASSERT_EQ(rx.requests().size(), 1u);
  // The connection goes to the resolved address, but the Host header keeps the name and port of
  // the URL, which name-based servers rely on.
  EXPECT_EQ(rx.requests()[0].Header("Host"), "rebind.test:" + std::to_string(rx.port()));
}

TEST(NotifyChannels, DispatchFiltersByEnabledEventsAndSeverity) {
  HTTPReceiver rx;
  NotifyWorld w;
  // The id is also the URL path, so the target of a recorded request tells which channel sent it.
  auto ch = [&](std::string id, bool enabled, std::map<std::string, bool> events, std::string minSev) {
    auto c = Channel(id, "webhook", {{"url", rx.url("/" + id)}});
    c.Enabled = enabled;
    c.Events = std::move(events);
    c.MinSeverity = std::move(minSev);
    return c;
  };
  // An empty event map lets every event through; a map with entries passes just those set to true,
  // so "none" gets nothing, not even events it does not list. The minimum severity is
  // case-sensitive: "Warning" is not recognised and filters nothing, as "capital" shows by
  // receiving the info message.
  w.setChannels({ch("off", false, {}, ""), ch("all", true, {}, ""), ch("failonly", true, {{"backup_failed", true}}, ""),
                 ch("none", true, {{"backup_failed", false}}, ""), ch("warn", true, {}, "warning"),
                 ch("crit", true, {}, "critical"), ch("capital", true, {}, "Warning")});
  struct Case {
    std::string event, severity;
    std::vector<std::string> want;
  } cases[] = {
      {"backup_failed", "critical", {"/all", "/failonly", "/warn", "/crit", "/capital"}},
      {"backup_complete", "info", {"/all", "/capital"}},
      {"storage_pool_alert", "odd", {"/all", "/warn", "/capital"}},  // an unknown severity ranks as warning
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(dispatchChannels(bg, w.roads, {c.event, c.severity, "T", "B", {}}).ok());
    auto reqs = rx.requests();
    std::vector<std::string> got;
    // Earlier requests stay recorded, so the ones of this case start at seen. Comparing vectors
    // also pins that the channels are served in their configured order.
    for (size_t i = seen; i < reqs.size(); ++i) got.push_back(reqs[i].target);
    seen = reqs.size();
    EXPECT_EQ(got, c.want) << c.event;
  }

  // Failures are collected and do not stop later channels; a disabled one
  // can still be tested.
  auto bad = Channel("bad", "bark", {}, "");
  // The name is cleared to show how the error labels a channel without one: nothing stands between
  // "channel " and the type in brackets.
  bad.Name = "";
  w.setChannels({bad, Channel("x", "webhook", {}, "Mine"), ch("ok", true, {}, ""), ch("off2", false, {}, "")});
  auto st = dispatchChannels(bg, w.roads, {"backup_failed", "critical", "T", "B", {}});
  // The errors are joined with a space in channel order, and the successful channel leaves no
  // trace in the message.
  EXPECT_EQ(st.message(), "notify channels: [channel (bark): device_key not set channel Mine(webhook): url not set]");
  EXPECT_EQ(rx.requests().back().target, "/ok");
  ASSERT_TRUE(testChannel(bg, w.roads, "off2").ok());
  auto test = rx.requests().back();
  EXPECT_EQ(test.target, "/off2");
  EXPECT_EQ(test.JSON()["title"], "[Tarnel Backup] 渠道测试");
  EXPECT_EQ(test.JSON()["text"], "[off2] 渠道配置正确，此为一条测试消息。");
  EXPECT_EQ(test.JSON()["channel"], "off2");
  // Channel ids are compared with case, unlike host names in the outbound check.
  EXPECT_EQ(testChannel(bg, w.roads, "OFF2").message(), "channel not found: OFF2");
}

TEST(NotifyWebhook, LegacyFormatsSignatureAndGate) {
  HTTPReceiver rx;
  NotifyWorld w;
  NotifyData payload{{"event", std::string("backup_failed")},
                     {"source_name", std::string("Docs")},
                     {"error", std::string("disk full")}};
  // A webhook that was never set and one that has a URL but is disabled give the same error, and
  // neither sends a request.
  EXPECT_EQ(sendWebhook(bg, w.roads, payload).message(), "webhook not configured");
  w.setWebhook({rx.url("/hook"), "", "", false});
  EXPECT_EQ(sendWebhook(bg, w.roads, payload).message(), "webhook not configured");
  EXPECT_TRUE(rx.requests().empty());

  // Formats match exactly, so "Slack" falls back to the raw JSON payload. The text form puts the
  // event in brackets and lists the other fields sorted by key, which is why error comes before
  // source_name.
  struct Case {
    std::string format, secret, wantBody;
  } cases[] = {
      {"", "k", R"({"error":"disk full","event":"backup_failed","source_name":"Docs"})"},
      {"Slack", "", R"({"error":"disk full","event":"backup_failed","source_name":"Docs"})"},
      {"slack", "k", R"({"text":"[backup_failed] error: disk full, source_name: Docs"})"},
      {"discord", "", R"({"content":"[backup_failed] error: disk full, source_name: Docs"})"},
  };
  for (const auto& c : cases) {
    w.setWebhook({rx.url("/hook"), c.secret, c.format, true});
    ASSERT_TRUE(sendWebhook(bg, w.roads, payload).ok()) << c.format;
    const auto r = rx.requests().back();
    EXPECT_EQ(r.body, c.wantBody) << c.format;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    if (c.secret.empty()) {
      EXPECT_FALSE(r.HasHeader("X-Tarnel-Signature")) << c.format;
    } else {
      const std::string sig = r.Header("X-Tarnel-Signature");
      // The signature covers the body as formatted for the receiver, not the original payload. It
      // is lower-case hex, two digits for each of 32 bytes, hence 64 characters.
      EXPECT_EQ(sig, computeHMAC(c.wantBody, c.secret));
      EXPECT_EQ(sig.size(), 64u);
      EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
  HTTPReceiver moved(301, "Location: " + rx.url("/elsewhere") + "\r\n");
  // The Location of the 301 points back at rx, so an unchanged count proves that the redirect was
  // not followed.
  const size_t before = rx.requests().size();
  w.setWebhook({moved.url("/hook"), "", "", true});
  EXPECT_EQ(sendWebhook(bg, w.roads, payload).message(), "webhook returned status 301");
  EXPECT_EQ(rx.requests().size(), before);
  // The legacy webhook goes through the same outbound check as the channels.
  w.setWebhook({"http://169.254.169.254/hook", "", "", true});
  EXPECT_EQ(sendWebhook(bg, w.roads, payload).message(),
            "notification URL targets a non-routable address 169.254.169.254");
}

// A source list whose lookups of one id crash, as a failing handler would.
class CrashingSources : public source::testing::FakeSourceRepo {
 public:
  // Id 666 throws instead of returning an error, so the exception travels up into the listener
  // that asked for the source name. Other ids behave as in the base class.
  base::Result<std::optional<source::Source>> GetByID(const base::Context& ctx, int64_t id) override {
    if (id == 666) {
      // Counted before the throw, because nothing after it runs.
      ++crashes;
      throw std::runtime_error("boom");
    }
    return FakeSourceRepo::GetByID(ctx, id);
  }
  // Atomic because listeners call GetByID away from the test's thread while the test reads the
  // count.
  std::atomic<int> crashes{0};
};

// A service with a legacy webhook and one channel, both pointing at the same receiver under
// different paths. Listeners do not run until start() is called, so tests that call the Send
// methods directly skip it.
struct ServiceWorld {
  ServiceWorld() {
    w.setWebhook({rx.url("/legacy"), "", "", true});
    w.setChannels({Channel("c", "webhook", {{"url", rx.url("/channel")}})});
    source::Source s;
    s.ID = 1;
    s.Name = "Docs";
    // Source 1 is the only one in the list; a test that needs an unknown source uses another id.
    sources->Add(s);
    NotifyServiceDeps d;
    d.Settings = w.settings;
    d.SourceRepo = sources;
    d.Endpoints = w.roads.Endpoints;
    d.Desktop.address = testing::kNoDesktopBus;
    svc = NewNotifyService(std::move(d));
  }
  // The destructor body runs before the members are destroyed, so the listeners are stopped while
  // the receiver, the sources and the bus they use still exist.
  ~ServiceWorld() { svc->Close(); }
  void start() { svc->Start(std::make_shared<notify::BusSubscriber>(bus)); }
  // The channel requests so far.
  std::vector<testing::ReceivedRequest> channel() {
    std::vector<testing::ReceivedRequest> out;
    // Both roads end at rx, so the legacy requests are filtered out by path.
    for (auto& r : rx.requests()) {
      if (r.target == "/channel") out.push_back(r);
    }
    return out;
  }
  bool waitChannel(size_t n) {
    // Listeners work in the background, so the count has to be polled. It waits for at least n; a
    // test that forbids extra requests must check the exact size afterwards.
    return base::testing::WaitUntil([&] { return channel().size() >= n; });
  }

  // The members are ready before the constructor body uses them. The service is declared last and
  // is therefore released first.
  HTTPReceiver rx;
  NotifyWorld w;
  std::shared_ptr<CrashingSources> sources = std::make_shared<CrashingSources>();
  std::shared_ptr<event::EventBus> bus = event::NewBus();
  std::shared_ptr<notify::Service> svc;
};

TEST(NotifyService, TheEightNotificationsOnEveryRoad) {
  ServiceWorld s;
  // The legacy road carries raw figures and the channel carries formatted text: 91.26 stays a
  // number in one and becomes 91.3% in the other, and a ratio of 1.5 reads as 150.0%. A last-seen
  // time of 0 prints as unknown. The drill is sent twice: "Passed" with two failed files is
  // reported as a critical failure, while the payload keeps the status string as given.
  struct Case {
    std::function<base::Status()> send;
    std::string event, severity, title, body;
    base::Json legacy;
  } cases[] = {
      {[&] {
         // The fields are file count, total bytes, duration in milliseconds and new files, in that
         // order; 61000 ms becomes 1 min 1 s in the body. The total size appears in the legacy
         // payload but not in the channel text.
         return s.svc->SendBackupComplete(bg, "Docs", {12, 1536, 61000, 3});
       },
       "backup_complete",
       "info",
       "[Tarnel Backup] Backup completed: Docs",
       "源: Docs\n文件数: 12\n新增: 3\n耗时: 1 min 1 s",
       {{"duration_ms", 61000},
        {"event", "backup_complete"},
        {"file_count", 12},
        {"new_files", 3},
        {"source_name", "Docs"},
        {"total_bytes", 1536}}},
      {[&] { return s.svc->SendBackupFailed(bg, "Docs", base::Error("disk full")); },
       "backup_failed",
       "critical",
       "[Tarnel Backup] Backup failed: Docs",
       "源: Docs\n错误: disk full",
       {{"error", "disk full"}, {"event", "backup_failed"}, {"source_name", "Docs"}}},
      {[&] { return s.svc->SendCloudSyncFailed(bg, "Docs", "cloud://b/r", base::Error("503")); },
       "cloud_sync_failed",
       "warning",
       "[Tarnel Backup] Cloud sync failed: Docs",
       "源: Docs\n存储: cloud://b/r\n错误: 503",
       {{"error", "503"}, {"event", "cloud_sync_failed"}, {"repo_path", "cloud://b/r"}, {"source_name", "Docs"}}},
      {[&] {
         // The alert's lists of blocks appear in neither message; the two counts are passed on
         // alone.
         return s.svc->SendVerifyAlert(bg, {"/repo", 2, 1, {"aa"}, {}});
       },
       "verify_alert",
       "critical",
       "[Tarnel Backup] Verify alert: /repo",
       "存储: /repo\n缺失块: 2\n损坏块: 1",
       {{"corrupt_count", 1}, {"event", "verify_alert"}, {"missing_count", 2}, {"repo_path", "/repo"}}},
      {[&] { return s.svc->SendAgentOffline(bg, "laptop", 0); },
       "agent_offline",
       "warning",
       "[Tarnel Backup] Agent offline: laptop",
       "设备: laptop\n最后在线: unknown",
       {{"device_name", "laptop"}, {"event", "agent_offline"}, {"last_seen", "unknown"}, {"last_seen_at", 0}}},
      {[&] { return s.svc->SendStoragePoolAlert(bg, "D:\\pool", 91.26, 1024, 1048576, "warning"); },
       "storage_pool_alert",
       "warning",
       "[Tarnel Backup] Storage pool warning: D:\\pool",
       "路径: D:\\pool\n已用: 91.3%\n剩余: 1.0 KB / 1.0 MB",
       {{"event", "storage_pool_alert"},
        {"free_bytes", 1024},
        {"path", "D:\\pool"},
        {"severity", "warning"},
        {"total_bytes", 1048576},
        {"used_percent", 91.26}}},
      {[&] { return s.svc->SendAnomalyAlert(bg, "Docs", "mass_modify", 1.5, 0.25); },
       "anomaly_detected",
       "critical",
       "[Tarnel Backup] 检测到异常修改: Docs",
       "源: Docs\n触发规则: mass_modify\n修改占比: 150.0%\n扩展名突变占比: 25.0%",
       {{"event", "anomaly_detected"},
        {"ext_shift_ratio", 0.25},
        {"modified_ratio", 1.5},
        {"rules", "mass_modify"},
        {"source_name", "Docs"}}},
      {[&] { return s.svc->SendDrillAlert(bg, "Docs", "passed", 10, 0); },
       "drill_completed",
       "info",
       "[Tarnel Backup] 恢复演练通过: Docs",
       "源: Docs\n状态: 通过\n抽样: 10 个文件\n失败: 0 个文件",
       {{"event", "drill_completed"},
        {"failed_count", 0},
        {"sampled_count", 10},
        {"source_name", "Docs"},
        {"status", "passed"}}},
      {[&] { return s.svc->SendDrillAlert(bg, "Docs", "Passed", 10, 2); },
       "drill_completed",
       "critical",
       "[Tarnel Backup] 恢复演练失败: Docs",
       "源: Docs\n状态: 失败\n抽样: 10 个文件\n失败: 2 个文件",
       {{"event", "drill_completed"},
        {"failed_count", 2},
        {"sampled_count", 10},
        {"source_name", "Docs"},
        {"status", "Passed"}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // E-mail is not configured: only that road reports.
    EXPECT_EQ(c.send().message(), "notify: [email: email not configured]") << c.event;
    auto reqs = s.rx.requests();
    // One call makes two requests, the legacy one first and the channel one after it, so case i
    // owns the indexes 2i and 2i + 1. For i = 3 these are 6 and 7, with 8 requests recorded.
    ASSERT_EQ(reqs.size(), 2 * (i + 1)) << c.event;
    EXPECT_EQ(reqs[2 * i].target, "/legacy");
    EXPECT_EQ(reqs[2 * i].JSON(), c.legacy) << c.event;
    const auto ch = reqs[2 * i + 1].JSON();
    EXPECT_EQ(ch["event"], c.event);
    EXPECT_EQ(ch["severity"], c.severity) << c.event;
    EXPECT_EQ(ch["title"], c.title);
    EXPECT_EQ(ch["text"], c.body);
  }
}

TEST(NotifyService, TopicsGatesNamesAndAStrayPayload) {
  ServiceWorld s;
  s.start();
  // Defaults: failures, cloud-sync failures, verify and pool alerts go out;
  // completed backups and offline agents do not. Anomalies and drills are
  // never gated.
  s.bus->Publish(event::kBackupCompleted, event::BackupCompletedEvent{1, 5});
  s.bus->Publish(event::kHomeAgentOffline, event::HomeAgentOfflineEvent{1, "pc", 0});
  // A payload of the wrong type, here a shared pointer, must be skipped without ending the
  // listener: the next event on the same topic still has to arrive.
  s.bus->Publish(event::kBackupFailed, std::make_shared<event::BackupFailedEvent>());  // not the record
  // Source 12 is not in the list, so the title falls back to the id instead of dropping the
  // notice.
  s.bus->Publish(event::kBackupFailed, event::BackupFailedEvent{12, "gone", 0});
  ASSERT_TRUE(s.waitChannel(1));
  EXPECT_EQ(s.channel()[0].JSON()["title"], "[Tarnel Backup] Backup failed: Source #12");
  // The flags are changed while the service runs, so they have to be read for each event and not
  // once at the start.
  s.w.setEvents({});  // every flag off
  s.bus->Publish(event::kBackupFailed, event::BackupFailedEvent{1, "x", 0});
  s.bus->Publish(event::kVerifyAlert, event::VerifyAlertEvent{"/r", 1, 0, {}, {}, {}, 0});
  s.bus->Publish(event::kAnomalyDetected, event::AnomalyDetectedEvent{1, "Docs", 5, 0, "r", 0.5, 0});
  s.bus->Publish(event::kDrillCompleted, event::DrillCompletedEvent{1, "Docs", "passed", 3, 0});
  // The first request plus the anomaly and the drill make three. The failure and the verify alert
  // published in between are held back by their flags.
  ASSERT_TRUE(s.waitChannel(3));
  // This starts from the same all-off value as above, so failures and verify alerts stay off even
  // if one of them is handled after this change.
  config::NotifyEvents on;
  on.BackupComplete = on.AgentOffline = true;
  s.w.setEvents(on);
  s.bus->Publish(event::kBackupCompleted, event::BackupCompletedEvent{1, 5});
  ASSERT_TRUE(s.waitChannel(4));
  auto got = s.channel();
  ASSERT_EQ(got.size(), 4u);
  // Topics are listened to in parallel: compare as a set.
  std::multiset<std::string> events;
  for (auto& r : got) events.insert(r.JSON()["event"].get<std::string>());
  EXPECT_EQ(events,
            (std::multiset<std::string>{"backup_failed", "anomaly_detected", "drill_completed", "backup_complete"}));
  // The first three requests had arrived before the completed backup was published, so index 3 is
  // certain here although the order among the earlier ones is not.
  EXPECT_EQ(got[3].JSON()["title"], "[Tarnel Backup] Backup completed: Docs");
}

// A completed backup prints the figures of its snapshot record; without a
// record the notice still goes, with zeros.
TEST(NotifyService, CompletedBackupsCarryTheirSnapshotFigures) {
  testing::TestDB db;
  ASSERT_NE(db.db, nullptr);
  // The snapshots below belong to this source, and the notices take the name Photos from it.
  ASSERT_TRUE(db.db->Exec(bg, "INSERT INTO sources (id, path, name) VALUES (3, '/src', 'Photos')").ok());
  auto snaps = sqlite::NewSnapshotRepo(db.db);
  // Two records of one source with different file counts, 100 and 200, so the result shows which
  // one was picked. Taking the latest record instead of the one with the event's timestamp would
  // report 200.
  for (int64_t ts : {1000, 2000}) {
    snapshot::Snapshot s;
    s.SourceID = 3;
    s.Timestamp = ts;
    s.FileCount = ts / 10;
    s.TotalSize = 3 * 1048576;
    s.NewFiles = 7;
    s.DurationMs = 2500;
    s.Status = "complete";
    ASSERT_TRUE(snaps->Create(bg, &s).ok());
  }
  HTTPReceiver rx;
  NotifyWorld w;
  w.setWebhook({rx.url("/legacy"), "", "", true});
  config::NotifyEvents on;
  on.BackupComplete = true;
  w.setEvents(on);
  NotifyServiceDeps d;
  d.Settings = w.settings;
  d.SourceRepo = sqlite::NewSourceRepo(db.db);
  d.SnapshotRepo = snaps;
  d.Desktop.address = testing::kNoDesktopBus;
  auto svc = NewNotifyService(std::move(d));
  auto bus = event::NewBus();
  svc->Start(std::make_shared<notify::BusSubscriber>(bus));
  // The second field is the snapshot timestamp: 1000 has a record and 999 has none. Both events
  // share a topic, and the checks below rely on their being handled in this order.
  bus->Publish(event::kBackupCompleted, event::BackupCompletedEvent{3, 1000});
  bus->Publish(event::kBackupCompleted, event::BackupCompletedEvent{3, 999});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return rx.requests().size() == 2; }));
  svc->Close();
  const auto reqs = rx.requests();
  EXPECT_EQ(reqs[0].JSON(), (base::Json{{"duration_ms", 2500},
                                        {"event", "backup_complete"},
                                        {"file_count", 100},
                                        {"new_files", 7},
                                        {"source_name", "Photos"},
                                        {"total_bytes", 3 * 1048576}}));
  // Without a record the source name is still looked up; just the figures fall back to zero.
  EXPECT_EQ(reqs[1].JSON(), (base::Json{{"duration_ms", 0},
                                        {"event", "backup_complete"},
                                        {"file_count", 0},
                                        {"new_files", 0},
                                        {"source_name", "Photos"},
                                        {"total_bytes", 0}}));
}

TEST(NotifyService, ACrashingHandlerIsReplacedAndCloseIsIdempotent) {
  ServiceWorld s;
  // The capture must be in place before the listeners start, or the recovery message could be
  // missed.
  base::testing::CaptureLog log;
  s.start();
  s.bus->Publish(event::kBackupFailed, event::BackupFailedEvent{666, "x", 0});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return log.Count("notify listener panic recovered, restarting") == 1; }));
  EXPECT_EQ(log.Count("topic=backup:failed"), 1u);
  // The fresh listener subscribes anew; wait until a publish reaches it.
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    // Publishes again on each poll, because an event sent while no listener is subscribed is lost.
    // Several may get through, so the check below looks at the first request alone.
    s.bus->Publish(event::kBackupFailed, event::BackupFailedEvent{1, "after", 0});
    return !s.channel().empty();
  }));
  EXPECT_EQ(s.channel()[0].JSON()["error"], "after");
  // The event that caused the crash is not handed to the new listener, otherwise the count would
  // keep growing.
  EXPECT_EQ(s.sources->crashes.load(), 1);
  // Stops the listeners while log still exists: it is declared after s and so destroyed before it.
  // The destructor of s calls Close once more.
  s.svc->Close();
  s.svc->Close();  // does nothing
}

TEST(NotifyService, DeliveryFailuresAreLoggedWithoutSecrets) {
  ServiceWorld s;
  base::testing::CaptureLog log;
  HTTPReceiver failing(500);
  // The bot token is part of the Telegram request path, so an error text that quoted the URL would
  // carry it into the log.
  s.w.setChannels({Channel("t", "telegram", {{"bot_token", "123:SECRETTOKEN"}, {"chat_id", "1"}}, "tg")});
  s.w.roads.Endpoints.TelegramAPI = failing.origin();
  // Built after the channel and the endpoint were changed, so that this service works with both;
  // the one inside s was created earlier.
  auto svc = testing::NewTestService(s.w);
  auto st = svc->SendBackupFailed(bg, "Docs", base::Error("x"));
  // The failures of the roads are joined in one message, with the channel errors nested in their
  // own brackets. The legacy webhook succeeds and is not mentioned.
  EXPECT_EQ(st.message(),
            "notify: [email: email not configured notify channels: [channel tg(telegram): returned status 500]]");
  // One line covers the whole delivery, however many roads failed.
  ASSERT_EQ(log.Count("notify delivery failed"), 1u);
  for (const auto& line : log.Lines()) {
    if (line.find("notify delivery failed") == std::string::npos) continue;
    EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("component=notify"), std::string::npos) << line;
    EXPECT_NE(line.find("event=backup_failed"), std::string::npos) << line;
    EXPECT_NE(line.find("returned status 500"), std::string::npos) << line;
  }
  EXPECT_EQ(log.Count("SECRETTOKEN"), 0u);
  // A failed desktop notification is logged on its own and does not appear in the returned status.
  EXPECT_EQ(log.Count("desktop notification failed"), 1u);
  svc->Close();
}

}  // namespace
}  // namespace tarnel::services
