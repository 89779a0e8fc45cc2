/*
 * Checks volume classification, the robust delete and the REPO.json readers, mostly without
 * depending on the machine that runs the tests. Volume queries take a FakeVolumes as last
 * argument, which sampleMachine fills with a fixed mount table, and HOME is pinned through
 * ScopedEnv where cloud folders are judged. One test calls the overloads without that argument and
 * so reaches the real host, where it checks relations between figures and not exact values. The
 * delete gets a counting callback in place of a real wait, and the description readers run against
 * a temporary folder and a fake backend.
 */
#include "pkg/infra/fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"

namespace fs = std::filesystem;
using namespace tarnel::fsutil;

namespace {

using base::testing::ScopedEnv;

using base::testing::TempDir;

// A machine with a fixed mount table: removable media cannot be plugged in
// by a test.
class FakeVolumes : public VolumeSystem {
 public:
  std::vector<platform::MountEntry> mounts;
  std::map<std::string, bool> removable;                     // by source device
  std::map<std::string, platform::VolumeIdentity> identity;  // by mount point
  // Tests set this after their normal checks to make the mount table unreadable; the device and
  // identity answers stay as they were.
  bool fail = false;

  base::Result<std::vector<platform::MountEntry>> Mounts() const override {
    if (fail) return base::Error("no mount table");
    return mounts;
  }
  bool IsRemovableDevice(const platform::MountEntry& m) const override {
    // Uses find because operator[] would insert and cannot be called in a const method. A device
    // that is not listed counts as fixed, so the table needs entries just for the removable ones.
    auto it = removable.find(m.source);
    return it != removable.end() && it->second;
  }
  platform::VolumeIdentity Identify(const platform::MountEntry& m) const override {
    // Keyed by mount point, unlike the removable map. A mount without an entry yields a default
    // identity, from which the tests expect serial 0 and an empty label.
    auto it = identity.find(m.mountPoint);
    return it == identity.end() ? platform::VolumeIdentity{} : it->second;
  }
};

// Builds a fresh machine by value, so a test may set fail without touching another. The mounts
// nest (/, then /home, then /home/ann/mnt/snap), which makes the choice of the deepest matching
// mount point visible in the results.
FakeVolumes sampleMachine() {
  FakeVolumes v;
  // STICK stands before CARD here while the volume list is expected the other way round, so a list
  // in table order would fail.
  v.mounts = {
      {"/", "ext4", "/dev/nvme0n1p2", 259, 2},
      {"/home", "btrfs", "/dev/nvme0n1p3", 259, 3},
      {"/run/media/ann/STICK", "vfat", "/dev/sdb1", 8, 17},
      {"/mnt/nas", "nfs4", "nas:/export", 0, 50},
      {"/mnt/ssh", "fuse.sshfs", "ann@host:", 0, 51},
      {"/home/ann/mnt/snap", "fuse.tarnel", "tarnel", 0, 52},
      {"/tmp", "tmpfs", "tmpfs", 0, 30},
      {"/media/cdrom", "iso9660", "/dev/sr0", 11, 0},
      {"/media/ann/CARD", "exfat", "/dev/mmcblk0p1", 179, 1},
  };
  v.removable = {{"/dev/sdb1", true}, {"/dev/mmcblk0p1", true}};
  // The two identities differ in form: a short volume serial with a blank-padded label, and a full
  // UUID. CARD has none on purpose, to cover a removable volume that cannot be identified.
  v.identity = {{"/run/media/ann/STICK", {"1234-ABCD", "STICK   ", "vfat"}},
                {"/", {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "root", "ext4"}}};
  return v;
}

}  // namespace

TEST(FsUtil, DriveTypeTextsAndDisasterProof) {
  // The last row casts 42, which names no enumerator. The cast is well defined because DriveType
  // has int as its fixed underlying type.
  const std::tuple<DriveType, const char*, bool> cases[] = {
      {DriveType::Unknown, "unknown", false},
      {DriveType::Invalid, "invalid", false},
      {DriveType::Local, "local", false},
      {DriveType::Removable, "removable", true},
      {DriveType::Network, "network", true},
      {DriveType::CDROM, "cdrom", false},
      {DriveType::RAMDisk, "ramdisk", false},
      {DriveType::Cloud, "cloud", true},
      {static_cast<DriveType>(42), "unknown", false},
  };
  for (const auto& [t, text, proof] : cases) {
    EXPECT_EQ(DriveTypeString(t), text);
    EXPECT_EQ(IsDisasterProof(t), proof) << text;
  }
  Volume v;
  // 305441741 is 0x1234ABCD: the high half prints as 1234, the low half as ABCD.
  v.Serial = 305441741;
  EXPECT_EQ(v.SerialHex(), "1234-ABCD");
  // Both halves are small here, so each must be padded with zeros to four digits.
  v.Serial = 0x000A0001;
  EXPECT_EQ(v.SerialHex(), "000A-0001");
}

