/*
 * Checks errors on two separate counts: the text they print, and the identity or payload that Is
 * and As find in the cause tree. Half, Quarter and CheckEven place the propagation macros in real
 * return paths, so the Result tests see what a caller would get back.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

#include "pkg/base/format.h"

namespace base {
namespace {

const ErrorKind ErrTestNotFound{"thing not found"};
const ErrorKind ErrTestOther{"other"};

struct TooRecent {
  int wait_seconds;
};

TEST(ErrorTest, WrapPrintsChainAndKeepsIdentity) {
  Error e = Error::Wrap("open database", Error::Wrap("read header", ErrTestNotFound));
  EXPECT_EQ(e.message(), "open database: read header: thing not found");
  EXPECT_TRUE(Is(e, ErrTestNotFound));
  EXPECT_FALSE(Is(e, ErrTestOther));
  // Wrap sets no kind on the node it adds; the sentinel sits two levels down, and Is has to
  // recurse to reach it.
  EXPECT_EQ(e.kind(), nullptr);
}

TEST(ErrorTest, SentinelIdentityIsByObjectNotText) {
  const ErrorKind same_text{"thing not found"};
  Error e(ErrTestNotFound);
  EXPECT_TRUE(Is(e, ErrTestNotFound));
  EXPECT_FALSE(Is(e, same_text));
  // The string constructor leaves the kind null, so equal text is not enough to match.
  EXPECT_FALSE(Is(Error("thing not found"), ErrTestNotFound));
}

TEST(ErrorTest, OfKindPrintsOwnMessage) {
  Error e = Error::OfKind(ErrTestNotFound, "blob abc: thing not found");
  EXPECT_EQ(e.message(), "blob abc: thing not found");
  EXPECT_TRUE(Is(e, ErrTestNotFound));
}

TEST(ErrorTest, PayloadFoundThroughWrapping) {
  Error e = Error::WithPayload("too recent", TooRecent{30});
  Error w = Error::Wrap("start backup", e);
  // The payload belongs to the inner node, so As descends through the wrapper; the pointer stays
  // valid only while an error sharing that node lives.
  const TooRecent* p = As<TooRecent>(w);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->wait_seconds, 30);
  EXPECT_EQ(As<int>(w), nullptr);
}

TEST(ErrorTest, JoinKeepsEveryCause) {
  EXPECT_TRUE(Join({}).ok());
  Status s = Join({Error("first"), Error::Wrap("second", ErrTestOther)});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "first\nsecond: other");
  // Found two levels below the joined node, through the "second" wrapper.
  EXPECT_TRUE(Is(s, ErrTestOther));
  EXPECT_FALSE(Is(s, ErrTestNotFound));
}

TEST(ErrorTest, ErrorfWrapsEveryW) {
  Error e = Errorf("copy %s to %s: %w (and %w)", "a", "b", Error(ErrTestNotFound), Error(ErrTestOther));
  EXPECT_EQ(e.message(), "copy a to b: thing not found (and other)");
  EXPECT_TRUE(Is(e, ErrTestNotFound));
  EXPECT_TRUE(Is(e, ErrTestOther));
  Error plain = Errorf("no cause %d", 3);
  EXPECT_TRUE(plain.causes().empty());
  // %v prints the message without wrapping.
  Error v = Errorf("cause %v", Error(ErrTestNotFound));
  EXPECT_FALSE(Is(v, ErrTestNotFound));
}

Result<int> Half(int v) {
  // A negative odd number gives -1 here, which is still nonzero, so it is refused too.
  if (v % 2) return Error::OfKind(ErrTestOther, Format("%d is odd", v));
  return v / 2;
}

// The two steps use different macros so the message shows which halving failed: 12 gives 6 then 3,
// 3 fails at once with "3 is odd", and 6 gives 3, which fails as "second half: 3 is odd".
Result<int> Quarter(int v) {
  int h = BASE_TRY(Half(v));
  int q = BASE_TRY_WRAP("second half", Half(h));
  return q;
}

Status CheckEven(int v) {
  // The halved value is dropped; only success or the wrapped error matters.
  BASE_RETURN_IF_ERROR_WRAP("check", Half(v));
  return OkStatus();
}

TEST(ResultTest, ValuesErrorsAndPropagation) {
  auto ok = Quarter(12);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  auto first = Quarter(3);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "3 is odd");
  auto second = Quarter(6);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "second half: 3 is odd");
  EXPECT_TRUE(Is(second, ErrTestOther));
  EXPECT_EQ(second.value_or(-1), -1);
  EXPECT_THROW((void)second.value(), std::logic_error);
  EXPECT_TRUE(CheckEven(4).ok());
  EXPECT_EQ(CheckEven(5).message(), "check: 5 is odd");
}

TEST(ResultTest, SentinelConvertsToResult) {
  auto f = []() -> Result<std::string> { return ErrTestNotFound; };
  auto r = f();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTestNotFound));
  // A literal would need two user-defined conversions to go through std::string, so this return
  // depends on Result's converting constructor template.
  auto g = []() -> Result<std::string> { return "text"; };
  EXPECT_EQ(*g(), "text");
}

}  // namespace
}  // namespace base
