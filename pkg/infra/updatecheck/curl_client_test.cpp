// The checker over the server's HTTP client, against a small HTTP server on
// 127.0.0.1.
#include <gtest/gtest.h>

#include "pkg/infra/httpclient/testing/loopback_server.h"
#include "pkg/infra/updatecheck/updatecheck.h"

using namespace std::chrono_literals;
namespace uc = tarnel::updatecheck;
using tarnel::httpclient::testing::HTTPResponse;
using tarnel::httpclient::testing::LoopbackServer;

TEST(CurlClient, CheckerAgainstALoopbackServer) {
  LoopbackServer server(HTTPResponse(200, R"({"version":"0.2.0","download_url":"https://dl"})"));
  uc::Checker checker(server.url("/version.json"), uc::NewCurlClient(5s), 6h, nullptr);
  // Parts are compared from the left: 0 equals 0, then 1 is less than 2, so 0.2.0 is newer
  // although 67 is greater than 0.
  auto s = checker.Status(base::Context::Background(), "0.1.67", false);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Latest, "0.2.0");
  EXPECT_TRUE(s.HasUpdate);
  auto reqs = server.requests();
  // ASSERT rather than EXPECT, since the lines below index reqs[0] and must not run on an empty
  // list.
  ASSERT_EQ(reqs.size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means the request begins
  // with this line.
  EXPECT_EQ(reqs[0].rfind("GET /version.json HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("User-Agent: tarnel-backup-updatecheck\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Accept: application/json\r\n"), std::string::npos);
}

TEST(CurlClient, ManifestBehindARedirectAndAManifestTooLarge) {
  LoopbackServer target(HTTPResponse(200, R"({"version":"0.3.0"})"));
  // The target server has to exist first, as its address goes into the Location header.
  LoopbackServer moved(HTTPResponse(301, "", "Location: " + target.url("/v.json") + "\r\n"));
  uc::Checker checker(moved.url("/version.json"), uc::NewCurlClient(5s), 6h, nullptr);
  EXPECT_EQ(checker.Status(base::Context::Background(), "0.1.67", false).Latest, "0.3.0");

  LoopbackServer big(HTTPResponse(200, std::string(200000, 'a')));
  auto r =
      uc::NewCurlClient(5s)->Do(base::Context::Background(), {"GET", big.url("/big"), {}, ""}, uc::kMaxManifestBytes);
  // A body over the limit is no error for the client: of 200000 bytes the first 65536 come back.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body.size(), uc::kMaxManifestBytes);
}

TEST(CurlClient, AnUnreachableManifestIsReportedInTheAnswer) {
  uc::Checker checker("http://127.0.0.1:1/version.json", uc::NewCurlClient(5s), 6h, nullptr);
  auto s = checker.Status(base::Context::Background(), "0.1.67", false);
  // Only the start is compared; the rest is the client's own wording.
  EXPECT_EQ(s.Error.rfind("request manifest: Get \"http://127.0.0.1:1/version.json\": ", 0), 0u) << s.Error;
}
