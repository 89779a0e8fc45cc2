/*
 * Runs restore tasks against manifests saved by the engine in a temporary repository, with blob
 * contents scripted in memory. A test fills a manifest with add(), or with AddFile and Put when
 * record and bytes should disagree, then calls save() before run(), because the service finds the
 * manifest through the source's repository paths. run() starts a task and polls it to its end, and
 * the test then checks counts, errors and the files under dest. The fixture's tests run once for
 * each of two confinement modes; the path helpers and the task ids are tested without it.
 */
#include "pkg/infra/services/restore_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>

#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/clock.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/testing.h"
#include "pkg/domain/source/fake_source_repo.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using ombrel::simple::FileEntry;
using restore::RestoreRequest;
using restore::RestoreTask;

// Blobs by hash as the tests script them: the bytes a read returns, or a
// failure; reads may be held at a gate to catch a task mid-run.
class ScriptedBlobs : public RestoreBlobSource {
 public:
  // The bytes are not checked against the hash, so a test can serve wrong content under a valid
  // name.
  void Put(const std::string& hash, std::string bytes) {
    std::lock_guard lk(mu_);
    blobs_[hash] = std::move(bytes);
  }
  // Call it before the task starts: reads that are already past the gate are not stopped.
  void Hold() {
    std::lock_guard lk(mu_);
    holding_ = true;
  }
  // True once a read is waiting at the gate. The time limit makes a task that never reads fail the
  // test rather than hang it.
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return held_ > 0; });
  }
  // Wakes every held read, as several workers may be waiting at once.
  void Open() {
    std::lock_guard lk(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  std::set<std::string> Released() {
    std::lock_guard lk(mu_);
    return released_;
  }

  base::Result<base::Bytes> ReadBlob(const base::Context&, const std::string&, const std::string&,
                                     const std::string& hash) override {
    std::unique_lock lk(mu_);
    // With the gate open, the count goes up and down again without the lock being let go, so
    // WaitHeld sees it above zero just for reads that were really held.
    ++held_;
    cv_.notify_all();
    // The wait gives up mu_, so Open(), Put() and the reads of other workers can get in while this
    // one is held. The context is not looked at, so a cancelled task still gets its bytes here.
    cv_.wait(lk, [&] { return !holding_; });
    --held_;
    auto it = blobs_.find(hash);
    if (it == blobs_.end()) return base::Errorf("blob %s not found in repo", hash);
    return base::Bytes(it->second.begin(), it->second.end());
  }
  // Records the task ID; the tests also poll for it as the sign that a cancelled run has wound
  // down.
  void Release(const std::string& user) override {
    std::lock_guard lk(mu_);
    released_.insert(user);
  }

 private:
  // Guards all the fields below; cv_ serves both the held reads and WaitHeld.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> blobs_;
  std::set<std::string> released_;
  bool holding_ = false;
  int held_ = 0;
};

std::string sha(std::string_view s) { return base::Sha256Hex(s); }

// Hash and size are both taken from content, so the record is sound until a test changes a field.
// The Mtime is Unix second 1'700'000'000, the number later checks compare with.
FileEntry fileOf(const std::string& name, const std::string& content, uint32_t mode = 0640) {
  FileEntry f;
  f.Name = name;
  f.ContentHash = sha(content);
  f.Size = static_cast<int64_t>(content.size());
  f.Mode = mode;
  f.Mtime = "2023-11-14T22:13:20Z";
  return f;
}

// The parameter is the confinement mode handed to the service and to the roots that tests open
// themselves.
class RestoreServiceTest : public ::testing::TestWithParam<platform::ConfineMode> {
 protected:
  void SetUp() override {
    repo = (tmp.path() / "repo").string();
    dest = (tmp.path() / "dest").string();
    // dest is not created here: a restore makes it when needed, and tests that want something in
    // it beforehand create it themselves.
    fs::create_directories(repo);
    source::Source s;
    s.ID = 7;
    s.CloudID = "dev/7";
    sources->Add(s, {repo});
    RestoreServiceDeps d;
    // The service shares these objects with the test, so sources and blobs added after SetUp are
    // seen by it.
    d.SourceRepo = sources;
    d.Blobs = blobs;
    d.Confine = GetParam();
    svc = NewRestoreService(std::move(d));
  }

  // Saves the manifest in the source's folder of repository r and returns
  // its path.
  std::string save(ombrel::simple::Manifest& m, const std::string& r, int64_t unixSeconds = 1'700'000'000) {
    // Replaces the time the manifest was made with, so that tests can ask for a snapshot by a
    // known second.
    m.Timestamp = base::Time::FromUnix(unixSeconds).UTC().FormatRFC3339();
    auto p = ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(r), m, {});
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : "";
  }
  // The ids match the source added in SetUp.
  std::shared_ptr<ombrel::simple::Manifest> manifest() {
    return ombrel::simple::NewManifest(7, "dev/7", "src", "/src", "dev");
  }
  // Adds a record together with the bytes that satisfy it, so the file can be restored.
  void add(ombrel::simple::Manifest& m, const std::string& rel, const std::string& content, uint32_t mode = 0640) {
    m.AddFile(fileOf(rel, content, mode));
    blobs->Put(sha(content), content);
  }

  RestoreTask wait(const std::string& id) {
    RestoreTask t;
    EXPECT_TRUE(base::testing::WaitUntil([&] {
      t = *svc->GetProgress(ctx, id);
      // Asks for an end time and for a status other than "running", so the task returned is a
      // settled one. The ID must be known, as the result is dereferenced unchecked.
      return t.FinishedAt.has_value() && t.Status != "running";
    }));
    return t;
  }
  // StartTask is expected to succeed even for a bad request; what is wrong with it shows up in the
  // finished task.
  RestoreTask run(RestoreRequest req) { return wait(svc->StartTask(ctx, req)->ID); }
  RestoreRequest request() {
    RestoreRequest r;
    r.SourceID = 7;
    r.DestPath = dest;
    return r;
  }

  base::testing::TempDir tmp;
  std::string repo, dest;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<source::testing::FakeSourceRepo> sources = std::make_shared<source::testing::FakeSourceRepo>();
  std::shared_ptr<ScriptedBlobs> blobs = std::make_shared<ScriptedBlobs>();
  std::shared_ptr<RestoreService> svc;
};

