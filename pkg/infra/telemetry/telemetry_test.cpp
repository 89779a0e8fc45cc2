/*
 * Drives the ping service with a fake clock and a recording client, so days of schedule pass in
 * moments and no network is used. The service's task runs on its own thread: a test waits until
 * the task sleeps on the clock, advances the time, then waits for the ping or log record that
 * should follow. That order matters, because time advanced before the task sleeps would not count
 * towards its delay. Log output is checked by swapping the default logger for the length of a
 * test.
 */
#include "pkg/infra/telemetry/telemetry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/testing/testing.h"

using namespace std::chrono_literals;
namespace tl = tarnel::telemetry;

namespace {

struct Ping {
  base::Time at;
  std::string url, contentType, body;
};

// Post runs on the service's task while the test thread reads, so mu_ guards the list and cv_
// wakes a waiting test.
class FakeClient : public tl::HTTPClient {
 public:
  explicit FakeClient(std::shared_ptr<base::FakeClock> clock) : clock_(std::move(clock)) {}
  base::Status Post(const base::Context&, const std::string& url, const std::string& contentType,
                    const std::string& body) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Recorded before fail_ is looked at, so failed attempts count as pings too.
    pings_.push_back({clock_->Now(), url, contentType, body});
    cv_.notify_all();
    if (fail_) return base::Error("Post: connection refused");
    return base::OkStatus();
  }
  bool WaitForPings(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    // The 10 s are real time, not fake clock time: a missing ping fails the test instead of
    // hanging it.
    return cv_.wait_for(lk, 10s, [&] { return pings_.size() >= n; });
  }
  std::vector<Ping> pings() {
    std::lock_guard<std::mutex> lk(mu_);
    // Returns a copy made under the lock, so the test can inspect it while the task goes on.
    return pings_;
  }
  std::atomic<bool> fail_{false};

 private:
  std::shared_ptr<base::FakeClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ping> pings_;
};

// Collects the default logger's records at every level for one test.
class CapturedLog {
 public:
  CapturedLog() : old_(base::Log()) {
    auto level = std::make_shared<base::LevelVar>(base::LogLevel::Debug);
    // The handler writes into this object, so the destructor must put the old logger back before
    // text_ and mu_ are destroyed.
    base::SetDefaultLogger(base::Logger(base::NewJSONHandler(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lk(mu_);
          text_.append(line);
        },
        level)));
  }
  ~CapturedLog() { base::SetDefaultLogger(old_); }
  std::string text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }

 private:
  base::Logger old_;
  std::mutex mu_;
  std::string text_;
};

// Members are initialised in declaration order, and svc comes last because it uses clock, client
// and sources. It is also destroyed first, which stops the task before the rest goes.
struct Fixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(clock);
  std::atomic<int64_t> sources{3};
  base::Time start = clock->Now();
  tl::Service svc{"https://usage.example",
                  "0123456789abcdef0123456789abcdef",
                  "0.1.67",
                  [this] { return sources.load(); },
                  client,
                  clock};
};

}  // namespace

TEST(Telemetry, PingsAfterThirtySecondsAndThenDaily) {
  Fixture f;
  f.svc.Start();
  f.svc.Start();  // a second Start starts no second task
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  // One sleeper after two Start calls proves that only one task is running.
  EXPECT_EQ(f.clock->Sleepers(), 1u);
  f.clock->Advance(29s);
  EXPECT_TRUE(f.client->pings().empty());
  f.clock->Advance(1s);
  ASSERT_TRUE(f.client->WaitForPings(1));
  f.sources = 5;  // counted at the time of each ping
  for (int day = 1; day <= 2; ++day) {
    // The task must be asleep again before the clock moves, or its 24 h would be counted from the
    // later time.
    ASSERT_TRUE(f.clock->WaitForSleepers(1));
    f.clock->Advance(24h);
    // Day 1 expects 2 pings in total and day 2 expects 3, because the first came at 30 s.
    ASSERT_TRUE(f.client->WaitForPings(static_cast<size_t>(day + 1)));
  }
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  f.clock->Advance(2h);  // 50 h in all: no fourth ping
  f.svc.Stop();
  auto pings = f.client->pings();
  ASSERT_EQ(pings.size(), 3u);
  // The client stamps each ping with the fake clock, so the times are exact: 30 s, 24 h 30 s and
  // 48 h 30 s.
  EXPECT_EQ(pings[0].at, f.start.Add(30s));
  EXPECT_EQ(pings[1].at, f.start.Add(24h + 30s));
  EXPECT_EQ(pings[2].at, f.start.Add(48h + 30s));
  EXPECT_EQ(pings[0].url, "https://usage.example/api/v1/telemetry/ping");
  EXPECT_EQ(pings[0].contentType, "application/json");
#if defined(__x86_64__)
  const std::string arch = "amd64";
#elif defined(__aarch64__)
  const std::string arch = "arm64";
#else
  const std::string arch = "unknown";
#endif
  // Compares the whole text, so a change in key order or spacing fails here as well.
  EXPECT_EQ(pings[0].body, R"({"install_id":"0123456789abcdef0123456789abcdef","version":"0.1.67","os":"linux",)"
                           R"("arch":")" +
                               arch + R"(","source_count":3})");
  EXPECT_NE(pings[1].body.find("\"source_count\":5"), std::string::npos);
}