TEST(FsUtil, ClassifyPathByMount) {
  // The Dropbox row depends on this value. With another home folder that path would be judged by
  // its mount, btrfs on /home, and come out local.
  ScopedEnv home("HOME", "/home/ann");
  FakeVolumes machine = sampleMachine();
  const std::pair<const char*, DriveType> cases[] = {
      {"/home/ann/Documents", DriveType::Local},
      {"/", DriveType::Local},
      {"/run/media/ann/STICK/backup", DriveType::Removable},
      {"/run/media/ann/STICKER", DriveType::Local},  // not inside the mount point
      {"/mnt/nas/share", DriveType::Network},
      {"/mnt/ssh", DriveType::Network},
      {"/home/ann/mnt/snap/x", DriveType::Network},  // a user-space file system
      {"/tmp/work", DriveType::RAMDisk},
      {"/media/cdrom/setup", DriveType::CDROM},
      {"relative/folder", DriveType::Local},
      {"S3://bucket/repo", DriveType::Cloud},
      {"cloud://3/base", DriveType::Cloud},
      {"webdavs://host/dav", DriveType::Cloud},
      {"/home/ann/Dropbox/work", DriveType::Cloud},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(ClassifyPath(path, machine), want) << path;
  }
  // Without a mount table an absolute path cannot be placed and is Unknown, while a relative one
  // is still Local, as it needs no mount lookup.
  machine.fail = true;
  EXPECT_EQ(ClassifyPath("/home/ann/Documents", machine), DriveType::Unknown);
  EXPECT_EQ(ClassifyPath("relative", machine), DriveType::Local);
}

