// The oversight service end to end over engine-built repositories, the real
// stores and the real retention service's verification.
#include <gtest/gtest.h>

#include "ombrel-core/simple/blob_decode.h"
#include "pkg/infra/services/oversight/testing/oversight_fixture.h"

namespace tarnel::services {
namespace {

using base::testing::bg;
using base::testing::CaptureLog;
using base::testing::WaitUntil;
using testing::OversightFixture;

class OversightDoneWhen : public OversightFixture {};

TEST_F(OversightDoneWhen, UnverifiedIsNotHealthy) {
  const std::string repo = MakeRepo("new");
  const int64_t id = AddSource("new", {repo});
  SaveManifest(repo, id, 1'700'000'000, {StoreBlob(repo, Plain(1))});

  auto first = svc->GetGCHealth(bg, repo);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->VerifiedAt, 0);
  EXPECT_FALSE(first->Healthy);
  // An outstanding verification is named in Unchecked, which tells "not yet known" apart from a
  // repository found to be damaged.
  EXPECT_EQ(first->Unchecked, (std::vector<std::string>{"verification"}));
  auto check = svc->CheckGCHealth(bg);
  ASSERT_TRUE(check.ok());
  // The check may find the verification done by now; before, it raises
  // nothing of the blobs.
  for (const auto& h : check->healths) {
    if (h.VerifiedAt == 0) EXPECT_TRUE(check->alerts.empty());
  }

  ASSERT_TRUE(WaitVerified(repo));
  auto after = svc->GetGCHealth(bg, repo);
  EXPECT_TRUE(after->Healthy);
  EXPECT_TRUE(after->BlobIntegrityOK);
  // Exact equality works because this test leaves the fake clock where it stands.
  EXPECT_EQ(after->VerifiedAt, clock->Now().UnixMilli());
  EXPECT_TRUE(after->Unchecked.empty());
  EXPECT_EQ(after->Score, 100);
}

TEST_F(OversightDoneWhen, MissingBlobAlertsThenRepairs) {
  const std::string a = MakeRepo("a");
  const std::string b = MakeRepo("b");
  const int64_t id = AddSource("docs", {a, b});
  const base::Bytes plain = Plain(3);
  const std::string lost = StoreBlob(a, plain);
  // The same content yields the same blob id in both repositories, which is what lets the copy in
  // b replace the one lost from a.
  ASSERT_EQ(StoreBlob(b, plain), lost);
  // A second blob, present in both repositories, shows that the counts below cover the lost blob
  // alone: one missing, not two.
  const std::string kept = StoreBlob(a, Plain(4));
  StoreBlob(b, Plain(4));
  SaveManifest(a, id, 1'700'000'000, {lost, kept});
  SaveManifest(b, id, 1'700'000'000, {lost, kept});
  // Removed after both manifests are saved, so a still refers to a blob it no longer holds.
  RemoveBlob(a, lost);

  (void)svc->CheckGCHealth(bg);
  ASSERT_TRUE(WaitVerified(a));
  // Both repositories must be verified before the next check, or the single critical alert would
  // not show that b came out sound.
  ASSERT_TRUE(WaitVerified(b));
  auto check = svc->CheckGCHealth(bg);
  ASSERT_TRUE(check.ok());
  std::vector<oversight::Alert> critical;
  for (const auto& al : check->alerts) {
    if (al.Severity == "critical") critical.push_back(al);
  }
  ASSERT_EQ(critical.size(), 1u);
  // A match at position 0 is a prefix test; the rest of the alert's ID is left open.
  EXPECT_EQ(critical[0].ID.rfind("gc_blob_missing-" + a + "-", 0), 0u);
  EXPECT_EQ(critical[0].RepoPath, a);

  auto res = svc->RepairMissingBlobs(bg, a);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->MissingBlobs, 1);
  EXPECT_EQ(res->RestoredBlobs, 1);
  EXPECT_EQ(res->StillMissing, 0);
  // Reads the restored file from disk, decodes it and hashes it again, so the proof does not lean
  // on the counts the repair reported.
  const std::string stored = base::testing::ReadFileText(ombrel::simple::BlobPath(a, lost));
  auto decoded = ombrel::simple::DecodeStoredBlob(base::AsBytes(stored), {}, lost);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(base::Sha256Hex(*decoded), lost);
  auto rows = logs->GetCleanupLogs(bg, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(rows->front().Action, "repair");
  EXPECT_EQ(rows->front().RepoPath, a);
  // In a repair row this field is expected to be 1, in step with the one blob restored.
  EXPECT_EQ(rows->front().BlobsRemoved, 1);
  EXPECT_EQ(rows->front().Error, "");
}

TEST_F(OversightDoneWhen, NeverBackedUpOverdue) {
  const int64_t id = AddSource("fresh", {}, "daily");
  auto h = svc->GetBackupHealth(bg, id);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->OverdueMs, 0);
  // A daily source is allowed 36 hours here: at 37 hours it is overdue by one hour, or 3,600,000
  // ms. With no backup on record, the time runs from when the source was added.
  clock->Advance(std::chrono::hours(37));
  h = svc->GetBackupHealth(bg, id);
  EXPECT_EQ(h->LastBackupAt, 0);
  EXPECT_EQ(h->OverdueMs, 3'600'000);
  EXPECT_FALSE(h->Healthy);
  auto check = svc->CheckBackupHealth(bg);
  ASSERT_TRUE(check.ok());
  ASSERT_EQ(check->alerts.size(), 1u);
  EXPECT_EQ(check->alerts[0].Title, "Backup Overdue");
  EXPECT_EQ(check->alerts[0].Detail, "Source fresh exceeded expected backup interval by 3600000ms");
}

TEST_F(OversightDoneWhen, NoReverifyWithin24h) {
  // Capturing starts before the first health query, so the log line of the first verification is
  // included in the count.
  CaptureLog log;
  const std::string repo = MakeRepo("r");
  const int64_t id = AddSource("r", {repo});
  SaveManifest(repo, id, 1'700'000'000, {StoreBlob(repo, Plain(5))});
  (void)svc->GetGCHealth(bg, repo);
  ASSERT_TRUE(WaitVerified(repo));
  // 23 * 6 steps of 10 minutes make 1,380 minutes, or 23 hours, which stays inside the 24-hour
  // window.
  for (int i = 0; i < 23 * 6; ++i) {
    clock->Advance(std::chrono::minutes(10));
    auto h = svc->GetGCHealth(bg, repo);
    ASSERT_TRUE(h.ok());
    // The stored verification has to remain valid at each step, not just at the end.
    ASSERT_NE(h->VerifiedAt, 0) << "after " << (i + 1) * 10 << " min";
    // The full check is repeated as well, so that neither it nor the single query sets off another
    // verification.
    auto all = svc->CheckAll(bg);
    ASSERT_TRUE(all.ok());
  }
  svc->Stop();
  EXPECT_EQ(log.Count("verify repo complete"), 1u);
  // The stored cleanup rows are a second record beside the log, and both must show exactly one
  // verification.
  EXPECT_EQ(CleanupRows(repo, "verify"), 1);
}

}  // namespace
}  // namespace tarnel::services
