// End-to-end runs of the backup pipeline over real folders and a local
// repository, read back blob by blob.
#include "ombrel-core/simple/pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/crypto/records.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/ratelimit/limiter.h"
#include "ombrel-core/simple/chunker.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/rate_limited_store.h"
#include "ombrel-core/simple/registry.h"
#include "ombrel-core/simple/repo.h"
#include "ombrel-core/simple/testing/faulty_blob_env.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

namespace fs = std::filesystem;

base::Bytes pipelineRandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  base::Bytes out(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
  return out;
}

base::Bytes pipelineTextBytes(size_t n) {
  static const std::string words = "the quick brown fox jumps over the lazy dog while backups run ";
  base::Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(words[i % words.size()]);
  return out;
}

void writeBytesFile(const fs::path& p, base::ByteView data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

base::Bytes readFile(const fs::path& p) {
  auto data = fsutil::ReadFile(p.string());
  EXPECT_TRUE(data.ok()) << data.error().message();
  return data.ok() ? std::move(*data) : base::Bytes{};
}

void setMtime(const fs::path& p, int64_t unixSeconds) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = unixSeconds;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Decodes one stored blob: unseal when keyed, then a zstd frame by its magic.
base::Bytes decodeBlob(base::ByteView stored, base::ByteView key) {
  base::Bytes payload;
  if (!key.empty()) {
    auto dec = crypto::NewDecryptor(key, crypto::kDefaultRecordChunkSize);
    auto p = dec->Decrypt(stored);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return {};
    payload = std::move(*p);
  } else {
    payload.assign(stored.begin(), stored.end());
  }
  static const uint8_t magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
  if (payload.size() >= 4 && std::memcmp(payload.data(), magic, 4) == 0) {
    auto z = compress::SharedBlobZstd()->Decompress(payload);
    EXPECT_TRUE(z.ok());
    return z.ok() ? *z : base::Bytes{};
  }
  return payload;
}

// Writes every file and directory of the newest manifest under out,
// checking every chunk and whole-file hash.
void extractLatest(const fs::path& repo, const std::string& cloudID, base::ByteView key, const fs::path& out) {
  auto m = LoadLatestManifest(MetaDir(repo.string()), cloudID);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto store = NewLocalBlobStore(repo.string());
  auto ctx = base::Context::Background();
  fs::create_directories(out);
  for (const auto& [dir, d] : (*m)->Dirs) fs::create_directories(out / dir);
  for (const FileEntry& f : (*m)->AllFiles()) {
    ASSERT_TRUE(f.Status != "error" && f.Status != "locked") << f.Name;
    base::Bytes content;
    if (f.Chunks.empty()) {
      if (f.Size > 0 || !f.ContentHash.empty()) {
        auto raw = store->Get(ctx, f.ContentHash);
        ASSERT_TRUE(raw.ok()) << f.Name << ": " << raw.error().message();
        content = decodeBlob(*raw, key);
      }
    } else {
      for (const auto& c : f.Chunks) {
        auto raw = store->Get(ctx, c.Hash);
        ASSERT_TRUE(raw.ok()) << f.Name;
        base::Bytes part = decodeBlob(*raw, key);
        ASSERT_EQ(base::Sha256Hex(part), c.Hash) << f.Name;
        content.insert(content.end(), part.begin(), part.end());
      }
    }
    ASSERT_EQ(static_cast<int64_t>(content.size()), f.Size) << f.Name;
    ASSERT_EQ(base::Sha256Hex(content), f.ContentHash) << f.Name;
    writeBytesFile(out / f.Name, content);
  }
}

// Every regular file and directory below root (links left out), relative.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = base::Sha256Hex(readFile(it->path()));
    }
  }
  return out;
}

std::vector<std::string> filesUnder(const fs::path& dir, std::string_view suffix = "") {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    if (suffix.empty() || (name.size() >= suffix.size() && name.ends_with(suffix))) out.push_back(e.path().string());
  }
  return out;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TARNEL_CDC");
    src = tmp.path() / "src";
    repo = tmp.path() / "repo";
    fs::create_directories(src);
    ASSERT_TRUE(InitRepo(repo.string(), "dev1").ok());
    key = pipelineRandomBytes(32, 99);
    SetManifestDecryptHook([this](base::ByteView data) { return crypto::DecryptManifest(data, key); });
  }
  void TearDown() override { SetManifestDecryptHook(nullptr); }

  PipelineConfig config(bool encrypted) {
    PipelineConfig c;
    c.RepoRoot = repo.string();
    c.SourceID = 7;
    c.SourceName = "docs";
    c.SourcePath = src.string();
    c.DeviceID = "dev1";
    if (encrypted) c.Key = key;
    c.WorkerCount = 4;
    return c;
  }

  base::Result<PipelineResult> run(const PipelineConfig& c, PipelineSeams seams = {}, ProgressCallback cb = nullptr,
                                   const base::Context& ctx = base::Context::Background()) {
    auto p = NewSimplePipeline(NewLocalBlobStore(repo.string()), c, std::move(seams));
    if (cb) p->WithProgress(std::move(cb));
    auto r = p->Run(ctx);
    EXPECT_TRUE(p->Close().ok());
    return r;
  }

  // An empty source and a new repository, for a case of a table.
  void startOver() {
    fs::remove_all(repo);
    fs::remove_all(src);
    fs::create_directories(src);
    ASSERT_TRUE(InitRepo(repo.string(), "dev1").ok());
  }

  // A source file of n bytes of text, last written long before any run.
  void writeOldText(const std::string& rel, size_t n) {
    writeBytesFile(src / rel, pipelineTextBytes(n));
    setMtime(src / rel, 1600000000);
  }

  // Manifest files (the source registries live beside them in _sources).
  std::vector<std::string> manifests() {
    std::vector<std::string> out;
    for (auto& f : filesUnder(MetaDir(repo.string()) + "/manifests")) {
      if (f.find("/_sources/") == std::string::npos) out.push_back(f);
    }
    return out;
  }

  base::testing::TempDir tmp{"pipeline-test"};
  fs::path src, repo;
  base::Bytes key;
};