TEST(FsUtil, CloudSyncFolders) {
  // The trailing slash and the capital A are deliberate: the first row spells the folder /home/ann
  // and must still match.
  ScopedEnv home("HOME", "/home/Ann/");
  // A folder name has to end at a boundary. For OneDrive that is the end of the path, a slash, or
  // the " - " before an organisation's name, so OneDriveBackup is refused. The last row lacks its
  // leading slash and therefore does not lie under the home folder.
  const std::pair<const char*, bool> cases[] = {
      {"/home/ann/OneDrive", true},
      {"/home/Ann/OneDrive/Docs", true},
      {"/home/Ann/OneDrive - Contoso Ltd/Reports", true},
      {"/home/Ann/OneDriveBackup", false},
      {"/home/Ann/Dropbox", true},
      {"/home/Ann/Dropbox/x", true},
      {"/home/Ann/DropboxOld", false},
      {"/home/Ann/My Drive Copies", true},  // no boundary for this folder
      {"/home/Ann/iCloudDrive/Photos", true},
      {"/home/Ann/iCloudDrive2", false},
      {"/home/Ann/Documents", false},
      {"/other/Dropbox", false},
      {"home/Ann/Dropbox", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsCloudSyncDir(path), want) << path;
  // The same path was accepted above; with no home folder there is nothing to compare it with.
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_FALSE(IsCloudSyncDir("/home/Ann/Dropbox"));
}

TEST(FsUtil, RemovableVolumesAndVolumeOfAPath) {
  FakeVolumes machine = sampleMachine();
  auto vols = ListRemovableVolumes(machine);
  // Stops the test here on a wrong count, as the lines below index the vector. /media/cdrom lies
  // under /media too, but its iso9660 file system makes it optical and keeps it out of the list.
  ASSERT_EQ(vols.size(), 2u);
  EXPECT_EQ(vols[0].RootPath, "/media/ann/CARD");  // mount-point order
  EXPECT_EQ(vols[0].Serial, 0u);                   // no identity: serial 0, no label
  EXPECT_EQ(vols[0].Label, "");
  EXPECT_EQ(vols[1].RootPath, "/run/media/ann/STICK");
  EXPECT_EQ(vols[1].SerialHex(), "1234-ABCD");
  // The identity holds "STICK" followed by three blanks, which must be gone.
  EXPECT_EQ(vols[1].Label, "STICK");
  for (const auto& v : vols) EXPECT_EQ(v.Type, DriveType::Removable);

  // No mount in the table covers /etc, so the root mount answers.
  auto [root, ok] = VolumeForPath("/etc/hosts", machine);
  ASSERT_TRUE(ok);
  EXPECT_EQ(root.RootPath, "/");
  EXPECT_EQ(root.Type, DriveType::Local);
  EXPECT_EQ(root.SerialHex(), "0F1E-2D3C");  // first 8 hex digits of the UUID
  EXPECT_EQ(root.Label, "root");

  // A user-space file system is network for ClassifyPath but local here.
  auto [snap, ok2] = VolumeForPath("/home/ann/mnt/snap/file", machine);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(snap.Type, DriveType::Local);
  // fuse.sshfs is a user-space file system as well but stays network, so the local answer above
  // does not extend to it.
  EXPECT_EQ(VolumeForPath("/mnt/ssh/x", machine).first.Type, DriveType::Network);

  EXPECT_FALSE(VolumeForPath("relative", machine).second);
  // An unreadable table is not reported as an error: one query answers false, the other an empty
  // list.
  machine.fail = true;
  EXPECT_FALSE(VolumeForPath("/etc", machine).second);
  EXPECT_TRUE(ListRemovableVolumes(machine).empty());
}

TEST(FsUtil, RealMachineQueries) {
  // Through the Linux layer of this machine: /proc, statvfs.
  EXPECT_EQ(ClassifyPath("/proc/self"), DriveType::Local);
  auto [v, ok] = VolumeForPath("/");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v.RootPath, "/");
  // Containers may lack /dev/shm or mount something else there. The RAM disk check therefore runs
  // just when the table itself says tmpfs.
  if (fs::exists("/dev/shm")) {
    auto mounts = platform::ReadMountTable();
    ASSERT_TRUE(mounts.ok());
    auto m = platform::FindMountFor(*mounts, "/dev/shm/x");
    ASSERT_TRUE(m.has_value());
    if (m->fsType == "tmpfs") {
      EXPECT_EQ(ClassifyPath("/dev/shm/x"), DriveType::RAMDisk);
    }
  }
  auto disk = GetDiskSpaceInfo("/");
  EXPECT_TRUE(disk.ok);
  EXPECT_GT(disk.totalBytes, 0u);
  EXPECT_LE(disk.freeBytes, disk.totalBytes);
  // A failed query must leave the sizes at 0 besides clearing ok.
  auto none = GetDiskSpaceInfo("/no/such/place");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.totalBytes, 0u);

  EXPECT_GT(GetTotalSystemMemoryMB(), 0);
  EXPECT_GT(GetAvailableSystemMemoryMB(), 0);
  EXPECT_LE(GetAvailableSystemMemoryMB(), GetTotalSystemMemoryMB());
  // 64 << 20 bytes are 64 MiB. Filling with 1 writes to the pages; memory that is merely reserved
  // would not count as resident and the check for 64 could fail.
  std::vector<char> big(64 << 20, 1);  // touched, so resident
  EXPECT_GE(GetProcessMemoryMB(), 64);
  // clear() keeps the capacity, so shrink_to_fit() is needed to ask for the block's release before
  // the trim. How much memory really goes back depends on the allocator, hence the weak check for
  // a positive figure.
  big.clear();
  big.shrink_to_fit();
  TrimWorkingSet();
  EXPECT_GT(GetProcessMemoryMB(), 0);
}

TEST(FsUtil, RemoveAllWithRetry) {
  int sleeps = 0;
  // Stands in for the real wait, so the failing case takes no 400 ms, and checks the length of
  // each wait asked for. The counter is shared by the blocks below.
  auto countSleeps = [&](base::Duration d) {
    EXPECT_EQ(d, std::chrono::milliseconds(100));
    ++sleeps;
  };
  {
    SCOPED_TRACE("a tree with read-only entries");
    TempDir dir;
    fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "sub" / "deeper");
    std::ofstream(tree / "ro.txt") << "x";
    std::ofstream(tree / "sub" / "deeper" / "f") << "y";
    // The target of the symlink lies beside the tree with mode 0400, so a delete or a permission
    // change that followed the link would show.
    std::ofstream(dir.path() / "outside") << "keep";
    ::chmod((dir.path() / "outside").c_str(), 0400);
    fs::create_symlink(dir.path() / "outside", tree / "link");
    ::chmod((tree / "ro.txt").c_str(), 0444);
    ::chmod((tree / "sub").c_str(), 0555);
    ASSERT_TRUE(RemoveAllWithRetry(tree.string(), countSleeps).ok());
    EXPECT_FALSE(fs::exists(tree));
    // The link went, not what it points at, whose permissions stay as they were.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "outside").c_str(), &st), 0);
    // st_mode also carries the file type; the mask leaves the nine permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_EQ(sleeps, 0);
  }
  {
    SCOPED_TRACE("a missing path is already removed");
    TempDir dir;
    EXPECT_TRUE(RemoveAllWithRetry((dir.path() / "nothing").string(), countSleeps).ok());
  }
  {
    SCOPED_TRACE("a path that cannot be removed: five attempts, four waits");
    sleeps = 0;
    // The kernel refuses to unlink entries of /proc, even for root, so each attempt fails. Waits
    // lie between attempts and none follows the last: five attempts, four waits.
    auto st = RemoveAllWithRetry("/proc/self/status", countSleeps);
    EXPECT_EQ(st.message(), "failed to remove path after 5 retries: /proc/self/status");
    EXPECT_EQ(sleeps, 4);
  }
}

