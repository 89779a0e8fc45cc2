// The snapshot file system end to end over trees the engine backed up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/manifest/testing/manifest_read_fixture.h"
#include "pkg/infra/services/mount/snapshot_fs.h"

namespace tarnel::services {
namespace {

using testing::ManifestEnv;
using testing::WriteBytes;
namespace fs = std::filesystem;

// n bytes from a generator seeded with seed: the same from run to run.
std::string randomPattern(size_t n, int seed) {
  std::mt19937_64 gen(static_cast<uint64_t>(seed));
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// A mount of one snapshot over the repository's blob files, counting every
// blob fetched.
struct Mount {
  Mount(ManifestEnv& e, int64_t source_id, int64_t time, const std::string& repo) {
    auto helper = std::make_shared<restoreHelper>();
    auto reader = [helper, this](const base::Context& ctx, const std::string& repo_path, const std::string& hash) {
      ++fetched;
      return helper->getBlob(ctx, repo_path, hash);
    };
    dirs = std::make_shared<webdavDirLoader>(nullptr, source_id, time, ManifestEnv::CloudID(source_id), nullptr,
                                             nullptr, repo);
    auto files = std::make_shared<webdavFileLoader>(reader, ombrel::crypto::NewAESEncryptor(), e.keys, nullptr,
                                                    source_id, time, nullptr, repo);
    fsys = NewLazySnapshotFS(files, dirs, "");
  }
  std::atomic<int> fetched{0};
  std::shared_ptr<webdavDirLoader> dirs;
  std::shared_ptr<lazySnapshotFS> fsys;
};

// Every file path below dir (relative, "/"-separated), from listings only.
void walk(platform::SnapshotFS& f, const std::string& dir, std::vector<std::string>& out) {
  auto entries = f.ReadDir(base::Context::Background(), dir);
  ASSERT_TRUE(entries.ok()) << dir << ": " << entries.error().message();
  for (const auto& e : *entries) {
    std::string p = dir.empty() ? e.Name : dir + "/" + e.Name;
    if (e.IsDir) {
      walk(f, p, out);
    } else {
      out.push_back(p);
    }
  }
}

// The content through a handle, read in 64 KiB pieces.
base::Result<std::string> readInPieces(platform::SnapshotFS& f, const std::string& path) {
  auto h = f.Open(base::Context::Background(), path);
  if (!h.ok()) return h.error();
  std::string out;
  base::Bytes buf(64 * 1024);
  for (;;) {
    auto n = (*h)->Read(buf);
    if (!n.ok()) {
      if (base::Is(n.error(), platform::ErrFSEOF)) return out;
      return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(SnapshotsDoneWhen, FileSystemReadsTheTree) {
  ManifestEnv e;
  auto src = e.t.dir.path() / "src";
  const std::map<std::string, std::string> files = {
      {"empty.txt", ""},
      {"readme.md", "hello\n"},
      {"docs/a.txt", std::string(200000, 'a')},
      // Above the largest chunk, so it is stored in two or more whatever the
      // repository's chunking polynomial.
      {"docs/deep/er/big.bin", randomPattern(16 * 1024 * 1024 + 300 * 1024, 2)},
      {"docs/deep/small.bin", randomPattern(70000, 3)},
      {"photos/x.jpg", randomPattern(65536 * 3, 4)},
  };
  for (const auto& [p, c] : files) WriteBytes(src / p, c);
  fs::create_directories(src / "empty-dir");

  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    std::string repo = e.Repo(encrypted ? "enc" : "plain", encrypted);
    int64_t id = e.AddSource({repo});
    int64_t time = e.Backup(id, src.string(), repo);
    ASSERT_NE(time, 0);

    Mount m(e, id, time, repo);
    std::vector<std::string> paths;
    walk(*m.fsys, "", paths);
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> want;
    for (const auto& [p, c] : files) want.push_back(p);
    EXPECT_EQ(paths, want);
    auto emptyDir = m.fsys->Stat(e.ctx, "empty-dir");
    ASSERT_TRUE(emptyDir.ok());
    EXPECT_TRUE(emptyDir->IsDir);
    // Listing the whole tree fetched no content.
    EXPECT_EQ(m.fetched.load(), 0);

    for (const auto& [p, c] : files) {
      auto st = m.fsys->Stat(e.ctx, p);
      ASSERT_TRUE(st.ok()) << p;
      EXPECT_EQ(st->Size, static_cast<int64_t>(c.size())) << p;
      EXPECT_TRUE(st->SizeKnown) << p;
      auto got = readInPieces(*m.fsys, p);
      ASSERT_TRUE(got.ok()) << p << ": " << got.error().message();
      EXPECT_TRUE(*got == c) << p << " differs";
    }

    // One flipped byte in one stored chunk of the big file: a fresh mount
    // fails that file's read and reads every other file as before.
    auto man = m.dirs->manifest(e.ctx);
    ASSERT_TRUE(man);
    auto [big, ok] = man->FindFile("docs/deep/er/big.bin");
    ASSERT_TRUE(ok);
    ASSERT_GE(big.Chunks.size(), 2u);
    const std::string bad = big.Chunks[1].Hash;
    auto blobFile = fs::path(ombrel::simple::BlobPath(repo, bad));
    std::string stored = base::testing::ReadFileText(blobFile.string());
    ASSERT_GT(stored.size(), 100u);
    stored[stored.size() / 2] ^= 0x01;
    WriteBytes(blobFile, stored);

    Mount after(e, id, time, repo);
    for (const auto& [p, c] : files) {
      auto got = readInPieces(*after.fsys, p);
      if (p == "docs/deep/er/big.bin") {
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error().message().find("read chunk " + bad.substr(0, 8) + ": "), std::string::npos)
            << got.error().message();
      } else {
        ASSERT_TRUE(got.ok()) << p << ": " << got.error().message();
        EXPECT_TRUE(*got == c) << p << " differs";
      }
    }
    // The bytes before the damaged chunk still read; the damaged range
    // fails without serving any of it.
    auto h = after.fsys->Open(e.ctx, "docs/deep/er/big.bin");
    ASSERT_TRUE(h.ok());
    base::Bytes head(1000);
    auto n = (*h)->ReadAt(e.ctx, 0, head);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(head.begin(), head.end()), files.at("docs/deep/er/big.bin").substr(0, 1000));
    base::Bytes across(1000, 0);
    auto fail = (*h)->ReadAt(e.ctx, big.Chunks[0].Size - 10, across);
    ASSERT_FALSE(fail.ok());
  }
}

}  // namespace
}  // namespace tarnel::services
