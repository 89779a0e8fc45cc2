// The read side of the cloud store over the in-memory backend, in both of
// its listing depths: every object under a prefix (S3) and one folder level
// with folder entries (SFTP).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/cloudstore/cloud_store_internal.h"

namespace tarnel::cloudstore {
namespace {

using ombrel::simple::Manifest;

// The bool parameter goes straight into the backend's listing depth, so every TEST_P body here
// runs twice and must hold for both. googletest builds a new fixture object for each run, which
// gives each one an empty backend, its own temporary folder and call counts starting from zero.
class CloudManifests : public ::testing::TestWithParam<bool> {
 protected:
  CloudManifests() : backend(std::make_shared<cloud::testing::FakeBackend>()) { backend->oneLevelListing = GetParam(); }

  // The bytes the engine's manifest writer stores for a manifest of this
  // second and source path (QZR1 envelope; QVM1 inside when a key is given).
  std::string ManifestBytes(int64_t seconds, const std::string& source_path, base::ByteView key = {}) {
    auto m = ombrel::simple::NewManifest(42, "d1/42", "docs", source_path, "d1");
    // NewManifest takes no time, so the timestamp is set by hand to match the seconds that callers
    // also put in the object name. 1000 becomes 1970-01-01T00:16:40Z.
    m->Timestamp = base::Time::FromUnix(seconds).FormatRFC3339();
    ombrel::simple::FileEntry e;
    e.Name = "a.txt";
    e.Size = 1;
    e.ContentHash = std::string(64, 'a');
    e.Mtime = "2024-01-02T03:04:05Z";
    m->AddFile(e);
    // Each call saves into a subfolder of its own, numbered by saved, so two manifests of the same
    // second cannot overwrite each other on disk before their bytes are read back.
    auto path = ombrel::simple::SaveManifestWithKey((tmp.path() / std::to_string(++saved)).string(), *m, key);
    // A fatal ASSERT cannot be used in a function that returns a value, hence EXPECT. The ternary
    // keeps error() from being called on a successful result.
    EXPECT_TRUE(path.ok()) << (path.ok() ? "" : path.error().message());
    return base::testing::ReadFileText(*path);
  }

  // Encoded by the engine's own encoder, so the cloud ID inside the object is independent of the
  // key a test stores it under. Tests use that to create duplicates and mismatches.
  std::string RegistryBytes(const std::string& cloud_id, const std::string& name) {
    ombrel::simple::SourceRegistry reg;
    reg.CloudID = cloud_id;
    reg.Name = name;
    reg.Path = "/src/" + name;
    auto b = ombrel::simple::EncodeSourceRegistry(reg);
    EXPECT_TRUE(b.ok());
    return std::string(b->begin(), b->end());
  }

  // Stores made here share the fixture's backend, so a test can add objects or faults after the
  // store exists and the next call sees them. The prefix goes in front of the keys with its slash
  // included: "repo/" leads to "repo/.tarnel-backup/...".
  CloudBlobStore Store(const std::string& prefix = "") { return CloudBlobStore(backend, prefix); }

  base::Context ctx = base::Context::Background();
  base::testing::TempDir tmp{"cloudstore"};
  int saved = 0;
  std::shared_ptr<cloud::testing::FakeBackend> backend;
};

TEST_P(CloudManifests, SidecarsAndAliveIndexesAreNotManifests) {
  const std::string dir = "repo/.tarnel-backup/manifests/d1/42/";
  const std::string manifest = ManifestBytes(1000, "/src/docs");
  backend->SetObject(dir + "1000_d1.alive.json.zst", manifest);  // decodable, still never a manifest
  backend->SetObject(dir + "1000_d1.json.zst", manifest);
  backend->SetObject(dir + "1000_d1.json.zst.sha256", "0000");
  auto store = Store("repo/");

  auto ts = store.ListManifestTimestamps(ctx, "d1/42");
  ASSERT_TRUE(ts.ok()) << ts.error().message();
  // The name's leading 1000 is 16 minutes and 40 seconds after the epoch. One entry comes back for
  // three objects, so neither the alive index nor the .sha256 sidecar adds a time.
  EXPECT_EQ(*ts, std::vector<std::string>{"1970-01-01T00:16:40Z"});

  auto all = store.ListManifests(ctx, "d1/42");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->SourcePath, "/src/docs");
  // The path of a local manifest file has no meaning for one decoded from a cloud object, so it
  // stays empty.
  EXPECT_EQ((*all)[0]->FilePath, "");

  // The count is taken just before the call because the full listing above has already downloaded
  // objects. Only the difference says how many the latest lookup fetched.
  const int getsBefore = backend->Calls("get");
  auto latest = store.DownloadLatestManifest(ctx, "d1/42");
  ASSERT_TRUE(latest.ok() && *latest);
  EXPECT_EQ((*latest)->Timestamp, "1970-01-01T00:16:40Z");
  EXPECT_EQ(backend->Calls("get"), getsBefore + 1);  // the alive index was never fetched
  // Reading must leave the stored object byte for byte as it was.
  EXPECT_EQ(*backend->Object(dir + "1000_d1.json.zst"), manifest);

