// A backup that fails before the engine runs (a missing source folder, a
// virtual source that cannot be synced, a database that cannot be dumped)
// still reaches the notification roads: the real notification service on
// the backup service's bus, the local SMTP server and a webhook receiver.
#include <gtest/gtest.h>

#include "pkg/base/format.h"
#include "pkg/domain/notify/notify.h"
#include "pkg/infra/services/backup/testing/services_e2e_fixture.h"
#include "pkg/infra/services/notify/testing/notify_test_util.h"

namespace tarnel::services {
namespace {

using base::testing::bg;

// Fails each sync with a plain error. The run puts "virtual source sync: " before the text, and
// the Wiki case expects the two joined.
class failingNotionSync : public VirtualSourceSyncer {
 public:
  base::Result<int> SyncToDir(const base::Context&, int64_t, const std::string&) override {
    return base::Error("notion api: 401 unauthorized");
  }
};

// Stands in for the dump tool, so the Shop DB case needs no MySQL server.
class failingDumper : public backup::DatabaseDumper {
 public:
  base::Result<Result> BackupDatabase(const base::Context&, int64_t, const std::string&) override {
    // The failure travels inside a successful Result, as a status and a message, not as a
    // base::Error. This covers the branch where the caller has to look at the status itself.
    return Result{"failed", "mysqldump: access denied"};
  }
};

// The backup service with the notification service on its bus. Built
// inside a test (one suite holds tests of several files), so it runs the
// fixture's set-up and tear-down itself.
class earlyFailureWorld : public testing::BackupServiceFixture {
 public:
  earlyFailureWorld() {
    startBackups([this](BackupServiceDeps& d) {
      // Keeps the backup service's own bus, so that the notifier below subscribes to the one on
      // which the runs publish.
      bus = d.Events;
      d.VirtualSyncer = std::make_shared<failingNotionSync>();
      d.DBService = std::make_shared<failingDumper>();
    });
    world.setEmail({"127.0.0.1", smtp.port(), "", "", "backup@example.test", "ops@example.test", false});
    world.setWebhook({hook.url("/hook"), "", "", true});
    NotifyServiceDeps nd;
    nd.Settings = world.settings;
    nd.SourceRepo = sources;
    nd.Desktop.address = testing::kNoDesktopBus;
    notifier = NewNotifyService(std::move(nd));
    // Subscribed before the test starts a run, so the first failure already finds a listener.
    notifier->Start(std::make_shared<notify::BusSubscriber>(bus));
  }
  // The notifier is closed while the fixture it draws on still stands; only then is the fixture
  // torn down. gtest does not run this object, so TearDown has to be called here.
  ~earlyFailureWorld() override {
    if (notifier) notifier->Close();
    BackupServiceFixture::TearDown();
  }
  // gtest declares TestBody pure virtual; the empty body lets a test create this class as a local
  // variable.
  void TestBody() override {}
  using BackupServiceFixture::backups;
  using BackupServiceFixture::configs;
  using BackupServiceFixture::db;
  using BackupServiceFixture::logs;
  using BackupServiceFixture::sessions;

  // Create fills in the ID that SetRepoPaths then needs. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value. All sources share one repository folder.
  source::Source addSource(const std::string& name, const std::string& path, const std::string& type) {
    source::Source s;
    s.Name = name;
    s.Path = path;
    s.Enabled = true;
    s.SourceType = type;
    EXPECT_TRUE(sources->Create(bg, &s).ok());
    EXPECT_TRUE(sources->SetRepoPaths(bg, s.ID, {(db.dir.path() / "repo").string()}).ok());
    return s;
  }

