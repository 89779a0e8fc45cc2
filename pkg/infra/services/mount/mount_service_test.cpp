/*
 * Exercises the mount service against counting fakes in place of a kernel mount and a network
 * server. A harness owns a temporary data folder, a fake clock and a mount table file, and its
 * deps() hands the service lambdas that write back into the harness. A test calls Mount or Unmount
 * and then reads what reached the FUSE, WebDAV, file manager and release hooks. Those lambdas keep
 * a plain pointer to the harness, so it is declared before the service and outlives it. The last
 * test swaps in the real FUSE host and skips itself where FUSE is not usable.
 */
#include "pkg/infra/services/mount/mount_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/mount/mount_slots.h"
#include "pkg/platform/fuse_host.h"
#include "pkg/platform/testing/tree_fs.h"

namespace tarnel::services {
namespace {

using base::testing::bg;

// A file system nobody reads: the service only hands it to the hosts.
class idleFS : public platform::SnapshotFS {
 public:
  // Reading looks like an empty tree and changing anything is refused, so a host that did use it
  // would get plain errors, never data.
  base::Result<platform::SnapshotFileInfo> Stat(const base::Context&, std::string_view) override {
    return platform::ErrFSNotExist;
  }
  base::Result<std::vector<platform::SnapshotFileInfo>> ReadDir(const base::Context&, std::string_view) override {
    return std::vector<platform::SnapshotFileInfo>{};
  }
  base::Result<std::shared_ptr<platform::SnapshotFile>> Open(const base::Context&, std::string_view) override {
    return platform::ErrFSNotExist;
  }
  base::Status Mkdir(const base::Context&, std::string_view) override { return platform::ErrFSPermission; }
  base::Status RemoveAll(const base::Context&, std::string_view) override { return platform::ErrFSPermission; }
  base::Status Rename(const base::Context&, std::string_view, std::string_view) override {
    return platform::ErrFSPermission;
  }
};

// What a test keeps of one fake FUSE mount. The service owns and destroys the mount object, so the
// count lives behind a shared pointer: a copy of the record still points at the counter which the
// mount increases.
struct fuseRecord {
  std::string mountPoint;
  // A test calls this to play a mount that goes away by itself.
  std::function<void()> ended;
  // Atomic because a mount that ended by itself is unmounted by a task of the service while the
  // test polls the count.
  std::shared_ptr<std::atomic<int>> unmounts = std::make_shared<std::atomic<int>>(0);
};

class fakeFuseMount : public fuseMountFS {
 public:
  explicit fakeFuseMount(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {}
  void unmount() override { ++*n_; }

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

// Outlives its fakeServer in the same way. The two kinds of stop are counted apart because Unmount
// is expected to use Stop and UnmountAll to use StopUnbounded.
struct serverRecord {
  int port = 0;
  std::string password;
  int stops = 0;
  int unboundedStops = 0;
};

class fakeServer : public mount::LoopbackServer {
 public:
  explicit fakeServer(std::shared_ptr<serverRecord> r) : r_(std::move(r)) {}
  int Port() const override { return r_->port; }
  void Stop() override { ++r_->stops; }
  void StopUnbounded() override { ++r_->unboundedStops; }

 private:
  std::shared_ptr<serverRecord> r_;
};

class fakeFactory : public mount::LoopbackServerFactory {
 public:
  base::Result<std::unique_ptr<mount::LoopbackServer>> Start(std::shared_ptr<platform::SnapshotFS>,
                                                             const std::string& password,
                                                             std::function<void(const std::string&)> log) override {
    if (fail) return base::Error("find port: no port");
    auto r = std::make_shared<serverRecord>();
    // Taken before the record is added, so the first server gets 40000 and the second 40001.
    r->port = 40000 + static_cast<int>(servers.size());
    r->password = password;
    servers.push_back(r);
    // The credential test looks for this line in the debug log, which shows that the callback
    // given to the server ends up there.
    if (log) log("server started on 127.0.0.1");
    return std::unique_ptr<mount::LoopbackServer>(std::make_unique<fakeServer>(r));
  }
  bool fail = false;
  std::vector<std::shared_ptr<serverRecord>> servers;
};

// A service over a temporary data folder with counting hosts.
struct harness {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration.
  base::testing::TempDir dir{"mount-svc"};
  std::string data = (dir.path() / "data").string();
  std::string mountinfo = (dir.path() / "mountinfo").string();
  std::string debugLog = (dir.path() / "home/.tarnel-backup/logs/mount_debug.log").string();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<fakeFactory> factory = std::make_shared<fakeFactory>();
  std::mutex mu;
  std::vector<fuseRecord> fuse;
  std::vector<std::string> explorer, detached, closed;
  int opens = 0;
  // The lambdas read both flags at each call, so a test may flip them later. For mounts,
  // fuseAvailable counts only when the service is built, while fuseFails acts on the next FUSE
  // mount.
  bool fuseAvailable = true;
  bool fuseFails = false;

  harness() {
    std::filesystem::create_directories(data);
    // An empty table means that no system mount holds a slot, whatever is mounted on the machine
    // running the tests.
    std::ofstream(mountinfo) << "";
  }

  mountServiceDeps deps() {
    mountServiceDeps d;
    d.dataDir = data;
    d.openFS = [this](const base::Context&, int64_t, int64_t, const std::string&, const std::string&,
                      std::function<void(const std::string&)>) -> base::Result<std::shared_ptr<platform::SnapshotFS>> {
      ++opens;
      return std::shared_ptr<platform::SnapshotFS>(std::make_shared<idleFS>());
    };
    d.fuseMount = [this](std::shared_ptr<platform::SnapshotFS>, const std::string& point,
                         std::function<void()> ended) -> base::Result<std::unique_ptr<fuseMountFS>> {
      // Returns before anything is recorded, so `fuse` lists successful mounts only and its index
      // follows their order.
      if (fuseFails) return base::Error("fuse_session_mount failed");
      std::lock_guard lock(mu);
      fuseRecord r;
      r.mountPoint = point;
      r.ended = std::move(ended);
      fuse.push_back(r);
      return std::unique_ptr<fuseMountFS>(std::make_unique<fakeFuseMount>(r.unmounts));
    };
    d.checkFUSE = [this] {
      mount::FuseStatus s;
      s.Available = fuseAvailable;
      if (fuseAvailable) s.WinFSPPath = "/dev/fuse";
      return s;
    };
    d.loopback = factory;
    d.openExplorer = [this](const std::string& p) { explorer.push_back(p); };
    d.detachStale = [this](const std::string& p) { detached.push_back(p); };
    d.closeResources = [this](const std::string& k) { closed.push_back(k); };
    // `slots` stays unset, so the service makes its own table over this file and the temporary
    // data folder.
    d.mountInfoPath = mountinfo;
    d.debugLogPath = debugLog;
    // The clean-up loop sleeps on this clock and therefore wakes only when a test advances it.
    d.clock = clock;
    return d;
  }
};

TEST(MountService, FuseMountsTakeSlotsAndRepeatAnswersTheSame) {
  harness h;
  mountService svc(h.deps());
  auto a = svc.Mount(bg, 7, 1000, "", true);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->MountPoint, h.data + "/mounts/Z");
  EXPECT_EQ(a->Type, mount::MountTypeFUSE);
  struct stat st {};
  ASSERT_EQ(::stat(a->MountPoint.c_str(), &st), 0);
  // st_mode also carries the file type. The mask keeps the permission bits, so 040700 of a folder
  // becomes 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((h.data + "/mounts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same snapshot and scope: the same answer, no second opening, no
  // second file manager.
  auto again = svc.Mount(bg, 7, 1000, "", true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->MountPoint, a->MountPoint);
  EXPECT_EQ(h.opens, 1);
  EXPECT_EQ(h.explorer, std::vector<std::string>{a->MountPoint});

  // Another scope of the same snapshot gets the next slot.
  auto b = svc.Mount(bg, 7, 1000, "docs/a b", false);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->MountPoint, h.data + "/mounts/Y");