  auto byTime = store.DownloadManifestByTimestamp(ctx, "d1/42", 1000);
  ASSERT_TRUE(byTime.ok() && *byTime);
  EXPECT_EQ((*byTime)->SourcePath, "/src/docs");
  // A time without a manifest is a normal answer: the result is ok and holds a null manifest.
  // Callers therefore have to check both the result and the pointer, as the && in the assertions
  // above does.
  auto missing = store.DownloadManifestByTimestamp(ctx, "d1/42", 999);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

// The two names that must lose carry later times inside, 2000 and 3000, than the winner's 1005. A
// lookup that trusted the content would return "/zero", so this pins the choice to the number in
// the name.
TEST_P(CloudManifests, LatestIsTheGreatestNameTimeAboveZero) {
  const std::string dir = ".tarnel-backup/manifests/d1/42/";
  backend->SetObject(dir + "1000_a.json.zst", ManifestBytes(1000, "/older"));
  // This name ends in plain .json while its bytes have the same form as the others, so the shorter
  // ending must be accepted as a manifest name too.
  backend->SetObject(dir + "1005_b.json", ManifestBytes(1005, "/newer"));
  backend->SetObject(dir + "notime_c.json.zst", ManifestBytes(2000, "/no-number"));
  backend->SetObject(dir + "0_d.json.zst", ManifestBytes(3000, "/zero"));
  auto store = Store();

  auto latest = store.DownloadLatestManifest(ctx, "d1/42");
  ASSERT_TRUE(latest.ok() && *latest);
  EXPECT_EQ((*latest)->SourcePath, "/newer");

  // Time 0 is listed here although the latest lookup passes over it, so the two methods do not
  // treat zero alike. The keys list as 0_d, 1000_a, 1005_b, notime_c, and the last has no time to
  // report.
  auto ts = store.ListManifestTimestamps(ctx, "d1/42");
  ASSERT_TRUE(ts.ok());
  // Listing order, not sorted; names without a time skipped.
  EXPECT_EQ(*ts, (std::vector<std::string>{"1970-01-01T00:00:00Z", "1970-01-01T00:16:40Z", "1970-01-01T00:16:45Z"}));

  // The manifest time comes from the name; a same-second match on another
  // device of the same source is the first in listing order.
  backend->SetObject(dir + "1005_a.json.zst", ManifestBytes(1005, "/same-second"));
  // 1005_a.json.zst was stored last but lists before 1005_b.json, so it is the first match for
  // 1005 and hides "/newer".
  auto byTime = store.DownloadManifestByTimestamp(ctx, "d1/42", 1005);
  ASSERT_TRUE(byTime.ok() && *byTime);
  EXPECT_EQ((*byTime)->SourcePath, "/same-second");
}

TEST_P(CloudManifests, EmptyFolderHasNoManifestAndNoError) {
  // A sidecar whose manifest is gone leaves the folder present but without a manifest. The later
  // query for other/1 covers a folder with no objects at all. Both must be empty successes.
  backend->SetObject(".tarnel-backup/manifests/d1/42/1000_d1.json.zst.sha256", "x");
  auto store = Store();
  auto latest = store.DownloadLatestManifest(ctx, "d1/42");
  ASSERT_TRUE(latest.ok());
  EXPECT_FALSE(*latest);
  auto ts = store.ListManifestTimestamps(ctx, "d1/42");
  ASSERT_TRUE(ts.ok());
  EXPECT_TRUE(ts->empty());
  auto none = store.ListManifests(ctx, "other/1");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(CloudManifests, CompressedAndEncryptedObjectsDecode) {
  const std::string dir = ".tarnel-backup/manifests/d1/42/";
  // A copy without its envelope, compressed once more as a whole.
  auto m = ombrel::simple::NewManifest(42, "d1/42", "docs", "/zstd", "d1");
  m->Timestamp = "1970-01-01T00:16:40Z";
  std::string json = ombrel::simple::MarshalManifest(*m);
  auto z = ombrel::compress::SharedManifestZstd()->Compress(
      base::ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  ASSERT_TRUE(z.ok());
  backend->SetObject(dir + "1000_d1.json.zst", std::string(z->begin(), z->end()));
  // An encrypted manifest, opened through the process-wide hook.
  const base::Bytes key(32, 7);
  backend->SetObject(dir + "2000_d1.json.zst", ManifestBytes(2000, "/sealed", key));
  // The lambda copies the key, so the hook does not depend on a local variable of this test while
  // it is installed.
  ombrel::simple::SetManifestDecryptHook(
      [key](base::ByteView data) { return ombrel::crypto::DecryptManifest(data, key); });
  auto store = Store();
  auto all = store.ListManifests(ctx, "d1/42");
  // The hook outlives the test unless it is cleared. That happens before the assertions, because a
  // failing ASSERT returns at once and would leave the hook set for whatever test runs next. It
  // also sets up the second listing, which needs the hook absent.
  ombrel::simple::SetManifestDecryptHook(nullptr);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // Results follow the listing, where 1000 comes before 2000, so the indexes 0 and 1 are fixed.
  EXPECT_EQ((*all)[0]->SourcePath, "/zstd");
  EXPECT_EQ((*all)[1]->SourcePath, "/sealed");

  // Without the hook the sealed one is skipped, the other still loads.
  auto without = store.ListManifests(ctx, "d1/42");
  ASSERT_TRUE(without.ok());
  ASSERT_EQ(without->size(), 1u);
  EXPECT_EQ((*without)[0]->SourcePath, "/zstd");
}

// Three different faults stand beside one good object: a damaged envelope, a damaged compressed
// body and a failing download. The full listing drops each without an error, so its callers cannot
// tell from the result that something is missing.
TEST_P(CloudManifests, ObjectsThatFailAreSkippedByTheFullListing) {
  const std::string dir = ".tarnel-backup/manifests/d1/42/";
  backend->SetObject(dir + "1000_d1.json.zst", ManifestBytes(1000, "/good"));
  backend->SetObject(dir + "1001_d1.json.zst", "QZR1 truncated");
  // The length is passed explicitly and counts the four escaped bytes, the space and the seven
  // letters of "garbage": 4 + 1 + 7 = 12.
  backend->SetObject(dir + "1002_d1.json.zst", std::string("\x28\xb5\x2f\xfd garbage", 12));
  backend->SetObject(dir + "1003_d1.json.zst", ManifestBytes(1003, "/unreachable"));
  backend->Fail("get", dir + "1003_d1.json.zst", "connection reset");
  auto store = Store();
  auto all = store.ListManifests(ctx, "d1/42");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->SourcePath, "/good");

  // The single downloads report their failures.
  auto latest = store.DownloadLatestManifest(ctx, "d1/42");
  ASSERT_FALSE(latest.ok());
  EXPECT_EQ(latest.error().message(), "download latest manifest: connection reset");
  auto corrupt = store.DownloadManifestByTimestamp(ctx, "d1/42", 1002);
  ASSERT_FALSE(corrupt.ok());
  // rfind with start position 0 can match only at the beginning, so comparing it with 0 is a
  // prefix test. The rest of the message comes from the decompressor and is left open.
  EXPECT_EQ(corrupt.error().message().rfind("decompress manifest by timestamp: ", 0), 0u) << corrupt.error().message();
}

TEST_P(CloudManifests, ListingFailuresNameTheOperation) {
  // This one fault has to reach each of the five listings below, which read different folders.
  // Hence no particular key is named.
  backend->Fail("list", "", "i/o timeout");
  auto store = Store();
  struct Case {
    std::string want;
    std::optional<base::Error> got;
  };
  // The five methods return different result types. A generic lambda reduces each to an optional
  // error so that they fit in one table, with an empty optional standing for an unexpected
  // success.
  auto errOf = [](auto r) { return r.ok() ? std::nullopt : std::optional<base::Error>(r.error()); };
  std::vector<Case> cases = {
      {"list manifest timestamps: i/o timeout", errOf(store.ListManifestTimestamps(ctx, "d1/42"))},
      {"list manifests: i/o timeout", errOf(store.ListManifests(ctx, "d1/42"))},
      {"list manifests for latest: i/o timeout", errOf(store.DownloadLatestManifest(ctx, "d1/42"))},
      {"list manifests for timestamp: i/o timeout", errOf(store.DownloadManifestByTimestamp(ctx, "d1/42", 1))},
      {"list source registries: i/o timeout", errOf(store.ListSourceRegistries(ctx))},
  };
  for (const auto& c : cases) {
    // The fatal form is needed because the next line reads the error out of the optional.
    ASSERT_TRUE(c.got.has_value()) << c.want;
    EXPECT_EQ(c.got->message(), c.want);
  }
}

// Nine objects are stored. Four load, two fail (d1_3 does not decode, d1_6 cannot be downloaded),
// and three are left out without a failure: the second entry for d1/2, the one in a deeper folder
// and the one ending in plain .json.
TEST_P(CloudManifests, RegistriesFirstOfEachCloudIDAndFailuresBeside) {
  const std::string dir = "repo/.tarnel-backup/manifests/_sources/";
  backend->SetObject(dir + "d1_1.json.zst", RegistryBytes("d1/1", "one"));
  backend->SetObject(dir + "d1_2.json.zst", RegistryBytes("d1/2", "two"));
  backend->SetObject(dir + "d1_2b.json.zst", RegistryBytes("d1/2", "two again"));
  backend->SetObject(dir + "d1_3.json.zst", "not a registry");
  backend->SetObject(dir + "d1_4.json.zst", RegistryBytes("d1/4", "four"));
  backend->SetObject(dir + "d1_5.json.zst", RegistryBytes("d1/5", "five"));
  backend->SetObject(dir + "d1_6.json.zst", RegistryBytes("d1/6", "six"));
  backend->Fail("get", dir + "d1_6.json.zst", "EOF");
  backend->SetObject(dir + "deeper/d1_7.json.zst", RegistryBytes("d1/7", "seven"));
  backend->SetObject(dir + "d1_8.json", RegistryBytes("d1/8", "eight"));
  auto store = Store("repo/");
  auto list = store.ListSourceRegistries(ctx);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> names;
  for (const auto& r : list->registries) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "four", "five"}));
  // The call succeeds although two objects failed. The error travels beside the registries that
  // did load, so a caller that checks ok() alone would miss it.
  ASSERT_TRUE(list->err.has_value());
  EXPECT_EQ(list->err->message().rfind("2 source registries failed to load: ", 0), 0u) << list->err->message();
  // As looks for the concrete error type, which carries one record per failed object where the
  // message gives only text.
  const auto* failures = base::As<ombrel::simple::SourceRegistryLoadError>(*list->err);
  ASSERT_NE(failures, nullptr);
  ASSERT_EQ(failures->Failures.size(), 2u);
  // The ID here comes from the file name, so it reads d1_3 and not d1/3: the object could not be
  // decoded, and its real ID is written inside it.
  EXPECT_EQ(failures->Failures[0].CloudID, "d1_3");
  EXPECT_EQ(failures->Failures[0].Path, dir + "d1_3.json.zst");
  EXPECT_EQ(failures->Failures[1].CloudID, "d1_6");
  EXPECT_EQ(failures->Failures[1].Err.message(), "download: EOF");

