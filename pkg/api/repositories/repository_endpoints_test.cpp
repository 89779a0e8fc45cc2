// The repositories routes over the real repository service, its SQL stores
// and the in-memory cloud backend: adding each kind, one repository named
// by its percent-encoded path, renaming and removing, the compression
// figures and the drives.
#include "pkg/api/repositories/repository_endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/services/repository/testing/repository_service_fixture.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::Answer;
using testing::ErrorCode;

// Every byte but letters and digits percent-encoded, as a client sends a
// path in one URL segment or query value.
std::string encoded(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned so that one above 0x7F formats as two hex digits rather than
  // as a negative int. "/srv/r" becomes "%2Fsrv%2Fr".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += base::Format("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// Runs the routes against the service from env and counts the hook calls. Registering the routes
// copies the service and both hooks out of the container, so Extend has to set them on ctr before
// that happens.
class RepositoryRoutesTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  void Extend() override {
    ctr->RepositoryService = env.svc;
    ctr->OnConfigChange = [this] { ++configChanges; };
    ctr->OnSourceChange = [this] { ++sourceChanges; };
  }
  Answer Create(const Json& body) { return Call(Authed("POST", "/api/v1/repositories", body.dump())); }
  // The route of one repository, its path as one encoded segment.
  std::string One(const std::string& path) { return "/api/v1/repositories/" + encoded(path); }
  Answer List() { return Call(Authed("GET", "/api/v1/repositories")); }

  services::testing::RepoServiceEnv env;
  // Counts add up over a whole test, so an expected value includes each earlier successful change
  // unless the test resets it.
  int configChanges = 0;
  int sourceChanges = 0;
};