// The tree of the end-to-end runs; returns the files and directories that
// an extract must give back.
std::map<std::string, std::string> buildTree(const fs::path& src) {
  writeBytesFile(src / "a.txt", pipelineTextBytes(1000));
  writeBytesFile(src / "empty.bin", {});
  writeBytesFile(src / "deep/er/still/note.md", pipelineTextBytes(100000));
  writeBytesFile(src / "deep/photo.JPG", pipelineRandomBytes(100000, 1));
  fs::create_directories(src / "hollow/inner");
  writeBytesFile(src / "big/cdc.bin", pipelineRandomBytes(5 * 1048576 + 123, 2));
  writeBytesFile(src / "big/huge.dat", pipelineRandomBytes(33 * 1048576 + 7, 3));
  writeBytesFile(src / "big/text.log.txt", pipelineTextBytes(4194304));
  // Payloads that start like records or a zstd frame.
  std::string qz1 = std::string("QZ1") + '\0' + "looks like a record";
  writeBytesFile(src / "magic/qz1", base::AsBytes(qz1));
  writeBytesFile(src / "magic/qvm1", base::AsBytes("QVM1 manifest look-alike"));
  const uint8_t zmagic[] = {0x28, 0xB5, 0x2F, 0xFD, 1, 2, 3};
  writeBytesFile(src / "magic/zstd", base::ByteView(zmagic, sizeof zmagic));
  // Excluded by the source, by the ignore file, and a folder of only
  // excluded files (recorded as empty).
  writeBytesFile(src / "cache/junk.bin", pipelineTextBytes(10));
  writeBytesFile(src / "skip/secret.txt", pipelineTextBytes(10));
  writeBytesFile(src / "only_excluded/x.tmp", pipelineTextBytes(10));
  writeBytesFile(src / ".tarnel-backupignore", base::AsBytes("# comment\nsecret.txt\n"));
  fs::create_symlink(src / "a.txt", src / "link_to_file");
  fs::create_symlink(src / "deep", src / "link_to_dir");
  // Names the paths are joined from byte for byte, each file with its own
  // content (a wrong join reads another file or none), and a deep tree with
  // an empty folder at its bottom.
  writeBytesFile(src / "odd" / "back\\slash.txt", base::AsBytes("backslash"));
  writeBytesFile(src / "odd" /
                     "\xc3\xbc"
                     "ber" /
                     "\xe6\x97\xa5\xe6\x9c\xac.txt",
                 base::AsBytes("non-ascii"));
  writeBytesFile(src / ".dot" / "..two" / ".x", base::AsBytes("leading dots"));
  fs::path deepest = src;
  for (int i = 0; i < 30; ++i) {
    deepest /= (i % 2 ? "n" : ".n") + std::to_string(i);
    if (i == 15) writeBytesFile(deepest / "middle", base::AsBytes("middle of the deep tree"));
  }
  writeBytesFile(deepest / "bottom", base::AsBytes("bottom of the deep tree"));
  fs::create_directories(deepest / "empty");

  auto want = treeOf(src);
  want.erase("cache/");
  want.erase("cache/junk.bin");
  want.erase("skip/secret.txt");
  want.erase("only_excluded/x.tmp");
  return want;
}

struct E2ECase {
  const char* name;
  bool encrypted;
  bool disableCDC;
};

class PipelineEndToEnd : public PipelineTest, public ::testing::WithParamInterface<E2ECase> {};

TEST_P(PipelineEndToEnd, ExtractGivesIdenticalTreeAndSecondRunStoresNothing) {
  const E2ECase tc = GetParam();
  auto want = buildTree(src);
  PipelineConfig c = config(tc.encrypted);
  c.DisableCDC = tc.disableCDC;
  c.Excludes = {"cache", "*.tmp"};

  auto first = run(c);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->FailedFiles, 0) << (first->FailedErrors.empty() ? "" : first->FailedErrors[0]);
  EXPECT_EQ(first->SkippedLinks, 2);
  EXPECT_EQ(first->Snapshot->Header().Completeness, "complete");
  EXPECT_EQ(first->NewFiles, static_cast<int>(first->Snapshot->Header().Stats.FileCount));
  EXPECT_GT(first->UploadedBytes, 0);

  auto huge = first->Snapshot->FindFile("big/huge.dat");
  ASSERT_TRUE(huge.second);
  if (tc.disableCDC) {
    ASSERT_EQ(huge.first.Chunks.size(), 9u);
    EXPECT_EQ(huge.first.Chunks[0].Size, 4194304);
  } else {
    EXPECT_GE(huge.first.Chunks.size(), 2u);
  }
  // The text file of exactly 4 MiB takes the chunked path.
  EXPECT_FALSE(first->Snapshot->FindFile("big/text.log.txt").first.Chunks.empty());

  fs::path out = tmp.path() / "out1";
  ASSERT_NO_FATAL_FAILURE(extractLatest(repo, "dev1/7", tc.encrypted ? base::ByteView(key) : base::ByteView(), out));
  EXPECT_EQ(treeOf(out), want);

  // No raw plaintext in an encrypted repository.
  if (tc.encrypted) {
    auto blobs = filesUnder(repo / "qz");
    ASSERT_FALSE(blobs.empty());
    for (const auto& b : blobs) {
      auto bytes = readFile(b);
      ASSERT_GE(bytes.size(), 4u);
      EXPECT_EQ(std::memcmp(bytes.data(), "QZ1\0", 4), 0) << b;
    }
  }

  const size_t blobCount = filesUnder(repo / "qz").size();
  auto second = run(c);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->UploadedBytes, 0);
  EXPECT_EQ(second->NewFiles, 0);
  EXPECT_EQ(second->ChangedFiles, 0);
  EXPECT_EQ(second->DeletedFiles, 0);
  EXPECT_EQ(second->UnchangedFiles, static_cast<int>(second->Snapshot->Header().Stats.FileCount));
  EXPECT_EQ(second->Snapshot->Header().Stats.NewBytes, 0);
  EXPECT_EQ(filesUnder(repo / "qz").size(), blobCount);
  for (const auto& f : second->Snapshot->Expand()->AllFiles()) EXPECT_EQ(f.Status, "unchanged") << f.Name;

  auto reg = LoadSourceRegistry(MetaDir(repo.string()), "dev1/7");
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(reg->SnapshotCount, 2);
  EXPECT_EQ(reg->Name, "docs");
}

