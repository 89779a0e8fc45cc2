// A 1.5 GiB download-file through a snapshot file system of generated
// pieces, counted and checksummed by a discarding writer (nothing is kept
// in memory or on disk). Slow: runs only with TARNEL_SLOW_TESTS=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <span>

#include "pkg/api/snapshots/download_endpoints.h"
#include "pkg/api/testing/server_test_util.h"
#include "pkg/api/zipstream/zipstream.h"
#include "pkg/app/test_fakes.h"
#include "pkg/domain/snapshot/testing/fake_service.h"
#include "pkg/domain/source/fake_source_repo.h"
#include "pkg/platform/snapshot_fs.h"

namespace tarnel::api {
namespace {

// The handler is called directly with an in-process request and a writer of the test's own, so no
// server or socket takes part. File bytes are a pure function of their offset, which lets the fake
// file system make any range on demand and lets the test work out the expected CRC by itself
// first. The handler opens the file through the injected openFS, and the writer folds each write
// into a running CRC and a byte count. The trailing 4099 bytes keep the size off any round block
// boundary, so a short last piece is covered too.
constexpr int64_t kSize = (int64_t{3} << 29) + 4099;  // 1.5 GiB and a bit

// Byte i of the file.
uint8_t byteAt(int64_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 13)); }

class GeneratedFile : public platform::SnapshotFile {
 public:
  platform::SnapshotFileInfo Stat() const override {
    platform::SnapshotFileInfo i;
    i.Name = "big.bin";
    i.Size = kSize;
    return i;
  }
  // Holds no position, so reads may come in any order or size. An offset at or past the end gives
  // 0 bytes, and a read across the end is cut: 64 bytes asked for at kSize - 10 return 10.
  base::Result<size_t> ReadAt(const base::Context&, int64_t off, std::span<uint8_t> buf) override {
    if (off >= kSize) return size_t{0};
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), kSize - off));
    for (size_t k = 0; k < n; ++k) buf[k] = byteAt(off + static_cast<int64_t>(k));
    return n;
  }
  // Sequential reads and seeks fail on purpose: content is to be had through ReadAt alone, and a
  // download that used these would not pass.
  base::Result<size_t> Read(std::span<uint8_t>) override { return platform::ErrFSInvalid; }
  base::Result<int64_t> Seek(int64_t, int) override { return platform::ErrFSInvalid; }
  base::Result<std::vector<platform::SnapshotFileInfo>> Readdir(int) override { return platform::ErrFSInvalid; }
  base::Result<size_t> Write(std::span<const uint8_t>) override { return platform::ErrFSPermission; }
  base::Status Close() override { return base::OkStatus(); }
};

class GeneratedFS : public platform::SnapshotFS {
 public:
  base::Result<platform::SnapshotFileInfo> Stat(const base::Context&, std::string_view) override {
    return GeneratedFile().Stat();
  }
  base::Result<std::vector<platform::SnapshotFileInfo>> ReadDir(const base::Context&, std::string_view) override {
    return platform::ErrFSInvalid;
  }
  // Only this one name opens, whereas Stat above answers the same for every path.
  base::Result<std::shared_ptr<platform::SnapshotFile>> Open(const base::Context&, std::string_view p) override {
    if (p != "big.bin") return platform::ErrFSNotExist;
    return std::shared_ptr<platform::SnapshotFile>(std::make_shared<GeneratedFile>());
  }
  base::Status Mkdir(const base::Context&, std::string_view) override { return platform::ErrFSPermission; }
  base::Status RemoveAll(const base::Context&, std::string_view) override { return platform::ErrFSPermission; }
  base::Status Rename(const base::Context&, std::string_view, std::string_view) override {
    return platform::ErrFSPermission;
  }
};

// Counts and checksums the body, keeps nothing.
class DiscardingWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  // The first status wins, as in a real response, so a later error status cannot hide that the
  // answer had already begun.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Result<size_t> Write(std::string_view d) override {
    if (status == 0) status = 200;
    // Continues from the previous CRC, so the result does not depend on how the body is cut into
    // writes.
    crc = zipstream::Crc32(d, crc);
    bytes += static_cast<int64_t>(d.size());
    return d.size();
  }
  base::Status Flush() override { return base::OkStatus(); }
  base::Status SetWriteDeadline(base::Time) override { return base::OkStatus(); }
  http::Header header_;
  int status = 0;
  int64_t bytes = 0;
  uint32_t crc = 0;
};

TEST(DownloadSlow, OnePointFiveGiBFileStreams) {
  if (std::getenv("TARNEL_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set TARNEL_SLOW_TESTS=1 to run";
  auto repo = std::make_shared<source::testing::FakeSourceRepo>();
  source::Source docs;
  docs.ID = 1;
  docs.Name = "Docs";
  repo->Add(docs);
  DownloadDeps d;
  d.sources = std::make_shared<app::testing::FakeSourceService>(repo);
  auto snaps = std::make_shared<snapshot::testing::FakeService>();
  d.snapshots = snaps;
  auto fs = std::make_shared<GeneratedFS>();
  // The lambda holds its own shared reference, and every open gets the same stateless file system
  // whatever source, repository or time is asked for.
  d.openFS = [fs](const base::Context&, int64_t, const std::string&,
                  int64_t) -> base::Result<std::shared_ptr<platform::SnapshotFS>> { return fs; };
  DownloadEndpoints f(std::move(d));

  // The expected CRC is built in 1 MiB blocks: 1536 full ones, then a last one where n is 4099.
  // Only n bytes are summed, since the block still holds old bytes behind them.
  uint32_t want = 0;
  {
    std::string block(1 << 20, '\0');
    for (int64_t off = 0; off < kSize; off += static_cast<int64_t>(block.size())) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), kSize - off));
      for (size_t k = 0; k < n; ++k) block[k] = static_cast<char>(byteAt(off + static_cast<int64_t>(k)));
      want = zipstream::Crc32(std::string_view(block.data(), n), want);
    }
  }
  auto r = testing::Local("GET", "/api/v1/history/download-file?source_id=1&snapshot=1&path=big.bin");
  DiscardingWriter w;
  f.DownloadFile(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header_.Get("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(w.bytes, kSize);
  EXPECT_EQ(w.crc, want);
  EXPECT_EQ(snaps->reads, 0) << "never read whole through the snapshot service";
}

}  // namespace
}  // namespace tarnel::api
