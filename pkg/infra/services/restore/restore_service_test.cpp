#include "pkg/infra/services/restore/restore_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/clock.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/domain/source/testing/fake_source_repo.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using ombrel::simple::FileEntry;
using restore::RestoreRequest;
using restore::RestoreTask;

// The backend of the remote repository the tests read: the fake backend,
// whose reads of one key may be held at a gate to catch a task mid-run.
class GatedBackend : public cloud::testing::FakeBackend {
 public:
  void Hold(const std::string& key = "") {
    std::lock_guard lk(mu_);
    holding_ = true;
    heldKey_ = key;
  }
  bool WaitHeld() { return WaitHeldAtLeast(1, std::chrono::seconds(20)); }
  // Whether n reads are held at the gate at once within the given time.
  bool WaitHeldAtLeast(int n, std::chrono::milliseconds within) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return held_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) override {
    {
      std::unique_lock lk(mu_);
      if (holding_ && (heldKey_.empty() || heldKey_ == key)) {
        ++held_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !holding_; });
        --held_;
      }
    }
    return FakeBackend::Get(ctx, key);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  std::string heldKey_;
  int held_ = 0;
};

std::string sha(std::string_view s) { return base::Sha256Hex(s); }

FileEntry fileOf(const std::string& name, const std::string& content, uint32_t mode = 0640) {
  FileEntry f;
  f.Name = name;
  f.ContentHash = sha(content);
  f.Size = static_cast<int64_t>(content.size());
  f.Mode = mode;
  f.Mtime = "2023-11-14T22:13:20Z";
  return f;
}

class RestoreServiceTest : public ::testing::TestWithParam<platform::ConfineMode> {
 protected:
  void SetUp() override {
    repo = (tmp.path() / "repo").string();
    dest = (tmp.path() / "dest").string();
    fs::create_directories(repo);
    source::Source s;
    s.ID = 7;
    s.CloudID = "dev/7";
    sources->Add(s, {repo});
    blobRepos = {repo};
    // The one remote repository the tests know; any other remote path fails
    // to open, as a repository without a backend does.
    blobs->openBackend = [b = backend](const base::Context&,
                                       const std::string& path) -> base::Result<std::shared_ptr<cloud::Backend>> {
      if (path != kRemote) return base::Errorf("no backend for %s", path);
      return std::shared_ptr<cloud::Backend>(b);
    };
    svc = service();
  }
  // The openat2 instance syncs in rounds where /tmp's file system allows
  // it; the walk instance fsyncs each file and folder.
  std::shared_ptr<RestoreService> service(int workers = 0,
                                          std::function<base::Status(const std::string&)> syncFolder = nullptr,
                                          int64_t memoryBudget = 0) {
    RestoreServiceDeps d;
    d.SourceRepo = sources;
    d.SnapshotTargetRepo = targets;
    d.Blobs = blobs;
    d.Confine = GetParam();
    d.Sync = GetParam() == platform::ConfineMode::kAuto ? RestoreSyncMode::kAuto : RestoreSyncMode::kPerFile;
    d.SyncFolder = std::move(syncFolder);
    d.Workers = workers;
    d.MemoryBudget = memoryBudget;
    return NewRestoreService(std::move(d));
  }

  // Stores bytes under a blob name, as a blob file of each local repository
  // in blobRepos and as an object of the remote one.
  void put(const std::string& hash, const std::string& bytes) {
    for (const auto& r : blobRepos) {
      const fs::path p = ombrel::simple::BlobPath(r, hash);
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }
    backend->SetObject(ombrel::simple::BlobKey(hash), bytes);
  }

  // Saves the manifest in the source's folder of repository r and returns
  // its path.
  std::string save(ombrel::simple::Manifest& m, const std::string& r, int64_t unixSeconds = 1'700'000'000) {
    m.Timestamp = base::Time::FromUnix(unixSeconds).UTC().FormatRFC3339();
    auto p = ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(r), m, {});
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : "";
  }
  std::shared_ptr<ombrel::simple::Manifest> manifest() {
    return ombrel::simple::NewManifest(7, "dev/7", "src", "/src", "dev");
  }
  void add(ombrel::simple::Manifest& m, const std::string& rel, const std::string& content, uint32_t mode = 0640) {
    m.AddFile(fileOf(rel, content, mode));
    put(sha(content), content);
  }

  RestoreTask wait(const std::string& id) {
    RestoreTask t;
    EXPECT_TRUE(base::testing::WaitUntil([&] {
      t = *svc->GetProgress(ctx, id);
      return t.FinishedAt.has_value() && t.Status != "running";
    }));
    return t;
  }
  RestoreTask run(RestoreRequest req) { return wait(svc->StartTask(ctx, req)->ID); }
  RestoreRequest request() {
    RestoreRequest r;
    r.SourceID = 7;
    r.DestPath = dest;
    return r;
  }
  // The request that reads the saved manifest's blobs from the remote
  // repository.
  RestoreRequest remoteRequest(const std::string& manifest_path) {
    RestoreRequest r = request();
    r.ManifestPath = manifest_path;
    r.RepoPath = kRemote;
    return r;
  }

  static constexpr const char* kRemote = "cloud://1/restore";

  base::testing::TempDir tmp;
  std::string repo, dest;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<source::testing::FakeSourceRepo> sources = std::make_shared<source::testing::FakeSourceRepo>();
  std::shared_ptr<GatedBackend> backend = std::make_shared<GatedBackend>();
  std::shared_ptr<restoreHelper> blobs = std::make_shared<restoreHelper>();
  std::vector<std::string> blobRepos;
  std::shared_ptr<snapshot::SnapshotTargetRepo> targets;  // none unless a test records targets
  std::shared_ptr<RestoreService> svc;
};

