// The Dropbox backend's own rules on the Dropbox fake: the order of folder
// calls and their cache, the re-check after a failed creation, missing
// paths (409 path/not_found), two-level paged listings, and exactly one
// refresh after a rejected token.
#include "pkg/infra/cloud/dropbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/testing/oauth2_fakes.h"

namespace tarnel::cloud {
namespace {

using testing::Fake;
using testing::FakeDeps;

// Runs each test against the Dropbox fake in a base folder of its own. A test opens a backend,
// notes the fake's request list or counters, acts, and compares only what was added since, so
// requests made while preparing do not blur the result.
class Dropbox : public ::testing::Test {
 protected:
  fixtures::CloudFake& fake = Fake<fixtures::StartDropboxFake>();
  void SetUp() override {
    static std::atomic<int> n{0};
    // Process id and a counter that lasts as long as the process keep the folders apart: the
    // second test of process 4711 works in "db-4711-2". Otherwise one test's objects could show up
    // in another's listing.
    base_ = "db-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }
  std::shared_ptr<DropboxBackend> open(const std::string& basePath, std::shared_ptr<base::Clock> clock = nullptr) {
    auto t = fake.Issue();
    auto d = FakeDeps(fake, "dropbox");
    d.clock = std::move(clock);
    return NewDropboxBackend(fake.clientID(), "", t.access, t.refresh, t.expiry, basePath, "db", d);
  }
  // The requests sent since `from`, without the host.
  std::vector<std::string> since(size_t from) {
    auto all = fake.Requests();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }
  const base::Context ctx = base::Context::Background();
  std::string base_;
};

TEST_F(Dropbox, FoldersAreCheckedAndMadeInOrderOnceAndKeysWithoutFoldersNeedNone) {
  auto b = open(base_ + "/PC1");
  size_t at = fake.Requests().size();
  ASSERT_TRUE(b->Put(ctx, "qz/0a/h.qz", base::ToBytes("blob")).ok());
  // The key lies under four folders: base, PC1, qz and 0a. Each is looked up and, being absent,
  // made before its child, which gives eight calls and then the upload.
  const std::vector<std::string> want = {"POST /2/files/get_metadata", "POST /2/files/create_folder_v2",  // base
                                         "POST /2/files/get_metadata", "POST /2/files/create_folder_v2",  // base/PC1
                                         "POST /2/files/get_metadata", "POST /2/files/create_folder_v2",  // qz
                                         "POST /2/files/get_metadata", "POST /2/files/create_folder_v2",  // qz/0a
                                         "POST /2/files/upload"};
  EXPECT_EQ(since(at), want);
  EXPECT_EQ(fake.LastHeader("POST /2/files/upload", "Dropbox-API-Arg"),
            R"({"autorename":false,"mode":"overwrite","mute":true,"path":"/)" + base_ + R"(/PC1/qz/0a/h.qz"})");
  at = fake.Requests().size();
  ASSERT_TRUE(b->Put(ctx, "qz/0a/i.qz", base::ToBytes("blob")).ok());
  ASSERT_TRUE(b->Put(ctx, "top", base::ToBytes("t")).ok());
  // Both keys lie in folders the first Put has already dealt with: "qz/0a" and, for "top", the
  // base path itself.
  EXPECT_EQ(since(at), (std::vector<std::string>{"POST /2/files/upload", "POST /2/files/upload"}));
  // Names beyond ASCII travel escaped in the header.
  ASSERT_TRUE(b->Put(ctx, "caf\xc3\xa9", base::ToBytes("c")).ok());
  // The two bytes C3 A9 are one character, U+00E9, and must become one escape; escaping byte by
  // byte would give two.
  EXPECT_NE(fake.LastHeader("POST /2/files/upload", "Dropbox-API-Arg").find("caf\\u00e9"), std::string::npos);
  auto got = b->Get(ctx, "caf\xc3\xa9");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(base::AsString(*got), "c");
}

TEST_F(Dropbox, AFailedCreationIsCheckedAgainAfterTwoSeconds) {
  auto clock = std::make_shared<base::FakeClock>();
  auto b = open(base_, clock);
  // Only one answer is planted. It meets the first folder this Put has to make, the base folder;
  // later creations get the fake's own answers.
  fake.Fail("/2/files/create_folder_v2", 500, R"({"error_summary":"internal_error/"})", 1);
  base::Status st = base::Error("unset");
  // Put runs on a thread of its own because it sleeps on the fake clock, which moves only when
  // this thread advances it.
  std::thread put([&] { st = b->Put(ctx, "f/k", base::ToBytes("v")); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // The advance has to wait for the sleeper: a clock moved before Put starts its wait would leave
  // that wait with its full two seconds to go, and join would hang.
  clock->Advance(std::chrono::seconds(2));
  put.join();
  ASSERT_TRUE(st.ok()) << st.message();
  auto exists = b->Exists(ctx, "f/k");
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
}

TEST_F(Dropbox, MissingPathsAndTwoLevelPagedListings) {
  auto b = open(base_);
  auto get = b->Get(ctx, "missing/x");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().message(), "not found: missing/x");
  auto range = b->GetRange(ctx, "missing/x", 0, 4);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().message(), "not found: missing/x");
  auto list = b->List(ctx, "missing/");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_TRUE(list->empty());

  for (int i = 0; i < 30; ++i) ASSERT_TRUE(b->Put(ctx, "qz/aa/" + std::to_string(i), base::ToBytes("x")).ok());
  ASSERT_TRUE(b->Put(ctx, "qz/bb/one", base::ToBytes("y")).ok());
  ASSERT_TRUE(b->Put(ctx, "qz/bb/deeper/skipped", base::ToBytes("z")).ok());
  const int pages = fake.Count("/2/files/list_folder/continue");
  auto qz = b->List(ctx, "qz/");
  ASSERT_TRUE(qz.ok()) << qz.error().message();
  std::set<std::string> keys;
  for (const auto& o : *qz) keys.insert(o.Key);
  EXPECT_EQ(keys.size(), 31u);
  // The set alone would hide an object listed twice; the vector's size shows it. 30 keys in aa and
  // one in bb make 31, and deeper/skipped lies a level too far down.
  EXPECT_EQ(qz->size(), 31u);  // each once
  EXPECT_EQ(keys.count("qz/bb/one"), 1u);
  EXPECT_EQ(keys.count("qz/bb/deeper/"), 0u);
  EXPECT_EQ(keys.count("qz/bb/deeper/skipped"), 0u);
  EXPECT_GE(fake.Count("/2/files/list_folder/continue") - pages, 1);
  EXPECT_TRUE(b->TestConnection(ctx).ok());
}

// A server that answers a cursor it gave before would have the listing
// read the same page for ever: the listing fails instead.
TEST_F(Dropbox, AListingWhoseAnswerRepeatsItsCursorFails) {
  auto b = open(base_);
  ASSERT_TRUE(b->Put(ctx, "rep/one", base::ToBytes("x")).ok());
  const int before = fake.Count("/2/files/list_folder");
  // Two planted answers of status 200 serve as the first page and its continuation; the second
  // brings back the cursor that was just sent.
  fake.Fail("/2/files/list_folder", 200, R"({"entries":[],"cursor":"same","has_more":true})", 2);
  auto list = b->List(ctx, "rep/");
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().message().find("the answer repeats its cursor \"same\""), std::string::npos)
      << list.error().message();
  // Exactly two requests also show that the failure is not tried again under the retry policy, and
  // that both planted answers are used up before the next listing.
  EXPECT_EQ(fake.Count("/2/files/list_folder") - before, 2);
  auto again = b->List(ctx, "rep/");  // the next listing, with fresh cursors, reads
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->size(), 1u);
}

TEST_F(Dropbox, ARejectedTokenLeadsToExactlyOneRefreshAndIsSaved) {
  base::testing::CaptureLog log;
  auto b = open(base_);
  std::vector<OAuth2Token> saved;
  b->SetOnTokenSave([&](const OAuth2Token& t) { saved.push_back(t); });
  ASSERT_TRUE(b->Put(ctx, "k", base::ToBytes("v")).ok());
  // One rejection only: the second download, sent with the refreshed token, gets the fake's real
  // answer.
  fake.Fail("POST /2/files/download", 401, R"({"error_summary":"expired_access_token/"})", 1);
  const int refreshes = fake.Count("POST /oauth2/token");
  auto got = b->Get(ctx, "k");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(fake.Count("POST /oauth2/token") - refreshes, 1);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(log.Count("dropbox: auth error, forcing token refresh and retrying"), 1u);
  EXPECT_EQ(log.Count(saved[0].AccessToken), 0u);
  EXPECT_EQ(log.Count(saved[0].RefreshToken), 0u);
  // The next operations use the new token without another refresh.
  ASSERT_TRUE(b->Exists(ctx, "k").ok());
  EXPECT_EQ(fake.Count("POST /oauth2/token") - refreshes, 1);
}

TEST_F(Dropbox, ObjectsAbove150MiBGoUpThroughAnUploadSession) {
  auto b = open(base_);
  base::Bytes big(kDropboxSingleUploadMax + 5);
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<uint8_t>(i >> 12);
  const int starts = fake.Count("/2/files/upload_session/start");
  const int appends = fake.Count("/2/files/upload_session/append_v2");
  const int finishes = fake.Count("/2/files/upload_session/finish");
  // Count matches part of a request's text, so "POST /2/files/upload" also takes in the session
  // calls; they are subtracted again.
  auto singleUploads = [&] { return fake.Count("POST /2/files/upload") - fake.Count("/2/files/upload_session/"); };
  const int singles = singleUploads();
  ASSERT_TRUE(b->Put(ctx, "big/blob", big).ok());
  EXPECT_EQ(fake.Count("/2/files/upload_session/start") - starts, 1);
  // Three pieces in three calls: start carries the first, the append the second, finish the rest.
  EXPECT_EQ(fake.Count("/2/files/upload_session/append_v2") - appends, 1);  // 64 + 64 + 22 MiB and 5 bytes
  EXPECT_EQ(fake.Count("/2/files/upload_session/finish") - finishes, 1);
  EXPECT_EQ(singleUploads() - singles, 0);
  auto got = b->Get(ctx, "big/blob");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == big);
  ASSERT_TRUE(b->Delete(ctx, "big/blob").ok());
}

}  // namespace
}  // namespace tarnel::cloud
