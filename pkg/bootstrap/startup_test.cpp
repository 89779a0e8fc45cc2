// The start-up steps, the deferred start and the shutdown sequence, in the
// process: data directory, legacy database files, database,
// logging, API listen decisions, certificate names, the manifest decrypt
// hook, the repository path list, the peer upload window, stuck uploads
// and the bounded, ordered shutdown.
#include "pkg/bootstrap/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/simple/registry.h"
#include "pkg/app/container.h"
#include "pkg/app/container_builder.h"
#include "pkg/app/testing/test_fakes.h"
#include "pkg/base/testing/testing.h"
#include "pkg/bootstrap/deferred.h"
#include "pkg/bootstrap/testing/test_util.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/source/unimplemented.h"
#include "pkg/domain/vault/vault.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/rotatinglog/rotatinglog.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/infra/services/safety/patrol_service.h"
#include "pkg/infra/services/source/source_registry_updater.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"

namespace tarnel::bootstrap {
namespace {

using base::testing::ScopedEnv;

using base::testing::CaptureLog;
using base::testing::ReadFileText;
using base::testing::TempDir;
using testing::FileExists;
using testing::WriteFile;

namespace fs = std::filesystem;

// Runs the bootstrap functions inside the test process, against temporary folders and real SQLite
// files, with fakes for the stores, cloud backends and services that a case does not need for
// real. Results are read from return values, from files left on disk and from log lines counted by
// CaptureLog, so many message texts and error prefixes are fixed by these tests. Environment
// variables belong to the whole process, so the tests set them through ScopedEnv, which limits a
// value to its scope. Tests that open a database create its db folder first, and hand the database
// either to sqlite::Close or to shutdownServices at the end.
TEST(DataDir, ChoiceAndCreation) {
  TempDir home, env_dir, given;
  ScopedEnv h("HOME", home.path().c_str());
  {
    // With neither an argument nor the variable, the choice falls to the default folder under
    // HOME, which is also created.
    ScopedEnv d("TARNEL_DATA_DIR", nullptr);
    auto r = resolveDataDir("");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, home.path().string() + "/.tarnel-backup");
    EXPECT_TRUE(fs::is_directory(*r));
  }
  // Two missing levels, so the folder must be created with its parents. The variable now wins over
  // HOME.
  std::string nested = env_dir.path().string() + "/a/b";
  ScopedEnv d("TARNEL_DATA_DIR", nested.c_str());
  EXPECT_EQ(*resolveDataDir(""), nested);
  EXPECT_TRUE(fs::is_directory(nested));
  // The variable is still set here, so this shows that an explicit argument comes before it.
  EXPECT_EQ(*resolveDataDir(given.path().string()), given.path().string());

  // A regular file as the parent makes folder creation fail whatever rights the test runs with.
  WriteFile(given.path() / "file", "x");
  auto bad = resolveDataDir((given.path() / "file/sub").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("failed to create data directory: ", 0), 0u) << bad.error().message();
  {
    // These inner values hide the outer HOME and TARNEL_DATA_DIR; with either source left, the
    // home lookup or its failure would not be reached.
    ScopedEnv nh("HOME", nullptr);
    ScopedEnv nd("TARNEL_DATA_DIR", nullptr);
    auto none = resolveDataDir("");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message().rfind("failed to get user home directory: ", 0), 0u);
  }
}

TEST(LegacyDBFiles, MovedOrDroppedIntoDB) {
  TempDir dir;
  const fs::path d = dir.path();
  // Three situations are set up together: a database only at the old place, a journal beside it,
  // and an index at both places. The differing contents show which copy survived.
  WriteFile(d / "tarnel.db", "old main");
  WriteFile(d / "tarnel.db-wal", "journal");
  WriteFile(d / "tarnel-index.db", "old index");
  fs::create_directories(d / "db");
  WriteFile(d / "db/tarnel-index.db", "new index");
  CaptureLog log;
  migrateLegacyDBFiles(d);
  EXPECT_EQ(ReadFileText(d / "db/tarnel.db"), "old main");
  EXPECT_FALSE(FileExists(d / "tarnel.db"));
  // Both present: the new one stays untouched, the old one goes.
  EXPECT_EQ(ReadFileText(d / "db/tarnel-index.db"), "new index");
  EXPECT_FALSE(FileExists(d / "tarnel-index.db"));
  // Companion journal files are not touched.
  EXPECT_EQ(ReadFileText(d / "tarnel.db-wal"), "journal");
  // One file was moved and one dropped, so each message appears once; the journal file adds to
  // neither.
  EXPECT_EQ(log.Count("migrated legacy db file to db/"), 1u);
  EXPECT_EQ(log.Count("removed legacy db file (new location exists)"), 1u);
}

// Three folders take the function through success, a failed migration and a failed open. The error
// prefix tells which of the two stages failed.
TEST(Database, OpensMigratesAndReportsFailures) {
  TempDir dir;
  machinekey::Init(dir.path());
  fs::create_directories(dir.path() / "db");
  auto db = initDatabase(dir.path());
  ASSERT_TRUE(db.ok()) << db.error().message();
  int64_t versions = 0;
  ASSERT_TRUE((*db)
                  ->QueryRow(base::Context::Background(), "SELECT COUNT(*) FROM schema_version", {},
                             [&](const sqlite::Row& r) {
                               versions = r.Int(0);
                               return base::OkStatus();
                             })
                  .ok());
  // Comparing with the migration list instead of a fixed number keeps this valid when a migration
  // is added.
  EXPECT_EQ(versions, static_cast<int64_t>(sqlite::migrations().size()));
  (void)sqlite::Close(*db);

  // A schema whose recorded migration differs from this build's.
  TempDir drift;
  fs::create_directories(drift.path() / "db");
  {
    auto d2 = initDatabase(drift.path());
    ASSERT_TRUE(d2.ok());
    // Altering the stored checksum through a working connection, then closing it, makes the next
    // open meet a schema history that does not match.
    ASSERT_TRUE(
        (*d2)->Exec(base::Context::Background(), "UPDATE schema_version SET checksum = 'x' WHERE version = 2").ok());
    (void)sqlite::Close(*d2);
  }
  auto drifted = initDatabase(drift.path());
  ASSERT_FALSE(drifted.ok());
  EXPECT_EQ(drifted.error().message().rfind("failed to run migrations: ", 0), 0u) << drifted.error().message();

  TempDir folder;
  // A folder at the path of the database file cannot be opened as a database, so the failure comes
  // before the migrations run.
  fs::create_directories(folder.path() / "db/tarnel.db");
  auto unopenable = initDatabase(folder.path());
  ASSERT_FALSE(unopenable.ok());
  EXPECT_EQ(unopenable.error().message().rfind("failed to open database: ", 0), 0u) << unopenable.error().message();
}

