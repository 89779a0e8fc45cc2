// Rate-limit answers on the OAuth2 backends' fakes: a 429 whose body asks
// for a wait (a Retry-After header, and "retry_after" in Dropbox's body) is
// retried, on the backend's own clock, after at least that many seconds
// plus one. Also the shared
// sub-folder listing, whose first failure is answered only once the
// listings it cancelled have ended.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/dropbox.h"
#include "pkg/infra/cloud/gdrive.h"
#include "pkg/infra/cloud/onedrive.h"
#include "pkg/infra/cloud/testing/oauth2_fakes.h"

namespace tarnel::cloud {
namespace {

using testing::Fake;
using testing::FakeDeps;

struct RateLimitCase {
  const char* provider;
  std::function<fixtures::CloudFake&()> fake;
  // A backend on the fake clock.
  std::function<std::shared_ptr<Backend>(fixtures::CloudFake&, const std::string& base, std::shared_ptr<base::Clock>)>
      open;
  // The request of a Get of `key` under `base` that gets the 429.
  std::function<std::string(const std::string& base, const std::string& key)> download;
  // Whether the wait the answer asks for holds (every backend reads the
  // Retry-After header; Dropbox's body says the same).
  bool waitsForRetryAfter;
};

std::vector<RateLimitCase> rateLimitCases() {
  return {
      {"dropbox", []() -> fixtures::CloudFake& { return Fake<fixtures::StartDropboxFake>(); },
       [](fixtures::CloudFake& f, const std::string& base, std::shared_ptr<base::Clock> clock) {
         auto t = f.Issue();
         auto d = FakeDeps(f, "dropbox");
         d.clock = std::move(clock);
         d.retry->MaxDelay = std::chrono::minutes(1);  // the asked wait is held up to this
         return std::shared_ptr<Backend>(
             NewDropboxBackend(f.clientID(), "", t.access, t.refresh, t.expiry, base, "rl", d));
       },
       [](const std::string&, const std::string&) { return std::string("POST /2/files/download"); }, true},
      {"onedrive", []() -> fixtures::CloudFake& { return Fake<fixtures::StartOneDriveFake>(); },
       [](fixtures::CloudFake& f, const std::string& base, std::shared_ptr<base::Clock> clock) {
         auto t = f.Issue();
         auto d = FakeDeps(f, "onedrive");
         d.clock = std::move(clock);
         d.retry->MaxDelay = std::chrono::minutes(1);  // the asked wait is held up to this
         return std::shared_ptr<Backend>(
             NewOneDriveBackend("", f.clientID(), "", t.access, t.refresh, t.expiry, base, "rl", d));
       },
       [](const std::string& base, const std::string& key) { return "GET /v1.0/me/drive/root:/" + base + "/" + key; },
       true},
      {"googledrive", []() -> fixtures::CloudFake& { return Fake<fixtures::StartGoogleDriveFake>(); },
       [](fixtures::CloudFake& f, const std::string& base, std::shared_ptr<base::Clock> clock) {
         auto t = f.Issue();
         auto d = FakeDeps(f, "googledrive");
         d.clock = std::move(clock);
         d.retry->MaxDelay = std::chrono::minutes(1);  // the asked wait is held up to this
         return std::shared_ptr<Backend>(
             NewGoogleDriveBackend("", f.clientID(), f.clientSecret(), t.access, t.refresh, t.expiry, base, "rl", d));
       },
       [](const std::string&, const std::string&) { return std::string("alt=media"); }, true},
  };
}

TEST(OAuth2RateLimits, A429WithRetryAfterIsRetriedAndItsWaitHeld) {
  const auto ctx = base::Context::Background();
  // Dropbox's answer to a rate-limited call, with the wait in its body and
  // in the header the other services use.
  const std::string body =
      R"({"error_summary":"too_many_requests/...","error":{"reason":{".tag":"too_many_requests"},"retry_after":7}})";
  for (const auto& c : rateLimitCases()) {
    SCOPED_TRACE(c.provider);
    auto& fake = c.fake();
    const std::string base = std::string("rl-") + c.provider + "-" + std::to_string(::getpid());
    auto clock = std::make_shared<base::FakeClock>();
    auto b = c.open(fake, base, clock);
    ASSERT_TRUE(b->Put(ctx, "k/blob", base::ToBytes("payload")).ok());
    const std::string match = c.download(base, "k/blob");
    const int before = fake.Count(match);
    fake.Fail(match, 429, body, 1, "Retry-After: 7");

    base::Result<base::Bytes> got = base::Error("unset");
    std::thread get([&] { got = b->Get(ctx, "k/blob"); });
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(fake.Count(match) - before, 1);
    clock->Advance(std::chrono::seconds(7));
    if (c.waitsForRetryAfter) {
      // 7 s passed: the attempt still waits for the eighth.
      EXPECT_EQ(clock->Sleepers(), 1u);
      EXPECT_EQ(fake.Count(match) - before, 1);
    }
    clock->Advance(std::chrono::seconds(1));
    get.join();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(base::AsString(*got), "payload");
    EXPECT_EQ(fake.Count(match) - before, 2);
    ASSERT_TRUE(b->Delete(ctx, "k/blob").ok());
  }
}

// Sub-listings that keep running for a while after they were cancelled:
// the failure of one must not be answered while the others still run, or
// the caller would free what they use.
TEST(OAuth2Listings, TheFirstFailureIsAnsweredOnceTheCancelledListingsHaveEnded) {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  int running = 0, maxRunning = 0, sawCancel = 0, endedAfterAnswer = 0;
  std::vector<size_t> started;
  auto result = std::make_shared<base::Result<std::vector<ObjectInfo>>>(std::vector<ObjectInfo>{});
  std::thread caller([&] {
    auto r = listSubfolders(base::Context::Background(), 6, 3,
                            [&](const base::Context& sub, size_t i) -> base::Result<std::vector<ObjectInfo>> {
                              {
                                std::lock_guard l(mu);
                                started.push_back(i);
                                maxRunning = std::max(maxRunning, ++running);
                              }
                              cv.notify_all();
                              auto leave = [&] {
                                std::lock_guard l(mu);
                                --running;
                                if (answered) ++endedAfterAnswer;
                              };
                              if (i == 2) {
                                // Fails once the first two are under way.
                                std::unique_lock l(mu);
                                cv.wait(l, [&] { return started.size() >= 3; });
                                l.unlock();
                                leave();
                                return base::Error("list folder 2: 500");
                              }
                              if (i < 2) {
                                sub.Wait();
                                {
                                  std::lock_guard l(mu);
                                  ++sawCancel;
                                }
                                // Still busy after the cancel: an answer given now
                                // would be seen here.
                                std::unique_lock l(mu);
                                cv.wait_for(l, std::chrono::milliseconds(300), [&] { return answered; });
                                l.unlock();
                                leave();
                                return base::Error("list folder: " + sub.Err().message());
                              }
                              // Started after the failure: the context is over already.
                              const bool cancelled = sub.Done();
                              leave();
                              if (!cancelled) return base::Error("listing started with a live context");
                              return sub.Err().error();
                            });
    std::lock_guard l(mu);
    *result = std::move(r);
    answered = true;
    cv.notify_all();
  });
  caller.join();
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "list folder 2: 500");
  EXPECT_EQ(sawCancel, 2);
  EXPECT_EQ(endedAfterAnswer, 0);
  EXPECT_EQ(running, 0);
  EXPECT_LE(maxRunning, 3);
}

}  // namespace
}  // namespace tarnel::cloud
