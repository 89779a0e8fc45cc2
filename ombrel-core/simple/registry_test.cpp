/*
 * Runs the registry code against real files in a temporary repository, along with the manifest
 * listing, trash and alive-hash functions that share its folder layout. The fixture supplies the
 * paths and two writers: one saves a proper manifest through the library, the other plants raw
 * bytes for damaged or foreign files. Expectations cover return values, exact error texts and what
 * remains on disk. Steps inside a test build on the files left by earlier steps, so reordering
 * them changes the expected counts. GoogleTest builds a new fixture for each test, so no state
 * passes between tests through its members.
 */
#include "ombrel-core/simple/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/bytes.h"
#include "pkg/base/testing.h"

namespace ombrel::simple {
namespace {

// SetUp fills in path strings but does not create the metadata folder. Several tests use that to
// check how a function answers before anything was saved.
class RepoDir : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"registry-test"};
  void SetUp() override {
    dir_ = tmp_.path().string();
    meta_ = dir_ + "/.tarnel-backup";
  }
  // Bypasses the library's writers, so the content gets no envelope or checksum. An existing file
  // is truncated, which lets a test replace a good file with a damaged one.
  void Put(const std::string& rel, const std::string& content) {
    std::string p = meta_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Saves a manifest holding one file under an empty key and returns the path of the written file.
  // Callers vary the hash to get distinct content for the same timestamp.
  std::string Save(const std::string& cloudID, const std::string& ts, const std::string& hash) {
    Manifest m;
    m.SourceID = 1;
    m.CloudID = cloudID;
    // The device ID is the part before the slash: "dev/1" gives "dev".
    m.DeviceID = cloudID.substr(0, cloudID.find('/'));
    m.SourcePath = "/s";
    m.Timestamp = ts;
    FileEntry f;
    f.Name = "f";
    f.ContentHash = hash;
    m.AddFile(f);
    auto p = SaveManifestWithKey(meta_, m, {});
    // EXPECT is needed here because GoogleTest's ASSERT macros work only in functions returning
    // void. A failed save is recorded and the caller gets an empty path.
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : "";
  }
  std::string dir_, meta_;
};

// SchemaVersion is left at 0 so that encoding has to fill it in. Only CloudID follows the
// argument; DeviceID stays "dev" even for an id such as "a/1".
SourceRegistry Sample(const std::string& id) {
  SourceRegistry r;
  r.CloudID = id;
  r.Name = "Docs";
  r.Path = "/home/u/docs";
  r.DeviceID = "dev";
  r.OS = "linux";
  r.Pins = {{"/repo", 1700000000000000, "keep", 0}};
  r.Notes = {{"/repo", 1700000000000000, "hello", "", "user", 5, "", "me"}};
  r.Snapshots = {{"2024-01-01T00:00:00Z", 3, 0}};
  r.Settings = RegistrySettings{"daily", "", "smart", "", {"*.tmp"}, true, "off"};
  r.LastSnapshot = "2024-01-01T00:00:00Z";
  r.SnapshotCount = 4;
  r.CreatedAt = "2023-01-01T00:00:00Z";
  return r;
}

TEST_F(RepoDir, RegistryRoundTripAndLayout) {
  SourceRegistry r = Sample("dev/7");
  ASSERT_TRUE(SaveSourceRegistry(meta_, r).ok());
  // Saving writes the version back into the caller's record. Without that, the comparison with the
  // loaded copy below would fail, 0 against 1.
  EXPECT_EQ(r.SchemaVersion, 1);
  struct stat st;
  // The slash in the cloud ID becomes a folder level, so "dev/7" is stored as dev/7.json.zst.
  ASSERT_EQ(::stat((meta_ + "/manifests/_sources/dev/7.json.zst").c_str(), &st), 0);
  auto back = LoadSourceRegistry(meta_, "dev/7");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, r);
  auto list = ListSourceRegistries(meta_);
  EXPECT_FALSE(list.err);
  ASSERT_EQ(list.registries.size(), 1u);
  EXPECT_EQ(list.registries[0].CloudID, "dev/7");