TEST_F(RepositoryRoutesTest, CreateLocalRepositories) {
  const std::string folder = env.Folder("plain");
  // encrypt defaults to true, and no password was given.
  auto refused = Create({{"path", folder}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json["error"]["message"],
            "encryption requested but no password provided; a password is required for encrypted repositories");
  // The refusal comes before anything is written: the folder has no backup directory yet.
  EXPECT_FALSE(fs::exists(fs::path(folder) / ".tarnel-backup"));

  // With encryption turned off, the same folder is accepted without a password, which also shows
  // that the refused attempt registered nothing.
  auto a = Create({{"path", folder}, {"encrypt", false}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.json["path"], folder);
  EXPECT_EQ(a.json["type"], "local");
  EXPECT_EQ(a.json["format"], "ombrel");
  EXPECT_EQ(a.json["encrypted"], false);
  // No name was posted, so no rename ran and the key is missing rather than empty.
  EXPECT_FALSE(a.json.contains("display_name"));
  EXPECT_FALSE(a.json.contains("auto_excluded_sources"));
  EXPECT_TRUE(fs::is_directory(fs::path(folder) / ".tarnel-backup"));
  // One call for two requests: the refused one returned before the hook.
  EXPECT_EQ(configChanges, 1);

  // The same path again is refused, naming the record, and renames nothing.
  auto again = Create({{"path", folder}, {"name", "Main"}});
  ASSERT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(ErrorCode(again), "repository_exists");
  EXPECT_EQ(again.json["error"]["message"],
            base::Format("repository already registered: %s (id %d)", folder, a.json["id"].get<int64_t>()));
  // The failed add returns before the naming step, so "Main" never reaches the existing record.
  EXPECT_FALSE(env.svc->GetByPath(env.ctx, folder)->DisplayName.size());

  auto encrypted = Create({{"path", env.Folder("sealed")}, {"password", "correct horse"}});
  ASSERT_EQ(encrypted.status, 201) << encrypted.body;
  EXPECT_EQ(encrypted.json["encrypted"], true);

  auto list = List();
  ASSERT_EQ(list.status, 200);
  // Four requests leave two records, since the refused and the repeated one added none.
  ASSERT_EQ(list.json.size(), 2u) << list.body;
  // Both keys are at hand: the plain one needs none, the sealed one was
  // just made with its password.
  for (const auto& repo : list.json) EXPECT_EQ(repo.value("locked", true), false) << repo.dump();
  // Nothing follows the prefix here, so the by-path handler passes the request on to the list.
  EXPECT_EQ(Call(Authed("GET", "/api/v1/repositories/")).json, list.json) << "the bare subtree path lists";
}

TEST_F(RepositoryRoutesTest, ANewRepositoryInsideASourceReportsTheSourceThatNowExcludesIt) {
  source::Source docs;
  docs.Name = "docs";
  docs.Path = env.Folder("home/docs");
  // The source has to exist before the repository is added, because the answer to the add reports
  // the sources that exclude it. The ID this call sets in docs is compared below.
  ASSERT_TRUE(env.sources->Create(env.ctx, &docs).ok());
  auto inside = Create({{"path", env.Folder("home/docs/Backups/Repo")}, {"encrypt", false}});
  ASSERT_EQ(inside.status, 201) << inside.body;
  ASSERT_TRUE(inside.json.contains("auto_excluded_sources")) << inside.body;
  // excluded_path is relative to the source: the repository at home/docs/Backups/Repo within
  // home/docs gives "Backups/Repo".
  EXPECT_EQ(inside.json["auto_excluded_sources"], Json::array({Json{{"source_id", docs.ID},
                                                                    {"source_name", "docs"},
                                                                    {"source_path", docs.Path},
                                                                    {"excluded_path", "Backups/Repo"}}}));
  auto outside = Create({{"path", env.Folder("elsewhere")}, {"encrypt", false}});
  ASSERT_EQ(outside.status, 201) << outside.body;
  // With no source around the folder the key is absent, not an empty array.
  EXPECT_FALSE(outside.json.contains("auto_excluded_sources"));
}

TEST_F(RepositoryRoutesTest, CloudAndPeerRequestsChooseTheirKind) {
  const int64_t backend = env.AddBackend("webdav", "dav");
  auto cloud = Create({{"backend_id", backend}, {"base_path", "team/"}, {"encrypt", false}, {"name", "Offsite"}});
  ASSERT_EQ(cloud.status, 201) << cloud.body;
  // The path is built from the backend id and base_path, with the trailing slash of "team/"
  // dropped.
  EXPECT_EQ(cloud.json["path"], "cloud://" + std::to_string(backend) + "/team");
  EXPECT_EQ(cloud.json["type"], "webdav");
  // The name travels through the rename and the reload that follow the add, so this also checks
  // that the answer holds the reloaded record.
  EXPECT_EQ(cloud.json["display_name"], "Offsite");
  EXPECT_EQ(cloud.json["cloud_config"]["backend_id"], backend);
  EXPECT_FALSE(cloud.json.contains("auto_excluded_sources"));

  // A present backend_id selects the cloud kind, 0 included; no backend 0.
  auto zero = Create({{"backend_id", 0}, {"path", env.Folder("ignored")}, {"encrypt", false}});
  // The valid local folder in path does not rescue the request, since the presence of backend_id
  // alone picks the branch.
  EXPECT_EQ(zero.status, 400) << zero.body;
  EXPECT_EQ(zero.json["error"]["message"], "cloud backend not found: 0");

  auto peer = Create({{"path", "peer://3/7"}, {"name", "Lab"}, {"encrypt", false}});
  ASSERT_EQ(peer.status, 201) << peer.body;
  EXPECT_EQ(peer.json["type"], "peer");
  EXPECT_EQ(peer.json["display_name"], "Lab");
  // The scheme is matched in its case: this is a relative local path.
  auto upper = Create({{"path", "PEER://3/8"}, {"encrypt", false}});
  // Not taken for a peer path, it falls through to the local branch, which refuses it for not
  // being absolute.
  EXPECT_EQ(upper.status, 400) << upper.body;
  EXPECT_EQ(upper.json["error"]["message"], "repository path must be an absolute path: \"PEER://3/8\"");

  auto list = List();
  // Only the cloud and the peer repository are registered; the two refused requests left no
  // record.
  ASSERT_EQ(list.json.size(), 2u) << list.body;
}

// The first four bodies fail in parsing or decoding, the last two decode but name no target. A
// null backend_id counts as absent, so a name beside it is not enough.
TEST_F(RepositoryRoutesTest, CreateRefusals) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "Invalid JSON body"},
      {"[]", "Invalid JSON body"},
      {R"({"path":"/x","encrypt":"no"})", "Invalid JSON body"},
      {R"({"backend_id":"1"})", "Invalid JSON body"},
      {"{}", "path or backend_id is required"},
      {R"({"backend_id":null,"name":"x"})", "path or backend_id is required"},
  };
  for (const auto& c : cases) {
    auto a = Call(Authed("POST", "/api/v1/repositories", c.body));
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.json["error"]["message"], c.message) << c.body;
  }
  // These methods are valid on a single repository but not on the collection.
  for (const char* method : {"PUT", "DELETE"}) {
    auto a = Call(Authed(method, "/api/v1/repositories", "{}"));
    EXPECT_EQ(a.status, 405) << method;
    EXPECT_EQ(a.json["error"]["message"], "Method not allowed") << method;
  }
  // None of the refusals may run the configuration hook.
  EXPECT_EQ(configChanges, 0);
}

