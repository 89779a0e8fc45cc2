// Fixture of the configuration-store mirror tests: a data folder with a real
// database in <data>/db, the plain settings store over it, and helpers to
// open the dual-write store, read its mirror and lose the database.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"
#include "pkg/infra/sqlite/source_repo.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite::testing {

inline MachineKeyFunc FixedKey() {
  return [] { return base::SecretBytes(base::Bytes(32, 0x5a)); };
}

class DualWriteFixture : public ::testing::Test {
 protected:
  void SetUp() override { OpenDB(); }
  void TearDown() override {
    if (store) store->Close();
    store.reset();
    if (db) (void)Close(db);
  }

  std::string data() const { return dir.path(); }
  std::string mirror() const { return data() + "/config.json"; }

  void OpenDB() {
    db = OpenAt(data() + "/db/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    inner = NewConfigRepo(db, FixedKey());
    plain = NewSourceRepo(db, clock);
  }
  std::shared_ptr<DualWriteConfigRepo> Open() {
    DualWriteOptions o;
    o.clock = clock;
    o.retryInterval = std::chrono::milliseconds(20);
    return NewDualWriteConfigRepo(inner, db, data(), o);
  }
  void Reopen() {
    if (store) store->Close();
    store = Open();
  }
  // Closes the store and the database and removes <data>/db, as a lost or
  // reinstalled database would leave the data folder.
  void LoseDatabase() {
    if (store) store->Close();
    store.reset();
    (void)Close(db);
    db.reset();
    std::filesystem::remove_all(data() + "/db");
    OpenDB();
  }
  base::Json Mirror() const {
    auto j = base::JsonParse(base::testing::ReadFileText(mirror()));
    EXPECT_TRUE(j.ok()) << "config.json does not parse";
    return j.ok() ? *j : base::Json();
  }
  std::string MirrorText() const { return base::testing::ReadFileText(mirror()); }
  std::string Plain(const std::string& key) {
    std::string v = "<none>";
    (void)db->QueryRow(base::Context::Background(), "SELECT value FROM app_config WHERE key = ? AND encrypted = 0",
                       {key}, [&](const Row& r) -> base::Status {
                         v = r.Text(0);
                         return base::Status();
                       });
    return v;
  }
  static source::Source NewSource(const std::string& path, const std::string& name) {
    source::Source s;
    s.Path = path;
    s.Name = name;
    s.Enabled = true;
    s.Schedule = "daily";
    s.Retention = "smart";
    s.WatchMode = "disabled";
    return s;
  }

  TempDir dir;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<DB> db;
  std::shared_ptr<ConfigRepo> inner;
  std::shared_ptr<SourceRepo> plain;
  std::shared_ptr<DualWriteConfigRepo> store;
};

}  // namespace tarnel::sqlite::testing
