// The layout of a whole cloud repository written and read back through the
// cloud blob store on a real backend: one suite "CloudStoreLayout/<type>"
// per backend. A test program declares a harness and registers it:
//
//   struct Harness {
//     static constexpr const char* kName = "s3";
//     // A backend of the harness's one server, under `basePath`.
//     static std::shared_ptr<cloud::Backend> Open(const std::string& basePath);
//   };
//   [[maybe_unused]] const bool kS3 = RegisterCloudStoreLayout<Harness>();
//
// Every test works under a base path of its own. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/testing/testing.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"

namespace tarnel::cloudstore::testing {

// Every object key below `prefix`, one-level listings descended through
// their folder entries.
inline std::set<std::string> KeysBelow(const base::Context& ctx, cloud::Backend& b, const std::string& prefix) {
  std::set<std::string> out;
  auto listed = b.List(ctx, prefix);
  if (!listed.ok()) return out;  // a folder that does not exist (yet)
  for (const auto& o : *listed) {
    if (!o.Key.empty() && o.Key.back() == '/') {
      if (o.Key != prefix) out.merge(KeysBelow(ctx, b, o.Key));
    } else {
      out.insert(o.Key);
    }
  }
  return out;
}

// Every object key in the folders a repository uses, whatever the depth of
// the backend's listings (WebDAV lists two levels and no folders).
inline std::set<std::string> AllKeys(const base::Context& ctx, cloud::Backend& b) {
  std::set<std::string> out;
  for (const char* folder :
       {"", "qz/", ".tarnel-backup/", ".tarnel-backup/manifests/d1/42/", ".tarnel-backup/manifests/_sources/",
        ".tarnel-backup/alive/", ".tarnel-backup/trash/d1/42/"}) {
    out.merge(KeysBelow(ctx, b, folder));
  }
  return out;
}

template <class Harness>
class CloudStoreLayoutTest : public ::testing::Test {
 public:
  void TestBody() override {
    static std::atomic<int> n{0};
    const std::string base = "layout-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    auto backend = Harness::Open(base);
    ASSERT_TRUE(backend);
    const auto ctx = base::Context::Background();
    CloudBlobStore store(backend, "");
    const std::string cid = "d1/42";
    const std::string h1 = std::string(64, 'a'), h2 = "b1" + std::string(62, 'c');

    // Blobs.
    ASSERT_TRUE(store.Put(ctx, h1, base::AsBytes("blob one")).ok());
    ASSERT_TRUE(store.Put(ctx, h2, base::AsBytes("blob two")).ok());

    // A manifest as the engine writes it locally, with its sidecar.
    auto m = ombrel::simple::NewManifest(42, cid, "docs", "/src", "d1");
    m->Timestamp = "2024-05-06T07:08:09Z";
    for (const auto& [name, h] : std::vector<std::pair<std::string, std::string>>{{"one", h1}, {"two", h2}}) {
      ombrel::simple::FileEntry e;
      e.Name = name;
      e.Size = 8;
      e.ContentHash = h;
      e.Mtime = "2024-01-02T03:04:05Z";
      m->AddFile(e);
    }
    auto local = ombrel::simple::SaveManifestWithKey((tmp_.path() / "meta").string(), *m, {});
    ASSERT_TRUE(local.ok()) << local.error().message();
    { std::ofstream(*local + ".sha256") << "sidecar\n"; }
    const int64_t t = 1714979289;
    ASSERT_TRUE(store.UploadManifestFile(ctx, cid, t, "d1", *local).ok());

    ombrel::simple::SourceRegistry reg;
    reg.CloudID = cid;
    reg.Name = "docs";
    ASSERT_TRUE(store.UploadSourceRegistry(ctx, reg).ok());
    store.UploadSourceAlive(ctx, cid, {h1, h2});
    store.UploadAliveSummary(ctx, {h1, h2});
    store.UploadAliveCache(ctx, {h1});

    // Every key lies where the layout table puts it.
    const std::string mdir = ".tarnel-backup/manifests/d1/42/";
    const std::string mkey = mdir + "1714979289_d1.json.zst";
    const std::set<std::string> want = {
        "qz/aa/" + h1 + ".qz",
        "qz/b1/" + h2 + ".qz",
        mkey,
        mkey + ".sha256",
        mdir + "1714979289_d1.alive.json.zst",
        ".tarnel-backup/manifests/_sources/d1_42.json.zst",
        ".tarnel-backup/alive/d1/42.json.zst",
        ".tarnel-backup/alive-summary.json.zst",
        ".tarnel-backup/alive-cache.json.zst",
    };
    EXPECT_EQ(AllKeys(ctx, *backend), want);
    EXPECT_EQ(base::AsString(*backend->Get(ctx, mkey)), base::testing::ReadFileText(*local));
    EXPECT_EQ(base::AsString(*backend->Get(ctx, mkey + ".sha256")), "sidecar\n");

    // Read back through the store.
    EXPECT_EQ(*store.List(ctx, ""), (std::vector<std::string>{h1, h2}));
    auto infos = store.ListWithModTime(ctx, "");
    ASSERT_TRUE(infos.ok());
    ASSERT_EQ(infos->size(), 2u);
    EXPECT_EQ((*infos)[1].Size, 8);
    EXPECT_EQ(base::AsString(*store.Get(ctx, h2)), "blob two");
    auto alive = store.ListAliveHashes(ctx, cid);
    ASSERT_TRUE(alive.ok());
    EXPECT_FALSE(alive->err);
    EXPECT_EQ(alive->hashes, (HashSet{h1, h2}));
    EXPECT_EQ(*store.ListManifestTimestamps(ctx, cid), std::vector<std::string>{"2024-05-06T07:08:09Z"});
    auto latest = store.DownloadLatestManifest(ctx, cid);
    ASSERT_TRUE(latest.ok() && *latest);
    EXPECT_EQ((*latest)->SourcePath, "/src");
    ASSERT_TRUE(store.DownloadManifest(ctx, cid, t, "d1").ok());
    EXPECT_EQ(store.ListManifests(ctx, cid)->size(), 1u);
    EXPECT_EQ(store.DownloadSourceRegistry(ctx, cid)->Name, "docs");
    auto regs = store.ListSourceRegistries(ctx);
    ASSERT_TRUE(regs.ok());
    EXPECT_EQ(regs->registries.size(), 1u);
    EXPECT_EQ(**store.GetSourceAlive(ctx, cid), (HashSet{h1, h2}));
    auto bySource = store.ListSourceAlive(ctx);
    ASSERT_TRUE(bySource.ok());
    EXPECT_FALSE(bySource->err);
    EXPECT_EQ(bySource->byCloudID, (std::map<std::string, HashSet>{{cid, {h1, h2}}}));
    EXPECT_EQ(*store.DownloadAliveSummary(ctx), (HashSet{h1, h2}));
    EXPECT_EQ(store.DownloadAliveCache(ctx)->Hashes, std::vector<std::string>{h1});

    // A trashed copy is read from the trash folder.
    const std::string tkey = ".tarnel-backup/trash/d1/42/1714979289_d1.json.zst";
    ASSERT_TRUE(backend->Put(ctx, tkey, *backend->Get(ctx, mkey)).ok());
    EXPECT_EQ(store.ListTrashManifests(ctx, cid)->size(), 1u);
    EXPECT_EQ(store.ListTrashAliveHashes(ctx, cid)->hashes, (HashSet{h1, h2}));

    // Invalidation removes the three alive files; blobs go one by one.
    store.InvalidateAliveCaches(ctx, cid);
    ASSERT_TRUE(store.Delete(ctx, h1).ok());
    ASSERT_TRUE(store.Delete(ctx, h1).ok());
    EXPECT_FALSE(*store.Exists(ctx, h1));
    EXPECT_TRUE(base::Is(store.Get(ctx, h1), ombrel::simple::ErrBlobNotFound));
    const std::set<std::string> left = AllKeys(ctx, *backend);
    for (const auto& k : {".tarnel-backup/alive/d1/42.json.zst", ".tarnel-backup/alive-summary.json.zst",
                          ".tarnel-backup/alive-cache.json.zst"}) {
      EXPECT_EQ(left.count(k), 0u) << k;
    }
    EXPECT_EQ(left.count("qz/b1/" + h2 + ".qz"), 1u);
    EXPECT_EQ(store.List(ctx, "")->size(), 1u);
    EXPECT_TRUE(store.Close().ok());
  }

 private:
  base::testing::TempDir tmp_{"cloud-layout"};
};

template <class Harness>
bool RegisterCloudStoreLayout() {
  const std::string suite = std::string("CloudStoreLayout/") + Harness::kName;
  ::testing::RegisterTest(suite.c_str(), "WritesEveryKeyOfTheLayoutAndReadsItBack", nullptr, nullptr, __FILE__,
                          __LINE__, []() -> ::testing::Test* { return new CloudStoreLayoutTest<Harness>(); });
  return true;
}

}  // namespace tarnel::cloudstore::testing