  auto list = svc.ListMounts(bg);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].DriveLetter, "Z");
  EXPECT_EQ(list[0].MountPoint, a->MountPoint);
  EXPECT_EQ(list[0].MountedAt, h.clock->Now().UnixMicro());
  EXPECT_EQ(list[0].TimeoutAt, 0);
  EXPECT_EQ(list[1].ScopePath, "docs/a b");
  EXPECT_EQ(list[0].Path(), a->MountPoint);
  // A copy: changing it changes nothing.
  list.clear();
  EXPECT_EQ(svc.ListMounts(bg).size(), 2u);

  // Unmount frees the slot: the next mount takes Z again.
  ASSERT_TRUE(svc.Unmount(bg, 7, 1000, "").ok());
  EXPECT_EQ(h.fuse[0].unmounts->load(), 1);
  // The key is source id, snapshot time and scope joined by colons; an empty scope leaves the
  // colon at the end.
  EXPECT_EQ(h.closed, std::vector<std::string>{"7:1000:"});
  auto c = svc.Mount(bg, 8, 1, "", false);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->MountPoint, h.data + "/mounts/Z");
}

TEST(MountService, SlotsBusyInTheSystemTableAreSkippedAndStaleOnesDetached) {
  harness h;
  // Written before the service is built, since stale slots are looked for in its constructor. The
  // temporary stream closes at the end of the statement, so the text is in the file by then. The
  // lines are a tarnel mount on a slot, a foreign mount on a slot, and a tarnel mount outside the
  // slots.
  std::ofstream(h.mountinfo) << "36 35 98:0 / " << h.data
                             << "/mounts/Z rw,nosuid - fuse.tarnel tarnel-snapshot rw,user_id=0\n"
                             << "37 35 98:0 / " << h.data << "/mounts/Y rw shared:1 - ext4 /dev/sda1 rw\n"
                             << "38 35 98:0 / /mnt/other rw - fuse.tarnel tarnel-snapshot rw\n";
  mountService svc(h.deps());
  // Only the tarnel mount on a slot folder is detached.
  EXPECT_EQ(h.detached, std::vector<std::string>{h.data + "/mounts/Z"});
  // The fake table still lists both: the next free slot is X.
  auto a = svc.Mount(bg, 1, 2, "", false);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->MountPoint, h.data + "/mounts/X");
}

