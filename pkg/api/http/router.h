// Router: path patterns to handlers, with the matching and redirect rules of
// the server's route table.
//
// Pattern forms:
//   "/api/v1/sources"        exact: that path only;
//   "/api/v1/sources/"       subtree: that path and every path below it;
//   "/api/v1/databases/{id}" a one-segment wildcard, read with
//                            Request::PathValue("id"); "{name...}" as the
//                            last segment takes the rest of the path.
// The most specific pattern wins: at each segment a literal beats a
// wildcard, and a wildcard beats a subtree; "/" takes whatever nothing else
// matched. Paths that are not clean ("." or ".." segments, doubled slashes)
// are redirected with 301 to their cleaned form; a path that lacks only the
// trailing slash of a subtree pattern is redirected with 301 to the path
// with the slash, the query kept. Unmatched paths answer the plain-text
// "404 page not found".
//
// Thread safety: register every pattern before serving; lookups afterwards
// may run from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/http/types.h"
#include "pkg/base/error.h"

namespace tarnel::api::http {

inline const base::ErrorKind ErrBadPattern{"http: invalid pattern"};
inline const base::ErrorKind ErrDuplicatePattern{"http: pattern registered twice"};

// Go's cleanPath: "/" prefix, dot segments resolved, doubled slashes merged,
// a trailing slash kept.
std::string CleanPath(std::string_view p);

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a pattern. Fails on a malformed or repeated pattern.
  base::Status Handle(std::string_view pattern, Handler h);

  // What a request path resolves to, without running anything.
  struct Match {
    enum class Kind { Handler, Redirect, NotFound } kind = Kind::NotFound;
    std::string pattern;                                      // the matched pattern (Handler)
    std::string location;                                     // target of a redirect (Redirect)
    std::vector<std::pair<std::string, std::string>> values;  // wildcard values
  };
  // `path` is the escaped request path, `raw_query` the query without "?".
  Match Resolve(std::string_view path, std::string_view raw_query) const;

  // Serves a request: the matched handler, a 301 redirect or the 404.
  void Serve(ResponseWriter& w, Request& r) const;
  // The router as a handler (it must outlive the handler).
  Handler AsHandler() const;

  // Registered patterns, in registration order.
  std::vector<std::string> Patterns() const;

 private:
  struct Node;
  struct Route;
  Match ResolveRoute(std::string_view path, std::string_view raw_query, const Route** out) const;
  const Route* Find(std::string_view path, std::vector<std::pair<std::string, std::string>>* values) const;
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace tarnel::api::http