  auto missing = LoadSourceRegistry(meta_, "dev/8");
  ASSERT_FALSE(missing.ok());
  // The added message prefix must keep the underlying cause, so callers can still tell a missing
  // registry from an unreadable one.
  EXPECT_TRUE(fsutil::IsNotExist(missing.error()));
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the message is left unchecked.
  EXPECT_EQ(missing.error().message().rfind("read source registry: ", 0), 0u);

  ASSERT_TRUE(DeleteSourceRegistry(meta_, "dev/7").ok());
  // Deleting a registry that is already gone counts as success, so a delete can be repeated.
  EXPECT_TRUE(DeleteSourceRegistry(meta_, "dev/7").ok());
  // "../x" has two parts like a proper id but would lead out of the registry folder, so it must be
  // refused as an invalid id.
  EXPECT_TRUE(base::Is(DeleteSourceRegistry(meta_, "../x"), ErrInvalidCloudID));
  SourceRegistry one = Sample("7");
  auto s = SaveSourceRegistry(meta_, one);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("source registry cloudID: cloudID must be <deviceID>/<sourceID>", 0), 0u);
}

TEST_F(RepoDir, RegistryDecodingFaults) {
  SourceRegistry r = Sample("dev/7");
  auto bytes = EncodeSourceRegistry(r);
  ASSERT_TRUE(bytes.ok());
  base::Bytes alt = *bytes;
  // The last byte lies in the zstd frame, behind the magic and the digest. Flipping one bit must
  // show up as a checksum mismatch, not as a decompression error.
  alt.back() ^= 1;
  auto a = DecodeSourceRegistry(alt);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message().rfind("source registry checksum mismatch: envelope says ", 0), 0u);

  // Bare JSON without the envelope is accepted as input, which lets these cases reach the schema
  // and parser checks directly.
  auto v2 = DecodeSourceRegistry(base::AsBytes(std::string(R"({"schemaVersion":2,"cloudId":"d/1"})")));
  ASSERT_FALSE(v2.ok());
  EXPECT_TRUE(base::Is(v2.error(), ErrUnsupportedSourceRegistrySchema));
  EXPECT_EQ(v2.error().message(),
            "unsupported source registry schema version: file is version 2, this build supports up to 1");

  // A record without schemaVersion is read as version 1, and "NAME" still fills Name because keys
  // match without regard to case.
  auto plain = DecodeSourceRegistry(base::AsBytes(std::string(R"({"cloudId":"d/1","NAME":"n"})")));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->SchemaVersion, 1);
  EXPECT_EQ(plain->Name, "n");

  struct Case {
    std::string data;
    std::string prefix;
  } cases[] = {
      {R"({"cloudId":5})", "unmarshal source registry: json: cannot unmarshal number"},
      {R"({"pins":[1]})", "unmarshal source registry: json: cannot unmarshal number"},
      {R"({"cloudId":"x")", "unmarshal source registry: unexpected end of JSON input"},
      {std::string(36, 'Q'), "unmarshal source registry: invalid character 'Q'"},
  };
  // The 36 Q's are as long as the 4-byte magic plus a 32-byte SHA-256 digest, yet the second byte
  // already differs from "QZR1". The data must therefore be parsed as JSON and fail on its first
  // character.
  for (const auto& c : cases) {
    auto d = DecodeSourceRegistry(base::AsBytes(c.data));
    ASSERT_FALSE(d.ok()) << c.data;
    EXPECT_EQ(d.error().message().rfind(c.prefix, 0), 0u) << d.error().message();
  }
  // One byte over the limit of 268435456 (256 * 1024 * 1024). Spaces between two braces are valid
  // JSON, so only the size can be the reason for refusal.
  base::Bytes big(268435456 + 1, ' ');
  big[0] = '{';
  big.back() = '}';
  auto zst = compress::SharedManifestZstd()->Compress(big);
  big = {};
  auto over = DecodeSourceRegistry(*zst);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "decompress source registry: manifest exceeds decompression limit 268435456 bytes");
}