std::set<std::string> relPaths(const std::vector<restore::FileToRestore>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.RelPath);
  return out;
}

TEST_P(RestoreServiceTest, SelectionPicksExactPathsFoldersAndPatterns) {
  ombrel::simple::Manifest m;
  auto put = [&](const std::string& dir, FileEntry f) {
    auto& d = m.Dirs[dir];
    if (!d) d.emplace();
    d->Files.push_back(std::move(f));
  };
  m.Dirs[""] = ombrel::simple::Dir{};
  m.Dirs[""]->Files = {fileOf("docs", "d"), fileOf("x.txt.tarnel-backup-restore-tmp", "r")};
  put("docs", fileOf("a.txt", "a"));
  put("docs2", fileOf("b.txt", "b"));
  put("a/b", fileOf("c.txt", "c"));
  put("..", fileOf("evil.txt", "e"));
  FileEntry locked = fileOf("locked.bin", "l");
  locked.ContentHash.clear();
  locked.Status = "locked";
  put("docs", locked);
  FileEntry emptyNoHash = fileOf("empty", "");
  emptyNoHash.ContentHash.clear();
  put("docs", emptyNoHash);

  fs::create_directories(dest);
  auto root = *platform::ConfinedRoot::Open(dest, GetParam());
  struct Case {
    std::vector<std::string> sel;
    std::set<std::string> want;
  };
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
  for (auto [mode, kept] : {std::pair{"", true}, {"overwrite", true}, {"skip", false}, {"rename", false}}) {
    RestoreRequest req = request();
    req.RelPaths = {"docs/a.txt"};
    req.Conflict = mode;
    int64_t left = -1;
    EXPECT_EQ(selectFilesToRestore(m, dest, req, *root, &left).size(), kept ? 1u : 0u) << mode;
    EXPECT_EQ(left, kept ? 0 : 1) << mode;
  }

  // Modes, times and chunk offsets of the records.
  ombrel::simple::Manifest chunked;
  FileEntry f = fileOf("c.bin", "aaaabbbbbcccccc", 04755);
  f.Chunks = {{sha("aaaa"), 4}, {sha("bbbbb"), 5}, {sha("cccccc"), 6}};
  chunked.Dirs[""].emplace().Files.push_back(f);
  RestoreRequest req = request();
  auto plain = selectFilesToRestore(chunked, dest, req, *root);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].Mode, 0644u);
  EXPECT_EQ(plain[0].Mtime, 1'700'000'000'000'000);
  EXPECT_EQ(plain[0].DestPath, dest + "/c.bin");
  std::vector<int64_t> offsets;
  for (const auto& c : plain[0].Chunks) offsets.push_back(c.Offset);
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 4, 9}));
  req.PreservePerms = true;
  EXPECT_EQ(selectFilesToRestore(chunked, dest, req, *root)[0].Mode, 04755u);
}

TEST(RestorePathsTest, TraversalContainmentAndRepositoryFromManifest) {
  for (auto [p, bad] : {std::pair{"a/../b", true},
                        {"a\\..\\b", true},
                        {"..", true},
                        {"...", false},
                        {"..x", false},
                        {"x..", false},
                        {"a/b", false}}) {
    EXPECT_EQ(isTraversalPath(p), bad) << p;
  }
  for (auto [p, in] : {std::pair{"/d/x", true}, {"/d", true}, {"/d/../e", false}, {"/dx", false}, {"/d/..x", true}}) {
    EXPECT_EQ(isPathInside(p, "/d"), in) << p;
  }
  EXPECT_EQ(repoPathFromManifestPath("/r/.tarnel-backup/manifests/7/1_x.json.zst"), "/r");
  EXPECT_EQ(repoPathFromManifestPath("/srv/my repo//.tarnel-backup/manifests/a/b/1_x.json"), "/srv/my repo");
  EXPECT_EQ(repoPathFromManifestPath("/r/manifests/7/1_x.json.zst"), "");
  EXPECT_EQ(repoPathFromManifestPath(".tarnel-backup/m"), "");
}