// One server per data folder: the second start is refused while the first
// holds the lock (even from the same process), waits for it when asked, and
// gets it once the holder lets go.
TEST(DataDirLock, HeldUntilDroppedAndRefusedMeanwhile) {
  TempDir dir;
  // A wait of zero means one attempt: the lock is free, so it succeeds at once.
  auto first = lockDataDir(dir.path(), base::Duration(0));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(::access((dir.path() / "server.lock").c_str(), F_OK), 0);
  // The first lock stays held through the whole 250 ms, so even a start that waits must end in a
  // refusal that names the folder.
  auto second = lockDataDir(dir.path(), std::chrono::milliseconds(250));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message().rfind("data folder " + dir.path().string() + " is in use by another server", 0),
            0u)
      << second.error().message();

  // A waiting start gets the folder once the holder ends.
  std::thread release([held = std::move(*first)]() mutable { held.reset(); });
  // The thread may let go before or after this call begins; both orders must succeed. The 20
  // seconds are only an upper bound for a slow machine, not a delay the test normally pays.
  auto waited = lockDataDir(dir.path(), std::chrono::seconds(20));
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  release.join();
  ASSERT_TRUE(waited.ok()) << waited.error().message();

  TempDir other;  // another folder is not affected
  EXPECT_TRUE(lockDataDir(other.path(), base::Duration(0)).ok());
}

// After a new machine key, the start-up names the sealed settings the old
// key made, which the new one cannot open.
TEST(SealedValues, ThoseTheKeyCannotOpenAreNamed) {
  TempDir dir;
  machinekey::Init(dir.path());
  fs::create_directories(dir.path() / "db");
  auto db = initDatabase(dir.path());
  ASSERT_TRUE(db.ok());
  auto bg = base::Context::Background();
  // Two different 32-byte keys play the machine key before and after the change.
  base::Bytes oldKey(32, 0x11), newKey(32, 0x22);
  // Seals a value under the given key and stores it with encrypted = 1, the mark that makes the
  // row count as sealed. An ASSERT in here leaves only the lambda, not the test.
  auto seal = [&](const std::string& key, const base::Bytes& mk) {
    auto text = machinekey::EncryptAESGCM(base::AsBytes(std::string("secret of ") + key), mk);
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE((*db)->Exec(bg, "INSERT INTO app_config (key, value, encrypted) VALUES (?, ?, 1)", {key, *text}).ok());
  };
  seal("web_ui_totp_secret", oldKey);
  seal("api_token", oldKey);
  seal("sealed_later", newKey);
  // A plain row with encrypted = 0, which must not be named under either key.
  ASSERT_TRUE((*db)->Exec(bg, "INSERT INTO app_config (key, value, encrypted) VALUES ('language', 'en', 0)").ok());
  // The names come back in alphabetical order, although web_ui_totp_secret was stored first.
  // Swapping the key swaps the result: the old key fails only on sealed_later.
  EXPECT_EQ(sqlite::SealedValuesNotOpened(**db, newKey), (std::vector<std::string>{"api_token", "web_ui_totp_secret"}));
  EXPECT_EQ(sqlite::SealedValuesNotOpened(**db, oldKey), (std::vector<std::string>{"sealed_later"}));
  {
    // A key file overwritten with other bytes (not made anew) is said too.
    CaptureLog log;
    // The third key opens none of the sealed rows, so all three names appear in one warning line.
    // The last argument picks the wording: false for a key that was found, true for one just made.
    reportSealedValuesNotOpened(**db, base::Bytes(32, 0x33), false);
    EXPECT_EQ(log.Count("level=WARN msg=\"sealed values cannot be opened with the machine key"), 1u);
    EXPECT_EQ(log.Count("keys=\"api_token, sealed_later, web_ui_totp_secret\""), 1u);
    // The new key still leaves two values closed, so there is something to warn about in the
    // second wording as well.
    reportSealedValuesNotOpened(**db, newKey, true);
    EXPECT_EQ(log.Count("level=WARN msg=\"new machine key created"), 1u);
  }
  (void)sqlite::Close(*db);
}

