// The staging service over the real staging, source, snapshot and note
// stores: pushes into sessions on disk, and the processor on a fake clock
// against a backup service that records its directed backups.
#include "pkg/infra/services/staging/staging_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/backup/testing/fake_service.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/staging/staging_internal.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"
#include "pkg/infra/sqlite/staging_session_repo.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::bg;
using staging::FilePush;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Creates the parent folders first, so a test can name a nested path straight away. Binary mode
// keeps the bytes exactly as given, which the size and digest checks rely on, and the temporary
// stream closes the file before the function returns.
void writeStagedFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// With the defaults this is an "add" without content or patch, which the service answers by
// copying the file from the source folder. The path is passed on untouched, backslashes included,
// so tests can check how the service treats it.
FilePush entry(std::string path, std::string action = "add", std::string content = "") {
  FilePush f;
  f.RelPath = std::move(path);
  f.Action = std::move(action);
  f.Content = base::Bytes(content.begin(), content.end());
  return f;
}

// Records every directed backup, answers with the next scripted error and,
// on success, stores the snapshot the backup would have made.
class directedRecorder : public backup::testing::FakeService {
 public:
  // The call is recorded before the script is consulted, so failed attempts show up in calls too.
  // Each call uses up one scripted entry. An empty optional, like an empty script, means success,
  // and only success stores a snapshot.
  base::Status BackupSourceDirected(const base::Context&, const backup::DirectedBackupParams& p) override {
    std::lock_guard l(mu);
    calls.push_back(p);
    if (!errors.empty()) {
      // Copied, not referenced: the erase on the next line destroys the front element.
      auto e = errors.front();
      errors.erase(errors.begin());
      if (e) return *e;
    }
    snapshot::Snapshot s;
    s.SourceID = p.SourceID;
    // Stamped from the shared fake clock, so the snapshot falls on the same timeline as the
    // sessions.
    s.Timestamp = clock->Now().UnixMicro();
    (void)snapshots->Create(bg, &s);
    return base::OkStatus();
  }
  std::vector<backup::DirectedBackupParams> calls;
  // Used from the front, one per call; {boom, boom, boom} fails three attempts and the fourth
  // succeeds.
  std::vector<std::optional<base::Error>> errors;
  // The clock and the snapshot store must be set before the first successful call, which
  // dereferences both; SetUp does so.
  std::shared_ptr<base::FakeClock> clock;
  std::shared_ptr<snapshot::SnapshotRepo> snapshots;
};

// Real stores on a temporary database, with only the clock and the backup service faked. Members
// are destroyed in reverse order, so db, declared first, outlives the stores opened on it.
class StagingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.db);
    sources = sqlite::NewSourceRepo(db.db);
    repo = std::make_shared<sqlite::StagingSessionRepo>(db.db);
    snapshots = sqlite::NewSnapshotRepo(db.db);
    notes = sqlite::NewSnapshotNoteRepo(db.db);
    data = db.dir.path() / "data";
    srcDir = db.dir.path() / "src";
    // The sizes matter later: "alpha" is 5 bytes and "bravo!" is 6, hence the totals of 11 for a
    // push that copies both.
    writeStagedFile(srcDir / "a.txt", "alpha");
    writeStagedFile(srcDir / "sub" / "b.txt", "bravo!");
    source::Source s;
    s.Path = srcDir.string();
    s.Name = "docs";
    s.Enabled = true;
    ASSERT_TRUE(sources->Create(bg, &s).ok());
    // Copied only after Create, so that src carries the ID the store filled in.
    src = s;
    // The recorder shares the service's clock and snapshot store, and gets them before the service
    // can call it.
    backups->clock = clock;
    backups->snapshots = snapshots;
    StagingServiceDeps d;
    d.Repo = repo;
    d.SourceRepo = sources;
    d.NoteRepo = notes;
    d.SnapshotRepo = snapshots;
    d.DataDir = data.string();
    d.Clock = clock;
    // The hook receives the ID of the source, not of the note. It captures the fixture, so it must
    // not run once the fixture is gone.
    d.OnNoteCreated = [this](const base::Context&, int64_t id) { hooked.push_back(id); };
    svc = NewStagingService(std::move(d));
    // The backup service is not part of the dependencies and is handed over separately, before any
    // session is processed.
    svc->SetBackupService(backups);
  }
  void TearDown() override {
    // The pointer is null when a fatal assertion ended SetUp early, since TearDown still runs
    // then, or when the test dropped the service itself.
    if (svc) svc->Close();
  }

  // Reads the stored row afresh at each call, so it can be polled while the processor works. The
  // ID must exist, as the result is dereferenced unchecked; tests expecting a removed session ask
  // the repo directly.
  staging::StagingSession session(const std::string& id) { return *repo->GetSession(bg, id); }
  stagingManifest manifestOf(const std::string& id) {
    return *readStagingManifest((data / "staging" / id / "manifest.json").string());
  }
  // Returns the session ID, or "" after recording a failure. EXPECT is used because ASSERT cannot
  // be used in a function that returns a value.
  std::string push(std::vector<FilePush> files, const std::string& message = "") {
    auto r = svc->PushFiles(bg, src.ID, message, std::move(files));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->SessionID : "";
  }

  testing::TestDB db;
  fs::path data, srcDir;
  source::Source src;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<staging::Repo> repo;
  std::shared_ptr<snapshot::SnapshotRepo> snapshots;
  std::shared_ptr<snapshot::SnapshotNoteRepo> notes;
  std::shared_ptr<directedRecorder> backups = std::make_shared<directedRecorder>();
  std::shared_ptr<StagingService> svc;
  std::vector<int64_t> hooked;
};