// Each kind of damage fails its own file only, with its message, and leaves
// neither a final nor a temporary name; the rest are restored. The same
// snapshot is read from the local repository and from the remote one.
TEST_P(RestoreServiceTest, DamagedFilesFailAloneAndLeaveNoTemporary) {
  auto m = manifest();
  add(*m, "ok/good.txt", "good content", 0750);
  add(*m, "empty.txt", "");
  // The record's size differs from the stored content.
  FileEntry size = fileOf("bad/size.txt", "short");
  size.Size = 4;
  put(sha("short"), "short");
  m->AddFile(size);
  // Chunks that are each intact but make up other content.
  FileEntry hash = fileOf("bad/hash.txt", "aaaacccc");
  hash.ContentHash = sha("something else");
  hash.Chunks = {{sha("aaaa"), 4}, {sha("cccc"), 4}};
  put(sha("aaaa"), "aaaa");
  put(sha("cccc"), "cccc");
  m->AddFile(hash);
  // Stored bytes that are not the content named.
  m->AddFile(fileOf("bad/corrupt.txt", "12345"));
  put(sha("12345"), "54321");
  // Unreadable blob, below and at the streaming threshold.
  FileEntry below = fileOf("bad/below.bin", "x");
  below.Size = 52'428'799;
  below.ContentHash = std::string(64, 'a');
  m->AddFile(below);
  FileEntry at = below;
  at.Name = "bad/at.bin";
  at.Size = 52'428'800;
  at.ContentHash = std::string(64, 'b');
  m->AddFile(at);
  // A chunk longer than its record, and a damaged chunk.
  FileEntry chunked = fileOf("bad/chunked.bin", "aaaabbbb");
  chunked.Chunks = {{sha("aaaa"), 4}, {sha("bbbbXX"), 4}};
  put(sha("bbbbXX"), "bbbbXX");
  m->AddFile(chunked);
  FileEntry chunkBad = fileOf("bad/chunk-corrupt.bin", "aaaabbbb");
  chunkBad.Chunks = {{sha("aaaa"), 4}, {sha("bbbb"), 4}};
  put(sha("bbbb"), "bbbX");
  m->AddFile(chunkBad);
  FileEntry upper = fileOf("bad/upper.txt", "upper");
  for (auto& ch : upper.ContentHash) ch = static_cast<char>(std::toupper(ch));
  put(upper.ContentHash, "upper");
  m->AddFile(upper);
  FileEntry chunkedOk = fileOf("ok/chunked.bin", "aaaacccc");
  chunkedOk.Chunks = {{sha("aaaa"), 4}, {sha("cccc"), 4}};
  m->AddFile(chunkedOk);
  add(*m, "taken", "file content");
  const std::string path = save(*m, repo);

  const std::string a64(64, 'a'), b64(64, 'b');
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    fs::remove_all(dest);
    // A folder where the file goes: the rename fails, the folder stays.
    fs::create_directories(dest + "/taken/inside");
    // A leftover temporary of an earlier run is overwritten and goes.
    std::ofstream(fs::path(dest) / "empty.txt.tarnel-backup-restore-tmp") << "old residue";

    RestoreRequest req = remote ? remoteRequest(path) : request();
    req.PreservePerms = true;
    auto t = run(req);
    EXPECT_EQ(t.Status, "failed");
    EXPECT_EQ(t.TotalFiles, 12);
    EXPECT_EQ(t.RestoredFiles, 3);
    EXPECT_EQ(t.FailedFiles, 9);
    std::map<std::string, std::string> errs;
    for (const auto& e : t.Errors) {
      EXPECT_EQ(e.Phase, "write") << e.RelPath;
      errs[e.RelPath] = e.Error;
    }
    auto missing = [&](const std::string& h) {
      return remote ? "object not found: qz/" + h.substr(0, 2) + "/" + h + ".qz"
                    : "blob " + h + " not found in repo " + repo;
    };
    const std::map<std::string, std::string> want = {
        {"bad/size.txt", "size mismatch for bad/size.txt: expected 4, got 5"},
        {"bad/hash.txt", "hash mismatch for bad/hash.txt"},
        {"bad/corrupt.txt", "read blob " + sha("12345") + ": blob " + sha("12345").substr(0, 8) +
                                " is corrupt: content does not match its hash"},
        {"bad/below.bin", "read blob " + a64 + ": " + missing(a64)},
        {"bad/at.bin", "read chunk " + b64 + ": " + missing(b64)},
        {"bad/chunked.bin", "size mismatch for bad/chunked.bin: expected 8, got 10"},
        {"bad/chunk-corrupt.bin", "read chunk " + sha("bbbb") + ": blob " + sha("bbbb").substr(0, 8) +
                                      " is corrupt: content does not match its hash"},
        {"bad/upper.txt",
         "invalid content hash for bad/upper.txt: invalid blob hash: expected 64-character hex SHA-256"},
    };
    for (const auto& [rel, msg] : want) EXPECT_EQ(errs[rel], msg) << rel;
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
    // The task's end released the backend it opened.
    EXPECT_EQ(blobs->openCloudBackends(), 0u);
    EXPECT_EQ(backend->closed(), remote);
  }
}

// A file of many distinct chunks (one of them twice), for the streaming
// path that reads chunks ahead of its writer.
struct ChunkedFile {
  FileEntry entry;
  std::string content;
  std::vector<std::string> chunks;
};

ChunkedFile chunkedFile(const std::string& name, int n) {
  ChunkedFile c;
  c.entry.Name = name;
  c.entry.Mode = 0644;
  for (int i = 0; i < n; ++i) {
    std::string piece =
        i == n / 2 ? c.chunks[1] : base::Format("chunk %d|", i) + std::string(500 + 37 * i, 'a' + i % 26);
    c.chunks.push_back(piece);
    c.content += piece;
    c.entry.Chunks.push_back({sha(piece), static_cast<int64_t>(piece.size())});
  }
  c.entry.ContentHash = sha(c.content);
  c.entry.Size = static_cast<int64_t>(c.content.size());
  return c;
}