TEST(Logging, RotatingLogAndItsFailure) {
  CaptureLog restore;  // puts the test's logger back afterwards
  TempDir dir;
  ScopedEnv debug("TARNEL_DEBUG", "true");  // only "1" mirrors to stderr
  // Capitals are accepted for the format; the checks below look for JSON fields, which a plain
  // text log would not contain.
  ScopedEnv format("TARNEL_LOG_FORMAT", "JSON");
  auto [writer, err] = initLogging(dir.path());
  ASSERT_TRUE(err.ok());
  ASSERT_NE(writer, nullptr);
  // Goes through the global logger, so it reaches the file only if initLogging has installed the
  // new writer there.
  base::Log().Info("hello", {{"component", "test"}});
  base::Log().Debug("dropped", {{"component", "test"}});
  // Read while the writer is still open, so lines must already be in the file when a log call
  // returns.
  std::string text = ReadFileText(dir.path() / "logs/tarnel.log");
  // This line and the crash log line come from initLogging itself; only the third was logged by
  // the test.
  EXPECT_NE(text.find("\"msg\":\"rotating log initialized\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"msg\":\"crash log will be written\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"msg\":\"hello\""), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_TRUE(FileExists(dir.path() / "logs/crash.log"));
  (void)writer->Close();

  // A log folder that cannot be made: no writer, the error, start-up goes on.
  TempDir broken;
  // A regular file named logs blocks the folder, which both the rotating log and the crash log
  // need.
  WriteFile(broken.path() / "logs", "not a folder");
  CaptureLog log;
  auto [none, failed] = initLogging(broken.path());
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(failed.ok());
  // The two failures are logged separately, once each, so the second step is tried even after the
  // first has failed.
  EXPECT_EQ(log.Count("failed to init rotating log"), 1u);
  EXPECT_EQ(log.Count("failed to create crash log file"), 1u);
}

TEST(APIListen, Decisions) {
  using Env = std::map<std::string, std::string>;
  // One row of the table: the configuration and environment that go in, then the four values
  // expected in the plan.
  struct Case {
    const char* name;
    Config cfg;
    Env env;
    int port;
    std::string addr;
    bool tls_auto, headless;
  };
  Config none;
  // Left as built, like none; the rows that use it take their port from the environment.
  Config port0;
  Config port1;
  port1.APIPort = 1;
  Config certOnly;
  certOnly.TLSCertFile = "/c.pem";
  Config keyAuto;
  keyAuto.TLSKeyFile = "/k.pem";
  keyAuto.TLSAuto = true;
  // Read the last two columns together: headless is true only where HTTPS was chosen because there
  // is no browser and no TLS setting. With TARNEL_TLS_AUTO at true, TLS is on but headless is
  // false. For the port, 8123x yields 8123 because leading digits count, while abc has none and
  // falls back to 9275.
  const Case cases[] = {
      {"no settings, no browser: headless HTTPS", none, {}, 9275, "0.0.0.0", true, true},
      {"browser present: plain HTTP", none, {{"TARNEL_HAS_BROWSER", "1"}}, 9275, "0.0.0.0", false, false},
      {"port from the environment", port0, {{"TARNEL_API_PORT", "8123x"}}, 8123, "0.0.0.0", true, true},
      {"no number in the environment", port0, {{"TARNEL_API_PORT", "abc"}}, 9275, "0.0.0.0", true, true},
      {"TRUE in capitals is not true",
       none,
       {{"TARNEL_TLS_AUTO", "TRUE"}, {"TARNEL_HAS_BROWSER", "1"}},
       9275,
       "0.0.0.0",
       false,
       false},
      {"true turns it on", none, {{"TARNEL_TLS_AUTO", "true"}}, 9275, "0.0.0.0", true, false},
      {"a certificate without a key, browser present",
       certOnly,
       {{"TARNEL_HAS_BROWSER", "1"}},
       9275,
       "0.0.0.0",
       false,
       false},
      {"automatic TLS with only a key file", keyAuto, {}, 9275, "0.0.0.0", true, false},
      {"listen address from the environment", port1, {{"TARNEL_API_ADDR", "127.0.0.1"}}, 1, "127.0.0.1", true, true},
  };
  for (const auto& c : cases) {
    // A variable missing from the row reads as empty text, so the plan sees no difference between
    // unset and empty.
    auto getenv = [&](const std::string& k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    // The environment is passed in as a function, so the rows need no process-wide variables and
    // cannot disturb one another.
    APIListenPlan p = planAPIListen(c.cfg, getenv);
    EXPECT_EQ(p.Port, c.port) << c.name;
    EXPECT_EQ(p.ListenAddr, c.addr) << c.name;
    EXPECT_EQ(p.TLSAuto, c.tls_auto) << c.name;
    EXPECT_EQ(p.Headless, c.headless) << c.name;
  }

  // Answers every variable name with the same text, which is enough because each check below
  // concerns a single override.
  auto env = [](const char* v) { return [v](const std::string&) { return std::string(v); }; };
  // Without an override the local port is one below the API port: 9275 gives 9274. For port 1 the
  // result is 0, as no usable port lies below it.
  EXPECT_EQ(localHTTPPort(9275, env("")), 9274);
  EXPECT_EQ(localHTTPPort(8123, env("")), 8122);
  EXPECT_EQ(localHTTPPort(1, env("")), 0);
  EXPECT_EQ(localHTTPPort(9275, env("8000")), 8000);
  // The override must be a whole positive number. Here 80x is refused as a whole, unlike the API
  // port, where leading digits are enough.
  for (const char* bad : {"0", "-5", "80x", "abc"}) EXPECT_EQ(localHTTPPort(9275, env(bad)), 9274) << bad;
}

TEST(APIListen, CertificateNames) {
  EXPECT_EQ(certificateNames({"192.168.1.4", "host"}, {" 10.0.0.5 ", "", "  "}, "nas.local,,"),
            (std::vector<std::string>{"192.168.1.4", "host", "10.0.0.5", "nas.local"}));
  // Nothing is de-duplicated here; the order stays as listed.
  EXPECT_EQ(certificateNames({"a"}, {"a"}, " b , a"), (std::vector<std::string>{"a", "a", "b", "a"}));
  EXPECT_TRUE(certificateNames({}, {}, "").empty());
  // The names depend on the machine, so only what must be absent is checked: loopback and
  // link-local IPv4 addresses. An empty list passes too.
  for (const auto& n : detectServerSANs()) {
    EXPECT_NE(n.rfind("127.", 0), 0u) << n;
    EXPECT_NE(n.rfind("169.254.", 0), 0u) << n;
  }
}

// A key store over a map, in the order the keys were saved.
class MapKeyStore : public vault::KeyStore {
 public:
  // The name list is kept apart from the map because a map would sort the paths, and the test
  // below depends on the order of trying. Saving one path twice would list it twice, with the
  // later key stored.
  base::Status SaveKey(const base::Context&, const std::string& p, base::ByteView k) override {
    names_.push_back(p);
    keys_[p] = base::SecretBytes(k);
    return base::OkStatus();
  }
  base::Result<base::SecretBytes> LoadKey(const base::Context&, const std::string& p) override {
    // A broken path is still listed and still counts as present; only loading it fails, as with a
    // damaged key file.
    if (p == broken_) return base::Error("unreadable key");
    auto it = keys_.find(p);
    if (it == keys_.end()) return base::Error("no key");
    return it->second;
  }
  bool HasKey(const base::Context&, const std::string& p) override { return keys_.count(p) > 0; }
  // Reports success without removing anything, so a test must not count on deletion.
  base::Status DeleteKey(const base::Context&, const std::string&) override { return base::OkStatus(); }
  std::vector<std::string> ListKeys(const base::Context&) override { return names_; }
  std::string broken_;

 private:
  std::vector<std::string> names_;
  std::map<std::string, base::SecretBytes> keys_;
};

TEST(ManifestDecryptHook, FirstKeyThatOpensTheRecord) {
  auto bg = base::Context::Background();
  auto keys = std::make_shared<MapKeyStore>();
  base::Bytes k1(32, 1), k2(32, 2), k3(32, 3);
  // The order matters: the hook first meets a key that cannot be loaded, then one that does not
  // fit, and only then the right one. Stopping at either of the first two would fail the test.
  ASSERT_TRUE(keys->SaveKey(bg, "/broken", k3).ok());
  ASSERT_TRUE(keys->SaveKey(bg, "/r1", k1).ok());
  ASSERT_TRUE(keys->SaveKey(bg, "/r2", k2).ok());
  keys->broken_ = "/broken";
  auto hook = services::manifestDecryptHook(keys);
  auto sealed = ombrel::crypto::EncryptManifest(base::ToBytes("{\"files\":[]}"), k2);
  ASSERT_TRUE(sealed.ok());
  auto plain = hook(*sealed);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "{\"files\":[]}");

  // Sealed with a key the store does not hold, so trying all the keys ends without a match.
  auto foreign = ombrel::crypto::EncryptManifest(base::ToBytes("x"), base::Bytes(32, 9));
  auto none = hook(*foreign);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "cannot decrypt QVM1 manifest: no matching key found");
  // A missing key store gives the same error as a store without a fitting key, so callers have one
  // case to handle.
  EXPECT_EQ(services::manifestDecryptHook(nullptr)(*sealed).error().message(),
            "cannot decrypt QVM1 manifest: no matching key found");
}

