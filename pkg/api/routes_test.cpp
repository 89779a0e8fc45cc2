/*
 * Compares the routes a built server registers with a hand-written table of paths and wrappers,
 * then sends requests to see how they behave. The fixture builds a server before each test; the
 * tests read the registered patterns from the router or send requests through Call. The table may
 * hold paths the router lacks, so the pattern test also names the paths that must be present. Rows
 * marked kAuth choose which routes are called without credentials and must answer 401. A new route
 * therefore needs a table row, and a place in one of the lists if its absence should fail.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pkg/api/system/webui.h"
#include "pkg/api/testing/server_test_util.h"

namespace tarnel::api {
namespace {

using testing::Remote;

// Only kAuth changes what a test does: those routes are called without credentials and must
// refuse. The other three values record the wrapper in the table but are not compared with the
// router, so a wrong one among them would not fail a test.
enum Wrapper { kNone, kAuth, kReadonly, kPeer };

// Every route the server answers, with its wrapper. Families whose handlers
// are not built yet are simply absent from the router; what is registered
// must match this table.
const std::vector<std::pair<std::string, Wrapper>>& RouteTable() {
  // Built on the first call and shared by reference afterwards. It is a vector and not a map so
  // that a path entered twice stays visible to the uniqueness test; a map would silently keep just
  // one of the two rows. A few paths contain "{id}", which stands for one path element and has to
  // be filled in before a request is sent.
  static const std::vector<std::pair<std::string, Wrapper>> table = {
      {"/api/v1/health", kNone},
      {"/health", kNone},
      {"/api/v1/system/update", kAuth},
      {"/api/v1/auth/login", kNone},
      {"/api/v1/auth/logout", kAuth},
      {"/api/v1/auth/status", kNone},
      {"/api/v1/auth/setup-password", kNone},
      {"/api/v1/auth/login-audit", kAuth},
      {"/api/v1/auth/totp/status", kAuth},
      {"/api/v1/auth/totp/setup", kAuth},
      {"/api/v1/auth/totp/confirm", kAuth},
      {"/api/v1/auth/totp/disable", kAuth},
      {"/api/v1/auth/revoke-sessions", kAuth},
      {"/api/v1/status", kAuth},
      {"/api/v1/index/health", kAuth},
      {"/api/v1/index/dedup", kAuth},
      {"/api/v1/index/compact", kAuth},
      {"/api/v1/index/fix-first-seen", kAuth},
      {"/api/v1/index/stats", kAuth},
      {"/api/v1/watch/status", kAuth},
      {"/api/v1/snapshots/space-estimate", kAuth},
      {"/api/v1/sources", kAuth},
      {"/api/v1/sources/preview", kAuth},
      {"/api/v1/sources/cleanup-status", kAuth},
      {"/api/v1/sources/", kAuth},
      {"/api/v1/backup/run", kAuth},
      {"/api/v1/backup/preflight", kAuth},
      {"/api/v1/backup/progress", kAuth},
      {"/api/v1/backup/state", kAuth},
      {"/api/v1/backup/cancel", kAuth},
      {"/api/v1/backup/checkpoints", kAuth},
      {"/api/v1/backup/checkpoints/", kAuth},
      {"/api/v1/backup/recover-sessions", kAuth},
      {"/api/v1/snapshots", kAuth},
      {"/api/v1/snapshots/changes", kAuth},
      {"/api/v1/snapshots/", kAuth},
      {"/api/v1/history", kAuth},
      {"/api/v1/history/content", kAuth},
      {"/api/v1/history/download-zip", kAuth},
      {"/api/v1/history/download-file", kAuth},
      {"/api/v1/history/diff", kAuth},
      {"/api/v1/history/restore", kAuth},
      {"/api/v1/search", kAuth},
      {"/api/v1/thumbnail", kAuth},
      {"/api/v1/restore/tasks", kAuth},
      {"/api/v1/restore", kAuth},
      {"/api/v1/restore/", kAuth},
      {"/api/v1/files", kAuth},
      {"/api/v1/repositories", kAuth},
      {"/api/v1/repositories/", kAuth},
      {"/api/v1/drives", kAuth},
      {"/api/v1/volumes/removable", kAuth},
      {"/api/v1/repo/compression-stats", kAuth},
      {"/api/v1/recovery-code/export", kAuth},
      {"/api/v1/recovery-code/import", kAuth},
      {"/api/v1/repo/sources-scan", kAuth},
      {"/api/v1/repo/import", kAuth},
      {"/api/v1/repo/delete-source-data", kAuth},
      {"/api/v1/repo/scan", kAuth},
      {"/api/v1/repo/connect", kAuth},
      {"/api/v1/repo/is-encrypted", kAuth},
      {"/api/v1/repo/unlock", kAuth},
      {"/api/v1/repo/key-protection", kAuth},
      {"/api/v1/repo/migrate-key", kAuth},
      {"/api/v1/repo/change-password", kAuth},
      {"/api/v1/recovery/start", kAuth},
      {"/api/v1/qz/init", kAuth},
      {"/api/v1/qz/backup/run", kAuth},
      {"/api/v1/qz/restore", kAuth},
      {"/api/v1/qz/gc", kAuth},
      {"/api/v1/qz/snapshots", kAuth},
      {"/api/v1/qz/format", kAuth},
      {"/api/v1/qz/retention", kAuth},
      {"/api/v1/recovery/cancel", kAuth},
      {"/api/v1/recovery/progress", kAuth},
      {"/api/v1/cloud/backends", kAuth},
      {"/api/v1/cloud/backends/", kAuth},
      {"/api/v1/cloud/backends/reauth/", kAuth},
      {"/api/v1/cloud/backends/clear-cache/", kAuth},
      {"/api/v1/cloud/test", kAuth},
      {"/api/v1/cloud/oauth2/start", kAuth},
      {"/api/v1/cloud/oauth2/status", kAuth},
      {"/api/v1/cloud/oauth2/callback", kNone},
      {"/api/v1/cloud/oauth2/submit-code", kAuth},
      {"/api/v1/cloud/sources", kAuth},
      {"/api/v1/cloud/trust-host-key", kAuth},
      {"/api/v1/retention/apply", kAuth},
      {"/api/v1/retention/gc", kAuth},
      {"/api/v1/retention/gc/status", kAuth},
      {"/api/v1/retention/gc/directives", kAuth},
      {"/api/v1/retention/verify", kAuth},
      {"/api/v1/retention/cloud-gc", kAuth},
      {"/api/v1/retention/cloud-gc/status", kAuth},
      {"/api/v1/retention/cloud-maintenance", kAuth},
      {"/api/v1/retention/delete-snapshots", kAuth},
      {"/api/v1/retention/remove-source-manifests", kAuth},
      {"/api/v1/retention/reset-safety", kAuth},
      {"/api/v1/database/vacuum", kAuth},
      {"/api/v1/database/integrity-check", kAuth},
      {"/api/v1/databases", kAuth},
      {"/api/v1/databases/check-tool", kAuth},
      {"/api/v1/databases/create", kAuth},
      {"/api/v1/databases/test", kAuth},
      {"/api/v1/databases/list-names", kAuth},
      {"/api/v1/databases/{id}", kAuth},
      {"/api/v1/databases/{id}/update", kAuth},
      {"/api/v1/databases/{id}/delete", kAuth},
      {"/api/v1/databases/{id}/test", kAuth},
      {"/api/v1/databases/{id}/backup", kAuth},
      {"/api/v1/databases/{id}/tasks", kAuth},
      {"/api/v1/maintenance/scheduler/status", kAuth},
      {"/api/v1/oversight/health", kAuth},
      {"/api/v1/oversight/alerts", kAuth},
      {"/api/v1/oversight/alerts/", kAuth},
      {"/api/v1/oversight/cleanup-logs", kAuth},
      {"/api/v1/oversight/delete-audit", kAuth},
      {"/api/v1/oversight/delete-audit/stats", kAuth},
      {"/api/v1/oversight/patrol", kAuth},
      {"/api/v1/oversight/patrol/history", kAuth},
      {"/api/v1/oversight/verify", kAuth},
      {"/api/v1/oversight/repair", kAuth},
      {"/api/v1/settings", kAuth},
      {"/api/v1/settings/api-info", kAuth},
      {"/api/v1/settings/cli-status", kAuth},
      {"/api/v1/settings/install-cli", kAuth},
      {"/api/v1/settings/uninstall-cli", kAuth},
      {"/api/v1/settings/ca-cert", kNone},
      {"/api/v1/settings/ca-trust-status", kAuth},
      {"/api/v1/settings/trust-ca", kAuth},
      {"/api/v1/settings/tls-sans", kAuth},
      {"/api/v1/settings/restart", kAuth},
      {"/api/v1/settings/regenerate-token", kAuth},
      {"/api/v1/settings/webui-password", kAuth},
      {"/api/v1/settings/key-security", kAuth},
      {"/api/v1/settings/key-security/consent", kAuth},
      {"/api/v1/bug-reports", kAuth},
      {"/api/v1/bug-reports/", kAuth},
      {"/api/v1/notify/config", kAuth},
      {"/api/v1/notify/test-email", kAuth},
      {"/api/v1/notify/test-webhook", kAuth},
      {"/api/v1/notify/channels", kAuth},
      {"/api/v1/notify/channels/test", kAuth},
      {"/api/v1/anomalies", kAuth},
      {"/api/v1/anomalies/resolve", kAuth},
      {"/api/v1/drills", kAuth},
      {"/api/v1/drills/run", kAuth},
      {"/api/v1/emergency-kit/export", kAuth},
      {"/api/v1/reliability", kAuth},
      {"/api/v1/keys/export", kAuth},
      {"/api/v1/keys/import", kAuth},
      {"/api/v1/integrations/ai/sync", kAuth},
      {"/api/v1/integrations/ai/status", kAuth},
      {"/api/v1/integrations/ai/diagnostics", kAuth},
      {"/api/v1/integrations/ai/skill-templates", kAuth},
      {"/api/v1/ai/generate-note", kAuth},
      {"/api/v1/ai/diagnose", kAuth},
      {"/api/v1/ai/repair", kAuth},
      {"/api/v1/ai/skill", kAuth},
      {"/api/v1/mount/", kAuth},
      {"/api/v1/fs/browse", kAuth},
      {"/api/v1/fs/mkdir", kAuth},
      {"/api/v1/sync/jobs", kAuth},
      {"/api/v1/pending-syncs/", kAuth},
      {"/api/v1/pending-syncs", kAuth},
      {"/api/v1/logs", kAuth},
      {"/api/v1/logs/stats", kAuth},
      {"/api/v1/logs/raw", kAuth},
      {"/api/v1/sessions", kAuth},
      {"/api/v1/sessions/stats", kAuth},
      {"/api/v1/sessions/", kAuth},
      {"/api/v1/plugins", kAuth},
      {"/api/v1/plugins/detect", kAuth},
      {"/api/v1/plugins/create-source", kAuth},
      {"/api/v1/plugins/enable", kAuth},
      {"/api/v1/plugins/disable", kAuth},
      {"/api/v1/plugins/config", kAuth},
      {"/api/v1/plugins/dependencies", kAuth},
      {"/api/v1/plugins/reload", kAuth},
      {"/api/v1/plugins/restore", kAuth},
      {"/api/v1/plugins/snapshots", kAuth},
      {"/api/v1/staging/push", kAuth},
      {"/api/v1/staging/push-ai", kAuth},
      {"/api/v1/staging/session", kAuth},
      {"/api/v1/notion/config", kAuth},
      {"/api/v1/notion/accounts", kAuth},
      {"/api/v1/notion/sync", kAuth},
      {"/api/v1/notion/test", kAuth},
      {"/api/v1/notion/auto-setup", kAuth},
      {"/api/v1/notion/delete", kAuth},
      {"/api/v1/notion/re-render", kAuth},
      {"/api/v1/notion/pages", kAuth},
      {"/api/v1/notion/page/", kAuth},
      {"/api/v1/notion/page-versions", kAuth},
      {"/api/v1/notion/export", kAuth},
      {"/api/v1/notion/snapshots", kAuth},
      {"/api/v1/notion/attachment", kAuth},
      {"/api/v1/notion/mount", kAuth},
      {"/api/v1/notion/unmount", kAuth},
      {"/api/v1/notion/mount-list", kAuth},
      {"/api/v1/pins", kAuth},
      {"/api/v1/pins/create", kAuth},
      {"/api/v1/pins/delete", kAuth},
      {"/api/v1/notes", kAuth},
      {"/api/v1/notes/cleanup-orphaned", kAuth},
      {"/api/v1/notes/sync", kAuth},
      {"/api/v1/team/invite", kAuth},
      {"/api/v1/team/join", kAuth},
      {"/api/v1/team/invite-info", kAuth},
      {"/api/v1/cross-repo/backup", kAuth},
      {"/api/v1/cross-repo/alerts", kAuth},
      {"/api/v1/cross-repo/alerts/clear", kAuth},
      {"/api/v1/cross-repo/recover", kAuth},
      {"/api/v1/cross-repo/replicate", kAuth},
      {"/api/v1/cross-repo/classify-path", kAuth},
      {"/api/v1/cross-repo/vault-snapshot", kAuth},
      {"/api/v1/cross-repo/config-snapshot", kAuth},
      {"/api/v1/cross-repo/config-restore", kAuth},
      {"/api/v1/cross-repo/verify-alerts", kAuth},
      {"/api/v1/cross-repo/ransomware-lock", kAuth},
      {"/api/v1/webdav/session", kAuth},
      {"/webdav/", kNone},
      {"/peer/pair", kReadonly},
      {"/peer/repair", kReadonly},
      {"/peer/ping", kPeer},
      {"/peer/repos", kPeer},
      {"/peer/sync/", kPeer},
      {"/peer/blob/", kPeer},
      {"/peer/object", kPeer},
      {"/peer/list", kPeer},
      {"/api/v1/peers", kAuth},
      {"/api/v1/peers/invite", kAuth},
      {"/api/v1/peers/pair", kAuth},
      {"/api/v1/peers/", kAuth},
      {"/api/v1/peer/discover", kAuth},
      {"/api/v1/peer-repos", kAuth},
      {"/api/v1/peer-repos/", kAuth},
  };
  return table;
}

// GoogleTest makes a fresh fixture for each test, so each one gets its own server and router and
// no test depends on requests sent by another.
class RouteTableTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    // Takes the web interface away before the server is built. The last test relies on this when
    // it expects "/" to answer with kNoWebUIPage, whatever interface the test program might
    // otherwise carry.
    setWebUIForTest(nullptr);
    Build();
  }
};

// Guards the table itself, without looking at the router. The other tests turn the table into a
// map, where a second row for a path would vanish along with its wrapper, so duplicates have to be
// caught here.
TEST_F(RouteTableTest, TableHas236UniqueRoutes) {
  std::set<std::string> seen;
  // insert reports false in second when the path was there already. EXPECT lets the loop go on, so
  // one run names all repeated paths.
  for (const auto& [p, w] : RouteTable()) EXPECT_TRUE(seen.insert(p).second) << p;
  // The number has to change together with the table. It catches a row that was lost or added by
  // accident, which the uniqueness check alone would let through.
  EXPECT_EQ(seen.size(), 236u);
}

// Works in two directions with different strictness. Whatever is registered must have a row in the
// table, but a row without a registered route passes; presence is demanded only for the paths
// named in the lists below.
TEST_F(RouteTableTest, RegisteredPatternsMatchTheTable) {
  std::map<std::string, Wrapper> table(RouteTable().begin(), RouteTable().end());
  auto patterns = router->Patterns();
  // This has to stop the test, because back() on an empty vector in the next check is undefined
  // behaviour.
  ASSERT_FALSE(patterns.empty());
  // registerRoutes adds the web interface after all other families, and "/" is expected at the end
  // of the patterns. A family registered after it would break this check.
  EXPECT_EQ(patterns.back(), "/");
  std::set<std::string> seen;
  // The bound i + 1 leaves out the last pattern, "/", which has no row in the table. It also
  // avoids size() - 1, which would wrap around for an empty list.
  for (size_t i = 0; i + 1 < patterns.size(); ++i) {
    // Collects the registered paths for the lists below and reports a pattern that the router
    // returns twice.
    EXPECT_TRUE(seen.insert(patterns[i]).second) << "twice: " << patterns[i];
    // A failure here usually means that a route was added or renamed without its table row.
    EXPECT_TRUE(table.count(patterns[i])) << "not in the route table: " << patterns[i];
  }
  // The first list covers login and logout, folder browsing, source preview, sessions, and the
  // reading of snapshots and history. A path left out here could disappear from the server without
  // failing this test, since the loop above looks only at what is registered.
  for (const char* p : {"/api/v1/auth/login",
                        "/api/v1/auth/logout",
                        "/api/v1/auth/status",
                        "/api/v1/auth/setup-password",
                        "/api/v1/auth/login-audit",
                        "/api/v1/auth/revoke-sessions",
                        "/api/v1/fs/browse",
                        "/api/v1/fs/mkdir",
                        "/api/v1/sources/preview",
                        "/api/v1/sessions",
                        "/api/v1/sessions/stats",
                        "/api/v1/sessions/",
                        "/api/v1/snapshots",
                        "/api/v1/snapshots/changes",
                        "/api/v1/snapshots/",
                        "/api/v1/history",
                        "/api/v1/history/content",
                        "/api/v1/history/diff",
                        "/api/v1/history/restore",
                        "/api/v1/search",
                        "/api/v1/files"}) {
    // Reported with EXPECT and the path, so that a family whose registration is missing shows all
    // its lost routes in one run.
    EXPECT_TRUE(seen.count(p)) << "missing: " << p;
  }
  // The download family.
  for (const char* p : {"/api/v1/history/download-file", "/api/v1/history/download-zip", "/api/v1/thumbnail"}) {
    // The thumbnail route lies outside the history paths but comes with the same family, so losing
    // that registration would report all three together.
    EXPECT_TRUE(seen.count(p)) << "missing: " << p;
  }
  // The source, backup and removable-volume families.
  for (const char* p : {"/api/v1/sources", "/api/v1/sources/cleanup-status", "/api/v1/sources/", "/api/v1/backup/run",
                        "/api/v1/backup/preflight", "/api/v1/backup/progress", "/api/v1/backup/state",
                        "/api/v1/backup/cancel", "/api/v1/backup/checkpoints", "/api/v1/backup/checkpoints/",
                        "/api/v1/backup/recover-sessions", "/api/v1/volumes/removable"}) {
    // A path with and without the trailing slash are two patterns, and both are asked for. Without
    // its own "/api/v1/sources" row, a request for the list would be redirected to
    // "/api/v1/sources/" and end up at the handler for single sources.
    EXPECT_TRUE(seen.count(p)) << "missing: " << p;
  }
  // The staging push, restore and repositories families.
  for (const char* p : {"/api/v1/staging/push", "/api/v1/staging/push-ai", "/api/v1/staging/session",
                        "/api/v1/restore/tasks", "/api/v1/restore", "/api/v1/restore/", "/api/v1/repositories",
                        "/api/v1/repositories/", "/api/v1/drives", "/api/v1/repo/compression-stats"}) {
    // Drives and compression statistics are listed on their own because the subtree
    // "/api/v1/repositories/" does not cover them. If their rows went missing, requests would fall
    // through to the web interface's "/" route.
    EXPECT_TRUE(seen.count(p)) << "missing: " << p;
  }
  // The recovery, repository import and engine families.
  for (const char* p : {"/api/v1/recovery-code/export",
                        "/api/v1/recovery-code/import",
                        "/api/v1/repo/scan",
                        "/api/v1/repo/connect",
                        "/api/v1/repo/is-encrypted",
                        "/api/v1/repo/unlock",
                        "/api/v1/repo/key-protection",
                        "/api/v1/repo/migrate-key",
                        "/api/v1/repo/change-password",
                        "/api/v1/recovery/start",
                        "/api/v1/recovery/cancel",
                        "/api/v1/recovery/progress",
                        "/api/v1/repo/sources-scan",
                        "/api/v1/repo/import",
                        "/api/v1/repo/delete-source-data",
                        "/api/v1/qz/init",
                        "/api/v1/qz/backup/run",
                        "/api/v1/qz/restore",
                        "/api/v1/qz/gc",
                        "/api/v1/qz/snapshots",
                        "/api/v1/qz/format",
                        "/api/v1/qz/retention"}) {
    // The table has no subtree pattern for "/api/v1/repo/", "/api/v1/recovery/" or "/api/v1/qz/",
    // so none of these routes has a broader one to stand in for it and each must be registered by
    // its full path.
    EXPECT_TRUE(seen.count(p)) << "missing: " << p;
  }
  // The maintenance families: pending syncs, retention, pins and notes,
  // cross-repository protection, oversight.
  for (const char* p : {"/api/v1/pending-syncs/",
                        "/api/v1/pending-syncs",
                        "/api/v1/retention/apply",
                        "/api/v1/retention/gc",
                        "/api/v1/retention/gc/status",
                        "/api/v1/retention/gc/directives",
                        "/api/v1/retention/verify",
                        "/api/v1/retention/cloud-gc",
                        "/api/v1/retention/cloud-gc/status",
                        "/api/v1/retention/cloud-maintenance",
                        "/api/v1/retention/delete-snapshots",
                        "/api/v1/retention/remove-source-manifests",
                        "/api/v1/retention/reset-safety",
                        "/api/v1/oversight/health",
                        "/api/v1/oversight/alerts",
                        "/api/v1/oversight/alerts/",
                        "/api/v1/oversight/cleanup-logs",
                        "/api/v1/oversight/delete-audit",
                        "/api/v1/oversight/delete-audit/stats",
                        "/api/v1/oversight/patrol",
                        "/api/v1/oversight/patrol/history",
                        "/api/v1/oversight/verify",
                        "/api/v1/oversight/repair",
                        "/api/v1/pins",
                        "/api/v1/pins/create",
                        "/api/v1/pins/delete",
                        "/api/v1/notes",
                        "/api/v1/notes/cleanup-orphaned",
                        "/api/v1/notes/sync",
                        "/api/v1/cross-repo/backup",
                        "/api/v1/cross-repo/alerts",
                        "/api/v1/cross-repo/alerts/clear",
                        "/api/v1/cross-repo/recover",
                        "/api/v1/cross-repo/replicate",
                        "/api/v1/cross-repo/classify-path",
                        "/api/v1/cross-repo/vault-snapshot",
                        "/api/v1/cross-repo/config-snapshot",
                        "/api/v1/cross-repo/config-restore",
                        "/api/v1/cross-repo/verify-alerts",
                        "/api/v1/cross-repo/ransomware-lock"}) {
    // A pattern without a trailing slash matches just its own path, so "/api/v1/retention/gc" does
    // not take requests for "/api/v1/retention/gc/status"; each of the two needs its own row. The
    // alerts of oversight and the pending syncs have a subtree pattern in addition to the plain
    // one.
    EXPECT_TRUE(seen.count(p)) << "missing: " << p;
  }
  // The administration families: cloud backends and OAuth2, feedback,
  // notification settings, team invites.
  for (const char* p : {"/api/v1/cloud/backends",
                        "/api/v1/cloud/backends/",
                        "/api/v1/cloud/backends/reauth/",
                        "/api/v1/cloud/backends/clear-cache/",
                        "/api/v1/cloud/test",
                        "/api/v1/cloud/oauth2/start",
                        "/api/v1/cloud/oauth2/status",
                        "/api/v1/cloud/oauth2/callback",
                        "/api/v1/cloud/oauth2/submit-code",
                        "/api/v1/cloud/sources",
                        "/api/v1/cloud/trust-host-key",
                        "/api/v1/bug-reports",
                        "/api/v1/bug-reports/",
                        "/api/v1/notify/config",
                        "/api/v1/notify/test-email",
                        "/api/v1/notify/test-webhook",
                        "/api/v1/notify/channels",
                        "/api/v1/notify/channels/test",
                        "/api/v1/team/invite",
                        "/api/v1/team/join",
                        "/api/v1/team/invite-info"}) {
    // The reauth and clear-cache paths lie inside the subtree "/api/v1/cloud/backends/". If one of
    // them were not registered, its requests would not end in a 404 from the web interface but
    // land in the general backend handler, with "reauth" or "clear-cache" where that route's own
    // path remainder is expected. Checking the pattern itself shows the loss directly.
    EXPECT_TRUE(seen.count(p)) << "missing: " << p;
  }
  // The peer families: the wire API of pairing, repair, ping and the
  // repository list, and the management API.
  for (const char* p :
       {"/peer/pair", "/peer/repair", "/peer/ping", "/peer/repos", "/api/v1/peers", "/api/v1/peers/invite",
        "/api/v1/peers/pair", "/api/v1/peers/", "/api/v1/peer/discover", "/api/v1/peer-repos", "/api/v1/peer-repos/"}) {
    // The table's rows for peer sync, blob, object and list are not asked for here. When they are
    // registered they must still match the table.
    EXPECT_TRUE(seen.count(p)) << "missing: " << p;
  }
  // The database row of the retention table belongs to another family.
  EXPECT_FALSE(seen.count("/api/v1/database/vacuum"));
}

// Walks over the registered patterns and not over the table, so a row whose route is not
// registered is skipped and not reported as a missing 401. The table supplies the wrapper that
// each pattern is expected to have.
TEST_F(RouteTableTest, RoutesBehindWithAuthRefuseAnonymousRemoteCallers) {
  std::map<std::string, Wrapper> table(RouteTable().begin(), RouteTable().end());
  for (const auto& p : router->Patterns()) {
    auto it = table.find(p);
    // The end check comes first because "/" has no row, and reading second through the end
    // iterator would be undefined. Routes with another wrapper are skipped as well, since a plain
    // refusal is not what they promise.
    if (it == table.end() || it->second != kAuth) continue;
    std::string path = p;
    size_t brace = path.find("{id}");
    // Puts a sample number in place of the four characters "{id}", so
    // "/api/v1/databases/{id}/update" is requested as "/api/v1/databases/7/update". One
    // replacement is enough, as no table row has a second placeholder. Other paths, subtree
    // patterns included, are requested exactly as registered.
    if (brace != std::string::npos) path.replace(brace, 4, "7");
    // GET is used even for routes that take only POST. A handler that starts with postJSONBody
    // would answer this with 405, so getting 401 shows that the login check came before the
    // handler.
    auto r = Remote("GET", path, "", "198.51.100.77");
    auto a = Call(r);
    EXPECT_EQ(a.status, 401) << p;
    // The error code is compared as well as the status, so a 401 that carries some other code does
    // not pass.
    EXPECT_EQ(testing::ErrorCode(a), "unauthorized") << p;
  }
  // Open routes answer without credentials.
  auto status = Remote("GET", "/api/v1/auth/status");
  // The counterpart to the loop: a server that answered 401 to everything would pass the checks
  // above, but not this one.
  EXPECT_EQ(Call(status).status, 200);
}

// Covers requests that no API route takes, and the redirects the router sends on its own. The
// order of registration matters to the first part: "/" must receive only what is left over.
TEST_F(RouteTableTest, UnknownPathsFallToTheWebInterface) {
  struct Case {
    std::string path;
    int status;
    std::string contentType;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/api/v1/no-such-thing", 404, "application/json; charset=utf-8"},  // an API client reads JSON
      {"/settings", 404, "text/plain; charset=utf-8"},
  };
  // An unknown path is a 404 in both cases, but its format depends on the path: under "/api/" the
  // answer is JSON, elsewhere plain text. The root path itself still answers 200 with a page.
  for (const auto& c : cases) {
    auto r = Remote("GET", c.path);
    auto a = Call(r);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.header.Get("Content-Type"), c.contentType) << c.path;
  }
  auto root = Remote("GET", "/");
  // The body is the placeholder page because SetUp removed the web interface; with one installed,
  // this comparison would fail.
  EXPECT_EQ(Call(root).body, kNoWebUIPage);
  // A subtree pattern's bare path is sent to the pattern.
  auto bare = Remote("GET", "/webdav?x=1");
  auto b = Call(bare);
  // Only the pattern "/webdav/" is registered, so the bare "/webdav" is answered with a permanent
  // redirect and not with a 404. The query has to survive the added slash: "/webdav?x=1" becomes
  // "/webdav/?x=1".
  EXPECT_EQ(b.status, 301);
  EXPECT_EQ(b.header.Get("Location"), "/webdav/?x=1");
  // Unclean paths are redirected before anything else.
  auto unclean = Remote("GET", "/api/v1/auth/../auth/status");
  auto a = Call(unclean);
  // The ".." cancels the first "auth", which leaves "/api/v1/auth/status". That is an open route
  // that would answer 200, so the 301 shows that the router does not quietly serve the cleaned
  // path but sends the client to it.
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.header.Get("Location"), "/api/v1/auth/status");
}

}  // namespace
}  // namespace tarnel::api