// Chunks read ahead finish in any order; the file holds them in the
// recorded order. Here the first chunk's read is held until later ones
// have been read, locally and from a remote repository.
TEST_P(RestoreServiceTest, LargeFileChunksLandInRecordedOrder) {
  auto m = manifest();
  ChunkedFile big = chunkedFile("big/file.bin", 40);
  for (const auto& c : big.chunks) put(sha(c), c);
  m->AddFile(big.entry);
  add(*m, "small.txt", "small");
  const std::string path = save(*m, repo);

  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    fs::remove_all(dest);
    if (remote) backend->Hold(ombrel::simple::BlobKey(sha(big.chunks[0])));
    auto id = svc->StartTask(ctx, remote ? remoteRequest(path) : request())->ID;
    if (remote) {
      ASSERT_TRUE(backend->WaitHeld());
      // Later chunks are read while the first one is still out.
      ASSERT_TRUE(base::testing::WaitUntil([&] { return backend->Calls("get") >= 3; }));
      backend->Open();
    }
    auto t = wait(id);
    EXPECT_EQ(t.Status, "completed") << (t.Errors.empty() ? "" : t.Errors[0].Error);
    EXPECT_EQ(t.RestoredFiles, 2);
    EXPECT_EQ(t.RestoredBytes, big.entry.Size + 5);
    EXPECT_TRUE(base::testing::ReadFileText(dest + "/big/file.bin") == big.content) << "chunks out of order";
    EXPECT_FALSE(fs::exists(dest + "/big/file.bin.tarnel-backup-restore-tmp"));
  }
}

// Two large files streamed at once share the task's memory budget with the
// small files: under a budget smaller than any chunk every blob is read
// alone, under one of a few chunks the windows of both files stay short,
// and either way every file is restored byte for byte.
TEST_P(RestoreServiceTest, LargeFilesShareOneMemoryBudget) {
  auto m = manifest();
  ChunkedFile a = chunkedFile("a/first.bin", 40);
  ChunkedFile b = chunkedFile("b/second.bin", 33);
  for (const auto* f : {&a, &b}) {
    for (const auto& c : f->chunks) put(sha(c), c);
    m->AddFile(f->entry);
  }
  add(*m, "small.txt", "small");
  add(*m, "a/also-small.txt", "also small");
  const std::string path = save(*m, repo);
  for (int64_t budget : {int64_t{1}, int64_t{16} << 10, int64_t{0}}) {
    SCOPED_TRACE(budget);
    fs::remove_all(dest);
    svc = service(4, nullptr, budget);
    auto t = run(request());
    EXPECT_EQ(t.Status, "completed") << (t.Errors.empty() ? "" : t.Errors[0].Error);
    EXPECT_EQ(t.RestoredFiles, 4);
    EXPECT_TRUE(base::testing::ReadFileText(dest + "/a/first.bin") == a.content);
    EXPECT_TRUE(base::testing::ReadFileText(dest + "/b/second.bin") == b.content);
    EXPECT_EQ(base::testing::ReadFileText(dest + "/small.txt"), "small");
    EXPECT_EQ(base::testing::ReadFileText(dest + "/a/also-small.txt"), "also small");
  }
}

// A whole file stored as one blob by an older release, larger than the
// engine's largest chunk, is charged its own size against the task's
// budget: two such files whose blobs fit the budget only at the chunk
// limit's charge are read one after the other, and both are restored.
TEST_P(RestoreServiceTest, LegacyBlobsAreChargedTheirOwnSize) {
  auto m = manifest();
  const size_t n = 20u << 20;  // above the 16 MiB chunk limit, below the streaming threshold
  const std::string a(n, 'a'), b(n, 'b');
  add(*m, "a.bin", a);
  add(*m, "b.bin", b);
  const std::string path = save(*m, repo);
  // Two charges at the chunk limit (2 x 16 MiB each) fit 70 MiB; two of
  // the files' own size (2 x 20 MiB each) do not.
  svc = service(4, nullptr, int64_t{70} << 20);
  backend->Hold();
  auto id = svc->StartTask(ctx, remoteRequest(path))->ID;
  ASSERT_TRUE(backend->WaitHeld());
  EXPECT_FALSE(backend->WaitHeldAtLeast(2, std::chrono::milliseconds(500)))
      << "the second blob was read while the first one held its share of the budget";
  backend->Open();
  auto t = wait(id);
  EXPECT_EQ(t.Status, "completed") << (t.Errors.empty() ? "" : t.Errors[0].Error);
  EXPECT_EQ(t.RestoredFiles, 2);
  EXPECT_TRUE(base::testing::ReadFileText(dest + "/a.bin") == a);
  EXPECT_TRUE(base::testing::ReadFileText(dest + "/b.bin") == b);
}

// Blobs are read into buffers kept for the whole run and handed from blob
// to blob: large then small, stored compressed and raw, chunks of one file
// and whole files. Each file holds exactly its content, whatever the
// buffers held before.
TEST_P(RestoreServiceTest, BuffersKeptAcrossBlobsLeaveNothingBehind) {
  auto m = manifest();
  auto bytes = [](size_t n, int seed) {
    std::string b(n, '\0');
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (auto& c : b) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return b;
  };
  auto compressed = [](const std::string& s) {
    auto z = ombrel::compress::SharedBlobZstd()->Compress(base::AsBytes(s));
    EXPECT_TRUE(z.ok());
    return std::string(z->begin(), z->end());
  };
  // Chunks of falling sizes, every other one stored as a zstd frame.
  FileEntry big;
  big.Name = "big.bin";
  big.Mode = 0644;
  std::string content;
  for (int i = 0; i < 24; ++i) {
    const size_t n = 48'000 - 1'900 * static_cast<size_t>(i);
    const std::string piece = i % 2 ? std::string(n, static_cast<char>('a' + i)) : bytes(n, i);
    put(sha(piece), i % 2 ? compressed(piece) : piece);
    big.Chunks.push_back({sha(piece), static_cast<int64_t>(piece.size())});
    content += piece;
  }
  big.ContentHash = sha(content);
  big.Size = static_cast<int64_t>(content.size());
  m->AddFile(big);
  const std::map<std::string, std::string> small = {
      {"a-long.txt", std::string(60'000, 'q')}, {"b-short.txt", "ten bytes!"}, {"c-random.bin", bytes(20'000, 99)}};
  for (const auto& [name, text] : small) {
    m->AddFile(fileOf(name, text));
    put(sha(text), name == "a-long.txt" ? compressed(text) : text);
  }
  save(*m, repo);

  svc = service(1);
  auto t = run(request());
  EXPECT_EQ(t.Status, "completed") << (t.Errors.empty() ? "" : t.Errors[0].Error);
  EXPECT_EQ(t.RestoredFiles, 4);
  EXPECT_TRUE(base::testing::ReadFileText(dest + "/big.bin") == content);
  for (const auto& [name, text] : small) EXPECT_TRUE(base::testing::ReadFileText(dest + "/" + name) == text) << name;
}

