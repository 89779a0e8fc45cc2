// PROPFIND: the request document, the live properties and the streamed
// multistatus answer.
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

using propWriter = void (*)(pugi::xml_node prop, const Handler& h, const resource& res);

struct liveProp {
  const char* name;  // local name in DAV:
  bool forDirs;
  propWriter write;
};

std::string displayName(const resource& res) {
  if (res.path == "/") return "";
  auto slash = res.path.rfind('/');
  return xmlSafe(res.path.substr(slash + 1));
}

void appendSupportedLock(pugi::xml_node n) {
  for (const char* scope : {"D:exclusive", "D:shared"}) {
    auto e = n.append_child("D:lockentry");
    e.append_child("D:lockscope").append_child(scope);
    e.append_child("D:locktype").append_child("D:write");
  }
}

const liveProp kLiveProps[] = {
    {"resourcetype", true,
     [](pugi::xml_node p, const Handler&, const resource& res) {
       auto n = p.append_child("D:resourcetype");
       if (res.info.IsDir) n.append_child("D:collection");
     }},
    {"displayname", true,
     [](pugi::xml_node p, const Handler&, const resource& res) {
       p.append_child("D:displayname").text().set(displayName(res).c_str());
     }},
    {"getcontentlength", false,
     [](pugi::xml_node p, const Handler&, const resource& res) {
       p.append_child("D:getcontentlength").text().set(std::to_string(res.info.Size).c_str());
     }},
    {"getlastmodified", true,
     [](pugi::xml_node p, const Handler&, const resource& res) {
       p.append_child("D:getlastmodified").text().set(httpDate(res.info.ModTime).c_str());
     }},
    {"getcontenttype", false,
     [](pugi::xml_node p, const Handler&, const resource&) {
       p.append_child("D:getcontenttype").text().set("application/octet-stream");
     }},
    {"getetag", false,
     [](pugi::xml_node p, const Handler&, const resource& res) {
       p.append_child("D:getetag").text().set(etagFor(res.info).c_str());
     }},
    {"supportedlock", true,
     [](pugi::xml_node p, const Handler&, const resource&) { appendSupportedLock(p.append_child("D:supportedlock")); }},
    {"lockdiscovery", true,
     [](pugi::xml_node p, const Handler& h, const resource& res) {
       auto n = p.append_child("D:lockdiscovery");
       if (!h.Locks) return;
       for (const auto& [token, d] : h.Locks->Covering(res.path)) appendActiveLock(n, h, token, d);
     }},
};

const liveProp* findLive(const propName& p, bool is_dir) {
  if (p.ns != "DAV:") return nullptr;
  for (const auto& lp : kLiveProps) {
    if (p.local == lp.name) return (is_dir && !lp.forDirs) ? nullptr : &lp;
  }
  return nullptr;
}

void appendStatus(pugi::xml_node propstat, int status) {
  propstat.append_child("D:status")
      .text()
      .set(base::Format("HTTP/1.1 %d %s", status, http::StatusText(status)).c_str());
}

// The <D:response> of one resource.
std::string responseXML(const Handler& h, const propfindRequest& req, const resource& res) {
  pugi::xml_document doc;
  auto resp = doc.append_child("D:response");
  resp.append_child("D:href").text().set(hrefFor(h, res.path, res.info.IsDir).c_str());
  auto ok = resp.append_child("D:propstat");
  auto okProps = ok.append_child("D:prop");
  using Kind = propfindRequest::Kind;
  if (req.kind == Kind::Prop) {
    pugi::xml_node missing;
    int extra = 0;
    for (const auto& p : req.props) {
      if (const liveProp* lp = findLive(p, res.info.IsDir)) {
        lp->write(okProps, h, res);
        continue;
      }
      if (!missing) missing = resp.append_child("D:propstat").append_child("D:prop");
      if (p.ns == "DAV:") {
        missing.append_child(("D:" + p.local).c_str());
      } else {
        // Another namespace gets a prefix of its own on the element.
        std::string prefix = "ns" + std::to_string(extra++);
        auto e = missing.append_child((p.ns.empty() ? p.local : prefix + ":" + p.local).c_str());
        e.append_attribute(p.ns.empty() ? "xmlns" : ("xmlns:" + prefix).c_str()).set_value(p.ns.c_str());
      }
    }
    if (missing) appendStatus(missing.parent(), 404);
  } else {
    for (const auto& lp : kLiveProps) {
      if (res.info.IsDir && !lp.forDirs) continue;
      if (req.kind == Kind::PropName) {
        okProps.append_child((std::string("D:") + lp.name).c_str());
      } else {
        lp.write(okProps, h, res);
      }
    }
  }
  // The 200 propstat goes first; with no property found it is dropped.
  if (!okProps.first_child()) {
    resp.remove_child(ok);
  } else {
    appendStatus(ok, 200);
  }
  return xmlString(resp);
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
  out += responseXML(h, *req, resource{path, *self});
  for (auto& c : children) {
    // A name that no path can reach is left out of the answer.
    if (c.Name.empty() || c.Name == "." || c.Name == ".." || c.Name.find('/') != std::string::npos) continue;
    if (out.size() >= 64 << 10) {
      if (auto n = w.Write(out); !n.ok()) return {0, base::Error::Wrap("send multistatus", n.error())};
      out.clear();
    }
    std::string cp = childPath(path, c.Name);
    out += responseXML(h, *req, resource{std::move(cp), std::move(c)});
  }
  out += "</D:multistatus>";
  if (auto n = w.Write(out); !n.ok()) return {0, base::Error::Wrap("send multistatus", n.error())};
  return {};
}

}  // namespace tarnel::api::webdav::detail