// Table test: each row is pushed as one batch and ends either in a refusal that leaves no folder
// behind or in a session whose result, database row, files on disk and manifest must all agree.
TEST_F(StagingServiceTest, Pushes) {
  std::string upperDigest = base::Sha256Hex(base::ByteView(reinterpret_cast<const uint8_t*>("alpha"), 5));
  // The cast is required because toupper is undefined for negative char values.
  for (char& c : upperDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FilePush patchUpper = entry("a.txt", "modify");
  patchUpper.Patch = "@@ -1 +1 @@\n-alpha\n+ALPHA\n";
  patchUpper.PatchBase = upperDigest;
  // Differs from patchUpper only in the letter case of the base digest. This one is applied and
  // the other refused, which pins down that the digest is compared exactly.
  FilePush patchOK = patchUpper;
  patchOK.PatchBase = base::Sha256Hex(base::ByteView(reinterpret_cast<const uint8_t*>("alpha"), 5));

  // The count covers every entry of a first push, even ones that could not be staged: "one of
  // three missing" gives 3 entries but 5 + 6 = 11 bytes. Staged paths use forward slashes, while
  // the manifest keeps the path as pushed, so "sub\b.txt" is staged as sub/b.txt.
  struct row {
    std::string name;
    std::vector<FilePush> files;
    std::string wantCode;                                    // a refusal, else a session
    std::string wantMessagePart;                             // of the refusal
    int64_t wantCount = 0, wantBytes = 0;                    // of the session
    std::map<std::string, std::string> wantStaged;           // files/<path> -> content
    std::vector<std::pair<std::string, bool>> wantManifest;  // path, source_read
  };
  // Two rows need care. An "add" with empty content cannot be told from one without content, so it
  // is copied from the source and marked as read from there. The patch row gives 6 bytes from a
  // 5-byte source, because the patched line ends in a newline that the source file lacks.
  std::vector<row> rows = {
      {"deletions only",
       {entry("a.txt", "delete"), entry("gone\\old.txt", "delete")},
       "",
       "",
       2,
       0,
       {},
       {{"a.txt", false}, {"gone\\old.txt", false}}},
      {"one of three missing",
       {entry("a.txt"), entry("sub\\b.txt"), entry("missing.txt")},
       "",
       "",
       3,
       11,
       {{"a.txt", "alpha"}, {"sub/b.txt", "bravo!"}},
       {{"a.txt", true}, {"sub\\b.txt", true}, {"missing.txt", false}}},
      {"inline content",
       {entry("new/n.txt", "add", "fresh")},
       "",
       "",
       1,
       5,
       {{"new/n.txt", "fresh"}},
       {{"new/n.txt", false}}},
      {"empty inline content is copied",
       {entry("a.txt", "add", "")},
       "",
       "",
       1,
       5,
       {{"a.txt", "alpha"}},
       {{"a.txt", true}}},
      {"patch", {patchOK}, "", "", 1, 6, {{"a.txt", "ALPHA\n"}}, {{"a.txt", false}}},
      {"only a dot", {entry(".")}, "files_not_found", "skipped: )", 0, 0, {}, {}},
      {"upper-case patch base",
       {patchUpper},
       "files_not_found",
       "patch_base mismatch for a.txt: file has been modified since patch was generated",
       0,
       0,
       {},
       {}},
      {"empty content of a missing file",
       {entry("nope.txt", "add", "")},
       "files_not_found",
       "nope.txt (source path: ",
       0,
       0,
       {},
       {}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Session IDs are built from the time in microseconds and the source ID, so two pushes at the
    // same fake time would get the same ID.
    clock->Advance(1s);
    // Taking an error code makes a staging folder that does not exist yet count as 0 instead of
    // throwing.
    auto sessionFolders = [&] {
      std::error_code ec;
      auto it = fs::directory_iterator(data / "staging", ec);
      return ec ? 0 : std::distance(it, fs::directory_iterator());
    };
    auto before = sessionFolders();
    auto res = svc->PushFiles(bg, src.ID, "msg", r.files);
    if (!r.wantCode.empty()) {
      ASSERT_FALSE(res.ok());
      const auto* e = base::As<staging::Error>(res.error());
      // The cast yields null for any other kind of error, so this must hold before the fields are
      // read.
      ASSERT_NE(e, nullptr) << res.error().message();
      EXPECT_EQ(e->Code, r.wantCode);
      EXPECT_EQ(e->Status, 400);
      EXPECT_THAT(e->Message, HasSubstr(r.wantMessagePart));
      EXPECT_EQ(sessionFolders(), before) << "nothing stays behind";
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->Status, "staged");
    EXPECT_EQ(res->FileCount, r.wantCount);
    EXPECT_EQ(res->TotalSize, r.wantBytes);
    EXPECT_EQ(res->SessionID, base::Format("stag_%d_%d", clock->Now().UnixMicro(), src.ID));
    auto s = session(res->SessionID);
    EXPECT_EQ(s.Status, "staged");
    EXPECT_EQ(s.FileCount, r.wantCount);
    EXPECT_EQ(s.TotalBytes, r.wantBytes);
    EXPECT_EQ(s.MaxRetries, 3);
    fs::path files = fs::path(s.StagingDir) / "files";
    size_t onDisk = 0;
    // Counts regular files only, not their folders. The iterator throws on a missing path, so the
    // "files" folder has to exist even for a session made up of deletions.
    for (auto& e : fs::recursive_directory_iterator(files)) onDisk += e.is_regular_file();
    EXPECT_EQ(onDisk, r.wantStaged.size());
    for (const auto& [p, text] : r.wantStaged) EXPECT_EQ(base::testing::ReadFileText(files / p), text) << p;
    auto m = manifestOf(res->SessionID);
    ASSERT_EQ(m.Files.size(), r.wantManifest.size());
    // The manifest keeps the order of the push, so entries are compared by position.
    for (size_t i = 0; i < m.Files.size(); ++i) {
      EXPECT_EQ(m.Files[i].RelPath, r.wantManifest[i].first);
      EXPECT_EQ(m.Files[i].SourceRead, r.wantManifest[i].second) << m.Files[i].RelPath;
      EXPECT_TRUE(m.Files[i].Content.empty()) << "staged content is not kept in the manifest";
    }
    // The raw text is searched because a parsed manifest cannot show whether a key was left out or
    // written empty, nor how the file was laid out.
    std::string raw = base::testing::ReadFileText(fs::path(s.StagingDir) / "manifest.json");
    EXPECT_EQ(raw.find("\"note_source\""), std::string::npos);
    EXPECT_EQ(raw.find("\"content\""), std::string::npos);
    EXPECT_EQ(raw.find('\n'), std::string::npos) << "written compactly";
  }
}

// Each bad entry tries a different way out: a leading "..", an absolute path, ".." in the middle,
// a backslash, a NUL, a link in the source folder, and a deletion. None may stop the valid entry
// in the same batch from being staged.
TEST_F(StagingServiceTest, EscapingPathsWriteNothing) {
  fs::path outside = db.dir.path() / "outside";
  writeStagedFile(outside / "secret.txt", "secret");
  ASSERT_EQ(::symlink(outside.c_str(), (srcDir / "link").c_str()), 0);
  std::vector<FilePush> bad = {entry("../escape.txt", "add", "x"),
                               entry("/etc/evil.txt", "add", "x"),
                               entry("a/../../escape2.txt", "add", "x"),
                               entry("..\\escape3.txt", "add", "x"),
                               entry(std::string("nul\0name", 8), "add", "x"),
                               entry("link/secret.txt"),  // copied through a link that leaves the folder
                               entry("../gone.txt", "delete")};
  // A patch reads its base from the source folder, so the link must be refused on this path as
  // well as for plain copies.
  FilePush patch = entry("link/secret.txt", "modify");
  patch.Patch = "@@ -1 +1 @@\n-secret\n+SECRET\n";
  bad.push_back(patch);
  std::vector<FilePush> withGood = bad;
  withGood.push_back(entry("a.txt"));
  auto res = svc->PushFiles(bg, src.ID, "", withGood);
  ASSERT_TRUE(res.ok()) << res.error().message();
  // Skipped entries still count: 8 bad ones and a.txt make 9. The size is that of a.txt alone, 5
  // bytes.
  EXPECT_EQ(res->FileCount, static_cast<int64_t>(withGood.size()));
  EXPECT_EQ(res->TotalSize, 5);
  auto s = session(res->SessionID);
  std::vector<std::string> onDisk;
  // Walks the whole session folder rather than just "files", because "../escape.txt" would land
  // right beside it.
  for (auto& e : fs::recursive_directory_iterator(s.StagingDir)) {
    if (e.is_regular_file()) onDisk.push_back(fs::relative(e.path(), s.StagingDir).string());
  }
  std::sort(onDisk.begin(), onDisk.end());
  EXPECT_EQ(onDisk, (std::vector<std::string>{"files/a.txt", "manifest.json"}));
  // The listing above covers the session folder itself; these checks cover the two levels above
  // it.
  for (const char* p : {"escape.txt", "escape2.txt", "escape3.txt"}) {
    EXPECT_FALSE(fs::exists(data / "staging" / p)) << p;
    EXPECT_FALSE(fs::exists(data / p)) << p;
  }
  EXPECT_EQ(base::testing::ReadFileText(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists("/etc/evil.txt"));

  // Nothing at all that can be staged is refused, with every entry named.
  auto none = svc->PushFiles(bg, src.ID, "", bad);
  ASSERT_FALSE(none.ok());
  const auto* e = base::As<staging::Error>(none.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "files_not_found");
  EXPECT_THAT(e->Message, HasSubstr("../escape.txt (error: invalid path)"));
  EXPECT_THAT(e->Message, HasSubstr("link/secret.txt (error: invalid path)"));
  EXPECT_THAT(e->Message, HasSubstr("../gone.txt (error: invalid path)"));
}

// Each folder of a batch is opened once and kept open; a batch over more
// folders than are kept open at once still puts every file in its own folder,
// also when a later file returns to a folder opened long before.
TEST_F(StagingServiceTest, ManyFoldersInOneBatchEachGetTheirFiles) {
  std::vector<FilePush> files;
  for (int i = 0; i < 600; ++i) {
    // Files i and i + 300 share a folder: file 0 and file 300 both go to d0/deeper, with 299 other
    // folders used in between.
    files.push_back(entry(base::Format("d%d/deeper/f%d.txt", i % 300, i), "add", base::Format("content %d", i)));
  }
  auto id = push(files);
  ASSERT_FALSE(id.empty());
  const fs::path root = data / "staging" / id / "files";
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(base::testing::ReadFileText(root / base::Format("d%d/deeper/f%d.txt", i % 300, i)),
              base::Format("content %d", i))
        << i;
  }
  size_t count = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) count += e.is_regular_file() ? 1 : 0;
  // Together with the reads above, this rules out stray or duplicate files in other folders.
  EXPECT_EQ(count, 600u);
}

// An addition counts differently from a first push: its missing file is dropped instead of
// counted, so 3 + (4 - 1) = 6. Files staged a second time count again, in entries and in bytes.
TEST_F(StagingServiceTest, AddingToASession) {
  std::string id = push({entry("a.txt"), entry("sub/b.txt"), entry("missing.txt")});
  staging::StagingRequest add;
  add.SourceID = src.ID;
  add.SessionID = id;
  // The message belongs to the first push, which had none, so the manifest must still hold an
  // empty one afterwards.
  add.Message = "ignored";
  add.Files = {entry("a.txt"), entry("sub/b.txt"), entry("missing.txt"), entry("x/y.txt", "add", "why")};
  auto res = svc->Push(bg, add);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->FileCount, 6) << "the three of the first push and the three staged now";
  EXPECT_EQ(res->TotalSize, 11 + 11 + 3);
  auto m = manifestOf(id);
  EXPECT_EQ(m.Message, "");
  ASSERT_EQ(m.Files.size(), 6u);
  // The last place shows that the dropped missing.txt left no entry before it.
  EXPECT_EQ(m.Files[5].RelPath, "x/y.txt");
  EXPECT_EQ(session(id).FileCount, 6);

  // The state is set in the store directly, so the refusal can be tested without a processor
  // caught in the middle of a backup.
  auto running = session(id);
  running.Status = "running";
  ASSERT_TRUE(repo->UpdateSession(bg, running).ok());
  auto refused = svc->Push(bg, add);
  ASSERT_FALSE(refused.ok());
  const auto* e = base::As<staging::Error>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "session_not_staged");
  EXPECT_EQ(e->Status, 400);
  EXPECT_EQ(e->Message, base::Format("session %s is not in staged state", id));

  add.SessionID = "stag_1_1";
  auto missing = svc->Push(bg, add);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(base::As<staging::Error>(missing.error())->Code, "session_not_found");
  auto noSource = svc->PushFiles(bg, 999, "", {entry("a.txt")});
  ASSERT_FALSE(noSource.ok());
  EXPECT_EQ(base::As<staging::Error>(noSource.error())->Status, 404);
}

