#include "pkg/domain/session/session.h"

#include <gtest/gtest.h>

#include "pkg/domain/session/unimplemented.h"

namespace tarnel::session {
namespace {

// The bases of the session service's and store's fakes answer an error that
// is base::ErrNotImplemented naming the operation; the recovery of stale
// sessions answers an empty result.
TEST(UnimplementedService, AnswersNotImplementedNamingTheOperation) {
  UnimplementedService svc;
  UnimplementedRepo repo;
  const auto ctx = base::Context::Background();
  base::Status st = svc.CancelSession(ctx, "1_2");
  EXPECT_TRUE(base::Is(st, base::ErrNotImplemented));
  EXPECT_EQ(st.message(), "not implemented: CancelSession");
  EXPECT_EQ(svc.RecoverStaleSessions(ctx).Recovered, 0);
  auto got = repo.GetSession(ctx, "1_2");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "not implemented: GetSession");
}

}  // namespace
}  // namespace tarnel::session