// One slot table for every kind of mount: a slot another mount holds is
// skipped, a released one is taken again, and none left is an error.
TEST(MountService, SharedSlotTableNeverGivesOneSlotTwice) {
  harness h;
  auto d = h.deps();
  // The test keeps a pointer to the table it gives the service, so it can claim and release beside
  // it.
  auto slots = NewMountSlotTable(h.data, h.mountinfo);
  d.slots = slots;
  mountService svc(std::move(d));
  auto other = slots->Claim();  // another kind of mount takes Z
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->Name, "Z");
  EXPECT_EQ(other->Folder, h.data + "/mounts/Z");
  auto a = svc.Mount(bg, 1, 2, "", false);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->MountPoint, h.data + "/mounts/Y");
  // Dropping the returned slot does not free it: X stays held until Release names it, which the
  // count further down relies on.
  EXPECT_EQ(slots->Claim()->Name, "X");
  // The service's unmount gives Y back to the table.
  ASSERT_TRUE(svc.Unmount(bg, 1, 2, "").ok());
  EXPECT_EQ(slots->Claim()->Name, "Y");
  slots->Release("Z");
  EXPECT_EQ(slots->Claim()->Name, "Z");
  // Z, Y and X are held: the other 20 go, then nothing is left.
  for (char c = 'W'; c >= 'D'; --c) {
    auto s = slots->Claim();
    ASSERT_TRUE(s.ok()) << c;
    EXPECT_EQ(s->Name, std::string(1, c));
  }
  auto none = slots->Claim();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no available drive letters");
  // With no slot left a snapshot mount falls back to WebDAV.
  auto fallback = svc.Mount(bg, 3, 4, "", false);
  ASSERT_TRUE(fallback.ok()) << fallback.error().message();
  EXPECT_EQ(fallback->Type, mount::MountTypeWebDAV);
}

