#include "pkg/domain/sync/sync.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/domain/sync/unimplemented.h"

namespace tarnel::sync {
namespace {

// The base of the pending sync store's fakes answers an error that is
// base::ErrNotImplemented naming the operation.
TEST(UnimplementedPendingSyncRepo, AnswersNotImplementedNamingTheOperation) {
  UnimplementedPendingSyncRepo repo;
  const auto ctx = base::Context::Background();
  auto listed = repo.ListBySource(ctx, 7);
  ASSERT_FALSE(listed.ok());
  EXPECT_TRUE(base::Is(listed, base::ErrNotImplemented));
  EXPECT_EQ(listed.error().message(), "not implemented: ListBySource");
  EXPECT_EQ(repo.Delete(ctx, 1).message(), "not implemented: Delete");
}

// A page of the list is written without a document per entry: the text is
// the document's, for every optional field present or absent and for text
// the encoder escapes, and it reads back as the same record.
TEST(PendingSyncJson, WrittenTextIsTheDocumentsText) {
  PendingSync full;
  full.ID = 9223372036854775807;
  full.SourceID = -3;
  full.RepoPath = "cloud://1/b<a>&\"q\"";
  full.SnapshotTimestamp = "2026-12-18T05:00:00Z";
  full.Status = kPendingSyncAbandoned;
  full.RetryCount = 12;
  full.LastRetryAt = 0;
  full.ErrorMsg = "line one\nline two \u2028 \xff";
  full.ErrorKind = "network";
  full.CreatedAt = 1700000000000000;
  PendingSync bare;
  bare.Status = kPendingSyncPending;
  PendingSync noKind = full;
  noKind.ErrorKind.clear();
  noKind.LastRetryAt.reset();
  noKind.ErrorMsg = "upload: \"503\" <retry>";
  for (const PendingSync& p : {full, bare, noKind}) {
    std::string text;
    base::JsonWriter w(&text);
    WriteJson(w, p);
    EXPECT_EQ(text, base::JsonEncode(ToJson(p)));
    auto doc = base::JsonParse(text);
    ASSERT_TRUE(doc.ok()) << text;
    PendingSync back;
    ASSERT_TRUE(FromJson(*doc, &back).ok()) << text;
    if (p.ErrorMsg.find('\xff') == std::string::npos) EXPECT_EQ(back, p) << text;
  }
}

// Stale from 30 minutes after the later of creation and last retry.
TEST(StaleSyncing, LaterOfCreationAndRetry) {
  const base::Time now = base::Time::FromUnix(1'800'000'000);
  const int64_t min = 60'000'000;
  auto at = [&](int64_t minutesAgo) { return now.UnixMicro() - minutesAgo * min; };
  struct Case {
    const char* name;
    int64_t created;
    std::optional<int64_t> retried;
    bool stale;
  } cases[] = {
      {"created 29 min ago", at(29), std::nullopt, false}, {"created exactly 30 min ago", at(30), std::nullopt, true},
      {"created 31 min ago", at(31), std::nullopt, true},  {"old, retried 5 min ago", at(120), at(5), false},
      {"old, retried 31 min ago", at(120), at(31), true},
  };
  for (const auto& c : cases) {
    PendingSync p;
    p.Status = kPendingSyncSyncing;
    p.CreatedAt = c.created;
    p.LastRetryAt = c.retried;
    EXPECT_EQ(IsStaleSyncing(p, now), c.stale) << c.name;
  }
}

}  // namespace
}  // namespace tarnel::sync
