/*
 * Sends notices through ShowDesktopNotice on a private session bus and reads back what a fake
 * notification server recorded. The first test compares the body that arrives with and without
 * "body-markup" among the server's capabilities. The second goes through three failures in turn:
 * no bus, a bus without a server, and a server that refuses.
 */
#include "pkg/platform/desktop_notice.h"

#include <gtest/gtest.h>

#include "pkg/platform/testing/fake_notifications.h"

namespace platform {
namespace {

TEST(DesktopNotice, OneNotifyCallWithTheTextsEscapedOnlyForMarkupServers) {
  testing::PrivateSessionBus bus;
  const DesktopNotice notice{"Tarnel Backup", "备份失败", "a <b> & c > d \"q\" 'x'"};
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    std::string wantBody;
  } cases[] = {
      {"markup", {"body", "body-markup"}, "a &lt;b&gt; &amp; c &gt; d \"q\" 'x'"},
      {"plain", {"body", "actions"}, "a <b> & c > d \"q\" 'x'"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the count of one call below covers this case alone.
    testing::FakeNotificationServer server(bus.address(), c.caps);
    auto st = ShowDesktopNotice(notice, {bus.address()});
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].appName, "Tarnel Backup");
    EXPECT_EQ(calls[0].summary, "备份失败");
    EXPECT_EQ(calls[0].body, c.wantBody) << c.name;
    EXPECT_EQ(calls[0].replacesID, 0u);
    EXPECT_EQ(calls[0].expire, -1);
  }
}

TEST(DesktopNotice, NoBusNoServerAndRefusalsAreErrors) {
  base::testing::TempDir dir;
  auto none = ShowDesktopNotice({"a", "b", "c"}, {"unix:path=" + (dir.path() / "nobus").string()});
  ASSERT_FALSE(none.ok());
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(none.message().rfind("desktop notification: ", 0), 0u) << none.message();

  testing::PrivateSessionBus bus;
  // A bus without the notification server.
  auto absent = ShowDesktopNotice({"a", "b", "c"}, {bus.address()});
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.message().rfind("desktop notification: ", 0), 0u) << absent.message();

  testing::FakeNotificationServer server(bus.address(), {"body"});
  server.failNotify();
  auto refused = ShowDesktopNotice({"a", "b", "c"}, {bus.address()});
  ASSERT_FALSE(refused.ok());
  // Looks for the reason itself, so a message that kept just the prefix would fail here.
  EXPECT_NE(refused.message().find("notices are off"), std::string::npos) << refused.message();
}

}  // namespace
}  // namespace platform
