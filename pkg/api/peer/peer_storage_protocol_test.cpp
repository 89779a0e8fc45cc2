// The peer storage protocol through the server's whole chain (route table,
// TLS-only guard, peer-token check, handlers) onto the real receiving
// service over SQLite and a real folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "ombrel-core/simple/layout.h"
#include "pkg/api/testing/server_test_util.h"
#include "pkg/base/bytes.h"
#include "pkg/infra/peer/service.h"
#include "pkg/infra/sqlite/peer_repos.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
using testing::ErrorCode;
using testing::ErrorMessage;

// Sends requests through the built server to a real receiving service and checks status, error
// code, message and stored files. SetUp creates two peers with their own tokens and offers one
// repository; Peer sends a request as one of them, and Begin opens a session whose token the tests
// put into upload paths. The first peer to begin a session becomes the repository's owner, which
// the tests with a second peer rely on. Within a test the requests build on each other, so their
// order matters.
class PeerStorageProtocol : public testing::ServerFixture {
 protected:
  void SetUp() override {
    Build(true);
    auto& db = ctr->DB;
    // The same store creates the peers here and is handed to the service below, so both work on
    // the same records.
    auto peers = sqlite::NewPeerRepoSQLite(db, [] { return base::SecretBytes(base::Bytes(32, 0x5a)); });
    for (auto [dev, tok] : {std::pair{"dev-a", "token-a"}, std::pair{"dev-b", "token-b"}}) {
      peer::Peer p;
      p.DeviceID = dev;
      p.Name = dev;
      p.OurToken = tok;
      ASSERT_TRUE(peers->Create(base::Context::Background(), &p).ok());
    }
    svc = peerinfra::NewService(sqlite::NewPeerDeviceStore(db), peers, sqlite::NewReceiveRepoSQLite(db),
                                sqlite::NewSyncSessionSQLite(db), sqlite::NewInviteCodeSQLite(db),
                                (dir->path() / "data").string());
    // Both slots get the one service, so whichever of them a handler asks, it reaches the
    // repository offered below.
    ctr->PeerService.Set(svc);
    ctr->PeerServer.Set(svc);
    folder = (dir->path() / "offered").string();
    auto r = svc->AddReceiveRepo(base::Context::Background(), folder, "offered");
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Kept as text because the tests paste it into URLs and JSON bodies.
    repo = std::to_string(r->ID);
  }

  // Sends one request as the peer the token belongs to, peer a by default. It is marked as TLS
  // because the guard in front of these routes refuses anything else. An empty token leaves the
  // Authorization header out altogether, which tests the missing-token answer.
  testing::Answer Peer(const std::string& method, const std::string& target, const std::string& body = "",
                       const std::string& token = "token-a") {
    auto r = testing::Remote(method, target, body, "198.51.100.4");
    r.tls = true;
    if (!token.empty()) r.header.Set("Authorization", "Bearer " + token);
    return Call(r);
  }
  std::string Begin(const std::string& token = "token-a") {
    auto a = Peer("POST", "/peer/sync/begin", "{\"repo_id\":" + repo + "}", token);
    // EXPECT and not ASSERT, since gtest's ASSERT works only in functions that return void. After
    // a refusal the token is empty, which callers can check.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json.value("session_token", "");
  }
  // Pairs a text with the key made from its SHA-256, so uploading the two together passes the
  // content check.
  static std::pair<std::string, std::string> Blob(const std::string& text) {
    return {ombrel::simple::BlobKey(base::Sha256Hex(text)), text};
  }

  std::shared_ptr<peerinfra::Service> svc;
  // folder is where the repository lies on disk; a stored blob is the file at folder + "/" + key.
  std::string folder, repo;
};