// A bad chunk in the middle of a large file fails that file with the first
// bad chunk in recorded order, leaves the old version in place and no
// temporary, and the other files of the task are restored.
TEST_P(RestoreServiceTest, BadChunkInLargeFileFailsItAloneAndKeepsTheOldVersion) {
  ChunkedFile big = chunkedFile("big.bin", 40);
  const std::string& mid = big.chunks[21];
  const std::string& later = big.chunks[33];
  struct Case {
    const char* name;
    std::function<void(ChunkedFile&)> damage;  // on the entry and stored chunks
    std::string want;
  };
  const std::vector<Case> cases = {
      {"corrupt", [&](ChunkedFile&) { put(sha(mid), mid + "X"); },
       "read chunk " + sha(mid) + ": blob " + sha(mid).substr(0, 8) + " is corrupt: content does not match its hash"},
      {"missing", [&](ChunkedFile&) { fs::remove(ombrel::simple::BlobPath(repo, sha(mid))); },
       "read chunk " + sha(mid) + ": blob " + sha(mid) + " not found in repo " + repo},
      {"bad name", [&](ChunkedFile& f) { f.entry.Chunks[21].Hash = std::string(64, 'Z'); },
       "invalid chunk hash for big.bin: invalid blob hash: expected 64-character hex SHA-256"},
      // Two bad chunks: the earlier one is reported, whichever read ends first.
      {"two bad",
       [&](ChunkedFile&) {
         put(sha(later), later + "Y");
         fs::remove(ombrel::simple::BlobPath(repo, sha(mid)));
       },
       "read chunk " + sha(mid) + ": blob " + sha(mid) + " not found in repo " + repo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo);
    fs::remove_all(dest);
    ChunkedFile f = big;
    for (const auto& piece : f.chunks) put(sha(piece), piece);
    c.damage(f);
    auto m = manifest();
    m->AddFile(f.entry);
    add(*m, "ok.txt", "fine");
    save(*m, repo);
    fs::create_directories(dest);
    std::ofstream(fs::path(dest) / "big.bin", std::ios::trunc) << "old version";

    auto t = run(request());
    EXPECT_EQ(t.Status, "failed");
    EXPECT_EQ(t.RestoredFiles, 1);
    EXPECT_EQ(t.FailedFiles, 1);
    ASSERT_EQ(t.Errors.size(), 1u);
    EXPECT_EQ(t.Errors[0].RelPath, "big.bin");
    EXPECT_EQ(t.Errors[0].Error, c.want);
    EXPECT_EQ(base::testing::ReadFileText(dest + "/big.bin"), "old version");
    EXPECT_FALSE(fs::exists(dest + "/big.bin.tarnel-backup-restore-tmp"));
    EXPECT_EQ(base::testing::ReadFileText(dest + "/ok.txt"), "fine");
  }
}