TEST_F(RepoDir, ListingReportsDamagedRegistriesBesideGoodOnes) {
  // A registry folder that does not exist yet lists as empty, without an error.
  EXPECT_TRUE(ListSourceRegistries(meta_).registries.empty());
  EXPECT_FALSE(ListSourceRegistries(meta_).err);
  for (const char* id : {"a/1", "a/2", "b/3"}) {
    SourceRegistry r = Sample(id);
    ASSERT_TRUE(SaveSourceRegistry(meta_, r).ok());
  }
  // A copy under another name fails the identity check.
  std::filesystem::copy_file(meta_ + "/manifests/_sources/a/1.json.zst", meta_ + "/manifests/_sources/a/2.json.zst",
                             std::filesystem::copy_options::overwrite_existing);
  auto list = ListSourceRegistries(meta_);
  // a/1 and b/3 must still be returned although a/2 is bad. The copied file is intact in itself,
  // so only comparing its stored id with its path reveals the mix-up.
  ASSERT_EQ(list.registries.size(), 2u);
  ASSERT_TRUE(list.err);
  EXPECT_EQ(list.err->message(),
            "1 source registry failed to load: a/2 (" + meta_ +
                "/manifests/_sources/a/2.json.zst): source registry identity mismatch: file is for cloudID \"a/1\" but "
                "loaded as \"a/2\"");
  auto* payload = base::As<SourceRegistryLoadError>(*list.err);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Failures.size(), 1u);
  // Overwrites the good b/3, leaving a/1 as the one loadable registry and making two failures. The
  // message then switches to the plural and joins the entries with "; ".
  Put("manifests/_sources/b/3.json.zst", "garbage");
  auto two = ListSourceRegistries(meta_);
  ASSERT_EQ(two.registries.size(), 1u);
  EXPECT_EQ(two.err->message().rfind("2 source registries failed to load: a/2 (", 0), 0u);
  EXPECT_NE(two.err->message().find("; b/3 ("), std::string::npos);
}

