// The source service over the real configuration database: creation and
// its roll-back, automatic exclusions, updates, takeover, detaching,
// back-fill, deletion with its background clean-up (through a recording
// manifest cleaner) and the safety of the manifest-copy removal.
#include "pkg/infra/services/source/source_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/pathutil/pathutil.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/common/testing/trigger_test_util.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"
#include "pkg/infra/sqlite/repository_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using base::testing::CaptureLog;

// The real store, with switches that make single writes fail.
class FailingSourceRepo : public source::SourceRepo {
 public:
  // The wrapper and the fixture's `store` share one object, so a test can write through `store`
  // past the switches and still see the same rows through the service.
  explicit FailingSourceRepo(std::shared_ptr<sqlite::SourceRepo> in) : in_(std::move(in)) {}
  // Each switch makes its method return an error before the call reaches the table, so the failed
  // write leaves no trace there. Only the flagged method is affected; reads and the other writes
  // go through.
  bool failUpdateCloudID = false, failSetRepoPaths = false, failDelete = false;
  // The table keeps no operating-system name and no two sources on one
  // path; records imported from elsewhere can carry both.
  std::map<int64_t, std::string> osOf;
  // Maps a path to the id of the source said to hold it. Only GetByPath consults it, so such a
  // source shows up neither in List nor in GetByID.
  std::map<std::string, int64_t> otherAt;

  base::Status ClearRepoPaths(const base::Context& c, int64_t id) override { return in_->ClearRepoPaths(c, id); }
  base::Result<int64_t> CountEnabled(const base::Context& c) override { return in_->CountEnabled(c); }
  base::Status Create(const base::Context& c, source::Source* s) override { return in_->Create(c, s); }
  base::Status Delete(const base::Context& c, int64_t id) override {
    if (failDelete) return base::Error("source delete: database is locked");
    return in_->Delete(c, id);
  }
  base::Result<std::map<int64_t, std::vector<std::string>>> GetAllRepoPaths(const base::Context& c) override {
    return in_->GetAllRepoPaths(c);
  }
  base::Result<std::optional<source::Source>> GetByCloudID(const base::Context& c, const std::string& id) override {
    return in_->GetByCloudID(c, id);
  }
  base::Result<std::optional<source::Source>> GetByID(const base::Context& c, int64_t id) override {
    auto r = in_->GetByID(c, id);
    // The name is put on the returned copy only, and only when a record was found. The row itself
    // is untouched, so a read through `store` does not show it.
    if (r.ok() && *r && osOf.count(id)) (*r)->OS = osOf[id];
    return r;
  }
  base::Result<std::optional<source::Source>> GetByPath(const base::Context& c, const std::string& p) override {
    // Planted paths win over the table, even when a real row has the same path. The answer carries
    // just an id and a path, which is enough to tell that the path belongs to a different source.
    if (auto it = otherAt.find(p); it != otherAt.end()) {
      source::Source s;
      s.ID = it->second;
      s.Path = p;
      return std::optional<source::Source>(s);
    }
    return in_->GetByPath(c, p);
  }
  base::Result<std::vector<std::string>> GetRepoPaths(const base::Context& c, int64_t id) override {
    return in_->GetRepoPaths(c, id);
  }
  base::Result<std::vector<source::Source>> List(const base::Context& c) override { return in_->List(c); }
  base::Result<std::vector<source::Source>> ListEnabled(const base::Context& c) override { return in_->ListEnabled(c); }
  base::Status SetRepoPaths(const base::Context& c, int64_t id, const std::vector<std::string>& p) override {
    if (failSetRepoPaths) return base::Error("set paths: database is locked");
    return in_->SetRepoPaths(c, id, p);
  }
  base::Status SetVolumeBinding(const base::Context& c, int64_t id, bool e, const std::string& s,
                                const std::string& l) override {
    return in_->SetVolumeBinding(c, id, e, s, l);
  }
  base::Status Update(const base::Context& c, source::Source* s) override { return in_->Update(c, s); }
  base::Status UpdateCloudID(const base::Context& c, int64_t id, const std::string& cid) override {
    if (failUpdateCloudID) return base::Error("cloud id: database is locked");
    return in_->UpdateCloudID(c, id, cid);
  }
  base::Status UpdateLastBackupAt(const base::Context& c, int64_t id) override {
    return in_->UpdateLastBackupAt(c, id);
  }
  // Default arguments of a virtual method are taken from the static type of the call, so they are
  // repeated here, and both values are handed on explicitly rather than left to the inner method's
  // own defaults.
  base::Status UpdateLastBackupResult(const base::Context& c, int64_t id, const source::BackupStatus& s,
                                      const std::string& e, int64_t f, const std::string& k = "",
                                      int64_t links = 0) override {
    return in_->UpdateLastBackupResult(c, id, s, e, f, k, links);
  }
  base::Status UpdateLockedFiles(const base::Context& c, int64_t id, const std::vector<std::string>& p,
                                 int64_t at) override {
    return in_->UpdateLockedFiles(c, id, p, at);
  }
  base::Status UpdateRecoveryStats(const base::Context& c, int64_t id, int64_t a, int64_t b, int64_t d) override {
    return in_->UpdateRecoveryStats(c, id, a, b, d);
  }
  base::Status UpdateStats(const base::Context& c, int64_t id, int64_t a, int64_t b) override {
    return in_->UpdateStats(c, id, a, b);
  }

