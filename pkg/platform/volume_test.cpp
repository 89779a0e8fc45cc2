/*
 * Checks the volume functions first on fixed text and then against the running system. Mount
 * parsing feeds its entries straight into path lookup, and the serial rules run from a table of
 * cases. The last test formats a real ext4 image with a chosen UUID and label, then expects the
 * probe to report both and the serial to follow from them.
 */
#include "pkg/platform/volume.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/testing/testing.h"

extern char** environ;
namespace fs = std::filesystem;

// The sample mixes lines with zero, one and two optional fields, an escaped space and a line that
// must be dropped.
TEST(Volume, ParsesMountInfo) {
  const char* text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "40 27 8:17 / /run/media/ann/MY\\040STICK rw,nosuid shared:5 master:3 - vfat /dev/sdb1 rw,fmask=0022\n"
      "41 27 0:50 / /mnt/nas rw - nfs4 nas:/export rw,vers=4.2\n"
      "garbage line\n"
      "42 27 0:51 / /mnt/ssh rw - fuse.sshfs ann@host: rw\n";
  auto m = platform::ParseMountInfo(text);
  // Six lines go in, but "garbage line" has no separator, so five entries remain and the indexes
  // after it shift down by one.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1].mountPoint, "/");
  EXPECT_EQ(m[1].major, 259u);
  EXPECT_EQ(m[1].minor, 2u);
  EXPECT_EQ(m[2].mountPoint, "/run/media/ann/MY STICK");
  EXPECT_EQ(m[2].fsType, "vfat");
  EXPECT_EQ(m[2].source, "/dev/sdb1");
  EXPECT_EQ(m[3].fsType, "nfs4");
  EXPECT_EQ(m[4].fsType, "fuse.sshfs");

  // The near miss "MY STICKS" must fall through to the root, and the path with ".." must be
  // normalised before matching.
  const std::pair<const char*, const char*> lookups[] = {
      {"/run/media/ann/MY STICK/photos", "/run/media/ann/MY STICK"},
      {"/run/media/ann/MY STICKS", "/"},
      {"/mnt/nas/../ssh/x", "/mnt/ssh"},
      {"/proc", "/proc"},
      {"/home", "/"},
  };
  for (const auto& [path, mount] : lookups) {
    auto e = platform::FindMountFor(m, path);
    ASSERT_TRUE(e.has_value()) << path;
    EXPECT_EQ(e->mountPoint, mount) << path;
  }
  EXPECT_FALSE(platform::FindMountFor(m, "relative").has_value());

  // The live table differs between machines, so only the presence of a mount holding "/" is
  // checked.
  auto real = platform::ReadMountTable();
  ASSERT_TRUE(real.ok());
  ASSERT_TRUE(platform::FindMountFor(*real, "/").has_value());
}

TEST(Volume, SerialRules) {
  // The zero results cover an empty UUID, a non-hex letter and "12-34", which has only four digits
  // where eight are needed.
  const std::tuple<const char*, const char*, uint32_t> cases[] = {
      {"vfat", "1234-ABCD", 0x1234ABCD},
      {"exfat", "0A1B-2C3D", 0x0A1B2C3D},
      {"ntfs", "0123456789ABCDEF", 0x89ABCDEF},
      {"ext4", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 0x0F1E2D3C},
      {"btrfs", "", 0},
      {"xfs", "not-hex-at-all", 0},
      {"vfat", "12-34", 0},
  };
  for (const auto& [type, uuid, want] : cases) {
    EXPECT_EQ(platform::VolumeSerialFromUUID(type, uuid), want) << type << " " << uuid;
  }
}

TEST(Volume, ProbesAFileSystemImage) {
  base::testing::TempDir tmp("volume");
  const fs::path& dir = tmp.path();
  const std::string image = (dir / "disk.img").string();
  {
    std::ofstream out(image, std::ios::binary);
    // Writing a single byte at the last offset gives the file its full 8 MiB without writing the
    // rest. The enclosing block closes the stream before the formatter runs.
    out.seekp(8 * 1024 * 1024 - 1);
    out.put('\0');
  }
  std::string uuid = "c0ffee00-1234-4abc-8def-0123456789ab";
  const char* candidates[] = {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"};
  const char* mkfs = nullptr;
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) mkfs = c;
  }
  if (mkfs == nullptr) {
    GTEST_SKIP() << "mkfs.ext4 is not available";
  }
  // -F lets mkfs work on a regular file without asking, -U and -L set the values expected below,
  // and the null pointer ends the list.
  char* argv[] = {const_cast<char*>(mkfs),
                  const_cast<char*>("-q"),
                  const_cast<char*>("-F"),
                  const_cast<char*>("-U"),
                  uuid.data(),
                  const_cast<char*>("-L"),
                  const_cast<char*>("BACKUPS"),
                  const_cast<char*>(image.c_str()),
                  nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, mkfs, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // The probe must wait until the formatter has exited, or it could read a half-written image.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto id = platform::ProbeVolumeIdentity(image);
  EXPECT_EQ(id.uuid, uuid);
  EXPECT_EQ(id.label, "BACKUPS");
  EXPECT_EQ(id.type, "ext4");
  EXPECT_EQ(platform::VolumeSerialFromUUID(id.type, id.uuid), 0xC0FFEE00u);
  // A missing path can be neither probed nor resolved to a link, so the result is empty, not an
  // error.
  auto none = platform::ProbeVolumeIdentity((dir / "missing").string());
  EXPECT_EQ(none.uuid, "");
}