// A set drops the order, so the cases compare which paths were picked and not how they were
// listed.
std::set<std::string> relPaths(const std::vector<restore::FileToRestore>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.RelPath);
  return out;
}

TEST_P(RestoreServiceTest, SelectionPicksExactPathsFoldersAndPatterns) {
  ombrel::simple::Manifest m;
  // A folder's entry is empty until its first file, so it is filled before the push.
  auto put = [&](const std::string& dir, FileEntry f) {
    auto& d = m.Dirs[dir];
    if (!d) d.emplace();
    d->Files.push_back(std::move(f));
  };
  m.Dirs[""] = ombrel::simple::Dir{};
  // The empty key is the top folder. "docs" is a file here and also a folder key below, which
  // shows that one selection can match both. The second name ends in the suffix of restore's own
  // temporary files.
  m.Dirs[""]->Files = {fileOf("docs", "d"), fileOf("x.txt.tarnel-backup-restore-tmp", "r")};
  put("docs", fileOf("a.txt", "a"));
  put("docs2", fileOf("b.txt", "b"));
  put("a/b", fileOf("c.txt", "c"));
  put("..", fileOf("evil.txt", "e"));
  // A record with content but no hash has nothing to be read by, so it must not be picked, even
  // when named exactly.
  FileEntry locked = fileOf("locked.bin", "l");
  locked.ContentHash.clear();
  locked.Status = "locked";
  put("docs", locked);
  // No hash either, but with size 0 there is no blob to read, so this one is picked.
  FileEntry emptyNoHash = fileOf("empty", "");
  emptyNoHash.ContentHash.clear();
  put("docs", emptyNoHash);

  fs::create_directories(dest);
  auto root = *platform::ConfinedRoot::Open(dest, GetParam());
  struct Case {
    std::vector<std::string> sel;
    std::set<std::string> want;
  };
  // An empty selection takes each restorable file, but not the ".." folder, the locked file or the
  // temporary name. "docs" takes the folder's files but not "docs2", so a shared prefix is not
  // enough, and "docs/" with its slash matches nothing. "*.txt" reaches files at any depth.
  const Case cases[] = {
      {{}, {"docs", "docs/a.txt", "docs/empty", "docs2/b.txt", "a/b/c.txt"}},
      {{"docs"}, {"docs", "docs/a.txt", "docs/empty"}},
      {{"docs/"}, {}},
      {{"*.txt"}, {"docs/a.txt", "docs2/b.txt", "a/b/c.txt"}},
      {{"a/b/c.txt", "docs2"}, {"a/b/c.txt", "docs2/b.txt"}},
      {{"x.txt.tarnel-backup-restore-tmp"}, {}},
      {{"docs/locked.bin"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::JoinList(c.sel));
    RestoreRequest req = request();
    req.RelPaths = c.sel;
    EXPECT_EQ(relPaths(selectFilesToRestore(m, dest, req, *root)), c.want);
  }

  // Conflict modes other than "overwrite" keep what is already there.
  fs::create_directories(dest + "/docs");
  std::ofstream(dest + "/docs/a.txt") << "mine";
  // kept tells whether the record stays in the selection although the file exists: the empty mode
  // and "overwrite" give 1 file, "skip" and "rename" give 0.
  for (auto [mode, kept] : {std::pair{"", true}, {"overwrite", true}, {"skip", false}, {"rename", false}}) {
    RestoreRequest req = request();
    req.RelPaths = {"docs/a.txt"};
    req.Conflict = mode;
    EXPECT_EQ(selectFilesToRestore(m, dest, req, *root).size(), kept ? 1u : 0u) << mode;
  }

  // Modes, times and chunk offsets of the records.
  ombrel::simple::Manifest chunked;
  FileEntry f = fileOf("c.bin", "aaaabbbbbcccccc", 04755);
  // Records hold sizes alone; the offsets are their running sum: 0, then 0 + 4 = 4, then 4 + 5 =
  // 9.
  f.Chunks = {{sha("aaaa"), 4}, {sha("bbbbb"), 5}, {sha("cccccc"), 6}};
  chunked.Dirs[""].emplace().Files.push_back(f);
  RestoreRequest req = request();
  auto plain = selectFilesToRestore(chunked, dest, req, *root);
  ASSERT_EQ(plain.size(), 1u);
  // Without PreservePerms the recorded 04755 is replaced by 0644; with it, below, the selection
  // carries the recorded mode whole.
  EXPECT_EQ(plain[0].Mode, 0644u);
  // Times are in microseconds: second 1'700'000'000 times 1'000'000.
  EXPECT_EQ(plain[0].Mtime, 1'700'000'000'000'000);
  EXPECT_EQ(plain[0].DestPath, dest + "/c.bin");
  std::vector<int64_t> offsets;
  for (const auto& c : plain[0].Chunks) offsets.push_back(c.Offset);
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 4, 9}));
  req.PreservePerms = true;
  EXPECT_EQ(selectFilesToRestore(chunked, dest, req, *root)[0].Mode, 04755u);
}

