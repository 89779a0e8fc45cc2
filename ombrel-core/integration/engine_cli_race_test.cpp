// Two backup programs started together into one new encrypted repository,
// ten times: both succeed and every snapshot extracts to exactly the files
// it was made from (names with backslashes included). A backup program
// killed at a random moment leaves a repository whose snapshots all hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/testing/testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;  // relative path -> content

struct Child {
  pid_t pid = -1;
  std::string log;
};

// Starts engine_cli with args, its output going to a log file.
Child Start(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> argv{ENGINE_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  Child c;
  c.log = log;
  if (posix_spawn(&c.pid, ENGINE_CLI_PATH, &fa, nullptr, cargv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

// The exit status, and the program's output for failure messages.
std::pair<int, std::string> Wait(const Child& c) {
  if (c.pid < 0) return {-1, "spawn failed"};
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), base::testing::ReadFileText(c.log)};
}

void WriteTree(const fs::path& root, const Tree& t) {
  for (const auto& [rel, content] : t) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
}

Tree ReadTree(const fs::path& root) {
  Tree t;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    t[fs::relative(e.path(), root).string()] = base::testing::ReadFileText(e.path());
  }
  return t;
}

// A source of a few files (one over 4 MiB, so it is chunked), different for
// each seed, with names a Linux folder may hold.
Tree MakeSource(std::mt19937& rng, const std::string& tag) {
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  return {
      {tag + ".txt", "source " + tag}, {"back\\slash.txt", bytes(100)}, {"a\\", bytes(10)},
      {"..\\..\\e", "not a way out"},  {"10:30/notes.md", bytes(3000)}, {"big/blob.bin", bytes(5 << 20)},
  };
}

TEST(EngineCliRace, TwoBackupsIntoOneNewEncryptedRepositoryStayExtractable) {
  std::mt19937 rng(2930);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    base::testing::TempDir tmp("engine-cli-race");
    const fs::path dir = tmp.path();
    const std::string repo = (dir / "repo").string();
    const Tree a = MakeSource(rng, "a"), b = MakeSource(rng, "b");
    WriteTree(dir / "src-a", a);
    WriteTree(dir / "src-b", b);
    const int skewMs = static_cast<int>(rng() % 30);

    // Two sources, as two folders are: one source's second run would
    // compare with the other's snapshot, whose files have the same names,
    // sizes and times.
    Child ca = Start({"backup", (dir / "src-a").string(), repo, "--password", "pw", "--source-id", "1"},
                     (dir / "a.log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(skewMs));
    Child cb = Start({"backup", (dir / "src-b").string(), repo, "--password", "pw", "--source-id", "2"},
                     (dir / "b.log").string());
    auto [sa, la] = Wait(ca);
    auto [sb, lb] = Wait(cb);
    ASSERT_EQ(sa, 0) << la;
    ASSERT_EQ(sb, 0) << lb;

    std::vector<fs::path> manifests;
    for (auto& e : fs::recursive_directory_iterator(fs::path(repo) / ".tarnel-backup/manifests")) {
      if (e.is_regular_file() && e.path().string().ends_with(".json.zst") &&
          e.path().string().find("_sources") == std::string::npos) {
        manifests.push_back(e.path());
      }
    }
    ASSERT_EQ(manifests.size(), 2u);
    std::vector<Tree> restored;
    for (size_t i = 0; i < manifests.size(); ++i) {
      const fs::path out = dir / ("out" + std::to_string(i));
      Child x = Start({"extract", repo, out.string(), "--password", "pw", "--manifest", manifests[i].string()},
                      (dir / ("x" + std::to_string(i) + ".log")).string());
      auto [sx, lx] = Wait(x);
      ASSERT_EQ(sx, 0) << manifests[i] << ": " << lx;
      restored.push_back(ReadTree(out));
    }
    // One snapshot of each source, each restored to exactly its files.
    const bool aFirst = restored[0] == a;
    EXPECT_TRUE(aFirst || restored[0] == b) << "snapshot 0 restores neither source";
    EXPECT_EQ(restored[1], aFirst ? b : a);
  }
}

// Extract restores exactly what the manifest lists: a manifest whose size
// for a file differs from what its blob holds fails the extract, naming the
// file, and so does one whose content hash differs.
TEST(EngineCliExtract, FailsWhereTheRestoredFileDiffersFromTheManifest) {
  base::testing::TempDir tmp("engine-cli-extract");
  const fs::path dir = tmp.path();
  const std::string repo = (dir / "repo").string();
  std::mt19937 rng(7);
  std::string big((4 << 20) + 10, '\0');
  for (char& ch : big) ch = static_cast<char>(rng());
  const Tree src{{"f.txt", "12345"}, {"back\\slash.txt", "kept"}, {"big.bin", big}};
  WriteTree(dir / "src", src);
  Child c = Start({"backup", (dir / "src").string(), repo}, (dir / "b.log").string());
  auto [sc, lc] = Wait(c);
  ASSERT_EQ(sc, 0) << lc;
  const std::string meta = ombrel::simple::MetaDir(repo);
  auto m = ombrel::simple::LoadLatestManifest(meta, "bench/1");
  ASSERT_TRUE(m.ok()) << m.error().message();

  struct Case {
    const char* name;
    const char* file;
    int64_t sizeDelta;
    bool breakHash;  // of the whole file; its chunks still name its blobs
    std::string error;
  };
  const Case cases[] = {
      {"size", "f.txt", 1, false, "size mismatch: f.txt: restored 5 bytes, manifest lists 6"},
      {"hash", "big.bin", 0, true, "hash mismatch: big.bin"},
  };
  int64_t second = 2000000000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ombrel::simple::Manifest changed = **m;
    for (auto& [key, d] : changed.Dirs) {
      if (!d) continue;
      for (auto& f : d->Files) {
        if (f.Name != k.file) continue;
        f.Size += k.sizeDelta;
        if (k.breakHash) f.ContentHash[0] = f.ContentHash[0] == '0' ? '1' : '0';
      }
    }
    changed.Stats.TotalSize += k.sizeDelta;
    changed.Timestamp = base::Time::FromUnix(second++).UTC().FormatRFC3339();
    auto saved = ombrel::simple::SaveManifestWithKey(meta, changed, {});
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    Child x = Start({"extract", repo, (dir / k.name).string(), "--manifest", *saved}, (dir / "x.log").string());
    auto [sx, lx] = Wait(x);
    EXPECT_NE(sx, 0);
    EXPECT_NE(lx.find(k.error), std::string::npos) << lx;
  }
  // The snapshot as made restores, the backslash name under its own name.
  Child ok = Start({"extract", repo, (dir / "out").string(), "--manifest", (*m)->FilePath}, (dir / "ok.log").string());
  auto [so, lo] = Wait(ok);
  ASSERT_EQ(so, 0) << lo;
  EXPECT_EQ(ReadTree(dir / "out"), src);
}

// The crash rounds: a tree of a few thousand small files and one chunked
// file, changed a little before each round, backed up by a program that is
// killed with SIGKILL at a random moment of its run.
class EngineCrash : public ::testing::Test {
 protected:
  static constexpr int kFiles = 2000;

  std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }
  std::string smallName(int i) { return "d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin"; }
  // Rewrites, adds and removes a few files, on disk and in tree_; the rest
  // keep their times, so that reruns also take the unchanged-file path.
  void changeTree() {
    Tree changed;
    for (int k = 0; k < kFiles / 20; ++k) {
      changed[smallName(static_cast<int>(rng_() % (kFiles + next_)))] = bytes(100 + rng_() % 4000);
    }
    for (int k = 0; k < 10; ++k, ++next_) changed[smallName(kFiles + next_)] = bytes(100 + rng_() % 4000);
    std::string big = tree_["big/chunked.bin"];
    big[rng_() % big.size()] ^= 1;
    changed["big/chunked.bin"] = big;
    for (const auto& [name, content] : changed) tree_[name] = content;
    WriteTree(src_, changed);
    for (int k = 0; k < 10; ++k) {
      const std::string gone = smallName(static_cast<int>(rng_() % (kFiles + next_)));
      if (tree_.erase(gone) > 0) fs::remove(src_ / gone);
    }
  }
  // Every manifest not checked before names only blobs that are present
  // and whose content hashes to their name.
  void checkManifests() {
    auto store = ombrel::simple::NewLocalBlobStore(repo_);
    auto ctx = base::Context::Background();
    for (auto& e : fs::recursive_directory_iterator(fs::path(repo_) / ".tarnel-backup/manifests")) {
      const std::string path = e.path().string();
      if (!e.is_regular_file() || !path.ends_with(".json.zst") || path.find("_sources") != std::string::npos ||
          !checkedManifests_.insert(path).second) {
        continue;
      }
      auto m = ombrel::simple::LoadManifest(path);
      ASSERT_TRUE(m.ok()) << path << ": " << m.error().message();
      for (const auto& f : (*m)->AllFiles()) {
        if (f.Status == "error" || f.Status == "locked") continue;
        std::vector<std::string> hashes;
        for (const auto& c : f.Chunks) hashes.push_back(c.Hash);
        if (f.Chunks.empty() && f.Size > 0) hashes.push_back(f.ContentHash);
        for (const auto& h : hashes) {
          if (goodBlobs_.count(h)) continue;
          auto raw = store->Get(ctx, h);
          ASSERT_TRUE(raw.ok()) << path << " names " << f.Name << " blob " << h << ": " << raw.error().message();
          auto plain = ombrel::simple::DecodeStoredBlob(*raw, {}, h);
          ASSERT_TRUE(plain.ok()) << path << " names " << f.Name << " blob " << h << ": " << plain.error().message();
          goodBlobs_.insert(h);
        }
      }
    }
  }
  std::pair<int, std::string> backup(const std::string& log) {
    return Wait(Start({"backup", src_.string(), repo_}, (dir_ / log).string()));
  }

  base::testing::TempDir tmp_{"engine-crash"};
  const fs::path dir_ = tmp_.path();
  const fs::path src_ = dir_ / "src";
  const std::string repo_ = (dir_ / "repo").string();
  std::mt19937_64 rng_;
  Tree tree_;
  int next_ = 0;
  std::set<std::string> checkedManifests_, goodBlobs_;
};

