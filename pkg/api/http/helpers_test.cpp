/*
 * Checks the request helpers and JSON writers on requests built in memory, without a server or
 * socket. Req assembles a request with a chosen peer, Host, headers and socket owner, and the
 * table tests run one helper over many such inputs. The writer tests compare the recorded bytes
 * exactly, so they also pin the encoder's escaping and member order. The last test covers the body
 * limiter, which works apart from readJSON's own limit.
 */
#include "pkg/api/http/helpers.h"

#include <gtest/gtest.h>

#include "pkg/api/http/middleware.h"
#include "pkg/base/json.h"

namespace tarnel::api::http {
namespace {

Request Req(std::string remote, std::string host, std::vector<std::pair<std::string, std::string>> headers = {},
            bool same_user = true) {
  Request r = NewRequest("GET", "/x");
  r.remote_addr = std::move(remote);
  r.host = std::move(host);
  for (auto& [k, v] : headers) r.header.Add(k, v);
  auto info = std::make_shared<ConnInfo>();
  // Captured by value, because the request keeps this callback after Req has returned.
  info->peer_is_same_user = [same_user] { return same_user; };
  r.conn = info;
  return r;
}

TEST(ClientIP, Table) {
  struct Case {
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool trust;
    std::string want;
  };
  // The same X-Real-IP header is ignored without proxy trust and wins over X-Forwarded-For with
  // it. An empty header counts as absent, so the last row falls back to the peer.
  const std::vector<Case> cases = {
      {"192.0.2.5:4000", {}, false, "192.0.2.5"},
      {"[2001:db8::1]:4000", {}, false, "2001:db8::1"},
      {"no-port", {}, false, "no-port"},
      {"192.0.2.5:4000", {{"X-Real-IP", "10.0.0.9"}}, false, "192.0.2.5"},
      {"192.0.2.5:4000", {{"X-Real-IP", "10.0.0.9"}, {"X-Forwarded-For", "10.0.0.1"}}, true, "10.0.0.9"},
      {"192.0.2.5:4000", {{"X-Forwarded-For", "  10.0.0.1 , 10.0.0.2"}}, true, "10.0.0.1"},
      {"192.0.2.5:4000", {{"X-Real-IP", ""}}, true, "192.0.2.5"},
  };
  for (const auto& c : cases) {
    auto r = Req(c.remote, "h", c.headers);
    EXPECT_EQ(getClientIP(r, c.trust), c.want) << c.remote;
  }
}

TEST(DirectlyLocal, Table) {
  struct Case {
    std::string name;
    std::string remote;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    bool same_user;
    bool want;
  };
  const std::vector<Case> cases = {
      {"loopback v4", "127.0.0.1:5000", "127.0.0.1:9275", {}, true, true},
      {"localhost host", "127.0.0.1:5000", "localhost:9275", {}, true, true},
      {"host without port", "127.0.0.1:5000", "localhost", {}, true, true},
      {"loopback v6", "[::1]:5000", "[::1]:9275", {}, true, true},
      {"another local user", "127.0.0.1:5000", "127.0.0.1:9275", {}, false, false},
      {"forwarded", "127.0.0.1:5000", "127.0.0.1:9275", {{"X-Forwarded-For", "1.2.3.4"}}, true, false},
      {"real ip", "127.0.0.1:5000", "127.0.0.1:9275", {{"X-Real-IP", "1.2.3.4"}}, true, false},
      {"machine name host", "127.0.0.1:5000", "mypc:9275", {}, true, false},
      {"other loopback address", "127.0.0.2:5000", "127.0.0.1:9275", {}, true, false},
      {"mapped loopback", "[::ffff:127.0.0.1]:5000", "127.0.0.1:9275", {}, true, false},
      {"remote peer", "192.168.1.4:5000", "127.0.0.1:9275", {}, true, false},
  };
  for (const auto& c : cases) {
    auto r = Req(c.remote, c.host, c.headers, c.same_user);
    EXPECT_EQ(isDirectlyLocal(r), c.want) << c.name;
  }
  // Without connection information (an internal request) nothing is local.
  auto r = Req("127.0.0.1:5000", "127.0.0.1");
  // The request passed to isDirectlyLocal would otherwise qualify, so the missing connection alone
  // decides the result.
  r.conn.reset();
  EXPECT_FALSE(isDirectlyLocal(r));
}

TEST(LocalhostOrigin, Table) {
  // The IPv6 loopback is accepted only over plain http and with a port, and the comparison is
  // case-sensitive. The two longer host names would pass if the prefixes did not end in a colon.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:5173", true},      {"http://localhost:5173", true},
      {"http://[::1]:5173", true},          {"https://localhost:9275", true},
      {"https://127.0.0.1:9275", true},     {"http://localhost", true},
      {"https://localhost", true},          {"http://127.0.0.1", true},
      {"https://127.0.0.1", true},          {"http://[::1]", false},
      {"https://[::1]:9275", false},        {"http://LOCALHOST:1", false},
      {"http://localhost.evil.com", false}, {"http://127.0.0.1.evil.com", false},
      {"https://evil.com", false},          {"", false},
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(isLocalhostOrigin(origin), want) << origin;
}

TEST(StateChangingMethod, ExactUpperCase) {
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(isStateChangingMethod(m)) << m;
  // Method names are case-sensitive in HTTP, so "post" and "Delete" are not the methods listed
  // above.
  for (const char* m : {"GET", "HEAD", "OPTIONS", "post", "Delete", ""}) EXPECT_FALSE(isStateChangingMethod(m)) << m;
}

TEST(WriteError, EnvelopeAndHiddenServerCause) {
  {
    RecordingWriter w;
    writeError(w, 503, "unavailable", "database <locked> & busy");
    EXPECT_EQ(w.status(), 503);
    // The database message must not appear here; for a 5xx status it goes only to the log.
    EXPECT_EQ(w.body(), "{\"error\":{\"code\":\"unavailable\",\"message\":\"Internal server error\"}}\n");
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
  }
  {
    RecordingWriter w;
    writeError(w, 400, "bad_request", "a <b> & c");
    EXPECT_EQ(w.body(), "{\"error\":{\"code\":\"bad_request\",\"message\":\"a \\u003cb\\u003e \\u0026 c\"}}\n");
  }
  {
    RecordingWriter w;
    base::Json v = base::Json::object();
    v["b"] = 1;
    v["a"] = "x";
    writeJSON(w, 201, v);
    EXPECT_EQ(w.status(), 201);
    // "b" stays ahead of "a": members come out in the order they were added, not sorted.
    EXPECT_EQ(w.body(), "{\"b\":1,\"a\":\"x\"}\n");
  }
}

TEST(ReadJSON, LimitAndErrors) {
  auto ok = NewRequest("POST", "/", "{\"password\":\"pw\"}");
  auto v = readJSON(ok);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["password"], "pw");
  auto bad = NewRequest("POST", "/", "{");
  EXPECT_FALSE(readJSON(bad).ok());
  // A valid document longer than 1 MiB is cut at the limit and fails.
  std::string big = "{\"a\":\"" + std::string(1 << 20, 'x') + "\"}";
  auto large = NewRequest("POST", "/", big);
  EXPECT_FALSE(readJSON(large).ok());
  // A declared length past the limit is refused before a byte is read.
  struct untouched : BodyReader {
    // Records whether Read was called at all; an error result alone would not show that the
    // refusal came first.
    bool read = false;
    base::Result<size_t> Read(char*, size_t) override {
      read = true;
      return size_t{0};
    }
  };
  auto declared = NewRequest("POST", "/", "");
  auto body = std::make_unique<untouched>();
  // Ownership moves into the request on the next line, so this plain pointer is kept for the final
  // check. It stays valid as long as declared holds the body.
  untouched* seen = body.get();
  declared.body = std::move(body);
  // 10 GiB declared against a limit of 1 MiB. The value does not fit in 32 bits, hence the 64-bit
  // literal.
  declared.content_length = int64_t{10} << 30;
  auto refused = readJSON(declared);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), ErrBodyTooLarge));
  EXPECT_FALSE(seen->read);
}

TEST(GenerateToken, HexOf32RandomBytes) {
  auto a = generateToken();
  auto b = generateToken();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 32 random bytes are equal with a chance of 1 in 2^256, so a match would mean that
  // the source repeats itself.
  EXPECT_NE(*a, *b);
}

TEST(BodyLimit, ExactLimitReadsAndOneMoreFails) {
  auto exact = LimitBody(StringBody(std::string(100, 'a')), 100);
  // ReadAll's own bound of 1000 lies well above both bodies, so only the limit of 100 given to
  // LimitBody can decide.
  auto r = ReadAll(*exact, 1000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 100u);
  auto over = LimitBody(StringBody(std::string(101, 'a')), 100);
  // One byte too many gives an error and not a shortened body, so a caller can tell an oversized
  // body from a complete one.
  EXPECT_TRUE(base::Is(ReadAll(*over, 1000), ErrBodyTooLarge));
}

}  // namespace
}  // namespace tarnel::api::http
