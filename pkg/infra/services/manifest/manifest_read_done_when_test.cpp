// The manifest reader end to end over repositories the engine wrote.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/manifest/testing/manifest_read_fixture.h"

namespace tarnel::services {
namespace {

using testing::ManifestEnv;
using testing::WriteBytes;
namespace fs = std::filesystem;

// Backs up small source trees with the engine, or places manifests by hand, and reads them back
// through the service. The round trip browses each folder page by page and compares the files'
// bytes, for a plain and an encrypted repository. The other tests damage one stored blob, and
// check which manifest answers for a given time when a local and a remote repository differ. File
// contents come from a generator that gives the same bytes for the same seed, so an expected value
// can be made again instead of kept.
std::string patterned(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A source tree: path relative to the root -> content.
std::map<std::string, std::string> writeTree(const fs::path& root) {
  // The contents cover different ways of storing: empty, compressible, noise-like and, at 8389842
  // bytes, more than two pieces of 4194304. frame.zst opens with the zstd magic number but holds
  // no valid frame, so a reader that judged by the first bytes would fail on it.
  std::map<std::string, std::string> files = {
      {"empty.txt", ""},
      {"readme.md", "hello\n"},
      {"docs/a.txt", std::string(200000, 'a')},  // compresses
      {"docs/Upper.bin", patterned(5000, 1)},
      {"docs/deep/er/big.bin", patterned(4194304 * 2 + 1234, 2)},  // chunked
      {"docs/deep/frame.zst", "\x28\xb5\x2f\xfd" + patterned(3000, 3)},
      {"photos/x.jpg", patterned(70000, 4)},
  };
  for (const auto& [p, c] : files) WriteBytes(root / p, c);
  // Not part of the returned map, which holds files only; the test checks this folder separately.
  fs::create_directories(root / "empty-dir");
  return files;
}

// Every file reachable by browsing, read with ReadFileContent.
std::map<std::string, std::string> browseAndReadAll(ManifestEnv& e, int64_t source_id, int64_t time,
                                                    const std::string& repo) {
  std::map<std::string, std::string> got;
  // A std::function so that the lambda can call itself. It returns void, as the ASSERT macros
  // require; a failed one leaves only the current folder, and the map comes back incomplete.
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    // Pages of two make even small folders span several requests. The step must equal the limit of
    // 2 in the request: three entries are read at offsets 0 and 2.
    for (int64_t offset = 0;; offset += 2) {
      snapshot::BrowseRequest req{source_id, repo, time, dir, 2, offset};
      auto page = e.svc->BrowseFromManifest(e.ctx, req);
      ASSERT_TRUE(page.ok()) << page.error().message();
      ASSERT_EQ(page->Status, "ok");
      for (const auto& entry : *page->Entries) {
        if (entry.Type == "dir") {
          walk(entry.Path);
        } else {
          auto content = e.svc->ReadFileContent(e.ctx, source_id, repo, time, entry.Path);
          ASSERT_TRUE(content.ok()) << entry.Path << ": " << content.error().message();
          got[entry.Path] = std::string(content->begin(), content->end());
        }
      }
      if (!page->HasMore) break;
    }
  };
  walk("/");
  return got;
}

TEST(ManifestReadDoneWhen, EngineTreesReadBack) {
  ManifestEnv e;
  auto src = e.t.dir.path() / "src";
  auto files = writeTree(src);
  // Each pass uses its own repository and source, so the encrypted one can't be answered from the
  // plain one's data.
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    std::string repo = e.Repo(encrypted ? "enc" : "plain", encrypted);
    int64_t id = e.AddSource({repo});
    int64_t time = e.Backup(id, src.string(), repo);
    ASSERT_NE(time, 0);
    auto got = browseAndReadAll(e, id, time, repo);
    // Equal counts together with the lookup of each expected path below show that browsing lists
    // neither more nor fewer files.
    EXPECT_EQ(got.size(), files.size());
    for (const auto& [p, c] : files) {
      ASSERT_TRUE(got.count(p)) << p;
      // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not megabytes of
      // content.
      EXPECT_TRUE(got[p] == c) << p << ": " << got[p].size() << " bytes, want " << c.size();
    }
    // The empty folder is listed and empty.
    auto empty = e.svc->BrowseFromManifest(e.ctx, {id, repo, time, "empty-dir", 0, 0});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->Entries->empty());
  }
}

