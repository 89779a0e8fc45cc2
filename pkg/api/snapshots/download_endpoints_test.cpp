/*
 * Runs the download handlers and their helpers against in-memory services and checks the exact
 * status, headers and bytes a client gets. The fixture wires a scripted snapshot service, a
 * one-source repository and a fake-clock cache into the handlers; PieceFS joins when a test asks
 * for the snapshot file system. Failures are scripted by path in the snapshot service and by
 * read-call number in PieceFS, so a test can break a download before or after its headers are
 * sent. Counters in both show which route served the bytes and must be reset between requests of
 * one test. Archives are written to a temporary folder and judged by the external unzip tool.
 */
#include "pkg/api/snapshots/download_endpoints.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "pkg/api/testing/server_test_util.h"
#include "pkg/api/thumbnail/thumbnail.h"
#include "pkg/api/zipstream/testing/zip_test_util.h"
#include "pkg/app/testing/test_fakes.h"
#include "pkg/domain/snapshot/testing/fake_service.h"
#include "pkg/domain/source/testing/fake_source_repo.h"
#include "pkg/platform/snapshot_fs.h"

namespace tarnel::api {
namespace {

using testing::Answer;
using testing::ErrorCode;
using ScriptedSnapshots = snapshot::testing::FakeService;

// The snapshot time the service must receive when a request says snapshot=1700000000123:
// 1700000000123 ms * 1000 = 1700000000123000 us.
constexpr int64_t kSnapMicros = 1700000000123000;

TEST(DownloadHelpers, HumanBytes) {
  // The unit is chosen before rounding: 1048575 is still below 1024^2, so it stays in KiB, and
  // 1048575 / 1024 = 1023.999 prints as 1024.0. One byte above 2 GiB vanishes in the one decimal,
  // which is why the 413 message further down shows the same figure for the file and for the
  // limit.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {62914560, "60.0 MiB"},
      {int64_t{2} << 30, "2.0 GiB"},
      {(int64_t{2} << 30) + 1, "2.0 GiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

// Download names never reach the header raw.
TEST(DownloadHelpers, AttachmentHeader) {
  // Each row forces one form: a space needs quotes, a quote or backslash inside them needs a
  // backslash, and the two bytes of an accented letter are percent-encoded. The CR LF row matters
  // most: written raw it would end the header line and let the file name add a Set-Cookie header.
  // The byte 0xff cannot occur in UTF-8, so that name is dropped altogether.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Docs-report.pdf", "attachment; filename=Docs-report.pdf"},
      {"Docs-my file.txt", "attachment; filename=\"Docs-my file.txt\""},
      {"a\"b\\c", "attachment; filename=\"a\\\"b\\\\c\""},
      {"Docs-\xc3\xa9t\xc3\xa9.txt", "attachment; filename*=utf-8''Docs-%C3%A9t%C3%A9.txt"},
      {"x\r\nSet-Cookie: a=b", "attachment; filename*=utf-8''x%0D%0ASet-Cookie%3A%20a%3Db"},
      {"bad-\xff.txt", "attachment"},
      {"", "attachment"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(attachmentHeader(name), want) << name;
}

TEST(DownloadHelpers, LastPathElementAndImageNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/", "b"}, {"a/b", "b"}, {".", "."}, {"///", "/"}, {"/", "/"}, {"top.txt", "top.txt"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(lastPathElement(path), want) << path;
  for (const char* yes : {"PHOTO.JPG", "a/b.jpeg", "x.png", "x.GIF", "x.bmp", "x.tiff", "x.tif", "x.webp"}) {
    EXPECT_TRUE(isImageFile(yes)) << yes;
  }
  // The dot is part of the ending, so a bare "jpg" is no image, and only the last extension counts
  // in "x.jpg.txt". Thumbnail answers not_image for such names.
  for (const char* no : {"photo.heic", "jpg", "x.jpg.txt", "x.svg", ""}) EXPECT_FALSE(isImageFile(no)) << no;
}

// A snapshot file system over one file served in pieces; a piece can be
// made to fail.
class PieceFS : public platform::SnapshotFS {
 public:
  std::string path;
  std::string content;
  bool sizeKnown = true;
  int failFromPiece = -1;  // ReadAt calls from this one on fail
  // Counts across all handles of this file system, not per open file, so failFromPiece can point
  // into a second reading of the same file. Tests set it back to 0 before a request whose failing
  // call they number. Atomic, so that calls from several threads would each take their own number.
  std::atomic<int> readCalls{0};

  // An open handle that works only through Stat, ReadAt and Close. It keeps a reference to its
  // PieceFS, not a copy, so the file system must outlive it, and changes a test makes to content
  // or failFromPiece show at once.
  class file : public platform::SnapshotFile {
   public:
    explicit file(PieceFS& fs) : fs_(fs) {}
    platform::SnapshotFileInfo Stat() const override {
      platform::SnapshotFileInfo i;
      i.Name = fs_.path;
      i.Size = static_cast<int64_t>(fs_.content.size());
      i.SizeKnown = fs_.sizeKnown;
      return i;
    }
    base::Result<size_t> ReadAt(const base::Context&, int64_t off, std::span<uint8_t> buf) override {
      // Counted before anything else, so failed calls and calls at the end of the file use up a
      // number too. The numbers in failFromPiece depend on this.
      const int call = fs_.readCalls++;
      if (fs_.failFromPiece >= 0 && call >= fs_.failFromPiece) return base::Error("read chunk 0123abcd: corrupt");
      // Must precede the subtraction below, which is unsigned and would wrap to a huge length for
      // an offset beyond the end. Zero bytes tells the reader that the file has ended.
      if (off >= static_cast<int64_t>(fs_.content.size())) return size_t{0};
      // The last piece is short: with 17 bytes left, a 1 MiB buffer gets 17.
      size_t n = std::min(buf.size(), fs_.content.size() - static_cast<size_t>(off));
      std::memcpy(buf.data(), fs_.content.data() + off, n);
      return n;
    }
    // Sequential reading and seeking are refused, so a streaming test passes only if the handler
    // reads by offset through ReadAt.
    base::Result<size_t> Read(std::span<uint8_t>) override { return platform::ErrFSInvalid; }
    base::Result<int64_t> Seek(int64_t, int) override { return platform::ErrFSInvalid; }
    base::Result<std::vector<platform::SnapshotFileInfo>> Readdir(int) override { return platform::ErrFSInvalid; }
    base::Result<size_t> Write(std::span<const uint8_t>) override { return platform::ErrFSPermission; }
    base::Status Close() override { return base::OkStatus(); }

   private:
    PieceFS& fs_;
  };

  // Looking up a path without opening it fails; size and name come from the open handle or from
  // the folder listing.
  base::Result<platform::SnapshotFileInfo> Stat(const base::Context&, std::string_view) override {
    return platform::ErrFSInvalid;
  }
  // The file's folder lists the file and a small one (which this file
  // system cannot open: the snapshot service reads it).
  base::Result<std::vector<platform::SnapshotFileInfo>> ReadDir(const base::Context&, std::string_view p) override {
    const auto slash = path.rfind('/');
    // Exactly one folder can be listed, the direct parent: for "big/data.bin" that is "big", while
    // "" and "big/" do not exist. A path without a slash has no listable parent.
    if (slash == std::string::npos || p != path.substr(0, slash)) return platform::ErrFSNotExist;
    platform::SnapshotFileInfo small, file;
    small.Name = "a.txt";
    small.Size = 2;
    file.Name = path.substr(slash + 1);
    file.Size = static_cast<int64_t>(content.size());
    return std::vector<platform::SnapshotFileInfo>{small, file};
  }
  base::Result<std::shared_ptr<platform::SnapshotFile>> Open(const base::Context&, std::string_view p) override {
    if (p != path) return platform::ErrFSNotExist;
    // Each open gives a fresh handle, but all of them share this object's content and call
    // counter.
    return std::shared_ptr<platform::SnapshotFile>(std::make_shared<file>(*this));
  }
  base::Status Mkdir(const base::Context&, std::string_view) override { return platform::ErrFSPermission; }
  base::Status RemoveAll(const base::Context&, std::string_view) override { return platform::ErrFSPermission; }
  base::Status Rename(const base::Context&, std::string_view, std::string_view) override {
    return platform::ErrFSPermission;
  }
};

// Gives every test its own services. The members are shared pointers held here and by the
// handlers, so a test can script files and failures after family() has been called and the next
// request sees them.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = std::make_shared<source::testing::FakeSourceRepo>();
    source::Source docs;
    // The only source there is, so any other source_id must answer 404. Its name becomes the
    // "Docs-" at the start of the download names.
    docs.ID = 1;
    docs.Name = "Docs";
    repo->Add(docs);
    sources = std::make_shared<app::testing::FakeSourceService>(repo);
    snaps = std::make_shared<ScriptedSnapshots>();
    clock = std::make_shared<base::FakeClock>();
    // The cache reads the fake clock, so a test ages its entries with Advance instead of waiting.
    cache = std::make_shared<thumbnail::Cache>(clock);
  }
  // Without the file system openFS stays empty and files are read whole through the snapshot
  // service; with it the handlers try the piecewise route first.
  DownloadEndpoints family(bool withFS = false) {
    DownloadDeps d;
    d.sources = sources;
    d.snapshots = snaps;
    d.thumbnails = cache;
    if (withFS) {
      // Ignores source, repository and time and hands out the same PieceFS for every request,
      // which keeps its counters visible to the test. It captures the fixture, so the handlers
      // must not be used after the test ends.
      d.openFS = [this](const base::Context&, int64_t, const std::string&,
                        int64_t) -> base::Result<std::shared_ptr<platform::SnapshotFS>> { return pfs; };
    }
    return DownloadEndpoints(std::move(d));
  }
  Answer call(DownloadEndpoints& f, void (DownloadEndpoints::*m)(http::ResponseWriter&, http::Request&),
              const std::string& target) {
    auto r = testing::Local("GET", target);
    return testing::Serve([&](http::ResponseWriter& w, http::Request& req) { (f.*m)(w, req); }, r);
  }

  std::shared_ptr<app::testing::FakeSourceService> sources;
  std::shared_ptr<ScriptedSnapshots> snaps;
  std::shared_ptr<PieceFS> pfs = std::make_shared<PieceFS>();
  std::shared_ptr<base::FakeClock> clock;
  std::shared_ptr<thumbnail::Cache> cache;
};

TEST_F(DownloadTest, DownloadFileRefusals) {
  // The third argument is the listed size, apart from the one byte of real content, so a file just
  // over the limit costs no memory.
  snaps->AddFile("big.bin", "x", (int64_t{2} << 30) + 1);
  snaps->AddFile("gone.txt", "x");
  snaps->failRead.insert("gone.txt");
  auto f = family();
  struct Case {
    std::string query;
    int status;
    std::string code;
  };
  // The first three rows each leave out one required parameter. Source 9 was never added,
  // nothing-here.txt is in no listing, and gone.txt is listed but its read fails, which gives 422
  // and not 404.
  const std::vector<Case> cases = {
      {"snapshot=1&path=a", 400, "bad_request"},
      {"source_id=1&path=a", 400, "bad_request"},
      {"source_id=1&snapshot=1", 400, "bad_request"},
      {"source_id=9&snapshot=1&path=a", 404, "not_found"},
      {"source_id=1&snapshot=1&path=big.bin", 413, "file_too_large"},
      {"source_id=1&snapshot=1&path=nothing-here.txt", 404, "not_found"},
      {"source_id=1&snapshot=1&path=gone.txt", 422, "snapshot_damaged"},
  };
  for (const auto& c : cases) {
    auto a = call(f, &DownloadEndpoints::DownloadFile, "/api/v1/history/download-file?" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(ErrorCode(a), c.code) << c.query;
    if (c.status == 413) {
      EXPECT_EQ(a.json["error"].value("message", ""),
                "File is 2.0 GiB, exceeding the 2.0 GiB download limit. Use restore to recover large files to disk "
                "instead.");
    }
  }
  // Checked before the extra request for gone.txt below, which would raise the count.
  EXPECT_EQ(snaps->reads, 2) << "only the two small files were read: the listed size stops big.bin first";
  auto damaged =
      call(f, &DownloadEndpoints::DownloadFile, "/api/v1/history/download-file?source_id=1&snapshot=1&path=gone.txt");
  EXPECT_NE(damaged.json["error"].value("message", "").find("is corrupt"), std::string::npos) << damaged.body;
}

TEST_F(DownloadTest, DownloadFileNamesAndHeaders) {
  snaps->AddDir("a");
  snaps->AddFile("a/b", "hello");
  // The last element of this path is ".", which is no usable file name, so the handler falls back
  // to the source's name and "download". An ordinary name such as "b" goes out without the source
  // in front.
  snaps->AddFile(".", "dot");
  auto f = family();
  struct Case {
    std::string path, body, disposition;
  };
  const std::vector<Case> cases = {
      {"a/b", "hello", "attachment; filename=b"},
      {".", "dot", "attachment; filename=Docs-download"},
  };
  for (const auto& c : cases) {
    auto a = call(f, &DownloadEndpoints::DownloadFile,
                  "/api/v1/history/download-file?source_id=1&snapshot=1700000000123&repo=%2Fr&path=" + c.path);
    ASSERT_EQ(a.status, 200) << c.path << ": " << a.body;
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header.Get("Content-Disposition"), c.disposition);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header.Get("X-Accel-Buffering"), "no");
    EXPECT_EQ(snaps->lastTime, kSnapMicros) << "milliseconds become microseconds";
    EXPECT_EQ(snaps->lastRepo, "/r");
  }
}

// Through the snapshot file system the file goes out piece by piece with
// the entry's Content-Length; a piece failing after the headers leaves the
// body short (the server then closes the connection), never a complete 200.
TEST_F(DownloadTest, DownloadFileStreamsPiecesThroughTheSnapshotFS) {
  pfs->path = "big/data.bin";
  // Running numbers make every stretch of the content different, so a piece sent twice or out of
  // order fails the comparison. The 17 extra bytes keep the length off a whole number of MiB and
  // force a short last piece.
  for (int i = 0; pfs->content.size() < (size_t{3} << 20) + 17; ++i) pfs->content += std::to_string(i) + ",";
  auto f = family(true);
  const std::string target = "/api/v1/history/download-file?source_id=1&snapshot=1&path=big/data.bin";

  auto whole = call(f, &DownloadEndpoints::DownloadFile, target);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header.Get("Content-Length"), std::to_string(pfs->content.size()));
  EXPECT_TRUE(whole.body == pfs->content);
  // With pieces of 1 MiB, a little over 3 MiB takes three full calls and a short one.
  EXPECT_GE(pfs->readCalls.load(), 4) << "read in pieces, not whole";
  EXPECT_EQ(snaps->reads, 0) << "the snapshot service's whole-content read was not used";