  backend->ClearFailures();
  backend->SetObject(dir + "d1_3.json.zst", RegistryBytes("d1/3", "three"));
  auto clean = store.ListSourceRegistries(ctx);
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE(clean->err.has_value());
  // The four from before plus d1/3, now readable, and d1/6, now downloadable. The duplicate of
  // d1/2 still does not count.
  EXPECT_EQ(clean->registries.size(), 6u);
}

// Binary mode keeps the newline in sidecar texts as one byte on every platform, which matters
// because the uploaded copy is compared byte for byte. An existing file is replaced.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A manifest file written by the engine into a local metadata folder, with
// one file per hash; its path.
std::string SaveLocalManifest(const std::string& metaDir, int64_t seconds, const std::vector<std::string>& hashes,
                              const std::string& cloudID = "d1/42") {
  auto m = ombrel::simple::NewManifest(42, cloudID, "docs", "/src", "d1");
  m->Timestamp = base::Time::FromUnix(seconds).FormatRFC3339();
  for (size_t i = 0; i < hashes.size(); ++i) {
    ombrel::simple::FileEntry e;
    // File names differ (f0, f1 and so on) even when hashes repeat, so a repeated hash is two
    // files with the same content and not the same entry added twice.
    e.Name = "f" + std::to_string(i);
    e.Size = 1;
    e.ContentHash = hashes[i];
    e.Mtime = "2024-01-02T03:04:05Z";
    m->AddFile(e);
  }
  auto path = ombrel::simple::SaveManifestWithKey(metaDir, *m, {});
  EXPECT_TRUE(path.ok()) << (path.ok() ? "" : path.error().message());
  // An empty path is returned after a failed save, so the error is not dereferenced. The EXPECT
  // above has already failed the test by then.
  return path.ok() ? *path : "";
}

std::string H(char c) { return std::string(64, c); }