TEST(RestorePathsTest, TraversalContainmentAndRepositoryFromManifest) {
  // A path climbs when one whole component is "..", with either kind of slash. "...", "..x" and
  // "x.." are ordinary names and must stay restorable.
  for (auto [p, bad] : {std::pair{"a/../b", true},
                        {"a\\..\\b", true},
                        {"..", true},
                        {"...", false},
                        {"..x", false},
                        {"x..", false},
                        {"a/b", false}}) {
    EXPECT_EQ(isTraversalPath(p), bad) << p;
  }
  // The folder counts as inside itself. "/d/../e" resolves to "/e" and is out, and "/dx" shares
  // the letters of "/d" but not the component.
  for (auto [p, in] : {std::pair{"/d/x", true}, {"/d", true}, {"/d/../e", false}, {"/dx", false}, {"/d/..x", true}}) {
    EXPECT_EQ(isPathInside(p, "/d"), in) << p;
  }
  // The repository is what stands before the ".tarnel-backup" component, without trailing slashes.
  // An empty result means none could be told: the third path lacks that component, the fourth has
  // nothing before it.
  EXPECT_EQ(repoPathFromManifestPath("/r/.tarnel-backup/manifests/7/1_x.json.zst"), "/r");
  EXPECT_EQ(repoPathFromManifestPath("/srv/my repo//.tarnel-backup/manifests/a/b/1_x.json"), "/srv/my repo");
  EXPECT_EQ(repoPathFromManifestPath("/r/manifests/7/1_x.json.zst"), "");
  EXPECT_EQ(repoPathFromManifestPath(".tarnel-backup/m"), "");
}