 private:
  std::shared_ptr<sqlite::SourceRepo> in_;
};

// Wires one service to a real database, with the failing wrapper in between. Tests arrange and
// check rows through `store` and act through `svc`; `config`, `cleaner` and `clock` are shared
// with the service so that a test can inspect or steer them.
class SourceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // database.
    ASSERT_NE(db.db, nullptr);
    store = sqlite::NewSourceRepo(db.db);
    repo = std::make_shared<FailingSourceRepo>(store);
    repos = sqlite::NewRepositoryRepo(db.db);
    pending = sqlite::NewPendingSyncRepo(db.db);
    data = root() / "data";
    fs::create_directories(data);
    fs::create_directories(root() / "src");
    addRepo((root() / "repo").string());
    // Built last, because make() copies the stores and the data path as they are at that moment.
    svc = make();
  }
  std::shared_ptr<SourceService> make(bool with_cleaner = true) {
    SourceServiceDeps d;
    d.repo = repo;
    d.configRepo = config;
    d.repositoryRepo = repos;
    d.pendingSyncRepo = pending;
    // Left out, the cleaner stays unset, and Delete then starts no repository clean-up.
    if (with_cleaner) d.manifestCleaner = cleaner;
    d.dataDir = data.string();
    d.deviceID = "dev1";
    // Retry waits in the background clean-up run on this clock, so they end only when a test
    // advances it.
    d.clock = clock;
    d.hostname = [] { return std::string("host-a"); };
    return NewSourceService(d);
  }
  fs::path root() { return db.dir.path(); }
  void addRepo(const std::string& path, const std::string& type = "local") {
    repository::Repository r;
    r.Path = path;
    r.Type = type;
    ASSERT_TRUE(repos->Create(ctx, &r).ok());
  }
  // The repository lies beside the `src` folder, not inside it, so a request for `src` gains no
  // automatic exclusion from it. The source path itself is not created here.
  source::CreateSourceRequest request(const std::string& path) {
    source::CreateSourceRequest r;
    r.Path = path;
    r.Enabled = true;
    r.RepoPaths = {(root() / "repo").string()};
    return r;
  }
  // A stored source with the given id (kept, as imported sources keep theirs).
  source::Source stored(int64_t id, const std::string& path, bool read_only = false) {
    // Writes straight to the store and so skips what the service's Create adds: the row has no
    // cloud id, no repository paths and no automatic exclusions until a test sets them.
    source::Source s;
    s.ID = id;
    s.Path = path;
    s.Name = "n" + std::to_string(id);
    s.Schedule = "daily";
    s.Retention = "keep_all";
    // Read-only sources are stored disabled, which lets the takeover test see that taking over
    // switches them on.
    s.Enabled = !read_only;
    s.ReadOnly = read_only;
    // A fatal assertion needs a function returning void, so this helper, which returns the source,
    // can only use the non-fatal form.
    EXPECT_TRUE(store->CreateWithID(ctx, &s).ok());
    return s;
  }

  base::Context ctx = base::Context::Background();
  testing::TestDB db;
  std::shared_ptr<sqlite::SourceRepo> store;
  std::shared_ptr<FailingSourceRepo> repo;
  std::shared_ptr<repository::RepositoryRepo> repos;
  std::shared_ptr<sync::PendingSyncRepo> pending;
  std::shared_ptr<testing::FakeConfigRepo> config = std::make_shared<testing::FakeConfigRepo>();
  std::shared_ptr<testing::RecordingCleaner> cleaner = std::make_shared<testing::RecordingCleaner>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  fs::path data;
  // Members are destroyed in reverse order, so the fixture lets go of the service before the
  // stores and the database it works on.
  std::shared_ptr<SourceService> svc;
};