TEST(MountService, ParseMountInfo) {
  // The first line has no optional fields before the lone dash and the second has two, so the type
  // is not at a fixed column. In the text \040 stands for a space and \134 for a backslash. The
  // last line has no dash and counts as malformed.
  auto m = parseMountInfo(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 0:5 / /tmp/a\\040b\\134c rw shared:2 master:1 - fuse.tarnel tarnel-snapshot ro\n"
      "garbage\n"
      "3 1 0:6 / /x rw\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].MountPoint, "/");
  EXPECT_EQ(m[0].FSType, "ext4");
  EXPECT_EQ(m[1].MountPoint, "/tmp/a b\\c");
  EXPECT_EQ(m[1].FSType, "fuse.tarnel");
}

TEST(MountService, WebDAVFallbackCarriesACredentialTheLogsNeverShow) {
  struct tc {
    const char* name;
    bool available;
    bool fails;
  };
  // Two ways lead to WebDAV: the host is reported absent when the service is built, or it is
  // present and the mount itself fails.
  for (const tc& c : {tc{"fuse unavailable", false, false}, tc{"fuse mount fails", true, true}}) {
    SCOPED_TRACE(c.name);
    harness h;
    h.fuseAvailable = c.available;
    h.fuseFails = c.fails;
    // Starts before the service is built, so lines logged by the constructor are searched for the
    // password too.
    base::testing::CaptureLog logs;
    mountService svc(h.deps());
    auto a = svc.Mount(bg, 3, 4, "", true);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->Type, mount::MountTypeWebDAV);
    ASSERT_EQ(h.factory->servers.size(), 1u);
    // Refers to a string inside the shared record, not to an element of the vector, so it stays
    // valid when the second mount makes `servers` grow.
    const auto& pw = h.factory->servers[0]->password;
    // 256 bits at 6 bits a character need 43 characters; padding would make it 44.
    EXPECT_EQ(pw.size(), 43u);  // 32 bytes, base64url without padding
    EXPECT_EQ(pw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(a->MountPoint, "http://tarnel:" + pw + "@127.0.0.1:40000/");
    auto list = svc.ListMounts(bg);
    ASSERT_EQ(list.size(), 1u);
    // A WebDAV mount holds no slot, so it has no letter to show.
    EXPECT_EQ(list[0].DriveLetter, "");
    EXPECT_EQ(list[0].MountPoint, a->MountPoint);
    // The address with its credential is never handed to a file manager.
    EXPECT_TRUE(h.explorer.empty());
    // A second mount gets its own server and its own password.
    auto b = svc.Mount(bg, 3, 5, "", false);
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(h.factory->servers.size(), 2u);
    EXPECT_NE(h.factory->servers[1]->password, pw);
    EXPECT_NE(b->MountPoint, a->MountPoint);
    // Asked again: the same address, logged without its credential.
    auto again = svc.Mount(bg, 3, 4, "", false);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->MountPoint, a->MountPoint);
    // One copy of the lines, so that begin and end below belong to the same container.
    const auto logged = logs.Lines();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
      return l.find("Already mounted") != std::string::npos && l.find("http://127.0.0.1:40000/") != std::string::npos;
    }));

    const std::string debug = base::testing::ReadFileText(h.debugLog);
    // The debug log gets only host and port, because the full mount point contains the password.
    EXPECT_NE(debug.find("WebDAV mount SUCCESS: mountPoint=127.0.0.1:40000 port=40000"), std::string::npos) << debug;
    EXPECT_NE(debug.find("server started on 127.0.0.1"), std::string::npos);
    EXPECT_EQ(debug.find(pw), std::string::npos);
    for (const auto& l : logs.Lines()) EXPECT_EQ(l.find(pw), std::string::npos) << l;

    ASSERT_TRUE(svc.Unmount(bg, 3, 4, "").ok());
    // One mount is ended with the bounded stop, and the other mount of the same source stays
    // listed.
    EXPECT_EQ(h.factory->servers[0]->stops, 1);
    EXPECT_EQ(svc.ListMounts(bg).size(), 1u);
  }
}