TEST(ManifestReadDoneWhen, FlippedByteFailsOnlyThatFile) {
  ManifestEnv e;
  auto src = e.t.dir.path() / "src";
  WriteBytes(src / "one.bin", patterned(3000, 1));
  WriteBytes(src / "two.bin", patterned(3000, 2));
  WriteBytes(src / "three.txt", std::string(100000, 't'));
  std::string repo = e.Repo("repo");
  int64_t id = e.AddSource({repo});
  int64_t time = e.Backup(id, src.string(), repo);
  // The entry's content hash leads to the blob file on disk that is damaged next.
  auto entry = e.svc->GetFileEntry(e.ctx, id, repo, time, "two.bin");
  ASSERT_TRUE(entry.ok() && entry->has_value());
  const std::string hash = (*entry)->ContentHash;
  std::string blob = ombrel::simple::BlobPath(repo, hash);
  std::string bytes = base::testing::ReadFileText(blob);
  // Guards the index below, which needs at least one byte.
  ASSERT_FALSE(bytes.empty());
  // Flips a single bit in the middle, so the length stays the same and only the content differs.
  bytes[bytes.size() / 2] ^= 0x20;
  WriteBytes(blob, bytes);

  auto bad = e.svc->ReadFileContent(e.ctx, id, repo, time, "two.bin");
  ASSERT_FALSE(bad.ok());
  // The message names the blob by the first eight characters of its hash.
  EXPECT_EQ(bad.error().message(), "blob " + hash.substr(0, 8) + " is corrupt: content does not match its hash");
  // The files next to the damaged one must still read in full, one of them noise-like and one
  // compressible.
  auto one = e.svc->ReadFileContent(e.ctx, id, repo, time, "one.bin");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(std::string(one->begin(), one->end()), patterned(3000, 1));
  auto three = e.svc->ReadFileContent(e.ctx, id, repo, time, "three.txt");
  ASSERT_TRUE(three.ok()) << three.error().message();
  EXPECT_EQ(three->size(), 100000u);
}

TEST(ManifestReadDoneWhen, RemoteExactBeatsOlderLocalCopy) {
  ManifestEnv e;
  repository::CloudBackend b;
  b.Type = "s3";
  b.Name = "bk";
  b.Config.Type = "s3";
  b.Config.Name = "bk";
  ASSERT_TRUE(e.clouds->Create(e.ctx, &b).ok());
  const std::string cloud = "cloud://" + std::to_string(b.ID) + "/base";
  std::string local = e.Repo("local");
  int64_t id = e.AddSource({local, cloud});
  const std::string meta = ombrel::simple::MetaDir(local);
  // The local repository has only second 1000. If it answered for the remote snapshot, old.txt
  // would be found below.
  ManifestEnv::SaveManifest(meta, id, 1000, {{"old.txt", "old"}});

  // The remote repository holds the snapshot of second 2000; its alive
  // index is listed before it.
  auto remoteMeta = (e.t.dir.path() / "remote-meta").string();
  std::string file = ManifestEnv::SaveManifest(remoteMeta, id, 2000, {{"new.txt", "new"}});
  auto backend = e.factory->BackendFor("bk", "base");
  const std::string folder = ".tarnel-backup/manifests/" + ManifestEnv::CloudID(id) + "/";
  // Content that doesn't decode: picking this name for second 2000 would make the lookups fail.
  backend->SetObject(folder + "2000_dev1.alive.json.zst", "not a manifest");
  backend->SetObject(folder + "2000_dev1.json.zst", base::testing::ReadFileText(file));

  // Snapshot times are microseconds, so 2000 * 1000000 matches the manifest named 2000.
  auto exact = e.svc->GetFileEntry(e.ctx, id, cloud, 2000 * 1000000LL, "new.txt");
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_TRUE(exact->has_value());
  auto notOld = e.svc->GetFileEntry(e.ctx, id, cloud, 2000 * 1000000LL, "old.txt");
  // Success without a value means that the manifest was read and lacks the file, unlike the error
  // expected for second 3000 at the end.
  ASSERT_TRUE(notOld.ok());
  EXPECT_FALSE(notOld->has_value());

  // The snapshot of second 4000 reached the cloud under the second its
  // upload there recorded (4001): found by the target's manifest path, not
  // by the snapshot's own second.
  std::string own = ManifestEnv::SaveManifest(remoteMeta, id, 4001, {{"own.txt", "own"}});
  backend->SetObject(folder + "4001_dev1.json.zst", base::testing::ReadFileText(own));
  snapshot::SnapshotTarget tg;
  tg.SourceID = id;
  tg.RepoPath = cloud;
  // The snapshot keeps second 4000 while the path below names 4001, so only this target record
  // connects the two.
  tg.SnapshotTime = 4000 * 1000000LL;
  tg.Status = "complete";
  tg.ManifestPath = folder + "4001_dev1.json.zst";
  ASSERT_TRUE(e.snaps->CreateTarget(e.ctx, tg).ok());
  auto byOwn = e.svc->GetFileEntry(e.ctx, id, cloud, 4000 * 1000000LL, "own.txt");
  ASSERT_TRUE(byOwn.ok()) << byOwn.error().message();
  EXPECT_TRUE(byOwn->has_value());

  // Second 3000 exists nowhere: an older manifest never answers for it.
  auto older = e.svc->GetFileEntry(e.ctx, id, cloud, 3000 * 1000000LL, "old.txt");
  // Must be an error and not an empty result, or a missing snapshot would look like one without
  // the file.
  ASSERT_FALSE(older.ok());
  EXPECT_NE(older.error().message().find("is missing from " + cloud), std::string::npos) << older.error().message();
}

}  // namespace
}  // namespace tarnel::services
