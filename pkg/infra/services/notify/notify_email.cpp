// The two single targets of the settings: one SMTP mailbox (over libcurl's
// SMTP client: implicit TLS or STARTTLS, PLAIN login, the message built
// here) and the legacy signed webhook, with the payload values they share.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/infra/httpclient/httpclient.h"
#include "pkg/infra/services/notify/notify_internal.h"

namespace tarnel::services {

std::string notifyValueText(const NotifyValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  return base::FormatFloatG(std::get<double>(v));
}

base::Json notifyDataJson(const NotifyData& d) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : d) {
    std::visit([&, key = &k](const auto& x) { j[*key] = x; }, v);
  }
  return j;
}

std::string formatWebhookText(const NotifyData& payload) {
  std::string out;
  for (const auto& [k, v] : payload) {
    if (k == "event") continue;
    if (!out.empty()) out += ", ";
    out += k + ": " + notifyValueText(v);
  }
  return out;
}

std::string sanitizeHeaderValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    size_t n = 0;
    const char32_t r = base::DecodeRune(v, i, &n);
    const bool control = r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f);
    if (!control) out.append(v.substr(i, n));
    i += n;
  }
  return out;
}

std::string encodeHeaderText(std::string_view raw) {
  const bool plain = std::all_of(raw.begin(), raw.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  // A short printable text stays as written; a long one is sent as encoded
  // words too, folded one word per line, so that no header line passes the
  // 998 bytes a mail server takes (and the 78 it should).
  if (plain && raw.size() <= 66) return std::string(raw);
  const std::string clean = sanitizeHeaderValue(raw);
  const std::string_view v = clean;
  // 75 characters per word: "=?UTF-8?B?" and "?=" leave 63, so at most 45
  // bytes of text (60 Base64 characters) go into one word.
  constexpr size_t kMaxBytes = 45;
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    size_t end = i;
    while (end < v.size()) {
      size_t n = 0;
      base::DecodeRune(v, end, &n);
      if (end + n - i > kMaxBytes) break;
      end += n;
    }
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base::Base64Encode(base::AsBytes(v.substr(i, end - i))) + "?=";
    i = end;
  }
  return out;
}

base::Status validateMailAddress(std::string_view addr) {
  const size_t at = addr.find('@');
  bool ok = at != std::string_view::npos && at > 0 && at + 1 < addr.size() &&
            addr.find('@', at + 1) == std::string_view::npos;
  for (unsigned char c : addr) {
    if (c <= 0x20 || c == 0x7f || c == ',' || c == '<' || c == '>') ok = false;
  }
  if (!ok) return base::Errorf("invalid email address: %q", addr);
  return base::OkStatus();
}

