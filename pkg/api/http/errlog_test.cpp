/*
 * Checks key building, the window setting and the limiter's counting. The limiter tests run on a
 * fake clock that they advance by hand, and a sink that stores each record lets them compare
 * counts, lines and first-seen times exactly. Only the flusher test involves a second task, and it
 * has to synchronise with it before moving the clock and before reading the records.
 */
#include "pkg/api/http/errlog.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/base/testing/testing.h"

namespace tarnel::api::http {
namespace {

struct Rec {
  std::string line;
  int64_t occ;
  base::Time first;
};

class ErrLogTest : public ::testing::Test {
 protected:
  std::shared_ptr<handshakeLogLimiter> Make(base::Duration window) {
    return std::make_shared<handshakeLogLimiter>(window, clock_, [this](const std::string& l, int64_t o, base::Time f) {
      // The flusher calls this sink from its own task while the test reads through Recs, hence the
      // lock on both sides.
      std::lock_guard<std::mutex> lock(mu_);
      recs_.push_back({l, o, f});
    });
  }
  std::vector<Rec> Recs() {
    std::lock_guard<std::mutex> lock(mu_);
    return recs_;
  }
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::mutex mu_;
  std::vector<Rec> recs_;
};

std::string HS(const std::string& peer, const std::string& why = "remote error: tls: unknown certificate authority") {
  return "http: TLS handshake error from " + peer + ": " + why;
}

TEST(ThrottleKey, Table) {
  struct Case {
    std::string line;
    std::string key;
    bool throttled;
  };
  // The third row shows that only the peer's port is masked in a handshake line, not those in the
  // failure text. The fifth shows the limits for accept errors: six digits or a port running into
  // letters stay as they are, and ":80" at the end of the line is masked.
  const std::vector<Case> cases = {
      {HS("10.0.0.5:51234", "EOF"), "10.0.0.5:PORT: EOF", true},
      {HS("[::1]:443", "tls: first record does not look like a TLS handshake"),
       "[::1]:PORT: tls: first record does not look like a TLS handshake", true},
      {HS("10.0.0.5:1", "read tcp 1.2.3.4:9275->10.0.0.5:1: i/o timeout"),
       "10.0.0.5:PORT: read tcp 1.2.3.4:9275->10.0.0.5:1: i/o timeout", true},
      {"http: Accept error: accept tcp 0.0.0.0:9275: too many open files; retrying in 5ms",
       "http: Accept error: accept tcp 0.0.0.0:PORT: too many open files; retrying in 5ms", true},
      {"http: Accept error: x:123456 y:12ab z:80", "http: Accept error: x:123456 y:12ab z:PORT", true},
      {"http: panic serving 1.2.3.4:5: boom", "", false},
  };
  for (const auto& c : cases) {
    auto [key, throttled] = throttleKey(c.line);
    EXPECT_EQ(throttled, c.throttled) << c.line;
    if (c.throttled) {
      EXPECT_EQ(key, c.key) << c.line;
    }
  }
}

TEST(WindowFromEnv, Table) {
  const std::vector<std::pair<const char*, int64_t>> cases = {{"", 60},   {"0", 0},    {" 30 ", 30},
                                                              {"-5", 60}, {"abc", 60}, {"12s", 60}};
  for (auto [v, want] : cases) {
    setenv("TARNEL_HANDSHAKE_LOG_WINDOW_SEC", v, 1);
    EXPECT_EQ(hsLogWindowFromEnv(), std::chrono::seconds(want)) << v;
  }
  unsetenv("TARNEL_HANDSHAKE_LOG_WINDOW_SEC");
  EXPECT_EQ(hsLogWindowFromEnv(), std::chrono::seconds(60));
}

TEST_F(ErrLogTest, WindowZeroWritesEveryLine) {
  auto l = Make(std::chrono::seconds(0));
  // Both lines have the same length, and the 2 stands for the two newlines: Write reports the
  // whole input as taken.
  EXPECT_EQ(l->Write(HS("1.1.1.1:1") + "\n" + HS("1.1.1.1:2") + "\n"), HS("1.1.1.1:1").size() * 2 + 2);
  auto r = Recs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].occ, 1);
  l->startFlusher()();  // nothing started; stopping is harmless
}

