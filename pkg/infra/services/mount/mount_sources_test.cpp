// What a mount's loaders get from the server's stores: the cloud manifest
// read through the shared backend table, and the source's cloud id only when
// it is well formed.
#include <gtest/gtest.h>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/mount/mount_service.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services {
namespace {

using base::testing::bg;

// Checks what firstObjectUnder and mountCloudID hand to a mount. The first test fills a fake
// backend, points the helper's openBackend hook at it and asks for the first object under a
// prefix; the backend opened on the way stays registered under the caller's key until
// closeCloudResources gets that key. The second stores sources in a test database and compares the
// ids. Failure is part of both contracts: an error with an exact message for objects, an empty
// string for ids.
TEST(MountSources, CloudManifestIsTheFirstObjectUnderThePrefix) {
  auto backend = std::make_shared<cloud::testing::FakeBackend>();
  restoreHelper blobs;
  int opens = 0;
  blobs.openBackend = [&](const base::Context&,
                          const std::string& path) -> base::Result<std::shared_ptr<cloud::Backend>> {
    ++opens;
    if (path != "cloud://1/f") return base::Error("no such cloud repository");
    return std::shared_ptr<cloud::Backend>(backend);
  };
  backend->SetObject("meta/m/dev1/5/1700000000_b.json", "second");
  // Stored after "_b" but sorting before it, so the answer "first" shows that name order decides,
  // not insertion order.
  backend->SetObject("meta/m/dev1/5/1700000000_a.json", "first");
  backend->SetObject("meta/m/dev1/5/1700000001_0.json", "other second");
  // Has the same digits but lacks the prefix's final "_", so it must not match.
  backend->SetObject("meta/m/dev1/5/1700000000", "shorter than the prefix");

  const std::string prefix = "meta/m/dev1/5/1700000000_";
  auto got = firstObjectUnder(blobs, bg, "1:2:", "cloud://1/f", prefix);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::string(got->begin(), got->end()), "first");
  // The mount holds the backend until its resources are released.
  EXPECT_EQ(blobs.openCloudBackends(), 1u);
  blobs.closeCloudResources("1:2:");
  EXPECT_EQ(blobs.openCloudBackends(), 0u);

  // A one-level listing's folder entry is not a manifest.
  backend->oneLevelListing = true;
  // "0" sorts before "a", so a folder entry taken for an object would come ahead of "first".
  backend->SetObject("meta/m/dev1/5/1700000000_0/x", "inside a folder");
  got = firstObjectUnder(blobs, bg, "k", "cloud://1/f", prefix);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::string(got->begin(), got->end()), "first");
  backend->oneLevelListing = false;

  struct tc {
    const char* name;
    std::string repo, prefix, fail, want;
  };
  for (const tc& c : {tc{"nothing under the prefix", "cloud://1/f", "meta/m/dev1/5/1699_", "",
                         "no manifest under meta/m/dev1/5/1699_"},
                      tc{"listing fails", "cloud://1/f", prefix, "list", "list " + prefix + ": down"},
                      tc{"backend does not open", "cloud://9/f", prefix, "", "no such cloud repository"}}) {
    SCOPED_TRACE(c.name);
    // A failure set by one case would otherwise carry over into the next.
    backend->ClearFailures();
    if (!c.fail.empty()) backend->Fail(c.fail, "", "down");
    auto r = firstObjectUnder(blobs, bg, "k", c.repo, c.prefix);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  blobs.closeCloudResources("k");
}

TEST(MountSources, OnlyWellFormedCloudIDsReachTheLoaders) {
  testing::TestDB t;
  auto sources = sqlite::NewSourceRepo(t.db);
  auto add = [&](const std::string& device, const std::string& cloud_id) {
    source::Source s;
    s.DeviceID = device;
    s.Name = "docs";
    s.Path = "/src/" + device + cloud_id;
    s.Enabled = true;
    EXPECT_TRUE(sources->Create(bg, &s).ok());
    // With an empty id nothing is stored, which leads to the id built from the device and the
    // source's number.
    if (!cloud_id.empty()) EXPECT_TRUE(sources->UpdateCloudID(bg, s.ID, cloud_id).ok());
    return s.ID;
  };
  struct tc {
    const char* name;
    int64_t id;
    std::string want;  // "" means refused
  };
  const int64_t stored = add("dev1", "laptop/7");
  const int64_t derived = add("dev2", "");
  // A refused id expects "", not a repaired form: "../../etc" is not reduced to "etc".
  for (const tc& c : {
           tc{"stored id", stored, "laptop/7"},
           tc{"device and source id", derived, "dev2/" + std::to_string(derived)},
           tc{"escapes the manifest folder", add("dev3", "../../etc"), ""},
           tc{"absolute", add("dev4", "/etc/x"), ""},
           tc{"three segments", add("dev5", "a/b/c"), ""},
           tc{"one segment", add("dev6", "alone"), ""},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mountCloudID(sources.get(), bg, c.id), c.want);
  }
  // Without a repository even a source with a good stored id gets "".
  EXPECT_EQ(mountCloudID(nullptr, bg, stored), "");
}

}  // namespace
}  // namespace tarnel::services