// The cases rule out a plain string prefix test: "/data" is a prefix of "/database" but does not
// hold it, while "/data/..hidden" is inside because only a whole ".." component leads upwards.
// Cleaning comes first, so "/data/sub/../../etc" is judged as "/etc".
TEST(PathContainsTest, ComparesCleanedPathsWithCase) {
  struct Case {
    std::string parent, child;
    bool want;
  } cases[] = {
      {"/data", "/data", true},          {"/data", "/data/sub", true},  {"/data/", "/data//sub/./x", true},
      {"/data", "/database", false},     {"/data", "/", false},         {"/data", "/Data/sub", false},
      {"/", "/anything", true},          {"/data/sub", "/data", false}, {"/data", "/data/sub/../../etc", false},
      {"/data", "/data/..hidden", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathContains(c.parent, c.child), c.want) << c.parent << " holds " << c.child;
  }
  // A relative path is taken against the current folder.
  std::string cwd = fs::current_path().string();
  EXPECT_TRUE(pathContains(cwd, "sub/x"));
  // "sub/../x" loses its "sub/.." pair, which leaves x directly under the current folder. Neither
  // folder needs to exist.
  EXPECT_EQ(normalizePathForCompare("sub/../x"), pathutil::Clean(cwd + "/x"));
}

TEST_F(SourceServiceTest, CreateAppliesDefaultsCloudIDAndAutoExclusions) {
  fs::path src = root() / "src";
  // Of the four repositories now registered, counting the fixture's, only this one lies inside the
  // source. The cloud path and the two sibling folders must add nothing to the exclusions.
  addRepo((src / "Backups/Repo").string());
  addRepo("cloud://3/x", "cloud");
  addRepo((root() / "elsewhere").string());
  // The trailing slash must not reach the name: the default is the last path component, "src", not
  // an empty string.
  auto r = svc->CreateWithAutoExclude(ctx, request(src.string() + "/"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& [s, abs] = *r;
  EXPECT_EQ(s.Name, "src");
  EXPECT_EQ(s.Schedule, "daily");
  EXPECT_EQ(s.Retention, "keep_all");
  EXPECT_EQ(s.WatchMode, "auto");
  // The cloud id contains the row's own id, which is known only after the insert. It therefore
  // needs a second write, the one that failUpdateCloudID interrupts in the roll-back test.
  EXPECT_EQ(s.CloudID, "dev1/" + std::to_string(s.ID));
  EXPECT_EQ(s.Hostname, "host-a");
  EXPECT_EQ(s.OS, "");
  // The same exclusion comes back in two forms: absolute in the second result, and relative to the
  // source folder in the stored patterns.
  EXPECT_EQ(abs, std::vector<std::string>{(src / "Backups/Repo").string()});
  EXPECT_EQ(s.ExcludePatterns, std::vector<std::string>{"Backups/Repo"});

  // Reads the source again because the returned record alone would not prove that the separately
  // written cloud id and repository paths reached the database.
  auto back = svc->GetByID(ctx, s.ID);
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ((*back)->CloudID, s.CloudID);
  EXPECT_EQ((*back)->RepoPaths, std::vector<std::string>{(root() / "repo").string()});
  EXPECT_EQ((*back)->ExcludePatterns, std::vector<std::string>{"Backups/Repo"});
}

TEST_F(SourceServiceTest, AutoExclusionsOfRepositoryAtSourceAndDataDirectory) {
  // A repository at the source's own path gives "."; the data directory
  // inside the source is excluded last (after the fixture's "repo").
  fs::path src = root();
  addRepo(src.string());
  auto [rel, abs] = ComputeAutoExcludedPathsInternal(ctx, repos.get(), data.string(), src.string());
  EXPECT_EQ(rel, (std::vector<std::string>{"repo", ".", "data"}));
  EXPECT_EQ(abs, (std::vector<std::string>{(root() / "repo").string(), src.string(), data.string()}));
  // An empty source path gives an empty list rather than being taken as the current folder,
  // although relative paths are resolved that way in comparisons.
  EXPECT_EQ(svc->ComputeAutoExcludedPaths(ctx, ""), std::vector<std::string>{});
}

TEST_F(SourceServiceTest, CreateRefusals) {
  fs::path src = root() / "src";
  auto first = svc->Create(ctx, request(src.string()));
  ASSERT_TRUE(first.ok());

  // The path a source has: that source comes back with the sentinel, and
  // nothing changes even though the request differs.
  auto again = request(src.string());
  again.Name = "other";
  auto dup = svc->Create(ctx, again);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(base::Is(dup.error(), source::ErrSourceExists));
  // The error carries the whole existing source, so a caller can get its id from the refusal
  // without a second lookup.
  const auto* existing = base::As<source::Source>(dup.error());
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(existing->ID, first->ID);
  EXPECT_EQ(svc->List(ctx)->size(), 1u);

  struct Case {
    std::string name;
    source::CreateSourceRequest req;
    std::string want;  // "" means success
  };
  auto missing = request((root() / "missing").string());
  auto database = missing;
  // The path is the same missing one as in the case before. Only the source type differs, which
  // shows that the folder check is skipped for this type.
  database.SourceType = "database";
  // Uses a new path whose folder exists, so neither the duplicate check nor the folder check can
  // refuse first and the repository rule is the one reached.
  auto noRepo = request((root() / "src").string() + "/sub");
  fs::create_directories(root() / "src/sub");
  noRepo.RepoPaths.clear();
  Case cases[] = {
      {"empty path", request(""), "path is required"},
      {"missing folder", missing,
       "path not accessible: stat " + (root() / "missing").string() + ": no such file or directory"},
      {"virtual source need not exist", database, ""},
      {"no repository", noRepo, "validation failed: [repo_paths: at least one repository is required]"},
  };
  for (const auto& c : cases) {
    auto r = svc->Create(ctx, c.req);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so the error is not read
      // from a successful result.
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  // The refused requests left no record behind.
  EXPECT_EQ(svc->List(ctx)->size(), 2u);
}

TEST_F(SourceServiceTest, CreateRollsBackAHalfStoredSource) {
  struct Case {
    // Points at the switch to turn on for this round; the prefix names the step whose failure must
    // be reported.
    bool* flag;
    std::string prefix;
  } cases[] = {{&repo->failUpdateCloudID, "set source cloud id: "}, {&repo->failSetRepoPaths, "set repo paths: "}};
  // Both writes come after the row has been inserted, so a failure must delete that row again. The
  // second round uses the same path and would be refused as a duplicate if the first had left its
  // row behind.
  for (const auto& c : cases) {
    *c.flag = true;
    auto r = svc->Create(ctx, request((root() / "src").string()));
    *c.flag = false;
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test. The cause follows the prefix and is not compared.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    EXPECT_TRUE(svc->List(ctx)->empty()) << c.prefix;
  }
}

TEST_F(SourceServiceTest, UpdateRestoresAutoExclusionAndClearsLockedFiles) {
  fs::path src = root() / "src";
  addRepo((src / "repo").string());
  auto s = svc->Create(ctx, request(src.string()));
  ASSERT_TRUE(s.ok());
  // Written through the store to give the source an earlier locked-file result, which the update
  // with new exclusions must then reset.
  ASSERT_TRUE(store->UpdateLockedFiles(ctx, s->ID, {"a.pst"}, 99).ok());

  source::UpdateSourceRequest req;
  // The given patterns replace the stored ones, which drops the automatic "repo". The service has
  // to work it out again and append it, hence "*.tmp" before "repo" below.
  req.ExcludePatterns = std::vector<std::string>{"*.tmp"};
  req.Name = "Renamed";
  ASSERT_TRUE(svc->Update(ctx, s->ID, req).ok());
  auto got = svc->GetByID(ctx, s->ID);
  EXPECT_EQ((*got)->ExcludePatterns, (std::vector<std::string>{"*.tmp", "repo"}));
  EXPECT_EQ((*got)->Name, "Renamed");
  EXPECT_EQ((*got)->LastLockedFiles, 0);
  EXPECT_TRUE((*got)->LastLockedPaths.empty());

  // A refused update changes nothing: the repository list stays.
  source::UpdateSourceRequest clear;
  // A list that is set but empty asks for the repositories to be cleared, unlike an unset one,
  // which leaves them as they are. The first update left the field unset and passed.
  clear.RepoPaths = std::vector<std::string>{};
  auto st = svc->Update(ctx, s->ID, clear);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st, source::ErrInvalidSource));
  EXPECT_EQ(st.error().message(), "validation failed: [repo_paths: at least one repository is required]");
  EXPECT_EQ(*store->GetRepoPaths(ctx, s->ID), std::vector<std::string>{(root() / "repo").string()});

  auto gone = svc->Update(ctx, 404, req);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "source 404 not found: source 404 not found");
}