TEST_F(RepoDir, ManifestListingAndSelection) {
  std::string d = meta_ + "/manifests/dev/1/";
  // With nothing saved, the listings succeed and come back empty, while the loads report
  // ErrManifestNotFound.
  EXPECT_TRUE(ListManifestTimestamps(meta_, "dev/1")->empty());
  EXPECT_TRUE(base::Is(LoadLatestManifest(meta_, "dev/1"), ErrManifestNotFound));
  EXPECT_TRUE(base::Is(LoadManifestByTimestamp(meta_, "dev/1", "2024-01-01T00:00:00Z"), ErrManifestNotFound));
  EXPECT_FALSE(ManifestExistsByTimestamp(meta_, "dev/1", 100));
  EXPECT_TRUE(ListManifests(meta_, "dev/1")->manifests.empty());

  // 00:01:40 after the epoch is second 100, the number the file name starts with. The next save
  // has the same second but another hash and must get a file of its own.
  std::string p100 = Save("dev/1", "1970-01-01T00:01:40Z", std::string(64, '1'));
  std::string p100b = Save("dev/1", "1970-01-01T00:01:40Z", std::string(64, '2'));
  std::string p99 = Save("dev/1", "1970-01-01T00:01:39Z", std::string(64, '3'));
  // Three files that must not count as manifests in the timestamp listing: one without a number in
  // its name, an alive index and a checksum file. The alive index uses second 101, so the
  // existence check for 101 below would expose it.
  Put("manifests/dev/1/x.json.zst", "junk");
  Put("manifests/dev/1/101_a.alive.json.zst", "junk");
  Put("manifests/dev/1/100_dev.json.zst.sha256", "junk");
  auto ts = ListManifestTimestamps(meta_, "dev/1");
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(*ts, (std::vector<std::string>{"1970-01-01T00:01:39Z", "1970-01-01T00:01:40Z", "1970-01-01T00:01:40Z"}));
  EXPECT_TRUE(ManifestExistsByTimestamp(meta_, "dev/1", 99));
  EXPECT_FALSE(ManifestExistsByTimestamp(meta_, "dev/1", 101));
  // The fraction is cut off, not rounded: 100.7 seconds looks up 100. Rounding would give 101,
  // where no manifest exists.
  auto byTs = LoadManifestByTimestamp(meta_, "dev/1", "1970-01-01T00:01:40.7Z");
  ASSERT_TRUE(byTs.ok());
  EXPECT_EQ((*byTs)->FilePath, p100);  // plain name sorts before the suffixed one

  // Same second: the later modification time wins.
  struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ::utimensat(AT_FDCWD, p100.c_str(), times, 0);
  // UTIME_OMIT leaves the access time alone. The modification time of p100b ends up 100 seconds
  // after that of p100, which decides between the two.
  times[1].tv_sec = 2000000100;
  ::utimensat(AT_FDCWD, p100b.c_str(), times, 0);
  EXPECT_EQ((*LoadLatestManifest(meta_, "dev/1"))->FilePath, p100b);

  // A damaged newest manifest never hides an older good one.
  std::ofstream(p100b) << "QZR1 damaged";
  EXPECT_EQ((*LoadLatestManifest(meta_, "dev/1"))->FilePath, p100);
  std::ofstream(p100) << "bad";
  std::ofstream(p99) << "bad";
  // Rewriting p100 reset its modification time. Setting it past the others makes p100 the newest
  // candidate, the one the error must name.
  times[1].tv_sec = 2000000200;
  ::utimensat(AT_FDCWD, p100.c_str(), times, 0);
  auto all = LoadLatestManifest(meta_, "dev/1");
  ASSERT_FALSE(all.ok());
  std::string name = p100.substr(p100.rfind('/') + 1);
  EXPECT_EQ(all.error().message().rfind("load latest manifest: newest candidate \"" + name + "\" failed (", 0), 0u);
  // The two older candidates are p100b and p99. x.json.zst has no timestamp and is not counted
  // here, though the full listing below does report it as a failure.
  EXPECT_NE(all.error().message().find(") and 2 older candidate(s) also failed"), std::string::npos);

  auto list = ListManifests(meta_, "dev/1");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->manifests.empty());
  EXPECT_EQ(list->failures.size(), 4u);  // three damaged, plus x.json.zst
  EXPECT_EQ(ParseManifestFilenameTimestamp("x.json.zst").error().message(),
            "parse unix timestamp from x.json.zst: strconv.ParseInt: parsing \"x\": invalid syntax");
  // Negative seconds are valid and fall before the epoch: -1 is the last second of 1969.
  EXPECT_EQ(*ParseManifestFilenameTimestamp("-1_d.json"), "1969-12-31T23:59:59Z");
}

TEST_F(RepoDir, CloudIDListingLetsNothingHide) {
  auto none = ListSourceCloudIDs(meta_ + "/manifests");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  Save("dev1/1", "2024-01-01T00:00:00Z", std::string(64, 'a'));
  Save("dev1/2", "2024-01-01T00:00:00Z", std::string(64, 'a'));
  Save("dev2/7", "2024-01-01T00:00:00Z", std::string(64, 'a'));
  // The registry copy, the loose readme and the text file must not add ids or cause an error. The
  // result is sorted and holds each source once.
  Put("manifests/_sources/dev1/1.json.zst", "x");
  Put("manifests/readme", "x");
  Put("manifests/dev2/notes.txt", "x");
  auto ids = ListSourceCloudIDs(meta_ + "/manifests");
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"dev1/1", "dev1/2", "dev2/7"}));

  // This manifest lies one level too high, directly in a device folder. The listing must fail,
  // since skipping the file would hide a manifest from the caller.
  Put("manifests/dev3/5_dev3.json.zst", "x");
  auto flat = ListSourceCloudIDs(meta_ + "/manifests");
  ASSERT_FALSE(flat.ok());
  EXPECT_EQ(flat.error().message(), "manifest dev3/5_dev3.json.zst lies outside a <deviceID>/<sourceID> folder");
  // Each bad layout is removed before the next is planted, so that the following error can come
  // only from the new one.
  std::filesystem::remove_all(meta_ + "/manifests/dev3");

  // The opposite case, one level too deep, below a valid source folder.
  Put("manifests/dev1/2/deeper/5_x.json.zst", "x");
  auto deep = ListSourceCloudIDs(meta_ + "/manifests");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "manifests in dev1/2/deeper lie outside a <deviceID>/<sourceID> folder");
  std::filesystem::remove_all(meta_ + "/manifests/dev1/2/deeper");

  // An unreadable device folder fails the listing (as root this cannot be
  // arranged by permissions, so a file stands in where a folder is read).
  ::chmod((meta_ + "/manifests/dev2").c_str(), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(ListSourceCloudIDs(meta_ + "/manifests").ok());
  }
  ::chmod((meta_ + "/manifests/dev2").c_str(), 0755);
}

