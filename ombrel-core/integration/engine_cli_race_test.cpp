// Two backup programs started together into one new encrypted repository,
// ten times: both succeed and every snapshot extracts to exactly the files
// it was made from (names with backslashes included).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/testing.h"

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
  std::ifstream in(c.log);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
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
    std::ifstream in(e.path(), std::ios::binary);
    t[fs::relative(e.path(), root).string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

    Child ca = Start({"backup", (dir / "src-a").string(), repo, "--password", "pw"}, (dir / "a.log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(skewMs));
    Child cb = Start({"backup", (dir / "src-b").string(), repo, "--password", "pw"}, (dir / "b.log").string());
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

}  // namespace