TEST_F(SourceServiceTest, TakeoverKeepsTheOriginalCloudID) {
  source::Source imported = stored(7, (root() / "src").string(), true);
  // The imported record names its old device but has no cloud id, so takeover has to build one
  // from the old values.
  imported.DeviceID = "d1";
  ASSERT_TRUE(store->Update(ctx, &imported).ok());
  ASSERT_TRUE(store->SetRepoPaths(ctx, 7, {(root() / "repo").string()}).ok());

  auto t = svc->Takeover(ctx, 7, "");
  ASSERT_TRUE(t.ok()) << t.error().message();
  // The id is built from the old device "d1" and row 7, although the source now belongs to "dev1".
  // Building it after the device is replaced would give "dev1/7" and lose the link to manifests
  // kept under the old key.
  EXPECT_EQ(t->CloudID, "d1/7");
  EXPECT_EQ(t->DeviceID, "dev1");
  EXPECT_EQ(t->Hostname, "host-a");
  EXPECT_TRUE(t->Enabled);
  EXPECT_FALSE(t->ReadOnly);
  // The running system's own name is written (and so accepted next time).
  auto raw = store->GetByID(ctx, 7);
  EXPECT_EQ((*raw)->Path, (root() / "src").string());
}

TEST_F(SourceServiceTest, TakeoverRefusals) {
  stored(1, "/p/one", true);
  stored(2, "/p/two", false);
  stored(3, "/p/three", true);
  repo->osOf[3] = "windows";
  // Gives source 1's own path a second holder, id 4. With no new path supplied, takeover falls
  // back to the original path and must notice this.
  repo->otherAt["/p/one"] = 4;
  struct Case {
    int64_t id;
    std::string newPath;
    const base::ErrorKind* kind;
    std::string want;
  } cases[] = {
      {2, "", &source::ErrNotReadOnly, "source is not read-only: source is not read-only"},
      {1, "/p/two", &source::ErrPathConflict, "path conflict: another source already uses this path"},
      {1, "", &source::ErrPathConflict, "path conflict: original path is used by another source; supply new_path"},
      {3, "", &source::ErrOSMismatch,
       "OS mismatch: source was created on windows but current device is linux; takeover requires the same OS"},
  };
  // Each row breaks one rule: source 2 is not read-only, "/p/two" belongs to source 2, "/p/one" is
  // also held by id 4, and source 3 has another system's name. The last message names the current
  // system, so the expected text holds on Linux.
  for (const auto& c : cases) {
    auto r = svc->Takeover(ctx, c.id, c.newPath);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_TRUE(base::Is(r.error(), *c.kind)) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A source written by this system is taken over, to a new path that the
  // source itself already holds.
  repo->osOf[3] = "linux";
  ASSERT_TRUE(store->SetRepoPaths(ctx, 3, {"/r"}).ok());
  auto ok = svc->Takeover(ctx, 3, "/p/three");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->Path, "/p/three");
}