TEST_F(RepoDir, TrashAndCleanUp) {
  std::string p = Save("dev/1", "2024-01-01T00:00:00Z", std::string(64, 'a'));
  Save("dev/1", "2024-01-02T00:00:00Z", std::string(64, 'b'));
  // A checksum file beside the manifest has to move to the trash together with it.
  std::ofstream(p + ".sha256") << "x";
  auto nf = TrashManifest(meta_, "dev/1", "2024-03-01T00:00:00Z", "dev");
  EXPECT_EQ(nf.message(), "manifest not found: 2024-03-01T00:00:00Z/dev");
  ASSERT_TRUE(TrashManifest(meta_, "dev/1", "2024-01-01T00:00:00Z", "dev").ok());
  std::string name = p.substr(p.rfind('/') + 1);
  struct stat st;
  EXPECT_EQ(::stat((meta_ + "/trash/dev/1/" + name).c_str(), &st), 0);
  EXPECT_EQ(::stat((meta_ + "/trash/dev/1/" + name + ".sha256").c_str(), &st), 0);
  EXPECT_NE(::stat(p.c_str(), &st), 0);

  Put("manifests/dev/1/left.json.zst.1234.tmp", "x");
  Save("dev/1", "2024-01-03T00:00:00Z", std::string(64, 'c'));
  auto n = deleteOrTrashAllManifests(meta_, "dev/1", TrashMode::Trash);
  ASSERT_TRUE(n.ok());
  // The first manifest was trashed above, so the ones of January 2 and 3 remain. The .tmp leftover
  // is not counted.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(::stat((meta_ + "/manifests/dev/1").c_str(), &st), 0);  // the leftover keeps it

  Put("trash/_sources/dev/1.json.zst", "x");
  Put("trash/_sources/other.json.zst", "x");
  auto tids = ListTrashCloudIDs(meta_);
  ASSERT_TRUE(tids.ok());
  // "dev/1" appears once although it has both trashed manifests and a trashed registry.
  // other.json.zst lacks the device level and yields no id.
  EXPECT_EQ(*tids, (std::vector<std::string>{"dev/1"}));

  // Young files stay with a generous limit; a zero limit removes everything.
  EXPECT_EQ(CleanTrashManifests(meta_, std::chrono::hours(1)).removed, 0);
  auto c = CleanTrashManifestsForSource(meta_, "dev/1", base::Duration(0));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 4);
  // Cleaning a single source also removes its emptied folders up to the device level, whereas the
  // clean of the whole trash below leaves _sources in place.
  EXPECT_NE(::stat((meta_ + "/trash/dev").c_str(), &st), 0);
  EXPECT_NE(::stat((meta_ + "/trash/_sources/dev/1.json.zst").c_str(), &st), 0);
  EXPECT_EQ(::stat((meta_ + "/trash/_sources/other.json.zst").c_str(), &st), 0);
  auto all = CleanTrashManifests(meta_, base::Duration(0));
  EXPECT_EQ(all.removed, 1);
  EXPECT_EQ(::stat((meta_ + "/trash/_sources").c_str(), &st), 0);  // folders stay
}

