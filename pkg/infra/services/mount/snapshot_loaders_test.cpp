#include "pkg/infra/services/mount/snapshot_loaders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/sha256.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/snapshot/listing.h"
#include "pkg/domain/snapshot/testing/fake_service.h"
#include "pkg/infra/services/mount/snapshot_fs.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSource = 7;
constexpr int64_t kSeconds = 1700000000;
const std::string kCloud = "dev1/7";

ombrel::simple::FileEntry fileEntry(const std::string& path, std::vector<int64_t> chunkSizes = {}) {
  ombrel::simple::FileEntry e;
  e.Name = path;
  e.ContentHash = base::Sha256Hex(path);
  e.Mtime = "2024-01-02T03:04:05Z";
  e.Status = "new";
  for (size_t i = 0; i < chunkSizes.size(); ++i) {
    e.Chunks.push_back(ombrel::simple::ChunkRef{base::Sha256Hex(path + std::to_string(i)), chunkSizes[i]});
    e.Size += chunkSizes[i];
  }
  if (chunkSizes.empty()) e.Size = 3;
  return e;
}

snapshot::SubSnapshot sub(const std::string& repo_path) {
  snapshot::SubSnapshot s;
  s.RepoPath = repo_path;
  return s;
}

snapshot::DirectoryEntry listed(std::string name, std::string type, int64_t size = 0, std::string hash = "",
                                int64_t mtime = 0) {
  snapshot::DirectoryEntry e;
  e.Name = std::move(name);
  e.Type = std::move(type);
  e.Size = size;
  e.Hash = std::move(hash);
  e.MTime = mtime;
  return e;
}

snapshot::DirectoryPage pageOf(std::optional<std::vector<snapshot::DirectoryEntry>> entries, std::string status) {
  snapshot::DirectoryPage p;
  p.Entries = std::move(entries);
  p.Status = std::move(status);
  p.ManifestMissing = p.Status == "manifest_missing";
  return p;
}

// The snapshot service as a mount uses it: GetDetails and BrowseDirectory
// answer what the test sets and record their calls.
using MountSnapshotService = snapshot::testing::FakeService;

struct SnapshotLoadersTest : ::testing::Test {
  SnapshotLoadersTest() : repo((dir.path() / "repo").string()) {
    EXPECT_TRUE(ombrel::simple::InitRepo(repo, "dev1").ok());
  }

  // Saves a manifest of these files for the second and device; answers
  // its file path.
  std::string save(int64_t seconds, const std::string& device, const std::vector<ombrel::simple::FileEntry>& files) {
    auto m = ombrel::simple::NewManifest(kSource, kCloud, "docs", "/src", device);
    m->Timestamp = base::Time::FromUnix(seconds).FormatRFC3339();
    for (const auto& f : files) m->AddFile(f);
    auto p = ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), *m, {});
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    return p.ok() ? *p : "";
  }

  std::shared_ptr<webdavDirLoader> loader(int64_t snap_time, std::string repo_path,
                                          MountManifestReader reader = nullptr) {
    return std::make_shared<webdavDirLoader>(nullptr, kSource, snap_time, kCloud, std::move(reader), nullptr,
                                             std::move(repo_path));
  }

  static std::vector<std::string> names(const std::vector<webdavFileInfo>& l) {
    std::vector<std::string> out;
    for (const auto& e : l) out.push_back(e.IsDir ? e.Name + "/" : e.Name);
    return out;
  }

  base::Context ctx = base::Context::Background();
  base::testing::TempDir dir;
  std::string repo;
};