  pfs->readCalls = 0;
  // Calls 0 and 1 succeed and call 2 fails. By then the status and Content-Length are out, so the
  // status stays 200 and only the short body shows the failure.
  pfs->failFromPiece = 2;
  auto cut = call(f, &DownloadEndpoints::DownloadFile, target);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.header.Get("Content-Length"), std::to_string(pfs->content.size()));
  EXPECT_LT(cut.body.size(), pfs->content.size());
  EXPECT_EQ(cut.body, pfs->content.substr(0, cut.body.size()));

  // A failing first piece sends nothing: the snapshot service answers.
  pfs->readCalls = 0;
  pfs->failFromPiece = 0;
  snaps->AddDir("big");
  // A body unlike the PieceFS content, so the answer itself shows which route served it.
  snaps->AddFile("big/data.bin", "from the service");
  auto fallback = call(f, &DownloadEndpoints::DownloadFile, target);
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.body, "from the service");
}

// The archive: folders first, everything sorted although the later file's
// read finished first; files above 512 MiB, deleted ones and failed reads
// are missing and the archive stays valid.
TEST_F(DownloadTest, DownloadZipWritesASortedValidArchive) {
  snaps->AddDir("docs");
  snaps->AddFile("docs/b.txt", "bee");
  snaps->AddFile("docs/a.txt", "ay");
  snaps->AddDir("docs/sub");
  snaps->AddFile("docs/sub/c.txt", "sea");
  // Listed as 600 MiB, above the 512 MiB allowed per file, with no content behind it.
  snaps->AddFile("docs/huge.iso", "", int64_t{600} << 20);
  snaps->AddFile("docs/old.txt", "gone", -1, true);
  snaps->AddFile("top.txt", "top");
  // a.txt finishes only after b.txt has been read.
  snaps->waitFor["docs/a.txt"] = "docs/b.txt";
  auto f = family();

  base::testing::TempDir dir("download-zip");
  const std::string zip = (dir.path() / "out.zip").string();
  // The same moment in milliseconds and in microseconds: both must give the same archive and the
  // same millisecond number in its file name.
  for (const std::string snap : {"1700000000123", "1700000000123000"}) {
    auto a = call(f, &DownloadEndpoints::DownloadZip, "/api/v1/history/download-zip?source_id=1&snapshot=" + snap);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/zip");
    EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=Docs-1700000000123.zip");
    // The archive is sent while it is being built, so its length is not known when the headers go
    // out.
    EXPECT_FALSE(a.header.Has("Content-Length"));
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << a.body;
    // The -t option makes unzip read every entry and compare its CRC-32, so status 0 vouches for
    // the contents as well as the structure.
    auto t = zipstream::testing::RunShell("unzip -tqq '" + zip + "'");
    EXPECT_EQ(t.status, 0) << t.out;
    const std::vector<std::string> want = {"docs/",      "docs/sub/",      "docs/a.txt",
                                           "docs/b.txt", "docs/sub/c.txt", "top.txt"};
    EXPECT_EQ(zipstream::testing::Names(zip), want);
    EXPECT_EQ(zipstream::testing::RunShell("unzip -p '" + zip + "' docs/a.txt").out, "ay");
    // Clears the record of finished reads, so that a.txt has to wait for b.txt again in the second
    // round.
    snaps->done.clear();
  }

  auto sub =
      call(f, &DownloadEndpoints::DownloadZip, "/api/v1/history/download-zip?source_id=1&snapshot=1&path=docs/sub");
  EXPECT_EQ(sub.header.Get("Content-Disposition"), "attachment; filename=Docs-sub.zip");
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << sub.body;
  // Entries keep their full path from the snapshot root even when one folder is asked for, and the
  // requested folder gets no entry of its own.
  EXPECT_EQ(zipstream::testing::Names(zip), (std::vector<std::string>{"docs/sub/c.txt"}));

  // A file that cannot be read cuts the archive: no central directory, so
  // no client takes the rest for the whole snapshot.
  snaps->AddFile("docs/broken.txt", "x");
  snaps->failRead.insert("docs/broken.txt");
  auto cut = call(f, &DownloadEndpoints::DownloadZip, "/api/v1/history/download-zip?source_id=1&snapshot=1");
  EXPECT_EQ(cut.status, 200);
  // These four bytes are the signature of the ZIP end-of-central-directory record, which closes a
  // complete archive.
  EXPECT_EQ(cut.body.find(std::string("PK\x05\x06", 4)), std::string::npos);
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << cut.body;
  EXPECT_NE(zipstream::testing::RunShell("unzip -tqq '" + zip + "' 2>&1").status, 0);
}