TEST(MountService, FailedMountLeavesNothing) {
  harness h;
  h.fuseFails = true;
  h.factory->fail = true;
  mountService svc(h.deps());
  auto a = svc.Mount(bg, 1, 1, "", false);
  ASSERT_FALSE(a.ok());
  // The caller sees the error of the fallback, which was tried last, not the FUSE error before it.
  EXPECT_EQ(a.error().message(), "find port: no port");
  EXPECT_TRUE(svc.ListMounts(bg).empty());
  // The file system is opened before either host is tried, so a mount that fails on both must
  // still release what was opened under its key.
  EXPECT_EQ(h.closed, std::vector<std::string>{"1:1:"});

  // Without a loopback factory the fallback fails plainly.
  harness h2;
  // Set before the service is built, as the constructor's check decides whether FUSE is tried at
  // all.
  h2.fuseAvailable = false;
  auto d = h2.deps();
  d.loopback = nullptr;
  mountService svc2(std::move(d));
  auto b = svc2.Mount(bg, 1, 1, "", false);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().message().find("loopback WebDAV server absent"), std::string::npos);
  EXPECT_TRUE(svc2.ListMounts(bg).empty());
}

TEST(MountService, UnmountOfNothingAndUnmountAllTwice) {
  harness h;
  h.fuseFails = false;
  mountService svc(h.deps());
  ASSERT_TRUE(svc.Mount(bg, 1, 1, "", false).ok());
  // Flipped between two mounts of one service, so that UnmountAll meets both a FUSE mount and a
  // WebDAV server.
  h.fuseFails = true;
  ASSERT_TRUE(svc.Mount(bg, 1, 2, "", false).ok());  // WebDAV
  // Unmounting something that is not listed succeeds and touches no other mount.
  EXPECT_TRUE(svc.Unmount(bg, 9, 9, "nothing").ok());
  EXPECT_EQ(svc.ListMounts(bg).size(), 2u);

  ASSERT_TRUE(svc.UnmountAll(bg).ok());
  EXPECT_TRUE(svc.ListMounts(bg).empty());
  EXPECT_EQ(h.fuse[0].unmounts->load(), 1);
  EXPECT_EQ(h.factory->servers[0]->unboundedStops, 1);
  ASSERT_TRUE(svc.UnmountAll(bg).ok());
  // The second call found an empty list, so the mount was not ended twice.
  EXPECT_EQ(h.fuse[0].unmounts->load(), 1);
  // Mount still works after it.
  h.fuseFails = false;
  ASSERT_TRUE(svc.Mount(bg, 1, 3, "", false).ok());
}

TEST(MountService, CleanupStaleRemovesOnlyPastTimeouts) {
  harness h;
  mountService svc(h.deps());
  ASSERT_TRUE(svc.Mount(bg, 1, 1, "", false).ok());
  ASSERT_TRUE(svc.Mount(bg, 1, 2, "", false).ok());
  ASSERT_TRUE(svc.Mount(bg, 1, 3, "", false).ok());
  // Made only by Mount: nothing is stale.
  ASSERT_TRUE(svc.CleanupStale(bg).ok());
  EXPECT_EQ(svc.ListMounts(bg).size(), 3u);

  const int64_t now = h.clock->Now().UnixMicro();
  // After the clock moves by 500, now + 1 has passed and now + 1000 has not. The third mount keeps
  // 0, which never expires, so only snapshot time 2 goes.
  ASSERT_TRUE(svc.setTimeoutAt(1, 1, "", now + 1000));
  ASSERT_TRUE(svc.setTimeoutAt(1, 2, "", now + 1));
  EXPECT_FALSE(svc.setTimeoutAt(5, 5, "", now));
  h.clock->Advance(std::chrono::microseconds(500));
  ASSERT_TRUE(svc.CleanupStale(bg).ok());
  auto list = svc.ListMounts(bg);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].SnapshotTime, 1);
  EXPECT_EQ(list[1].SnapshotTime, 3);
  // Records follow the order of mounting, so index 1 is the mount of snapshot time 2.
  EXPECT_EQ(h.fuse[1].unmounts->load(), 1);
  EXPECT_EQ(h.fuse[0].unmounts->load(), 0);
}

