// The cloud trash clean-up on the fake backend with modification times.
#include <gtest/gtest.h>

#include <filesystem>

#include "ombrel-core/simple/trash.h"
#include "pkg/infra/retention/testing/fixture.h"

namespace tarnel::retention {
namespace {

using base::testing::bg;
using std::chrono::hours;
using testing::kOtherDevice;
using testing::kOwnDevice;
using testing::RetentionFixture;
using testing::WriteText;

// Drives cleanCloudTrashManifests against a fake backend. Ages are counted back from the fixture's
// clock, so a test states how old an object is and not when it was written.
class CloudTrashCleanup : public RetentionFixture {
 protected:
  // A trashed object of a cloud id, `age` old.
  std::string Trashed(const std::string& cloudID, const std::string& name, base::Duration age) {
    // The clean-up takes the first two path parts below the trash prefix as device and source, so
    // cloudID has to be "<device>/<source>" for the object to belong to a cloud id.
    const std::string key = ".tarnel-backup/trash/" + cloudID + "/" + name;
    backend.SetObject(key, "m");
    backend.SetModTime(key, clock->Now().Add(-age).Unix());
    return key;
  }
  bool Has(const std::string& key) { return backend.Object(key).has_value(); }
  cloud::testing::FakeBackend backend;
};

// Each row stores one object of 120 days, past both retentions, and one of the age under test. The
// outcome therefore hangs on the newest object alone: 120 days and 23 h keep both, 120 days and 25
// h remove both. The rows bracket the default limits, own between 23 h and 25 h, foreign between
// 89 and 91 days.
TEST_F(CloudTrashCleanup, EachCloudIDGoesWholeOnceItsNewestObjectIsOld) {
  struct Case {
    std::string name;
    std::string device;
    base::Duration newest;
    bool force, safetyNone;
    bool deleted;
  };
  const Case cases[] = {
      {"own, 25 h", kOwnDevice, hours(25), false, false, true},
      {"own, newest 23 h, others months", kOwnDevice, hours(23), false, false, false},
      {"own, young, force", kOwnDevice, hours(1), true, false, true},
      {"own, young, safety none", kOwnDevice, hours(1), false, true, true},
      {"foreign, 89 days", kOtherDevice, hours(24 * 89), false, false, false},
      {"foreign, 91 days", kOtherDevice, hours(24 * 91), false, false, true},
      {"foreign, 25 h, force", kOtherDevice, hours(25), true, false, false},
      {"foreign, 25 h, safety none", kOtherDevice, hours(25), false, true, false},
  };
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend is shared by the whole loop and kept rows leave their objects behind; a new
    // number per row gives each its own cloud id, so left-overs cannot make it look young.
    const std::string id = c.device + "/" + std::to_string(n++);
    const std::string old = Trashed(id, "1_d.json.zst", hours(24 * 120));
    const std::string newest = Trashed(id, "2_d.json.zst", c.newest);
    SafetyParams p = DefaultSafetyParams();
    p.Force = c.force;
    p.SafetyNone = c.safetyNone;
    p.ApplySafetyNone();
    Service()->cleanCloudTrashManifests(bg, backend, p);
    EXPECT_EQ(!Has(old), c.deleted);
    EXPECT_EQ(!Has(newest), c.deleted) << "a cloud id's trash goes as a whole";
  }
}

// Covers the keys that name no cloud id and the fallback to Head. The registry has "_sources" in
// the device position; the shallow key has only one slash after the prefix, so no source part can
// be cut from it. Both are 400 days old, so age is not what saves them.
TEST_F(CloudTrashCleanup, RegistriesShallowKeysAndUnknownTimes) {
  const std::string registry = Trashed("_sources/x", "r.json.zst", hours(24 * 400));
  const std::string shallow = ".tarnel-backup/trash/" + std::string(kOwnDevice) + "/9";
  backend.SetObject(shallow, "not below a cloud id");
  backend.SetModTime(shallow, clock->Now().Add(-hours(24 * 400)).Unix());
  const std::string own = std::string(kOwnDevice) + "/1";
  const std::string headed = Trashed(own, "1_d.json.zst", hours(48));
  const std::string young = Trashed(std::string(kOwnDevice) + "/2", "1_d.json.zst", hours(2));
  const std::string unknown = Trashed(std::string(kOwnDevice) + "/3", "1_d.json.zst", hours(48));
  backend.listingWithoutTimes = true;  // ages come from Head
  // A failed Head leaves the time at 0, which counts as young even though the object is 48 h old.
  backend.Fail("head", unknown, "timeout");

  Service()->cleanCloudTrashManifests(bg, backend, DefaultSafetyParams());
  EXPECT_FALSE(Has(headed)) << "48 h by Head is past the own retention";
  EXPECT_TRUE(Has(young));
  EXPECT_TRUE(Has(unknown)) << "an age that cannot be learnt is young";
  EXPECT_TRUE(Has(registry)) << "trashed registries are never touched";
  EXPECT_TRUE(Has(shallow)) << "a key without an object below a cloud id names none";

  // With Force the own retention is 0 and the age check is skipped altogether, so the Head failure
  // still armed for the third object no longer matters.
  SafetyParams force = DefaultSafetyParams();
  force.Force = true;
  Service()->cleanCloudTrashManifests(bg, backend, force);
  EXPECT_FALSE(Has(young));
  EXPECT_FALSE(Has(unknown)) << "force: the own trash goes whatever its age";
  EXPECT_TRUE(Has(registry));
}

// An own object of 25 h goes under the own retention, as the first table row shows. Here it stays,
// because an empty device id matches no cloud id and the foreign retention applies.
TEST_F(CloudTrashCleanup, WithoutAUsableDeviceIDEveryCloudIDIsForeign) {
  WriteText(dataDir + "/device_id", std::string(31, 'a'));
  const std::string key = Trashed(std::string(kOwnDevice) + "/1", "1_d.json.zst", hours(25));
  Service()->cleanCloudTrashManifests(bg, backend, DefaultSafetyParams());
  EXPECT_TRUE(Has(key));

  backend.Fail("list", "", "connection reset");
  Service()->cleanCloudTrashManifests(bg, backend, DefaultSafetyParams());  // logged, nothing else
  EXPECT_TRUE(Has(key));
}

}  // namespace
}  // namespace tarnel::retention

