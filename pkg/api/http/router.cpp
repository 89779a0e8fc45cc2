// The route tree. Each node stands for one path segment; a request path is
// matched segment by segment, trying literal children first, then the
// single-segment wildcard, then the subtree ("multi") child, backtracking
// when a branch leads nowhere. This yields "most specific pattern wins" for
// every set of patterns the route table registers.
#include "pkg/api/http/router.h"

#include <map>

#include "pkg/base/strings.h"

namespace tarnel::api::http {

// One registered pattern with its handler. The router owns it through routes_, and tree nodes only
// point to it.
struct Router::Route {
  std::string pattern;
  Handler handler;
  // Segment count of the pattern (a trailing subtree slash counts one),
  // for the exact-match test of the trailing-slash redirect.
  size_t segments = 0;
  // True for patterns ending in "/" or "{name...}", which match whole subtrees.
  bool ends_multi = false;
  // Includes the name of a final "{name...}", so the order equals that of the values captured
  // while matching.
  std::vector<std::string> wildcard_names;  // in segment order
  bool multi_named = false;
};

// A node may have all three kinds of children at once; MatchNode decides their precedence.
// Wildcard names are kept in the route, not here, so "/a/{x}" and "/a/{y}" end at the same node.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;  // "/" = the {$}-like end slash
  std::unique_ptr<Node> wildcard;
  std::unique_ptr<Node> multi;
  // Null on nodes that are only a step towards longer patterns.
  const Route* route = nullptr;
};

namespace {

struct Segment {
  enum class Kind { Literal, Wildcard, Multi, EndSlash } kind;
  std::string text;  // literal text (unescaped) or wildcard name
};

bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return !(n[0] >= '0' && n[0] <= '9');
}