TEST_F(SnapshotLoadersTest, ManifestListingsKeepTheManifestOrderAndGiveChunkOffsets) {
  save(kSeconds, "dev1",
       {fileEntry("b/x.txt"), fileEntry("a/y.txt"), fileEntry("top.bin", {10, 20, 30}), fileEntry("b/c/z.txt")});
  auto l = loader(kSeconds * 1000000, repo);

  auto root = l->ListDirectory(ctx, "");
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(names(*root), (std::vector<std::string>{"b/", "a/", "top.bin"}));
  const auto& top = (*root)[2];
  EXPECT_EQ(top.Size, 60);
  EXPECT_EQ(top.ContentHash, base::Sha256Hex("top.bin"));
  EXPECT_TRUE(top.ModTime.Equal(*base::ParseRFC3339("2024-01-02T03:04:05Z")));
  ASSERT_EQ(top.Chunks.size(), 3u);
  EXPECT_EQ((std::vector<int64_t>{top.Chunks[0].Offset, top.Chunks[1].Offset, top.Chunks[2].Offset}),
            (std::vector<int64_t>{0, 10, 30}));
  EXPECT_EQ(top.Chunks[1].Size, 20);
  EXPECT_EQ(top.Chunks[1].Hash, base::Sha256Hex("top.bin1"));
  EXPECT_TRUE((*root)[0].Chunks.empty());

  auto b = l->ListDirectory(ctx, "b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(names(*b), (std::vector<std::string>{"c/", "x.txt"}));
  // The file system's spellings of a folder reach the same map key.
  auto spelled = l->ListDirectory(ctx, "/b/c/");
  ASSERT_TRUE(spelled.ok());
  EXPECT_EQ(names(*spelled), (std::vector<std::string>{"z.txt"}));
  // A folder the manifest lacks is empty, not an error.
  for (std::string missing : {"nope", "b/../a", "../../etc"}) {
    auto none = l->ListDirectory(ctx, missing);
    ASSERT_TRUE(none.ok()) << missing;
    EXPECT_TRUE(none->empty()) << missing;
  }
}

TEST_F(SnapshotLoadersTest, TheFirstManifestInNameOrderWhoseTimeMatchesIsKept) {
  // "<s>_a": unreadable; "<s>_b": the one; "<s>_c": readable too, later in
  // name order; "<s>_0": named for the second but timed another one.
  std::string a = save(kSeconds, "a", {fileEntry("from-a")});
  save(kSeconds, "b", {fileEntry("from-b")});
  save(kSeconds, "c", {fileEntry("from-c")});
  std::string other = save(kSeconds + 5, "z", {fileEntry("from-other")});
  fs::rename(other, fs::path(a).parent_path() / (std::to_string(kSeconds) + "_0.json.zst"));
  std::ofstream(a, std::ios::binary | std::ios::trunc) << "not a manifest";
  // Another second's manifest and a folder with the prefix are passed over.
  save(kSeconds + 1, "b", {fileEntry("next-second")});
  fs::create_directories(fs::path(a).parent_path() / (std::to_string(kSeconds) + "_dir.json"));

  // Matching in whole seconds: the microseconds of the snapshot time do
  // not matter.
  for (int64_t t : {kSeconds * 1000000, kSeconds * 1000000 + 654321}) {
    auto l = loader(t, repo);
    auto root = l->ListDirectory(ctx, "");
    ASSERT_TRUE(root.ok()) << root.error().message();
    EXPECT_EQ(names(*root), (std::vector<std::string>{"from-b"})) << t;
  }
}

TEST_F(SnapshotLoadersTest, WithoutAManifestListingsGoThroughTheSnapshotServiceAndTheLookIsNotRepeated) {
  // No manifest folder for the source yet, and no snapshot service.
  auto l = loader(kSeconds * 1000000, repo);
  auto first = l->ListDirectory(ctx, "");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "list directory: snapshot service not available");
  // A manifest written later is not looked for again by this mount.
  save(kSeconds, "dev1", {fileEntry("late")});
  EXPECT_FALSE(l->ListDirectory(ctx, "").ok());
  EXPECT_EQ(l->manifest(ctx), nullptr);
  // A new mount finds it.
  auto fresh = loader(kSeconds * 1000000, repo);
  auto root = fresh->ListDirectory(ctx, "");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(names(*root), (std::vector<std::string>{"late"}));
  // No repository path at all (and nothing to resolve it with).
  EXPECT_FALSE(loader(kSeconds * 1000000, "")->ListDirectory(ctx, "").ok());
}

TEST_F(SnapshotLoadersTest, CloudRepositoriesReadTheManifestThroughTheReader) {
  std::string saved = save(kSeconds, "dev1", {fileEntry("cloud/file.txt")});
  const std::string bytes = base::testing::ReadFileText(saved);
  struct row {
    std::string name;
    bool withReader;
    std::function<base::Result<base::Bytes>()> answer;
    bool listed;  // from the manifest; otherwise through the (absent) snapshot service
  };
  for (const auto& r : std::vector<row>{
           {"stored file", true, [&] { return base::Result<base::Bytes>(base::Bytes(bytes.begin(), bytes.end())); },
            true},
           {"plain json", true,
            [&] {
              auto m = ombrel::simple::LoadManifest(saved);
              auto json = ombrel::simple::MarshalManifest(**m);
              return base::Result<base::Bytes>(base::Bytes(json.begin(), json.end()));
            },
            true},
           {"reader fails", true, [] { return base::Result<base::Bytes>(base::Error("offline")); }, false},
           {"not a manifest", true,
            [] {
              return base::Result<base::Bytes>(base::Bytes{'x', 'y'});
            },
            false},
           {"no reader", false, nullptr, false},
       }) {
    std::vector<std::pair<std::string, std::string>> asked;
    MountManifestReader reader;
    if (r.withReader) {
      reader = [&](const base::Context&, const std::string& repo_path, const std::string& prefix) {
        asked.emplace_back(repo_path, prefix);
        return r.answer();
      };
    }
    auto l = loader(kSeconds * 1000000 + 5, "cloud://store/42", reader);
    auto root = l->ListDirectory(ctx, "cloud");
    EXPECT_EQ(root.ok(), r.listed) << r.name;
    if (r.listed) {
      EXPECT_EQ(names(*root), (std::vector<std::string>{"file.txt"})) << r.name;
    }
    if (r.withReader) {
      EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                           {"cloud://store/42", ".tarnel-backup/manifests/dev1/7/" + std::to_string(kSeconds) + "_"}}))
          << r.name;
    }
  }
}

