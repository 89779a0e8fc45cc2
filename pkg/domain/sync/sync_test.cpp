#include "pkg/domain/sync/sync.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnel::sync