TEST_F(RepositoryRoutesTest, OneRepositoryByItsEncodedPath) {
  const std::string folder = env.Folder("srv/r");
  ASSERT_EQ(Create({{"path", folder}, {"encrypt", false}}).status, 201);
  // Drops the call made by the creation, so the counts below cover only the renames and the
  // removal.
  configChanges = 0;

  auto got = Call(Authed("GET", One(folder)));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["path"], folder);

  auto unknown = Call(Authed("GET", One(env.Folder("not-registered"))));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ErrorCode(unknown), "repo_not_found");
  EXPECT_EQ(unknown.json["error"]["message"], "Repository not found");

  // Unencoded, the path's own "/" doubles the separator: the router sends
  // the client to the cleaned path, which names no repository.
  auto raw = Call(Authed("GET", "/api/v1/repositories/" + folder));
  EXPECT_EQ(raw.status, 301);

  auto renamed = Call(Authed("PATCH", One(folder), R"({"name":"Archive"})"));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json["display_name"], "Archive");
  auto unchanged = Call(Authed("PUT", One(folder), R"({"name":""})"));
  // The empty name is accepted and leaves "Archive" in place.
  ASSERT_EQ(unchanged.status, 200) << unchanged.body;
  EXPECT_EQ(unchanged.json["display_name"], "Archive");
  // One call for each PATCH and PUT, the one with the empty name included.
  EXPECT_EQ(configChanges, 2);
  auto badBody = Call(Authed("PATCH", One(folder), "{"));
  // A body that does not parse returns before the hook, so the count is still 2 when the removal
  // brings it to 3.
  EXPECT_EQ(badBody.status, 400);
  EXPECT_EQ(badBody.json["error"]["message"], "Invalid JSON body");
  auto post = Call(Authed("POST", One(folder), "{}"));
  // POST belongs to the collection route; here it is refused before the record is looked up.
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.json["error"]["message"], "Method not allowed");

  auto removed = Call(Authed("DELETE", One(folder)));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json, (Json{{"deleted", true}}));
  EXPECT_EQ(configChanges, 3);
  // The renames did not run the source hook; only the removal did.
  EXPECT_EQ(sourceChanges, 1);
  EXPECT_EQ(Call(Authed("GET", One(folder))).status, 404);
  EXPECT_TRUE(fs::is_directory(fs::path(folder) / ".tarnel-backup")) << "no repository data is deleted";
  EXPECT_EQ(List().json, Json::array());
}

TEST_F(RepositoryRoutesTest, CompressionFiguresAndDrives) {
  const std::string repo = env.Folder("stats");
  // Three references to two blobs: h1 appears twice, with sizes 80 and 60. The size is also stored
  // as snapshot_time, so the two h1 rows have different times.
  for (auto [hash, size] : std::vector<std::pair<std::string, int64_t>>{{"h1", 80}, {"h2", 10}, {"h1", 60}}) {
    ASSERT_TRUE(env.t.db
                    ->Exec(env.ctx,
                           "INSERT INTO snapshot_blob_refs (source_id, snapshot_time, repo_path, blob_hash, blob_size) "
                           "VALUES (1, ?, ?, ?, ?)",
                           {size, repo, hash, size})
                    .ok());
  }
  // The repository's own files: what it takes on disk.
  std::filesystem::create_directories(repo + "/.tarnel-backup");
  // Seven bytes, the figure expected as stored_bytes below. The temporary stream closes at the end
  // of the statement, so the bytes are in the file before the request.
  std::ofstream(repo + "/.tarnel-backup/repo.key", std::ios::binary) << "seven b";
  auto missing = Call(Authed("GET", "/api/v1/repo/compression-stats"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json["error"]["message"], "repo_path is required");
  // Any method is answered alike.
  auto stats = Call(Authed("POST", "/api/v1/repo/compression-stats?repo_path=" + encoded(repo), "{}"));
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(stats.json["total_blobs"], 2);
  // h1 counts once, at 80, and h2 adds 10, which gives 90; adding up all three rows would give
  // 150.
  EXPECT_EQ(stats.json["total_raw_bytes"], 90);
  EXPECT_EQ(stats.json["total_compressed_bytes"], 0) << "compressed sizes are known for cloud repositories only";
  EXPECT_EQ(stats.json["stored_bytes"], 7);

  auto drives = Call(Authed("GET", "/api/v1/drives"));
  EXPECT_EQ(drives.status, 200);
  // Compares the raw body, so an empty list must be written as an array and not as null.
  EXPECT_EQ(drives.body, "[]\n");
  auto post = Call(Authed("POST", "/api/v1/drives", "{}"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.json["error"]["message"], "Only GET is supported");
}

// Leaves Extend alone, so no repository service is put into the container and the handlers run
// without one.
class RepositoryRoutesWithoutServiceTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
};

TEST_F(RepositoryRoutesWithoutServiceTest, AnswerServiceUnavailableButDrivesAreEmpty) {
  // Each target passes the checks that come before the service check: GET is allowed on all three,
  // and the last one carries a repo_path, without which it would answer 400.
  for (std::string target :
       {"/api/v1/repositories", "/api/v1/repositories/%2Fsrv%2Fr", "/api/v1/repo/compression-stats?repo_path=/x"}) {
    auto a = Call(Authed("GET", target));
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(ErrorCode(a), "service_unavailable") << target;
  }
  auto drives = Call(Authed("GET", "/api/v1/drives"));
  EXPECT_EQ(drives.status, 200);
  EXPECT_EQ(drives.json, Json::array());
}

}  // namespace
}  // namespace tarnel::api