namespace {

// Every line ends in CRLF: bare LF and bare CR become CRLF.
std::string crlfLines(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The body as quoted-printable: line breaks stay hard CRLF breaks, every
// byte outside printable ASCII (and "=") becomes "=XX", a space or tab
// before a break is encoded, and soft breaks keep each line within 76
// characters, so any text, however long its lines, passes the mail relays.
std::string quotedPrintableLines(std::string_view crlfText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr size_t kMaxLine = 76;
  std::string out;
  out.reserve(crlfText.size() + crlfText.size() / 8);
  size_t lineLen = 0;
  for (size_t i = 0; i < crlfText.size(); ++i) {
    const auto c = static_cast<unsigned char>(crlfText[i]);
    if (c == '\r' && i + 1 < crlfText.size() && crlfText[i + 1] == '\n') {
      out += "\r\n";
      lineLen = 0;
      ++i;
      continue;
    }
    const bool atLineEnd = i + 1 == crlfText.size() || crlfText[i + 1] == '\r';
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
    const size_t width = literal ? 1 : 3;
    // Room for the piece, and for a soft break after it unless the line ends.
    if (lineLen + width > kMaxLine - (atLineEnd ? 0 : 1)) {
      out += "=\r\n";
      lineLen = 0;
    }
    if (literal) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
    lineLen += width;
  }
  return out;
}

}  // namespace

std::string buildEmailMessage(const std::string& from, const std::string& to, const std::string& subject,
                              const std::string& htmlBody) {
  return "From: " + sanitizeHeaderValue(from) + "\r\n" + "To: " + sanitizeHeaderValue(to) + "\r\n" +
         "Subject: " + encodeHeaderText(subject) + "\r\n" + "MIME-Version: 1.0\r\n" +
         "Content-Type: text/html; charset=\"utf-8\"\r\n" + "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
         quotedPrintableLines(crlfLines(htmlBody));
}

namespace {

// Where an SMTP exchange stood when it failed, from the commands sent.
enum class smtpPhase { kConnect, kGreeted, kEhlo, kStartTLS, kAuth, kMail, kRcpt, kData };

struct smtpTrace {
  smtpPhase phase = smtpPhase::kConnect;
  // The server's refusal (a 4xx or 5xx reply line, CRLF removed) of the
  // command that failed; cleared by a later positive reply.
  std::string refusal;
  bool quitting = false;  // the replies to QUIT say nothing of the failure
};

bool startsWord(std::string_view line, std::string_view word) {
  if (line.size() < word.size() || !base::EqualFoldASCII(line.substr(0, word.size()), word)) return false;
  return line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\r' ||
         line[word.size()] == ':';
}

// Follows the exchange by the commands sent and keeps the server's
// refusal. What the client sends after AUTH (the credentials) is never kept.
int onSMTPTrace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<smtpTrace*>(user);
  const std::string_view text(data, size);
  if (type == CURLINFO_HEADER_IN) {
    if (t->phase == smtpPhase::kConnect) t->phase = smtpPhase::kGreeted;
    if (t->quitting) return 0;
    std::string_view line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const size_t lastBreak = line.rfind('\n');
    if (lastBreak != std::string_view::npos) line = line.substr(lastBreak + 1);
    if (!line.empty() && (line[0] == '4' || line[0] == '5')) {
      t->refusal = std::string(line);
    } else {
      t->refusal.clear();
    }
  } else if (type == CURLINFO_HEADER_OUT) {
    if (startsWord(text, "EHLO") || startsWord(text, "HELO")) {
      if (t->phase < smtpPhase::kEhlo || t->phase == smtpPhase::kStartTLS) t->phase = smtpPhase::kEhlo;
    } else if (startsWord(text, "STARTTLS")) {
      t->phase = smtpPhase::kStartTLS;
    } else if (startsWord(text, "AUTH")) {
      t->phase = smtpPhase::kAuth;
    } else if (startsWord(text, "MAIL")) {
      t->phase = smtpPhase::kMail;
    } else if (startsWord(text, "RCPT")) {
      t->phase = smtpPhase::kRcpt;
    } else if (startsWord(text, "DATA")) {
      t->phase = smtpPhase::kData;
    } else if (startsWord(text, "QUIT")) {
      t->quitting = true;
    }
  }
  return 0;
}

struct uploadSource {
  std::string_view data;
  size_t pos = 0;
};

size_t onUpload(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<uploadSource*>(user);
  const size_t take = std::min(size * n, u->data.size() - u->pos);
  std::memcpy(buf, u->data.data() + u->pos, take);
  u->pos += take;
  return take;
}

struct smtpJob {
  std::string address;  // host:port
  bool implicitTLS = false;
  bool startTLS = false;
  bool login = false;
  std::string username, password, from, to;
  std::string message;
  std::string caFile;
};

// The server's reply when the failure was its answer to a command, else
// the transport's reason in the house fragments.
base::Error smtpCause(CURLcode rc, long osErrno, const char* errbuf, const smtpTrace& t) {
  if (!t.refusal.empty() && rc != CURLE_OPERATION_TIMEDOUT) return base::Error(t.refusal);
  return base::Error(
      httpclient::DescribeFailure(rc, static_cast<int>(osErrno), errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc))
          .text);
}

