// The domain storage contracts run on the SQLite stores and on their
// dual-write wrappers, each over a fresh migrated database in a temporary
// folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/config/testing/config_repo_contract.h"
#include "pkg/domain/snapshot/testing/pin_repo_contract.h"
#include "pkg/domain/snapshot/testing/snapshot_note_repo_contract.h"
#include "pkg/domain/source/testing/source_repo_contract.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"
#include "pkg/infra/sqlite/dual_write_note_pin_repo.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/source_repo.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using namespace ::tarnel::config::testing;    // NOLINT(google-build-using-namespace): the suites' names
using namespace ::tarnel::snapshot::testing;  // NOLINT(google-build-using-namespace)
using namespace ::tarnel::source::testing;    // NOLINT(google-build-using-namespace)

// A migrated database at <data>/db/tarnel.db, closed at the end.
struct Database {
  // Members are built before this body runs, so the temporary folder already exists. EXPECT is
  // used because the fatal ASSERT macros return from the function, which a constructor does not
  // allow. The null check keeps a failed open from crashing in the migrations.
  Database() {
    db = testing::OpenAt(data() + "/db/tarnel.db");
    EXPECT_NE(db, nullptr);
    if (db) {
      EXPECT_TRUE(RunMigrations(*db).ok());
    }
  }
  // Runs before the members are destroyed, so the database is closed while its folder is still
  // there.
  ~Database() {
    if (db) (void)Close(db);
  }
  std::string data() const { return dir.path().string(); }

  base::testing::TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 3, 1, 12, 0, 0, 0));
};

// Returns the same 32 bytes on every call, so a value sealed by one call can be opened by a later
// one.
MachineKeyFunc FixedKey() {
  return [] { return base::SecretBytes(base::Bytes(32, 0x5a)); };
}

// The dual-write settings store over the plain one, closed (its queue
// flushed) before the database.
struct DualWrite : Database {
  // The Database base is complete at this point, so db, clock and data() can be used. The store
  // shares the fixture's fake clock.
  DualWrite() {
    DualWriteOptions o;
    o.clock = clock;
    o.retryInterval = std::chrono::milliseconds(20);
    store = NewDualWriteConfigRepo(NewConfigRepo(db, FixedKey()), db, data(), o);
  }
  // A derived destructor runs before that of its base, which is what puts this Close ahead of the
  // closing of the database in ~Database.
  ~DualWrite() {
    if (store) store->Close();
  }
  std::shared_ptr<DualWriteConfigRepo> store;
};

// The fixtures from here on share one shape: a base that prepares the database, and Repo(), which
// gives the contract suite the domain interface. Member initialisers run after the base
// constructor, so db is already migrated when the repository is built.
struct SQLiteSources : Database {
  std::shared_ptr<SourceRepo> repo = NewSourceRepo(db, clock);
  source::SourceRepo& Repo() { return *repo; }
};
struct DualWriteSources : DualWrite {
  // Obtained from the settings store rather than built on its own. As a member of the derived
  // struct it is released before ~DualWrite closes that store.
  std::shared_ptr<source::SourceRepo> repo = store->SourceRepo();
  source::SourceRepo& Repo() { return *repo; }
};
// The first argument prefixes the test names, so a failure shows which of the two implementations
// broke the shared contract.
INSTANTIATE_TYPED_TEST_SUITE_P(SQLite, SourceRepoContract, ::testing::Types<SQLiteSources>);
INSTANTIATE_TYPED_TEST_SUITE_P(DualWrite, SourceRepoContract, ::testing::Types<DualWriteSources>);

struct SQLiteConfig : Database {
  std::shared_ptr<ConfigRepo> repo = NewConfigRepo(db, FixedKey());
  config::ConfigRepo& Repo() { return *repo; }
};
// Needs no repository member, since the dual-write store itself implements the settings interface.
struct DualWriteConfig : DualWrite {
  config::ConfigRepo& Repo() { return *store; }
};
INSTANTIATE_TYPED_TEST_SUITE_P(SQLite, ConfigRepoContract, ::testing::Types<SQLiteConfig>);
INSTANTIATE_TYPED_TEST_SUITE_P(DualWrite, ConfigRepoContract, ::testing::Types<DualWriteConfig>);

struct SQLitePins : Database {
  std::shared_ptr<PinRepoImpl> repo = NewPinRepo(db);
  snapshot::PinRepo& Repo() { return *repo; }
};
// Derives from Database, not DualWrite: this wrapper is built straight over the plain pin store
// and the data folder, without the settings store.
struct DualWritePins : Database {
  std::shared_ptr<DualWritePinRepo> repo = NewDualWritePinRepo(NewPinRepo(db), data());
  snapshot::PinRepo& Repo() { return *repo; }
};
INSTANTIATE_TYPED_TEST_SUITE_P(SQLite, PinRepoContract, ::testing::Types<SQLitePins>);
INSTANTIATE_TYPED_TEST_SUITE_P(DualWrite, PinRepoContract, ::testing::Types<DualWritePins>);

struct SQLiteNotes : Database {
  std::shared_ptr<SnapshotNoteRepoImpl> repo = NewSnapshotNoteRepo(db);
  snapshot::SnapshotNoteRepo& Repo() { return *repo; }
};
struct DualWriteNotes : Database {
  std::shared_ptr<DualWriteSnapshotNoteRepo> repo = NewDualWriteSnapshotNoteRepo(NewSnapshotNoteRepo(db), data(), db);
  snapshot::SnapshotNoteRepo& Repo() { return *repo; }
};
INSTANTIATE_TYPED_TEST_SUITE_P(SQLite, SnapshotNoteRepoContract, ::testing::Types<SQLiteNotes>);
INSTANTIATE_TYPED_TEST_SUITE_P(DualWrite, SnapshotNoteRepoContract, ::testing::Types<DualWriteNotes>);

}  // namespace
}  // namespace tarnel::sqlite