TEST_P(CloudManifests, UploadedManifestKeepsItsBytesWithSidecarAndAliveIndex) {
  base::testing::CaptureLog log;
  auto store = Store("repo/");
  // The hashes are out of order and b occurs twice on purpose: an index that sorted them or
  // removed duplicates would not match the text expected below.
  const std::string local = SaveLocalManifest((tmp.path() / "m").string(), 1000, {H('b'), H('a'), H('b')});
  // The sidecar is not passed to the upload. It is found by its name beside the local manifest,
  // and its text is stored unchanged with the newline.
  writeText(local + ".sha256", "abc123\n");
  ASSERT_TRUE(store.UploadManifestFile(ctx, "d1/42", 1000, "d1", local).ok());
  const std::string dir = "repo/.tarnel-backup/manifests/d1/42/";
  // The local file's bytes are sent as they are. Decoding and encoding again could change them,
  // and the checksum sidecar would no longer belong to the object.
  EXPECT_EQ(*backend->Object(dir + "1000_d1.json.zst"), base::testing::ReadFileText(local));
  EXPECT_EQ(*backend->Object(dir + "1000_d1.json.zst.sha256"), "abc123\n");
  auto alive = backend->Object(dir + "1000_d1.alive.json.zst");
  ASSERT_TRUE(alive);
  auto plain = ombrel::compress::SharedManifestZstd()->Decompress(base::AsBytes(*alive));
  ASSERT_TRUE(plain.ok());
  // Manifest order, duplicates kept.
  EXPECT_EQ(base::AsString(*plain),
            R"({"version":1,"hashes":[")" + H('b') + R"(",")" + H('a') + R"(",")" + H('b') + R"("]})");
  EXPECT_EQ(log.Count("OMBREL cloud alive index uploaded"), 1u);

  auto back = store.DownloadManifest(ctx, "d1/42", 1000, "d1");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ((*back)->Timestamp, "1970-01-01T00:16:40Z");
  // This method asks for one exact object by time and device, so absence is an error here.
  // DownloadManifestByTimestamp, which searches a listing, answers the same absence with ok and
  // null.
  auto missing = store.DownloadManifest(ctx, "d1/42", 999, "d1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("download manifest: object not found", 0), 0u) << missing.error().message();
}

// The result of the upload follows the manifest object alone. A file that cannot be parsed is
// still stored, just without an alive index, and a failed index upload does not fail the call. If
// the manifest itself cannot be stored, no index may be left behind either.
TEST_P(CloudManifests, UploadOutcomes) {
  const std::string meta = (tmp.path() / "m").string();
  const std::string good = SaveLocalManifest(meta, 1000, {H('a')});
  const std::string garbage = (tmp.path() / "garbage.json.zst").string();
  writeText(garbage, "not a manifest");
  const std::string dir = ".tarnel-backup/manifests/d1/42/";

  struct Case {
    std::string name;
    std::string path;
    std::string cloudID;
    std::string failPut;  // key whose put fails
    std::string wantErr;  // prefix; "" for success
    std::vector<std::string> wantKeys;
  };
  const std::vector<Case> cases = {
      {"no sidecar", good, "d1/42", "", "", {dir + "1000_d1.alive.json.zst", dir + "1000_d1.json.zst"}},
      {"not loadable, still stored", garbage, "d1/42", "", "", {dir + "1000_d1.json.zst"}},
      {"alive index put fails", good, "d1/42", dir + "1000_d1.alive.json.zst", "", {dir + "1000_d1.json.zst"}},
      {"manifest put fails", good, "d1/42", dir + "1000_d1.json.zst", "upload manifest: disk full", {}},
      {"missing local file", good + ".gone", "d1/42", "", "read local manifest: ", {}},
      {"cloud id leaving the folder", good, "d1/../../x", "", "cloudID contains relative path segment", {}},
      {"one-segment cloud id", good, "d1", "", "cloudID must be <deviceID>/<sourceID>", {}},
  };
  for (const auto& c : cases) {
    // A new backend for each case keeps keys and faults of earlier cases out, so the full key list
    // can be compared.
    auto fresh = std::make_shared<cloud::testing::FakeBackend>();
    fresh->oneLevelListing = GetParam();
    if (!c.failPut.empty()) fresh->Fail("put", c.failPut, "disk full");
    CloudBlobStore store(fresh, "");
    base::Status st = store.UploadManifestFile(ctx, c.cloudID, 1000, "d1", c.path);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    } else {
      EXPECT_EQ(st.message().rfind(c.wantErr, 0), 0u) << c.name << ": " << st.message();
    }
    // Where both objects exist the alive index comes first, since ".alive" sorts before ".json".
    EXPECT_EQ(fresh->Keys(), c.wantKeys) << c.name;
    // A refused cloud ID must stop the upload before the first put. An empty key list alone would
    // not show that, because a put could also have been tried and failed.
    if (c.cloudID != "d1/42") EXPECT_EQ(fresh->Calls("put"), 0) << c.name;
  }
}

TEST_P(CloudManifests, TrashListingAndRegistryRoundTrip) {
  backend->SetObject("repo/.tarnel-backup/trash/d1/42/1000_d1.json.zst", ManifestBytes(1000, "/trashed"));
  backend->SetObject("repo/.tarnel-backup/trash/d1/42/1000_d1.alive.json.zst", "{}");
  backend->SetObject("repo/.tarnel-backup/trash/d1/42/1001_d1.json.zst", "broken");
  auto store = Store("repo/");
  auto trash = store.ListTrashManifests(ctx, "d1/42");
  ASSERT_TRUE(trash.ok());
  // The trash folder follows the same rules as the live one: of three objects the alive index is
  // no manifest and the broken one is skipped.
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ((*trash)[0]->SourcePath, "/trashed");

  ombrel::simple::SourceRegistry reg;
  reg.CloudID = "d1/42";
  reg.Name = "docs";
  ASSERT_TRUE(store.UploadSourceRegistry(ctx, reg).ok());
  // The slash of the cloud ID becomes an underscore in the file name, so registries of all devices
  // lie flat in one folder.
  EXPECT_TRUE(backend->Object("repo/.tarnel-backup/manifests/_sources/d1_42.json.zst"));
  auto back = store.DownloadSourceRegistry(ctx, "d1/42");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Name, "docs");
  // The test sets no schema version on reg, yet the registry comes back as version 1.
  EXPECT_EQ(back->SchemaVersion, 1);

  // "a_b" and "a/b" both lead to the file a_b.json.zst. The download therefore compares the ID
  // inside the object with the requested one, and this object must be refused when "a/b" is asked
  // for.
  backend->SetObject("repo/.tarnel-backup/manifests/_sources/a_b.json.zst", RegistryBytes("a_b", "flat"));
  backend->SetObject("repo/.tarnel-backup/manifests/_sources/c_d.json.zst", "garbage");
  struct Case {
    std::string cloudID;
    std::string want;
  };
  const Case cases[] = {
      {"a/b", R"(source registry identity mismatch: object is for cloudID "a_b" but requested as "a/b")"},
      {"c/d", "source registry c/d: "},
      {"e/f", "download source registry: object not found"},
      {"../x", "cloudID contains relative path segment"},
  };
  for (const auto& c : cases) {
    auto r = store.DownloadSourceRegistry(ctx, c.cloudID);
    ASSERT_FALSE(r.ok()) << c.cloudID;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
  ombrel::simple::SourceRegistry bad;
  bad.CloudID = "../../etc/x";
  // Puts have already happened in this test, so the count is remembered and must not move when the
  // upload is refused.
  const int puts = backend->Calls("put");
  EXPECT_FALSE(store.UploadSourceRegistry(ctx, bad).ok());
  EXPECT_EQ(backend->Calls("put"), puts);
}