// Splits a pattern into segments and rejects malformed ones. "/a/{id}/" gives the literal "a", the
// wildcard "id" and an unnamed Multi, three segments in all, while "/" alone gives one Multi.
base::Result<std::vector<Segment>> ParsePattern(std::string_view p) {
  if (p.empty() || p[0] != '/') return base::Error::OfKind(ErrBadPattern, "http: pattern must begin with \"/\"");
  std::vector<Segment> segs;
  std::string_view rest = p.substr(1);
  for (;;) {
    if (rest.empty()) {
      // The pattern ended with "/": a subtree.
      segs.push_back({Segment::Kind::Multi, ""});
      break;
    }
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) return base::Error::OfKind(ErrBadPattern, "http: empty segment in pattern");
    if (seg.front() == '{') {
      if (seg.back() != '}') return base::Error::OfKind(ErrBadPattern, "http: bad wildcard segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (slash != std::string_view::npos) return base::Error::OfKind(ErrBadPattern, "http: {$} not at end");
        segs.push_back({Segment::Kind::EndSlash, ""});
        break;
      }
      // At least one character must precede the dots, so "{...}" falls through to the name check
      // and is refused there.
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) name.remove_suffix(3);
      if (!ValidName(name)) return base::Error::OfKind(ErrBadPattern, "http: bad wildcard name");
      // Two wildcards of one name would overwrite each other in the request's path values.
      for (const auto& s : segs) {
        if ((s.kind == Segment::Kind::Wildcard) && s.text == name) {
          return base::Error::OfKind(ErrBadPattern, "http: duplicate wildcard name");
        }
      }
      if (multi) {
        if (slash != std::string_view::npos) return base::Error::OfKind(ErrBadPattern, "http: {...} not at end");
        segs.push_back({Segment::Kind::Multi, std::string(name)});
        break;
      }
      segs.push_back({Segment::Kind::Wildcard, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return base::Error::OfKind(ErrBadPattern, "http: braces inside a literal segment");
      }
      // Literals are stored unescaped because request segments are unescaped before the
      // comparison.
      auto lit = PathUnescape(seg);
      if (!lit) return base::Error::OfKind(ErrBadPattern, "http: bad escape in pattern");
      segs.push_back({Segment::Kind::Literal, *lit});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segs;
}

// First segment of an escaped path: "/a/b" -> ("a", "/b"); "/" -> ("/", "").
std::pair<std::string, std::string_view> FirstSegment(std::string_view path) {
  // The lone slash left by a trailing "/" is reported as the segment "/", the key under which {$}
  // is stored.
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);  // the leading slash
  size_t i = path.find('/');
  std::string_view seg = path.substr(0, i);
  std::string_view rest = i == std::string_view::npos ? std::string_view() : path.substr(i);
  // Unescaping follows the split, so an escaped slash stays inside its segment. A segment that
  // cannot be unescaped is compared as it stands.
  auto un = PathUnescape(seg);
  return {un ? *un : std::string(seg), rest};
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string out = base::CleanPath(p.front() == '/' ? std::string(p) : "/" + std::string(p));
  // The trailing slash is put back because "/a" and "/a/" can lead to different routes.
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

// Walks the tree along the pattern, adding missing nodes, and attaches the route to the last one.
// A refused pattern leaves existing routes unchanged.
base::Status Router::Handle(std::string_view pattern, Handler h) {
  if (!h) return base::Error::OfKind(ErrBadPattern, "http: nil handler");
  auto segs = ParsePattern(pattern);
  if (!segs.ok()) return segs.error();
  Node* n = root_.get();
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(h);
  route->segments = segs->size();
  for (const auto& s : *segs) {
    switch (s.kind) {
      case Segment::Kind::Literal: {
        auto& child = n->literal[s.text];
        if (!child) child = std::make_unique<Node>();
        n = child.get();
        break;
      }
      case Segment::Kind::EndSlash: {
        auto& child = n->literal["/"];
        if (!child) child = std::make_unique<Node>();
        n = child.get();
        break;
      }
      case Segment::Kind::Wildcard:
        if (!n->wildcard) n->wildcard = std::make_unique<Node>();
        route->wildcard_names.push_back(s.text);
        n = n->wildcard.get();
        break;
      case Segment::Kind::Multi:
        if (!n->multi) n->multi = std::make_unique<Node>();
        route->ends_multi = true;
        // An unnamed subtree contributes no name here and no value in MatchNode, which keeps the
        // two lists aligned.
        route->multi_named = !s.text.empty();
        if (route->multi_named) route->wildcard_names.push_back(s.text);
        n = n->multi.get();
        break;
    }
  }
  // Patterns collide when they share an end node, whatever their wildcards are called: "/a/" also
  // conflicts with "/a/{rest...}".
  if (n->route) {
    return base::Error::OfKind(ErrDuplicatePattern,
                               base::Format("http: pattern %q conflicts with %q", pattern, n->route->pattern));
  }
  n->route = route.get();
  routes_.push_back(std::move(route));
  return base::OkStatus();
}

namespace {
// Recursive descent with backtracking; `caps` collects wildcard values.
template <class NodeT>
const NodeT* MatchNode(const NodeT* n, std::string_view p, std::vector<std::string>& caps) {
  if (!n) return nullptr;
  // The path is used up, so this node matches only if a pattern ends here; otherwise the caller
  // tries its next branch.
  if (p.empty()) return n->route ? n : nullptr;
  auto [seg, rest] = FirstSegment(p);
  // With "/a/b" and "/{x}/c" registered, "/a/c" first enters the literal "a", finds no "c" there,
  // and returns to match through the wildcard with x = "a".
  if (auto it = n->literal.find(seg); it != n->literal.end()) {
    if (const NodeT* m = MatchNode(it->second.get(), rest, caps)) return m;
  }
  // A wildcard never matches the empty segment of a trailing slash.
  if (seg != "/" && n->wildcard) {
    caps.push_back(seg);
    if (const NodeT* m = MatchNode(n->wildcard.get(), rest, caps)) return m;
    // Drops the value of the failed branch so that it cannot shift the values captured later.
    caps.pop_back();
  }
  // The subtree is the last resort and takes the whole remainder, slashes included:
  // "/files/{p...}" on "/files/a/b" captures "a/b".
  if (n->multi && n->multi->route) {
    if (n->multi->route->multi_named) {
      auto un = PathUnescape(p.substr(1));
      caps.push_back(un ? *un : std::string(p.substr(1)));
    }
    return n->multi.get();
  }
  return nullptr;
}
}  // namespace

// Pairs names with captured values by position. The returned route belongs to the router; `values`
// may be null when only the match matters.
const Router::Route* Router::Find(std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>* values) const {
  std::vector<std::string> caps;
  const Node* found = MatchNode(root_.get(), path.empty() ? std::string_view("/") : path, caps);
  if (!found) return nullptr;
  const Route* r = found->route;
  if (values) {
    values->clear();
    for (size_t i = 0; i < r->wildcard_names.size() && i < caps.size(); ++i) {
      values->emplace_back(r->wildcard_names[i], caps[i]);
    }
  }
  return r;
}

namespace {
size_t CountSlashes(std::string_view p) {
  size_t n = 0;
  for (char c : p) n += c == '/';
  return n;
}
}  // namespace

Router::Match Router::Resolve(std::string_view path, std::string_view raw_query) const {
  return ResolveRoute(path, raw_query, nullptr);
}

// Decides between redirect, handler and no match. `out` is written only when a handler is chosen.
Router::Match Router::ResolveRoute(std::string_view path, std::string_view raw_query, const Route** out) const {
  Match m;
  std::string clean = CleanPath(path);
  std::vector<std::pair<std::string, std::string>> values;
  const Route* r = Find(clean, &values);
  // Tells whether a route names this path itself or merely covers it as a subtree. "/docs/" has
  // two segments, so it is exact for "/docs/" with two slashes but not for "/docs/x/" with three.
  auto exact = [](const Route* route, std::string_view p) {
    if (!route) return false;
    if (!route->ends_multi) return true;
    if (!p.empty() && p.back() != '/') return false;
    return route->segments == CountSlashes(p);
  };
  // With "/" and "/docs/" registered, "/docs" is covered only by "/", so it is redirected to
  // "/docs/" and not served by the broader pattern. This test precedes the clean-path one, so
  // "/x/../docs" reaches "/docs/" in a single redirect.
  if (!exact(r, clean) && (clean.empty() || clean.back() != '/')) {
    std::string with_slash = clean + "/";
    const Route* r2 = Find(with_slash, nullptr);
    if (exact(r2, with_slash)) {
      m.kind = Match::Kind::Redirect;
      m.location = with_slash;
      if (!raw_query.empty()) m.location += "?" + std::string(raw_query);
      return m;
    }
  }
  // An unclean path is redirected even when no route matches its clean form.
  if (clean != path) {
    m.kind = Match::Kind::Redirect;
    m.location = clean;
    if (!raw_query.empty()) m.location += "?" + std::string(raw_query);
    return m;
  }
  if (!r) return m;
  if (out) *out = r;
  m.kind = Match::Kind::Handler;
  m.pattern = r->pattern;
  m.values = std::move(values);
  return m;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  const Route* route = nullptr;
  Match m = ResolveRoute(r.path, r.raw_query, &route);
  switch (m.kind) {
    case Match::Kind::Redirect: Redirect(w, r, m.location, 301); return;
    case Match::Kind::NotFound: NotFound(w, r); return;
    case Match::Kind::Handler: break;
  }
  // Captured values replace path values of the same name and leave others in place.
  for (auto& [k, v] : m.values) r.path_values[k] = std::move(v);
  route->handler(w, r);
}

Handler Router::AsHandler() const {
  // The closure holds a plain pointer to the router, which must therefore outlive the handler.
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

// Lists the patterns in order of registration, as routes_ is only appended to.
std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r->pattern);
  return out;
}

}  // namespace tarnel::api::http
