// The in-memory lock table and the LOCK and UNLOCK methods.
#include <charconv>
#include <limits>

#include "pkg/api/webdav/internal.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace tarnel::api::webdav {

namespace {

// Whether a lock rooted at `root` reaches `path`.
bool reaches(const LockDetails& d, const std::string& path) {
  if (path == d.Root) return true;
  if (d.ZeroDepth) return false;
  if (d.Root == "/") return true;
  return path.size() > d.Root.size() && path.compare(0, d.Root.size(), d.Root) == 0 && path[d.Root.size()] == '/';
}

}  // namespace

void LockTable::dropExpiredLocked() {
  const base::Time now = clock_->Now();
  std::erase_if(locks_, [&](const auto& kv) { return !kv.second.expires.IsZero() && !now.Before(kv.second.expires); });
}

base::Result<std::string> LockTable::Create(const LockDetails& d) {
  std::lock_guard lk(mu_);
  dropExpiredLocked();
  for (const auto& [token, h] : locks_) {
    if (!d.Exclusive && !h.details.Exclusive) continue;
    if (reaches(h.details, d.Root) || reaches(d, h.details.Root)) return base::Error(ErrLocked);
  }
  std::string token = "opaquelocktoken:" + base::NewUUID();
  held e{d, base::Time()};
  if (d.Timeout.count() > 0) e.expires = clock_->Now().Add(d.Timeout);
  locks_[token] = std::move(e);
  return token;
}

base::Result<LockDetails> LockTable::Refresh(const std::string& token, base::Duration timeout) {
  std::lock_guard lk(mu_);
  dropExpiredLocked();
  auto it = locks_.find(token);
  if (it == locks_.end()) return base::Error(ErrNoSuchLock);
  it->second.details.Timeout = timeout;
  it->second.expires = timeout.count() > 0 ? clock_->Now().Add(timeout) : base::Time();
  return it->second.details;
}

base::Status LockTable::Unlock(const std::string& token) {
  std::lock_guard lk(mu_);
  dropExpiredLocked();
  if (locks_.erase(token) == 0) return ErrNoSuchLock;
  return base::OkStatus();
}

std::vector<std::pair<std::string, LockDetails>> LockTable::Covering(const std::string& path) {
  std::vector<std::pair<std::string, LockDetails>> out;
  std::lock_guard lk(mu_);
  // Asked once per listed entry: an empty table answers without the clock.
  if (locks_.empty()) return out;
  dropExpiredLocked();
  for (const auto& [token, h] : locks_) {
    if (reaches(h.details, path)) out.emplace_back(token, h.details);
  }
  return out;
}