TEST_F(SourceServiceTest, DetachRemovesOnlyTheExactPath) {
  stored(1, "/a");
  stored(2, "/b");
  stored(3, "/c");
  // The three lists cover a match among others, a longer path that merely begins with the detached
  // one, and a match that is the only entry.
  ASSERT_TRUE(store->SetRepoPaths(ctx, 1, {"cloud://3/x", "/r1"}).ok());
  ASSERT_TRUE(store->SetRepoPaths(ctx, 2, {"cloud://3/x/y"}).ok());
  ASSERT_TRUE(store->SetRepoPaths(ctx, 3, {"cloud://3/x"}).ok());
  auto res = svc->DetachRepository(ctx, "cloud://3/x");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->SourcesUpdated, 2);
  EXPECT_EQ(*store->GetRepoPaths(ctx, 1), std::vector<std::string>{"/r1"});
  EXPECT_EQ(*store->GetRepoPaths(ctx, 2), std::vector<std::string>{"cloud://3/x/y"});
  // Detaching may leave a source with no repository at all, which Create and Update refuse as a
  // request.
  EXPECT_TRUE(store->GetRepoPaths(ctx, 3)->empty());
}

TEST_F(SourceServiceTest, BackfillAddsMissingExclusionOnce) {
  fs::path src = root() / "src";
  // Stored directly and before the inner repository is registered, so the row starts without the
  // exclusion that the back-fill has to add.
  stored(1, src.string());
  addRepo((src / "inner").string());
  EXPECT_EQ(BackfillAutoExcludes(ctx, svc.get(), repos.get(), data.string()), 1);
  EXPECT_EQ((*store->GetByID(ctx, 1))->ExcludePatterns, std::vector<std::string>{"inner"});
  // The pattern is already present, so the second run changes nothing and returns 0. That makes
  // the back-fill repeatable; a null service also gives 0.
  EXPECT_EQ(BackfillAutoExcludes(ctx, svc.get(), repos.get(), data.string()), 0);
  EXPECT_EQ(BackfillAutoExcludes(ctx, nullptr, repos.get(), data.string()), 0);
}