// Records which operation of the registry writer was asked for which
// source, into a list that outlives the writer.
class RecordingRegistryUpdater : public snapshot::SourceRegistryUpdater {
 public:
  // The list is shared with the test, which can still read it after the writer has been released.
  explicit RecordingRegistryUpdater(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  void UpdateSourceRegistry(const base::Context&, int64_t id) override { record("update", id); }
  void RefreshSourceRegistry(const base::Context&, int64_t id, const std::optional<std::vector<snapshot::Pin>>&,
                             const std::optional<std::vector<snapshot::SnapshotNote>>&) override {
    record("refresh", id);
  }
  void SpreadSourceRegistry(const base::Context&, int64_t id) override { record("spread", id); }
  base::Status SaveRegistryCopy(const base::Context&, const std::string& repo_path,
                                const ombrel::simple::SourceRegistry&) override {
    calls_->push_back("save " + repo_path);
    return base::OkStatus();
  }
  snapshot::RegistryRewrite RewriteRegistryFields(
      const base::Context&, const std::string& repo_path, const std::string&, const std::shared_ptr<cloud::Backend>&,
      const std::function<void(ombrel::simple::SourceRegistry&)>&) override {
    // Only the call is noted: the callback that would change the registry is not run, and the
    // result is a default one.
    calls_->push_back("rewrite " + repo_path);
    return {};
  }

 private:
  // Entries have the form of operation and id, such as "spread 7", so one comparison checks what
  // was called, for which source and how often.
  void record(const char* op, int64_t id) { calls_->push_back(std::string(op) + " " + std::to_string(id)); }
  std::shared_ptr<std::vector<std::string>> calls_;
};

// The staging service's note hook holds no registry logic of its own: it
// hands the source to the container's registry writer, and does nothing
// once the writer is gone.
TEST(StagingNoteHook, SpreadsTheRegistryThroughTheContainersWriter) {
  const auto ctx = base::Context::Background();
  auto calls = std::make_shared<std::vector<std::string>>();
  app::Container c;
  c.SourceRegistryUpdater = std::make_shared<RecordingRegistryUpdater>(calls);
  // The hook is made while the writer exists and is used again after its release, so it has to
  // check for the writer at the time of each call.
  auto hook = stagingNoteHook(c);
  hook(ctx, 7);
  EXPECT_EQ(*calls, (std::vector<std::string>{"spread 7"}));
  // Drops the container's pointer; the second call must then add no entry and must not crash.
  c.SourceRegistryUpdater.reset();
  hook(ctx, 8);
  EXPECT_EQ(*calls, (std::vector<std::string>{"spread 7"}));
}

// One source with its repository paths.
class OneSourceRepo : public source::UnimplementedSourceRepo {
 public:
  base::Result<std::optional<source::Source>> GetByID(const base::Context&, int64_t id) override {
    // An unknown id is a success with no value, not an error, so callers have to check both.
    if (id != src.ID) return std::optional<source::Source>();
    return std::optional<source::Source>(src);
  }
  // The id is ignored: the same paths come back for any source.
  base::Result<std::vector<std::string>> GetRepoPaths(const base::Context&, int64_t) override { return paths; }
  source::Source src;
  std::vector<std::string> paths;
};

// Stored S3 backends "b<id>" of these ids, opened through a fake factory.
std::shared_ptr<cloud::testing::FakeBackendFactory> addCloudBackends(app::Container& c,
                                                                     std::initializer_list<int64_t> ids) {
  auto clouds = std::make_shared<app::testing::FakeCloudBackendRepo>();
  for (int64_t id : ids) {
    repository::CloudBackend b;
    b.ID = id;
    b.Type = "s3";
    b.Name = "b" + std::to_string(id);
    clouds->Add(b);
  }
  // Ids that were not passed in are missing from this store, which lets a test name an unknown
  // backend such as 99.
  c.CloudBackendRepo = clouds;
  auto factory = std::make_shared<cloud::testing::FakeBackendFactory>();
  c.BackendFactory = factory;
  // Handed back so that a test can reach the same fake backend as the tested code, by name and
  // folder prefix, to plant objects, order a failure or see whether it was closed.
  return factory;
}

// After the spread, the registry of the local copy goes to every cloud://
// repository of the source, through the repository's own backend; a failed
// upload is logged and the other repositories still get theirs.
TEST(StagingNoteHook, UploadsTheSpreadRegistryToEveryCloudRepository) {
  const auto ctx = base::Context::Background();
  base::testing::TempDir tmp("note-hook");
  auto calls = std::make_shared<std::vector<std::string>>();
  app::Container c;
  c.DataDir = tmp.path().string();
  c.SourceRegistryUpdater = std::make_shared<RecordingRegistryUpdater>(calls);
  auto sources = std::make_shared<OneSourceRepo>();
  sources->src.ID = 7;
  sources->src.CloudID = "d1/7";
  // One path of each kind: a local folder that needs no upload, a cloud repository in a subfolder,
  // one at the root of its backend, and one whose backend is unknown.
  sources->paths = {"/local/repo", "cloud://5/team/repo", "cloud://6", "cloud://99/gone"};
  c.SourceRepo = sources;
  auto factory = addCloudBackends(c, {5, 6});
  // The local copy the spread writes for the remote repositories.
  ombrel::simple::SourceRegistry reg;
  reg.CloudID = "d1/7";
  reg.Name = "docs";
  // The recording writer only notes the spread and writes no file, so the local copy the hook
  // uploads is saved here by the real updater.
  ASSERT_TRUE(services::NewSourceRegistryUpdater(nullptr, nullptr, nullptr, c.DataDir)
                  ->SaveRegistryCopy(ctx, "cloud://5", reg)
                  .ok());
  factory->BackendFor("b6", "")->Fail("put", "", "quota exceeded");

  base::testing::CaptureLog log;
  auto hook = stagingNoteHook(c);
  hook(ctx, 7);
  EXPECT_EQ(*calls, (std::vector<std::string>{"spread 7"}));
  auto uploaded = factory->BackendFor("b5", "team/repo")->Object(".tarnel-backup/manifests/_sources/d1_7.json.zst");
  ASSERT_TRUE(uploaded);
  auto back = ombrel::simple::DecodeSourceRegistry(base::AsBytes(*uploaded));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Name, "docs");
  // Only the refused upload to b6 is logged with this text; the local path and the unknown backend
  // 99 do not add to the count.
  EXPECT_EQ(log.Count("staging: upload source registry to cloud failed"), 1u);
  EXPECT_EQ(log.Count("quota exceeded"), 1u);
  // The hook has to close a backend it opened for the upload.
  EXPECT_TRUE(factory->BackendFor("b5", "team/repo")->closed());
}