// A file listed above the streaming size goes into the archive piece by
// piece through the snapshot file system, its CRC-32 measured by a first
// reading. A first reading that fails leaves the file to the snapshot
// service's whole read; a second reading that fails after the entry's
// header cuts the archive (no central directory) instead of leaving a
// wrong entry in a valid-looking archive.
TEST_F(DownloadTest, DownloadZipStreamsLargeFilesInPieces) {
  pfs->path = "big/data.bin";
  for (int i = 0; pfs->content.size() < static_cast<size_t>(kZipStreamAbove) + (size_t{2} << 20) + 17; ++i) {
    // The multiplication is done in 64 bits because the loop runs past i = 271181, where the
    // product would no longer fit a 32-bit int.
    pfs->content += std::to_string(int64_t{i} * 7919) + ";";
  }
  // Rounds up to whole 1 MiB pieces: 6 MiB and a few bytes make 7.
  const size_t pieces = (pfs->content.size() + (size_t{1} << 20) - 1) >> 20;
  snaps->AddDir("big");
  snaps->AddFile("big/data.bin", pfs->content);
  snaps->AddFile("big/a.txt", "ay");
  auto f = family(true);
  const std::string target = "/api/v1/history/download-zip?source_id=1&snapshot=1&path=big";
  base::testing::TempDir dir("download-zip");
  const std::string zip = (dir.path() / "out.zip").string();
  auto save = [&](const Answer& a) { std::ofstream(zip, std::ios::binary | std::ios::trunc) << a.body; };
  const std::string endRecord("PK\x05\x06", 4);

  auto whole = call(f, &DownloadEndpoints::DownloadZip, target);
  ASSERT_EQ(whole.status, 200);
  save(whole);
  auto t = zipstream::testing::RunShell("unzip -tqq '" + zip + "'");
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_EQ(zipstream::testing::Names(zip), (std::vector<std::string>{"big/a.txt", "big/data.bin"}));
  EXPECT_TRUE(zipstream::testing::RunShell("unzip -p '" + zip + "' big/data.bin").out == pfs->content);
  EXPECT_EQ(snaps->reads, 1) << "only the small file was read whole";
  // A ZIP entry's header comes before its data and carries the CRC-32, hence one reading to
  // measure and one to send: at least 2 * 7 = 14 calls.
  EXPECT_GE(pfs->readCalls.load(), static_cast<int>(2 * pieces)) << "two readings in pieces";

  // The first reading fails: the snapshot service's whole read serves it.
  pfs->readCalls = 0;
  pfs->failFromPiece = 2;
  // Starts the count afresh, so the 2 expected below is a.txt and the whole read of data.bin.
  snaps->reads = 0;
  auto fallback = call(f, &DownloadEndpoints::DownloadZip, target);
  save(fallback);
  EXPECT_EQ(zipstream::testing::RunShell("unzip -tqq '" + zip + "'").status, 0);
  EXPECT_TRUE(zipstream::testing::RunShell("unzip -p '" + zip + "' big/data.bin").out == pfs->content);
  EXPECT_EQ(snaps->reads, 2);

  // ... and when that read fails too, the archive is cut there.
  pfs->readCalls = 0;
  // failFromPiece is still 2, so the measuring reading fails again and the whole read it falls
  // back on now fails as well.
  snaps->failRead.insert("big/data.bin");
  auto skipped = call(f, &DownloadEndpoints::DownloadZip, target);
  EXPECT_EQ(skipped.body.find(endRecord), std::string::npos);
  save(skipped);
  EXPECT_NE(zipstream::testing::RunShell("unzip -tqq '" + zip + "' 2>&1").status, 0);
  snaps->failRead.clear();

  // The second reading fails on its third piece (the first reading took
  // one call per piece and one more that found the end).
  pfs->readCalls = 0;
  // With 7 pieces this is 10: calls 0 to 6 read the pieces, call 7 finds the end, calls 8 and 9
  // send two pieces of the second reading, and call 10 fails.
  pfs->failFromPiece = static_cast<int>(pieces + 1 + 2);
  auto cut = call(f, &DownloadEndpoints::DownloadZip, target);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body.find(endRecord), std::string::npos) << "no end record: the archive is cut";
  EXPECT_LT(cut.body.size(), pfs->content.size());
  save(cut);
  EXPECT_NE(zipstream::testing::RunShell("unzip -tqq '" + zip + "'").status, 0);
  // Finding 2 MiB of the content unchanged in the body also shows that the entry's data is stored
  // uncompressed.
  EXPECT_NE(cut.body.find(pfs->content.substr(0, size_t{2} << 20)), std::string::npos)
      << "the pieces read before the failure were sent";
}