TEST_P(CloudManifests, CloudIDsLeavingTheRepositoryAreRefusedBeforeAnyRequest) {
  auto store = Store("repo/");
  // Each ID is malformed in its own way: a leading "..", a ".." further in, an absolute path, an
  // empty ID and a "." segment. The last one would stay inside the folder and is refused all the
  // same.
  for (const std::string id : {"../x", "d1/../../y", "/abs/1", "", "d1/./2"}) {
    EXPECT_TRUE(base::Is(store.ListManifests(ctx, id), ombrel::simple::ErrInvalidCloudID)) << id;
    EXPECT_FALSE(store.ListManifestTimestamps(ctx, id).ok()) << id;
    EXPECT_FALSE(store.DownloadLatestManifest(ctx, id).ok()) << id;
    EXPECT_FALSE(store.DownloadManifestByTimestamp(ctx, id, 1).ok()) << id;
    EXPECT_FALSE(store.DownloadManifest(ctx, id, 1, "d1").ok()) << id;
    EXPECT_FALSE(store.ListTrashManifests(ctx, id).ok()) << id;
    EXPECT_FALSE(store.ListAliveHashes(ctx, id).ok()) << id;
    EXPECT_FALSE(store.ListTrashAliveHashes(ctx, id).ok()) << id;
    EXPECT_FALSE(store.GetSourceAlive(ctx, id).ok()) << id;
    // These two calls give the test no result to check. Whether they respected the refusal shows
    // in the backend's call counts after the loop.
    store.UploadSourceAlive(ctx, id, {H('a')});
    store.InvalidateAliveCaches(ctx, id);
  }
  EXPECT_EQ(backend->Calls("list") + backend->Calls("get") + backend->Calls("put"), 0);
  // Only the two repository-wide files were deleted, never a per-source key.
  EXPECT_EQ(backend->Calls("delete"), 10);
}

// The generator turns the parameter into a readable suffix, so a run is named like
// ListingDepth/CloudManifests.UploadOutcomes/OneLevel. googletest requires these suffixes to be
// unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(ListingDepth, CloudManifests, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("OneLevel") : std::string("Deep"); });

}  // namespace
}  // namespace tarnel::cloudstore

namespace tarnel::cloudstore {
namespace {

// The alive files over the fake backend in both listing depths.
class AliveFiles : public ::testing::TestWithParam<bool> {
 protected:
  AliveFiles() : backend(std::make_shared<cloud::testing::FakeBackend>()) { backend->oneLevelListing = GetParam(); }

  static std::string Zstd(const std::string& s) {
    auto z = ombrel::compress::SharedManifestZstd()->Compress(base::AsBytes(s));
    return std::string(z->begin(), z->end());
  }
  // A manifest object of the engine's form holding the given content hashes.
  std::string Manifest(int64_t seconds, const std::vector<std::string>& hashes) {
    return base::testing::ReadFileText(
        SaveLocalManifest((tmp.path() / std::to_string(++saved)).string(), seconds, hashes));
  }
  // The result is plain JSON of format version 1. Tests wrap it in Zstd for the compressed form
  // and store it bare to check that readers accept both.
  static std::string Index(const std::vector<std::string>& hashes) {
    return ombrel::simple::MarshalAliveIndex({1, hashes});
  }

  base::Context ctx = base::Context::Background();
  base::testing::TempDir tmp{"cloudalive"};
  int saved = 0;
  std::shared_ptr<cloud::testing::FakeBackend> backend;
};

// In the cases that have both, an index and its manifest hold different hashes, letters against
// H('1'), so the resulting set tells which of the two was read. An index that fails in download,
// frame or JSON costs a manifest read and is not reported as an error.
TEST_P(AliveFiles, ListAliveHashesPrefersIndexesAndFallsBackToManifests) {
  const std::string dir = ".tarnel-backup/manifests/d1/42/";
  const std::string A = dir + "1000_d1.json.zst", B = dir + "2000_d1.json.zst";
  const std::string Ai = dir + "1000_d1.alive.json.zst", Bi = dir + "2000_d1.alive.json.zst";
  struct Case {
    std::string name;
    std::map<std::string, std::string> objects;
    std::string failGet;
    HashSet want;
    // A hit is a manifest answered by its index, a miss one that had to be read itself, even if
    // that read failed. The two add up to the number of manifests. In the corrupt index case, A
    // misses and B's empty index is a hit that adds nothing, so B's own hash is absent from the
    // result.
    int hits, misses;
    std::string err;  // suffix of the partial-failure error; "" for none
  };
  const std::vector<Case> cases = {
      {"A's index, B's manifest",
       {{A, Manifest(1000, {H('1')})}, {Ai, Zstd(Index({H('a')}))}, {B, Manifest(2000, {H('b')})}},
       "",
       {H('a'), H('b')},
       1,
       1,
       ""},
      {"plain index", {{A, Manifest(1000, {H('1')})}, {Ai, Index({H('a')})}}, "", {H('a')}, 1, 0, ""},
      {"corrupt index: the manifest counts",
       {{A, Manifest(1000, {H('1')})}, {Ai, Zstd("{not json")}, {B, Manifest(2000, {H('b')})}, {Bi, Zstd(Index({}))}},
       "",
       {H('1')},
       1,
       1,
       ""},
      {"bad frame: the manifest counts",
       {{A, Manifest(1000, {H('1')})}, {Ai, std::string("\x28\xb5\x2f\xfd xx", 7)}},
       "",
       {H('1')},
       0,
       1,
       ""},
      {"index download fails: the manifest counts",
       {{A, Manifest(1000, {H('1')})}, {Ai, Zstd(Index({H('a')}))}},
       Ai,
       {H('1')},
       0,
       1,
       ""},
      {"no index and the manifest cannot be read",
       {{A, Manifest(1000, {H('1')})}, {B, Manifest(2000, {H('b')})}},
       A,
       {H('b')},
       0,
       2,
       "(1 manifests): download manifest " + A + ": connection reset"},
      {"an index without its manifest is ignored",
       {{Ai, Zstd(Index({H('a')}))}, {B, Manifest(2000, {H('b')})}},
       "",
       {H('b')},
       0,
       1,
       ""},
      {"unreadable manifest", {{A, "QZR1 broken"}}, "", {}, 0, 1, "(1 manifests): parse manifest " + A + ": "},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<cloud::testing::FakeBackend>();
    fresh->oneLevelListing = GetParam();
    for (const auto& [k, v] : c.objects) fresh->SetObject(k, v);
    if (!c.failGet.empty()) fresh->Fail("get", c.failGet, "connection reset");
    CloudBlobStore store(fresh, "");
    base::testing::CaptureLog log;
    auto r = store.ListAliveHashes(ctx, "d1/42");
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->hashes, c.want) << c.name;
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when err holds
      // something to dereference.
      EXPECT_FALSE(r->err) << c.name << ": " << r->err->message();
    } else {
      ASSERT_TRUE(r->err) << c.name;
      EXPECT_EQ(r->err->message().rfind("cloud alive partial failure for cloud_id d1/42 ", 0), 0u) << r->err->message();
      EXPECT_NE(r->err->message().find(c.err), std::string::npos) << r->err->message();
    }
    EXPECT_EQ(log.Count(base::Format("alive_hits=%d alive_misses=%d", c.hits, c.misses)), 1u) << c.name;
  }
}