TEST_F(StagingServiceTest, ProcessedSessionGetsItsNoteAndFolderRemoval) {
  FilePush big = entry("docs/report.bin", "add", std::string(1536, 'r'));
  // 1536 bytes is 1.5 × 1024, which the note must show as "1.50 KB".
  std::string id = push({big}, "weekly report");
  ASSERT_TRUE(svc->ProcessNext(bg).ok());
  ASSERT_EQ(backups->calls.size(), 1u);
  const auto& call = backups->calls[0];
  EXPECT_EQ(call.SourceID, src.ID);
  // The backup gets the session's folder, not the "files" folder inside it.
  EXPECT_EQ(call.StagingDir, (data / "staging" / id).string());
  ASSERT_EQ(call.AddFiles.size(), 1u);
  EXPECT_EQ(call.AddFiles[0].RelPath, "docs/report.bin");
  EXPECT_EQ(call.AddFiles[0].Size, 1536);
  auto s = session(id);
  EXPECT_EQ(s.Status, "completed");
  // An exact comparison works because the fake clock has not moved since the push.
  EXPECT_EQ(s.FinishedAt, clock->Now().UnixMicro());
  // The note is polled for, since it need not be stored yet when ProcessNext returns.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return notes->List(bg, src.ID)->size() == 1; }));
  auto n = notes->List(bg, src.ID)->front();
  EXPECT_EQ(n.Content, "weekly report\n\nPushed: 1 file(s), 1.50 KB\n  + docs/report.bin");
  EXPECT_EQ(n.Source, "push");
  EXPECT_EQ(n.PushedFiles, R"([{"path":"docs/report.bin","action":"add","size":1536}])");
  ASSERT_TRUE(base::testing::WaitUntil([&] { return hooked.size() == 1; }));
  EXPECT_EQ(hooked[0], src.ID);
  // The folder goes 30 s later.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_TRUE(fs::exists(s.StagingDir));
  clock->Advance(30s);
  EXPECT_TRUE(base::testing::WaitUntil([&] { return !fs::exists(s.StagingDir); }));
}