// Each kind of damage fails its own file only, with its message, and leaves
// neither a final nor a temporary name; the rest are restored.
TEST_P(RestoreServiceTest, DamagedFilesFailAloneAndLeaveNoTemporary) {
  auto m = manifest();
  add(*m, "ok/good.txt", "good content", 0750);
  add(*m, "empty.txt", "");
  // Size differs: the blob holds more than recorded.
  m->AddFile(fileOf("bad/size.txt", "short"));
  blobs->Put(sha("short"), "short plus more");
  // Same length, other bytes.
  m->AddFile(fileOf("bad/hash.txt", "12345"));
  blobs->Put(sha("12345"), "54321");
  // Unreadable blob, below and at the streaming threshold.
  FileEntry below = fileOf("bad/below.bin", "x");
  // One byte under the 50 MiB threshold, so the blob is read whole and the error says "read blob";
  // one byte more takes the streaming way and says "read chunk". The blobs are never put, so no
  // large content is needed.
  below.Size = 52'428'799;
  below.ContentHash = std::string(64, 'a');
  m->AddFile(below);
  FileEntry at = below;
  at.Name = "bad/at.bin";
  at.Size = 52'428'800;
  at.ContentHash = std::string(64, 'b');
  m->AddFile(at);
  // A chunk whose content is longer than its record.
  FileEntry chunked = fileOf("bad/chunked.bin", "aaaabbbb");
  // The recorded sizes add up to 8, the file's size, so the check made before reading passes. The
  // excess shows only in the bytes: 4 + 6 = 10.
  chunked.Chunks = {{sha("aaaa"), 4}, {sha("bbbb"), 4}};
  blobs->Put(sha("aaaa"), "aaaa");
  blobs->Put(sha("bbbb"), "bbbbXX");
  m->AddFile(chunked);
  FileEntry upper = fileOf("bad/upper.txt", "upper");
  // The blob exists under the upper-case name, so the failure can come only from the check of the
  // name, which takes lower-case digits.
  for (auto& ch : upper.ContentHash) ch = static_cast<char>(std::toupper(ch));
  blobs->Put(upper.ContentHash, "upper");
  m->AddFile(upper);
  // Its first chunk is the "aaaa" put above: the same blob serves a damaged file and a sound one.
  FileEntry chunkedOk = fileOf("ok/chunked.bin", "aaaacccc");
  chunkedOk.Chunks = {{sha("aaaa"), 4}, {sha("cccc"), 4}};
  blobs->Put(sha("cccc"), "cccc");
  m->AddFile(chunkedOk);
  // A folder where the file goes: the rename fails, the folder stays.
  add(*m, "taken", "file content");
  fs::create_directories(dest + "/taken/inside");
  // A leftover temporary of an earlier run is overwritten and goes.
  std::ofstream(fs::path(dest) / "empty.txt.tarnel-backup-restore-tmp") << "old residue";
  save(*m, repo);

  RestoreRequest req = request();
  // Needed for the mode check at the end, which expects the recorded 0750.
  req.PreservePerms = true;
  auto t = run(req);
  EXPECT_EQ(t.Status, "failed");
  // Ten records: good.txt, empty.txt and the sound chunked file are restored; the six files under
  // bad/ and "taken" fail.
  EXPECT_EQ(t.TotalFiles, 10);
  EXPECT_EQ(t.RestoredFiles, 3);
  EXPECT_EQ(t.FailedFiles, 7);
  std::map<std::string, std::string> errs;
  // Workers add errors in the order they finish, so they are looked up by path and not by
  // position.
  for (const auto& e : t.Errors) {
    EXPECT_EQ(e.Phase, "write") << e.RelPath;
    errs[e.RelPath] = e.Error;
  }
  const std::map<std::string, std::string> want = {
      {"bad/size.txt", "size mismatch for bad/size.txt: expected 5, got 15"},
      {"bad/hash.txt", "hash mismatch for bad/hash.txt"},
      {"bad/below.bin", "read blob " + std::string(64, 'a') + ": blob " + std::string(64, 'a') + " not found in repo"},
      {"bad/at.bin", "read chunk " + std::string(64, 'b') + ": blob " + std::string(64, 'b') + " not found in repo"},
      {"bad/chunked.bin", "size mismatch for bad/chunked.bin: expected 8, got 10"},
      {"bad/upper.txt", "invalid content hash for bad/upper.txt: invalid blob hash: expected 64-character hex SHA-256"},
  };
  for (const auto& [rel, msg] : want) EXPECT_EQ(errs[rel], msg) << rel;
  // Only the prefix is compared, as the rest is the system's own text.
  EXPECT_EQ(errs["taken"].rfind("rename: ", 0), 0u) << errs["taken"];
  EXPECT_TRUE(fs::is_directory(dest + "/taken/inside"));

  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    EXPECT_EQ(e.path().string().find(".tarnel-backup-restore-tmp"), std::string::npos) << e.path();
  }
  for (const auto& [rel, msg] : want) EXPECT_FALSE(fs::exists(dest + "/" + rel)) << rel;
  EXPECT_EQ(base::testing::ReadFileText(dest + "/ok/good.txt"), "good content");
  EXPECT_EQ(base::testing::ReadFileText(dest + "/ok/chunked.bin"), "aaaacccc");
  EXPECT_EQ(base::testing::ReadFileText(dest + "/empty.txt"), "");
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/ok/good.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  // The ID is the one the reads were made with, and no other was released.
  EXPECT_EQ(blobs->Released(), std::set<std::string>{t.ID});
}