TEST_F(ErrLogTest, RepeatsCollapseUntilAWindowHasPassed) {
  auto l = Make(std::chrono::seconds(60));
  base::Time t0 = clock_->Now();
  l->Write(HS("10.0.0.5:1000"));
  // The port changes each time but the key does not. The lines arrive 10 to 50 s after the first
  // record, inside the window, so all five are only counted.
  for (int i = 0; i < 5; ++i) {
    clock_->Advance(std::chrono::seconds(10));
    l->Write(HS("10.0.0.5:" + std::to_string(2000 + i)));
  }
  ASSERT_EQ(Recs().size(), 1u);
  EXPECT_EQ(Recs()[0].occ, 1);
  clock_->Advance(std::chrono::seconds(11));  // 61 s after the first record
  l->Write(HS("10.0.0.5:3000"));
  auto r = Recs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].occ, 6);  // five counted lines plus this one
  EXPECT_EQ(r[1].first, t0);
  EXPECT_EQ(r[1].line, HS("10.0.0.5:3000"));
  // Another host with the same failure is its own key.
  l->Write(HS("10.0.0.6:1"));
  EXPECT_EQ(Recs().size(), 3u);
  // Other lines pass through, blank ones vanish.
  l->Write("something else\n\n   \r\n");
  ASSERT_EQ(Recs().size(), 4u);
  EXPECT_EQ(Recs()[3].line, "something else");
}

TEST_F(ErrLogTest, FlushWritesOnlyQuietKeys) {
  auto l = Make(std::chrono::seconds(60));
  l->Write(HS("10.0.0.1:1"));
  l->Write(HS("10.0.0.1:2"));  // counted
  l->Write(HS("10.0.0.2:1"));
  l->Write(HS("10.0.0.2:2"));  // counted
  // Exactly one window: observe suppresses only below it and Flush accepts from it on, so both
  // paths fire at 60 s.
  clock_->Advance(std::chrono::seconds(60));
  l->Write(HS("10.0.0.2:3"));  // a window after its first record: reported with its count
  size_t before = Recs().size();
  l->Flush();
  auto r = Recs();
  ASSERT_EQ(r.size(), before + 1);
  EXPECT_EQ(r.back().line, HS("10.0.0.1:2"));
  // The first line was logged on arrival, so just the second is outstanding.
  EXPECT_EQ(r.back().occ, 1);
  l->Flush();
  EXPECT_EQ(Recs().size(), before + 1);  // nothing left to report
}

TEST_F(ErrLogTest, FlusherWritesPendingCountsAndOnStop) {
  auto l = Make(std::chrono::seconds(60));
  auto stop = l->startFlusher();
  // The flusher must already be sleeping on the fake clock; otherwise its first wait could begin
  // after the advance below and not end.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  l->Write(HS("10.0.0.1:1"));
  l->Write(HS("10.0.0.1:2"));
  l->Write(HS("10.0.0.1:3"));
  clock_->Advance(std::chrono::seconds(60));
  // The flush runs in the other task, so its record may appear a little after the advance.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Recs().size() >= 2; }));
  auto r = Recs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].occ, 2);
  l->Write(HS("10.0.0.9:1"));
  l->Write(HS("10.0.0.9:2"));  // active at stop: not written by the final flush
  stop();
  stop();
  // The third record is the first line from 10.0.0.9. Its repeat is not yet a window old when stop
  // flushes, and the second stop adds nothing.
  EXPECT_EQ(Recs().size(), 3u);
}

TEST_F(ErrLogTest, PruneKeepsTheMostRecentKeys) {
  auto l = Make(std::chrono::seconds(60));
  // The 10 ms steps give each key its own last-seen time, so the order of removal is fixed. All
  // 128 fit in 1.28 s, far below five windows, so no key is dropped for being idle and only the
  // size limit acts.
  for (int i = 0; i < 128; ++i) {
    l->Write(HS("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1"));
    clock_->Advance(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(l->size(), 128u);
  l->Write(HS("10.9.9.9:1"));
  EXPECT_EQ(l->size(), 64u);  // 63 most recent kept, then the new key
  // The newest old key survived: it is still throttled.
  size_t n = Recs().size();
  l->Write(HS("10.0.0.127:2"));
  EXPECT_EQ(Recs().size(), n);
  l->Write(HS("10.0.0.0:2"));  // dropped key: reported again at once
  EXPECT_EQ(Recs().size(), n + 1);
}

}  // namespace
}  // namespace tarnel::api::http