TEST_F(DownloadTest, DownloadZipEdges) {
  auto f = family();
  auto bad = call(f, &DownloadEndpoints::DownloadZip, "/api/v1/history/download-zip?source_id=1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"].value("message", ""), "source_id and snapshot are required");
  EXPECT_EQ(call(f, &DownloadEndpoints::DownloadZip, "/api/v1/history/download-zip?source_id=5&snapshot=1").status,
            404);

  // Folders only: a valid archive of folder entries.
  snaps->AddDir("e");
  snaps->AddDir("e/f");
  base::testing::TempDir dir("download-zip");
  const std::string zip = (dir.path() / "out.zip").string();
  auto a = call(f, &DownloadEndpoints::DownloadZip, "/api/v1/history/download-zip?source_id=1&snapshot=1");
  ASSERT_EQ(a.status, 200);
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << a.body;
  EXPECT_EQ(zipstream::testing::RunShell("unzip -tqq '" + zip + "'").status, 0);
  EXPECT_EQ(zipstream::testing::Names(zip), (std::vector<std::string>{"e/", "e/f/"}));

  // A failing listing is no archive: nothing of it was sent, so the
  // answer is the error.
  snaps->failBrowse.insert("e/f");
  // There is a readable file next to the failing folder, yet no archive starts: the tree is listed
  // in full before the headers, so a real error status is still possible. A file that fails later
  // can only cut the archive.
  snaps->AddFile("e/g.txt", "g");
  auto partial = call(f, &DownloadEndpoints::DownloadZip, "/api/v1/history/download-zip?source_id=1&snapshot=1");
  EXPECT_EQ(partial.status, 422) << partial.body;
  EXPECT_EQ(ErrorCode(partial), "snapshot_damaged");
  EXPECT_FALSE(partial.header.Has("Content-Disposition"));
}