// A fake backend that holds the download of one key until the download of
// another has ended: a reader that fetches one object at a time would wait
// out the guard and leave `overlapped` false.
class HoldingBackend : public cloud::testing::FakeBackend {
 public:
  // The two keys must differ: a download waiting for its own end would sit out the full guard
  // time.
  HoldingBackend(std::string hold, std::string until) : hold_(std::move(hold)), until_(std::move(until)) {}

  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) override {
    if (key == hold_) {
      std::unique_lock lock(mu_);
      // The predicate is tested before the first sleep, so a release that came earlier is not
      // lost. wait_for gives up the mutex while it sleeps and returns the predicate's final value:
      // true once released, false after 30 seconds.
      overlapped = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
    }
    // The lock is not held during the real download, so other readers can go on. An injected
    // failure comes back as a result, so the release below happens for a failed download too,
    // which the test relies on.
    auto r = FakeBackend::Get(ctx, key);
    if (key == until_) {
      // Setting the flag under the mutex closes the gap between the waiter's check of the
      // predicate and its sleep, where a notification would otherwise be lost.
      std::lock_guard lock(mu_);
      released_ = true;
      cv_.notify_all();
    }
    return r;
  }

  // Written under the mutex by the reader of the held key and read by the test after the listing
  // call has returned.
  bool overlapped = false;

 private:
  std::string hold_, until_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_P(AliveFiles, ConcurrentReadsKeepTheSetAndTheFailuresInListingOrder) {
  const std::string dir = ".tarnel-backup/manifests/d1/42/";
  const std::string A = dir + "1000_d1.json.zst", B = dir + "2000_d1.json.zst", C = dir + "3000_d1.json.zst";
  const std::string Bi = dir + "2000_d1.alive.json.zst", Di = dir + "4000_d1.alive.json.zst";
  const std::string D = dir + "4000_d1.json.zst", E = dir + "5000_d1.json";
  // A's download ends only after C's has: C fails first, A is still named
  // first.
  auto held = std::make_shared<HoldingBackend>(A, C);
  held->oneLevelListing = GetParam();
  held->SetObject(A, Manifest(1000, {H('1')}));
  held->SetObject(B, Manifest(2000, {H('2')}));
  // The index repeats one hash, which the set must merge, and it replaces the manifest's H('2'),
  // which must not show up.
  held->SetObject(Bi, Zstd(Index({H('b'), H('b')})));
  held->SetObject(C, Manifest(3000, {H('3')}));
  held->SetObject(D, Manifest(4000, {H('4'), H('5')}));
  held->SetObject(Di, "{not json");
  held->SetObject(E, Manifest(5000, {H('5'), H('6')}));
  held->Fail("get", A, "connection reset");
  held->Fail("get", C, "i/o timeout");
  CloudBlobStore store(held, "");
  base::testing::CaptureLog log;
  auto r = store.ListAliveHashes(ctx, "d1/42");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(held->overlapped) << "the manifests were read one after another";
  // B gives b from its index, D gives 4 and 5 after its index fails to parse, and E gives 5 and 6.
  // The shared 5 is merged, and A and C add nothing because they could not be read.
  EXPECT_EQ(r->hashes, (HashSet{H('b'), H('4'), H('5'), H('6')}));
  ASSERT_TRUE(r->err);
  // The whole message is compared, so the order counts: A stands before C although C failed first.
  // Errors have to be joined by listing position and not by the time they arrive.
  EXPECT_EQ(r->err->message(), "cloud alive partial failure for cloud_id d1/42 (2 manifests): download manifest " + A +
                                   ": connection reset; download manifest " + C + ": i/o timeout");
  // B is the single hit. A, C, D and E each needed their manifest, and the two failures count as
  // misses.
  EXPECT_EQ(log.Count("alive_hits=1 alive_misses=4"), 1u);
  EXPECT_EQ(log.Count("OMBREL cloud alive index parse failed, falling back to manifest"), 1u);
}

TEST(ForEachConcurrently, RunsEveryJobOnceOnBoundedThreadsAndRethrows) {
  // The counts cover no work, a single job, fewer jobs than the limit of 8 and many more.
  for (size_t count : {0u, 1u, 3u, 100u}) {
    std::vector<std::atomic<int>> runs(count);
    std::atomic<size_t> maxWorker{0};
    internal::ForEachConcurrently(count, 8, [&](size_t i, size_t worker) {
      ++runs[i];
      // Keeps a running maximum without a lock. A failed exchange loads the current value into m
      // and the condition is tested again, so the loop ends when this worker's number is stored or
      // another thread has stored one at least as large.
      for (size_t m = maxWorker; worker > m && !maxWorker.compare_exchange_weak(m, worker);) {
      }
    });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i], 1) << count << " jobs, job " << i;
    // Worker numbers start at 0 and stay below the smaller of job count and limit: at most 2 for 3
    // jobs, at most 7 for 100. The outer max is for zero jobs, where maxWorker stays 0 and needs a
    // bound of 1.
    EXPECT_LT(maxWorker, std::max<size_t>(std::min<size_t>(count, 8), 1)) << count;
  }
  std::atomic<int> ran{0};
  EXPECT_THROW(internal::ForEachConcurrently(50, 4,
                                             [&](size_t i, size_t) {
                                               ++ran;
                                               if (i == 7) throw std::runtime_error("boom");
                                             }),
               std::runtime_error);
  // Each job counts itself before it can throw, so jobs 0 to 7 make eight. The bound relies on
  // jobs being taken in rising order. How many more start after the failure is left open.
  EXPECT_GE(ran, 8);
}

