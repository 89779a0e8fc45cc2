/*
 * Tests the folder browser at two levels. The FsRoutesTest cases send authorized requests through
 * the server fixture and work in a temporary folder on the real file system, with the machine's
 * own mounts behind the drive list. The selection of mounts is tested apart from that, by calling
 * mountPointsOf and storageRoots on tables written in the test, since the real table differs
 * between machines. Refused requests are kept in tables of path or body, status and error code.
 */
#include "pkg/api/system/fs_endpoints.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/base/time.h"
#include "pkg/platform/disk.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
using testing::ErrorCode;

class FsRoutesTest : public testing::SystemFixture {
 protected:
  void SetUp() override {
    Build();
    // The answers carry cleaned paths, which are compared as text, so the expected root must be
    // free of links too. A temporary folder reached through a link could otherwise differ.
    root = fs::canonical(tmp.path()).string();
  }
  // The query goes into the URL as it stands, so a caller has to percent-encode special characters
  // itself.
  testing::Answer Browse(const std::string& query) { return Call(Authed("GET", "/api/v1/fs/browse?" + query)); }
  testing::Answer Mkdir(const std::string& body, const std::string& method = "POST") {
    return Call(Authed(method, "/api/v1/fs/mkdir", body));
  }
  // Null entries give an empty list, so a test that must tell null from an empty array has to look
  // at the JSON itself.
  static std::vector<std::string> Names(const testing::Answer& a) {
    std::vector<std::string> out;
    if (a.json["entries"].is_array()) {
      for (const auto& e : a.json["entries"]) out.push_back(e["name"].get<std::string>());
    }
    return out;
  }
  static std::string PathBody(const std::string& p) { return base::JsonEncode(base::Json{{"path", p}}); }

  base::testing::TempDir tmp{"fs_routes"};
  std::string root;
};

TEST_F(FsRoutesTest, WithoutPathListsDrivesAndHome) {
  auto a = Browse("");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["path"], "");
  EXPECT_TRUE(a.json["entries"].is_null());
  EXPECT_EQ(a.json["home_dir"], getenv("HOME"));
  ASSERT_TRUE(a.json["drives"].is_array());
  ASSERT_FALSE(a.json["drives"].empty());
  // "/" comes first because every other root starts with it and is longer.
  EXPECT_EQ(a.json["drives"][0]["path"], "/");
  EXPECT_GT(a.json["drives"][0]["total_bytes"].get<uint64_t>(), 0u);
  std::string prev;
  for (const auto& d : a.json["drives"]) {
    const std::string p = d["path"].get<std::string>();
    EXPECT_EQ(d["name"], p);
    // File bind mounts (such as /etc/hosts in a container) are no drives.
    EXPECT_TRUE(fs::is_directory(p)) << p;
    // A strict comparison with the previous path catches a wrong order and a duplicate alike; the
    // first round compares with the empty string.
    EXPECT_LT(prev, p) << "sorted and unique";
    prev = p;
    EXPECT_LE(d["free_bytes"].get<uint64_t>(), d["total_bytes"].get<uint64_t>()) << p;
    // What this server can write (f_bavail), not the blocks kept for root
    // (the disk is shared and moves a little meanwhile).
    const double asked = static_cast<double>(platform::QueryDiskSpace(p).freeBytes);
    // Allows a difference of 64 MiB, as the free space is asked for twice and other processes may
    // write in between.
    EXPECT_NEAR(static_cast<double>(d["free_bytes"].get<uint64_t>()), asked, 64.0 * (1 << 20)) << p;
  }
}

// Every file system that holds a repository is listed, also one that is no
// block device (a tmpfs).
TEST(MountPointsOf, TheDeepestMountAtOrAboveEachPath) {
  using platform::MountEntry;
  // "/mnt/small" has major number 0, so storageRoots would leave it out; mountPointsOf must find
  // it all the same. "/mnt/smaller" shares its first ten characters and catches a plain prefix
  // comparison.
  const std::vector<MountEntry> table = {
      {"/", "ext4", "/dev/sda1", 8, 1},
      {"/mnt/small", "tmpfs", "tmpfs", 0, 40},
      {"/mnt/small/inner", "ext4", "/dev/sdb1", 8, 17},
      {"/mnt/smaller", "tmpfs", "tmpfs", 0, 41},
  };
  // "/mnt/small/inner/r" goes to the mount of 16 characters, not to the one of 10.
  // "/mnt/smallest/r" falls back to "/", because an 'e' and no slash follows "/mnt/small". The
  // fourth and fifth paths repeat a mount already given, and the relative and the empty path are
  // skipped.
  EXPECT_EQ(mountPointsOf(table, {"/mnt/small/repo", "/mnt/small/inner/r", "/mnt/smallest/r", "/mnt/small/other",
                                  "/mnt/small", "relative", ""}),
            (std::vector<std::string>{"/mnt/small", "/mnt/small/inner", "/"}));
  // An empty table holds nothing, not even "/", unlike storageRoots, which puts "/" in by itself.
  EXPECT_TRUE(mountPointsOf({}, {"/x"}).empty());
}

