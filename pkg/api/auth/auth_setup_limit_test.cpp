#include <gtest/gtest.h>

#include "pkg/api/testing/server_test_util.h"

namespace tarnel::api {
namespace {

using testing::Answer;
using testing::ErrorCode;
using testing::Local;

class SetupLimitTest : public testing::ServerFixture {
 protected:
  Answer SetPassword(const std::string& password) {
    auto r = Local("POST", "/api/v1/auth/setup-password", base::JsonEncode(base::Json{{"password", password}}));
    return Call(r);
  }
};

TEST_F(SetupLimitTest, FourthAttemptWithinAnHourLocksSetupForAnHour) {
  Build(true);
  for (int i = 0; i < 3; ++i) {
    auto a = SetPassword("short1");
    EXPECT_EQ(a.status, 400) << i;
    clock->Advance(std::chrono::minutes(10));
  }
  // The fourth attempt in the window locks, whatever it sends.
  auto fourth = SetPassword("good-password-1");
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(ErrorCode(fourth), "rate_limited");

  // The lock lasts one window from the moment it was set.
  clock->Advance(std::chrono::minutes(59));
  EXPECT_EQ(SetPassword("good-password-1").status, 429);
  clock->Advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  auto after = SetPassword("good-password-1");
  EXPECT_EQ(after.status, 200) << after.body;
}

}  // namespace
}  // namespace tarnel::api