TEST_F(SourceServiceTest, CandidatesAreHomeAndItsFolders) {
  base::testing::ScopedEnv home("HOME", (root() / "src").c_str());
  fs::create_directories(root() / "src/b");
  fs::create_directories(root() / "src/.a");
  std::ofstream(root() / "src/file.txt") << "x";
  auto c = svc->GetCandidates(ctx);
  // Home itself comes first, then its direct subfolders by name, hidden ones included. The plain
  // file is left out, which makes three.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].Name, "Home");
  EXPECT_EQ(c[0].Path, (root() / "src").string());
  EXPECT_EQ(c[1].Name, ".a");
  EXPECT_EQ(c[2].Path, (root() / "src/b").string());
  EXPECT_TRUE(c[2].IsDir);
}

TEST_F(SourceServiceTest, DeleteWithoutRepositoriesClearsLocalState) {
  CaptureLog log;
  source::Source s = stored(7, (root() / "src").string());
  s.SourceType = "database";
  s.CloudID = "d1/7";
  ASSERT_TRUE(store->Update(ctx, &s).ok());
  ASSERT_TRUE(store->UpdateCloudID(ctx, 7, "d1/7").ok());
  fs::create_directories(data / "virtual/7/dump");
  fs::create_directories(data / "cloud-manifests/d1/7");
  // A neighbour under the same device folder, there to show that removal stops at the deleted
  // source's own folder.
  fs::create_directories(data / "cloud-manifests/d1/8");
  std::ofstream(data / "cloud-manifests/d1/7/m.json.zst") << "m";

  auto res = svc->Delete(ctx, 7, true, {});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->SourceID, 7);
  EXPECT_FALSE(res->ReadOnly);
  // The store reports a missing id as an error, not as a successful empty result, so checking ok()
  // is enough here.
  EXPECT_FALSE(store->GetByID(ctx, 7).ok());
  for (const char* name : {"token", "auto_sync", "interval", "sync_state", "name"}) {
    EXPECT_EQ(config->Plain(std::string("database:7:") + name), "") << name;
  }
  EXPECT_FALSE(fs::exists(data / "virtual/7"));
  EXPECT_FALSE(fs::exists(data / "cloud-manifests/d1/7"));
  EXPECT_TRUE(fs::exists(data / "cloud-manifests/d1/8"));
  EXPECT_TRUE(svc->GetCleanupStatuses().empty());
  // Data deletion was asked for with an empty repository list, so there is nowhere to remove
  // manifests from. Local state is cleared all the same, and the skip is logged once.
  EXPECT_EQ(log.Count("skipped manifest removal — no repo paths specified for data deletion"), 1u);
}

// Without a cloud id the local folder is keyed by the bare row id, here "7". The parent folder
// must survive.
TEST_F(SourceServiceTest, DeleteKeyedByIDWhenNoCloudID) {
  stored(7, "/p");
  fs::create_directories(data / "cloud-manifests/7");
  ASSERT_TRUE(svc->Delete(ctx, 7, false, {}).ok());
  EXPECT_FALSE(fs::exists(data / "cloud-manifests/7"));
  EXPECT_TRUE(fs::exists(data / "cloud-manifests"));
}