// Nothing leaves the destination: a link in it that points outside, and a
// name that climbs out, fail their files and touch nothing outside.
TEST_P(RestoreServiceTest, LinksAndClimbingNamesStayInside) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(dest);
  // A link in the middle of a path: the folder step for "sub/new.txt" must refuse it, or the file
  // would land in outside.
  fs::create_directory_symlink(outside, fs::path(dest) / "sub");
  std::ofstream(outside / "kept.txt") << "kept";
  // A link as the final name: the rename replaces the link and does not follow it, so its target
  // keeps "kept" while dest gets a regular file.
  fs::create_symlink(outside / "kept.txt", fs::path(dest) / "kept.txt");

  auto m = manifest();
  add(*m, "sub/new.txt", "through the link");
  add(*m, "kept.txt", "replaces the link itself");
  add(*m, "fine.txt", "fine");
  save(*m, repo);
  auto t = run(request());
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.RestoredFiles, 2);
  ASSERT_EQ(t.Errors.size(), 1u);
  EXPECT_EQ(t.Errors[0].RelPath, "sub/new.txt");
  EXPECT_EQ(t.Errors[0].Error.rfind("create dir: ", 0), 0u) << t.Errors[0].Error;
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(base::testing::ReadFileText(outside / "kept.txt"), "kept");
  EXPECT_FALSE(fs::is_symlink(fs::path(dest) / "kept.txt"));
  EXPECT_EQ(base::testing::ReadFileText(fs::path(dest) / "kept.txt"), "replaces the link itself");

  // A manifest whose directory key climbs out is refused when read; one
  // built in memory is stopped by selection (covered above) and the root.
  ombrel::simple::Manifest evil;
  evil.Dirs[".."].emplace().Files.push_back(fileOf("evil.txt", "e"));
  auto root = *platform::ConfinedRoot::Open(dest, GetParam());
  EXPECT_TRUE(selectFilesToRestore(evil, dest, request(), *root).empty());
}

