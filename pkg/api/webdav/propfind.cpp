// PROPFIND: the request document, the live properties and the streamed
// multistatus answer.
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "pkg/api/webdav/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace tarnel::api::webdav::detail {

namespace {

struct propName {
  std::string ns;
  std::string local;
};

struct propfindRequest {
  enum class Kind { AllProp, PropName, Prop } kind = Kind::AllProp;
  std::vector<propName> props;
};

// An empty body asks for all properties.
base::Result<propfindRequest> parsePropfind(std::string_view body) {
  propfindRequest req;
  if (base::TrimSpace(body).empty()) return req;
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return base::Errorf("propfind body: %s", parsed.description());
  auto root = doc.document_element();
  if (!isDAV(root, "propfind")) return base::Error("propfind body: root element is not DAV:propfind");
  int kinds = 0;
  for (auto c : root.children()) {
    if (c.type() != pugi::node_element) continue;
    if (isDAV(c, "allprop")) {
      req.kind = propfindRequest::Kind::AllProp;
      ++kinds;
    } else if (isDAV(c, "propname")) {
      req.kind = propfindRequest::Kind::PropName;
      ++kinds;
    } else if (isDAV(c, "prop")) {
      req.kind = propfindRequest::Kind::Prop;
      ++kinds;
      for (auto p : c.children()) {
        if (p.type() != pugi::node_element) continue;
        req.props.push_back({xmlNamespace(p), std::string(xmlLocalName(p))});
      }
    }
    // DAV:include only names dead properties; there are none here.
  }
  if (kinds != 1) return base::Error("propfind body: want exactly one of allprop, propname and prop");
  return req;
}

// One resource of the answer.
struct resource {
  std::string path;  // cleaned file-system path
  platform::SnapshotFileInfo info;
};

// The answer is written as text straight into the output: a folder of many
// thousand entries would otherwise build and print a document per entry.
// Text and attribute values are escaped as an XML writer would; control
// characters XML 1.0 cannot carry become U+FFFD (as xmlSafe does).
void appendEscaped(std::string& out, std::string_view s) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    const char* rep = nullptr;
    switch (u) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      // A raw carriage return would read back as a line feed.
      case '\r': rep = "&#13;"; break;
      case '\t':
      case '\n': continue;
      default:
        if (u >= 0x20) continue;
        rep = "\xEF\xBF\xBD";
    }
    out.append(s.data() + run, i - run);
    out += rep;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

using propWriter = void (*)(std::string& out, const Handler& h, const resource& res);

struct liveProp {
  const char* name;  // local name in DAV:
  bool forDirs;
  propWriter write;
};

constexpr std::string_view kSupportedLock =
    "<D:supportedlock>"
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
    "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
    "</D:supportedlock>";

const liveProp kLiveProps[] = {
    {"resourcetype", true,
     [](std::string& out, const Handler&, const resource& res) {
       out += res.info.IsDir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
     }},
    {"displayname", true,
     [](std::string& out, const Handler&, const resource& res) {
       out += "<D:displayname>";
       if (res.path != "/") appendEscaped(out, std::string_view(res.path).substr(res.path.rfind('/') + 1));
       out += "</D:displayname>";
     }},
    {"getcontentlength", false,
     [](std::string& out, const Handler&, const resource& res) {
       out += "<D:getcontentlength>";
       appendInt(out, res.info.Size);
       out += "</D:getcontentlength>";
     }},
    {"getlastmodified", true,
     [](std::string& out, const Handler&, const resource& res) {
       out += "<D:getlastmodified>";
       out += httpDate(res.info.ModTime);
       out += "</D:getlastmodified>";
     }},
    {"getcontenttype", false,
     [](std::string& out, const Handler&, const resource&) {
       out += "<D:getcontenttype>application/octet-stream</D:getcontenttype>";
     }},
    {"getetag", false,
     [](std::string& out, const Handler&, const resource& res) {
       out += "<D:getetag>";
       appendEscaped(out, etagFor(res.info));
       out += "</D:getetag>";
     }},
    {"supportedlock", true, [](std::string& out, const Handler&, const resource&) { out += kSupportedLock; }},
    {"lockdiscovery", true,
     [](std::string& out, const Handler& h, const resource& res) {
       std::vector<std::pair<std::string, LockDetails>> covering;
       if (h.Locks) covering = h.Locks->Covering(res.path);
       if (covering.empty()) {
         out += "<D:lockdiscovery/>";
         return;
       }
       // Locks are few: their elements are shared with the LOCK answer.
       pugi::xml_document doc;
       auto n = doc.append_child("D:lockdiscovery");
       for (const auto& [token, d] : covering) appendActiveLock(n, h, token, d);
       out += xmlString(n);
     }},
};

const liveProp* findLive(const propName& p, bool is_dir) {
  if (p.ns != "DAV:") return nullptr;
  for (const auto& lp : kLiveProps) {
    if (p.local == lp.name) return (is_dir && !lp.forDirs) ? nullptr : &lp;
  }
  return nullptr;
}

std::string statusElement(int status) {
  return base::Format("<D:status>HTTP/1.1 %d %s</D:status>", status, http::StatusText(status));
}