TEST_F(SnapshotLoadersTest, TheRepositoryPathIsResolvedOnceFromTheFirstSubSnapshot) {
  save(kSeconds, "dev1", {fileEntry("docs/f.txt")});
  auto svc = std::make_shared<MountSnapshotService>();
  svc->details = std::vector<snapshot::SubSnapshot>{sub(repo), sub("/elsewhere")};
  const int64_t t = kSeconds * 1000000 + 17;
  auto dirs = std::make_shared<webdavDirLoader>(svc, kSource, t, kCloud, nullptr);
  std::mutex mu;
  std::set<std::string> blobRepos;
  auto files = std::make_shared<webdavFileLoader>(
      [&](const base::Context&, const std::string& repo_path, const std::string&) -> base::Result<base::Bytes> {
        std::lock_guard lk(mu);
        blobRepos.insert(repo_path);
        return base::Error("gone");
      },
      nullptr, nullptr, svc, kSource, t);
  // Many first requests at once: one resolution each loader, and every
  // request sees the manifest of the resolved repository.
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      auto l = dirs->ListDirectory(ctx, "docs");
      if (!l.ok() || l->size() != 1 || (*l)[0].Name != "f.txt") ++bad;
      webdavFileInfo e;
      e.Name = "f.txt";
      e.Size = 3;
      e.ContentHash = base::Sha256Hex("x");
      if (files->LoadChunk(ctx, e, 0, {0, 3, e.ContentHash}).ok()) ++bad;
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(svc->detailCalls, 2);
  EXPECT_EQ(svc->lastDetailsSource, kSource);
  EXPECT_EQ(svc->lastDetailsTime, t);
  EXPECT_EQ(blobRepos, (std::set<std::string>{repo}));
  EXPECT_TRUE(svc->browsed.empty());

  // Details that fail leave the path empty for good: listings go through
  // the service with no repository, blobs are asked for with none.
  svc->details = base::Error("database is locked");
  svc->detailCalls = 0;
  blobRepos.clear();
  auto noPath = std::make_shared<webdavDirLoader>(svc, kSource, t, kCloud, nullptr);
  auto noPathFiles = std::make_shared<webdavFileLoader>(nullptr, nullptr, nullptr, svc, kSource, t);
  ASSERT_TRUE(noPath->ListDirectory(ctx, "docs").ok());
  ASSERT_TRUE(noPath->ListDirectory(ctx, "docs").ok());
  EXPECT_EQ(noPathFiles->repoPath(ctx), "");
  EXPECT_EQ(noPathFiles->repoPath(ctx), "");
  EXPECT_EQ(svc->detailCalls, 2);
  EXPECT_EQ(svc->lastDetailsSource, kSource);
  ASSERT_EQ(svc->browsed.size(), 2u);
  EXPECT_EQ(svc->browsed[0].RepoPath, "");
}