// The gatherer keeps hex hashes in a table of bytes and every other text
// as it stands: what comes out must be exactly the distinct texts put in,
// sorted, through growth and merging.
TEST(AliveGatherer, GivesBackEveryDistinctTextSorted) {
  // A std::set is the model: it drops duplicates and iterates in byte order, so its content is
  // what the gatherer must return.
  std::set<std::string> want;
  internal::AliveGatherer a, b;
  for (int i = 0; i < 3000; ++i) {
    const std::string h = base::Sha256Hex(std::to_string(i));
    (i % 2 ? a : b).Add(h);
    // Odd numbers went to a and even ones to b, so 3 is added to a twice, while 6 is in b and now
    // in a as well. Both repeats must count once after the merge.
    if (i % 3 == 0) a.Add(h);  // repeated, also across the two
    want.insert(h);
  }
  // Read as hex these two give the same bytes, but they are different texts. If upper case were
  // packed into the table it would come back in lower case and merge with its twin.
  const std::string upper = "AB" + std::string(62, '0'), lowerTwin = "ab" + std::string(62, '0');
  // Each odd text holds one byte just outside the hex digits.
  for (const std::string& odd : {upper, lowerTwin, std::string("v1hash"), std::string(), std::string(65, 'a'),
                                 std::string(63, 'f') + "g", std::string(63, '0') + ":", "`" + std::string(63, 'a'),
                                 std::string(63, '1') + "/", std::string(62, '2') + "\xb0" + "2"}) {
    // The odd texts go to both sides, so the merge must remove duplicates among texts kept as they
    // stand as well as in the table. They include the characters next to the hex ranges: "/" and
    // ":" around the digits, "`" before a and g after f.
    a.Add(odd);
    b.Add(odd);
    want.insert(odd);
  }
  // The all-zero hash, which the table cannot hold as a key, seen by one
  // side only: the merge must carry it over.
  b.Add(std::string(64, '0'));
  want.insert(std::string(64, '0'));
  a.Merge(b);
  // Merge empties its source, so b must not be read for its hashes afterwards.
  EXPECT_EQ(b.size(), 0u);
  // The size has to count table entries, plain texts and the all-zero hash together, with none
  // counted twice.
  EXPECT_EQ(a.size(), want.size());
  const std::vector<std::string> got = a.TakeSorted();
  EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end()));
  // TakeSorted hands the content over and leaves the gatherer empty, so a second call returns
  // nothing and does not repeat the result.
  EXPECT_EQ(a.size(), 0u);
  EXPECT_TRUE(a.TakeSorted().empty());
}

TEST_P(AliveFiles, TrashAliveAndListingFailures) {
  const std::string dir = ".tarnel-backup/trash/d1/42/";
  backend->SetObject(dir + "1000_d1.json.zst", Manifest(1000, {H('1')}));
  backend->SetObject(dir + "1000_d1.alive.json.zst", Zstd(Index({H('a')})));
  backend->SetObject(dir + "2000_d1.json.zst", "QZR1 broken");
  CloudBlobStore store(backend, "");
  auto r = store.ListTrashAliveHashes(ctx, "d1/42");
  ASSERT_TRUE(r.ok());
  // H('a') comes from the index and the manifest's H('1') is absent, so trash also prefers the
  // index. The broken second manifest costs its own hashes and leaves the rest usable.
  EXPECT_EQ(r->hashes, HashSet{H('a')});
  ASSERT_TRUE(r->err);
  EXPECT_EQ(r->err->message().rfind("trash alive partial failure for cloud_id d1/42 (1 manifests): parse manifest ", 0),
            0u);
  // From here on the listing itself fails. Without it there is no partial result to give, so the
  // error takes the place of the whole result, and its text names the folder being listed.
  backend->Fail("list", "", "i/o timeout");
  EXPECT_EQ(store.ListTrashAliveHashes(ctx, "d1/42").error().message(), "list trash manifests: i/o timeout");
  EXPECT_EQ(store.ListAliveHashes(ctx, "d1/42").error().message(), "list manifests: i/o timeout");
  EXPECT_EQ(store.ListSourceAlive(ctx).error().message(), "list source alive: i/o timeout");
}

TEST_P(AliveFiles, PerSourceFilesByCloudID) {
  CloudBlobStore store(backend, "repo/");
  store.UploadSourceAlive(ctx, "d1/7", {H('b'), H('a')});
  // A source without hashes still gets a file. That keeps "known to hold nothing" apart from "no
  // file yet", which GetSourceAlive reports as an empty optional.
  store.UploadSourceAlive(ctx, "d2/3", {});
  EXPECT_TRUE(backend->Object("repo/.tarnel-backup/alive/d1/7.json.zst"));
  auto plain = ombrel::compress::SharedManifestZstd()->Decompress(
      base::AsBytes(*backend->Object("repo/.tarnel-backup/alive/d2/3.json.zst")));
  EXPECT_EQ(base::AsString(*plain), R"({"version":1,"hashes":[]})");
  // A one-segment file (written by an older writer) and a damaged one.
  backend->SetObject("repo/.tarnel-backup/alive/9.json.zst", Index({H('9')}));
  // Valid JSON in a valid frame, but an array where an object is expected, so the failure arises
  // in parsing and not in decompression.
  backend->SetObject("repo/.tarnel-backup/alive/d3/1.json.zst", Zstd("[1,2]"));

  auto all = store.ListSourceAlive(ctx);
  ASSERT_TRUE(all.ok());
  // Two-level files are found whatever the backend's listing depth.
  std::map<std::string, HashSet> want = {{"9", {H('9')}}, {"d1/7", {H('a'), H('b')}}, {"d2/3", {}}};
  // The IDs are recovered from the keys: the folder and the ending are removed, so
  // alive/d1/7.json.zst gives d1/7. The empty set of d2/3 must be present as an entry.
  EXPECT_EQ(all->byCloudID, want);
  ASSERT_TRUE(all->err);
  EXPECT_EQ(all->err->message().rfind("source alive partial failure (1/", 0), 0u) << all->err->message();
  EXPECT_NE(all->err->message().find("repo/.tarnel-backup/alive/d3/1.json.zst: "), std::string::npos);

  struct Case {
    std::string cloudID;
    // An empty optional with an empty err means the file is absent, and the call still succeeds.
    // With a non-empty err, want is not looked at.
    std::optional<HashSet> want;
    std::string err;
  };
  const Case cases[] = {
      {"d1/7", HashSet{H('a'), H('b')}, ""},
      {"d9/9", std::nullopt, ""},
      {"d3/1", std::nullopt, "parse source alive repo/.tarnel-backup/alive/d3/1.json.zst: "},
  };
  for (const auto& c : cases) {
    auto got = store.GetSourceAlive(ctx, c.cloudID);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.cloudID << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.cloudID;
    } else {
      ASSERT_FALSE(got.ok()) << c.cloudID;
      EXPECT_EQ(got.error().message().rfind(c.err, 0), 0u) << got.error().message();
    }
  }
  // An id read back from a listed key that would lead out of the folder is
  // a failure, never an entry.
  backend->SetObject("repo/.tarnel-backup/alive/d4/../../x.json.zst", Index({H('x')}));
  auto escaped = store.ListSourceAlive(ctx);
  ASSERT_TRUE(escaped.ok());
  for (const auto& [id, set] : escaped->byCloudID) EXPECT_EQ(id.find(".."), std::string::npos) << id;
  // Both depths must keep such an ID out of the map. The reported failure is required only for the
  // deep listing, which returns the odd key as one object. A one-level listing goes through
  // folders and may not meet it in that form.
  if (!GetParam()) {
    ASSERT_TRUE(escaped->err);
    EXPECT_NE(escaped->err->message().find("invalid cloudID"), std::string::npos) << escaped->err->message();
  }

  // The file exists but cannot be fetched. This must come back as an error, because an empty
  // optional would claim the source has no file.
  backend->Fail("get", "repo/.tarnel-backup/alive/d1/7.json.zst", "connection reset");
  EXPECT_EQ(store.GetSourceAlive(ctx, "d1/7").error().message(),
            "download source alive repo/.tarnel-backup/alive/d1/7.json.zst: connection reset");
}