namespace detail {

namespace {

// The longest timeout a client may ask for ("Second-" takes up to 2^32-1).
constexpr int64_t kMaxTimeoutSeconds = std::numeric_limits<uint32_t>::max();

// The first entry of a Timeout header: "Infinite" or "Second-N"; an absent
// header means infinite (zero). nullopt when malformed.
std::optional<base::Duration> parseTimeout(std::string_view header) {
  header = base::TrimSpace(header);
  if (header.empty()) return base::Duration{0};
  std::string_view first = base::TrimSpace(header.substr(0, header.find(',')));
  if (base::EqualFoldASCII(first, "Infinite")) return base::Duration{0};
  constexpr std::string_view kSecond = "Second-";
  if (first.size() <= kSecond.size() || !base::EqualFoldASCII(first.substr(0, kSecond.size()), kSecond)) {
    return std::nullopt;
  }
  std::string_view digits = first.substr(kSecond.size());
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (p != digits.data() + digits.size() || digits.front() == '-') return std::nullopt;
  if (ec == std::errc::result_out_of_range) n = kMaxTimeoutSeconds;
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  return std::chrono::seconds(std::min(n, kMaxTimeoutSeconds));
}

std::string timeoutText(base::Duration d) {
  if (d.count() <= 0) return "Infinite";
  return base::Format("Second-%d", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The first lock token of an If header ("(<opaquelocktoken:...>)", with or
// without a resource tag before the list).
std::string tokenFromIf(std::string_view header) {
  bool inList = false;
  for (size_t i = 0; i < header.size(); ++i) {
    char c = header[i];
    if (c == '(') {
      inList = true;
    } else if (c == ')') {
      inList = false;
    } else if (c == '<') {
      auto end = header.find('>', i);
      if (end == std::string_view::npos) return "";
      if (inList) return std::string(header.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '[') {
      auto end = header.find(']', i);
      if (end == std::string_view::npos) return "";
      i = end;
    }
  }
  return "";
}

struct lockRequest {
  bool exclusive = true;
  std::string owner;
  bool ownerIsHref = false;
};

base::Result<lockRequest> parseLockInfo(std::string_view body) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return base::Errorf("lock body: %s", parsed.description());
  auto root = doc.document_element();
  if (!isDAV(root, "lockinfo")) return base::Error("lock body: root element is not DAV:lockinfo");
  lockRequest req;
  bool scope = false, type = false;
  for (auto c : root.children()) {
    if (isDAV(c, "lockscope")) {
      for (auto s : c.children()) {
        if (isDAV(s, "exclusive")) {
          req.exclusive = true;
          scope = true;
        } else if (isDAV(s, "shared")) {
          req.exclusive = false;
          scope = true;
        }
      }
    } else if (isDAV(c, "locktype")) {
      for (auto t : c.children()) {
        if (isDAV(t, "write")) type = true;
      }
    } else if (isDAV(c, "owner")) {
      for (auto o : c.children()) {
        if (isDAV(o, "href")) {
          req.owner = o.text().get();
          req.ownerIsHref = true;
          break;
        }
      }
      if (!req.ownerIsHref) req.owner = c.child_value();
    }
  }
  if (!scope || !type) return base::Error("lock body: want a lock scope and the write lock type");
  return req;
}

void writeLockAnswer(http::ResponseWriter& w, const Handler& h, const std::string& token, const LockDetails& d) {
  pugi::xml_document doc;
  auto prop = doc.append_child("D:prop");
  prop.append_attribute("xmlns:D").set_value("DAV:");
  appendActiveLock(prop.append_child("D:lockdiscovery"), h, token, d);
  w.header().Set("Content-Type", kXMLContentType);
  w.WriteHeader(200);
  (void)w.Write(std::string(kXMLDeclaration) + xmlString(prop));
}

}  // namespace

void appendActiveLock(pugi::xml_node parent, const Handler& h, const std::string& token, const LockDetails& d) {
  auto a = parent.append_child("D:activelock");
  a.append_child("D:locktype").append_child("D:write");
  a.append_child("D:lockscope").append_child(d.Exclusive ? "D:exclusive" : "D:shared");
  a.append_child("D:depth").text().set(d.ZeroDepth ? "0" : "infinity");
  if (!d.Owner.empty()) {
    auto o = a.append_child("D:owner");
    if (d.OwnerIsHref) {
      o.append_child("D:href").text().set(xmlSafe(d.Owner).c_str());
    } else {
      o.text().set(xmlSafe(d.Owner).c_str());
    }
  }
  a.append_child("D:timeout").text().set(timeoutText(d.Timeout).c_str());
  a.append_child("D:locktoken").append_child("D:href").text().set(token.c_str());
  a.append_child("D:lockroot").append_child("D:href").text().set(hrefFor(h, d.Root, d.RootIsDir).c_str());
}

Outcome handleLock(const Handler& h, http::ResponseWriter& w, http::Request& r, const std::string& path) {
  if (!h.Locks) return {500, base::Error("webdav: no lock table")};
  auto timeout = parseTimeout(r.header.Get("Timeout"));
  if (!timeout) return {400, base::Errorf("webdav: invalid Timeout %q", r.header.Get("Timeout"))};
  auto body = readBody(r);
  if (!body.ok()) {
    if (base::Is(body.error(), http::ErrBodyTooLarge)) return {413, body.error()};
    return {400, body.error()};
  }
  if (base::TrimSpace(*body).empty()) {
    // A refresh names its lock in the If header.
    std::string token = tokenFromIf(r.header.Get("If"));
    if (token.empty()) return {400, base::Error("webdav: lock refresh without a lock token")};
    auto d = h.Locks->Refresh(token, *timeout);
    if (!d.ok()) return {412, d.error()};
    writeLockAnswer(w, h, token, *d);
    return {};
  }
  auto req = parseLockInfo(*body);
  if (!req.ok()) return {400, req.error()};
  std::string depth(base::TrimSpace(r.header.Get("Depth")));
  if (!depth.empty() && depth != "0" && !base::EqualFoldASCII(depth, "infinity")) {
    return {400, base::Errorf("webdav: invalid lock Depth %q", depth)};
  }
  // A lock on an unmapped name would create an empty file: a change.
  auto fi = h.FileSystem->Stat(r.ctx, path);
  if (!fi.ok()) {
    if (base::Is(fi.error(), platform::ErrFSNotExist)) {
      return {403, base::Error::Wrap("lock " + path, base::Error(platform::ErrFSPermission))};
    }
    return fsFailure(fi.error());
  }
  LockDetails d;
  d.Root = path;
  d.RootIsDir = fi->IsDir;
  d.Exclusive = req->exclusive;
  d.ZeroDepth = depth == "0";
  d.Owner = req->owner;
  d.OwnerIsHref = req->ownerIsHref;
  d.Timeout = *timeout;
  auto token = h.Locks->Create(d);
  if (!token.ok()) return {423, token.error()};
  w.header().Set("Lock-Token", "<" + *token + ">");
  writeLockAnswer(w, h, *token, d);
  return {};
}

Outcome handleUnlock(const Handler& h, http::ResponseWriter& w, http::Request& r, const std::string& path) {
  if (!h.Locks) return {500, base::Error("webdav: no lock table")};
  std::string_view header = base::TrimSpace(r.header.Get("Lock-Token"));
  if (header.size() < 3 || header.front() != '<' || header.back() != '>') {
    return {400, base::Error("webdav: UNLOCK without a Lock-Token")};
  }
  std::string token(header.substr(1, header.size() - 2));
  bool covers = false;
  for (const auto& [t, d] : h.Locks->Covering(path)) covers = covers || t == token;
  if (!covers) return {409, base::Errorf("webdav: %s holds no lock on %s", token, path)};
  if (auto st = h.Locks->Unlock(token); !st.ok()) return {409, st.error()};
  w.WriteHeader(204);
  return {};
}

}  // namespace detail

}  // namespace tarnel::api::webdav