// The notes' restore reads a cloud repository's registry through the
// repository's own backend: the prefix names the repository folder, an
// unknown backend and a registry of another cloud id fail.
TEST(CloudRegistryDownload, ReadsTheRegistryOfTheRepositoryFolder) {
  const auto ctx = base::Context::Background();
  base::testing::TempDir tmp("registry-download");
  app::Container c;
  c.DataDir = tmp.path().string();
  auto factory = addCloudBackends(c, {5});
  ombrel::simple::SourceRegistry reg;
  reg.CloudID = "d1/7";
  reg.Name = "docs";
  auto encoded = ombrel::simple::EncodeSourceRegistry(reg);
  ASSERT_TRUE(encoded.ok());
  // The object is planted under the prefix without a final slash, while the download below asks
  // for team/repo/ with one; both must lead to the same folder.
  factory->BackendFor("b5", "team/repo")
      ->SetObject(".tarnel-backup/manifests/_sources/d1_7.json.zst", base::AsString(*encoded));

  auto got = downloadRegistryFromCloud(ctx, c, 5, "team/repo/", "d1/7");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Name, "docs");
  EXPECT_TRUE(factory->BackendFor("b5", "team/repo")->closed());

  // The backend exists but holds no registry under this folder, so the prefix must really be used
  // in the lookup.
  EXPECT_FALSE(downloadRegistryFromCloud(ctx, c, 5, "other/", "d1/7").ok());
  EXPECT_FALSE(downloadRegistryFromCloud(ctx, c, 99, "team/repo/", "d1/7").ok());
  // The registry of d1/7 is filed under the name of d1/8. It is found and can be decoded, so only
  // comparing the id inside with the requested one reveals the mix-up.
  factory->BackendFor("b5", "team/repo")
      ->SetObject(".tarnel-backup/manifests/_sources/d1_8.json.zst", base::AsString(*encoded));
  auto mismatch = downloadRegistryFromCloud(ctx, c, 5, "team/repo/", "d1/8");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().message().find("source registry identity mismatch"), std::string::npos);
}

