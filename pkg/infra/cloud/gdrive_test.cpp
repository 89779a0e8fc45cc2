// The Google Drive backend's own rules on the Drive fake: query escaping,
// duplicate files, stale ids of files and of cached folders, one folder
// creation for concurrent resolutions, rate limits, resumable uploads,
// paging, and the folder-lock wait that ends with its context.
#include "pkg/infra/cloud/gdrive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/testing/oauth2_fakes.h"

namespace tarnel::cloud {
namespace {

using testing::Fake;
using testing::FakeDeps;

// Runs the backend against the Drive fake and judges it both by what its calls return and by the
// requests the fake counted. Each test gets its own base folder, and the backends it opens share
// that folder, so a second backend finds what the first one stored. Request counts are read before
// and after a step and compared as a difference, because earlier steps of a test send requests
// too. Where work goes on in the background, Close has to come before the count.
class GoogleDrive : public ::testing::Test {
 protected:
  fixtures::CloudFake& fake = Fake<fixtures::StartGoogleDriveFake>();
  void SetUp() override {
    // The process id keeps test processes apart and the counter keeps the tests of one process
    // apart: the first two tests of process 4711 get gd-4711-1 and gd-4711-2.
    static std::atomic<int> n{0};
    base_ = "gd-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }
  // Issues new tokens on each call and builds a backend that has resolved no folder itself; what
  // it knows beforehand can only come from a cache file in cacheDir.
  std::shared_ptr<GoogleDriveBackend> open(const std::string& cacheDir = "") {
    auto t = fake.Issue();
    return NewGoogleDriveBackend(cacheDir, fake.clientID(), fake.clientSecret(), t.access, t.refresh, t.expiry, base_,
                                 "gd", FakeDeps(fake, "googledrive"));
  }
  int count(const std::string& what) { return fake.Count(what); }
  // Turns a failed Get into text, so that the comparison in the test prints the error instead of
  // reading a result that has no value.
  std::string text(GoogleDriveBackend& b, const std::string& key) {
    auto got = b.Get(ctx, key);
    return got.ok() ? std::string(base::AsString(*got)) : "error: " + got.error().message();
  }
  const base::Context ctx = base::Context::Background();
  std::string base_;
};

TEST_F(GoogleDrive, NamesWithQuotesAndBackslashesAreFound) {
  auto b = open();
  EXPECT_EQ(escapeDriveQL(R"(it's a \ name)"), R"(it\'s a \\ name)");
  // The first two keys carry the special character in the folder and in the file name, as each of
  // the two is looked up by name.
  for (const std::string key : {"o'neil/it's", R"(back\slash/a\b)", "plain/x"}) {
    ASSERT_TRUE(b->Put(ctx, key, base::ToBytes(key)).ok()) << key;
    EXPECT_EQ(text(*b, key), key);
    auto exists = b->Exists(ctx, key);
    ASSERT_TRUE(exists.ok());
    EXPECT_TRUE(*exists) << key;
  }
  // A new backend, without cache, finds the folders again by name.
  auto fresh = open();
  EXPECT_EQ(text(*fresh, "o'neil/it's"), "o'neil/it's");
  EXPECT_EQ(text(*fresh, R"(back\slash/a\b)"), R"(back\slash/a\b)");
}

TEST_F(GoogleDrive, PutReplacesTheNewestOfDuplicatesAndDeletesTheOthers) {
  auto b = open();
  ASSERT_TRUE(b->Put(ctx, "dup/k.json", base::ToBytes("v1")).ok());
  // rfind from position 0 gives 0 only if the header starts with this text; what follows the
  // prefix is left open.
  EXPECT_EQ(fake.LastHeader("POST /upload/drive/v3/files", "Content-Type")
                .rfind("multipart/related; boundary=tarnel_boundary_", 0),
            0u);
  // With the two copies there are three files of one name, so the next Put has to replace one and
  // delete two.
  fake.Duplicate("/" + base_ + "/dup/k.json");
  fake.Duplicate("/" + base_ + "/dup/k.json");
  const int deletes = count("DELETE /drive/v3/files/");
  ASSERT_TRUE(b->Put(ctx, "dup/k.json", base::ToBytes("v2")).ok());
  ASSERT_TRUE(b->Close().ok());  // waits for the background deletions
  EXPECT_EQ(count("DELETE /drive/v3/files/") - deletes, 2);
  EXPECT_EQ(text(*b, "dup/k.json"), "v2");
  int copies = 0;
  for (const auto& p : fake.Paths()) copies += p == "/" + base_ + "/dup/k.json";
  EXPECT_EQ(copies, 1);
}

TEST_F(GoogleDrive, AStaleFileIdIsRecreatedAndAStaleFolderIdIsResolvedAgain) {
  base::testing::TempDir cache("gd-cache");
  auto b = open(cache.path().string());
  ASSERT_TRUE(b->Put(ctx, "s/a", base::ToBytes("a1")).ok());
  fake.Fail("PATCH /upload/drive/v3/files/", 404,
            R"({"error":{"code":404,"message":"File not found","errors":[{"reason":"notFound"}]}})");
  // Counts only uploads that make a new file. Replacing goes out as PATCH, so the rise of 1 below
  // shows that the 404 led from an update to a creation.
  const int creates = count("POST /upload/drive/v3/files");
  ASSERT_TRUE(b->Put(ctx, "s/a", base::ToBytes("a2")).ok());
  EXPECT_EQ(count("POST /upload/drive/v3/files") - creates, 1);  // made anew
  // The fake still has the file the 404 was about: the next Put replaces
  // the newer one and removes the other.
  ASSERT_TRUE(b->Put(ctx, "s/a", base::ToBytes("a3")).ok());
  ASSERT_TRUE(b->Close().ok());
  EXPECT_EQ(text(*b, "s/a"), "a3");

  // The folder goes behind the cache's back; the next upload still lands,
  // and the cache file written at Close no longer holds the dead id.
  ASSERT_TRUE(b->Put(ctx, "s/t/deep", base::ToBytes("d")).ok());
  // Takes the folder s away together with t below it, so the cached ids of both are dead while the
  // one of the base folder still holds.
  fake.RemoveBehind("/" + base_ + "/s");
  ASSERT_TRUE(b->Put(ctx, "s/t/deep", base::ToBytes("again")).ok());
  EXPECT_EQ(text(*b, "s/t/deep"), "again");
  ASSERT_TRUE(b->Close().ok());
  // The cache file is read at construction, so this backend must be opened after the Close that
  // writes the file.
  auto reopened = open(cache.path().string());
  ASSERT_TRUE(reopened->Put(ctx, "s/t/other", base::ToBytes("o")).ok());
  EXPECT_EQ(text(*reopened, "s/t/other"), "o");
}

TEST_F(GoogleDrive, TwoTasksResolvingOneNewFolderCreateItOnce) {
  auto b = open();
  // Creates the base folder and x before the count is read, which leaves only the two lower
  // folders for the tasks to create.
  ASSERT_TRUE(b->PreflightFolders(ctx, {"x"}).ok());
  const int creates = count("POST /drive/v3/files");
  std::atomic<bool> go{false};
  // Each task writes only its own element, so the vector needs no lock; an element that was never
  // written would fail the ok() check with "unset".
  std::vector<base::Result<std::string>> ids(4, base::Error("unset"));
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The tasks spin until all four have been started, so that their resolutions overlap instead
    // of running one after the other.
    tasks.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // This call takes the whole folder path including the base folder, unlike Put and
      // PreflightFolders, which are given paths below it.
      ids[i] = b->ensureFolderDepth(ctx, base_ + "/x/new/leaf", 0);
    });
  }
  go = true;
  for (auto& t : tasks) t.join();
  EXPECT_EQ(count("POST /drive/v3/files") - creates, 2);  // "new" and "leaf"
  for (const auto& id : ids) {
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(*id, *ids[0]);
  }
}