TEST_P(RestoreServiceTest, TaskFailuresCarryTheirMessages) {
  auto m = manifest();
  add(*m, "a.txt", "a");
  const std::string path = save(*m, repo, 1'700'000'000);
  // Source 8 has no repository at all; source 9 has just a remote one, whose manifests cannot be
  // looked up.
  source::Source bare;
  bare.ID = 8;
  sources->Add(bare);
  source::Source cloudOnly;
  cloudOnly.ID = 9;
  sources->Add(cloudOnly, {"cloud://3/folder"});

  // An empty message stands for an error whose end is the system's text, so only its prefix is
  // compared.
  struct Case {
    std::string name;
    std::function<void(RestoreRequest&)> edit;
    std::string message;
  };
  // Each edit spoils one thing in a request that would otherwise work. The message quotes the path
  // with escapes, so one backslash in the selection appears as two in the expected text.
  const std::vector<Case> cases = {
      {"climbing selection",
       [](RestoreRequest& r) {
         // One climbing path refuses the whole request, although "ok" beside it is harmless.
         r.RelPaths = {"ok", "a/../b"};
       },
       R"(path traversal detected in restore request: "a/../b")"},
      {"backslash climb", [](RestoreRequest& r) { r.RelPaths = {"a\\..\\b"}; },
       R"(path traversal detected in restore request: "a\\..\\b")"},
      {"no destination", [](RestoreRequest& r) { r.DestPath.clear(); }, "destination path is required"},
      {"system destination", [](RestoreRequest& r) { r.DestPath = "/etc/restored"; },
       "dest_path cannot be inside a system directory"},
      {"relative destination", [](RestoreRequest& r) { r.DestPath = "rel/dest"; },
       "dest_path must be an absolute path"},
      {"no repository", [](RestoreRequest& r) { r.SourceID = 8; }, "no repository configured for source"},
      {"cloud only", [](RestoreRequest& r) { r.SourceID = 9; },
       "find OMBREL manifest: OMBREL manifest lookup not supported for cloud repos"},
      {"no such time", [](RestoreRequest& r) { r.SnapshotTime = 1'600'000'000'000'000; },
       "find OMBREL manifest: OMBREL manifest not found for source 7 at time 1600000000000000"},
      {"manifest file missing", [&](RestoreRequest& r) { r.ManifestPath = path + ".gone"; }, ""},
      {"no repository in manifest path",
       [&](RestoreRequest& r) {
         // The copy is a readable manifest, but no ".tarnel-backup" component stands in its path,
         // so what fails is finding the repository.
         fs::copy_file(path, tmp.path() / "loose.json.zst");
         r.ManifestPath = (tmp.path() / "loose.json.zst").string();
       },
       "unable to derive repository path from manifest path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreRequest req = request();
    c.edit(req);
    auto t = run(req);
    EXPECT_EQ(t.Status, "failed");
    ASSERT_EQ(t.Errors.size(), 1u);
    // Empty phase and path mark a failure of the task as a whole; failures of single files carry
    // both.
    EXPECT_EQ(t.Errors[0].Phase, "");
    EXPECT_EQ(t.Errors[0].RelPath, "");
    if (c.message.empty()) {
      EXPECT_EQ(t.Errors[0].Error.rfind("load manifest: ", 0), 0u) << t.Errors[0].Error;
    } else {
      EXPECT_EQ(t.Errors[0].Error, c.message);
    }
  }

  // The right snapshot by its second, a leading "/" dropped from the
  // selection, the manifest's own folder found from its path.
  for (auto edit : std::vector<std::function<void(RestoreRequest&)>>{
           [](RestoreRequest& r) { r.SnapshotTime = 1'700'000'000'123'456; },
           [&](RestoreRequest& r) { r.ManifestPath = path; }}) {
    // The time asked for is 0.123456 s past the manifest's whole second, 1'700'000'000, and must
    // still find it.
    RestoreRequest req = request();
    req.RelPaths = {"/a.txt"};
    edit(req);
    auto t = run(req);
    EXPECT_EQ(t.Status, "completed");
    EXPECT_EQ(t.RestoredFiles, 1);
    // The task keeps the request as cleaned, not as sent.
    EXPECT_EQ(t.Request.RelPaths, std::vector<std::string>{"a.txt"});
  }
}

TEST_P(RestoreServiceTest, SecondRepositoryServesWhenTheFirstLacksTheSnapshot) {
  const std::string second = (tmp.path() / "second").string();
  // The order counts: the first repository is asked first and holds no manifest, so the lookup
  // must go on instead of failing there.
  ASSERT_TRUE(sources->SetRepoPaths(ctx, 7, {repo, second}).ok());
  auto m = manifest();
  add(*m, "only-here.txt", "second");
  save(*m, second);
  auto t = run(request());
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(base::testing::ReadFileText(dest + "/only-here.txt"), "second");
}

TEST_P(RestoreServiceTest, StatusesForEmptyPartialAndCancelledTasks) {
  auto m = manifest();
  add(*m, "a.txt", "a");
  add(*m, "b.txt", "b");
  add(*m, "c.txt", "c");
  save(*m, repo);

  RestoreRequest none = request();
  // A selection that matches nothing is a completed task with zero files, not a failure.
  none.RelPaths = {"nothing-matches"};
  auto t = run(none);
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(t.TotalFiles, 0);

  // Cancelled mid-run: the task stays cancelled, files not started are
  // recorded as cancelled, and it gets its end once it has wound down.
  blobs->Hold();
  auto started = *svc->StartTask(ctx, request());
  EXPECT_EQ(started.Status, "pending");
  EXPECT_EQ(started.ID.rfind("restore-", 0), 0u);
  // Without this wait the cancel could come before any read, and no file would be caught mid-run.
  ASSERT_TRUE(blobs->WaitHeld());
  ASSERT_TRUE(svc->CancelTask(ctx, started.ID).ok());
  // The status changes at once, while a worker is still held in its read.
  EXPECT_EQ(svc->GetProgress(ctx, started.ID)->Status, "cancelled");
  blobs->Open();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return blobs->Released().count(started.ID) > 0; }));
  t = *svc->GetProgress(ctx, started.ID);
  EXPECT_EQ(t.Status, "cancelled");
  EXPECT_TRUE(t.FinishedAt.has_value());
  // Files whose read was held may still be restored, and those not yet taken count as failed. How
  // they split depends on timing, so only the sum is checked.
  EXPECT_EQ(t.RestoredFiles + t.FailedFiles, 3);
  for (const auto& e : t.Errors) {
    EXPECT_EQ(e.Error, "cancelled");
    EXPECT_EQ(e.Phase, "cancel");
  }
  // Cancelling an unknown ID is not an error, but asking for its progress is.
  EXPECT_TRUE(svc->CancelTask(ctx, "restore-0").ok());
  EXPECT_EQ(svc->GetProgress(ctx, "restore-0").error().message(), "task not found: restore-0");
  ASSERT_TRUE(svc->CancelTask(ctx, started.ID).ok());
  EXPECT_EQ(svc->GetProgress(ctx, started.ID)->Status, "cancelled");

  // A finished task keeps its status when cancelled; the list is newest first.
  auto first = svc->ListTasks(ctx)->back();
  // The last in the list is the oldest task, the empty selection run to completion above.
  ASSERT_TRUE(svc->CancelTask(ctx, first.ID).ok());
  EXPECT_EQ(svc->GetProgress(ctx, first.ID)->Status, "completed");
  auto list = *svc->ListTasks(ctx);
  // The calls with the unknown ID left no task behind.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_GE(*list[0].StartedAt, *list[1].StartedAt);

  // CancelAll ends every running task.
  blobs->Hold();
  auto a = *svc->StartTask(ctx, request());
  ASSERT_TRUE(blobs->WaitHeld());
  svc->CancelAll(ctx);
  EXPECT_EQ(svc->GetProgress(ctx, a.ID)->Status, "cancelled");
  // Left closed, the gate would keep the workers in ReadBlob; the wait lets the run wind down
  // before the fixture goes.
  blobs->Open();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return blobs->Released().count(a.ID) > 0; }));
}

