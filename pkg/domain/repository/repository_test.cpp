/*
 * Pins down the path helpers, the backend identity rule and the JSON forms of repositories with
 * literal inputs and expected results. The parsing and normalising tests run tables of cases and
 * name the input on failure, while the others build records and change one field at a time.
 * Expectations for relative paths are built from the process's working directory, so the tests do
 * not depend on where they run.
 */
#include "pkg/domain/repository/repository.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/base/json.h"

namespace tarnel::repository {
namespace {

// Covers both outcomes of a bad id: the id falls to 0, yet a folder after it survives. INT64_MAX
// is the largest id accepted; the twenty-digit ones overflow and give 0, not the nearest bound.
TEST(ParseCloudPathTest, Table) {
  struct Case {
    std::string in;
    int64_t id;
    std::string folder;
  } cases[] = {
      {"cloud://5", 5, ""},
      {"cloud://5/", 5, ""},
      {"cloud://5/a/b/", 5, "a/b/"},
      {"cloud://x/a", 0, "a"},
      {"Cloud://5", 0, ""},
      {"s3://bucket", 0, ""},
      {"cloud://-4/a", -4, "a"},
      {"cloud://+7", 7, ""},
      {"cloud://99999999999999999999/f", 0, "f"},
      {"cloud://-99999999999999999999", 0, ""},
      {"cloud://9223372036854775807/f", INT64_MAX, "f"},
      {"cloud:/", 0, ""},
  };
  for (const auto& c : cases) {
    CloudPath p = ParseCloudPath(c.in);
    EXPECT_EQ(p.BackendID, c.id) << c.in;
    EXPECT_EQ(p.Folder, c.folder) << c.in;
  }
}

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf);
}

// Remote paths must come back byte for byte, even with ".." or a trailing slash, while an
// upper-case scheme is handled as a relative local path.
TEST(NormalizeRepoPathTest, SchemesKeptLocalPathsCleanedNeverFolded) {
  const std::string cwd = Cwd();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"cloud://3/Team/Docs", "cloud://3/Team/Docs"},
      {"peer://2/7", "peer://2/7"},
      {"s3://Bucket/Dir/", "s3://Bucket/Dir/"},
      {"webdav://Host/a/../b", "webdav://Host/a/../b"},
      {"sftp://Host/Dir", "sftp://Host/Dir"},
      {"/Backups/Repo1/", "/Backups/Repo1"},
      {"/d/./Repo", "/d/Repo"},
      {"/data//x/./y/../Vault", "/data/x/Vault"},
      {"/", "/"},
      {"rel/Dir", cwd + "/rel/Dir"},
      {"", cwd},
      {"CLOUD://4/Photos", cwd + "/CLOUD:/4/Photos"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRepoPath(c.in), c.want) << c.in;
  EXPECT_NE(normalizeRepoPath("/d/Repo"), normalizeRepoPath("/d/repo"));
  // Three spellings of "/a" collapse into the first, and the remaining paths keep their order.
  EXPECT_EQ(dedupRepoPaths({"/a/", "/a", "cloud://1", "/b", "/a/./"}),
            (std::vector<std::string>{"/a", "cloud://1", "/b"}));
}

TEST(FormatCloudPathTest, TrimsAndRoundTrips) {
  EXPECT_EQ(FormatCloudPath(5, " /a/b/ "), "cloud://5/a/b");
  EXPECT_EQ(FormatCloudPath(5, "///"), "cloud://5");
  // The round trip returns the trimmed folder, not the text passed in.
  CloudPath p = ParseCloudPath(FormatCloudPath(12, " x/y "));
  EXPECT_EQ(p.BackendID, 12);
  EXPECT_EQ(p.Folder, "x/y");
}

// A zero id is valid, but a third segment, a missing part or an out-of-range number clears both
// ids.
TEST(ParsePeerRepoPathTest, Table) {
  struct Case {
    std::string in;
    int64_t peer, repo;
    bool ok;
  } cases[] = {
      {"peer://1/2", 1, 2, true}, {"peer://1/2/3", 0, 0, false}, {"peer://1/", 0, 0, false},
      {"peer://1", 0, 0, false},  {"peer://a/2", 0, 0, false},   {"peer://", 0, 0, false},
      {"peer://0/2", 0, 2, true}, {"Peer://1/2", 0, 0, false},   {"peer://99999999999999999999/1", 0, 0, false},
  };
  for (const auto& c : cases) {
    PeerRepoPath p = ParsePeerRepoPath(c.in);
    EXPECT_EQ(p.PeerID, c.peer) << c.in;
    EXPECT_EQ(p.RepoID, c.repo) << c.in;
    EXPECT_EQ(p.ok, c.ok) << c.in;
  }
}

