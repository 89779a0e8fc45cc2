// The bytes a download, an archive or the WebDAV tree serves for a snapshot
// are that snapshot's own, or the answer says what is damaged: changed
// files across snapshots, a lost or replaced manifest, a damaged blob, and
// archives that are cut where a file cannot be read, keep names as stored
// and carry each entry's time and mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/api/testing/mends_three_fixture.h"
#include "pkg/api/testing/snapshot_routes_test_util.h"
#include "pkg/api/zipstream/testing/zip_test_util.h"
#include "pkg/base/strings.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/source/source_service.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
// The suite shares its fixture with the repository cases; these cases make
// their own snapshot world.
using testing::MendsThreeDoneWhen;

// The snapshot routes over engine snapshots, with the source service, key
// store and encryptor the server's wiring gives the download and WebDAV
// routes. Built by hand inside plain tests (the suite's tests live in
// several files).
class servedBytesEnv : public testing::SnapshotRoutesFixture {
 public:
  void TestBody() override {}
  void Up() { SetUp(); }
  void Down() { TearDown(); }

  void Extend() override {
    SnapshotRoutesFixture::Extend();
    AddContentServices();
  }

  using SnapshotRoutesFixture::Backup;
  using SnapshotRoutesFixture::env;
  using SnapshotRoutesFixture::Put;
  using SnapshotRoutesFixture::snapshots;
  using SnapshotRoutesFixture::src;

  std::string Query(int64_t t, const std::string& path) {
    return "source_id=" + std::to_string(sourceID) + "&snapshot=" + std::to_string(t / 1000) + "&path=" + path;
  }
  testing::Answer Download(int64_t t, const std::string& path) {
    return Get("/api/v1/history/download-file?" + Query(t, path));
  }
  testing::Answer Zip(int64_t t, const std::string& dir = "") {
    return Get("/api/v1/history/download-zip?" + Query(t, dir));
  }
  testing::Answer Browse(int64_t t, const std::string& dir = "") {
    return Get("/api/v1/files?source_id=" + std::to_string(sourceID) + "&snapshot=" + std::to_string(t) +
               "&dir=" + dir);
  }
  // A WebDAV GET of one file of snapshot t, through a session of its own.
  testing::Answer DavGet(int64_t t, const std::string& path) {
    auto s =
        Call(Authed("POST", "/api/v1/webdav/session",
                    R"({"source_id":)" + std::to_string(sourceID) + R"(,"snapshot_time":)" + std::to_string(t) + "}"));
    EXPECT_EQ(s.status, 200) << s.body;
    return Call(testing::Remote("GET", "/webdav/" + s.json.value("session_id", "") + "/" + path));
  }
  // The manifest file of the snapshot whose second is t's.
  fs::path ManifestOf(int64_t t) {
    const std::string prefix = std::to_string(t / 1000000) + "_";
    for (const auto& e : fs::recursive_directory_iterator(ombrel::simple::ManifestsDir(repo))) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.starts_with(prefix) && ombrel::simple::isManifestFile(name)) return e.path();
    }
    return {};
  }
  // The stored blob of the file's content (its only piece).
  fs::path BlobOf(int64_t t, const std::string& path) {
    auto m = ombrel::simple::LoadManifest(ManifestOf(t).string());
    EXPECT_TRUE(m.ok());
    if (!m.ok()) return {};
    const auto& files = (*m)->BuildFileMap();
    auto it = files.find(path);
    if (it == files.end()) return {};
    const std::string hash = it->second.Chunks.empty() ? it->second.ContentHash : it->second.Chunks.front().Hash;
    return ombrel::simple::BlobPath(repo, hash);
  }
  // The archive's body written to a file of the test folder.
  std::string SaveZip(const std::string& body, const std::string& name) {
    const std::string zip = (env.t.dir.path() / name).string();
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << body;
    return zip;
  }
};

// Runs one test body over a fresh environment.
template <class F>
void withEnv(F&& body) {
  servedBytesEnv e;
  e.Up();
  if (!::testing::Test::HasFatalFailure()) body(e);
  e.Down();
}

std::string errorMessage(const testing::Answer& a) {
  if (!a.json.is_object() || !a.json.contains("error") || !a.json["error"].is_object()) return a.body;
  return a.json["error"].value("message", a.body);
}

TEST_F(MendsThreeDoneWhen, ChangedFileServesItsOwnSnapshot) {
  withEnv([](servedBytesEnv& e) {
    std::map<int64_t, std::string> versions;
    for (const char* v : {"edit v1", "edit v2", "edit v3"}) {
      e.Put("edit.txt", v);
      e.Put("same.txt", "unchanged");
      const int64_t t = e.Backup();
      ASSERT_GT(t, 0);
      versions[t] = v;
    }
    // Oldest first: each snapshot's listing is cached before the next one
    // is asked for, which is when another snapshot's listing could answer.
    for (const auto& [t, want] : versions) {
      auto a = e.Download(t, "edit.txt");
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, want) << "download of snapshot " << t;
    }
    for (const auto& [t, want] : versions) {
      auto a = e.DavGet(t, "edit.txt");
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, want) << "WebDAV GET of snapshot " << t;
    }
    // Newest first, and again with every cache dropped (as after a restart).
    for (bool cleared : {false, true}) {
      if (cleared) e.snapshots->ClearCaches();
      for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
        EXPECT_EQ(e.Download(it->first, "edit.txt").body, it->second) << "cleared=" << cleared;
        EXPECT_EQ(e.DavGet(it->first, "edit.txt").body, it->second) << "cleared=" << cleared;
      }
    }
  });
}