TEST_F(EngineCrash, KilledBackupsLeaveOnlyWholeSnapshotsAndTheRerunRestoresTheTree) {
  const uint64_t seed = 20250925;
  std::printf("EngineCrash seed %llu\n", static_cast<unsigned long long>(seed));
  rng_.seed(seed);
  for (int i = 0; i < kFiles; ++i) tree_[smallName(i)] = bytes(100 + rng_() % 4000);
  tree_["big/chunked.bin"] = bytes((5 << 20) + 17);
  WriteTree(src_, tree_);
  // The length of a whole first run sets the range of the kill moments.
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto [st, log] = Wait(Start({"backup", src_.string(), (dir_ / "timing-repo").string()}, (dir_ / "t.log").string()));
    ASSERT_EQ(st, 0) << log;
  }
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  fs::remove_all(dir_ / "timing-repo");

  int killed = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    if (round > 0) changeTree();
    // Every third round starts a new repository, so that kills also fall
    // into first runs, which write most.
    if (round % 3 == 0) {
      fs::remove_all(repo_);
      checkedManifests_.clear();
    }
    const auto delay = std::chrono::microseconds(rng_() % static_cast<uint64_t>(full.count() + 1));
    Child c = Start({"backup", src_.string(), repo_}, (dir_ / "killed.log").string());
    // The random moment of the crash.
    std::this_thread::sleep_for(delay);
    if (c.pid > 0) ::kill(c.pid, SIGKILL);
    if (Wait(c).first == 128 + SIGKILL) killed++;
    if (fs::exists(fs::path(repo_) / ".tarnel-backup/manifests")) {
      ASSERT_NO_FATAL_FAILURE(checkManifests());
    }

    auto [st, log] = backup("rerun.log");
    ASSERT_EQ(st, 0) << log;
    ASSERT_NO_FATAL_FAILURE(checkManifests());
    const fs::path out = dir_ / "out";
    fs::remove_all(out);
    auto [sx, lx] = Wait(Start({"extract", repo_, out.string()}, (dir_ / "x.log").string()));
    ASSERT_EQ(sx, 0) << lx;
    ASSERT_TRUE(ReadTree(out) == tree_) << "the latest snapshot does not restore the tree";
  }
  std::printf("EngineCrash: %d of 20 runs killed before they ended\n", killed);
}