namespace tarnel::retention {
namespace {

// Drives cleanTrashManifests on real files. The meta folder is derived from repo by the same
// MetaDir call that the clean-up uses, so both look at one trash.
class LocalTrashCleanup : public testing::RetentionFixture {
 protected:
  void SetUp() override {
    RetentionFixture::SetUp();
    repo = (tdb.dir.path() / "repo").string();
    meta = ombrel::simple::MetaDir(repo);
  }
  // A manifest written months ago and moved into the trash now.
  std::string TrashedNow(const std::string& cloudID) {
    // The device is the part of the cloud id before the slash, the same part that the clean-up
    // compares with the own device id.
    const std::string file = SaveManifest(meta, cloudID, cloudID.substr(0, cloudID.find('/')), 1'700'000'000);
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 120);
    // 120 days exceeds both default retentions: if the age came from this write time, the first
    // clean-up of the next test would remove both files.
    std::filesystem::last_write_time(file, old);
    EXPECT_TRUE(ombrel::simple::TrashManifestFile(meta, cloudID, std::filesystem::path(file).filename().string()).ok());
    return meta + "/trash/" + cloudID + "/" + std::filesystem::path(file).filename().string();
  }
  std::string repo, meta;
};

// Three runs over the same two files: at the move nothing goes, 25 h later without safety only the
// own one, 91 days later the foreign one.
TEST_F(LocalTrashCleanup, AgesCountFromTheMoveAndForeignTrashKeepsItsRetention) {
  const std::string own = TrashedNow(std::string(testing::kOwnDevice) + "/1");
  const std::string foreign = TrashedNow(std::string(testing::kOtherDevice) + "/2");
  Service()->cleanTrashManifests(repo, DefaultSafetyParams());
  EXPECT_TRUE(std::filesystem::exists(own)) << "moved just now: months of age before the move do not count";
  EXPECT_TRUE(std::filesystem::exists(foreign));

  // The move is given no clock, so the later times are set from the real time and not from the
  // fixture's clock.
  clock->Set(base::Now().Add(std::chrono::hours(25)));
  SafetyParams none = DefaultSafetyParams();
  none.SafetyNone = true;
  none.ApplySafetyNone();
  Service()->cleanTrashManifests(repo, none);
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(foreign)) << "another device's trash waits 90 days under any flag";

  clock->Set(base::Now().Add(std::chrono::hours(24 * 91)));
  Service()->cleanTrashManifests(repo, DefaultSafetyParams());
  EXPECT_FALSE(std::filesystem::exists(foreign));
}

// The local counterpart of the cloud test without a usable device id: 25 h in the trash is not
// enough once the own manifest is held to the foreign retention.
TEST_F(LocalTrashCleanup, WithoutADeviceIDAllTrashIsForeign) {
  testing::WriteText(dataDir + "/device_id", "short");
  const std::string own = TrashedNow(std::string(testing::kOwnDevice) + "/1");
  clock->Set(base::Now().Add(std::chrono::hours(25)));
  Service()->cleanTrashManifests(repo, DefaultSafetyParams());
  EXPECT_TRUE(std::filesystem::exists(own));
}

}  // namespace
}  // namespace tarnel::retention