TEST_F(DownloadTest, DownloadZipRefusesAWalkBeyond100000Entries) {
  // Starting at 1000000 gives every name seven digits, so sorting as text equals sorting by
  // number. The files are empty, since only their count matters.
  for (int i = 0; i < 150000; ++i) snaps->AddFile("many/" + std::to_string(1000000 + i), "");
  snaps->AddDir("many");
  // Listed folder by folder, the tree is collected before the archive
  // begins: past 100,000 entries there is no archive of it at all.
  auto f = family();
  auto a = call(f, &DownloadEndpoints::DownloadZip, "/api/v1/history/download-zip?source_id=1&snapshot=1");
  EXPECT_EQ(a.status, 422);
  EXPECT_NE(a.body.find("more than 100000 entries"), std::string::npos) << a.body.substr(0, 300);
}

// Builds a black three-band PNG of the given size in memory, so the tests need no image files.
std::string png(int w, int h) {
  (void)thumbnail::MakeThumbnail(base::Context::Background(), "", 1);  // starts the library
  VipsImage* im = nullptr;
  EXPECT_EQ(vips_black(&im, w, h, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_pngsave_buffer(im, &buf, &len, nullptr), 0);
  // Copied before g_free, because the buffer belongs to GLib's allocator and has to be released
  // here.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(im);
  return out;
}

TEST_F(DownloadTest, ThumbnailAnswersAndCache) {
  snaps->AddFile("pics/photo.jpg", png(1000, 333));  // a PNG under a .jpg name
  // The name passes the image check, so the refusal comes from decoding: 422, where a wrong
  // extension gives 400.
  snaps->AddFile("pics/drawing.jpg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"></svg>)");
  snaps->AddFile("pics/huge.png", "", int64_t{60} << 20);
  snaps->AddFile("pics/lost.png", "x");
  snaps->failRead.insert("pics/lost.png");
  auto f = family();
  const std::string base = "/api/v1/thumbnail?source_id=1&snapshot=1&path=";

  struct Case {
    std::string query;
    int status;
    std::string code;
  };
  // photo.heic is not in the snapshot either, yet the answer is not_image: the name is checked
  // before the file is looked up.
  const std::vector<Case> errors = {
      {"/api/v1/thumbnail?source_id=1&snapshot=1", 400, "bad_request"},
      {base + "pics/photo.heic", 400, "not_image"},
      {base + "pics/drawing.jpg", 422, "decode_failed"},
      {base + "pics/huge.png", 413, "source_too_large"},
      {base + "pics/lost.png", 422, "snapshot_damaged"},
      {base + "pics/nothing-here.png", 404, "not_found"},
  };
  for (const auto& c : errors) {
    auto a = call(f, &DownloadEndpoints::Thumbnail, c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(ErrorCode(a), c.code) << c.query;
    if (c.status == 413) {
      EXPECT_EQ(a.json["error"].value("message", ""),
                "source image is 60.0 MiB, exceeding the 50.0 MiB limit for thumbnail generation");
    }
  }
  EXPECT_EQ(cache->size(), 0u) << "no failure is cached";

  struct SizeCase {
    std::string size;
    int w, h;
  };
  // A missing, zero, negative or non-numeric size means 256, and 4000 is cut to 1024. The width is
  // the bound here and the height follows: 333 * 256 / 1000 = 85.2, so 85. An image is not
  // enlarged, so 1024 leaves the 1000 x 333 picture at its own size.
  const std::vector<SizeCase> sizes = {
      {"", 256, 85},          {"&size=0", 256, 85},      {"&size=-5", 256, 85},     {"&size=abc", 256, 85},
      {"&size=100", 100, 33}, {"&size=1024", 1000, 333}, {"&size=4000", 1000, 333},
  };
  for (const auto& c : sizes) {
    auto a = call(f, &DownloadEndpoints::Thumbnail, base + "pics/photo.jpg" + c.size);
    ASSERT_EQ(a.status, 200) << c.size << ": " << a.body;
    EXPECT_EQ(a.header.Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(a.header.Get("Cache-Control"), "public, max-age=1800");
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
    EXPECT_EQ(thumbnail::JPEGSize(a.body), (std::pair{c.w, c.h})) << c.size;
  }
  // 256 (four spellings), 100 and 1024 (twice): three entries.
  EXPECT_EQ(cache->size(), 3u);

  const int readsBefore = snaps->reads;
  // No size is given, so this asks for the 256 entry made above; another repository still finds
  // it.
  auto hit = call(f, &DownloadEndpoints::Thumbnail, base + "pics/photo.jpg&repo=%2Fother");
  EXPECT_EQ(hit.header.Get("X-Thumbnail-Cache"), "hit");
  EXPECT_EQ(snaps->reads, readsBefore) << "a hit reads nothing, whatever the repository";
  // One minute past the 1800 seconds promised in Cache-Control, so the entry must have expired and
  // the image is read again.
  clock->Advance(std::chrono::minutes(31));
  auto again = call(f, &DownloadEndpoints::Thumbnail, base + "pics/photo.jpg");
  EXPECT_EQ(again.header.Get("X-Thumbnail-Cache"), "miss");
  EXPECT_EQ(snaps->reads, readsBefore + 1);
}

TEST_F(DownloadTest, AbsentServicesAnswer503) {
  DownloadEndpoints f{DownloadDeps{}};
  for (auto m : {&DownloadEndpoints::DownloadFile, &DownloadEndpoints::DownloadZip, &DownloadEndpoints::Thumbnail}) {
    // The query is complete and names an image, so the 503 can come only from the absent services
    // and not from a parameter check.
    auto a = call(f, m, "/x?source_id=1&snapshot=1&path=a.png");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(ErrorCode(a), "service_unavailable");
  }
}

}  // namespace
}  // namespace tarnel::api