INSTANTIATE_TEST_SUITE_P(Modes, PipelineEndToEnd,
                         ::testing::Values(E2ECase{"PlainCDC", false, false}, E2ECase{"PlainFixed", false, true},
                                           E2ECase{"EncryptedCDC", true, false}, E2ECase{"EncryptedFixed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, CancelLeavesNoManifestNorPartialBlobAndRerunCompletes) {
  for (int i = 0; i < 40; ++i) writeBytesFile(src / ("f" + std::to_string(i)), pipelineRandomBytes(20000 + i, 100 + i));
  writeBytesFile(src / "large.bin", pipelineRandomBytes(6 * 1048576, 5));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> seen{0};
  PipelineConfig c = config(true);
  c.WorkerCount = 2;
  auto r = run(
      c, {},
      [&, cancel = cancel](Progress p) {
        if (p.ProcessedFiles >= 3 && seen.fetch_add(1) == 0) cancel();
      },
      ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
  EXPECT_TRUE(manifests().empty());
  EXPECT_TRUE(filesUnder(repo / "qz", ".tmp").empty());
  EXPECT_FALSE(fs::exists(SourceRegistryPath(MetaDir(repo.string()), "dev1/7")));

  auto again = run(c);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Snapshot->Header().Stats.FileCount, 41);
  EXPECT_EQ(manifests().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(extractLatest(repo, "dev1/7", key, tmp.path() / "out"));
  EXPECT_EQ(treeOf(tmp.path() / "out"), treeOf(src));
}

// Counts opens per file name through the opener seam.
struct OpenCounter {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, int>> opens = std::make_shared<std::map<std::string, int>>();
  FileOpenSeams seams() {
    FileOpenSeams s;
    auto m = mu;
    auto o = opens;
    s.open = [m, o](const std::string& p) {
      {
        std::lock_guard<std::mutex> lock(*m);
        (*o)[fs::path(p).filename().string()]++;
      }
      return openSourceFile(p);
    };
    return s;
  }
  int count(const std::string& name) {
    std::lock_guard<std::mutex> lock(*mu);
    return (*opens)[name];
  }
};

TEST_F(PipelineTest, FastPathTrustsOnlyModificationTimesOlderThanTheBaseline) {
  // "old" was last written long before the first snapshot; "fresh" carries a
  // time not older than it (a rewrite within the snapshot's second looks
  // like this), and is rewritten with the same size and time.
  writeBytesFile(src / "old", pipelineTextBytes(5000));
  setMtime(src / "old", 1600000000);
  const int64_t future = std::time(nullptr) + 3600;
  writeBytesFile(src / "fresh", base::AsBytes(std::string(5000, 'a')));
  setMtime(src / "fresh", future);
  ASSERT_TRUE(run(config(false)).ok());

  writeBytesFile(src / "fresh", base::AsBytes(std::string(5000, 'b')));
  setMtime(src / "fresh", future);
  OpenCounter counter;
  auto r = run(config(false), PipelineSeams{counter.seams(), nullptr});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(counter.count("old"), 0) << "an unchanged old file is decided without reading it";
  EXPECT_EQ(counter.count("fresh"), 1);
  EXPECT_EQ(r->ChangedFiles, 1);
  EXPECT_EQ(r->UnchangedFiles, 1);
  auto fresh = r->Snapshot->FindFile("fresh");
  EXPECT_EQ(fresh.first.Status, "changed");
  EXPECT_EQ(fresh.first.ContentHash, base::Sha256Hex(base::AsBytes(std::string(5000, 'b'))));
}

TEST_F(PipelineTest, FileThatChangesSizeAfterTheScanIsRecordedAsStored) {
  struct Case {
    const char* name;
    bool encrypted;
    size_t after;  // size the file has when it is read
  };
  for (const Case& tc : {Case{"grown plain", false, 5000000}, Case{"grown encrypted", true, 3000},
                         Case{"shrunk plain", false, 400}, Case{"shrunk encrypted", true, 0}}) {
    SCOPED_TRACE(tc.name);
    base::testing::TempDir t("pipeline-test");
    src = t.path() / "src";
    repo = t.path() / "repo";
    ASSERT_TRUE(InitRepo(repo.string(), "dev1").ok());
    const base::Bytes content = pipelineTextBytes(tc.after);
    writeBytesFile(src / "f", pipelineTextBytes(1000));
    FileOpenSeams seams;
    seams.open = [&](const std::string& p) {
      writeBytesFile(p, content);  // the file changes between the scan and the read
      return openSourceFile(p);
    };
    auto r = run(config(tc.encrypted), PipelineSeams{seams, nullptr});
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto e = r->Snapshot->FindFile("f");
    ASSERT_TRUE(e.second);
    const size_t stored = std::min<size_t>(1000, tc.after);
    EXPECT_EQ(e.first.Size, static_cast<int64_t>(stored));
    EXPECT_EQ(r->UploadedBytes, static_cast<int64_t>(stored));
    base::Bytes prefix(content.begin(), content.begin() + static_cast<long>(stored));
    EXPECT_EQ(e.first.ContentHash, base::Sha256Hex(prefix));
    fs::path out = t.path() / "out";
    ASSERT_NO_FATAL_FAILURE(extractLatest(repo, "dev1/7", tc.encrypted ? base::ByteView(key) : base::ByteView(), out));
    EXPECT_EQ(readFile(out / "f"), prefix);
  }
}

TEST_F(PipelineTest, DamagedRegistryIsLeftInPlaceAndMissingOneIsCreated) {
  writeBytesFile(src / "a", pipelineTextBytes(10));
  const std::string regPath = SourceRegistryPath(MetaDir(repo.string()), "dev1/7");
  auto r1 = run(config(false));
  ASSERT_TRUE(r1.ok());
  auto reg = LoadSourceRegistry(MetaDir(repo.string()), "dev1/7");
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->SnapshotCount, 1);
  EXPECT_EQ(reg->CloudID, "dev1/7");
  EXPECT_EQ(reg->CreatedAt, r1->Snapshot->Header().Timestamp);

  const std::string damaged = "{\"schema_version\": 1, \"pins\": [ broken";
  writeBytesFile(regPath, base::AsBytes(damaged));
  auto r2 = run(config(false));
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  auto after = readFile(regPath);
  EXPECT_EQ(std::string(after.begin(), after.end()), damaged);
}

TEST_F(PipelineTest, LockedFileIsRetriedThenRecordedLocked) {
  writeBytesFile(src / "held.db", pipelineTextBytes(300));
  writeBytesFile(src / "free.txt", pipelineTextBytes(300));
  std::vector<base::Duration> waits;
  std::mutex mu;
  FileOpenSeams seams;
  seams.open = [](const std::string& p) -> base::Result<int> {
    if (p.ends_with("held.db")) {
      return WinPathError("open", p, kWinErrorSharingViolation,
                          "The process cannot access the file because it is being used by another process.");
    }
    return openSourceFile(p);
  };
  seams.wait = [&](const base::Context&, base::Duration d) {
    std::lock_guard<std::mutex> lock(mu);
    waits.push_back(d);
    return true;
  };
  std::vector<Progress> seen;
  auto r = run(config(true), PipelineSeams{seams, nullptr}, [&](Progress p) { seen.push_back(p); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  using namespace std::chrono_literals;
  EXPECT_EQ(waits, (std::vector<base::Duration>{200ms, 500ms, 1000ms}));
  EXPECT_EQ(r->LockedFiles, 1);
  EXPECT_EQ(r->LockedPaths, std::vector<std::string>{"held.db"});
  EXPECT_EQ(r->FailedFiles, 0);
  auto e = r->Snapshot->FindFile("held.db");
  EXPECT_EQ(e.first.Status, "locked");
  EXPECT_EQ(e.first.ContentHash, "");
  EXPECT_EQ(e.first.Size, 300);
  EXPECT_EQ(r->Snapshot->Header().Completeness, "incomplete");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().UnchangedFiles, 1);  // the locked file
  EXPECT_EQ(seen.back().NewFiles, 1);
  EXPECT_EQ(seen.back().ProcessedBytes, 600);
}

TEST_F(PipelineTest, ProgressCallsPerPhaseTotalsAndFile) {
  for (const char* n : {"x", "y", "z"}) writeBytesFile(src / n, pipelineTextBytes(100));
  std::vector<Progress> seen;
  auto r = run(config(false), {}, [&](Progress p) { seen.push_back(std::move(p)); });
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].Phase, "scanning");
  EXPECT_EQ(seen[1].Phase, "uploading");
  EXPECT_EQ(seen[2].TotalFiles, 3);
  EXPECT_EQ(seen[2].TotalBytes, 300);
  EXPECT_EQ(seen[5].ProcessedFiles, 3);
  EXPECT_EQ(seen[5].NewFiles, 3);
  EXPECT_EQ(seen[5].UploadedBytes, 300);
  EXPECT_EQ(seen[6].Phase, "complete");
  EXPECT_FALSE(seen[0].StartedAt.IsZero());
}

TEST_F(PipelineTest, RunLevelFailures) {
  // A missing scan root is one scan error: refused, or an incomplete empty
  // snapshot when allowed.
  PipelineConfig c = config(false);
  c.SourcePath = (tmp.path() / "nope").string();
  auto refused = run(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("scan encountered 1 unreadable path(s)"), std::string::npos);
  EXPECT_TRUE(manifests().empty());
  c.AllowScanErrors = true;
  auto allowed = run(c);
  ASSERT_TRUE(allowed.ok()) << allowed.error().message();
  EXPECT_EQ(allowed->Snapshot->Header().Completeness, "incomplete");
  EXPECT_EQ(allowed->Snapshot->Header().Stats.ScanErrors, 1);

  // A repository without configuration fails before anything is read.
  PipelineConfig bare = config(false);
  bare.RepoRoot = (tmp.path() / "not_a_repo").string();
  auto noRepo = run(bare);
  ASSERT_FALSE(noRepo.ok());
  EXPECT_EQ(noRepo.error().message().rfind("load cdc polynomial: ", 0), 0u) << noRepo.error().message();
}

TEST_F(PipelineTest, WrongKeyLengthFailsEachFileWithTheKeyLengthText) {
  writeBytesFile(src / "a", pipelineTextBytes(10));
  PipelineConfig c = config(false);
  c.Key = pipelineRandomBytes(16, 1);
  auto p = NewSimplePipeline(NewLocalBlobStore(repo.string()), c);
  // The manifest itself cannot be sealed with such a key either; what
  // matters here is that each file fails with the key-length text.
  fileOutcome o =
      p->processFile(base::Context::Background(), {}, scanEntry{"a", (src / "a").string(), 10, "", 0, std::nullopt});
  ASSERT_FALSE(o.err.ok());
  EXPECT_NE(o.err.error().message().find("gcm: invalid encryption key length 16"), std::string::npos)
      << o.err.error().message();
}

// The rerun finds every file of the previous snapshot in its folder, also
// where the walk goes in and out of a folder (a/x, a/b/*, a/z) and where the
// previous run recorded a folder's files in another order than its names.
TEST_F(PipelineTest, RerunFindsPreviousFilesFolderByFolder) {
  std::vector<std::string> paths = {"top", "a/x", "a/b/one", "a/b/two", "a/z", "a b/c", "a-b/c", "a/b\\c"};
  for (int i = 0; i < 40; ++i) paths.push_back("wide/f" + std::to_string(39 - i));
  for (const auto& p : paths) {
    fs::create_directories((src / p).parent_path());
    writeBytesFile(src / p, base::AsBytes(p));
    setMtime(src / p, 1600000000);
  }
  auto first = run(config(false));
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->NewFiles, static_cast<int>(paths.size()));
  fs::remove(src / "a/b/two");
  fs::remove(src / "wide/f7");

  OpenCounter counter;
  auto r = run(config(false), PipelineSeams{counter.seams(), nullptr});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->UnchangedFiles, static_cast<int>(paths.size()) - 2);
  EXPECT_EQ(r->NewFiles, 0);
  EXPECT_EQ(r->ChangedFiles, 0);
  EXPECT_EQ(r->DeletedFiles, 2);
  for (const auto& p : paths) {
    EXPECT_EQ(counter.count(fs::path(p).filename().string()), 0) << p << " was read again";
    auto found = r->Snapshot->FindFile(p);
    if (p == "a/b/two" || p == "wide/f7") {
      EXPECT_FALSE(found.second) << p;
      continue;
    }
    ASSERT_TRUE(found.second) << p;
    EXPECT_EQ(found.first.Status, "unchanged") << p;
    EXPECT_EQ(found.first.ContentHash, base::Sha256Hex(base::AsBytes(p))) << p;
  }
}