TEST_F(SnapshotLoadersTest, ListingsThroughTheSnapshotService) {
  auto svc = std::make_shared<MountSnapshotService>();
  svc->details = std::vector<snapshot::SubSnapshot>{sub(repo)};  // no manifest there
  auto dir = listed("sub", "dir");
  auto file = listed("f.bin", "file", 30, base::Sha256Hex("f"), 1700000000123456);
  file.Chunks = std::vector<snapshot::ChunkRef>{{0, 10, base::Sha256Hex("c0")}, {10, 20, base::Sha256Hex("c1")}};
  auto untimed = listed("old.txt", "file", 1, base::Sha256Hex("o"));
  svc->page = pageOf(std::vector<snapshot::DirectoryEntry>{dir, file, untimed}, "ok");
  const int64_t t = kSeconds * 1000000;

  auto l = std::make_shared<webdavDirLoader>(svc, kSource, t, kCloud, nullptr);
  auto got = l->ListDirectory(ctx, "docs/2024");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE((*got)[0].IsDir);
  EXPECT_EQ((*got)[0].Name, "sub");
  EXPECT_FALSE((*got)[1].IsDir);
  EXPECT_EQ((*got)[1].Size, 30);
  EXPECT_EQ((*got)[1].ContentHash, base::Sha256Hex("f"));
  EXPECT_EQ((*got)[1].ModTime.UnixMicro(), 1700000000123456);
  EXPECT_EQ((*got)[1].Chunks, *file.Chunks);
  // A time of 0 is the epoch itself, not "not recorded".
  EXPECT_EQ((*got)[2].ModTime.UnixMicro(), 0);
  EXPECT_FALSE((*got)[2].ModTime.IsZero());
  ASSERT_EQ(svc->browsed.size(), 1u);
  const auto& req = svc->browsed[0];
  EXPECT_EQ(req.SourceID, kSource);
  EXPECT_EQ(req.RepoPath, repo);
  EXPECT_EQ(req.SnapshotTime, t);
  EXPECT_EQ(req.DirPath, "/docs/2024");
  EXPECT_EQ(req.Limit, 10000);
  EXPECT_EQ(req.Offset, 0);
  EXPECT_TRUE(req.ReadFromListing);

  // A page of a shared listing, its entries not copied into it: the same
  // entries, and the pieces stay readable after every other holder let go.
  {
    auto listing =
        std::make_shared<const snapshot::SharedListing>(std::vector<snapshot::DirectoryEntry>{dir, file, untimed});
    auto sharedPage = [&](size_t from, size_t to) {
      snapshot::DirectoryPage p = pageOf(std::nullopt, "ok");
      p.Total = 3;
      p.Listing = listing;
      p.ListingFrom = from;
      p.ListingTo = to;
      return p;
    };
    for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{{0, 3}, {1, 2}, {3, 3}}) {
      svc->page = sharedPage(from, to);
      auto again = l->ListDirectory(ctx, "docs/2024");
      ASSERT_TRUE(again.ok());
      ASSERT_EQ(again->size(), to - from);
      for (size_t i = from; i < to; ++i) EXPECT_EQ((*again)[i - from], (*got)[i]) << i;
    }
    svc->page = sharedPage(1, 2);
    auto kept = l->ListDirectory(ctx, "docs/2024");
    svc->page = pageOf({}, "ok");
    listing.reset();
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].Chunks, *file.Chunks);
  }

  // The tops of an unscoped and of a scoped mount.
  for (const auto& [scope, want] : std::vector<std::pair<std::string, std::string>>{{"", "/"}, {"docs", "/docs"}}) {
    svc->browsed.clear();
    auto mount = NewLazySnapshotFS(nullptr, std::make_shared<webdavDirLoader>(svc, kSource, t, kCloud, nullptr), scope);
    ASSERT_TRUE(mount->ReadDir(ctx, "/").ok());
    ASSERT_EQ(svc->browsed.size(), 1u) << scope;
    EXPECT_EQ(svc->browsed[0].DirPath, want) << scope;
    EXPECT_TRUE(svc->browsed[0].ExactSnapshot) << "contents are read from the entries: the snapshot's own manifest";
  }

  // A missing manifest, or a page of another snapshot's tree, is an error
  // naming it, never a folder of this snapshot; a failure is the listing's
  // error.
  svc->page = pageOf(std::vector<snapshot::DirectoryEntry>{}, "manifest_missing");
  auto empty = std::make_shared<webdavDirLoader>(svc, kSource, t, kCloud, nullptr)->ListDirectory(ctx, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().message().find("no manifest found"), std::string::npos) << empty.error().message();
  {
    auto other = pageOf(std::vector<snapshot::DirectoryEntry>{}, "ok");
    other.ShownSnapshotTime = t - 1;
    svc->page = other;
  }
  auto borrowed = std::make_shared<webdavDirLoader>(svc, kSource, t, kCloud, nullptr)->ListDirectory(ctx, "");
  ASSERT_FALSE(borrowed.ok());
  EXPECT_NE(borrowed.error().message().find("shows snapshot"), std::string::npos) << borrowed.error().message();
  svc->page = base::Error("query snapshot targets: disk I/O error");
  auto failed = std::make_shared<webdavDirLoader>(svc, kSource, t, kCloud, nullptr)->ListDirectory(ctx, "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "query snapshot targets: disk I/O error");
}