TEST_F(GoogleDrive, RateLimitsAreRetriedAndMissingFoldersAreNotCreatedByReads) {
  auto b = open();
  ASSERT_TRUE(b->Put(ctx, "r/k", base::ToBytes("v")).ok());
  // The last argument limits the failure to one answer: the first lookup gets the 403 and the
  // retry gets the real answer.
  fake.Fail("GET /drive/v3/files?q=name", 403,
            R"({"error":{"code":403,"message":"Rate Limit Exceeded","errors":[{"reason":"rateLimitExceeded"}]}})", 1);
  EXPECT_EQ(text(*b, "r/k"), "v");
  const int creates = count("POST /drive/v3/files");
  // The three calls treat a missing folder differently: Exists answers false, Delete succeeds
  // because there is nothing left to remove, and List fails.
  auto exists = b->Exists(ctx, "none/deeper/k");
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  EXPECT_TRUE(b->Delete(ctx, "none/deeper/k").ok());
  EXPECT_EQ(count("POST /drive/v3/files"), creates);
  auto list = b->List(ctx, "none/");
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().message().find("folder not found"), std::string::npos) << list.error().message();
}

TEST_F(GoogleDrive, LargeObjectsGoUpResumableAndListingsFollowPages) {
  auto b = open();
  // 17 MiB and 3 bytes is above the multipart limit and splits into pieces of 8 MiB, 8 MiB and 1
  // MiB + 3 bytes, hence the three PUT requests expected below.
  base::Bytes big((size_t(17) << 20) + 3);
  // Mixing in i >> 9 makes the pattern repeat after 128 KiB instead of 256 bytes: byte 0 is 0 but
  // byte 512 is 1. Data moved by a few hundred bytes would therefore not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i ^ (i >> 9));
  const int pieces = count("PUT /upload/drive/v3/files?uploadType=resumable");
  ASSERT_TRUE(b->Put(ctx, "big/blob.qz", big).ok());
  EXPECT_EQ(count("PUT /upload/drive/v3/files?uploadType=resumable") - pieces, 3);
  auto got = b->Get(ctx, "big/blob.qz");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == big);
  ASSERT_TRUE(b->Put(ctx, "big/blob.qz", base::ToBytes("small")).ok());  // replacing shrinks it again
  EXPECT_EQ(text(*b, "big/blob.qz"), "small");

  for (int i = 0; i < 130; ++i) ASSERT_TRUE(b->Put(ctx, "pg/" + std::to_string(i), base::ToBytes("p")).ok());
  ASSERT_TRUE(b->Put(ctx, "pg/sub/inner", base::ToBytes("i")).ok());
  const int pages = count("pageToken=");
  auto list = b->List(ctx, "pg/");
  ASSERT_TRUE(list.ok()) << list.error().message();
  // 130 files directly in the folder and one in sub make 131; sub itself is not an object of the
  // listing.
  EXPECT_EQ(list->size(), 131u);
  EXPECT_EQ(count("pageToken=") - pages, 1);
}