TEST_F(PipelineTest, DeletedAndChangedFilesAgainstTheBaseline) {
  writeBytesFile(src / "keep", pipelineTextBytes(100));
  writeBytesFile(src / "gone", pipelineTextBytes(100));
  writeBytesFile(src / "edit", pipelineTextBytes(100));
  writeBytesFile(src / "later_excluded.tmp", pipelineTextBytes(100));
  ASSERT_TRUE(run(config(false)).ok());
  fs::remove(src / "gone");
  writeBytesFile(src / "edit", pipelineTextBytes(101));
  PipelineConfig c = config(false);
  c.Excludes = {"*.tmp"};
  auto r = run(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->DeletedFiles, 2);
  EXPECT_EQ(r->ChangedFiles, 1);
  EXPECT_EQ(r->UnchangedFiles, 1);
  EXPECT_EQ(r->UploadedBytes, 101);
}

// The backup run's store is the local store behind the write-rate wrapper:
// its presence cache is still filled before the run decides what to write.
class WarmCountingStore : public LocalBlobStore {
 public:
  using LocalBlobStore::LocalBlobStore;
  base::Status WarmExistsCache(const base::Context& ctx) override {
    ++warms;
    return LocalBlobStore::WarmExistsCache(ctx);
  }
  std::atomic<int> warms{0};
};