// What every response of one answer shares.
struct answerContext {
  const Handler& h;
  const propfindRequest& req;
  std::string prefix;  // the hrefs' prefix, escaped as text
};

// Appends the <D:response> of one resource.
void appendResponse(std::string& out, const answerContext& a, const resource& res) {
  static const std::string kOK = statusElement(200);
  static const std::string kNotFound = statusElement(404);
  const Handler& h = a.h;
  const propfindRequest& req = a.req;
  // The href as hrefFor makes it: percent-encoding leaves only characters
  // that text carries as they are.
  out += "<D:response><D:href>";
  const size_t hrefStart = out.size();
  out += a.prefix;
  AppendEscapedPath(out, res.path);
  if (res.info.IsDir && (out.size() == hrefStart || out.back() != '/')) out += '/';
  out += "</D:href>";
  // The 200 propstat goes first; with no property found it is left out.
  constexpr std::string_view kOpen = "<D:propstat><D:prop>";
  constexpr std::string_view kClose = "</D:prop>";
  const size_t okStart = out.size();
  out += kOpen;
  const size_t okProps = out.size();
  using Kind = propfindRequest::Kind;
  std::string missing;
  if (req.kind == Kind::Prop) {
    int extra = 0;
    for (const auto& p : req.props) {
      if (const liveProp* lp = findLive(p, res.info.IsDir)) {
        lp->write(out, h, res);
        continue;
      }
      missing += '<';
      if (p.ns == "DAV:") {
        missing += "D:";
        missing += p.local;
      } else if (p.ns.empty()) {
        missing += p.local;
        missing += " xmlns=\"\"";
      } else {
        // Another namespace gets a prefix of its own on the element.
        std::string prefix = "ns" + std::to_string(extra++);
        missing += prefix + ":" + p.local + " xmlns:" + prefix + "=\"";
        appendEscaped(missing, p.ns);
        missing += '"';
      }
      missing += "/>";
    }
  } else {
    for (const auto& lp : kLiveProps) {
      if (res.info.IsDir && !lp.forDirs) continue;
      if (req.kind == Kind::PropName) {
        out += "<D:";
        out += lp.name;
        out += "/>";
      } else {
        lp.write(out, h, res);
      }
    }
  }
  if (out.size() == okProps) {
    out.resize(okStart);
  } else {
    out += kClose;
    out += kOK;
    out += "</D:propstat>";
  }
  if (!missing.empty()) {
    out += kOpen;
    out += missing;
    out += kClose;
    out += kNotFound;
    out += "</D:propstat>";
  }
  out += "</D:response>";
}

std::string childPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

Outcome handlePropfind(const Handler& h, http::ResponseWriter& w, http::Request& r, const std::string& path) {
  std::string depth(base::TrimSpace(r.header.Get("Depth")));
  if (depth.empty() || base::EqualFoldASCII(depth, "infinity")) {
    w.header().Set("Content-Type", kXMLContentType);
    w.WriteHeader(403);
    (void)w.Write(std::string(kXMLDeclaration) + "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");
    return {0, base::Error("webdav: PROPFIND of infinite depth refused")};
  }
  if (depth != "0" && depth != "1") return {400, base::Errorf("webdav: invalid Depth %q", depth)};
  auto body = readBody(r);
  if (!body.ok()) {
    if (base::Is(body.error(), http::ErrBodyTooLarge)) return {413, body.error()};
    return {400, body.error()};
  }
  auto req = parsePropfind(*body);
  if (!req.ok()) return {400, req.error()};

  auto self = h.FileSystem->Stat(r.ctx, path);
  if (!self.ok()) return fsFailure(self.error());
  std::vector<platform::SnapshotFileInfo> children;
  if (self->IsDir && depth == "1") {
    auto list = h.FileSystem->ReadDir(r.ctx, path);
    if (!list.ok()) return fsFailure(list.error());
    children = std::move(*list);
  }

  w.header().Set("Content-Type", kXMLContentType);
  w.WriteHeader(207);
  // Streamed one response at a time: a large folder is never one document.
  std::string out(kXMLDeclaration);
  out += "<D:multistatus xmlns:D=\"DAV:\">";
  answerContext a{h, *req, {}};
  appendEscaped(a.prefix, hrefPrefix(h));
  appendResponse(out, a, resource{path, *self});
  for (auto& c : children) {
    // A name that no path can reach is left out of the answer.
    if (c.Name.empty() || c.Name == "." || c.Name == ".." || c.Name.find('/') != std::string::npos) continue;
    if (out.size() >= 64 << 10) {
      if (auto n = w.Write(out); !n.ok()) return {0, base::Error::Wrap("send multistatus", n.error())};
      out.clear();
    }
    std::string cp = childPath(path, c.Name);
    appendResponse(out, a, resource{std::move(cp), std::move(c)});
  }
  out += "</D:multistatus>";
  if (auto n = w.Write(out); !n.ok()) return {0, base::Error::Wrap("send multistatus", n.error())};
  return {};
}

}  // namespace tarnel::api::webdav::detail