// The drive list keeps the file systems a user stores on.
TEST(StorageRoots, LeavesOutPseudoNamespaceAndBindMounts) {
  using platform::MountEntry;
  // Several rows depend on a single rule. "/run/user/1000/doc" has a device of its own, so only
  // its place below /run drops it. The squashfs image has major number 7, so only its type does.
  // "relative" fails for want of a leading slash.
  const std::vector<MountEntry> table = {
      {"/", "ext4", "/dev/sda1", 8, 1},
      {"/proc", "proc", "proc", 0, 20},
      {"/run/netns", "ext4", "/dev/sda1", 8, 1},  // a folder of / bound below /run
      {"/run/netns/blue", "nsfs", "nsfs", 0, 4},
      {"/run/user/1000/doc", "ext4", "/dev/sdc1", 8, 33},
      {"/home", "ext4", "/dev/sda2", 8, 2},
      {"/srv/backup", "ext4", "/dev/sdb1", 8, 17},
      {"/mnt/same", "ext4", "/dev/sdb1", 8, 17},  // the same disk again
      {"/etc/hosts", "ext4", "/dev/sda2", 8, 2},  // a file
      {"/snap/core/1", "squashfs", "/dev/loop0", 7, 0},
      {"/run/media/ann/USB", "vfat", "/dev/sdd1", 8, 49},
      {"/dev/shm", "tmpfs", "tmpfs", 0, 25},
      {"relative", "ext4", "/dev/sde1", 8, 65},
  };
  auto roots = storageRoots(table, [](const std::string& p) { return p != "/etc/hosts"; });
  EXPECT_EQ(roots, (std::vector<std::string>{"/", "/home", "/srv/backup", "/run/media/ann/USB"}));
  // Without any mount, "/" stays.
  EXPECT_EQ(storageRoots({}, [](const std::string&) { return true; }), std::vector<std::string>{"/"});
}

TEST_F(FsRoutesTest, ListsFoldersFirstInByteOrder) {
  for (const char* d : {"b", "A", ".git", "Zeta"}) fs::create_directory(tmp.path() / d);
  // Five bytes each, which is the size expected further down.
  for (const char* f : {"f", "alpha"}) std::ofstream(tmp.path() / f) << "12345";
  fs::create_directory(tmp.path() / "onlyfiles");
  std::ofstream(tmp.path() / "onlyfiles" / "x") << "x";

  // Byte order puts "." before capitals and capitals before small letters, so "Zeta" comes ahead
  // of "b".
  auto dirsOnly = Browse("path=" + root);
  ASSERT_EQ(dirsOnly.status, 200) << dirsOnly.body;
  EXPECT_EQ(Names(dirsOnly), (std::vector<std::string>{".git", "A", "Zeta", "b", "onlyfiles"}));
  EXPECT_FALSE(dirsOnly.json.contains("home_dir"));
  EXPECT_TRUE(dirsOnly.json["drives"].is_array());

  // The trailing slash must be gone from the returned path. The files follow all folders, so
  // "alpha" stands after "onlyfiles".
  auto all = Browse("path=" + root + "/&show_files=true");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json["path"], root) << "the cleaned path";
  EXPECT_EQ(Names(all), (std::vector<std::string>{".git", "A", "Zeta", "b", "onlyfiles", "alpha", "f"}));
  for (const auto& e : all.json["entries"]) {
    const std::string name = e["name"].get<std::string>();
    // The key is missing for entries that are not hidden, so the lookup needs a default.
    EXPECT_EQ(e.value("hidden", false), name == ".git") << name;
    EXPECT_EQ(e["is_dir"], name != "f" && name != "alpha") << name;
    if (e["is_dir"].get<bool>()) {
      EXPECT_FALSE(e.contains("size")) << name;
    } else {
      EXPECT_EQ(e["size"], 5) << name;
    }
    ASSERT_TRUE(e.contains("mod_time")) << name;
    auto t = base::ParseRFC3339(e["mod_time"].get<std::string>());
    ASSERT_TRUE(t.ok()) << e["mod_time"];
    struct stat st {};
    ASSERT_EQ(::lstat((tmp.path() / name).c_str(), &st), 0);
    EXPECT_EQ(t->Unix(), st.st_mtim.tv_sec) << name;
    // The offset is taken at the file's own time, because daylight saving can make it differ from
    // the offset of another moment.
    EXPECT_EQ(t->offset(), base::Time::FromUnix(st.st_mtim.tv_sec).Local().offset()) << "local time zone";
  }

  // Without show_files a folder of files alone lists nothing.
  auto none = Browse("path=" + root + "/onlyfiles");
  ASSERT_EQ(none.status, 200) << none.body;
  // The file inside is filtered out, no row is added, and the entries stay null.
  EXPECT_TRUE(none.json["entries"].is_null()) << none.body;
}