TEST_F(PipelineTest, StoreBehindTheRateWrapperIsWarmedOnce) {
  writeBytesFile(src / "a", pipelineTextBytes(1000));
  auto inner = std::make_shared<WarmCountingStore>(repo.string());
  auto p = NewSimplePipeline(NewRateLimitedBlobStore(inner, ratelimit::NewLimiter(1 << 30)), config(true));
  auto r = p->Run(base::Context::Background());
  EXPECT_TRUE(p->Close().ok());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(inner->warms.load(), 1);
  EXPECT_EQ(r->UploadedBytes, 1000);
}

// A blob that may not survive fails the run: a failed flush or move of a
// blob file, or of a folder at the barrier, leaves no manifest and no
// registry, and the next run completes and restores the tree.
TEST_F(PipelineTest, BlobThatMayNotSurviveFailsTheRunWithoutManifest) {
  using Op = testing::FaultyBlobEnv::Op;
  for (int i = 0; i < 30; ++i) writeBytesFile(src / ("f" + std::to_string(i)), pipelineRandomBytes(3000 + i, 200 + i));
  writeBytesFile(src / "large.bin", pipelineRandomBytes(5 * 1048576, 6));
  struct Case {
    const char* name;
    Op op;
    int nth;
    const char* text;
  };
  const Case cases[] = {
      {"file flush", Op::SyncFile, 5, "store blobs: "},
      {"move", Op::MoveNoReplace, 1, "store blobs: "},
      {"later move", Op::MoveNoReplace, 31, "store blobs: "},
      {"folder flush", Op::SyncDir, 3, "sync blobs: sync blob folder: fsync "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(repo / "qz");
    auto env = std::make_shared<testing::FaultyBlobEnv>();
    env->FailAt(k.op, k.nth, true);
    PipelineConfig c = config(true);
    auto p = NewSimplePipeline(NewLocalBlobStore(repo.string(), env), c);
    auto r = p->Run(base::Context::Background());
    EXPECT_TRUE(p->Close().ok());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrBlobNotDurable)) << r.error().message();
    EXPECT_EQ(r.error().message().rfind(k.text, 0), 0u) << r.error().message();
    EXPECT_TRUE(manifests().empty());
    EXPECT_FALSE(fs::exists(SourceRegistryPath(MetaDir(repo.string()), "dev1/7")));
  }
  auto again = run(config(true));
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_NO_FATAL_FAILURE(extractLatest(repo, "dev1/7", key, tmp.path() / "out"));
  EXPECT_EQ(treeOf(tmp.path() / "out"), treeOf(src));
}

// A full repository stops the run at the first write that finds no room:
// no manifest, the repository named without the temporary file's path, no
// failure logged per file, and the blobs this run wrote removed again while
// the earlier snapshot's blobs stay.
TEST_F(PipelineTest, AFullRepositoryStopsTheRunAndTakesBackItsBlobs) {
  using Op = testing::FaultyBlobEnv::Op;
  for (int i = 0; i < 20; ++i) writeBytesFile(src / ("f" + std::to_string(i)), pipelineRandomBytes(3000 + i, 400 + i));
  ASSERT_TRUE(run(config(true)).ok());
  auto blobFiles = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(repo / "qz")) {
      if (e.is_regular_file()) out.insert(e.path().string());
    }
    return out;
  };
  const auto before = blobFiles();
  ASSERT_FALSE(before.empty());
  const size_t manifestsBefore = manifests().size();
  for (int i = 0; i < 60; ++i) writeBytesFile(src / ("g" + std::to_string(i)), pipelineRandomBytes(3000 + i, 900 + i));

  auto env = std::make_shared<testing::FaultyBlobEnv>();
  std::atomic<int> writes{0};
  env->FailWhere(
      Op::WriteAll, [&](const std::string&) { return ++writes > 10; }, ENOSPC);
  base::testing::CaptureLog log;
  auto p = NewSimplePipeline(NewLocalBlobStore(repo.string(), env), config(true));
  auto r = p->Run(base::Context::Background());
  EXPECT_TRUE(p->Close().ok());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrRepoFull));
  EXPECT_EQ(r.error().message(), "no space left on " + repo.string());
  EXPECT_EQ(manifests().size(), manifestsBefore);
  EXPECT_EQ(blobFiles(), before) << "this run's blobs are taken back, the earlier ones stay";
  EXPECT_EQ(log.Count("OMBREL file processing failed"), 0u);
  EXPECT_EQ(log.Count("OMBREL repository full, removed the blobs this run wrote"), 1u);
}