// Runs the table in one session, then reads back what its rows stored. The rows depend on their
// order: "config again" fails because "config" has already stored that key, and the reads and
// listings after the loop need the "upload" and "config" rows.
TEST_F(PeerStorageProtocol, WireTable) {
  const std::string s = Begin();
  // The made-up tokens in the table have 64 characters as well, so they fail for being unknown and
  // not for their shape.
  ASSERT_EQ(s.size(), 64u);
  const auto [key, data] = Blob("blob on the wire");
  // This content is never stored under its key: the "wrong content" row sends other bytes there
  // and is refused, so the key can stand for a missing blob later.
  const auto [missing, missingData] = Blob("never sent");
  const std::string blobURL = "/peer/blob/" + key + "?repo_id=" + repo;
  // An empty code marks a row that should succeed, and the loop then skips the error fields.
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"begin without repo", "POST", "/peer/sync/begin", "{}", 400, "bad_request", "repo_id is required"},
      {"begin bad json", "POST", "/peer/sync/begin", "nope", 400, "bad_request", "Invalid JSON body"},
      {"begin unknown repo", "POST", "/peer/sync/begin", "{\"repo_id\":-3}", 400, "repo_not_found",
       "Receive repo not found"},
      {"begin with slash", "POST", "/peer/sync/begin/", "", 404, "not_found", "Not found"},
      {"no action", "POST", "/peer/sync/" + s, "", 404, "not_found", "Not found"},
      {"unknown action", "POST", "/peer/sync/" + s + "/dance", "", 404, "not_found", "Not found"},
      {"sync GET", "GET", "/peer/sync/" + s + "/commit", "", 405, "method_not_allowed", "Method not allowed"},
      {"bad blob key", "POST", "/peer/sync/" + s + "/blob/qz/zz/x.qz", "x", 400, "bad_request", "Invalid blob key"},
      {"wrong content", "POST", "/peer/sync/" + s + "/blob/" + missing, "other", 400, "bad_request",
       "Invalid blob key or content hash"},
      {"unknown session", "POST", "/peer/sync/" + std::string(64, 'a') + "/blob/" + key, data, 401, "session_invalid",
       "Session not found or expired"},
      {"upload", "POST", "/peer/sync/" + s + "/blob/" + key, data, 200, "", ""},
      {"manifest as object", "POST", "/peer/sync/" + s + "/object?key=.tarnel-backup/manifests/d/s/1_d.json.zst", "m",
       400, "bad_request", "Manifests must use the manifest endpoint"},
      {"bad object key", "POST", "/peer/sync/" + s + "/object?key=notes.txt", "m", 400, "bad_request",
       "Invalid repo object key"},
      {"config", "POST", "/peer/sync/" + s + "/object?key=.tarnel-backup/config.json", "{}", 200, "", ""},
      {"config again", "POST", "/peer/sync/" + s + "/object?key=.tarnel-backup/config.json", "{}", 500,
       "internal_error", "Internal server error"},
      {"empty key file", "POST", "/peer/sync/" + s + "/object?key=.tarnel-backup/repo.key", "", 400, "bad_request",
       "Invalid repo object"},
      {"broken manifest", "POST", "/peer/sync/" + s + "/manifest", "not a manifest", 500, "internal_error",
       "Internal server error"},
      {"fail unknown", "POST", "/peer/sync/" + std::string(64, 'b') + "/fail", "", 200, "", ""},
      {"fail bad json", "POST", "/peer/sync/" + s + "/fail", "{", 400, "bad_request", "Invalid JSON"},
      {"hash required", "GET", "/peer/blob/?repo_id=" + repo, "", 400, "bad_request", "hash is required"},
      {"repo id zero", "GET", "/peer/blob/" + key + "?repo_id=0", "", 400, "bad_request", "valid repo_id is required"},
      {"put blob", "PUT", blobURL, "", 405, "method_not_allowed", "Method not allowed"},
      {"delete missing", "DELETE", "/peer/blob/" + missing + "?repo_id=" + repo, "", 200, "", ""},
      {"other repo", "GET", "/peer/blob/" + key + "?repo_id=99", "", 404, "repo_not_found", "Receive repo not found"},
      {"object bad key", "GET", "/peer/object?repo_id=" + repo + "&key=../x", "", 400, "bad_request",
       "Invalid repo object key"},
      {"list POST", "POST", "/peer/list?repo_id=" + repo, "", 405, "method_not_allowed", "Method not allowed"},
  };
  // EXPECT lets the remaining rows run after a failure, and the name tells which one failed. Rows
  // with 500 expect "Internal server error", not the text the handler passed, so details of a
  // failure don't reach the peer.
  for (const auto& c : cases) {
    auto a = Peer(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.code.empty()) {
      EXPECT_EQ(ErrorCode(a), c.code) << c.name;
      EXPECT_EQ(ErrorMessage(a), c.message) << c.name;
    }
  }
  // Reads answer the stored bytes; a missing file is a bare 404.
  auto got = Peer("GET", blobURL);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, data);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/octet-stream");
  auto head = Peer("HEAD", blobURL);
  EXPECT_EQ(head.status, 200);
  // The length must be that of the content although HEAD sends none of it.
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(data.size()));
  EXPECT_NE(head.header.Get("Last-Modified").find(" GMT"), std::string::npos);
  auto none = Peer("HEAD", "/peer/blob/" + missing + "?repo_id=" + repo);
  EXPECT_EQ(none.status, 404);
  // An empty body tells this 404 apart from the JSON one for an unknown repository.
  EXPECT_TRUE(none.body.empty());
  // Listings: the blob and the configuration; a prefix narrows.
  auto list = Peer("GET", "/peer/list?repo_id=" + repo);
  ASSERT_EQ(list.status, 200);
  ASSERT_TRUE(list.json["blobs"].is_array());
  // Two entries also prove that the refused uploads in the table, such as the wrong content and
  // the empty key file, left nothing that is listed.
  EXPECT_EQ(list.json["blobs"].size(), 2u) << list.body;
  auto meta = Peer("GET", "/peer/list?repo_id=" + repo + "&prefix=.tarnel-backup/");
  ASSERT_EQ(meta.json["blobs"].size(), 1u) << meta.body;
  // Objects are listed in the same form as blobs, with their full key under "Hash".
  EXPECT_EQ(meta.json["blobs"][0]["Hash"], ".tarnel-backup/config.json");
  // A prefix without matches gives null, not an empty array.
  EXPECT_TRUE(Peer("GET", "/peer/list?repo_id=" + repo + "&prefix=qz/00/").json["blobs"].is_null());
  // Works because "fail bad json" was refused before it could end the session and "fail unknown"
  // named another token. The second commit then finds the session no longer active.
  EXPECT_EQ(Peer("POST", "/peer/sync/" + s + "/commit").json.value("status", ""), "committed");
  EXPECT_EQ(ErrorCode(Peer("POST", "/peer/sync/" + s + "/commit")), "session_invalid");
}