// The last reference dropped while a delayed folder removal still waits
// (as at a shutdown): the task, which holds the service's task count but
// not the service, ends before the service is gone.
TEST_F(StagingServiceTest, DroppingTheServiceEndsItsTasksFirst) {
  std::string id = push({entry("a.txt", "add", "x")});
  ASSERT_TRUE(svc->ProcessNext(bg).ok());
  // Once the hook has run the note is done, which leaves the folder removal as the task still
  // waiting.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return hooked.size() == 1; }));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  svc.reset();  // no Close
  // Checked without polling: the task must already have ended when reset returns.
  EXPECT_EQ(clock->Sleepers(), 0u);
  EXPECT_TRUE(fs::exists(data / "staging" / id)) << "a cancelled removal removes nothing";
}

TEST_F(StagingServiceTest, BusySourcesWaitAndFailuresCountAgainstRetries) {
  // Too recent: deferred by the wait the backup service names plus 250 ms.
  std::string id = push({entry("a.txt")});
  backups->errors = {backup::NewTooRecentError(src.ID, "docs", 10s)};
  ASSERT_TRUE(svc->ProcessNext(bg).ok());
  auto s = session(id);
  EXPECT_EQ(s.Status, "staged");
  EXPECT_EQ(s.RetryCount, 0);
  // 10 s plus 250 ms is 10,250,000 µs. A deferral leaves the retry count at 0, so waiting for a
  // busy source costs no attempts.
  EXPECT_EQ(s.NextRetryAt, clock->Now().UnixMicro() + 10250000);
  ASSERT_TRUE(svc->ProcessNext(bg).ok());
  EXPECT_EQ(backups->calls.size(), 1u) << "not tried before its time";
  // Moves exactly to the retry time, so this also shows that a session is due at that moment and
  // not only after it.
  clock->Advance(10250ms);
  ASSERT_TRUE(svc->ProcessNext(bg).ok());
  EXPECT_EQ(session(id).Status, "completed");

  // Three ordinary failures: retried 30 s and 60 s later, then failed.
  std::string id2 = push({entry("a.txt")});
  base::Error boom("engine exploded");
  // One error for each of the 3 attempts allowed. The waits are 30 s after the first failure and
  // 60 s after the second; the third reaches the limit and ends the session with the last error as
  // its message.
  backups->errors = {boom, boom, boom};
  ASSERT_TRUE(svc->ProcessNext(bg).ok());
  EXPECT_EQ(session(id2).RetryCount, 1);
  EXPECT_EQ(session(id2).NextRetryAt, clock->Now().UnixMicro() + 30000000);
  clock->Advance(30s);
  ASSERT_TRUE(svc->ProcessRetryable(bg).ok());
  EXPECT_EQ(session(id2).NextRetryAt, clock->Now().UnixMicro() + 60000000);
  clock->Advance(60s);
  ASSERT_TRUE(svc->ProcessRetryable(bg).ok());
  auto failed = session(id2);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.RetryCount, 3);
  EXPECT_EQ(failed.ErrorMessage, "engine exploded");

  // A source still busy half an hour after the push: a plain failure.
  std::string id3 = push({entry("a.txt")});
  clock->Advance(31min);
  backups->errors = {base::Error::WithCause("backup already running for source", backup::ErrAlreadyRunning)};
  ASSERT_TRUE(svc->ProcessNext(bg).ok());
  // Unlike the deferral at the start of this test, this busy answer uses up an attempt.
  EXPECT_EQ(session(id3).RetryCount, 1);
  EXPECT_EQ(session(id3).Status, "staged");

  // A removed manifest ends the session at once.
  std::string id4 = push({entry("a.txt")});
  // The script is empty by now, so a backup would succeed and only the unreadable manifest can
  // fail this session. It ends as failed without waiting for a retry.
  fs::remove(data / "staging" / id4 / "manifest.json");
  ASSERT_TRUE(svc->ProcessNext(bg).ok());  // id3 waits for its retry time
  auto gone = session(id4);
  EXPECT_EQ(gone.Status, "failed");
  EXPECT_THAT(gone.ErrorMessage, StartsWith("read manifest: "));
}

