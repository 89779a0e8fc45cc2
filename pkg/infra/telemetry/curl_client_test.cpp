// The ping's transport over the server's HTTP client, against a small HTTP
// server on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "pkg/infra/httpclient/testing/loopback_server.h"
#include "pkg/infra/telemetry/telemetry.h"

using namespace std::chrono_literals;
using tarnel::httpclient::testing::HTTPResponse;
using tarnel::httpclient::testing::LoopbackServer;

TEST(TelemetryCurl, PostsTheBodyAndCountsAnErrorStatusAsSent) {
  // A 500 answer shows that the transport reports whether an answer came, not whether the server
  // liked the request.
  LoopbackServer server(HTTPResponse(500, "no"));
  auto client = tarnel::telemetry::NewCurlClient(10s);
  auto st = client->Post(base::Context::Background(), server.url("/api/v1/telemetry/ping"), "application/json",
                         R"({"install_id":"x"})");
  EXPECT_TRUE(st.ok()) << st.message();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& req = reqs[0];
  // rfind with position 0 can match only at the start, so this is a prefix test on the request
  // line.
  EXPECT_EQ(req.rfind("POST /api/v1/telemetry/ping HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
  // The expected JSON is 18 characters long, so the comparison covers the end of the request,
  // where the body sits.
  EXPECT_EQ(req.substr(req.size() - 18), R"({"install_id":"x"})");
}

TEST(TelemetryCurl, FailuresAndCancellation) {
  auto client = tarnel::telemetry::NewCurlClient(10s);
  // Relies on nothing listening on port 1 of the loopback address, so the connection fails at
  // once.
  auto refused = client->Post(base::Context::Background(), "http://127.0.0.1:1/p", "application/json", "{}");
  ASSERT_FALSE(refused.ok());
  // Only the prefix is fixed; the rest is the reason given by the lower layer.
  EXPECT_EQ(refused.message().rfind("Post \"http://127.0.0.1:1/p\": ", 0), 0u) << refused.message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Post is called, so the result must be the context's error even though the
  // address would fail as well.
  cancel();
  auto cancelled = client->Post(ctx, "http://127.0.0.1:1/p", "application/json", "{}");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled, base::ErrCanceled));
}