TEST_P(AliveFiles, RepositoryWideFilesAndTheirInvalidation) {
  CloudBlobStore store(backend, "");
  base::testing::CaptureLog log;
  store.UploadAliveCache(ctx, {});
  auto cache = store.DownloadAliveCache(ctx);
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(cache->Version, 1);
  EXPECT_EQ(cache->SourceCount, 0);
  EXPECT_TRUE(cache->Hashes.empty());
  auto when = base::ParseRFC3339(cache->RebuiltAt);
  ASSERT_TRUE(when.ok());
  EXPECT_EQ(cache->RebuiltAt.back(), 'Z');
  // The store still runs on the real clock here, so the stamp can only be checked within a
  // tolerance, 60 seconds either way. The exact check follows once a fake clock is set.
  EXPECT_LE(std::abs(when->Unix() - base::Now().Unix()), 60);
  auto raw = ombrel::compress::SharedManifestZstd()->Decompress(
      base::AsBytes(*backend->Object(".tarnel-backup/alive-cache.json.zst")));
  EXPECT_EQ(base::AsString(*raw),
            R"({"version":1,"source_count":0,"rebuilt_at":")" + cache->RebuiltAt + R"(","hashes":[]})");
  // Stamped by the store's clock, in whole seconds.
  store.SetClock(std::make_shared<base::FakeClock>(base::Time::FromUnix(1'700'000'000, 250'000'000)));
  store.UploadAliveCache(ctx, {});
  // 1,700,000,000 seconds is this date and time. The fraction given to the fake clock does not
  // appear in the text.
  EXPECT_EQ(store.DownloadAliveCache(ctx)->RebuiltAt, "2023-11-14T22:13:20Z");

  store.UploadAliveSummary(ctx, {H('c'), H('a')});
  auto summary = store.DownloadAliveSummary(ctx);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(*summary, (HashSet{H('a'), H('c')}));

  store.UploadSourceAlive(ctx, "d1/1", {H('a')});
  store.InvalidateAliveCaches(ctx, "d1/1");
  // Cache, summary and the file of d1/1 were the three objects stored, and one invalidation
  // removes them all.
  EXPECT_TRUE(backend->Keys().empty());
  // Absent files: a missing summary or cache is the backend's own failure.
  EXPECT_EQ(store.DownloadAliveSummary(ctx).error().message(),
            "object not found: .tarnel-backup/alive-summary.json.zst");
  EXPECT_FALSE(store.DownloadAliveCache(ctx).ok());
  // The second invalidation finds nothing to delete. That is the wanted state already, so it must
  // not log a warning, and the count is taken first because the log covers the whole test.
  const size_t warnsBefore = log.Count("level=WARN");
  store.InvalidateAliveCaches(ctx, "d1/1");
  EXPECT_EQ(log.Count("level=WARN"), warnsBefore);
  // One line each for the invalidation that removed files and the one that found none.
  EXPECT_EQ(log.Count("OMBREL cloud alive caches invalidated"), 2u);
  backend->Fail("delete", "", "permission denied");
  store.InvalidateAliveCaches(ctx, "d1/1");
  // A refused delete is logged and the call returns normally, so the caller gets no sign that an
  // old cache may still be there.
  EXPECT_EQ(log.Count("invalidate alive-cache failed"), 1u);

  // The text is compressed properly but is not JSON, so the frame opens and the parser is what
  // fails.
  backend->SetObject(".tarnel-backup/alive-summary.json.zst", Zstd("nope"));
  EXPECT_EQ(store.DownloadAliveSummary(ctx).error().message().rfind("parse alive summary: ", 0), 0u);
  // Uploads only log their failures.
  backend->Fail("put", "", "quota exceeded");
  // The three uploads have no result to check here. A failure can be seen only in the log, where
  // each must leave its own message once.
  store.UploadAliveSummary(ctx, {H('a')});
  store.UploadAliveCache(ctx, {H('a')});
  store.UploadSourceAlive(ctx, "d1/1", {H('a')});
  EXPECT_EQ(log.Count("alive summary upload failed"), 1u);
  EXPECT_EQ(log.Count("alive-cache upload failed"), 1u);
  EXPECT_EQ(log.Count("source alive upload failed"), 1u);
}

// The instance name ListingDepth may be used again because googletest combines it with the suite
// name.
INSTANTIATE_TEST_SUITE_P(ListingDepth, AliveFiles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("OneLevel") : std::string("Deep"); });

}  // namespace
}  // namespace tarnel::cloudstore
