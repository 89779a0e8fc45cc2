/*
 * Runs the query, body, snapshot-time and folder helpers over tables of inputs and expected
 * results. The query tests put raw query text into a request and read it back through the helpers,
 * so decoding and parsing are checked together. The folder tests use real links in a temporary
 * folder and set HOME for the process, because the block check depends on both. ScopedHome
 * therefore has to live across the calls it is meant to influence.
 */
#include "pkg/api/request_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <optional>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"

namespace tarnel::api {
namespace {

// The text goes in with its percent escapes, so Query's decoding is part of what is tested:
// "v=%2B7" has to reach the parser as "+7".
http::Request WithQuery(std::string q) {
  http::Request r;
  r.raw_query = std::move(q);
  return r;
}

// Sets $HOME for one test and puts the old value back.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // not stay valid once the variable changes.
    if (const char* h = getenv("HOME")) old_ = h;
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    // An empty old_ means HOME was not set at all, which is kept apart from HOME set to "".
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Each query goes through three readers that treat the same text differently. "12abc" is id 12
// because extractIDParam stops at the first non-digit, while the strict readers refuse it and give
// 0 and the default 20. For "12345678901234567890" ParseStrict stops before the last digit, as one
// more would pass the 64-bit limit: the id is 0, int64FromQuery gives the maximum and intFromQuery
// gives 20.
TEST(RequestHelpersTest, QueryNumbers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string query;
    int64_t id;
    bool id_ok;
    int64_t i64;
    int with_default_20;
  } cases[] = {
      {"", 0, false, 0, 20},
      {"v=", 0, false, 0, 20},
      {"v=0", 0, false, 0, 0},
      {"v=-3", -3, false, -3, -3},
      {"v=abc", 0, false, 0, 20},
      {"v=12abc", 12, true, 0, 20},
      {"v=%20%2012", 12, true, 0, 20},
      {"v=%2B7", 7, true, 7, 7},
      {"v=-5", -5, false, -5, -5},
      {"v=1.5", 1, true, 0, 20},
      {"v=12345678901234567890", 0, false, kMax, 20},
      {"v=-12345678901234567890", 0, false, kMin, 20},
      {"v=9223372036854775807", kMax, true, kMax, 20},
      {"v=-9223372036854775808", kMin, false, kMin, 20},
      {"v=3000000000", 3000000000, true, 3000000000, 20},  // beyond int
      {"v=0x10", 0, false, 0, 20},
      {"v=1_000", 1, true, 0, 20},
      {"v=8&v=9", 8, true, 8, 8},  // the first value counts
  };
  for (const auto& c : cases) {
    http::Request r = WithQuery(c.query);
    auto [id, ok] = extractIDParam(r, "v");
    EXPECT_EQ(id, c.id) << c.query;
    EXPECT_EQ(ok, c.id_ok) << c.query;
    EXPECT_EQ(int64FromQuery(r, "v"), c.i64) << c.query;
    EXPECT_EQ(intFromQuery(r, "v", 20), c.with_default_20) << c.query;
  }
}

// With a repeated parameter the first value decides, so "f=false&f=true" is off.
TEST(RequestHelpersTest, FlagIsOnlyExactTrue) {
  for (auto [q, want] : {std::pair{"f=true", true},
                         {"f=TRUE", false},
                         {"f=1", false},
                         {"f=", false},
                         {"", false},
                         {"f=true&f=false", true},
                         {"f=false&f=true", false}}) {
    http::Request r = WithQuery(q);
    EXPECT_EQ(flagFromQuery(r, "f"), want) << q;
  }
}

TEST(RequestHelpersTest, ParseJSONBody) {
  struct Case {
    std::string body;
    std::string want;  // the compact value, or "!" and the error text
  } cases[] = {
      {R"({"path":"/x","extra":[1]})", R"({"path":"/x","extra":[1]})"},
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {R"(  {"a":1}{"b":2})", R"({"a":1})"},
      {"null", "{}"},
      {"", "!unexpected end of JSON input"},
      {"   ", "!unexpected end of JSON input"},
      {R"({"a":)", "!unexpected end of JSON input"},
      {"not json", "!"},  // only that it fails
      {"[1,2]", "!json: cannot unmarshal array into Go value of type object"},
      {"\"text\"", "!json: cannot unmarshal string into Go value of type object"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.body = http::StringBody(c.body);
    auto got = parseJSONBody(r);
    // The body must be gone after failures as well as successes, so this check stands before the
    // two outcomes part.
    EXPECT_EQ(r.body, nullptr) << "body dropped: " << c.body;
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.ok()) << c.body;
      // A bare "!" leaves the parser's wording open and asks only for a failure.
      if (c.want.size() > 1) {
        EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.body;
      }
    } else {
      ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().message();
      EXPECT_EQ(base::JsonEncode(*got), c.want) << c.body;
    }
  }
  // A body larger than the 1 MiB of readJSON still decodes.
  http::Request big;
  // The text is 3 MiB plus 10 bytes, so parseJSONBody needs at least 193 reads of its 16384-byte
  // buffer and has to join the pieces correctly.
  big.body = http::StringBody(R"({"pad":")" + std::string(3 << 20, 'x') + R"("})");
  auto got = parseJSONBody(big);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)["pad"].get<std::string>().size(), size_t{3} << 20);
}

