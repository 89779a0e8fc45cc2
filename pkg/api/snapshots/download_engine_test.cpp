// The download routes over snapshots the engine wrote: the route table over
// the real snapshot service and the snapshot file system of the server's
// own wiring, with pieces lost or swapped in the repository to show that
// every piece is checked and a failure never passes for a whole file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/api/testing/snapshot_routes_test_util.h"
#include "pkg/api/zipstream/testing/zip_test_util.h"
#include "pkg/base/strings.h"
#include "pkg/infra/services/source/source_service.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;

// Bytes that do not compress, so that the engine cuts them into several
// pieces of its own.
std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

class DownloadEngineTest : public testing::SnapshotRoutesFixture {
 protected:
  void Extend() override {
    SnapshotRoutesFixture::Extend();
    AddContentServices();
  }

  // The piece hashes of a file in the repository's only manifest(s).
  std::vector<std::string> PiecesOf(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(ombrel::simple::MetaDir(repo))) {
      if (!e.is_regular_file() || !ombrel::simple::isManifestFile(e.path().filename().string())) continue;
      auto m = ombrel::simple::LoadManifest(e.path().string());
      if (!m.ok()) continue;
      const auto& files = (*m)->BuildFileMap();
      if (auto it = files.find(name); it != files.end()) {
        out.clear();
        for (const auto& c : it->second.Chunks) out.push_back(c.Hash);
      }
    }
    return out;
  }
  // The stored blob of a piece.
  fs::path BlobFile(const std::string& hash) {
    for (const auto& e : fs::recursive_directory_iterator(repo)) {
      if (e.is_regular_file() && e.path().filename() == hash + ".qz") return e.path();
    }
    return {};
  }
  std::string File(int64_t t, const std::string& path) {
    return "/api/v1/history/download-file?source_id=" + std::to_string(sourceID) +
           "&snapshot=" + std::to_string(t / 1000) + "&path=" + path;
  }
};

TEST_F(DownloadEngineTest, DownloadFileAndZipCarryTheEngineSnapshotByteForByte) {
  const std::string big = Noise(20u << 20, 7);
  Put("data/big.bin", big);
  Put("data/small.txt", "small\n");
  Put("top.txt", "top\n");
  const int64_t t = Backup();
  ASSERT_GT(t, 0);
  ASSERT_GE(PiecesOf("data/big.bin").size(), 2u) << "the file spans several pieces";

  auto a = Get(File(t, "data/big.bin"));
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 200);
  EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(a.body.size(), big.size());
  EXPECT_TRUE(a.body == big) << "the streamed bytes differ from the file";

  auto z = Get("/api/v1/history/download-zip?source_id=" + std::to_string(sourceID) +
               "&snapshot=" + std::to_string(t / 1000) + "&path=data");
  ASSERT_EQ(z.status, 200) << z.body.substr(0, 200);
  const std::string zip = (env.t.dir.path() / "data.zip").string();
  std::ofstream(zip, std::ios::binary) << z.body;
  auto test = zipstream::testing::RunShell("unzip -tqq '" + zip + "'");
  EXPECT_EQ(test.status, 0) << test.out;
  auto names = zipstream::testing::Names(zip);
  std::string inner;
  for (const auto& n : names) {
    if (n.ends_with("big.bin")) inner = n;
  }
  ASSERT_FALSE(inner.empty()) << base::JoinList(names);
  EXPECT_TRUE(zipstream::testing::RunShell("unzip -p '" + zip + "' '" + inner + "'").out == big);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("top.txt"); }), 0)
      << "only the folder asked for";
  fs::remove(zip);
}

// What the repository loses, and how the answer must show it.
struct Damage {
  const char* name;
  size_t piece;  // which piece of the file
  bool swap;     // replaced by another piece's valid blob, else removed
  bool beforeHeaders;
};

TEST_F(DownloadEngineTest, ADamagedPieceNeverPassesForTheWholeFile) {
  const std::string big = Noise(20u << 20, 11);
  Put("big.bin", big);
  Put("keep.txt", "kept\n");
  // A folder's entry opens every archive, so the damage is met after the
  // archive has begun.
  Put("sub/also.txt", "also\n");
  const int64_t t = Backup();
  ASSERT_GT(t, 0);
  const auto pieces = PiecesOf("big.bin");
  ASSERT_GE(pieces.size(), 2u);
  const size_t last = pieces.size() - 1;
  const Damage table[] = {
      {"first piece lost", 0, false, true},
      {"last piece lost", last, false, false},
      {"last piece holds another piece's blob", last, true, false},
  };
  const fs::path keep = env.t.dir.path() / "kept.qz";
  for (const auto& d : table) {
    SCOPED_TRACE(d.name);
    const fs::path blob = BlobFile(pieces[d.piece]);
    ASSERT_FALSE(blob.empty());
    fs::copy_file(blob, keep, fs::copy_options::overwrite_existing);
    if (d.swap) {
      const fs::path other = BlobFile(pieces[d.piece == 0 ? 1 : 0]);
      fs::copy_file(other, blob, fs::copy_options::overwrite_existing);
    } else {
      fs::remove(blob);
    }
    auto a = Get(File(t, "big.bin"));
    if (d.beforeHeaders) {
      EXPECT_EQ(a.status, 422) << "nothing was sent yet: an error answer naming the damage";
      EXPECT_EQ(ErrorCode(a), "snapshot_damaged");
    } else {
      // The headers promised the whole size; the body stops short of it,
      // which makes the server close the connection.
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(big.size()));
      EXPECT_LT(a.body.size(), big.size());
      EXPECT_TRUE(big.compare(0, a.body.size(), a.body) == 0) << "what was sent is the file's start";
    }
    // An archive ends at the damaged file, without a central directory:
    // no tool takes it for the whole snapshot.
    auto z = Get("/api/v1/history/download-zip?source_id=" + std::to_string(sourceID) +
                 "&snapshot=" + std::to_string(t / 1000));
    EXPECT_EQ(z.status, 200);
    EXPECT_EQ(z.body.find(std::string("PK\x05\x06", 4)), std::string::npos);
    const std::string zip = (env.t.dir.path() / "damaged.zip").string();
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << z.body;
    auto test = zipstream::testing::RunShell("unzip -tqq '" + zip + "' 2>&1");
    EXPECT_NE(test.status, 0) << test.out;
    fs::remove(zip);
    fs::copy_file(keep, blob, fs::copy_options::overwrite_existing);
  }
  // Repaired, the file comes whole again.
  auto a = Get(File(t, "big.bin"));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == big);
}

}  // namespace
}  // namespace tarnel::api