// Nothing leaves the destination: a link in it that points outside, and a
// name that climbs out, fail their files and touch nothing outside.
TEST_P(RestoreServiceTest, LinksAndClimbingNamesStayInside) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(dest);
  fs::create_directory_symlink(outside, fs::path(dest) / "sub");
  std::ofstream(outside / "kept.txt") << "kept";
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
  source::Source bare;
  bare.ID = 8;
  sources->Add(bare);
  source::Source cloudOnly;
  cloudOnly.ID = 9;
  sources->Add(cloudOnly, {"cloud://3/folder"});

  struct Case {
    std::string name;
    std::function<void(RestoreRequest&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"climbing selection",
       [](RestoreRequest& r) {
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
       "find OMBREL manifest: cloud://3/folder: open repository: no backend for cloud://3/folder"},
      {"no such time", [](RestoreRequest& r) { r.SnapshotTime = 1'600'000'000'000'000; },
       "find OMBREL manifest: OMBREL manifest not found for source 7 at time 1600000000000000"},
      {"manifest file missing", [&](RestoreRequest& r) { r.ManifestPath = path + ".gone"; }, ""},
      {"no repository in manifest path",
       [&](RestoreRequest& r) {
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
    RestoreRequest req = request();
    req.RelPaths = {"/a.txt"};
    edit(req);
    auto t = run(req);
    EXPECT_EQ(t.Status, "completed");
    EXPECT_EQ(t.RestoredFiles, 1);
    EXPECT_EQ(t.Request.RelPaths, std::vector<std::string>{"a.txt"});
  }
}

TEST_P(RestoreServiceTest, SecondRepositoryServesWhenTheFirstLacksTheSnapshot) {
  const std::string second = (tmp.path() / "second").string();
  ASSERT_TRUE(sources->SetRepoPaths(ctx, 7, {repo, second}).ok());
  blobRepos = {second};
  auto m = manifest();
  add(*m, "only-here.txt", "second");
  save(*m, second);
  auto t = run(request());
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(base::testing::ReadFileText(dest + "/only-here.txt"), "second");
}

TEST_P(RestoreServiceTest, ANamedRepositoryIsReadOrTheTaskFailsNamingIt) {
  // The remote repository alone holds the snapshot (manifest and blobs).
  blobRepos = {};
  auto m = manifest();
  add(*m, "docs/remote.txt", "from the cloud");
  const fs::path elsewhere = tmp.path() / "elsewhere";
  const std::string saved = save(*m, elsewhere.string());
  const std::string key = ombrel::simple::ManifestDirKey("dev/7") + fs::path(saved).filename().string();
  backend->SetObject(key, base::testing::ReadFileText(saved));
  auto later = manifest();
  add(*later, "later.txt", "later");
  const std::string laterSaved = save(*later, elsewhere.string(), 1'700'000'100);
  backend->SetObject(ombrel::simple::ManifestDirKey("dev/7") + fs::path(laterSaved).filename().string(),
                     base::testing::ReadFileText(laterSaved));

  RestoreRequest req = request();
  req.RepoPath = kRemote;
  req.SnapshotTime = 1'700'000'000'000'000;
  auto t = run(req);
  ASSERT_EQ(t.Status, "completed") << (t.Errors.empty() ? "" : t.Errors[0].Error);
  EXPECT_EQ(base::testing::ReadFileText(fs::path(dest) / "docs/remote.txt"), "from the cloud");

  // A second the repository holds no manifest of: no other snapshot's
  // manifest stands in.
  req.SnapshotTime = 1'700'000'050'000'000;
  req.DestPath = (tmp.path() / "dest2").string();
  t = run(req);
  EXPECT_EQ(t.Status, "failed");
  ASSERT_EQ(t.Errors.size(), 1u);
  EXPECT_EQ(t.Errors[0].Error,
            "find OMBREL manifest: cloud://1/restore: OMBREL manifest not found for source 7 at time "
            "1700000050000000");

  // A named local repository without the snapshot is not replaced by the
  // source's other one that has it.
  const std::string second = (tmp.path() / "second").string();
  ASSERT_TRUE(sources->SetRepoPaths(ctx, 7, {repo, second}).ok());
  blobRepos = {second};
  auto local = manifest();
  add(*local, "only-there.txt", "second");
  save(*local, second);
  req = request();
  req.RepoPath = repo;
  req.DestPath = (tmp.path() / "dest3").string();
  t = run(req);
  EXPECT_EQ(t.Status, "failed");
  ASSERT_EQ(t.Errors.size(), 1u);
  EXPECT_EQ(t.Errors[0].Error.rfind("find OMBREL manifest: ", 0), 0u) << t.Errors[0].Error;
  EXPECT_FALSE(fs::exists(tmp.path() / "dest3" / "only-there.txt"));
}

TEST_P(RestoreServiceTest, EachRepositoryOfARunServesItsOwnManifestOfTheSnapshot) {
  // One run to two repositories: the first repository's manifest was
  // written a second before the second's, whose time names the snapshot.
  testing::TestDB db;
  targets = sqlite::NewSnapshotTargetRepo(db.db);
  svc = service();
  const std::string second = (tmp.path() / "second").string();
  ASSERT_TRUE(sources->SetRepoPaths(ctx, 7, {repo, second}).ok());
  blobRepos = {repo, second};
  const int64_t snapshotTime = 1'700'000'001'000'000;
  auto first = manifest();
  add(*first, "photos/a.bin", "same bytes");
  const std::string firstSaved = save(*first, repo, 1'700'000'000);
  auto other = manifest();
  add(*other, "photos/a.bin", "same bytes");
  const std::string secondSaved = save(*other, second, 1'700'000'001);
  for (const auto& [r, saved] : {std::pair{repo, firstSaved}, std::pair{second, secondSaved}}) {
    snapshot::SnapshotTarget t;
    t.SourceID = 7;
    t.RepoPath = r;
    t.SnapshotTime = snapshotTime;
    t.Status = "completed";
    t.ManifestPath = ombrel::simple::ManifestDirKey("dev/7") + fs::path(saved).filename().string();
    ASSERT_TRUE(targets->Create(ctx, t).ok());
  }
  for (const auto& r : {repo, second}) {
    SCOPED_TRACE(r);
    RestoreRequest req = request();
    req.RepoPath = r;
    req.SnapshotTime = snapshotTime;
    req.RelPaths = {"photos/a.bin"};
    req.DestPath = (tmp.path() / ("dest-" + fs::path(r).filename().string())).string();
    auto t = run(req);
    ASSERT_EQ(t.Status, "completed") << (t.Errors.empty() ? "" : t.Errors[0].Error);
    EXPECT_EQ(base::testing::ReadFileText(fs::path(req.DestPath) / "photos/a.bin"), "same bytes");
  }
  // A recorded name is looked up in this repository's own manifest folder
  // only: one that climbs into the other repository reads nothing there.
  RestoreRequest req = request();
  req.RepoPath = repo;
  req.SnapshotTime = 1'700'000'050'000'000;
  req.DestPath = (tmp.path() / "dest-none").string();
  snapshot::SnapshotTarget wrong;
  wrong.SourceID = 7;
  wrong.RepoPath = repo;
  wrong.SnapshotTime = req.SnapshotTime;
  wrong.ManifestPath = ombrel::simple::ManifestDirKey("dev/7") + "../../" + fs::path(secondSaved).filename().string();
  ASSERT_TRUE(targets->Create(ctx, wrong).ok());
  EXPECT_EQ(run(req).Status, "failed");
  EXPECT_FALSE(fs::exists(tmp.path() / "dest-none" / "photos/a.bin"));
}

TEST_P(RestoreServiceTest, StatusesForEmptyPartialAndCancelledTasks) {
  auto m = manifest();
  add(*m, "a.txt", "a");
  add(*m, "b.txt", "b");
  add(*m, "c.txt", "c");
  const std::string path = save(*m, repo);

  RestoreRequest none = request();
  none.RelPaths = {"nothing-matches"};
  auto t = run(none);
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(t.TotalFiles, 0);

  // Cancelled mid-run: the task stays cancelled, files not started are
  // recorded as cancelled, and it gets its end once it has wound down.
  backend->Hold();
  auto started = *svc->StartTask(ctx, remoteRequest(path));
  EXPECT_EQ(started.Status, "pending");
  EXPECT_EQ(started.ID.rfind("restore-", 0), 0u);
  ASSERT_TRUE(backend->WaitHeld());
  ASSERT_TRUE(svc->CancelTask(ctx, started.ID).ok());
  EXPECT_EQ(svc->GetProgress(ctx, started.ID)->Status, "cancelled");
  backend->Open();
  t = wait(started.ID);
  EXPECT_EQ(t.Status, "cancelled");
  EXPECT_EQ(t.RestoredFiles + t.FailedFiles, 3);
  for (const auto& e : t.Errors) {
    EXPECT_EQ(e.Error, "cancelled");
    EXPECT_EQ(e.Phase, "cancel");
  }
  EXPECT_TRUE(backend->closed());
  EXPECT_TRUE(svc->CancelTask(ctx, "restore-0").ok());
  EXPECT_EQ(svc->GetProgress(ctx, "restore-0").error().message(), "task not found: restore-0");
  ASSERT_TRUE(svc->CancelTask(ctx, started.ID).ok());
  EXPECT_EQ(svc->GetProgress(ctx, started.ID)->Status, "cancelled");

  // A finished task keeps its status when cancelled; the list is newest first.
  auto first = svc->ListTasks(ctx)->back();
  ASSERT_TRUE(svc->CancelTask(ctx, first.ID).ok());
  EXPECT_EQ(svc->GetProgress(ctx, first.ID)->Status, "completed");
  auto list = *svc->ListTasks(ctx);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_GE(*list[0].StartedAt, *list[1].StartedAt);
}

// One worker, held in the first file's read while the task is cancelled:
// the files after it are never started. The task reads "cancelled" without
// an end until its run has wound down, and then accounts for every file.
TEST_P(RestoreServiceTest, CancelledTaskAccountsForUnstartedFilesAndEndsWhenWoundDown) {
  auto m = manifest();
  add(*m, "a.txt", "a");
  add(*m, "b.txt", "b");
  add(*m, "c.txt", "c");
  const std::string path = save(*m, repo);
  svc = service(1);

  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "CancelAll" : "CancelTask");
    backend->Hold();
    auto id = svc->StartTask(ctx, remoteRequest(path))->ID;
    ASSERT_TRUE(backend->WaitHeld());
    if (all) {
      svc->CancelAll(ctx);
    } else {
      ASSERT_TRUE(svc->CancelTask(ctx, id).ok());
    }
    auto t = *svc->GetProgress(ctx, id);
    EXPECT_EQ(t.Status, "cancelled");
    EXPECT_FALSE(t.FinishedAt.has_value()) << "the run is still reading its first file";
    backend->Open();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return svc->GetProgress(ctx, id)->FinishedAt.has_value(); }));
    t = *svc->GetProgress(ctx, id);
    EXPECT_EQ(t.Status, "cancelled");
    EXPECT_EQ(t.TotalFiles, 3);
    EXPECT_EQ(t.RestoredFiles, 1);  // the file in progress finishes
    EXPECT_EQ(t.FailedFiles, 2);
    ASSERT_EQ(t.Errors.size(), 2u);
    for (const auto& e : t.Errors) EXPECT_EQ(e.Phase, "cancel");
    EXPECT_EQ(blobs->openCloudBackends(), 0u);
    // Ended, it is no longer cancellable and keeps its end.
    ASSERT_TRUE(svc->CancelTask(ctx, id).ok());
    EXPECT_EQ(svc->GetProgress(ctx, id)->FinishedAt, t.FinishedAt);
    fs::remove_all(dest);
  }
}

// Two tasks share the remote repository's backend; the end of one releases
// only its own hold, the backend closes when the last holder ends, and an
// unknown remote path fails each file with the opener's error.
TEST_P(RestoreServiceTest, RemoteBackendIsHeldPerTask) {
  auto m = manifest();
  add(*m, "a.txt", "a");
  add(*m, "b.txt", "b");
  const std::string path = save(*m, repo);

  backend->Hold(ombrel::simple::BlobKey(sha("a")));
  RestoreRequest ra = remoteRequest(path);
  ra.RelPaths = {"a.txt"};
  auto a = svc->StartTask(ctx, ra)->ID;
  ASSERT_TRUE(backend->WaitHeld());
  RestoreRequest rb = remoteRequest(path);
  rb.RelPaths = {"b.txt"};
  rb.DestPath = dest + "-b";
  auto tb = run(rb);
  EXPECT_EQ(tb.Status, "completed");
  EXPECT_EQ(blobs->openCloudBackends(), 1u);
  EXPECT_FALSE(backend->closed());
  backend->Open();
  EXPECT_EQ(wait(a).Status, "completed");
  EXPECT_EQ(base::testing::ReadFileText(dest + "/a.txt"), "a");
  EXPECT_EQ(blobs->openCloudBackends(), 0u);
  EXPECT_TRUE(backend->closed());

  RestoreRequest other = remoteRequest(path);
  other.RepoPath = "peer://4/5";
  auto t = run(other);
  EXPECT_EQ(t.Status, "failed");
  std::set<std::string> errs;
  for (const auto& e : t.Errors) errs.insert(e.Error);
  EXPECT_EQ(errs, (std::set<std::string>{"read blob " + sha("a") + ": no backend for peer://4/5",
                                         "read blob " + sha("b") + ": no backend for peer://4/5"}));
}

// A name that appears at the destination after the selection (here while
// the file's blob is read) is kept outside mode "overwrite": that file
// fails at its rename and leaves no temporary; the others are restored.
TEST_P(RestoreServiceTest, NameTakenAfterSelectionIsKeptOutsideOverwrite) {
  auto m = manifest();
  add(*m, "late.txt", "restored");
  add(*m, "sub/other.txt", "other");
  const std::string path = save(*m, repo);
  for (auto [mode, replaced] : {std::pair{"skip", false}, {"rename", false}, {"overwrite", true}}) {
    SCOPED_TRACE(mode);
    fs::remove_all(dest);
    backend->Hold(ombrel::simple::BlobKey(sha("restored")));
    RestoreRequest req = remoteRequest(path);
    req.Conflict = mode;
    auto id = svc->StartTask(ctx, req)->ID;
    ASSERT_TRUE(backend->WaitHeld());
    std::ofstream(dest + "/late.txt") << "appeared";
    backend->Open();
    auto t = wait(id);
    EXPECT_EQ(base::testing::ReadFileText(dest + "/sub/other.txt"), "other");
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      EXPECT_EQ(e.path().string().find(".tarnel-backup-restore-tmp"), std::string::npos) << e.path();
    }
    if (replaced) {
      EXPECT_EQ(t.Status, "completed");
      EXPECT_EQ(base::testing::ReadFileText(dest + "/late.txt"), "restored");
      continue;
    }
    EXPECT_EQ(base::testing::ReadFileText(dest + "/late.txt"), "appeared");
    EXPECT_EQ(t.Status, "failed");
    EXPECT_EQ(t.RestoredFiles, 1);
    EXPECT_EQ(t.FailedFiles, 1);
    ASSERT_EQ(t.Errors.size(), 1u);
    EXPECT_EQ(t.Errors[0].RelPath, "late.txt");
    EXPECT_EQ(t.Errors[0].Error.rfind("rename: ", 0), 0u) << t.Errors[0].Error;
  }
}