TEST_F(SourceServiceTest, EscapingCloudIDRemovesNothing) {
  // Cloud ids come from the store and may have been written elsewhere: one
  // that leaves the folder, or a link inside it, removes nothing.
  fs::create_directories(root() / "victim/7");
  fs::create_directories(data / "cloud-manifests");
  // The link gives the third case a path that looks as if it were inside the folder but resolves
  // to the victim.
  fs::create_directory_symlink(root() / "victim", data / "cloud-manifests/linked");
  struct Case {
    int64_t id;
    // From data/cloud-manifests, two steps up reach the root, so the first id points exactly at
    // victim/7. The second is absolute, and the third passes through the link.
    std::string cloudID;
  } cases[] = {{1, "../../victim/7"}, {2, "/abs/7"}, {3, "linked/7"}};
  for (const auto& c : cases) {
    stored(c.id, "/p" + std::to_string(c.id));
    ASSERT_TRUE(store->UpdateCloudID(ctx, c.id, c.cloudID).ok());
    auto res = svc->Delete(ctx, c.id, false, {});
    // A cloud id that is refused for removal does not block the deletion; the source itself still
    // goes.
    ASSERT_TRUE(res.ok()) << c.cloudID;
    EXPECT_TRUE(fs::exists(root() / "victim/7")) << c.cloudID;
  }
  EXPECT_TRUE(fs::is_symlink(data / "cloud-manifests/linked"));
}

TEST_F(SourceServiceTest, DeleteOfReadOnlySourceStartsNoCleanup) {
  CaptureLog log;
  stored(5, "/p", true);
  auto res = svc->Delete(ctx, 5, true, {"/r1"});
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->ReadOnly);
  // Waits first, so that a clean-up started by mistake would already have recorded its calls when
  // the list is checked.
  svc->WaitCleanups();
  EXPECT_TRUE(cleaner->Calls().empty());
  EXPECT_TRUE(svc->GetCleanupStatuses().empty());
  EXPECT_EQ(log.Count("cannot delete repo data: cloud_id not found"), 1u);
  EXPECT_EQ(log.Count("skipped manifest removal for read-only source"), 1u);

  // Without a cleaner the repositories are left alone as well.
  auto bare = make(false);
  stored(6, "/q");
  ASSERT_TRUE(bare->Delete(ctx, 6, true, {"/r1"}).ok());
  EXPECT_TRUE(bare->GetCleanupStatuses().empty());
}

TEST_F(SourceServiceTest, DeleteRefusalsChangeNothing) {
  auto missing = svc->Delete(ctx, 9, false, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "get source 9: source 9 not found");
  stored(9, "/p");
  repo->failDelete = true;
  // A repository is named so that a clean-up would show up in the statuses if it were started
  // before the row is deleted. The failed delete must leave both the row and the repositories
  // alone.
  auto locked = svc->Delete(ctx, 9, false, {"/r1"});
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(), "source delete: database is locked");
  EXPECT_TRUE(store->GetByID(ctx, 9).ok());
  EXPECT_TRUE(svc->GetCleanupStatuses().empty());
}

TEST_F(SourceServiceTest, CleanupRetriesAndEndsPartial) {
  stored(7, "/p");
  ASSERT_TRUE(store->UpdateCloudID(ctx, 7, "d1/7").ok());
  cleaner->removed["/r/first"] = 3;
  // Three failures use up all the attempts for this repository, while the first one succeeds at
  // once and reports three removed items.
  cleaner->failures["/r/second"] = 3;
  auto res = svc->Delete(ctx, 7, false, {"/r/first", "/r/second"});
  ASSERT_TRUE(res.ok());
  auto statuses = svc->GetCleanupStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  // This cannot race with the worker: the second repository's retries wait on the fake clock,
  // which has not moved yet, so the job cannot have finished.
  EXPECT_EQ(statuses[0].Status, "running");
  EXPECT_EQ(statuses[0].StartedAt, clock->Now().Unix());

  // Waits of 1 s and then 4 s on the service's clock between attempts.
  for (auto wait : {std::chrono::seconds(1), std::chrono::seconds(4)}) {
    // The worker must be asleep before the clock moves; an earlier advance would not count towards
    // its wait. Stopping 1 ms short and finding it still asleep fixes the exact length of each
    // wait.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(wait - std::chrono::milliseconds(1));
    EXPECT_EQ(clock->Sleepers(), 1u);
    clock->Advance(std::chrono::milliseconds(1));
  }
  svc->WaitCleanups();
  auto calls = cleaner->Calls();
  // One call for the first repository plus three for the second. Three attempts have two waits
  // between them, which is why the loop above has two rounds.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].repo, "/r/first");
  EXPECT_EQ(calls[0].cloudID, "d1/7");
  auto done = svc->GetCleanupStatuses()[0];
  EXPECT_EQ(done.Status, "partial");
  // Failed repositories are listed by the last part of their path, not by the full path.
  EXPECT_EQ(done.FailedRepos, std::vector<std::string>{"second"});
  EXPECT_EQ(done.Removed, 3);
  EXPECT_EQ(done.FinishedAt, clock->Now().Unix());
}