// No manifest is ever durable before every blob it references: each shard
// folder that holds a blob of the new snapshot is flushed after that blob
// was moved in, and while no manifest exists yet.
TEST_F(PipelineTest, EveryBlobFolderIsFlushedBeforeTheManifestIsWritten) {
  using Op = testing::FaultyBlobEnv::Op;
  for (int i = 0; i < 40; ++i) writeBytesFile(src / ("f" + std::to_string(i)), pipelineRandomBytes(2000 + i, 300 + i));
  writeBytesFile(src / "large.bin", pipelineRandomBytes(6 * 1048576, 7));
  auto env = std::make_shared<testing::FaultyBlobEnv>();
  std::atomic<int> syncsWithManifest{0};
  env->beforeSyncDir = [&](const std::string&) {
    if (!manifests().empty()) syncsWithManifest++;
  };
  PipelineConfig c = config(false);
  auto p = NewSimplePipeline(NewLocalBlobStore(repo.string(), env), c);
  auto r = p->Run(base::Context::Background());
  EXPECT_TRUE(p->Close().ok());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(syncsWithManifest.load(), 0);

  // The last move into each shard comes before that shard's last flush.
  std::map<std::string, size_t> lastMove, lastSync;
  auto log = env->Log();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].first == Op::MoveNoReplace) lastMove[fs::path(log[i].second).parent_path().string()] = i;
    if (log[i].first == Op::SyncDir) lastSync[log[i].second] = i;
  }
  auto store = NewLocalBlobStore(repo.string());
  size_t named = 0;
  for (const FileEntry& f : r->Snapshot->Expand()->AllFiles()) {
    std::vector<std::string> hashes;
    for (const auto& ch : f.Chunks) hashes.push_back(ch.Hash);
    if (f.Chunks.empty() && f.Size > 0) hashes.push_back(f.ContentHash);
    for (const auto& h : hashes) {
      const std::string shard = fs::path(store->BlobPath(h)).parent_path().string();
      ASSERT_TRUE(lastMove.count(shard)) << h;
      ASSERT_TRUE(lastSync.count(shard)) << shard;
      EXPECT_LT(lastMove[shard], lastSync[shard]) << shard;
      named++;
    }
  }
  EXPECT_GT(named, 40u);
  // Each shard is flushed once per run, not once per blob.
  EXPECT_EQ(static_cast<size_t>(env->Count(Op::SyncDir)), lastSync.size());
}

// Records how many puts run at once; a put of a large record waits (up to
// a bound) until another put runs beside it.
class OverlapStore : public LocalBlobStore {
 public:
  using LocalBlobStore::LocalBlobStore;
  base::Status Put(const base::Context& ctx, const std::string& key, base::ByteView data) override {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    if (data.size() > 65536) {
      (void)base::testing::WaitUntil([&] { return most.load() >= 2; }, std::chrono::seconds(20));
    }
    base::Status st = LocalBlobStore::Put(ctx, key, data);
    --running;
    return st;
  }
  std::atomic<int> running{0}, most{0};
};

// One large file alone is stored by several workers at once, and its chunk
// list is the chunker's, in file order; a chunk that cannot be stored fails
// that file only.
TEST_F(PipelineTest, OneLargeFileIsStoredByManyWorkersInChunkOrder) {
  writeBytesFile(src / "huge.bin", pipelineRandomBytes(40 * 1048576 + 5, 8));
  auto store = std::make_shared<OverlapStore>(repo.string());
  PipelineConfig c = config(true);
  auto p = NewSimplePipeline(store, c);
  auto r = p->Run(base::Context::Background());
  EXPECT_TRUE(p->Close().ok());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_GE(store->most.load(), 2);
  auto pol = LoadCDCPolynomial(repo.string());
  ASSERT_TRUE(pol.ok());
  auto direct = hashFileWithCDC(base::Context::Background(), (src / "huge.bin").string(), 0, false, *pol);
  ASSERT_TRUE(direct.ok());
  auto [found, ok] = r->Snapshot->FindFile("huge.bin");
  ASSERT_TRUE(ok);
  const FileEntry* f = &found;
  ASSERT_GT(direct->chunks.size(), 3u);
  ASSERT_EQ(f->Chunks.size(), direct->chunks.size());
  for (size_t i = 0; i < f->Chunks.size(); ++i) {
    EXPECT_EQ(f->Chunks[i].Hash, direct->chunks[i].Hash) << i;
    EXPECT_EQ(f->Chunks[i].Size, direct->chunks[i].Size) << i;
  }
  EXPECT_EQ(f->ContentHash, direct->fileHash);
  EXPECT_EQ(r->UploadedBytes, 40 * 1048576 + 5);
  ASSERT_NO_FATAL_FAILURE(extractLatest(repo, "dev1/7", key, tmp.path() / "out"));
  EXPECT_EQ(treeOf(tmp.path() / "out"), treeOf(src));

  // A chunk whose temporary file cannot be made fails the file, and the
  // snapshot is written, incomplete.
  fs::remove_all(repo / "qz");
  auto env = std::make_shared<testing::FaultyBlobEnv>();
  env->FailAt(testing::FaultyBlobEnv::Op::CreateFile, 3, true);
  PipelineConfig full = config(true);
  full.ForceFull = true;
  full.WorkerCount = 2;
  auto q = NewSimplePipeline(NewLocalBlobStore(repo.string(), env), full);
  auto failedRun = q->Run(base::Context::Background());
  EXPECT_TRUE(q->Close().ok());
  ASSERT_TRUE(failedRun.ok()) << failedRun.error().message();
  EXPECT_EQ(failedRun->FailedFiles, 1);
  ASSERT_EQ(failedRun->FailedErrors.size(), 1u);
  EXPECT_NE(failedRun->FailedErrors[0].find("chunk upload huge.bin: put chunk "), std::string::npos)
      << failedRun->FailedErrors[0];
  EXPECT_EQ(failedRun->Snapshot->Header().Completeness, "incomplete");
}

