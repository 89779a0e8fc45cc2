// Request, header and response helpers shared by the server, the router and
// the middleware.
#include "pkg/api/http/types.h"

#include <algorithm>
#include <cstring>

#include "pkg/base/escape.h"
#include "pkg/base/format.h"

namespace tarnel::api::http {

namespace {
// Folds only A to Z and ignores the locale, so bytes outside ASCII compare exactly in EqualFold.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value 0 to 15 of a hex digit in either case. -1 marks any other character, which Unescape
// turns into a failure of the whole text.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and never looks at its own output again: "%2541" becomes "%41", not "A". For
// the same reason "%2B" gives a real plus sign even when plus_is_space is set. One malformed
// escape fails the whole text, so callers never get a half-decoded string.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s. In "%4" with i = 0, the test 2 >= 2 fails the text before
      // s[2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]);
      int lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%20" gives hi = 2 and lo = 0, so 2 * 16 + 0 = 32, a space. The loop's own ++i then steps
      // over the third character of the escape.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The returned view points into entries_, so copy it before a Set, Add or Del on this header. An
// absent key and an empty value look the same here; Has tells them apart.
std::string_view Header::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, key)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return EqualFold(e.first, key); });
}

// The first match keeps its position and the spelling of its key, and later duplicates are
// dropped. With A:1, B:2, a:3, Set("a", "9") leaves A:9, B:2. A new key goes to the end.
void Header::Set(std::string_view key, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return EqualFold(e.first, key); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(key), std::string(value));
    return;
  }
  it->second = std::string(value);
  // The search starts at it + 1 so that the entry just updated survives.
  entries_.erase(std::remove_if(it + 1, entries_.end(), [&](const auto& e) { return EqualFold(e.first, key); }),
                 entries_.end());
}

void Header::Add(std::string_view key, std::string_view value) {
  entries_.emplace_back(std::string(key), std::string(value));
}

// Removes every spelling of the key and keeps the order of the rest; an absent key changes
// nothing.
void Header::Del(std::string_view key) {
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(), [&](const auto& e) { return EqualFold(e.first, key); }),
      entries_.end());
}

base::Result<std::string> ReadAll(BodyReader& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t want = sizeof(buf);
    // Asks for at most one byte past the limit, which is enough to tell a full body from one that
    // is too long. With limit 10 the first read wants 11 bytes: 11 received is an error, while 10
    // received leads to a read of 1 byte that must report the end.
    if (out.size() + want > limit + 1) want = limit + 1 - out.size();
    if (want == 0) return base::Error(ErrBodyTooLarge);
    auto n = body.Read(buf, want);
    // A failed read discards what was collected so far; the caller gets the error alone.
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
    if (out.size() > limit) return base::Error(ErrBodyTooLarge);
  }
  return out;
}

namespace {
// Passes reads through to inner_ while counting down left_, the bytes still allowed. The excess is
// noticed during the read that crosses the limit, not beforehand from a declared length.
class LimitedBody : public BodyReader {
 public:
  LimitedBody(std::unique_ptr<BodyReader> inner, int64_t limit) : inner_(std::move(inner)), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The failure is permanent: once the limit was crossed, later reads fail without touching
    // inner_.
    if (failed_) return base::Error(ErrBodyTooLarge);
    // A missing inner body reads as an empty one.
    if (!inner_) return size_t{0};
    // Read one byte more than allowed so that a body of exactly the limit
    // ends cleanly and a longer one is noticed.
    size_t want = n;
    // With left_ = 5 and n = 4096 this asks for 6 bytes. If 5 arrive, left_ drops to 0 and the
    // next read asks for 1, where 0 bytes is a clean end and 1 byte is the failure.
    if (static_cast<int64_t>(want) > left_ + 1) want = static_cast<size_t>(left_ + 1);
    auto got = inner_->Read(buf, want);
    if (!got.ok()) return got;
    if (static_cast<int64_t>(*got) > left_) {
      failed_ = true;
      return base::Error(ErrBodyTooLarge);
    }
    left_ -= static_cast<int64_t>(*got);
    return got;
  }

 private:
  std::unique_ptr<BodyReader> inner_;
  int64_t left_;
  bool failed_ = false;
};

// Serves its own copy of the text piece by piece. pos_ never passes data_.size(), so the
// subtraction in Read cannot wrap, and at the end k is 0, which is the end-of-body signal.
class FixedBody : public BodyReader {
 public:
  explicit FixedBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};
}  // namespace

std::unique_ptr<BodyReader> LimitBody(std::unique_ptr<BodyReader> inner, int64_t limit) {
  return std::make_unique<LimitedBody>(std::move(inner), limit);
}

std::unique_ptr<BodyReader> StringBody(std::string data) { return std::make_unique<FixedBody>(std::move(data)); }

// The view points into path_values and lasts only as long as that entry. An unmatched name gives
// an empty view.
std::string_view Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string_view() : std::string_view(it->second);
}

// Splits the raw text first and decodes afterwards, so an encoded "&" or "=" stays part of its key
// or value. For "a=1&b=x+y&b=2", Query("b") returns "x y".
std::string Request::Query(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Without "=", eq is npos and substr takes the whole part as the key. A key that does not
    // decode is skipped.
    auto key = QueryUnescape(part.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    auto val = QueryUnescape(part.substr(eq + 1));
    // The first matching key decides: if its value is malformed the result is empty, and later
    // occurrences are not tried.
    return val ? *val : std::string();
  }
  return {};
}

// Walks all Cookie headers in order and returns the first match. Names compare case-sensitively,
// unlike header keys, and the value is not percent-decoded.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view val = part.substr(eq + 1);
      // Drops one pair of enclosing quotes. The size test keeps a value that is a single quote
      // character from counting as both ends.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

// A path with a malformed escape comes back undecoded instead of failing.
std::string Request::DecodedPath() const {
  auto p = PathUnescape(path);
  return p ? *p : path;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.header();
  // A length set earlier for another body would not fit the text written below. Header changes
  // must come before WriteHeader, which sends them.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  auto& h = w.header();
  h.Set("Location", url);
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  // A Content-Type the handler already set is kept. HEAD gets the same headers as GET, but only
  // GET gets the link body.
  if (get_or_head && !h.Has("Content-Type")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (get_or_head && r.method == "GET") {
    (void)w.Write("<a href=\"" + base::HTMLEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  if (hp.empty()) return std::nullopt;
  // For "[::1]:5555" the bracket closes at 4, the host is the 3 characters from 1, "::1", and the
  // port starts at 6. "[::1]" alone fails because no colon follows. The port is not checked to be
  // a number and may be empty.
  if (hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return std::nullopt;
    std::string_view port = hp.substr(end + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(hp.substr(1, end - 1)), std::string(port));
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(hp.substr(colon + 1)));
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

void RecordingWriter::WriteHeader(int status) {
  // status_ 0 means nothing was sent yet. The first status wins, and the headers are frozen with
  // it, so later edits to header() do not show in sent_header().
  if (status_ != 0) return;
  status_ = status;
  snapshot_ = header_;
}

base::Result<size_t> RecordingWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return data.size();
}

Request NewRequest(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  size_t q = r.target.find('?');
  // For "/a?b=c", q is 2, giving path "/a" and raw_query "b=c". Without "?", q is npos and the
  // whole target is the path. The path stays escaped.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  // Takes the size before the next line moves body away.
  r.content_length = static_cast<int64_t>(body.size());
  r.body = StringBody(std::move(body));
  return r;
}

}  // namespace tarnel::api::http