TEST(RestoreServiceIds, TasksOfOneClockTickGetDistinctIds) {
  auto clock = std::make_shared<base::FakeClock>();
  RestoreServiceDeps d;
  // The fake clock does not move by itself, so all three starts read the same instant. No
  // repository or blob source is set, as the request fails before either is used.
  d.Clock = clock;
  auto svc = NewRestoreService(d);
  std::set<std::string> ids;
  RestoreRequest req;  // fails at once: no destination
  for (int i = 0; i < 3; ++i) ids.insert(svc->StartTask(base::Context::Background(), req)->ID);
  EXPECT_EQ(ids.size(), 3u);
  // One of the three IDs is the plain clock reading in nanoseconds; the others had to differ from
  // it.
  EXPECT_TRUE(ids.count(base::Format("restore-%d", clock->Now().UnixNano())));
}

INSTANTIATE_TEST_SUITE_P(Modes, RestoreServiceTest,
                         ::testing::Values(platform::ConfineMode::kAuto, platform::ConfineMode::kWalkOnly),
                         [](const auto& info) {
                           // The names become part of the test names, where GoogleTest wants them
                           // unique and made of letters, digits or underscores.
                           return info.param == platform::ConfineMode::kAuto ? "Openat2" : "Walk";
                         });

}  // namespace
}  // namespace tarnel::services