// The link shows that a system folder is refused through another name as well, even when the rest
// of the path does not exist. The last two rows pass the path checks and fail only when the folder
// is opened.
TEST_F(FsRoutesTest, RefusedPaths) {
  fs::create_directory_symlink("/etc", tmp.path() / "to_etc");
  std::ofstream(tmp.path() / "file") << "x";
  // In the second row %5C is an encoded backslash. The path has no leading slash, so it counts as
  // relative.
  struct Case {
    std::string path;
    int status;
    std::string code;
  } cases[] = {
      {"docs/x", 400, "invalid_path"},
      {"C:%5CWindows", 400, "invalid_path"},
      {"/etc", 403, "forbidden"},
      {"/usr/../etc/ssh", 403, "forbidden"},
      {"/proc/self", 403, "forbidden"},
      {root + "/to_etc", 403, "forbidden"},
      {root + "/to_etc/not/there", 403, "forbidden"},
      {root + "/missing", 400, "browse_error"},
      {root + "/file", 400, "browse_error"},
  };
  for (const auto& c : cases) {
    auto a = Browse("path=" + c.path);
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
    EXPECT_EQ(ErrorCode(a), c.code) << c.path;
  }
}

TEST_F(FsRoutesTest, MkdirCreatesEveryMissingLevel) {
  const std::string target = root + "/n/x/y";
  for (int i = 0; i < 2; ++i) {  // an existing folder is no error
    auto a = Mkdir(PathBody(target));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json, (base::Json{{"status", "ok"}}));
    EXPECT_TRUE(fs::is_directory(target));
  }
  // Looks at the middle level, which was created only on the way to the target, to check that it
  // gets the mode too.
  struct stat st {};
  ASSERT_EQ(::stat((root + "/n/x").c_str(), &st), 0);
  // Leaves the write bits of group and others out of the comparison. 0755 has neither, so the
  // expected value stays 0755; a umask that takes away read or search bits would fail here.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
}

// The PUT row carries a valid body, so the method alone causes its 405. The last row passes the
// path checks and fails in the creation, because a regular file stands where a parent folder is
// needed.
TEST_F(FsRoutesTest, MkdirRefusals) {
  fs::create_directory_symlink("/etc", tmp.path() / "to_etc");
  std::ofstream(tmp.path() / "file") << "x";
  struct Case {
    std::string method, body;
    int status;
    std::string code;
  } cases[] = {
      {"GET", "", 405, "method_not_allowed"},
      {"PUT", PathBody(root + "/put"), 405, "method_not_allowed"},
      {"POST", "", 400, "invalid_request"},
      {"POST", "not json", 400, "invalid_request"},
      {"POST", R"({"path":""})", 400, "invalid_request"},
      {"POST", R"({"path":5})", 400, "invalid_request"},
      {"POST", PathBody("docs/x"), 400, "invalid_path"},
      {"POST", PathBody("/etc/tarnel-mkdir-test"), 403, "forbidden"},
      {"POST", PathBody(root + "/to_etc/tarnel-mkdir-test/deeper"), 403, "forbidden"},
      {"POST", PathBody(root + "/file/sub"), 500, "mkdir_failed"},
  };
  for (const auto& c : cases) {
    auto a = Mkdir(c.body, c.method);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.body << ": " << a.body;
    EXPECT_EQ(ErrorCode(a), c.code) << c.body;
  }
  // Checked after the loop to show that a refusal leaves nothing behind: a 403 or 405 must come
  // before any folder is made.
  EXPECT_FALSE(fs::exists("/etc/tarnel-mkdir-test"));
  EXPECT_FALSE(fs::exists(root + "/put"));
}

}  // namespace
}  // namespace tarnel::api
