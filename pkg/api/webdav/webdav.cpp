// The WebDAV handler: paths, method dispatch, OPTIONS, GET and HEAD, and
// the refused changes. PROPFIND is in propfind.cpp, locks in locks.cpp.
#include "pkg/api/webdav/webdav.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "pkg/api/webdav/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace tarnel::api::webdav {

namespace {

using detail::Outcome;

// One streamed piece of a GET: the most the handler holds of a file.
constexpr size_t kPieceSize = 256 << 10;
// A client that takes no bytes for this long is cut off; a long transfer
// that keeps moving is not.
constexpr base::Duration kStallTimeout = std::chrono::seconds(60);

// Also sent with the 405 for an unsupported method, whatever the path names.
constexpr std::string_view kFileAllow = "OPTIONS, LOCK, UNLOCK, PROPFIND, GET, HEAD";
// GET and HEAD are left out because a collection answers them with 405.
constexpr std::string_view kDirAllow = "OPTIONS, LOCK, UNLOCK, PROPFIND";
// One type for every file, the same that PROPFIND reports as getcontenttype.
constexpr std::string_view kContentType = "application/octet-stream";

// The file-system path of a request: the part after the prefix,
// percent-decoded and cleaned ("/" for the root). nullopt when the path is
// outside the prefix or not decodable.
std::optional<std::string> fsPath(const Handler& h, std::string_view escaped) {
  std::string_view prefix = h.Prefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (escaped.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = escaped.substr(prefix.size());
  // With the prefix "/dav", "/dav/a" leaves "/a" and "/dav" leaves nothing, which becomes the
  // root; "/davx" leaves "x" and is refused.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  // Decoding comes before cleaning, so dots and slashes written as %2E and %2F reach CleanPath as
  // plain characters.
  auto decoded = http::PathUnescape(rest);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return base::CleanPath("/" + *decoded);
}

// Takes s only as a whole: "12x" fails because parsing stops at the x, and a number too large for
// int64_t fails through ec. The sign test is needed because from_chars accepts a minus. The result
// means something only when *ok is true.
int64_t parseDigits(std::string_view s, bool* ok) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  *ok = !s.empty() && ec == std::errc() && p == s.data() + s.size() && s.front() != '-' && s.front() != '+';
  return v;
}

Outcome handleOptions(const Handler& h, http::ResponseWriter& w, http::Request& r, const std::string& path) {
  std::string_view allow = "OPTIONS";
  auto fi = h.FileSystem->Stat(r.ctx, path);
  // A path that does not exist still gets a 200, with OPTIONS as its only method; other lookup
  // failures become error answers.
  if (fi.ok()) {
    allow = fi->IsDir ? kDirAllow : kFileAllow;
  } else if (!base::Is(fi.error(), platform::ErrFSNotExist)) {
    return detail::fsFailure(fi.error());
  }
  w.header().Set("Allow", allow);
  // Class 2 announces support for locks.
  w.header().Set("DAV", "1, 2");
  w.header().Set("MS-Author-Via", "DAV");
  w.header().Set("Content-Length", "0");
  w.WriteHeader(200);
  return {};
}

// Writes data, moving the write deadline ahead first.
base::Status send(http::ResponseWriter& w, std::string_view data) {
  (void)w.SetWriteDeadline(base::Now().Add(kStallTimeout));
  auto n = w.Write(data);
  if (!n.ok()) return n.error();
  return base::OkStatus();
}

// Reads up to buf.size() bytes at offset; a read that ends before `want`
// bytes while the content should hold them is an error, never a short
// success.
base::Result<size_t> readPiece(platform::SnapshotFile& f, const base::Context& ctx, int64_t offset,
                               std::span<uint8_t> buf) {
  // Success means that buf is full. An empty buf returns 0 without a read, which is what an empty
  // file needs.
  size_t got = 0;
  while (got < buf.size()) {
    auto n = f.ReadAt(ctx, offset + static_cast<int64_t>(got), buf.subspan(got));
    if (!n.ok()) return n.error();
    // A read of no bytes means the content has ended; without this test the loop would never
    // finish.
    if (*n == 0) {
      return base::Errorf("content ends at byte %d, before the %d bytes of its entry",
                          offset + static_cast<int64_t>(got), offset + static_cast<int64_t>(buf.size()));
    }
    got += *n;
  }
  return got;
}

// Works in two phases. Until WriteHeader, a failure returns a status that ServeHTTP turns into an
// error answer; after it, a failure returns status 0, since the status line is already out, and is
// only logged.
Outcome handleGet(const Handler& h, http::ResponseWriter& w, http::Request& r, const std::string& path) {
  const bool head = r.method == "HEAD";
  auto opened = h.FileSystem->Open(r.ctx, path);
  if (!opened.ok()) return detail::fsFailure(opened.error());
  auto file = *opened;
  platform::SnapshotFileInfo fi = file->Stat();
  if (fi.IsDir) {
    w.header().Set("Allow", kDirAllow);
    return {405, base::Error("webdav: GET of a collection")};
  }
  if (!fi.SizeKnown) {
    // The recorded size may not be the content's: learn the real length
    // first, so that Content-Length holds.
    auto end = file->Seek(0, 2);
    if (!end.ok()) return {500, base::Error::Wrap("find content length", end.error())};
    // The measured size replaces the recorded one, so that range, ETag and Content-Length all rest
    // on the same number.
    fi.Size = *end;
  }
  const int64_t size = fi.Size;
  int status = 200;
  int64_t start = 0, length = size;
  // No Range header, or one that ParseRange does not take, leaves the defaults: status 200 and the
  // whole file.
  if (auto rg = ParseRange(r.header.Get("Range"), size)) {
    if (!rg->Satisfiable) {
      w.header().Set("Content-Range", base::Format("bytes */%d", size));
      return {416, base::Errorf("webdav: range %s outside %d bytes", r.header.Get("Range"), size)};
    }
    status = 206;
    start = rg->Start;
    length = rg->Length;
    // The last position is inclusive: start 6 and length 3 of 11 bytes give "bytes 6-8/11".
    w.header().Set("Content-Range", base::Format("bytes %d-%d/%d", start, start + length - 1, size));
  }
  auto& hd = w.header();
  hd.Set("Accept-Ranges", "bytes");
  hd.Set("Content-Type", kContentType);
  hd.Set("ETag", detail::etagFor(fi));
  hd.Set("Last-Modified", detail::httpDate(fi.ModTime));
  hd.Set("Content-Length", std::to_string(length));
  // HEAD carries the headers and status a GET would, 206 included, without reading content.
  if (head) {
    w.WriteHeader(status);
    return {};
  }
  // The first piece is read before anything is sent, so that a content
  // that cannot be read at all answers 500.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(length, kPieceSize)));
  int64_t pos = start;
  // Exclusive end. A file of 600 KiB goes out as pieces of 256, 256 and 88 KiB.
  const int64_t end = start + length;
  auto first = readPiece(*file, r.ctx, pos, buf);
  if (!first.ok()) {
    // These headers describe the file, not the error text that ServeHTTP sends for the 500; the
    // file's length would not match that text.
    hd.Del("Content-Length");
    hd.Del("Content-Range");
    hd.Del("ETag");
    hd.Del("Last-Modified");
    hd.Del("Accept-Ranges");
    return {500, base::Error::Wrap("read " + path, first.error())};
  }
  w.WriteHeader(status);
  size_t got = *first;
  // Sends first and reads afterwards, as the first piece is already in buf. An empty file passes
  // once with got 0 and stops, since pos equals end.
  for (;;) {
    if (auto st = send(w, std::string_view(reinterpret_cast<const char*>(buf.data()), got)); !st.ok()) {
      return {0, base::Error::Wrap("send " + path, st.error())};
    }
    pos += static_cast<int64_t>(got);
    if (pos >= end) break;
    // Reuses the buffer, which is large enough: it was sized for the whole length or a full piece,
    // and what remains is never more.
    auto span = std::span<uint8_t>(buf.data(), static_cast<size_t>(std::min<int64_t>(end - pos, kPieceSize)));
    auto n = readPiece(*file, r.ctx, pos, span);
    if (!n.ok()) {
      // The body stays short of its Content-Length: the server ends the
      // connection and the client sees a broken transfer.
      return {0, base::Error::Wrap(base::Format("read %s at byte %d", path, pos), n.error())};
    }
    got = *n;
  }
  (void)w.Flush();
  return {};
}

// Method names are compared exactly, in capitals.
Outcome dispatch(const Handler& h, http::ResponseWriter& w, http::Request& r, const std::string& path) {
  const std::string& m = r.method;
  if (m == "OPTIONS") return handleOptions(h, w, r, path);
  if (m == "GET" || m == "HEAD") return handleGet(h, w, r, path);
  if (m == "PROPFIND") return detail::handlePropfind(h, w, r, path);
  if (m == "LOCK") return detail::handleLock(h, w, r, path);
  if (m == "UNLOCK") return detail::handleUnlock(h, w, r, path);
  // Methods that would change the tree are known but refused, so they get 403 and not the 405 of
  // an unknown method.
  if (m == "PUT" || m == "DELETE" || m == "MKCOL" || m == "COPY" || m == "MOVE" || m == "PROPPATCH") {
    return {403, base::Error::Wrap(m, base::Error(platform::ErrFSPermission))};
  }
  w.header().Set("Allow", kFileAllow);
  return {405, base::Errorf("webdav: unsupported method %s", m)};
}

}  // namespace