// Names of 230 to 255 bytes (the longest a folder entry holds), of a small
// file and of a chunked one, back up and extract under their own names.
TEST(MendsThreeDoneWhen, LongNamesExtract) {
  base::testing::TempDir tmp("engine-cli-long");
  const fs::path dir = tmp.path();
  const std::string repo = (dir / "repo").string();
  std::mt19937 rng(255);
  std::string big((4 << 20) + 100, '\0');
  for (char& ch : big) ch = static_cast<char>(rng());
  const Tree src{{std::string(255, 'n'), "longest name"},
                 {"sub/" + std::string(230, 'm'), "230 bytes"},
                 {"sub/" + std::string(250, 'b') + ".bin", big}};
  WriteTree(dir / "src", src);
  Child c = Start({"backup", (dir / "src").string(), repo}, (dir / "b.log").string());
  auto [sc, lc] = Wait(c);
  ASSERT_EQ(sc, 0) << lc;
  auto m = ombrel::simple::LoadLatestManifest(ombrel::simple::MetaDir(repo), "bench/1");
  ASSERT_TRUE(m.ok()) << m.error().message();
  Child x = Start({"extract", repo, (dir / "out").string(), "--manifest", (*m)->FilePath}, (dir / "x.log").string());
  auto [sx, lx] = Wait(x);
  ASSERT_EQ(sx, 0) << lx;
  EXPECT_EQ(ReadTree(dir / "out"), src);
  for (auto& e : fs::recursive_directory_iterator(dir / "out")) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

}  // namespace