// A loader told to list through the snapshot service does so even where
// the snapshot's manifest could be read whole, and a folder of more than
// one page is listed whole, in the service's order; a page that says more
// follow but brings nothing ends the listing.
TEST_F(SnapshotLoadersTest, ListingsThroughTheServiceAreWholeAndLeaveTheManifestUnread) {
  save(kSeconds, "dev1", {fileEntry("big/from-manifest")});
  auto svc = std::make_shared<MountSnapshotService>();
  svc->details = std::vector<snapshot::SubSnapshot>{sub(repo)};
  std::vector<std::string> want;
  char name[32];
  for (int i = 0; i < 20005; ++i) {
    std::snprintf(name, sizeof name, "f%05d", i);
    svc->listings["/big"].push_back(listed(name, "file", 1, base::Sha256Hex(name)));
    want.push_back(name);
  }
  const int64_t t = kSeconds * 1000000;

  auto through = std::make_shared<webdavDirLoader>(svc, kSource, t, kCloud, nullptr);
  through->ListThroughService();
  auto got = through->ListDirectory(ctx, "big");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(names(*got), want);
  std::vector<int64_t> offsets;
  for (const auto& r : svc->browsed) offsets.push_back(r.Offset);
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 10000, 20000}));
  for (const auto& r : svc->browsed) EXPECT_TRUE(r.ExactSnapshot);
  // A walk of the tree (an archive's, with the files' modes) still reads
  // the manifest after the listings resolved the repository.
  auto m = through->manifest(ctx);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Stats.FileCount, 1);

  // Without the setting the same loader reads the manifest.
  auto whole = std::make_shared<webdavDirLoader>(svc, kSource, t, kCloud, nullptr);
  auto fromManifest = whole->ListDirectory(ctx, "big");
  ASSERT_TRUE(fromManifest.ok()) << fromManifest.error().message();
  EXPECT_EQ(names(*fromManifest), (std::vector<std::string>{"from-manifest"}));

  snapshot::DirectoryPage endless = pageOf(std::vector<snapshot::DirectoryEntry>{}, "ok");
  endless.HasMore = true;
  svc->page = endless;
  svc->browsed.clear();
  auto hollow = std::make_shared<webdavDirLoader>(svc, kSource, t, kCloud, nullptr);
  hollow->ListThroughService();
  auto none = hollow->ListDirectory(ctx, "big");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(svc->browsed.size(), 1u);
}

TEST(SnapshotLoaderPieces, ContentPiecesOfAnEntry) {
  auto entry = [](int64_t size, std::string hash, std::vector<int64_t> chunks) {
    webdavFileInfo e;
    e.Name = "f";
    e.Size = size;
    e.ContentHash = std::move(hash);
    std::vector<snapshot::ChunkRef> list;
    for (auto s : chunks) list.push_back(snapshot::ChunkRef{999, s, "h" + std::to_string(s)});
    e.Chunks = std::move(list);
    return e;
  };
  using pieces = std::vector<snapshot::ChunkRef>;
  struct row {
    std::string name;
    webdavFileInfo e;
    std::optional<pieces> want;  // nullopt: an error
  };
  for (const auto& r : std::vector<row>{
           // Chunk offsets come from the sizes, not from the listing.
           {"chunks", entry(60, "whole", {10, 20, 30}), pieces{{0, 10, "h10"}, {10, 20, "h20"}, {30, 30, "h30"}}},
           {"chunks without content hash", entry(3, "", {3}), pieces{{0, 3, "h3"}}},
           {"one blob", entry(5, "whole", {}), pieces{{0, 5, "whole"}}},
           {"one blob of unknown size", entry(-1, "whole", {}), pieces{{0, -1, "whole"}}},
           {"nothing stored", entry(0, "", {}), pieces{}},
           {"nothing stored, negative size", entry(-4, "", {}), pieces{}},
           {"size without content", entry(12, "", {}), std::nullopt},
           {"negative chunk", entry(5, "whole", {5, -1}), std::nullopt},
           {"overflowing chunks", entry(5, "whole", {INT64_MAX, 2}), std::nullopt},
       }) {
    auto got = webdavFileLoader::contentPieces(r.e);
    ASSERT_EQ(got.ok(), r.want.has_value()) << r.name;
    if (r.want) {
      EXPECT_EQ(*got, *r.want) << r.name;
    }
  }
  EXPECT_EQ(mountShortHash("0123456789abcdef"), "01234567");
  EXPECT_EQ(mountShortHash("abc"), "abc");
}

}  // namespace
}  // namespace tarnel::services