// The folders a task makes for its destination are durable before it
// ends: the parent of each was synced. An existing destination makes none.
TEST_P(RestoreServiceTest, FoldersMadeForTheDestinationAreSynced) {
  auto m = manifest();
  add(*m, "a.txt", "a");
  save(*m, repo);
  std::mutex mu;
  std::vector<std::string> synced;
  svc = service(0, [&](const std::string& dir) {
    std::lock_guard lk(mu);
    synced.push_back(dir);
    return ombrel::fsutil::SyncParent(dir);
  });
  const std::string top = tmp.path().string();
  RestoreRequest req = request();
  req.DestPath = top + "/made/one/dest";
  auto t = run(req);
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(base::testing::ReadFileText(req.DestPath + "/a.txt"), "a");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(std::set<std::string>(synced.begin(), synced.end()),
              (std::set<std::string>{top, top + "/made", top + "/made/one"}));
    synced.clear();
  }
  t = run(req);
  EXPECT_EQ(t.Status, "completed");
  std::lock_guard lk(mu);
  EXPECT_TRUE(synced.empty());
}

TEST(RestoreServiceIds, TasksOfOneClockTickGetDistinctIds) {
  auto clock = std::make_shared<base::FakeClock>();
  RestoreServiceDeps d;
  d.Clock = clock;
  auto svc = NewRestoreService(d);
  std::set<std::string> ids;
  RestoreRequest req;  // fails at once: no destination
  for (int i = 0; i < 3; ++i) ids.insert(svc->StartTask(base::Context::Background(), req)->ID);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids.count(base::Format("restore-%d", clock->Now().UnixNano())));
}

INSTANTIATE_TEST_SUITE_P(Modes, RestoreServiceTest,
                         ::testing::Values(platform::ConfineMode::kAuto, platform::ConfineMode::kWalkOnly),
                         [](const auto& info) {
                           return info.param == platform::ConfineMode::kAuto ? "Openat2SyncRounds" : "WalkFileSyncs";
                         });

}  // namespace
}  // namespace tarnel::services