// Source and receive-repository listers with canned answers.
class PathsSourceRepo : public source::UnimplementedSourceRepo {
 public:
  base::Result<std::map<int64_t, std::vector<std::string>>> GetAllRepoPaths(const base::Context&) override {
    // Lets one object first answer and then fail, so a test can switch between the two without
    // building a new one.
    if (fail) return base::Error("source table locked");
    return paths;
  }
  std::map<int64_t, std::vector<std::string>> paths;
  bool fail = false;
};

// Only List answers from the test's data. The lookups report that nothing was found and the
// changing calls do nothing, which is enough for code that just walks the list.
class FakeReceiveRepos : public peer::ReceiveRepoRepo {
 public:
  base::Result<std::vector<peer::ReceiveRepo>> List(const base::Context&) override {
    if (fail) return base::Error("receive table locked");
    return repos;
  }
  base::Result<peer::ReceiveRepo> GetByID(const base::Context&, int64_t) override {
    return base::Error(peer::ErrReceiveRepoNotFound);
  }
  base::Result<peer::ReceiveRepo> GetByPath(const base::Context&, const std::string&) override {
    return base::Error(peer::ErrReceiveRepoNotFound);
  }
  base::Status Create(const base::Context&, peer::ReceiveRepo*) override { return base::OkStatus(); }
  base::Result<bool> ClaimOwner(const base::Context&, int64_t, const std::string&) override { return false; }
  base::Status Delete(const base::Context&, int64_t) override { return base::OkStatus(); }
  std::vector<peer::ReceiveRepo> repos;
  bool fail = false;
};

class FakeSessions : public peer::SyncSessionRepo {
 public:
  base::Status Create(const base::Context&, peer::SyncSession*) override { return base::OkStatus(); }
  base::Result<peer::SyncSession> GetByTokenHash(const base::Context&, const std::string&) override {
    return base::Error(peer::ErrSyncSessionNotFound);
  }
  base::Status Update(const base::Context&, const peer::SyncSession&) override { return base::OkStatus(); }
  base::Result<std::vector<peer::SyncSession>> ListActiveByRepo(const base::Context&, int64_t repo_id) override {
    if (fail) return base::Error("session table locked");
    // Indexing the map adds an empty entry for an unknown repository, so one without sessions
    // gives an empty list and not an error.
    return active[repo_id];
  }
  base::Result<std::vector<peer::SyncSession>> ListActiveByPeer(const base::Context&, const std::string&) override {
    return std::vector<peer::SyncSession>{};
  }
  base::Status CleanupExpired(const base::Context&, int64_t) override { return base::OkStatus(); }
  std::map<int64_t, std::vector<peer::SyncSession>> active;
  bool fail = false;
};

TEST(MaintenancePaths, OneEntryPerFolderSpelledAsMetFirst) {
  auto bg = base::Context::Background();
  PathsSourceRepo sources;
  // Worked through: /backups/a/ is kept as first met, the empty path is dropped, and /backups//a
  // is the same folder again. /Backups/a differs in case and stays, and the cloud and peer paths
  // pass unchanged.
  sources.paths = {{1, {"/backups/a/", "", "cloud://3/x"}}, {2, {"/backups//a", "/Backups/a", "peer://1/2"}}};
  FakeReceiveRepos receive;
  // The second entry names a folder that a source has already given, so it must not appear again.
  receive.repos = {{1, "/recv/r1", "r1", 0, ""}, {2, "/backups/a", "dup", 0, ""}};
  EXPECT_EQ(maintenanceRepoPaths(bg, &sources, &receive),
            (std::vector<std::string>{"/backups/a/", "cloud://3/x", "/Backups/a", "peer://1/2", "/recv/r1"}));

  // A failing source listing still lets the receive repositories through.
  sources.fail = true;
  CaptureLog log;
  // Without the source paths nothing precedes /backups/a, so now it appears in the receive
  // repository's spelling.
  EXPECT_EQ(maintenanceRepoPaths(bg, &sources, &receive), (std::vector<std::string>{"/recv/r1", "/backups/a"}));
  EXPECT_EQ(log.Count("cannot enumerate source repos for maintenance"), 1u);
  receive.fail = true;
  // With both listings failing the result is an empty list; the caller learns of the failures only
  // from the log.
  EXPECT_TRUE(maintenanceRepoPaths(bg, &sources, &receive).empty());
  EXPECT_EQ(log.Count("cannot enumerate peer receive repos for maintenance"), 1u);
  EXPECT_TRUE(maintenanceRepoPaths(bg, nullptr, nullptr).empty());
}