base::Status smtpSend(const smtpJob& job) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Error("SMTP client: cannot start a transfer");
  // The URL path is the name the client greets with.
  const std::string url = (job.implicitTLS ? "smtps://" : "smtp://") + job.address + "/localhost";
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, job.implicitTLS ? "smtps" : "smtp");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(
          std::chrono::milliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(kSMTPTimeout)).count()));
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (job.startTLS) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!job.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, job.caFile.c_str());
  if (job.login) {
    curl_easy_setopt(c, CURLOPT_USERNAME, job.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, job.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  const std::string mailFrom = "<" + job.from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + job.to + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  uploadSource src{job.message};
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, onUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &src);
  smtpTrace trace;
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onSMTPTrace);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &trace);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  curl_slist_free_all(rcpt);
  if (rc == CURLE_OK) return base::OkStatus();
  const base::Error cause = smtpCause(rc, osErrno, errbuf, trace);
  switch (trace.phase) {
    case smtpPhase::kConnect: return base::Error::Wrap(job.implicitTLS ? "TLS dial" : "SMTP dial", cause);
    case smtpPhase::kGreeted: return base::Error::Wrap(job.implicitTLS ? "SMTP client" : "SMTP dial", cause);
    case smtpPhase::kEhlo:
      // A server that offers no STARTTLS fails here too.
      if (rc == CURLE_USE_SSL_FAILED) return base::Error::Wrap("STARTTLS", cause);
      return cause;
    case smtpPhase::kStartTLS: return base::Error::Wrap("STARTTLS", cause);
    case smtpPhase::kAuth: return base::Error::Wrap("SMTP auth", cause);
    default: return cause;
  }
}

}  // namespace

base::Status sendEmail(const base::Context& ctx, const NotifyRoads& roads, const std::string& subject,
                       const std::string& htmlBody) {
  auto cfg = roads.Settings->GetEmailConfig(ctx);
  if (!cfg.ok() || !cfg->has_value() || (*cfg)->Host.empty()) return base::Error("email not configured");
  const config::EmailConfig& e = **cfg;
  const std::string from = e.From.empty() ? e.Username : e.From;
  if (auto st = validateMailAddress(from); !st.ok()) return st;
  if (auto st = validateMailAddress(e.To); !st.ok()) return st;
  smtpJob job;
  job.address = e.Host + ":" + std::to_string(e.Port);
  job.implicitTLS = e.UseTLS;
  job.username = e.Username;
  job.password = e.Password;
  job.from = from;
  job.to = e.To;
  job.caFile = roads.Endpoints.CAFile;
  job.message = buildEmailMessage(from, e.To, subject, htmlBody);
  if (e.UseTLS) {
    // sendTLS: log in only when a user name is set.
    job.login = !e.Username.empty();
  } else {
    // sendPlain: STARTTLS and login with both user name and password,
    // otherwise neither.
    job.startTLS = job.login = !e.Username.empty() && !e.Password.empty();
  }
  return smtpSend(job);
}

base::Status sendWebhook(const base::Context& ctx, const NotifyRoads& roads, const NotifyData& payload) {
  auto cfg = roads.Settings->GetWebhookConfig(ctx);
  if (!cfg.ok() || !cfg->has_value() || !(*cfg)->Enabled || (*cfg)->URL.empty()) {
    return base::Error("webhook not configured");
  }
  const config::WebhookConfig& w = **cfg;
  std::string body = base::JsonEncode(notifyDataJson(payload));
  auto ev = payload.find("event");
  const std::string event = ev == payload.end() ? std::string() : notifyValueText(ev->second);
  const std::string text = base::Format("[%s] %s", event, formatWebhookText(payload));
  if (w.Format == "slack") {
    body = base::JsonEncode(base::Json{{"text", text}});
  } else if (w.Format == "discord") {
    body = base::JsonEncode(base::Json{{"content", text}});
  }
  checkedPost post;
  post.url = w.URL;
  post.contentType = "application/json";
  if (!w.Secret.empty()) post.headers.emplace_back("X-Tarnel-Signature", computeHMAC(body, w.Secret));
  post.body = std::move(body);
  post.timeout = kWebhookTimeout;
  post.sendOp = "send webhook";
  auto status = postChecked(ctx, roads.Endpoints, post);
  if (!status.ok()) return status.error();
  if (*status >= 300) return base::Errorf("webhook returned status %d", *status);
  return base::OkStatus();
}

}  // namespace tarnel::services