TEST_F(SourceServiceTest, CleanupOutcomes) {
  struct Case {
    std::map<std::string, int> failures;
    std::string want;
  } cases[] = {{{}, "completed"}, {{{"/r/a", 3}}, "failed"}};
  int64_t id = 10;
  for (const auto& c : cases) {
    cleaner->failures = c.failures;
    stored(id, "/p" + std::to_string(id));
    ASSERT_TRUE(svc->Delete(ctx, id, false, {"/r/a"}).ok());
    // Release the retry waits as they come.
    ASSERT_TRUE(base::testing::WaitUntil([&] {
      // Five seconds covers the longer of the two waits, so one advance per sleep is enough.
      // Polling avoids having to know how many waits a case has; the successful one has none.
      if (clock->Sleepers() > 0) clock->Advance(std::chrono::seconds(5));
      // The newest clean-up is at index 0, so this reads the deletion just made and not the one
      // from the previous round.
      return svc->GetCleanupStatuses()[0].Status != "running";
    }));
    svc->WaitCleanups();
    EXPECT_EQ(svc->GetCleanupStatuses()[0].Status, c.want);
    EXPECT_EQ(svc->GetCleanupStatuses()[0].SourceID, id);
    ++id;
  }
}

TEST_F(SourceServiceTest, StatusListKeepsTheNewestFifty) {
  // One more than the list keeps: id 1 drops out, leaving 51 at the front down to 2 at the back.
  // The cleaner has no failures set, so no job waits on the clock.
  for (int64_t id = 1; id <= 51; ++id) {
    stored(id, "/p" + std::to_string(id));
    ASSERT_TRUE(svc->Delete(ctx, id, false, {"/r"}).ok());
  }
  svc->WaitCleanups();
  auto list = svc->GetCleanupStatuses();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().SourceID, 51);
  EXPECT_EQ(list.back().SourceID, 2);
  for (const auto& s : list) EXPECT_EQ(s.Status, "completed");
}

TEST_F(SourceServiceTest, DeleteConflictNamesBusyRepositories) {
  int n = 0;
  auto add = [&](const std::string& path, const std::string& status) {
    sync::PendingSync p;
    p.SourceID = 4;
    p.RepoPath = path;
    // The counter gives each row its own timestamp. It fills a single digit, so the text stays a
    // valid time for up to nine rows.
    p.SnapshotTimestamp = "2026-01-01T00:00:0" + std::to_string(++n) + "Z";
    p.Status = status;
    ASSERT_TRUE(pending->Create(ctx, &p).ok());
  };
  // Pending and syncing rows both count as busy, an abandoned one does not. The conflict lists one
  // path per busy row, so the same repository appears twice.
  add("cloud://1/a", "pending");
  add("cloud://1/a", "syncing");
  add("cloud://1/b", "abandoned");
  auto st = svc->CheckDeleteConflict(ctx, 4, {"cloud://1/a", "cloud://1/b"});
  ASSERT_FALSE(st.ok());
  const auto* conflict = base::As<source::CloudSyncConflictError>(st.error());
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->RepoPaths, (std::vector<std::string>{"cloud://1/a", "cloud://1/a"}));
  EXPECT_EQ(st.error().message(),
            "Cloud sync is in progress for: cloud://1/a, cloud://1/a. Please wait for sync to complete before "
            "deleting.");
  // Only the repositories passed in are checked: an empty list never conflicts, even while source
  // 4 has busy rows.
  EXPECT_TRUE(svc->CheckDeleteConflict(ctx, 4, {}).ok());
  EXPECT_TRUE(svc->CheckDeleteConflict(ctx, 4, {"cloud://1/b"}).ok());
}

}  // namespace
}  // namespace tarnel::services
