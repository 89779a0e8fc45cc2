// The /webdav/ tree over real engine snapshots: sessions from the session
// endpoint, listings through the snapshot service, contents from the
// repository's blobs.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/api/testing/webdav_test_util.h"
#include "pkg/base/testing.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;

class WebDAVTreeTest : public testing::WebDAVSnapshotFixture {
 protected:
  std::string Session(int64_t t) {
    auto a =
        Call(Authed("POST", "/api/v1/webdav/session",
                    R"({"source_id":)" + std::to_string(sourceID) + R"(,"snapshot_time":)" + std::to_string(t) + "}"));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json.value("session_id", "");
  }
  testing::Answer Dav(const std::string& method, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    auto r = testing::Remote(method, path, std::move(body));
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    return Call(r);
  }
};

TEST_F(WebDAVTreeTest, BrowseAndReadASnapshot) {
  const std::string big = Noise((17 << 20) + 12345);
  Put("docs/a.txt", "alpha");
  Put("docs/Überblick é.txt", "non-ascii");
  Put("big.bin", big);
  Put("empty.txt", "");
  const int64_t t = Backup();
  ASSERT_NE(t, 0);
  const std::string tok = Session(t);
  const std::string base = "/webdav/" + tok + "/";

  auto root = Dav("PROPFIND", base, {{"Depth", "1"}});
  ASSERT_EQ(root.status, 207) << root.body;
  for (const char* href : {"/big.bin<", "/docs/<", "/empty.txt<"}) {
    EXPECT_NE(root.body.find(tok + href), std::string::npos) << href << "\n" << root.body;
  }
  EXPECT_NE(root.body.find("<D:getcontentlength>" + std::to_string(big.size()) + "<"), std::string::npos);
  auto docs = Dav("PROPFIND", base + "docs/", {{"Depth", "1"}});
  ASSERT_EQ(docs.status, 207);
  const std::string encoded = "docs/%C3%9Cberblick%20%C3%A9.txt";
  EXPECT_NE(docs.body.find(base + encoded + "<"), std::string::npos) << docs.body;
  EXPECT_EQ(Dav("PROPFIND", base, {{"Depth", "infinity"}}).status, 403);

  EXPECT_EQ(Dav("GET", base + "docs/a.txt").body, "alpha");
  EXPECT_EQ(Dav("GET", base + encoded).body, "non-ascii");
  auto whole = Dav("GET", base + "big.bin");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(whole.body == big) << "content differs, " << whole.body.size() << " bytes";
  auto empty = Dav("GET", base + "empty.txt");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header.Get("Content-Length"), "0");

  auto first = Dav("GET", base + "docs/a.txt", {{"Range", "bytes=0-0"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, "a");
  auto tail = Dav("GET", base + "big.bin", {{"Range", "bytes=-100"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, big.substr(big.size() - 100));
  EXPECT_EQ(Dav("GET", base + "docs/a.txt", {{"Range", "bytes=5-"}}).status, 416);

  struct Change {
    std::string method, path;
  } changes[] = {{"PUT", "docs/new.txt"}, {"PUT", "docs/a.txt"},  {"DELETE", "docs/a.txt"},
                 {"MKCOL", "more/"},      {"MOVE", "docs/a.txt"}, {"PROPPATCH", "docs/a.txt"}};
  for (const auto& c : changes) {
    EXPECT_EQ(Dav(c.method, base + c.path, {}, "x").status, 403) << c.method;
  }
  EXPECT_EQ(Dav("GET", base + "docs/a.txt").body, "alpha");
  EXPECT_EQ(Dav("GET", base + "docs/nothing").status, 404);
  // A token is one exact path element.
  EXPECT_EQ(Dav("GET", "/webdav/" + tok + "x/docs/a.txt").status, 401);
}

TEST_F(WebDAVTreeTest, LostBlobsAreNeverServedAsContent) {
  const std::string big = Noise((17 << 20) + 999);
  Put("docs/a.txt", "alpha");
  Put("big.bin", big);
  const int64_t t = Backup();
  ASSERT_NE(t, 0);
  const std::string base = "/webdav/" + Session(t) + "/";
  auto chunks = ChunksOf(t, "/", "big.bin");
  // Chunks are at most 16 MiB: the file has at least two.
  ASSERT_GE(chunks.size(), 2u);
  ASSERT_TRUE(LoseBlob(chunks.back().Hash));

  base::testing::CaptureLog log;
  // A range inside the chunks still stored is served: only the chunks it
  // covers are fetched.
  auto head = Dav("GET", base + "big.bin", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, big.substr(0, 100));
  // A range in the lost chunk fails before its first byte.
  auto lost = Dav("GET", base + "big.bin", {{"Range", "bytes=-10"}});
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(lost.body, "Internal Server Error\n");
  // The whole file starts, then stops short of its length.
  auto whole = Dav("GET", base + "big.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_LT(whole.body.size(), big.size());
  EXPECT_EQ(whole.body, big.substr(0, whole.body.size()));

  // Every blob gone: a 500, logged without the session token.
  fs::remove_all(fs::path(repo) / "qz");
  auto gone = Dav("GET", base + "docs/a.txt");
  EXPECT_EQ(gone.status, 500);
  EXPECT_GE(log.Count("webdav error"), 3u);
  for (const auto& line : log.Lines()) {
    if (line.find("webdav error") == std::string::npos) continue;
    EXPECT_EQ(line.find(base), std::string::npos) << line;
    EXPECT_NE(line.find("component=webdav"), std::string::npos) << line;
  }
  // Listings come from the manifest, which is still there.
  EXPECT_EQ(Dav("PROPFIND", base + "docs/", {{"Depth", "1"}}).status, 207);
}

}  // namespace
}  // namespace tarnel::api