// A server that answers a page token it gave before would have the listing
// read the same page for ever: the listing fails instead.
TEST_F(GoogleDrive, AListingWhoseAnswerRepeatsItsPageTokenFails) {
  auto b = open();
  ASSERT_TRUE(b->Put(ctx, "rep/one", base::ToBytes("x")).ok());
  const int before = count("pageSize=1000");
  // Both prepared answers name the same next page. The first is accepted, the second repeats the
  // token and ends the listing, so exactly two page requests are sent and the later List gets real
  // answers again.
  fake.Fail("pageSize=1000", 200, R"({"files":[],"nextPageToken":"same"})", 2);
  auto list = b->List(ctx, "rep/");
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().message().find("the answer repeats its page token \"same\""), std::string::npos)
      << list.error().message();
  EXPECT_EQ(count("pageSize=1000") - before, 2);
  auto again = b->List(ctx, "rep/");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->size(), 1u);
}

TEST(OAuth2Locks, AWaitEndsWithItsContextAndLeavesNothingHeld) {
  std::timed_mutex mu;
  mu.lock();
  auto pair = base::WithCancel(base::Context::Background());
  const base::Context ctx = pair.first;
  std::thread canceller([c = pair.second] {
    base::Context::Background().WaitFor(std::chrono::milliseconds(20));
    c();
  });
  auto st = lockWithContext(ctx, mu);
  // The join comes before the first ASSERT, since a failing ASSERT returns at once and destroying
  // a thread that was not joined ends the process.
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  mu.unlock();
  // The wait that gave up holds nothing.
  auto st2 = lockWithContext(base::Context::Background(), mu);
  ASSERT_TRUE(st2.ok());
  mu.unlock();
  auto [done, stop] = base::WithCancel(base::Context::Background());
  stop();
  // The context is canceled before the call and the mutex is free, so cancellation has to win over
  // a lock that could be had at once.
  EXPECT_TRUE(base::Is(lockWithContext(done, mu).error(), base::ErrCanceled));
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
  // A wait that lasts gets the mutex once its holder lets go.
  std::atomic<bool> held{false};
  // The holder locks and unlocks in its own thread, as a mutex must be released by the thread that
  // took it. Waiting for held makes sure that the call below meets a locked mutex and does not get
  // there first.
  std::thread holder([&] {
    mu.lock();
    held = true;
    base::Context::Background().WaitFor(std::chrono::milliseconds(30));
    mu.unlock();
  });
  while (!held) std::this_thread::yield();
  EXPECT_TRUE(lockWithContext(base::Context::Background(), mu).ok());
  mu.unlock();
  holder.join();
}

}  // namespace
}  // namespace tarnel::cloud