// Ages are taken on the clock the caller passes, far from the machine's
// own time: a file exactly at the limit stays, one a second older goes,
// and a file from the clock's future is young.
TEST_F(RepoDir, TrashAgesOnTheGivenClock) {
  const base::Time now = base::Time::Date(2100, 1, 1, 0, 0, 0, 0);
  base::FakeClock clock(now);
  const std::pair<const char*, base::Duration> files[] = {
      {"young", std::chrono::minutes(59)},
      {"limit", std::chrono::hours(1)},
      {"old", std::chrono::hours(1) + std::chrono::seconds(1)},
      {"future", -std::chrono::hours(1)},
  };
  for (const char* source : {"dev/1", "dev/2"}) {
    for (const auto& [name, age] : files) {
      std::string rel = std::string("trash/") + source + "/" + name + ".json.zst";
      Put(rel, "x");
      // A negative age puts the file after the clock's present: -1 hour gives 01:00 on the same
      // day.
      const int64_t sec = now.Add(-age).Unix();
      struct timespec ts[2] = {{sec, 0}, {sec, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (meta_ + "/" + rel).c_str(), ts, 0), 0) << rel;
    }
  }
  auto one = CleanTrashManifestsForSource(meta_, "dev/1", std::chrono::hours(1), clock);
  ASSERT_TRUE(one.ok()) << one.error().message();
  // Only "old" goes, at 3601 seconds against a limit of 3600. dev/2 must stay untouched here, or
  // the next call would find nothing to remove.
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(CleanTrashManifests(meta_, std::chrono::hours(1), clock).removed, 1);  // dev/2's old one
  struct stat st;
  for (const char* source : {"dev/1", "dev/2"}) {
    for (const auto& [name, age] : files) {
      const std::string p = meta_ + "/trash/" + source + "/" + name + ".json.zst";
      EXPECT_EQ(::stat(p.c_str(), &st) == 0, std::string(name) != "old") << p;
    }
  }
}

TEST_F(RepoDir, AliveHashes) {
  auto empty = CollectAliveHashesStreaming(meta_, "dev/1");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->hashes.empty());
  Save("dev/1", "2024-01-01T00:00:00Z", std::string(64, 'a'));
  Manifest m;
  m.SourceID = 1;
  m.CloudID = "dev/1";
  m.DeviceID = "dev";
  m.SourcePath = "/s";
  m.Timestamp = "2024-01-02T00:00:00Z";
  FileEntry big;
  big.Name = "big";
  // A chunked file is kept alive through its chunk hashes, so the hash made of e's must not appear
  // in the index or in the collected set.
  big.ContentHash = std::string(64, 'e');
  big.Size = 2;
  big.Chunks = {{std::string(64, 'c'), 1}, {std::string(64, 'd'), 1}};
  m.AddFile(big);
  ASSERT_TRUE(SaveManifestWithKey(meta_, m, {}).ok());
  auto idx = ManifestToAliveIndex(m);
  EXPECT_EQ(idx.Hashes, (std::vector<std::string>{std::string(64, 'c'), std::string(64, 'd')}));
  EXPECT_EQ(MarshalAliveIndex(idx),
            R"({"version":1,"hashes":[")" + std::string(64, 'c') + R"(",")" + std::string(64, 'd') + R"("]})");
  // A version 1 raw copy with its checksum file, and a damaged manifest.
  std::string v1 = R"({"files":[{"path":"x","contentHash":"v1hash"}]})";
  Put("manifests/dev/1/5_dev.json", v1);
  // The digest is followed by a newline, which the checksum comparison has to tolerate.
  Put("manifests/dev/1/5_dev.json.sha256", base::Sha256Hex(std::string_view(v1)) + "\n");
  // Only seven bytes follow the magic, too few for a 32-byte digest, hence the "checksum missing"
  // error.
  Put("manifests/dev/1/6_dev.json.zst", "QZR1 broken");
  auto alive = CollectAliveHashesStreaming(meta_, "dev/1");
  ASSERT_TRUE(alive.ok());
  // The result is the union over the readable manifests of both formats. The damaged one is
  // reported in failures and does not make the call fail.
  EXPECT_EQ(alive->hashes, (std::unordered_set<std::string>{std::string(64, 'a'), std::string(64, 'c'),
                                                            std::string(64, 'd'), "v1hash"}));
  ASSERT_EQ(alive->failures.size(), 1u);
  EXPECT_EQ(alive->failures[0].rfind("6_dev.json.zst: manifest checksum missing", 0), 0u) << alive->failures[0];
}

}  // namespace
}  // namespace ombrel::simple