TEST_F(MendsThreeDoneWhen, MissingManifestIsNamedNotReplaced) {
  struct damage {
    const char* name;
    bool replaceWithOlder;  // else the manifest file is removed
  };
  for (const damage d : {damage{"manifest removed", false}, damage{"manifest replaced by an older one", true}}) {
    SCOPED_TRACE(d.name);
    withEnv([&](servedBytesEnv& e) {
      e.Put("a.txt", "one");
      const int64_t t1 = e.Backup();
      e.Put("a.txt", "two");
      e.Put("b.txt", "new in two");
      const int64_t t2 = e.Backup();
      ASSERT_GT(t1, 0);
      ASSERT_GT(t2, t1);
      ASSERT_EQ(e.Download(t1, "a.txt").body, "one");
      const fs::path second = e.ManifestOf(t2);
      ASSERT_FALSE(second.empty());
      if (d.replaceWithOlder) {
        fs::copy_file(e.ManifestOf(t1), second, fs::copy_options::overwrite_existing);
      } else {
        fs::remove(second);
      }
      e.snapshots->ClearCaches();

      for (const char* path : {"a.txt", "b.txt"}) {
        auto a = e.Download(t2, path);
        EXPECT_EQ(a.status, 422) << path << ": " << a.body;
        EXPECT_NE(a.body, "one");
        EXPECT_NE(errorMessage(a).find("manifest"), std::string::npos) << a.body;
        EXPECT_NE(errorMessage(a).find("snap=" + std::to_string(t2)), std::string::npos) << a.body;
        auto dav = e.DavGet(t2, path);
        EXPECT_NE(dav.status, 200) << dav.body;
        EXPECT_NE(dav.body, "one");
      }
      auto z = e.Zip(t2);
      EXPECT_EQ(z.status, 422) << z.body.substr(0, 200);
      EXPECT_NE(errorMessage(z).find("snap=" + std::to_string(t2)), std::string::npos) << z.body.substr(0, 300);

      // A listing may still show the older tree, saying whose it is.
      auto b = e.Browse(t2);
      ASSERT_EQ(b.status, 200) << b.body;
      if (b.json.value("total", 0) > 0) {
        EXPECT_EQ(b.json.value("shown_snapshot_time", int64_t{0}), t1) << b.body;
      }
      // The older snapshot is whole and says nothing of another one.
      EXPECT_EQ(e.Download(t1, "a.txt").body, "one");
      EXPECT_FALSE(e.Browse(t1).json.contains("shown_snapshot_time"));
    });
  }
}