// Peer a begins first and so owns the repository; everything peer b tries afterwards must look as
// if the session or the repository didn't exist.
TEST_F(PeerStorageProtocol, AnotherPeersBearer) {
  const std::string s = Begin();
  const auto [key, data] = Blob("mine");
  // The session of peer a does not answer peer b.
  auto a = Peer("POST", "/peer/sync/" + s + "/blob/" + key, data, "token-b");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(ErrorCode(a), "session_invalid");
  // Looks at the disk as well, since a refusal alone wouldn't show that nothing was written.
  EXPECT_FALSE(fs::exists(folder + "/" + key));
  EXPECT_EQ(ErrorCode(Peer("POST", "/peer/sync/" + s + "/commit", "", "token-b")), "session_invalid");
  // Peer b's failed upload and commit must not have ended the session, so its owner can still use
  // it.
  ASSERT_EQ(Peer("POST", "/peer/sync/" + s + "/blob/" + key, data).status, 200);
  // Peer a owns the repository: b can neither read, size, list nor begin.
  EXPECT_EQ(Peer("GET", "/peer/blob/" + key + "?repo_id=" + repo, "", "token-b").status, 404);
  auto head = Peer("HEAD", "/peer/blob/" + key + "?repo_id=" + repo, "", "token-b");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(ErrorCode(Peer("GET", "/peer/list?repo_id=" + repo, "", "token-b")), "repo_not_found");
  // A valid token isn't enough to begin: the repository is already owned, and the answer is the
  // same as for an unknown id.
  EXPECT_EQ(ErrorCode(Peer("POST", "/peer/sync/begin", "{\"repo_id\":" + repo + "}", "token-b")), "repo_not_found");
  // Without a valid bearer nothing is reached.
  EXPECT_EQ(Peer("GET", "/peer/list?repo_id=" + repo, "", "").status, 401);
  // No peer was created with token-x, so this is the unknown-token case, while the request before
  // it has no token at all.
  EXPECT_EQ(Peer("GET", "/peer/list?repo_id=" + repo, "", "token-x").status, 401);
}

TEST_F(PeerStorageProtocol, Caps) {
  // A manifest above 64 MiB and a blob above the largest record are
  // refused before the service sees them.
  const std::string s = Begin();
  // One byte over the limit: 64 MiB is 67108864 bytes, and this body has 67108865.
  auto big = Peer("POST", "/peer/sync/" + s + "/manifest", std::string((64u << 20) + 1, 'm'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(ErrorMessage(big), "Failed to read manifest data");
  const auto [key, data] = Blob("small");
  auto huge = Peer("POST", "/peer/sync/" + s + "/blob/" + key, std::string((17u << 20) + 1, 'b'));
  EXPECT_EQ(huge.status, 400);
  // The content doesn't match the key either, so this message shows that the size was refused
  // before any hash was compared.
  EXPECT_EQ(ErrorMessage(huge), "Failed to read blob data");
  // At most 16 live sessions per peer.
  for (size_t i = 1; i < peerinfra::kMaxSessionsPerPeer; ++i) ASSERT_FALSE(Begin().empty());
  // The loop starts at 1 because the session s already counts: 1 + 15 makes 16, and this
  // seventeenth is turned down. The two refused uploads haven't ended s, or there would still be
  // room.
  auto more = Peer("POST", "/peer/sync/begin", "{\"repo_id\":" + repo + "}");
  EXPECT_EQ(more.status, 429);
  EXPECT_EQ(ErrorCode(more), "rate_limited");
  // A commit frees a place.
  EXPECT_EQ(Peer("POST", "/peer/sync/" + s + "/commit").status, 200);
  // With s committed, 15 sessions are live, so one more fits again.
  EXPECT_FALSE(Begin().empty());
}

}  // namespace
}  // namespace tarnel::api