TEST(FsUtil, RepoDescription) {
  TempDir dir;
  fs::create_directories(dir.path() / ".tarnel-backup");
  // Opening an ofstream truncates, so each call replaces the previous description. The temporary
  // stream is destroyed at the end of the statement, which flushes the file before it is read.
  auto write = [&](const std::string& s) { std::ofstream(dir.path() / ".tarnel-backup" / "REPO.json") << s; };

  write(R"({"version":1})");
  auto d = ReadRepoDescription(dir.path().string());
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->Version, 1);
  EXPECT_EQ(d->RepoID, "");
  EXPECT_TRUE(d->Sources.empty());
  EXPECT_FALSE(d->Encrypted);

  write(R"({"version":2,"format":"qvr","repo_id":"r-1","created_at":"2026-01-02T03:04:05Z","display_name":"Home",
      "encrypted":true,"repo_type":"local","software":{"name":"Tarnel Backup","version":"0.1.67"},
      "sources":[{"source_id":9007199254740993,"path":"/home/ann","name":"Home","group":"g","schedule":"daily",
      "retention":"smart","exclude_patterns":["*.tmp","cache/"],"enable_ai":true,"watch_mode":"realtime",
      "last_backup_at":"2026-01-02T00:00:00Z"},{"source_id":2}],
      "stats":{"snapshot_count":12,"total_size_bytes":123456789012,"last_backup_at":"x"},"unknown":{"a":1}})");
  // Fields may be missing within a source too (the second has just its id), and a key the reader
  // does not know is ignored.
  d = ReadRepoDescription(dir.path().string());
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->Software.Version, "0.1.67");
  ASSERT_EQ(d->Sources.size(), 2u);
  // This is 2^53 + 1, which a double cannot hold: a number read through floating point would end
  // in 992.
  EXPECT_EQ(d->Sources[0].SourceID, 9007199254740993);
  EXPECT_EQ(d->Sources[0].ExcludePatterns, (std::vector<std::string>{"*.tmp", "cache/"}));
  EXPECT_TRUE(d->Sources[0].EnableAI);
  EXPECT_EQ(d->Sources[1].SourceID, 2);
  EXPECT_EQ(d->Sources[1].LastBackupAt, "");
  // Larger than 32 bits can hold (4294967295), so the size must stay 64-bit throughout.
  EXPECT_EQ(d->Stats.TotalSizeBytes, 123456789012);

  // Three values of the wrong JSON type and one malformed text. All share the prefix "parse
  // REPO.json: "; rfind with position 0 tests for that prefix and leaves the detail after it open.
  for (const char* bad : {R"({"version":"1"})", R"({"sources":{}})", R"({"stats":[1]})", "{not json"}) {
    write(bad);
    auto r = ReadRepoDescription(dir.path().string());
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("parse REPO.json: ", 0), 0u) << r.error().message();
  }
  // A file that cannot be read has its own prefix, so callers can tell absence from bad content.
  auto missing = ReadRepoDescription((dir.path() / "elsewhere").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("read REPO.json: ", 0), 0u) << missing.error().message();
}

TEST(FsUtil, RepoDescriptionFromACloudBackend) {
  tarnel::cloud::testing::FakeBackend backend;
  auto ctx = base::Context::Background();
  auto r = ReadRepoDescriptionCloud(ctx, backend);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "download REPO.json: object not found: .tarnel-backup/REPO.json");
  // One get means that a missing object is not asked for again.
  EXPECT_EQ(backend.Calls("get"), 1);

  backend.SetObject(".tarnel-backup/REPO.json", R"({"version":3,"repo_id":"cloud-1"})");
  r = ReadRepoDescriptionCloud(ctx, backend);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->RepoID, "cloud-1");
  // A string is not converted to a boolean; the wrong type is a parse error here as in the local
  // reader.
  backend.SetObject(".tarnel-backup/REPO.json", R"({"encrypted":"yes"})");
  r = ReadRepoDescriptionCloud(ctx, backend);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("parse REPO.json: ", 0), 0u);
}