TEST(IsSameBackendTest, Rules) {
  CloudBackendConfig a{.Type = "s3", .Endpoint = "e", .Region = "", .Bucket = "b", .AccessKey = "k", .SecretKey = "s"};
  CloudBackendConfig b = a;
  // An empty region and " Auto " both normalise to "auto".
  b.Region = " Auto ";
  EXPECT_TRUE(a.IsSameBackend(b));
  b.Region = "EU-West-1";
  CloudBackendConfig c = a;
  c.Region = "eu-west-1";
  EXPECT_TRUE(b.IsSameBackend(c));
  c.SecretKey = "other";
  EXPECT_FALSE(b.IsSameBackend(c));

  CloudBackendConfig s1{.Type = "sftp", .Username = "u", .Password = "p1", .Host = "h", .Port = 22};
  CloudBackendConfig s2 = s1;
  // For sftp a new password keeps the identity, whereas a new port breaks it.
  s2.Password = "p2";
  EXPECT_TRUE(s1.IsSameBackend(s2));
  s2.Port = 2222;
  EXPECT_FALSE(s1.IsSameBackend(s2));

  CloudBackendConfig w1{.Type = "webdav", .URL = "https://x", .Username = "u", .Password = "p1"};
  CloudBackendConfig w2 = w1;
  // The same password change makes two webdav backends different.
  w2.Password = "p2";
  EXPECT_FALSE(w1.IsSameBackend(w2));

  CloudBackendConfig d1{.Type = "dropbox", .ClientID = "c", .AccessToken = "a1", .RefreshToken = "r"};
  CloudBackendConfig d2 = d1;
  // Only the access token differs, which does not count.
  d2.AccessToken = "a2";
  EXPECT_TRUE(d1.IsSameBackend(d2));

  // An unknown type is not the same backend even when compared with itself.
  CloudBackendConfig x1{.Type = "ftp"};
  EXPECT_FALSE(x1.IsSameBackend(x1));
  CloudBackendConfig t2 = a;
  t2.Type = "S3";
  EXPECT_FALSE(a.IsSameBackend(t2));
}

TEST(RepositoryTest, FlagsAndJson) {
  Repository r;
  EXPECT_FALSE(r.IsOMBREL());
  EXPECT_FALSE(r.IsUnreachable());
  r.Format = "ombrel";
  r.UnreachableAt = 1;
  EXPECT_TRUE(r.IsOMBREL());
  EXPECT_TRUE(r.IsUnreachable());

  CloudBackend b;
  b.ID = 2;
  b.Type = "s3";
  b.Config.Type = "s3";
  b.Config.Bucket = "bk";
  // Fixes key order and omission: empty names and a zero created_at are written, while unset
  // settings such as the endpoint leave no key.
  EXPECT_EQ(base::JsonEncode(ToJson(b)),
            R"({"id":2,"type":"s3","name":"","config":{"type":"s3","name":"","bucket":"bk"},"created_at":0})");
  CloudBackend back;
  ASSERT_TRUE(FromJson(ToJson(b), &back).ok());
  EXPECT_EQ(back, b);

  // Setting the optional makes the round trip cover the nested object as well.
  r.CloudConfig = CloudConfig{.BackendID = 3, .BasePath = "x"};
  Repository rb;
  ASSERT_TRUE(FromJson(ToJson(r), &rb).ok());
  EXPECT_EQ(rb, r);
}

TEST(ParseCloudBackendConfigTest, MalformedTextIsAnError) {
  EXPECT_FALSE(ParseCloudBackendConfig("{not json").ok());
  // Valid JSON, but the port is a string, so the field read fails rather than the parser.
  EXPECT_FALSE(ParseCloudBackendConfig(R"({"port":"22"})").ok());
  EXPECT_FALSE(ParseCloudBackendConfig("[]").ok());
  auto ok = ParseCloudBackendConfig(R"({"type":"sftp","port":22})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Port, 22);
}

}  // namespace
}  // namespace tarnel::repository
