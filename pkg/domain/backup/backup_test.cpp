/*
 * Checks the error texts and kinds, the window parsing and time arithmetic, and the stub service
 * of the backup package. Messages are compared in full, so rewording one in the package breaks a
 * test here. The containment test builds its windows from minute numbers directly, so it does not
 * depend on the parser. The tests share no state.
 */
#include "pkg/domain/backup/backup.h"

#include <gtest/gtest.h>

#include "pkg/domain/backup/unimplemented.h"

namespace tarnel::backup {
namespace {

TEST(TooRecentErrorTest, TextAndIdentity) {
  base::Error e = NewTooRecentError(7, "Docs", std::chrono::seconds(25));
  EXPECT_EQ(e.message(), "backup started too recently: source 7 (Docs), please wait 25s");
  EXPECT_TRUE(base::Is(e, ErrTooRecent));
  EXPECT_FALSE(base::Is(e, ErrAlreadyRunning));
  const TooRecentError* p = base::As<TooRecentError>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->SourceID, 7);
  // The kind must survive a wrap, because callers test with Is after context has been put in
  // front.
  base::Error wrapped = base::Error::Wrap("start", e);
  EXPECT_TRUE(base::Is(wrapped, ErrTooRecent));
  // 90500 ms is one minute and 30.5 s: the fraction is kept, not rounded to whole seconds.
  EXPECT_EQ(NewTooRecentError(1, "x", std::chrono::milliseconds(90500)).message(),
            "backup started too recently: source 1 (x), please wait 1m30.5s");
}

TEST(ParseBackupWindowTest, Table) {
  // Times are minutes since midnight: 22:00 is 22 * 60 = 1320. For a failing row only the error
  // text is compared.
  struct Case {
    std::string in;
    int start, end;
    std::string err;
  } cases[] = {
      {"22:00-06:00", 1320, 360, ""},
      {" 08:30 - 17:45 ", 510, 1065, ""},
      {"", 0, 0, ""},
      {"24:00-06:00", 0, 0, "invalid start: invalid hour \"24\""},
      {"8-17", 0, 0, "invalid start: expected HH:MM, got \"8\""},
      {"08:00", 0, 0, "invalid backup_window \"08:00\": expected HH:MM-HH:MM"},
      {"08:00-09:60", 0, 0, "invalid end: invalid minute \"60\""},
      {"08:00-x:00", 0, 0, "invalid end: invalid hour \"x\""},
  };
  for (const auto& c : cases) {
    auto w = ParseBackupWindow(c.in);
    if (c.err.empty()) {
      // Has to be an ASSERT: the lines after it read through w, which holds no window after a
      // failure.
      ASSERT_TRUE(w.ok()) << c.in << ": " << w.error().message();
      EXPECT_EQ(w->Start, c.start) << c.in;
      EXPECT_EQ(w->End, c.end) << c.in;
    } else {
      ASSERT_FALSE(w.ok()) << c.in;
      EXPECT_EQ(w.error().message(), c.err);
    }
  }
}

TEST(BackupWindowTest, Contains) {
  auto at = [](int h, int m) { return base::Time::Date(2026, 3, 1, h, m, 0, 0, 3600); };
  // Start above end crosses midnight: 23:10 (1390) is past the start and 5:59 (359) before the
  // end, while 6:00 (360) is already outside.
  BackupWindow night{1320, 360};
  EXPECT_TRUE(night.Contains(at(23, 10)));
  EXPECT_TRUE(night.Contains(at(5, 59)));
  EXPECT_FALSE(night.Contains(at(6, 0)));
  EXPECT_FALSE(night.Contains(at(12, 0)));
  // The start belongs to the window and the end does not: 9:00 is 540, 17:00 is 1020.
  BackupWindow day{540, 1020};
  EXPECT_FALSE(day.Contains(at(17, 0)));
  EXPECT_TRUE(day.Contains(at(9, 0)));
  // Equal start and end restrict nothing, so 3:00 (180) is accepted.
  BackupWindow none{600, 600};
  EXPECT_TRUE(none.Contains(at(3, 0)));
}

// The base of the backup service's fakes: the operations answer an error
// that is base::ErrNotImplemented naming them; the plain queries answer
// empty.
TEST(UnimplementedService, AnswersNotImplementedNamingTheOperation) {
  UnimplementedService svc;
  const auto ctx = base::Context::Background();
  base::Status st = svc.BackupSource(ctx, 1, "manual");
  EXPECT_TRUE(base::Is(st, base::ErrNotImplemented));
  EXPECT_EQ(st.message(), "not implemented: BackupSource");
  auto started = svc.StartBackup(ctx, 1, "manual", false);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "not implemented: StartBackup");
  EXPECT_FALSE(svc.IsRunning(1));
  EXPECT_TRUE(svc.GetAllProgress(ctx).empty());
}

}  // namespace
}  // namespace tarnel::backup