// The central directory of an archive: each entry's name with its Unix
// mode and extended modification time (0 when it has none).
struct centralEntry {
  uint32_t mode = 0;
  int64_t mtime = 0;
  uint16_t dosDate = 0;
};
std::map<std::string, centralEntry> centralDirectory(const std::string& zip) {
  std::map<std::string, centralEntry> out;
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(zip[at]) | uint8_t(zip[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > zip.size()) return out;
  size_t at = u32(end + 16);
  while (at + 46 <= zip.size() && u32(at) == 0x02014b50) {
    const uint16_t nameLen = u16(at + 28), extraLen = u16(at + 30), commentLen = u16(at + 32);
    centralEntry e;
    e.dosDate = u16(at + 14);
    e.mode = u32(at + 38) >> 16;
    const std::string name = zip.substr(at + 46, nameLen);
    for (size_t x = at + 46 + nameLen; x + 4 <= at + 46 + nameLen + extraLen;) {
      const uint16_t id = u16(x), len = u16(x + 2);
      if (id == 0x5455 && len >= 5 && (zip[x + 4] & 1)) e.mtime = u32(x + 5);
      x += 4 + len;
    }
    out[name] = e;
    at += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

TEST_F(MendsThreeDoneWhen, ZipOfDamagedFolderIsCut) {
  withEnv([](servedBytesEnv& e) {
    for (int i = 0; i < 12; ++i) e.Put("docs/file" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    e.Put("odd/back\\slash.txt", "backslash kept");
    // A folder below the damaged one: its entry is the archive's first, so
    // the damage is met after the archive has begun, whatever the files'
    // order.
    e.Put("docs/sub/kept.txt", "kept");
    const fs::path timed = e.src / "docs/file3.txt";
    const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1620284890)));
    fs::last_write_time(timed, when);
    ASSERT_EQ(::chmod(timed.c_str(), 0640), 0);
    const int64_t t = e.Backup();
    ASSERT_GT(t, 0);

    // Whole: every file, the odd name as stored, times and modes kept.
    auto whole = e.Zip(t);
    ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200);
    const std::string good = e.SaveZip(whole.body, "good.zip");
    EXPECT_EQ(zipstream::testing::RunShell("unzip -tqq '" + good + "'").status, 0);
    auto entries = centralDirectory(whole.body);
    EXPECT_EQ(entries.count("odd/back\\slash.txt"), 1u) << base::JoinList(zipstream::testing::Names(good));
    EXPECT_NE(whole.body.find("backslash kept"), std::string::npos) << "the file under its own name is in the archive";
    for (int i = 0; i < 12; ++i) EXPECT_EQ(entries.count("docs/file" + std::to_string(i) + ".txt"), 1u) << i;
    ASSERT_EQ(entries.count("docs/file3.txt"), 1u);
    EXPECT_EQ(entries["docs/file3.txt"].mode, 0100640u);
    EXPECT_EQ(entries["docs/file3.txt"].mtime, 1620284890);
    EXPECT_NE(entries["docs/file3.txt"].dosDate, 0) << "MS-DOS date of 2021, not 1980-00-00";
    EXPECT_EQ(entries["docs/file0.txt"].mode & 0777, 0644u);
    EXPECT_EQ(entries["docs/"].mode & 040000u, 040000u);
    EXPECT_TRUE(e.Zip(t).body == whole.body) << "the same snapshot gives the same archive, byte for byte";

    // Three blobs swapped for other files' blobs: the archive ends without
    // a central directory, so no tool takes it for the whole folder.
    struct swap {
      fs::path blob, keep;
    };
    std::vector<swap> swaps;
    for (int i : {2, 5, 9}) {
      const fs::path blob = e.BlobOf(t, "docs/file" + std::to_string(i) + ".txt");
      const fs::path other = e.BlobOf(t, "docs/file" + std::to_string(i + 1) + ".txt");
      ASSERT_TRUE(fs::exists(blob));
      const fs::path keep = e.env.t.dir.path() / ("keep" + std::to_string(i));
      fs::copy_file(blob, keep);
      fs::copy_file(other, blob, fs::copy_options::overwrite_existing);
      swaps.push_back({blob, keep});
    }
    auto cut = e.Zip(t, "docs");
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body.find(std::string("PK\x05\x06", 4)), std::string::npos) << "no end of central directory";
    EXPECT_EQ(cut.body.find(std::string("PK\x01\x02", 4)), std::string::npos) << "no central directory";
    const std::string damaged = e.SaveZip(cut.body, "damaged.zip");
    EXPECT_NE(zipstream::testing::RunShell("unzip -tqq '" + damaged + "' 2>&1").status, 0);
    size_t headers = 0;
    for (size_t at = cut.body.find("PK\x03\x04"); at != std::string::npos; at = cut.body.find("PK\x03\x04", at + 4)) {
      ++headers;
    }
    EXPECT_LT(headers, 13u) << "the archive ends at the first file it cannot read";

    for (const auto& s : swaps) fs::copy_file(s.keep, s.blob, fs::copy_options::overwrite_existing);
    EXPECT_EQ(centralDirectory(e.Zip(t, "docs").body).size(), 14u) << "repaired: the folder's 13 files and 1 folder";
  });
}

TEST_F(MendsThreeDoneWhen, DamagedBlobDownloadNamesTheCorruption) {
  withEnv([](servedBytesEnv& e) {
    e.Put("a.txt", "alpha alpha");
    e.Put("b.txt", "beta beta beta");
    const int64_t t = e.Backup();
    ASSERT_GT(t, 0);
    fs::copy_file(e.BlobOf(t, "b.txt"), e.BlobOf(t, "a.txt"), fs::copy_options::overwrite_existing);
    auto a = e.Download(t, "a.txt");
    EXPECT_EQ(a.status, 422) << a.body;
    EXPECT_NE(errorMessage(a).find("is corrupt"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("beta"), std::string::npos);
    // A file the snapshot does not hold is still "not found".
    auto missing = e.Download(t, "nope.txt");
    EXPECT_EQ(missing.status, 404) << missing.body;
    EXPECT_EQ(e.Download(t, "b.txt").body, "beta beta beta");
  });
}

TEST_F(MendsThreeDoneWhen, WebDAVReadsLogAtDebug) {
  withEnv([](servedBytesEnv& e) {
    e.Put("a.txt", "alpha");
    const int64_t t = e.Backup();
    ASSERT_GT(t, 0);
    base::testing::CaptureLog log;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e.DavGet(t, "a.txt").body, "alpha");
    size_t opens = 0, infoLines = 0;
    for (const auto& line : log.Lines()) {
      const bool mountLine = line.find("OpenFile") != std::string::npos || line.find("LoadFile") != std::string::npos ||
                             line.find("ListDirectory") != std::string::npos;
      if (line.find("OpenFile") != std::string::npos) ++opens;
      if (mountLine && line.find("level=INFO") != std::string::npos) ++infoLines;
    }
    EXPECT_GE(opens, 3u) << "each open still leaves a debug line";
    EXPECT_EQ(infoLines, 0u) << "no INFO line per open, listing or piece";
  });
}

}  // namespace
}  // namespace tarnel::api