TEST(Telemetry, StopBeforeTheFirstPingSendsNothing) {
  Fixture f;
  f.svc.Start();
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  f.clock->Advance(10s);
  f.svc.Stop();
  // Stop released the task's sleep; moving the clock past the ping time
  // afterwards sends nothing.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return f.clock->Sleepers() == 0; }));
  // Well past the 30 s mark, so a task that had survived Stop would have had its ping fall due.
  f.clock->Advance(48h);
  EXPECT_TRUE(f.client->pings().empty());
}

TEST(Telemetry, FailuresAreDebugRecordsAndNotRetried) {
  // Declared before the fixture and so destroyed after it: the service is stopped while the
  // capturing logger is still in place.
  CapturedLog log;
  Fixture f;
  f.client->fail_ = true;
  f.svc.Start();
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  f.clock->Advance(30s);
  ASSERT_TRUE(f.client->WaitForPings(1));
  // The failure is logged before the task sleeps again, so this wait also makes sure that the
  // record is there when the text is read below.
  ASSERT_TRUE(f.clock->WaitForSleepers(1));  // back to waiting: no retry
  // One hour short of the next regular ping, so a second ping here could only be a retry.
  f.clock->Advance(23h);
  EXPECT_EQ(f.client->pings().size(), 1u);
  f.svc.Stop();
  const std::string text = log.text();
  EXPECT_NE(text.find(R"("level":"DEBUG","msg":"telemetry: send","error":"Post: connection refused")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("component"), std::string::npos);
}

TEST(Telemetry, ACrashInsideThePingEndsTheTask) {
  CapturedLog log;
  auto clock = std::make_shared<base::FakeClock>();
  auto client = std::make_shared<FakeClient>(clock);
  // The callback throws while the payload is being built, before Post is reached, which is why the
  // client sees no ping.
  tl::Service svc(
      "https://usage.example", "id", "v", []() -> int64_t { throw std::runtime_error("boom"); }, client, clock);
  svc.Start();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(30s);
  // Polls the log because no ping will arrive to wait for.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return log.text().find("telemetry: panic") != std::string::npos; }));
  EXPECT_NE(log.text().find(R"("msg":"telemetry: panic","panic":")"), std::string::npos) << log.text();
  // No sleeper is left, so the task did not go back to its loop after the exception.
  EXPECT_EQ(clock->Sleepers(), 0u);
  EXPECT_TRUE(client->pings().empty());
}

TEST(Telemetry, NoAddressOrSwitchedOffMeansNoPing) {
  auto clock = std::make_shared<base::FakeClock>();
  auto client = std::make_shared<FakeClient>(clock);
  tl::Service svc(
      "", "id", "v", [] { return int64_t{1}; }, client, clock);
  svc.Start();
  // Start returns before creating a task when the address is empty, so this can be checked without
  // waiting.
  EXPECT_EQ(clock->Sleepers(), 0u);
  clock->Advance(48h);
  EXPECT_TRUE(client->pings().empty());
  EXPECT_EQ(tl::DefaultServerURL(), "");  // this build sets no address

  tl::Service never("https://usage.example", "id", "v", nullptr, client, clock);
  never.Stop();  // never started: nothing happens

  // Anything but the exact text "0" leaves the ping enabled, including the empty value and "00".
  const std::pair<const char*, bool> env[] = {{"0", false}, {"1", true}, {"", true}, {"false", true}, {"00", true}};
  for (const auto& [value, enabled] : env) {
    ::setenv("TARNEL_TELEMETRY", value, 1);
    EXPECT_EQ(tl::EnabledByEnvironment(), enabled) << value;
  }
  ::unsetenv("TARNEL_TELEMETRY");
  EXPECT_TRUE(tl::EnabledByEnvironment());
}
