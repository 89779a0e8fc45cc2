// Fixture of the /webdav/ tree tests: the snapshot route fixture with the
// helpers to make large files and lose their blobs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/api/testing/snapshot_routes_test_util.h"
#include "pkg/base/bytes.h"

namespace tarnel::api::testing {

class WebDAVSnapshotFixture : public SnapshotRoutesFixture {
 protected:
  // Bytes that do not compress, so that a large file spans several chunks.
  static std::string Noise(size_t n) {
    auto b = base::RandomBytes(n);
    EXPECT_TRUE(b.ok());
    return b.ok() ? std::string(b->begin(), b->end()) : std::string();
  }
  // The chunks of a file of snapshot t, as the snapshot service lists them.
  std::vector<snapshot::ChunkRef> ChunksOf(int64_t t, const std::string& dir, const std::string& name) {
    snapshot::BrowseRequest req{sourceID, repo, t, dir, 1000, 0};
    auto page = snapshots->BrowseDirectory(base::Context::Background(), req);
    EXPECT_TRUE(page.ok() && page->Entries);
    if (!page.ok() || !page->Entries) return {};
    for (const auto& e : *page->Entries) {
      if (e.Name == name && e.Chunks) return *e.Chunks;
    }
    return {};
  }
  // Removes the stored blob of a chunk from the repository.
  bool LoseBlob(const std::string& hash) {
    return std::filesystem::remove(std::filesystem::path(repo) / "qz" / hash.substr(0, 2) / (hash + ".qz"));
  }
};

}  // namespace tarnel::api::testing