TEST_F(StagingServiceTest, ProcessorWakesOnAPushAndSlowsWhenIdle) {
  svc->StartBackgroundProcessor(bg);
  // Waits until the processor is asleep, so that the push below has to wake it. The clock stands
  // still until the session completes, so no tick can be responsible.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  std::string id = push({entry("a.txt")});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return session(id).Status == "completed"; }));
  // Three idle main ticks, then the main ticker runs every 60 s: a
  // session that arrives without a signal waits for the slow tick.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(2));  // the processor and the folder removal
    clock->Advance(5s);
  }
  ASSERT_TRUE(clock->WaitForSleepers(2)) << "the third idle tick is done";
  // Stored straight through the repo, past the service, so nothing signals the processor. The copy
  // supplies the remaining fields.
  staging::StagingSession quiet = session(id);
  quiet.ID = "stag_quiet";
  quiet.Status = "staged";
  quiet.StagingDir = (data / "staging" / "stag_quiet").string();
  fs::create_directories(fs::path(quiet.StagingDir) / "files");
  stagingManifest m;
  m.SessionID = quiet.ID;
  m.SourceID = src.ID;
  // The folder and manifest must be there before the row is created: the processor may take the
  // session as soon as it is stored, and one without a manifest fails at once.
  ASSERT_TRUE(writeStagingManifest(quiet.StagingDir + "/manifest.json", m).ok());
  ASSERT_TRUE(repo->CreateSession(bg, quiet).ok());
  ASSERT_TRUE(clock->WaitForSleepers(2));
  clock->Advance(5s);
  // Once both are asleep again, any work the 5 s step set off is over, so the status read next is
  // settled.
  ASSERT_TRUE(clock->WaitForSleepers(2));
  EXPECT_EQ(session("stag_quiet").Status, "staged") << "no main tick 5 s after the idle ones";
  // 5 s + 55 s completes the 60 s of the slow period, counted from the last idle tick.
  clock->Advance(55s);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return session("stag_quiet").Status == "completed"; }));

  std::string id2 = push({entry("a.txt")});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return session(id2).Status == "completed"; }))
      << "a push wakes the processor at once, whatever its period";
}