TEST(PeerUploadWindow, OldestActiveUploadIntoTheRepository) {
  auto bg = base::Context::Background();
  FakeReceiveRepos receive;
  receive.repos = {{4, "/peer/repo1/", "r", 0, ""}, {5, "/peer/repo2", "r", 0, ""}};
  FakeSessions sessions;
  peer::SyncSession a, b;
  // The values are microseconds, as the comparison with UnixMicro shows. The older session is
  // listed second, so taking the first entry would give 2000 and fail.
  a.StartedAt = 2000;
  b.StartedAt = 1000;
  sessions.active[4] = {a, b};
  // Returns the window start for a repository. After a failure it gives -1, which neither equals
  // an expected start nor passes for the zero time that means no upload.
  auto window = [&](const std::string& repo) {
    auto got = peerUploadWindow(bg, &receive, &sessions, repo);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : base::Time::FromUnixMicro(-1);
  };
  // The stored path is /peer/repo1/. A doubled slash, a missing final slash and backslashes must
  // all still match it.
  EXPECT_EQ(window("/peer//repo1").UnixMicro(), 1000);
  EXPECT_EQ(window("\\peer\\repo1").UnixMicro(), 1000);
  EXPECT_TRUE(window("/peer/repo2").IsZero());  // no session
  EXPECT_TRUE(window("/elsewhere").IsZero());
  EXPECT_TRUE(window("").IsZero());
  auto noRepos = peerUploadWindow(bg, nullptr, &sessions, "/peer/repo1");
  // Without a list of receive repositories no peer can be writing, so this is a success with the
  // zero time.
  ASSERT_TRUE(noRepos.ok());
  EXPECT_TRUE(noRepos->IsZero());
  // A listing that fails is no "none in flight": its error comes back.
  sessions.fail = true;
  auto failed = peerUploadWindow(bg, &receive, &sessions, "/peer/repo1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("list active peer sessions for in-flight uploads: ", 0), 0u)
      << failed.error().message();
  EXPECT_TRUE(window("/elsewhere").IsZero()) << "no session is listed for a folder no peer writes";
  receive.fail = true;
  // Both fakes fail now, and the error names the repository check, because that listing comes
  // before the one of sessions.
  failed = peerUploadWindow(bg, &receive, &sessions, "/peer/repo1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("check peer receive repos for in-flight uploads: ", 0), 0u)
      << failed.error().message();
}

TEST(RequeueAlreadyHandled, OnlyTooRecentAndAlreadyRunning) {
  auto too_recent = backup::NewTooRecentError(7, "docs", std::chrono::seconds(12));
  // The wrapping shows that the cause is looked for inside the error, as callers add their own
  // context. The text returned is a fixed reason, without the source name or the waiting time.
  EXPECT_EQ(requeueAlreadyHandled(base::Error::Wrap("run", too_recent)),
            std::make_pair(std::string("minimum backup interval not elapsed"), true));
  EXPECT_EQ(requeueAlreadyHandled(base::Error::Wrap("run", base::Error(backup::ErrAlreadyRunning))),
            std::make_pair(std::string("another backup for this source is already running"), true));
  // The words resemble the real case but the error is a different one, so matching by text would
  // wrongly accept it.
  EXPECT_FALSE(requeueAlreadyHandled(base::Error("backup already running elsewhere")).second);
}

// The whole deferred start over a real database: uploads that a previous
// process left "syncing" become errors, those of this process stay.
TEST(DeferredStart, ResetsOnlyUploadsBegunBeforeThisProcess) {
  ScopedEnv ping("TARNEL_TELEMETRY", "0");
  TempDir dir;
  machinekey::Init(dir.path());
  fs::create_directories(dir.path() / "db");
  auto db = initDatabase(dir.path());
  ASSERT_TRUE(db.ok());
  auto c = app::initContainer(base::Context::Background(), dir.path(), *db, event::NewBus());
  ASSERT_TRUE(c.ok());
  auto bg = base::Context::Background();
  // Taken before the rows are made, since both rows are dated relative to it and it is passed on
  // as the start of the process.
  const base::Time start = base::Now();
  snapshot::SnapshotTarget before, mine;
  // The two rows share source, repository and status, so only their creation time can explain a
  // different outcome.
  before.SourceID = mine.SourceID = 1;
  before.RepoPath = mine.RepoPath = "cloud://1/x";
  before.Status = mine.Status = "syncing";
  before.SnapshotTime = 1;
  // Times are in microseconds: 5,000,000 puts this row five seconds before the start.
  before.CreatedAt = start.UnixMicro() - 5'000'000;
  // A different snapshot time lets each row be fetched on its own below.
  mine.SnapshotTime = 2;
  mine.CreatedAt = start.UnixMicro() + 100'000;  // begun by this process, just after its start
  ASSERT_TRUE((*c)->SnapshotTargetRepo->Create(bg, before).ok());
  ASSERT_TRUE((*c)->SnapshotTargetRepo->Create(bg, mine).ok());

  CaptureLog log;
  auto [ctx, cancel] = base::WithCancel(bg);
  // The statuses are read right after this returns, so the reset has to be finished by then and
  // not left to a background thread.
  StartDeferred(ctx, DeferredArgs{*c, dir.path(), "0.1.67", 0, start});
  cancel();
  // The older row becomes an error while the one dated 100 ms after the start keeps its status, so
  // the boundary is the start of the process.
  EXPECT_EQ((*c)->SnapshotTargetRepo->ListBySnapshot(bg, 1, 1)->at(0).Status, "error");
  EXPECT_EQ((*c)->SnapshotTargetRepo->ListBySnapshot(bg, 1, 2)->at(0).Status, "syncing");
  EXPECT_EQ(log.Count("startup: reset stuck syncing targets"), 1u);
  EXPECT_EQ(log.Count("msg=\"startup: reset stuck syncing targets\" count=1"), 1u);
  EXPECT_EQ(log.Count("background services started"), 1u);
  // The patrol is built, published for the API and held for shutdown.
  ASSERT_NE((*c)->PatrolRunner.Get(), nullptr);
  // Both holders must point to the same object; otherwise the API would talk to a different patrol
  // from the one that shutdown stops.
  EXPECT_EQ((*c)->PatrolService.Get().get(), static_cast<patrol::Service*>((*c)->PatrolRunner.Get().get()));
  // The usage ping is off: no service was built.
  EXPECT_FALSE((*c)->TelemetryService);
  EXPECT_EQ(stuckSyncingAge(start, start.Add(std::chrono::seconds(1))), base::Duration(0));
  (void)sqlite::Close(*db);
}

// A database that lost its rows next to the configuration mirror: the
// container refills it from config.json before anything reads it; a
// database that has rows keeps them and the mirror is rewritten from it.
TEST(Container, RefilledFromTheMirrorOnlyWhenTheDatabaseIsEmpty) {
  auto bg = base::Context::Background();
  TempDir dir;
  machinekey::Init(dir.path());
  fs::create_directories(dir.path() / "db");
  {
    auto db = initDatabase(dir.path());
    ASSERT_TRUE(db.ok());
    auto c = app::initContainer(bg, dir.path(), *db, event::NewBus());
    ASSERT_TRUE(c.ok());
    source::Source s;
    s.Path = "/home/u/docs";
    s.Name = "docs";
    s.Enabled = true;
    s.Schedule = "daily";
    s.Retention = "smart";
    s.WatchMode = "disabled";
    ASSERT_TRUE((*c)->SourceRepo->Create(bg, &s).ok());
    // A result with only a container is enough for the shutdown, which is used here for its
    // orderly closing.
    Result r;
    r.Container = *c;
    shutdownServices(r);  // closes the mirror store and the database
  }
  ASSERT_TRUE(FileExists(dir.path() / "config.json"));
  // Checked before the database is removed: without the source in the mirror, the restore below
  // would have nothing to bring back.
  const std::string mirror = ReadFileText(dir.path() / "config.json");
  EXPECT_NE(mirror.find("/home/u/docs"), std::string::npos) << mirror;

  // The database is lost; the mirror stays.
  fs::remove_all(dir.path() / "db");
  fs::create_directories(dir.path() / "db");
  CaptureLog log;
  auto db = initDatabase(dir.path());
  ASSERT_TRUE(db.ok());
  auto c = app::initContainer(bg, dir.path(), *db, event::NewBus());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(log.Count("app_config is empty but config.json exists"), 1u);
  // The single source made in the first run is the one restored entry.
  EXPECT_EQ(log.Count("msg=\"restored config entries from config.json\" component=bootstrap restored=1"), 1u);
  // The lookup goes through the repository, so it shows that the row is really in the database and
  // not just counted in the log.
  auto found = (*c)->SourceRepo->GetByPath(bg, "/home/u/docs");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Name, "docs");
  Result r;
  r.Container = *c;
  // Closes the refilled database, so that the third start opens it from disk with its row in
  // place.
  shutdownServices(r);

  // A database with rows is not refilled.
  CaptureLog again;
  auto db2 = initDatabase(dir.path());
  ASSERT_TRUE(db2.ok());
  auto c2 = app::initContainer(bg, dir.path(), *db2, event::NewBus());
  ASSERT_TRUE(c2.ok());
  // The mirror still exists at this point; only the row in the database keeps the restore from
  // running again.
  EXPECT_EQ(again.Count("restoring from JSON"), 0u);
  Result r2;
  r2.Container = *c2;
  shutdownServices(r2);
}

// A volume service whose Stop blocks until released.
class BlockingStopper : public app::VolumeStopper {
 public:
  void Stop() override {
    // The wait gives up the mutex while it sleeps, which is what lets Release take it from the
    // test's thread.
    std::unique_lock lk(mu);
    entered = true;
    // The flag is tested before sleeping, so a Release that comes first is not lost.
    cv.wait(lk, [&] { return released; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
};

class RecordingHealth : public app::HealthStopper {
 public:
  void Stop() override { stopped = true; }
  // Atomic because the shutdown steps can run on another thread while the test reads the flag.
  std::atomic<bool> stopped{false};
};

TEST(Shutdown, BoundedAndOrdered) {
  auto c = std::make_shared<app::Container>();
  auto volume = std::make_shared<BlockingStopper>();
  auto health = std::make_shared<RecordingHealth>();
  c->VolumeService.Set(volume);
  c->HealthMonitor.Set(health);
  // Shared ownership, because the blocked shutdown work goes on after Shutdown has returned and
  // still needs the result.
  auto r = std::make_shared<Result>();
  r->Container = c;
  std::atomic<bool> cancelled{false};
  r->Cancel = [&] { cancelled = true; };

  CaptureLog log;
  auto t0 = std::chrono::steady_clock::now();
  // The volume service blocks without end, so this can return only by running into the 200 ms
  // bound.
  Shutdown(base::Context::Background(), r, std::chrono::milliseconds(200));
  // Shows that the full bound was waited for before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  // Cancelling comes before the blocked step, so background work is told to end even when the
  // shutdown times out.
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(log.Count("shutdown timed out after 30s, forcing exit"), 1u);
  EXPECT_EQ(log.Count("all services stopped"), 0u);
  // The steps after the blocked one have not run.
  EXPECT_FALSE(health->stopped);
  // Giving up does not abandon the sequence: once released, the remaining steps run to the end,
  // which the test waits for.
  volume->Release();
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Count("all services stopped") == 1; }));
  EXPECT_TRUE(health->stopped);
  auto lines = log.Lines();
  // Finds the position of the first line with the given text, so that the order of steps can be
  // checked by comparing positions.
  auto at = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  // The three comparisons form a chain: the opening line, the volume service, the health monitor,
  // and the closing line.
  EXPECT_LT(at("shutting down services"), at("step=\"volume service\" status=stopped"));
  EXPECT_LT(at("step=\"volume service\" status=stopped"), at("step=\"health monitor\" status=stopped"));
  EXPECT_LT(at("step=\"health monitor\" status=stopped"), at("all services stopped"));
}

TEST(Shutdown, WithoutAContainerOnlyTheLogWriterCloses) {
  TempDir dir;
  auto w = rotatinglog::New(dir.path(), "tarnel.log", 0, 0);
  ASSERT_TRUE(w.ok());
  auto r = std::make_shared<Result>();
  r->LogWriter = *w;
  CaptureLog log;
  Shutdown(base::Context::Background(), r);
  // Without a container there are no services to stop, so not even the opening and closing lines
  // of a shutdown are logged.
  EXPECT_TRUE(log.Lines().empty());
  // A write after closing still reports success but leaves the file empty, and the empty file is
  // how the test knows that the writer was closed.
  ASSERT_TRUE((*w)->Write("after close\n").ok());
  EXPECT_EQ(ReadFileText(dir.path() / "tarnel.log"), "");
  Shutdown(base::Context::Background(), nullptr);  // a null result returns at once
}

}  // namespace
}  // namespace tarnel::bootstrap