  // Members are destroyed in reverse order, so the notifier goes first and the two receivers last.
  testing::LocalSMTPServer smtp{"plain", "none"};
  testing::HTTPReceiver hook;
  testing::NotifyWorld world;
  std::shared_ptr<event::Bus> bus;
  std::shared_ptr<notify::Service> notifier;
};

TEST(HonestAnswersDoneWhen, SourceMissingNotifies) {
  earlyFailureWorld w;
  auto& db = w.db;
  auto& configs = w.configs;
  auto& backups = w.backups;
  auto& smtp = w.smtp;
  auto& hook = w.hook;
  auto& logs = w.logs;
  auto& sessions = w.sessions;
  auto addSource = [&](auto... a) { return w.addSource(a...); };
  const std::string gone = (db.dir.path() / "no-such-folder").string();
  auto missing = addSource("Missing", gone, "");
  auto started = addSource("Started", gone + "-2", "");
  auto notion = addSource("Wiki", "/notion/ws", "notion");
  auto database = addSource("Shop DB", "/db/shop", "database");
  // With a stored config the Shop DB run gets as far as the failing dumper.
  database::DBConfig cfg;
  cfg.SourceID = database.ID;
  cfg.Type = "mysql";
  cfg.Host = "127.0.0.1";
  cfg.Database = "shop";
  ASSERT_TRUE(configs->CreateConfig(bg, &cfg).ok());
  // Left without a config on purpose: this run stops at the config lookup, before the dumper.
  auto noConfig = addSource("Lost DB", "/db/lost", "database");

  // wantError is only the start of the message, since some cases end in text from the system or
  // the store.
  struct Case {
    source::Source src;
    bool async;  // through StartBackup, whose session is open before the check
    std::string wantError;
  };
  const Case cases[] = {
      {missing, false, base::Format("source path %s not accessible: ", gone)},
      {started, true, base::Format("source path %s-2 not accessible: ", gone)},
      {notion, false, "virtual source sync: notion api: 401 unauthorized"},
      {database, false, "database backup failed: mysqldump: access denied"},
      {noConfig, false, "get db config: "},
  };
  // The receivers are not emptied between cases, so the count runs on: the third case waits for
  // three mails and three webhooks. A notice that never comes leaves the count short and the wait
  // fails.
  size_t mails = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src.Name);
    std::string sessionID;
    if (c.async) {
      // StartBackup succeeds although the folder is missing; the failure shows only later, in the
      // notices, the log and the session.
      auto r = backups->StartBackup(bg, c.src.ID, "manual", false);
      ASSERT_TRUE(r.ok()) << r.error().message();
      sessionID = *r;
    } else {
      auto st = backups->BackupSource(bg, c.src.ID, "manual");
      ASSERT_FALSE(st.ok());
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(st.error().message().rfind(c.wantError, 0), 0u) << st.error().message();
    }
    ++mails;
    ASSERT_TRUE(base::testing::WaitUntil([&] {
      return smtp.messages().size() == mails && hook.requests().size() == mails;
    })) << "mails "
        << smtp.messages().size() << ", webhooks " << hook.requests().size();
    const auto mail = smtp.messages().back();
    EXPECT_EQ(mail.meta["subject"], "[Tarnel Backup] Backup failed: " + c.src.Name);
    const auto body = hook.requests().back().JSON();
    EXPECT_EQ(body["event"], "backup_failed");
    EXPECT_EQ(body["source_name"], c.src.Name);
    EXPECT_EQ(body["error"].get<std::string>().rfind(c.wantError, 0), 0u) << body.dump();
    // The activity log names the failure too.
    config::ListLogOptions o;
    // Limited to this source, so an earlier case's entry cannot satisfy the check.
    o.SourceID = c.src.ID;
    // Polled, because the arrival of the notices does not prove that the log entry is written. A
    // failed read counts as not yet.
    ASSERT_TRUE(base::testing::WaitUntil([&] {
      auto page = logs->List(bg, o);
      if (!page.ok()) return false;
      for (const auto& e : page->Items) {
        if (e.MessageKey == "backup.failed" && e.Level == "error") return true;
      }
      return false;
    }));
    // Only the asynchronous case has a session id to look up.
    if (!sessionID.empty()) {
      ASSERT_TRUE(base::testing::WaitUntil([&] {
        auto s = sessions->GetSession(bg, sessionID);
        return s.ok() && s->Status == "failed";
      }));
    }
  }
}

}  // namespace
}  // namespace tarnel::services