TEST(MountService, CleanupLoopRunsEvery30sUntilUnmountAll) {
  harness h;
  mountService svc(h.deps());
  ASSERT_TRUE(svc.Mount(bg, 1, 1, "", false).ok());
  ASSERT_TRUE(svc.setTimeoutAt(1, 1, "", h.clock->Now().UnixMicro() + 1));
  // The loop has to be asleep before the clock moves. If Advance came first, the loop would start
  // its 30 seconds from the new time and the wait below would run out.
  ASSERT_TRUE(h.clock->WaitForSleepers(1));
  h.clock->Advance(std::chrono::seconds(30));
  // Polled because the removal happens in the loop's own task, not inside Advance.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return svc.ListMounts(bg).empty(); }));
  ASSERT_TRUE(svc.UnmountAll(bg).ok());
}

TEST(MountService, FuseMountThatEndsByItselfIsDropped) {
  harness h;
  mountService svc(h.deps());
  ASSERT_TRUE(svc.Mount(bg, 1, 1, "", false).ok());
  ASSERT_TRUE(svc.Mount(bg, 1, 2, "", false).ok());
  // In real use this call comes from the request loop of the mount. unmount() waits for that loop,
  // so it cannot run inside the callback; a separate task drops the mount, and the checks below
  // have to poll.
  h.fuse[0].ended();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return svc.ListMounts(bg).size() == 1; }));
  EXPECT_EQ(svc.ListMounts(bg)[0].SnapshotTime, 2);
  // Waited for on its own, since the entry may leave the list before unmount() has been called. A
  // mount that ended by itself still gets that call, once.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return h.fuse[0].unmounts->load() == 1; }));
  // Its slot is free again.
  auto c = svc.Mount(bg, 1, 3, "", false);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->MountPoint, h.data + "/mounts/Z");
}

TEST(MountService, FuseStatusBothWays) {
  harness h;
  h.fuseAvailable = false;
  mountService svc(h.deps());
  auto off = svc.FuseStatus(bg);
  EXPECT_FALSE(off.Available);
  EXPECT_EQ(off.InstallGuide, "install the fuse3 package");
  // Empty fields are left out of the JSON: here there is no path, and in the available case below
  // there is no install guide.
  EXPECT_EQ(mount::ToJson(off).dump(), R"({"available":false,"install_guide":"install the fuse3 package"})");
  // Asked afresh: a FUSE host that appears later is reported at once, while
  // mounts stay WebDAV until the service is built again.
  h.fuseAvailable = true;
  auto on = svc.FuseStatus(bg);
  EXPECT_TRUE(on.Available);
  EXPECT_EQ(mount::ToJson(on).dump(), R"({"available":true,"winfsp_path":"/dev/fuse"})");
  auto a = svc.Mount(bg, 1, 1, "", false);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Type, mount::MountTypeWebDAV);
}

TEST(MountService, UnwritableHomeLogsAndMountsStillWork) {
  harness h;
  // A home "folder" that is a file: nothing can be made below it, not even
  // by root.
  std::ofstream(h.dir.path() / "home-file") << "x";
  auto d = h.deps();
  d.debugLogPath = (h.dir.path() / "home-file/.tarnel-backup/logs/mount_debug.log").string();
  base::testing::CaptureLog logs;
  mountService svc(std::move(d));
  ASSERT_TRUE(svc.Mount(bg, 1, 1, "", false).ok());
  ASSERT_TRUE(svc.Mount(bg, 1, 1, "", false).ok());
  // Each debug line tries to open the file again and logs its own failure. A lower bound is
  // enough, as the number of lines a mount writes may change.
  EXPECT_GE(logs.Count("cannot open log file"), 3u);
}