// The unchanged-file path trusts the baseline only while the store holds
// its blobs: a removed single blob or chunk blob is stored again by the
// next run (and only it), and the snapshot restores.
TEST_F(PipelineTest, UnchangedFileWhoseBlobIsGoneIsStoredAgain) {
  writeBytesFile(src / "small.txt", pipelineTextBytes(3000));
  writeBytesFile(src / "keep.txt", pipelineTextBytes(2000));
  writeBytesFile(src / "large.bin", pipelineRandomBytes(20 * 1048576, 9));  // over the largest chunk
  setMtime(src / "small.txt", 1600000000);
  setMtime(src / "keep.txt", 1600000000);
  setMtime(src / "large.bin", 1600000000);
  auto first = run(config(false));
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto [small, s1] = first->Snapshot->FindFile("small.txt");
  auto [large, s2] = first->Snapshot->FindFile("large.bin");
  ASSERT_TRUE(s1 && s2);
  ASSERT_GT(large.Chunks.size(), 1u);
  auto store = NewLocalBlobStore(repo.string());
  ASSERT_TRUE(store->Delete(base::Context::Background(), small.ContentHash).ok());
  ASSERT_TRUE(store->Delete(base::Context::Background(), large.Chunks[1].Hash).ok());

  auto second = run(config(false));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->UnchangedFiles, 3);
  EXPECT_EQ(second->UploadedBytes, 3000 + large.Chunks[1].Size);
  EXPECT_TRUE(*store->Exists(base::Context::Background(), small.ContentHash));
  EXPECT_TRUE(*store->Exists(base::Context::Background(), large.Chunks[1].Hash));
  ASSERT_NO_FATAL_FAILURE(extractLatest(repo, "dev1/7", {}, tmp.path() / "out"));
  EXPECT_EQ(treeOf(tmp.path() / "out"), treeOf(src));
}

// A stored record whose size cannot be that of the file's content (cut
// short on disk) is not reused by the rerun: the file is read again and its
// record stored again, plain and sealed.
TEST_F(PipelineTest, UnchangedFileWhoseStoredRecordIsCutShortIsStoredAgain) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    ASSERT_NO_FATAL_FAILURE(startOver());
    writeOldText("cut.txt", 3000);
    writeOldText("keep.txt", 2000);
    auto first = run(config(encrypted));
    ASSERT_TRUE(first.ok()) << first.error().message();
    auto [cut, found] = first->Snapshot->FindFile("cut.txt");
    ASSERT_TRUE(found);
    const std::string path = BlobPath(repo.string(), cut.ContentHash);
    const auto whole = fs::file_size(path);
    fs::resize_file(path, 5);

    auto second = run(config(encrypted));
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second->UnchangedFiles, 2);
    EXPECT_EQ(second->UploadedBytes, 3000);
    EXPECT_EQ(fs::file_size(path), whole);
    ASSERT_NO_FATAL_FAILURE(
        extractLatest(repo, "dev1/7", encrypted ? base::ByteView(key) : base::ByteView(), tmp.path() / "out"));
    EXPECT_EQ(treeOf(tmp.path() / "out"), treeOf(src));
    fs::remove_all(tmp.path() / "out");
  }
}

// A no-change rerun gives each file the record of the first run, with the
// status "unchanged" and the mode the file has now (a changed mode alone
// does not make a file read again), whatever kind of record it has (one
// blob, empty, chunks), plain and sealed.
TEST_F(PipelineTest, RerunKeepsEachRecordWithTheFilesModeAndTheUnchangedStatus) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    ASSERT_NO_FATAL_FAILURE(startOver());
    const std::vector<std::string> paths = {"small.txt", "empty", "deep/a/b.txt", "modes/x", "big.bin"};
    writeBytesFile(src / "small.txt", pipelineTextBytes(3000));
    writeBytesFile(src / "empty", {});
    writeBytesFile(src / "deep/a/b.txt", pipelineTextBytes(100));
    writeBytesFile(src / "modes/x", pipelineTextBytes(10));
    writeBytesFile(src / "big.bin", pipelineRandomBytes(20 * 1048576, 4));  // over the largest chunk
    fs::permissions(src / "modes/x", fs::perms(0600));
    for (const auto& p : paths) setMtime(src / p, 1600000000);
    auto first = run(config(encrypted));
    ASSERT_TRUE(first.ok()) << first.error().message();
    ASSERT_GT(first->Snapshot->FindFile("big.bin").first.Chunks.size(), 1u);
    fs::permissions(src / "modes/x", fs::perms(0640));

    OpenCounter counter;
    auto second = run(config(encrypted), PipelineSeams{counter.seams(), nullptr});
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second->UnchangedFiles, static_cast<int>(paths.size()));
    EXPECT_EQ(second->UploadedBytes, 0);
    for (const auto& p : paths) {
      SCOPED_TRACE(p);
      EXPECT_EQ(counter.count(fs::path(p).filename().string()), 0);
      auto [want, was] = first->Snapshot->FindFile(p);
      auto [got, is] = second->Snapshot->FindFile(p);
      ASSERT_TRUE(was && is);
      want.Status = "unchanged";
      if (p == "modes/x") {
        EXPECT_EQ(want.Mode, 0600u);
        want.Mode = 0640;
      }
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(second->Snapshot->Header().Stats.FileCount, static_cast<int64_t>(paths.size()));
    EXPECT_EQ(second->Snapshot->Header().Stats.TotalSize, first->Snapshot->Header().Stats.TotalSize);
  }
}

