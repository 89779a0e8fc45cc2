/*
 * Checks how request paths resolve against registered patterns, first through Resolve alone and
 * then through Serve with a recorded response. The fixture tests share a table that includes the
 * catch-all "/", so there an unknown path still reaches a handler. The 404, registration and
 * rest-wildcard tests build small routers of their own, where the absence of "/" or the exact list
 * of patterns matters. Patterns are registered before the first lookup, the order the router
 * requires. CleanPath is also tested directly, without a router.
 */
#include "pkg/api/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::api::http {
namespace {

// The route shapes the server's route table relies on: exact and subtree
// paths side by side, nested subtrees, the {id} wildcard family and the
// catch-all "/".
const std::vector<std::string> kPatterns = {
    "/health",
    "/api/v1/health",
    "/api/v1/sources",
    "/api/v1/sources/preview",
    "/api/v1/sources/",
    "/api/v1/restore/tasks",
    "/api/v1/restore",
    "/api/v1/restore/",
    "/api/v1/databases",
    "/api/v1/databases/check-tool",
    "/api/v1/databases/{id}",
    "/api/v1/databases/{id}/backup",
    "/api/v1/databases/{id}/tasks",
    "/api/v1/cloud/backends",
    "/api/v1/cloud/backends/",
    "/api/v1/cloud/backends/reauth/",
    "/api/v1/mount/",
    "/api/v1/pending-syncs/",
    "/api/v1/pending-syncs",
    "/webdav/",
    "/",
};

// Gives each test a fresh router holding all of kPatterns, so nothing registered or served in one
// test carries over to the next.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& p : kPatterns) {
      // A fatal failure here also makes the framework skip the test body, so no test runs against
      // a partly filled table.
      ASSERT_TRUE(router_
                      .Handle(p,
                              [p](ResponseWriter& w, Request& r) {
                                // The body names the pattern that ran, followed by its wildcard
                                // values. A request for /api/v1/databases/9/tasks therefore yields
                                // "/api/v1/databases/{id}/tasks id=9", which shows both the route
                                // chosen and the values it received.
                                std::string body = p;
                                for (const auto& [k, v] : r.path_values) body += " " + k + "=" + v;
                                (void)w.Write(body);
                              })
                      .ok())
          << p;
    }
  }
  Router router_;
};

TEST_F(RouterTest, ResolvesTheMostSpecificPattern) {
  struct Case {
    std::string path;
    std::string pattern;
    // Values are expected in decoded form: the segment "a%20b" must arrive as "a b".
    std::string id;  // expected value of {id}, when the pattern has one
  };
  const std::vector<Case> cases = {
      {"/api/v1/sources", "/api/v1/sources", ""},
      {"/api/v1/sources/preview", "/api/v1/sources/preview", ""},
      {"/api/v1/sources/", "/api/v1/sources/", ""},
      {"/api/v1/sources/42", "/api/v1/sources/", ""},
      {"/api/v1/sources/42/files/x", "/api/v1/sources/", ""},
      {"/api/v1/restore/tasks", "/api/v1/restore/tasks", ""},
      {"/api/v1/restore", "/api/v1/restore", ""},
      {"/api/v1/restore/7", "/api/v1/restore/", ""},
      {"/api/v1/databases", "/api/v1/databases", ""},
      {"/api/v1/databases/check-tool", "/api/v1/databases/check-tool", ""},
      {"/api/v1/databases/12", "/api/v1/databases/{id}", "12"},
      {"/api/v1/databases/12/backup", "/api/v1/databases/{id}/backup", "12"},
      {"/api/v1/databases/check-tool/backup", "/api/v1/databases/{id}/backup", "check-tool"},
      {"/api/v1/databases/a%20b", "/api/v1/databases/{id}", "a b"},
      // Nothing under the wildcard matches, so the catch-all takes it.
      {"/api/v1/databases/12/other", "/", ""},
      {"/api/v1/databases/", "/", ""},
      {"/api/v1/cloud/backends", "/api/v1/cloud/backends", ""},
      {"/api/v1/cloud/backends/b1", "/api/v1/cloud/backends/", ""},
      {"/api/v1/cloud/backends/reauth/b1", "/api/v1/cloud/backends/reauth/", ""},
      {"/api/v1/pending-syncs", "/api/v1/pending-syncs", ""},
      {"/api/v1/pending-syncs/3/retry", "/api/v1/pending-syncs/", ""},
      {"/webdav/tok/path/file.txt", "/webdav/", ""},
      {"/health", "/health", ""},
      {"/api/v1/unknown", "/", ""},
      {"/settings/general", "/", ""},
      {"/", "/", ""},
  };
  for (const auto& c : cases) {
    auto m = router_.Resolve(c.path, "");
    // A wrong kind stops the whole table, since the pattern means nothing unless a handler
    // matched.
    ASSERT_EQ(m.kind, Router::Match::Kind::Handler) << c.path;
    EXPECT_EQ(m.pattern, c.pattern) << c.path;
    // Stays empty when the match carries no id, so the comparison below also catches leftovers.
    // For /api/v1/databases/12/other the router may try {id} with 12 before falling back to "/",
    // and that 12 must not remain in the values.
    std::string id;
    for (const auto& [k, v] : m.values) {
      if (k == "id") id = v;
    }
    EXPECT_EQ(id, c.id) << c.path;
  }
}