// At most 20 files are listed: of 25, f0 to f19 appear and the rest become "... and 5 more".
// Without a message a line with the count stands in, and without files too a fixed text does. The
// note keeps paths as pushed, while the JSON list normalises them, so ".\a\b.txt" becomes a/b.txt.
TEST(StagingNoteContent, LinesOfTheNote) {
  std::vector<FilePush> many;
  for (int i = 0; i < 25; ++i) many.push_back(entry(base::Format("f%d.txt", i)));
  std::string text = buildStagingNoteContent("", many);
  EXPECT_THAT(text, StartsWith("push: 25 file(s)\n\nPushed: 25 file(s), 0 B\n  + f0.txt\n"));
  EXPECT_THAT(text, HasSubstr("  + f19.txt\n  ... and 5 more"));
  EXPECT_EQ(text.find("f20.txt"), std::string::npos);
  EXPECT_EQ(buildStagingNoteContent("", {}), "backup completed");
  EXPECT_EQ(buildStagingNoteContent("m", {entry("old\\x.txt", "delete")}), "m\n\nDeleted: 1 file(s)\n  - old\\x.txt");
  EXPECT_EQ(buildPushedFiles({entry(".\\a\\b.txt")}), R"([{"path":"a/b.txt","action":"add","size":0}])");
}

TEST_F(StagingServiceTest, CleanupRemovesOldSessionsAndNotes) {
  std::string id = push({entry("a.txt")});
  ASSERT_TRUE(svc->ProcessNext(bg).ok());
  // The note must be stored before the cleanup runs, or it could arrive afterwards and still be
  // there at the end.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return notes->List(bg, src.ID)->size() == 1; }));
  // The age limit is in microseconds: 7 × 86,400 × 1,000,000 is seven days.
  ASSERT_TRUE(svc->Cleanup(bg, 604800000000LL).ok());
  EXPECT_TRUE(repo->GetSession(bg, id).ok()) << "a fresh session stays";
  // Eight days puts both the session and its note past their seven-day limits.
  clock->Advance(8 * 24h);
  // Notes have their own limit, set in days on the service, separate from the session age passed
  // to Cleanup.
  svc->SetNoteRetentionDays(7);
  ASSERT_TRUE(svc->Cleanup(bg, 604800000000LL).ok());
  EXPECT_FALSE(repo->GetSession(bg, id).ok());
  EXPECT_FALSE(fs::exists(data / "staging" / id));
  EXPECT_TRUE(notes->List(bg, src.ID)->empty());
}

}  // namespace
}  // namespace tarnel::services