TEST(MountService, DebugLogLinesArePrivateAndWhole) {
  harness h;
  // None of the folders above the file exist yet; the first write makes them, with the modes
  // checked below.
  mountDebugLog log(h.debugLog, h.clock);
  log.write("one");
  log.write("two");
  struct stat st {};
  ASSERT_EQ(::stat(h.debugLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((h.dir.path() / "home/.tarnel-backup/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The layout is a sample date standing for YYYY-MM-DD HH:MM:SS. The fake clock does not move
  // between the writes, so both lines carry the same stamp.
  const std::string stamp = h.clock->Now().Local().Format("2006-01-02 15:04:05");
  EXPECT_EQ(base::testing::ReadFileText(h.debugLog), "[" + stamp + "] one\n[" + stamp + "] two\n");
}

// Through the real FUSE host when this machine has a usable /dev/fuse.
TEST(MountService, RealFuseSlotsAndStaleSlotAtStart) {
  if (!platform::CheckFUSEAvailable().Available) GTEST_SKIP() << "no /dev/fuse here: FUSE mount tests skipped";
  harness h;
  auto d = h.deps();
  d.mountInfoPath = "/proc/self/mountinfo";
  // Replaces the FUSE hooks set by the harness, while the loopback factory, the release hook and
  // the clock stay fake. The real mount table is needed because the mounts are now real.
  useFUSEHost(d, nullptr);
  d.openFS = [](const base::Context&, int64_t, int64_t, const std::string&, const std::string&,
                std::function<void(const std::string&)>) -> base::Result<std::shared_ptr<platform::SnapshotFS>> {
    return std::shared_ptr<platform::SnapshotFS>(std::make_shared<platform::testing::treeFS>());
  };

  // A tarnel mount left on slot Z (its host no longer served by any service).
  const std::string z = h.data + "/mounts/Z";
  std::filesystem::create_directories(z);
  // Increased from the request loop of the mount while the test polls it, hence atomic.
  std::atomic<int> leftEnded{0};
  auto left = platform::FuseHost::Mount(std::make_shared<platform::testing::treeFS>(), z, [&] { ++leftEnded; });
  ASSERT_TRUE(left.ok()) << left.error().message();
  // Makes sure the mount really is in the table; otherwise the service would find no stale slot to
  // detach.
  ASSERT_NE(base::testing::ReadFileText("/proc/self/mountinfo").find(z), std::string::npos);

  {
    // Lives in an inner block, so the service is destroyed before the mount object left over from
    // the start is unmounted.
    mountService svc(std::move(d));
    // Detached when the service was built.
    EXPECT_TRUE(base::testing::WaitUntil([&] { return leftEnded.load() == 1; }));
    auto a = svc.Mount(bg, 1, 1, "", false);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->Type, mount::MountTypeFUSE);
    // Z can be given out again only because the stale mount is gone from the system table.
    EXPECT_EQ(a->MountPoint, z);
    auto b = svc.Mount(bg, 1, 2, "", false);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->MountPoint, h.data + "/mounts/Y");
    EXPECT_EQ(base::testing::ReadFileText(a->MountPoint + "/docs/a.txt"), "hello world");
    // The name has a space and letters outside ASCII, which must come through the kernel
    // unchanged.
    EXPECT_EQ(base::testing::ReadFileText(b->MountPoint + "/docs/Ünï code.txt"), "utf8");
    ASSERT_TRUE(svc.Unmount(bg, 1, 1, "").ok());
    // In the table a space follows the mount point, so the added space matches this whole path and
    // not a longer one.
    EXPECT_EQ(base::testing::ReadFileText("/proc/self/mountinfo").find(z + " "), std::string::npos);
    ASSERT_TRUE(svc.UnmountAll(bg).ok());
    EXPECT_EQ(base::testing::ReadFileText("/proc/self/mountinfo").find(h.data), std::string::npos);
  }
  (*left)->Unmount();
}

}  // namespace
}  // namespace tarnel::services