TEST_F(RouterTest, RedirectsToCleanPathsAndTrailingSlashes) {
  struct Case {
    std::string path;
    std::string query;
    // Empty means that no redirect is expected and a handler must match.
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/webdav", "", "/webdav/"},
      {"/api/v1/mount", "", "/api/v1/mount/"},
      {"/api/v1/mount", "a=1&b=2", "/api/v1/mount/?a=1&b=2"},
      // A shorter subtree matches too, but the path with the slash matches a
      // longer subtree exactly: that wins.
      {"/api/v1/cloud/backends/reauth", "", "/api/v1/cloud/backends/reauth/"},
      // An exact pattern beats the redirect to its subtree twin.
      {"/api/v1/sources", "", ""},
      {"/api/v1/pending-syncs", "", ""},
      {"//api/v1/sources", "", "/api/v1/sources"},
      {"/api/v1/./sources", "", "/api/v1/sources"},
      {"/api/v1/x/../sources", "q=1", "/api/v1/sources?q=1"},
      {"/api/v1/sources//42", "", "/api/v1/sources/42"},
      {"/api/v1/sources/.", "", "/api/v1/sources"},
      {"/../..", "", "/"},
      {"/assets/./x.js", "", "/assets/x.js"},
  };
  for (const auto& c : cases) {
    auto m = router_.Resolve(c.path, c.query);
    if (c.location.empty()) {
      EXPECT_EQ(m.kind, Router::Match::Kind::Handler) << c.path;
      continue;
    }
    ASSERT_EQ(m.kind, Router::Match::Kind::Redirect) << c.path;
    // The location is compared whole, query included: "/api/v1/x/../sources" with "q=1" must give
    // "/api/v1/sources?q=1", and an empty query must add no "?".
    EXPECT_EQ(m.location, c.location) << c.path;
  }
}

TEST_F(RouterTest, ServeWritesRedirectAndRunsHandlerWithPathValues) {
  {
    auto r = NewRequest("GET", "/webdav?x=1");
    RecordingWriter w;
    router_.Serve(w, r);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.sent_header().Get("Location"), "/webdav/?x=1");
  }
  {
    auto r = NewRequest("POST", "/api/v1/databases/9/tasks");
    RecordingWriter w;
    router_.Serve(w, r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "/api/v1/databases/{id}/tasks id=9");
    // Serve stores the wildcard values in the caller's request, so they can still be read after it
    // returns.
    EXPECT_EQ(r.PathValue("id"), "9");
  }
}

TEST(RouterNoCatchAll, UnmatchedPathAnswersPlainText404) {
  // Without "/" in this router nothing takes the unknown path, which is the only way to reach the
  // 404 answer.
  Router router;
  ASSERT_TRUE(router.Handle("/api/v1/sources", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }).ok());
  auto r = NewRequest("GET", "/api/v1/nothing");
  RecordingWriter w;
  router.Serve(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(RouterRegistration, RejectsRepeatedAndMalformedPatterns) {
  Router router;
  auto h = [](ResponseWriter&, Request&) {};
  ASSERT_TRUE(router.Handle("/a/{id}", h).ok());
  EXPECT_TRUE(base::Is(router.Handle("/a/{id}", h), ErrDuplicatePattern));
  // Same shape with another wildcard name is the same pattern.
  EXPECT_TRUE(base::Is(router.Handle("/a/{name}", h), ErrDuplicatePattern));
  // In order: empty, no leading slash, an empty segment, an unclosed brace, a wildcard filling
  // only part of a segment, a name starting with a digit, a name used twice, and a rest wildcard
  // that is not last.
  for (const char* bad : {"", "a", "/a//b", "/{id", "/x{id}", "/{1x}", "/{a}/{a}", "/{rest...}/x"}) {
    EXPECT_TRUE(base::Is(router.Handle(bad, h), ErrBadPattern)) << bad;
  }
  // Rejected patterns must leave no trace: after all the failed calls only the first registration
  // is listed.
  EXPECT_EQ(router.Patterns(), std::vector<std::string>{"/a/{id}"});
}

TEST(RouterWildcards, RestWildcardAndEndAnchor) {
  Router router;
  auto h = [](ResponseWriter&, Request&) {};
  ASSERT_TRUE(router.Handle("/files/{path...}", h).ok());
  ASSERT_TRUE(router.Handle("/dir/{$}", h).ok());
  // The rest wildcard yields one value, not one per segment, and the escaped slash is decoded
  // inside it: "a/b%2Fc" becomes "a/b/c".
  auto m = router.Resolve("/files/a/b%2Fc", "");
  ASSERT_EQ(m.kind, Router::Match::Kind::Handler);
  ASSERT_EQ(m.values.size(), 1u);
  EXPECT_EQ(m.values[0].second, "a/b/c");
  EXPECT_EQ(router.Resolve("/dir/", "").kind, Router::Match::Kind::Handler);
  // {$} matches the path ending in the slash and nothing below it, unlike a plain "/dir/" subtree.
  // The missing slash is still redirected, as for a subtree.
  EXPECT_EQ(router.Resolve("/dir/x", "").kind, Router::Match::Kind::NotFound);
  EXPECT_EQ(router.Resolve("/dir", "").location, "/dir/");
}

TEST(CleanPathTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},         {"a/b", "/a/b"},     {"/a/b/", "/a/b/"},  {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}, {"//a///b", "/a/b"}, {"/..", "/"},       {"/a/%2e%2e", "/a/%2e%2e"},
  };
  // Escapes are not decoded, so "%2e%2e" remains an ordinary segment. A trailing slash survives
  // only if the input ends with one: "/a/b/.." gives "/a", but "/a/b/../" gives "/a/".
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace tarnel::api::http