// A previous snapshot that records scan errors is no baseline: the next run
// reads every file again; when the newest snapshot is a complete one, the
// run after it reuses its records.
TEST_F(PipelineTest, PreviousSnapshotWithScanErrorsIsNoBaseline) {
  writeOldText("a.txt", 500);
  writeOldText("sub/b.txt", 700);
  auto first = run(config(false));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The same records as a newer snapshot whose walk met an unreadable path.
  Manifest flawed = *first->Snapshot->Expand();
  flawed.Stats.ScanErrors = 1;
  flawed.Completeness = std::string(kSnapshotIncomplete);
  auto t = base::ParseRFC3339(flawed.Timestamp);
  ASSERT_TRUE(t.ok());
  flawed.Timestamp = t->Add(std::chrono::seconds(2)).FormatRFC3339();
  auto flawedPath = SaveManifestWithKey(MetaDir(repo.string()), flawed, {});
  ASSERT_TRUE(flawedPath.ok()) << flawedPath.error().message();
  auto latest = LoadLatestCompactManifest(MetaDir(repo.string()), "dev1/7");
  ASSERT_TRUE(latest.ok()) << latest.error().message();
  ASSERT_EQ((*latest)->Header().Stats.ScanErrors, 1);

  OpenCounter after;
  auto second = run(config(false), PipelineSeams{after.seams(), nullptr});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->UnchangedFiles, 0);
  EXPECT_EQ(second->NewFiles, 2);
  EXPECT_EQ(after.count("a.txt"), 1);
  EXPECT_EQ(after.count("b.txt"), 1);
  EXPECT_EQ(second->Snapshot->Header().Stats.ScanErrors, 0);
  EXPECT_EQ(second->Snapshot->Header().Completeness, "complete");

  // Without the flawed one, the snapshot just written is the newest; it is
  // complete.
  fs::remove(*flawedPath);
  OpenCounter next;
  auto third = run(config(false), PipelineSeams{next.seams(), nullptr});
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->UnchangedFiles, 2);
  EXPECT_EQ(next.count("a.txt"), 0);
  EXPECT_EQ(next.count("b.txt"), 0);
}

// A rerun reads the previous snapshot's folders in key order while the walk
// gives them depth first: folders whose names sort before "/" ("a-b",
// "a.b", "a b") are found whichever comes first, a folder gone since is
// counted as deleted, and one new since (among folders the previous
// snapshot has) is new.
TEST_F(PipelineTest, RerunFindsFoldersWhoseNamesSortBeforeTheSeparator) {
  const std::vector<std::string> paths = {"a/b/x1", "a/b/c/x2", "a-b/x3", "a-b/c/x4", "a.b/x5",
                                          "a b/x6", "a/x7",     "a0/x8",  "c/x9",     "a/b-c/x10"};
  for (const auto& p : paths) writeOldText(p, 10 + p.size());
  auto first = run(config(false));
  ASSERT_TRUE(first.ok()) << first.error().message();
  fs::remove_all(src / "a-b");
  writeOldText("a/b/c/n1", 3);
  writeOldText("a.b/c/n2", 4);

  OpenCounter counter;
  auto r = run(config(false), PipelineSeams{counter.seams(), nullptr});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->UnchangedFiles, static_cast<int>(paths.size()) - 2);
  EXPECT_EQ(r->DeletedFiles, 2);
  EXPECT_EQ(r->NewFiles, 2);
  EXPECT_EQ(r->ChangedFiles, 0);
  for (const auto& p : paths) {
    if (p.starts_with("a-b/")) {
      EXPECT_FALSE(r->Snapshot->FindFile(p).second) << p;
      continue;
    }
    EXPECT_EQ(counter.count(fs::path(p).filename().string()), 0) << p << " was read again";
    auto [e, found] = r->Snapshot->FindFile(p);
    ASSERT_TRUE(found) << p;
    EXPECT_EQ(e.Status, "unchanged") << p;
  }
  EXPECT_EQ(r->Snapshot->FindFile("a/b/c/n1").first.Status, "new");
  EXPECT_EQ(r->Snapshot->FindFile("a.b/c/n2").first.Status, "new");
  ASSERT_NO_FATAL_FAILURE(extractLatest(repo, "dev1/7", {}, tmp.path() / "out"));
  EXPECT_EQ(treeOf(tmp.path() / "out"), treeOf(src));
}

// A rerun over folders of many files, some of them changed, deleted or
// new here and there, finds each file's previous record as the walk passes
// its folder, also the workers', which look changed files up again after
// the walk has gone on: the counts and statuses are those of the changes.
TEST_F(PipelineTest, RerunOverManyFoldersCountsEachChangeOnce) {
  const std::vector<std::string> folders = {"a", "b", "c", "d"};
  for (const auto& d : folders) {
    for (int i = 0; i < 300; ++i) writeOldText(d + "/f" + std::to_string(1000 + i), 10 + static_cast<size_t>(i));
  }
  // Subfolders whose names sort among their parents' files: the walk gives
  // a folder's files in runs around them, and the files after a subfolder
  // are found as those before it.
  for (int i = 0; i < 200; ++i) writeOldText("b/f1150d/g" + std::to_string(1000 + i), 20);
  writeOldText("b/f1150d/h/deep", 30);
  writeOldText("b/f1299x/last", 40);
  auto first = run(config(false));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The first file of "a" and the last of "c" changed, one of "b" gone,
  // a new one in "d".
  writeOldText("a/f1000", 5000);
  writeOldText("c/f1299", 5000);
  fs::remove(src / "b/f1100");
  writeOldText("d/f0500", 7);

  auto second = run(config(false));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->ChangedFiles, 2);
  EXPECT_EQ(second->NewFiles, 1);
  EXPECT_EQ(second->DeletedFiles, 1);
  EXPECT_EQ(second->UnchangedFiles, 4 * 300 + 202 - 3);
  const std::map<std::string, std::string> statuses = {
      {"a/f1000", "changed"},         {"c/f1299", "changed"},           {"d/f0500", "new"},
      {"a/f1001", "unchanged"},       {"b/f1151", "unchanged"},         {"b/f1299", "unchanged"},
      {"b/f1299x/last", "unchanged"}, {"b/f1150d/h/deep", "unchanged"}, {"d/f1299", "unchanged"}};
  for (const auto& [path, status] : statuses) {
    auto [e, found] = second->Snapshot->FindFile(path);
    ASSERT_TRUE(found) << path;
    EXPECT_EQ(e.Status, status) << path;
  }
  EXPECT_FALSE(second->Snapshot->FindFile("b/f1100").second);
  ASSERT_NO_FATAL_FAILURE(extractLatest(repo, "dev1/7", {}, tmp.path() / "out"));
  EXPECT_EQ(treeOf(tmp.path() / "out"), treeOf(src));
}

}  // namespace
}  // namespace ombrel::simple