namespace detail {

// Gives a file-system error its HTTP status; what is not recognized becomes 500. The error itself
// travels along for the log.
Outcome fsFailure(const base::Error& err) {
  if (base::Is(err, platform::ErrFSNotExist)) return {404, err};
  if (base::Is(err, platform::ErrFSPermission)) return {403, err};
  if (base::Is(err, platform::ErrFSInvalid)) return {400, err};
  return {500, err};
}

base::Result<std::string> readBody(http::Request& r) {
  // A declared length over the limit is refused before anything is read; ReadAll applies the same
  // limit to what really arrives.
  if (r.content_length > kMaxRequestBody) return base::Error(http::ErrBodyTooLarge);
  if (!r.body) return std::string();
  return http::ReadAll(*r.body, kMaxRequestBody);
}

std::string httpDate(base::Time t) {
  static constexpr char kLayout[] = "Mon, 02 Jan 2006 15:04:05 GMT";
  const base::Time utc = t.UTC();
  const base::Civil c = utc.civil();
  // Four-digit years are written here, once per listed entry; others keep
  // the layout's own rules.
  if (c.year < 0 || c.year > 9999) return utc.Format(kLayout);
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::string out(kLayout, sizeof kLayout - 1);
  // Overwrites two characters of the layout copy; v must lie between 0 and 99.
  auto two = [&](size_t at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  // The names are packed three letters each, with Sunday as 0: weekday 3 starts at offset 9,
  // "Wed". Months count from 1, so March starts at offset 6.
  out.replace(0, 3, kDays + 3 * static_cast<int>(c.weekday), 3);
  two(5, c.day);
  out.replace(8, 3, kMonths + 3 * (c.month - 1), 3);
  // The year goes in as two halves: 2024 writes 20 at position 12 and 24 at position 14.
  two(12, c.year / 100);
  two(14, c.year % 100);
  two(17, c.hour);
  two(20, c.minute);
  two(23, c.second);
  return out;
}

std::string etagFor(const platform::SnapshotFileInfo& fi) {
  // "%x%x" of the time in nanoseconds and the size, as hexadecimal digits
  // with a sign for a negative value.
  char buf[2 + 2 * 20];
  // Each number takes at most a sign and 16 digits, so with the quotes 36 of the 42 bytes suffice
  // and the conversions cannot run out of room.
  char* p = buf;
  *p++ = '"';
  p = std::to_chars(p, buf + sizeof buf, fi.ModTime.UnixNano(), 16).ptr;
  p = std::to_chars(p, buf + sizeof buf, fi.Size, 16).ptr;
  *p++ = '"';
  return std::string(buf, p);
}

std::string hrefFor(const Handler& h, const std::string& path, bool is_dir) {
  std::string href(hrefPrefix(h));
  AppendEscapedPath(href, path);
  // Collections end in one slash: "/docs" under "/dav" gives "/dav/docs/", while the root already
  // ends in one and gets no second.
  if (is_dir && (href.empty() || href.back() != '/')) href += '/';
  return href;
}

// Trims as fsPath does, so a link made here leads back to the same path. The view points into
// h.Prefix and lasts only as long as that string.
std::string_view hrefPrefix(const Handler& h) {
  std::string_view prefix = h.Prefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

std::string xmlSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Tab, line feed and carriage return are the only control characters below 0x20 that XML 1.0
    // allows.
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

std::string xmlString(const pugi::xml_node& n) {
  stringWriter sw;
  n.print(sw, "", pugi::format_raw, pugi::encoding_utf8);
  return sw.out;
}

// "D:prop" gives "prop". The view points into the document, which must outlive it.
std::string_view xmlLocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// pugixml does not resolve namespaces, so the declaration is looked up by hand, from the element
// outwards; the nearest one wins. For "D:prop" the attribute sought is "xmlns:D". An undeclared
// prefix gives the same empty result as no namespace.
std::string xmlNamespace(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  std::string attr = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (auto p = n; p && p.type() == pugi::node_element; p = p.parent()) {
    if (auto a = p.attribute(attr.c_str())) return a.value();
  }
  return "";
}

bool isDAV(const pugi::xml_node& n, std::string_view local) {
  // Compares the namespace and not the prefix, since a client may bind DAV: to a prefix of its
  // choice.
  return n.type() == pugi::node_element && xmlLocalName(n) == local && xmlNamespace(n) == "DAV:";
}

}  // namespace detail

// Has three results: nullopt means "ignore the header and send everything", Satisfiable false
// means 416, and otherwise start and length are set. For 11 bytes, "bytes=6-8" gives 6 and 3,
// "bytes=-3" gives 8 and 3, and "bytes=20-" cannot be satisfied.
std::optional<ByteRange> ParseRange(std::string_view header, int64_t size) {
  header = base::TrimSpace(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !base::EqualFoldASCII(header.substr(0, kUnit.size()), kUnit)) {
    return std::nullopt;
  }
  std::string_view spec;
  int specs = 0;
  std::string_view list = header.substr(kUnit.size());
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view el = base::TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Empty list elements do not count, so "bytes=,0-4," is still a single range.
    if (el.empty()) continue;
    spec = el;
    ++specs;
  }
  // Several ranges are not served as such; the client gets the whole file.
  if (specs != 1) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = base::TrimSpace(spec.substr(0, dash)), b = base::TrimSpace(spec.substr(dash + 1));
  bool ok = false;
  if (a.empty()) {
    // The last b bytes.
    int64_t n = parseDigits(b, &ok);
    if (!ok) return std::nullopt;
    if (n == 0 || size == 0) return ByteRange{0, 0, false};
    // A suffix longer than the file means all of it.
    n = std::min(n, size);
    return ByteRange{size - n, n, true};
  }
  int64_t first = parseDigits(a, &ok);
  if (!ok) return std::nullopt;
  int64_t last = size - 1;
  if (!b.empty()) {
    last = parseDigits(b, &ok);
    // A reversed range such as "8-6" is malformed and ignored, not answered with 416.
    if (!ok || last < first) return std::nullopt;
  }
  // Also catches every range of this form on an empty file, where size is 0.
  if (first >= size) return ByteRange{0, 0, false};
  // Clamping before the + 1 below keeps a huge last position from overflowing: "6-99" of 11 bytes
  // becomes 6 to 10, length 5.
  last = std::min(last, size - 1);
  return ByteRange{first, last - first + 1, true};
}

std::string EscapePath(std::string_view path) {
  std::string out;
  AppendEscapedPath(out, path);
  return out;
}

void AppendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + path.size());
  for (char c : path) {
    // Bytes from 0x80 up must count as positive, or the shift below would index kHex with a
    // negative number. Each byte of a multi-byte character is escaped by itself, so "é" in UTF-8
    // becomes "%C3%A9".
    auto u = static_cast<unsigned char>(c);
    bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
}

// Turns the Outcome of a request into an answer and a log entry, independently of each other: a
// status other than 0 still has to be sent, while 0 means the method's handler has answered
// itself. An error is logged in both cases, if a Logger is set.
void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  Outcome out;
  auto path = fsPath(*this, r.path);
  if (!path) {
    out = {404, base::Errorf("webdav: %s is outside %s", r.path, Prefix)};
  } else if (!FileSystem) {
    out = {500, base::Error("webdav: no file system")};
  } else {
    out = dispatch(*this, w, r, *path);
  }
  if (out.status != 0) http::Error(w, http::StatusText(out.status), out.status);
  if (out.err && Logger) Logger(r, *out.err);
}

}  // namespace tarnel::api::webdav