// The rows sit on both sides of the 10^15 border: 999'999'999'999'999 is still multiplied by 1000,
// and one more comes back unchanged. Zero and negative values are below the converted range and
// also stay as they are.
TEST(RequestHelpersTest, SnapshotMicros) {
  struct Case {
    int64_t in, want;
  } cases[] = {
      {1'700'000'000'000, 1'700'000'000'000'000},
      {1, 1000},
      {999'999'999'999'999, 999'999'999'999'999'000},
      {1'000'000'000'000'000, 1'000'000'000'000'000},
      {1'700'000'000'000'000, 1'700'000'000'000'000},
      {0, 0},
      {-1, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(toSnapshotMicros(c.in), c.want) << c.in;
}

TEST(RequestHelpersTest, BlockedFsPaths) {
  base::testing::TempDir tmp("blocklist_test");
  const std::string dir = tmp.path().string();
  std::filesystem::create_directory_symlink("/etc", tmp.path() / "to_etc");
  std::filesystem::create_directory(tmp.path() / "real");
  std::filesystem::create_directory_symlink(tmp.path() / "real", tmp.path() / "to_real");
  // A home folder outside every system folder, so that the list applies
  // everywhere else.
  ScopedHome home(dir + "/real");

  // The NUL row passes the length 8 explicitly, because a string built from the literal alone
  // would end at "/tmp/a" and not be blocked. The row for to_real expects the canonical form of
  // the temporary folder, which may itself be reached through a link.
  struct Case {
    std::string path;
    bool blocked;
    std::string canonical;  // "" when not checked
  } cases[] = {
      {"/etc", true, "/etc"},
      {"/etc/", true, "/etc"},
      {"/etc/ssh/new/deeper", true, ""},
      {"/usr/../etc", true, ""},
      {"/home/../var/lib", true, ""},
      {"//proc//1", true, ""},
      {"/root", true, ""},
      {"/etcetera", false, "/etcetera"},
      {"/ETC", false, ""},  // POSIX names: no case folding
      {"/varnish/x", false, ""},
      {"/", false, "/"},
      {"/home/../tmp", false, ""},
      {"C:\\Windows", true, ""},   // relative under POSIX rules
      {"docs/x", true, "docs/x"},  // refused, never resolved against the working folder
      {"", true, "."},
      {"./etc", true, "etc"},
      {std::string("/tmp/a\0b", 8), true, ""},
      {"C:\\Windows\\..\\tmp", true, ""},
      // A link into /etc is caught although its leaf is still missing.
      {dir + "/to_etc", true, "/etc"},
      {dir + "/to_etc/missing/leaf", true, "/etc/missing/leaf"},
      {dir + "/to_real/missing", false, std::filesystem::canonical(tmp.path()).string() + "/real/missing"},
      {dir + "/real/../to_etc/x", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isBlockedFsPath(c.path), c.blocked) << c.path;
    if (!c.canonical.empty()) {
      EXPECT_EQ(canonicalizeForBlocklist(c.path), c.canonical) << c.path;
    }
  }
}

// The exemption covers the home folder and what lies below it, but a link that leads from there
// into /etc is judged by its target.
TEST(RequestHelpersTest, HomeFolderIsNeverBlocked) {
  base::testing::TempDir tmp("blocklist_home");
  std::filesystem::create_directory_symlink("/etc", tmp.path() / "to_etc");
  struct Case {
    std::string home, path;
    bool blocked;
  } cases[] = {
      {"/root", "/root", false},
      {"/root", "/root/restore/new", false},
      {"/root/", "/root/x", false},
      {"/root", "/rootkit", false},
      {"/root", "/etc", true},
      {"/var/lib/svc", "/var/lib/svc/data", false},
      {"/var/lib/svc", "/var/lib/other", true},
      // A link below the home folder into /etc is still caught.
      {tmp.path().string(), tmp.path().string() + "/to_etc/x", true},
      // A root or relative home exempts nothing.
      {"/", "/etc", true},
      {"etc", "/etc", true},
      {"", "/etc", true},
  };
  for (const auto& c : cases) {
    // Made anew for each case and restored at the end of the iteration, so one case's HOME does
    // not reach the next.
    ScopedHome home(c.home);
    EXPECT_EQ(isBlockedFsPath(c.path), c.blocked) << "HOME=" << c.home << " " << c.path;
  }
}

}  // namespace
}  // namespace tarnel::api
