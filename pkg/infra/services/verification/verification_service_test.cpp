/*
 * Runs the verification service against real blob and manifest files in a temporary directory,
 * with in-memory fakes for sources, configuration, keys and time. Helpers write blobs under their
 * hash names and manifests that name them; a test then calls the service directly or starts a
 * background task and polls until it leaves the running state. The fixture's fakes are shared with
 * the service, so a test changes what the service sees by changing the fake. The fake clock moves
 * only when told to, and task IDs carry its microseconds, so it is advanced between tasks. Keys
 * have to be stored, key files written and blocks set before the check that depends on them
 * starts.
 */
#include "pkg/infra/services/verification/verification_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/crypto/records.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/format.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/source/testing/fake_source_repo.h"
#include "pkg/infra/services/common/testing/key_store_test_util.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using testing::MemoryKeyStore;
using verification::VerifyRequest;
using verification::VerifyTask;

// Random content does not compress, which keeps large samples large. The fill is checked with
// EXPECT because ASSERT cannot be used in a function that returns a value.
base::Bytes randomBytes(size_t n) {
  base::Bytes b(n);
  EXPECT_TRUE(ombrel::crypto::RandomFill(b).ok());
  return b;
}

// Writes the bytes as given and never compares them with the hash, so a test can put damaged or
// sealed data under a good name. A file already there is replaced whole.
void writeStored(const std::string& repo, const std::string& hash, base::ByteView stored) {
  fs::create_directories(repo + "/qz/" + hash.substr(0, 2));
  std::ofstream out(repo + "/qz/" + hash.substr(0, 2) + "/" + hash + ".qz", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
}

// A QZ2 record of plaintext in 4 MiB pieces, each piece stored plain (flag 0).
base::Bytes sealQZ2(base::ByteView key, base::ByteView plaintext) {
  auto gcm = ombrel::crypto::Gcm::New(key);
  EXPECT_TRUE(gcm.ok());
  const size_t piece = 4 << 20;
  // Rounds up, so a short last piece still counts: 4 MiB + 333 bytes gives 2 pieces, and an empty
  // plaintext gives 0 and a bare header.
  const size_t n = (plaintext.size() + piece - 1) / piece;
  // The piece count goes into the last header byte alone, so this helper holds for at most 255
  // pieces.
  base::Bytes out = {'Q', 'Z', '2', 0, 0, 0, 0, static_cast<uint8_t>(n)};
  for (size_t i = 0; i < n; ++i) {
    auto part = plaintext.subspan(i * piece, std::min(piece, plaintext.size() - i * piece));
    // The length written ahead of a piece includes the 16-byte GCM tag. A last piece of 333 bytes
    // is stored as 349, written high byte first as 0, 0, 1, 0x5D.
    const uint32_t stored = static_cast<uint32_t>(part.size() + 16);
    out.insert(out.end(), {static_cast<uint8_t>(stored >> 24), static_cast<uint8_t>(stored >> 16),
                           static_cast<uint8_t>(stored >> 8), static_cast<uint8_t>(stored), 0});
    // Each piece gets a fresh IV, since GCM must not use one IV twice under the same key. It is
    // stored in the open before the ciphertext because the reader needs it to decrypt.
    auto iv = randomBytes(12);
    out.insert(out.end(), iv.begin(), iv.end());
    // The offset is taken before the buffer grows and the pointer after it, because resize may
    // move the bytes. Seal then writes ciphertext and tag straight into the new room.
    size_t at = out.size();
    out.resize(at + stored);
    EXPECT_TRUE((*gcm)->Seal(iv, part, {}, out.data() + at).ok());
  }
  return out;
}

// Gives each test its own directories, key, fakes and service, so no tasks or stored rows carry
// over from one test to the next.
class VerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = (tmp.path() / "repo").string();
    repo2 = (tmp.path() / "repo2").string();
    fs::create_directories(repo);
    fs::create_directories(repo2);
    // The key is made here but not put into the key store. A test that wants the repository
    // unlocked calls keys->Set itself.
    key = randomBytes(32);
    source::Source s;
    s.ID = 7;
    s.CloudID = "dev/7";
    // Only the first repository belongs to the source. The second becomes a sibling when a test
    // adds it to the source's paths.
    sources->Add(s, {repo});
    // No snapshot target store is given, so this service has no recorded manifest names and finds
    // a snapshot's manifests by their second.
    VerificationServiceDeps d;
    d.SourceRepo = sources;
    d.ConfigRepo = config;
    d.Bus = bus;
    d.KeyStore = keys;
    d.Clock = clock;
    svc = NewVerificationService(std::move(d));
  }

  // Stores content as a plain blob and returns its name.
  std::string plainBlob(const std::string& r, std::string_view content) {
    // The name is the hash of the very bytes stored, so such a blob verifies without a key and
    // without decompression.
    std::string h = base::Sha256Hex(content);
    writeStored(r, h, base::ToBytes(content));
    return h;
  }

  // A manifest of the source in repository r naming the given blobs, one
  // file each.
  void manifestOf(const std::string& r, const std::vector<std::string>& hashes, int64_t unixSeconds = 1'700'000'000) {
    // The source ID and cloud ID match the source registered in SetUp; the manifest is filed under
    // that cloud ID, which is where the check looks for it.
    auto m = ombrel::simple::NewManifest(7, "dev/7", "src", "/src", "dev");
    // The timestamp decides the second at the front of the manifest's file name, which the
    // snapshot time tests select by.
    m->Timestamp = base::Time::FromUnix(unixSeconds).UTC().FormatRFC3339();
    for (size_t i = 0; i < hashes.size(); ++i) {
      ombrel::simple::FileEntry f;
      f.Name = "f" + std::to_string(i);
      f.ContentHash = hashes[i];
      // The size need not fit the blob: the checks pass with it because a blob is judged by its
      // hash.
      f.Size = 1;
      m->AddFile(f);
    }
    // The empty key saves the manifest as plain data, which matters in tests that later turn the
    // repository into an encrypted one.
    auto st = ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(r), *m, {});
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // The ID must come from StartVerify on this service, because the result of GetTask is used
  // without a check. If the wait gives up, the test is marked failed and the last state seen is
  // returned.
  VerifyTask waitDone(const std::string& id) {
    VerifyTask t;
    EXPECT_TRUE(base::testing::WaitUntil([&] {
      t = *svc->GetTask(base::Context::Background(), id);
      return t.Status != verification::kStatusRunning;
    }));
    return t;
  }

  VerifyTask run(VerifyRequest req) {
    // The ID is built from the source and the clock's microseconds. Without this step two runs for
    // one source would get the same ID, and the second could be taken for the first.
    clock->Advance(std::chrono::microseconds(1));
    return waitDone(svc->StartVerify(ctx, req).ID);
  }

  // Members are destroyed in reverse order, so the directory goes last, after the fixture has let
  // go of the service and the stores.
  base::testing::TempDir tmp;
  std::string repo, repo2;
  base::Bytes key;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<source::testing::FakeSourceRepo> sources = std::make_shared<source::testing::FakeSourceRepo>();
  std::shared_ptr<testing::FakeConfigRepo> config = std::make_shared<testing::FakeConfigRepo>();
  std::shared_ptr<event::EventBus> bus = event::NewBus();
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<VerificationService> svc;
};

// Each kind of stored blob is judged by decoding it: intact ones verify with
// the flags of how they were stored, damaged ones are corrupt, unreadable
// ones are errors (missing).
TEST_F(VerificationTest, BlobKindsAreJudgedByDecoding) {
  // Without the stored key the sealed cases below would come back as having no key instead of
  // verified or corrupt.
  keys->Set(repo, key);
  auto enc = ombrel::crypto::NewEncryptor(key, ombrel::crypto::kDefaultRecordChunkSize);
  auto zstd = ombrel::compress::SharedBlobZstd();
  const std::string text(5000, 'a');
  const base::Bytes big = randomBytes((4 << 20) + 333);  // more than one 4 MiB piece
  struct Case {
    std::string name;
    base::Bytes content;
    base::Bytes stored;
    bool verified, decrypted, decompressed, error;
  };
  // The four flags are the expected verified, decrypted, decompressed and error values. Content
  // gives the blob its name; stored is what lies on disk.
  std::vector<Case> cases;
  cases.push_back({"plain", base::ToBytes(text), base::ToBytes(text), true, false, false, false});
  // Content no longer than the three-letter mark of a record must still be accepted as plain.
  cases.push_back({"plain of 3 bytes", base::ToBytes("abc"), base::ToBytes("abc"), true, false, false, false});
  cases.push_back({"zstd frame", base::ToBytes(text), *zstd->Compress(base::ToBytes(text)), true, false, true, false});
  cases.push_back({"QZ1 small", base::ToBytes(text), *enc->Encrypt(base::ToBytes(text)), true, true, false, false});
  // Compression comes first and encryption wraps it, so the check has to undo both and reports
  // both flags.
  cases.push_back({"QZ1 small over zstd", base::ToBytes(text), *enc->Encrypt(*zstd->Compress(base::ToBytes(text))),
                   true, true, true, false});
  cases.push_back({"QZ1 large", big, *enc->Encrypt(big), true, true, false, false});
  cases.push_back({"QZ2", big, sealQZ2(key, big), true, true, false, false});
  {
    // Tiny pieces give more than 99,999 of them: the engine writes QZ3.
    auto small = ombrel::crypto::NewEncryptor(key, 16);
    // In pieces of 16 bytes this makes 100,001 pieces: 100,000 full ones and one of 5 bytes.
    base::Bytes content = randomBytes(16 * 100'000 + 5);
    base::Bytes rec = *small->Encrypt(content);
    // Guards the case itself: if the encryptor chose another format here, QZ3 would go untested
    // without notice.
    ASSERT_EQ(std::string(rec.begin(), rec.begin() + 3), "QZ3");
    cases.push_back({"QZ3", content, rec, true, true, false, false});
  }
  {
    base::Bytes flipped = base::ToBytes(text);
    // One changed bit turns an 'a' into another character, so the hash no longer matches, and the
    // bytes are no zstd frame either.
    flipped[100] ^= 1;
    cases.push_back({"flipped plain", base::ToBytes(text), flipped, false, false, false, false});
    base::Bytes rec = *enc->Encrypt(base::ToBytes(text));
    // The flipped bit lies in the middle of the record, so authentication fails and no plaintext
    // comes out to be hashed.
    rec[rec.size() / 2] ^= 0x40;
    cases.push_back({"flipped QZ1", base::ToBytes(text), rec, false, false, false, false});
    base::Bytes cut = *enc->Encrypt(big);
    // The start of the record stays whole; only its end is short, so the damage shows when the
    // last data is read.
    cut.resize(cut.size() - 1000);
    cases.push_back({"truncated QZ1 large", big, cut, false, false, false, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name comes from the intact content even for damaged cases. Several cases share one text
    // and so one file, which is replaced on each pass and must be checked before the next.
    const std::string h = base::Sha256Hex(c.content);
    writeStored(repo, h, c.stored);
    auto r = svc->VerifyBlob(ctx, repo, h);
    // Damage is not an error: the call succeeds with Verified false. Errors are kept for blobs
    // that cannot be read.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Verified, c.verified);
    // The other two flags are compared with the table only for intact blobs.
    if (c.verified) {
      EXPECT_EQ(r->Decrypted, c.decrypted);
      EXPECT_EQ(r->Decompressed, c.decompressed);
    }
    // The bytes form answers the same before anything is stored.
    auto d = svc->VerifyBlobData(ctx, repo, h, c.stored);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->Verified, r->Verified);
    EXPECT_EQ(d->Decrypted, r->Decrypted);
    // The key is stored for this repository, so a damaged record must not be put down to a missing
    // key.
    EXPECT_FALSE(d->NoKey);
  }

  // Unreadable: missing file, or a name that is not a blob key.
  auto missing = svc->VerifyBlob(ctx, repo, std::string(64, 'e'));
  ASSERT_FALSE(missing.ok());
  // Only the start is compared: the message cuts the 64-character name short and ends with the
  // system's own text.
  EXPECT_EQ(missing.error().message().rfind("open blob eeeeeeeeeeeeeeee: ", 0), 0u) << missing.error().message();
  const std::string upper = plainBlob(repo, "upper");
  std::string up = upper;
  for (auto& ch : up) ch = static_cast<char>(std::toupper(ch));
  // The blob does exist under its lower-case name, and a file system that ignores case would open
  // it. The refusal has to come from the form of the name.
  EXPECT_FALSE(svc->VerifyBlob(ctx, repo, up).ok());
  EXPECT_FALSE(svc->VerifyBlob(ctx, repo, "../../etc/passwd").ok());

  // A record of a repository whose key is not stored is not verified.
  const std::string sealed = base::Sha256Hex(text);
  // The record itself is good, but the key store holds nothing for this second repository.
  writeStored(repo2, sealed, *enc->Encrypt(base::ToBytes(text)));
  auto locked = svc->VerifyBlob(ctx, repo2, sealed);
  ASSERT_TRUE(locked.ok());
  EXPECT_FALSE(locked->Verified);
  EXPECT_TRUE(locked->NoKey);
  auto lockedData = svc->VerifyBlobData(ctx, repo2, sealed, *enc->Encrypt(base::ToBytes(text)));
  ASSERT_TRUE(lockedData.ok());
  EXPECT_TRUE(lockedData->NoKey);
  EXPECT_FALSE(lockedData->Verified);
  // The bytes form reads no file, yet it holds the name to the same rule.
  EXPECT_FALSE(svc->VerifyBlobData(ctx, repo2, "../../etc/passwd", base::ToBytes(text)).ok());
}

// A quick check samples a tenth of a set larger than 100; a deep one checks
// everything.
TEST_F(VerificationTest, QuickChecksSampleLargeSets) {
  struct Case {
    int blobs;
    bool deep;
    int64_t checked;
  };
  // The limit itself is still checked in full: 100 blobs give 100 checks. One more gives 101 / 10
  // = 10, rounded down, and 1000 gives 100 unless the check is deep.
  const Case cases[] = {{100, false, 100}, {101, false, 10}, {1000, false, 100}, {1000, true, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Format("%d blobs, deep %v", c.blobs, c.deep));
    // A directory per case keeps the blob sets apart, since a check gathers the blobs of the
    // manifests it finds in the repository.
    base::testing::TempDir d;
    const std::string r = d.path().string();
    std::vector<std::string> hashes;
    for (int i = 0; i < c.blobs; ++i) hashes.push_back(plainBlob(r, "blob " + std::to_string(i)));
    manifestOf(r, hashes);
    VerifyTask t;
    t.Deep = c.deep;
    // Only the source's identity is used here. The path to read is the one passed in, which is not
    // among the source's own paths.
    auto res = svc->verifyRepo(ctx, t, sources->Get(7), r);
    ASSERT_TRUE(res.ok()) << res.error().message();
    // The total is the size of the whole set even when only a sample was checked; the verified
    // count shows how many were read.
    EXPECT_EQ(res->TotalBlobs, c.blobs);
    EXPECT_EQ(res->VerifiedBlobs, c.checked);
    EXPECT_TRUE(res->CorruptBlobs.empty());
    EXPECT_TRUE(res->MissingBlobs.empty());
  }
}

// A key store that counts how often a key is loaded.
class CountingKeyStore : public MemoryKeyStore {
 public:
  base::Result<base::SecretBytes> LoadKey(const base::Context& ctx, const std::string& repo) override {
    // Counts before passing the call on, so a load that fails is counted too.
    ++loads;
    return MemoryKeyStore::LoadKey(ctx, repo);
  }
  // Atomic because blobs are checked side by side and several checks could ask for the key at
  // once.
  std::atomic<int> loads{0};
};

// A deep check of many records, checked side by side: every blob ends in
// its own list, whatever task checked it, and the key is loaded once for
// the whole repository, not once per blob.
TEST_F(VerificationTest, DeepCheckOfManyRecordsSortsEachBlobAndLoadsTheKeyOnce) {
  auto counting = std::make_shared<CountingKeyStore>();
  counting->Set(repo, key);
  VerificationServiceDeps d;
  d.SourceRepo = sources;
  d.KeyStore = counting;
  auto s = NewVerificationService(std::move(d));
  auto enc = ombrel::crypto::NewEncryptor(key, 0);
  std::vector<std::string> hashes;
  std::set<std::string> corrupt, missing;
  for (int i = 0; i < 300; ++i) {
    const std::string text = "record " + std::to_string(i);
    const std::string h = base::Sha256Hex(text);
    // The hash goes into the manifest list before the blob may be left out below; that is what
    // makes it missing rather than unknown.
    hashes.push_back(h);
    auto sealed = *enc->Encrypt(base::ToBytes(text));
    // Hits 5, 102, 199 and 296, while the test for missing blobs hits 7, 108 and 209. The two
    // groups do not overlap, so 300 - 7 = 293 blobs must verify.
    if (i % 97 == 5) {
      sealed.back() ^= 1;  // a flipped byte fails the tag
      corrupt.insert(h);
    }
    if (i % 101 == 7) {
      missing.insert(h);
      continue;
    }
    writeStored(repo, h, sealed);
  }
  manifestOf(repo, hashes);
  VerifyTask all;
  all.Deep = true;
  auto res = s->verifyRepo(ctx, all, sources->Get(7), repo);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->TotalBlobs, 300);
  EXPECT_EQ(res->VerifiedBlobs, 300 - static_cast<int64_t>(corrupt.size() + missing.size()));
  EXPECT_EQ(res->DecryptedBlobs, res->VerifiedBlobs);
  // Compared as sets, because parallel checks may finish in any order.
  EXPECT_EQ(std::set<std::string>(res->CorruptBlobs.begin(), res->CorruptBlobs.end()), corrupt);
  EXPECT_EQ(std::set<std::string>(res->MissingBlobs.begin(), res->MissingBlobs.end()), missing);
  EXPECT_EQ(counting->loads.load(), 1);
}

TEST_F(VerificationTest, RepositoryCheckCollectsTheBlobSetOfItsManifests) {
  const std::string a = plainBlob(repo, "a"), b = plainBlob(repo, "b");
  const std::string bad = base::Sha256Hex(std::string_view("c"));
  // The file holds other bytes than its name promises, so it must be reported as corrupt and not
  // as missing.
  writeStored(repo, bad, base::ToBytes("not c"));
  const std::string gone = base::Sha256Hex(std::string_view("gone"));
  manifestOf(repo, {a, b, bad}, 1'700'000'000);
  // The first blob is named by both manifests and must be counted once.
  manifestOf(repo, {a, gone}, 1'700'000'100);
  {
    // A chunked file contributes its chunks, not its content hash.
    auto m = ombrel::simple::NewManifest(7, "dev/7", "src", "/src", "dev");
    m->Timestamp = base::Time::FromUnix(1'700'000'200).UTC().FormatRFC3339();
    ombrel::simple::FileEntry f;
    f.Name = "chunked";
    // Nothing is stored under this hash. If the check used it, the total would be 5 and one more
    // blob would be missing.
    f.ContentHash = base::Sha256Hex(std::string_view("ab"));
    f.Size = 2;
    f.Chunks = {{a, 1}, {b, 1}};
    m->AddFile(f);
    ASSERT_TRUE(ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), *m, {}).ok());
  }
  // A manifest that does not load only shrinks the set.
  std::ofstream(ombrel::simple::MetaDir(repo) + "/manifests/dev/7/1700000300_x.json.zst") << "garbage";

  VerifyTask all;
  all.Deep = true;
  auto res = svc->verifyRepo(ctx, all, sources->Get(7), repo);
  ASSERT_TRUE(res.ok()) << res.error().message();
  // Two good blobs, one corrupt and one absent. The unreadable manifest adds nothing and does not
  // fail the check, since others could be read.
  EXPECT_EQ(res->TotalBlobs, 4);
  EXPECT_EQ(res->VerifiedBlobs, 2);
  EXPECT_EQ(res->CorruptBlobs, std::vector<std::string>{bad});
  EXPECT_EQ(res->MissingBlobs, std::vector<std::string>{gone});

  // A snapshot time keeps the manifests of that second only.
  VerifyTask one = all;
  // Microseconds are cut to the second: this becomes 1,700,000,100, which picks the second
  // manifest with its two blobs.
  one.SnapshotTime = 1'700'000'100'654'321;
  res = svc->verifyRepo(ctx, one, sources->Get(7), repo);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->TotalBlobs, 2);
  EXPECT_EQ(res->MissingBlobs, std::vector<std::string>{gone});

  // A second without a manifest here: nothing was checked, which is no
  // success.
  one.SnapshotTime = 1'700'000'150'000'000;
  res = svc->verifyRepo(ctx, one, sources->Get(7), repo);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "no manifest of snapshot 1700000150000000 in " + repo);

  // A run to several repositories names its snapshot by the newest of their
  // manifests' seconds: the manifest this repository's target records is
  // checked, whichever second it carries.
  {
    testing::TestDB db;
    auto targets = sqlite::NewSnapshotTargetRepo(db.db);
    std::string first;
    // The full file name is not known here, so the folder is searched for the one that begins with
    // the wanted second.
    for (const auto& e : fs::directory_iterator(ombrel::simple::MetaDir(repo) + "/manifests/dev/7")) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("1700000000_") && n.ends_with(".json.zst")) first = n;
    }
    ASSERT_FALSE(first.empty());
    snapshot::SnapshotTarget t;
    t.SourceID = 7;
    t.RepoPath = repo;
    // No manifest carries this second, so a search by time alone would fail as in the case above.
    // The recorded manifest is one second older and names three blobs.
    t.SnapshotTime = 1'700'000'001'000'000;
    t.Status = "completed";
    t.ManifestPath = ombrel::simple::ManifestDirKey("dev/7") + first;
    ASSERT_TRUE(targets->Create(ctx, t).ok());
    VerificationServiceDeps d;
    d.SourceRepo = sources;
    d.KeyStore = keys;
    d.SnapshotTargetRepo = targets;
    auto withTargets = NewVerificationService(std::move(d));
    one.SnapshotTime = t.SnapshotTime;
    res = withTargets->verifyRepo(ctx, one, sources->Get(7), repo);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->TotalBlobs, 3);
    EXPECT_EQ(res->CorruptBlobs, std::vector<std::string>{bad});
  }

  // No manifest folder: nothing to check, no error.
  res = svc->verifyRepo(ctx, all, sources->Get(7), repo2);
  // Unlike a snapshot that was asked for and not found, a repository with no manifests at all
  // passes with zero blobs.
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->TotalBlobs, 0);
  // A remote path is no folder: it is refused, not read as an empty one.
  res = svc->verifyRepo(ctx, all, sources->Get(7), "cloud://3/folder");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "repository cloud://3/folder is remote: verification reads local repositories only");
}

// Verifications that cannot check anything fail: a remote repository path
// is no folder to read, and a repository whose manifests all fail to open
// has nothing checked. A check of the whole source reads its local
// repositories and names the remote ones in the log.
TEST_F(VerificationTest, RemotePathsAndUnreadableManifestsFail) {
  // Neither path is listed for the source, yet the task's error is about the path being remote.
  for (const char* remote : {"cloud://1/backups", "peer://2/3"}) {
    auto t = run({7, remote, 0, true, false});
    EXPECT_EQ(t.Status, "failed") << remote;
    EXPECT_EQ(t.Error, std::string("repository ") + remote + " is remote: verification reads local repositories only");
  }

  const std::string dir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), "dev/7");
  // No manifest has been saved yet, so the folder has to be made by hand.
  fs::create_directories(dir);
  for (const char* name : {"1700000000_dev.json.zst", "1700000100_dev.json.zst"}) {
    std::ofstream(fs::path(dir) / name, std::ios::binary) << "QZR1 not a manifest at all";
  }
  auto t = run({7, repo, 0, true, false});
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Error.rfind("no manifest of " + repo + " could be read (2 unreadable): ", 0), 0u) << t.Error;

  // One readable manifest is enough for the task to complete, although the two unreadable ones are
  // still there.
  manifestOf(repo, {plainBlob(repo, "kept")}, 1'700'000'200);
  t = run({7, repo, 0, true, false});
  EXPECT_EQ(t.Status, "completed") << t.Error;
  EXPECT_EQ(t.VerifiedBlobs, 1);

  base::testing::CaptureLog log;
  source::Source s;
  s.ID = 7;
  s.CloudID = "dev/7";
  // Adding the same ID again replaces the source's paths in the fake.
  sources->Add(s, {repo, "cloud://1/backups"});
  t = run({7, "", 0, true, false});
  EXPECT_EQ(t.Status, "completed") << t.Error;
  EXPECT_EQ(log.Count("verification: remote repository left out"), 1u);
  // With no local repository left the task has to fail; completing would report a check that never
  // took place.
  sources->Add(s, {"cloud://1/backups"});
  t = run({7, "", 0, true, false});
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Error, "repository cloud://1/backups is remote: verification reads local repositories only");
}

TEST_F(VerificationTest, LockedRepositoryFailsWithItsMessage) {
  manifestOf(repo, {plainBlob(repo, "x")});
  // The key file marks the repository as encrypted. It goes into a folder made by saving the
  // manifest, so that step comes first.
  std::ofstream(ombrel::simple::MetaDir(repo) + "/repo.key") << "key file";
  auto t = run({7, repo, 0, true, false});
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Error, "repository " + repo + " is locked: unlock it to verify");
  // Unlocked, its one manifest is plain in an encrypted repository: no
  // manifest can be read, which fails the check rather than passing it.
  keys->Set(repo, key);
  t = run({7, repo, 0, true, false});
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Error.rfind("no manifest of " + repo + " could be read (1 unreadable): ", 0), 0u) << t.Error;
}

TEST_F(VerificationTest, TasksEndWithTheirStatusAndPublishOnce) {
  // Subscribes before the task starts, so its completion event cannot be missed.
  auto q = *bus->Subscribe(event::kVerifyCompleted);
  const std::string a = plainBlob(repo, "a");
  manifestOf(repo, {a});

  // The caller's context ending does not end the task.
  auto [callerCtx, cancelCaller] = base::WithCancel(ctx);
  clock->Advance(std::chrono::microseconds(1));
  auto started = svc->StartVerify(callerCtx, {7, "", 0, false, false});
  // Cancelled right after the start. The task must still complete, because it runs under a context
  // that does not pass on the caller's cancellation.
  cancelCaller();
  EXPECT_EQ(started.ID, base::Format("verify_7_%d", clock->Now().UnixMicro()));
  EXPECT_EQ(started.Status, "running");
  auto t = waitDone(started.ID);
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(t.TotalBlobs, 1);
  EXPECT_EQ(t.VerifiedBlobs, 1);
  // The fake clock has not moved since the start, so the completion time can be compared exactly.
  EXPECT_EQ(t.CompletedAt, clock->Now().UnixMicro());
  // The time limit turns an event that never comes into a failed test instead of a hang.
  auto ev = q->ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(ev.has_value());
  auto payload = std::any_cast<event::VerifyCompletedEvent>(*ev);
  EXPECT_EQ(payload.TaskID, started.ID);
  EXPECT_EQ(payload.Status, "completed");
  EXPECT_EQ(payload.Total, 1);
  EXPECT_EQ(payload.Verified, 1);
  EXPECT_EQ(svc->CancelVerify(ctx, started.ID).message(), "no running verify task: " + started.ID);

  source::Source bare;
  bare.ID = 8;
  sources->Add(bare);
  t = run({8, "", 0, false, false});
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Error, "no repository paths configured");
  EXPECT_EQ(t.TotalBlobs, 0);
  // StartVerify has no error to return, so an unknown source shows up only in the finished task.
  t = run({99, "", 0, false, false});
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Error.rfind("source not found: ", 0), 0u) << t.Error;

  EXPECT_EQ(svc->GetTask(ctx, "verify_1_1").error().message(), "task not found: verify_1_1");
  EXPECT_TRUE(svc->ListTasks(ctx, 12345)->empty());
  // The runs for sources 8 and 99 are tasks as well, but the list is filtered by source.
  EXPECT_EQ(svc->ListTasks(ctx, 7)->size(), 1u);
}

TEST_F(VerificationTest, CancelledTaskEndsCancelledWithZeroCounts) {
  auto q = *bus->Subscribe(event::kVerifyCompleted);
  manifestOf(repo, {plainBlob(repo, "a")});
  // The check of the key file is where the task is held.
  std::ofstream(ombrel::simple::MetaDir(repo) + "/repo.key") << "key file";
  keys->Set(repo, key);
  // The block is set before the start; otherwise the task could pass the key check before the test
  // takes hold of it.
  keys->BlockHasKey();
  clock->Advance(std::chrono::microseconds(1));
  auto started = svc->StartVerify(ctx, {7, repo, 0, true, false});
  // Waits until the task is really held, so the cancellation reaches a running task.
  ASSERT_TRUE(keys->WaitBlocked());
  ASSERT_TRUE(svc->CancelVerify(ctx, started.ID).ok());
  // Released only after the cancellation. Had the task run on, the plain manifest in an encrypted
  // repository would have ended it as failed, so the status shows that the cancellation was
  // noticed.
  keys->Release();
  auto t = waitDone(started.ID);
  EXPECT_EQ(t.Status, "cancelled");
  EXPECT_EQ(t.TotalBlobs, 0);
  auto ev = q->ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(ev.has_value());
  auto payload = std::any_cast<event::VerifyCompletedEvent>(*ev);
  EXPECT_EQ(payload.Status, "cancelled");
  EXPECT_EQ(payload.Total, 0);
  EXPECT_EQ(payload.Verified, 0);
  EXPECT_EQ(svc->CancelVerify(ctx, started.ID).message(), "no running verify task: " + started.ID);
}

// Health from the tasks of one path: clean tasks, then tasks that find the
// blob corrupt, then the clock moved on.
TEST_F(VerificationTest, HealthScoresFollowTheTasksAndTheirAge) {
  EXPECT_EQ(svc->GetHealth(ctx, 7, repo)->HealthScore, 50) << "no task";
  const std::string h = plainBlob(repo, "content");
  manifestOf(repo, {h});
  struct Case {
    int clean, corrupt;
    int ageDays;
    int score;
  };
  // The score is the share of clean tasks in percent, rounded down: 2 of 3 gives 66. A last check
  // more than 30 days old lowers 100 to 80, exactly 30 days does not, and a score of 0 stays 0.
  const Case cases[] = {{3, 1, 0, 75}, {2, 1, 0, 66}, {1, 0, 31, 80}, {1, 0, 30, 100}, {0, 1, 40, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Format("%d clean, %d corrupt, %d days", c.clean, c.corrupt, c.ageDays));
    VerificationServiceDeps d;
    d.SourceRepo = sources;
    d.Clock = clock;
    // Health is counted from the tasks a service holds, so each case starts with a new service and
    // no history.
    auto s = NewVerificationService(d);
    auto runOn = [&] {
      // Keeps the task IDs apart. Waiting for the end of each run also means the blob is not
      // rewritten while a check is reading it.
      clock->Advance(std::chrono::microseconds(1));
      auto id = s->StartVerify(ctx, {7, repo, 0, true, false}).ID;
      EXPECT_TRUE(base::testing::WaitUntil([&] { return s->GetTask(ctx, id)->Status != "running"; }));
    };
    // Puts the good bytes back, since the case before left the blob rotten.
    writeStored(repo, h, base::ToBytes("content"));
    for (int i = 0; i < c.clean; ++i) runOn();
    writeStored(repo, h, base::ToBytes("rotten"));
    for (int i = 0; i < c.corrupt; ++i) runOn();
    // Taken before the clock is moved on, so it equals the completion time of the last task.
    const int64_t lastDone = clock->Now().UnixMicro();
    clock->Advance(std::chrono::hours(24) * c.ageDays);
    auto health = *s->GetHealth(ctx, 7, repo);
    EXPECT_EQ(health.HealthScore, c.score);
    EXPECT_EQ(health.TotalVerifications, c.clean + c.corrupt);
    EXPECT_EQ(health.FailedVerifications, c.corrupt);
    EXPECT_EQ(health.LastVerifyTime, lastDone);
    EXPECT_EQ(health.LastDeepVerifyTime, lastDone);
    EXPECT_EQ(s->GetHealth(ctx, 7, repo + "/")->TotalVerifications, 0) << "paths compare exactly";
  }

  // A running task counts, but sets no verification time.
  VerificationServiceDeps d;
  d.SourceRepo = sources;
  d.KeyStore = keys;
  d.Clock = clock;
  auto s = NewVerificationService(d);
  std::ofstream(ombrel::simple::MetaDir(repo) + "/repo.key") << "key file";
  // Holds the next task at the key check, so health can be read while it is still running.
  keys->BlockHasKey();
  auto id = s->StartVerify(ctx, {7, repo, 0, false, false}).ID;
  ASSERT_TRUE(keys->WaitBlocked());
  auto running = *s->GetHealth(ctx, 7, repo);
  EXPECT_EQ(running.TotalVerifications, 1);
  EXPECT_EQ(running.LastVerifyTime, 0);
  // The running task is not counted as failed, so the share is still full.
  EXPECT_EQ(running.HealthScore, 100);
  keys->Release();
  // The task is waited for so that it does not go on reading after the test has removed its
  // directory.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return s->GetTask(ctx, id)->Status != "running"; }));
}

TEST_F(VerificationTest, SchedulesReadBackWithTheirBounds) {
  // Nothing is stored yet, so these are the defaults; only the source and the path come from the
  // call.
  auto def = *svc->GetSchedule(ctx, 7, repo);
  EXPECT_TRUE(def.QuickVerify && def.DeepVerify && def.Enabled);
  EXPECT_EQ(def.QuickHour, 2);
  EXPECT_EQ(def.DeepHour, 3);
  EXPECT_EQ(def.SourceID, 7);
  EXPECT_EQ(def.RepoPath, repo);

  const std::string key = verifyScheduleKey(7, "/Repo");
  EXPECT_EQ(key.rfind("verify_schedule:7:", 0), 0u);
  EXPECT_EQ(key.size(), std::string("verify_schedule:7:").size() + 16);
  EXPECT_NE(key, verifyScheduleKey(7, "/repo")) << "letter case is part of the key";

  struct Case {
    const char* row;
    int quickDay, deepDay, quickHour, deepHour;
    bool enabled;
  };
  // A day outside 0 to 6 becomes 0, and an hour above 23 becomes that field's default, as 24
  // becomes 2. A field left out reads as zero or false instead, so a missing QuickHour is 0 and a
  // missing Enabled is off. A row that is not JSON gives the defaults whole.
  const Case cases[] = {
      {R"({"QuickVerify":true,"DeepVerify":true,"QuickDay":3,"DeepDay":7,"QuickHour":24,"DeepHour":5,"Enabled":true})",
       3, 0, 2, 5, true},
      {R"({"QuickVerify":true,"DeepVerify":false,"QuickDay":-1,"DeepDay":6,"DeepHour":23,"Enabled":true})", 0, 6, 0, 23,
       true},
      {R"({"QuickVerify":true,"DeepVerify":true,"QuickDay":1,"DeepDay":1,"QuickHour":1,"DeepHour":1})", 1, 1, 1, 1,
       false},
      {"not json", 0, 0, 2, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    ASSERT_TRUE(config->Set(ctx, key, c.row).ok());
    auto s = *svc->GetSchedule(ctx, 7, "/Repo");
    EXPECT_EQ(s.QuickDay, c.quickDay);
    EXPECT_EQ(s.DeepDay, c.deepDay);
    EXPECT_EQ(s.QuickHour, c.quickHour);
    EXPECT_EQ(s.DeepHour, c.deepHour);
    EXPECT_EQ(s.Enabled, c.enabled);
  }

  verification::VerifySchedule mine;
  mine.SourceID = 7;
  mine.RepoPath = repo;
  mine.ID = 4;
  mine.QuickHour = 9;
  mine.Enabled = false;
  // Takes a pointer because the save time is written back into the caller's schedule.
  ASSERT_TRUE(svc->SetSchedule(ctx, &mine).ok());
  EXPECT_EQ(mine.UpdatedAt, clock->Now().UnixMicro());
  auto row = config->Plain(verifyScheduleKey(7, repo));
  ASSERT_TRUE(row.has_value());
  // Pins the order of the first fields in the stored text. The path's value is left out of the
  // comparison.
  EXPECT_EQ(row->rfind(R"({"ID":4,"SourceID":7,"RepoPath":")", 0), 0u) << *row;
  auto back = *svc->GetSchedule(ctx, 7, repo);
  EXPECT_EQ(back.QuickHour, 9);
  EXPECT_FALSE(back.Enabled);
  EXPECT_EQ(back.ID, 0) << "stored id and times are not returned";
  EXPECT_EQ(back.UpdatedAt, 0);

  // Every later call on the store fails. Reading hides that behind the defaults, so the hour is 2
  // and not the saved 9, while saving reports it.
  config->failAll = true;
  EXPECT_EQ(svc->GetSchedule(ctx, 7, repo)->QuickHour, 2) << "a read error gives the defaults";
  EXPECT_EQ(svc->SetSchedule(ctx, &mine).message().rfind("save schedule: ", 0), 0u);
  // The missing schedule is reported even though the store is failing, so it is checked before the
  // store is used.
  EXPECT_EQ(svc->SetSchedule(ctx, nullptr).message(), "schedule is nil");
  auto bare = NewVerificationService({});
  EXPECT_EQ(bare->SetSchedule(ctx, &mine).message(), "config repo not available");
}

TEST_F(VerificationTest, RepairCopiesOnlyPlainBlobsUnderBlobNames) {
  // Makes the second repository a sibling, which is where repairs take their copies from.
  ASSERT_TRUE(sources->SetRepoPaths(ctx, 7, {repo, repo2}).ok());
  const std::string content = "repairable";
  const std::string h = base::Sha256Hex(content);
  writeStored(repo, h, base::ToBytes("damaged"));
  writeStored(repo2, h, base::ToBytes(content));
  const std::string sealedContent = "sealed only";
  const std::string s = base::Sha256Hex(sealedContent);
  // The sibling's only copy of this blob is encrypted, and the first repository has none at all.
  writeStored(repo2, s, *ombrel::crypto::NewEncryptor(key, 0)->Encrypt(base::ToBytes(sealedContent)));
  manifestOf(repo, {h, s});

  // A task over every repository repairs into the one where the blob was bad.
  auto t = run({7, "", 0, true, true});
  ASSERT_EQ(t.Status, "completed") << t.Error;
  // A repaired blob stays in the corrupt list: the lists tell what the check found, and the
  // repaired list tells what was put right.
  EXPECT_EQ(t.CorruptBlobs, std::vector<std::string>{h});
  EXPECT_EQ(t.MissingBlobs, std::vector<std::string>{s});
  EXPECT_EQ(t.RepairedBlobs, std::vector<std::string>{h});
  EXPECT_EQ(base::testing::ReadFileText(repo + "/qz/" + h.substr(0, 2) + "/" + h + ".qz"), content);
  // An encrypted copy is not carried over, so the blob stays missing.
  EXPECT_FALSE(fs::exists(repo + "/qz/" + s.substr(0, 2) + "/" + s + ".qz"));

  // Names that are not blob keys are never turned into paths.
  writeStored(repo2, "../../escape", base::ToBytes("x"));
  // One name contains path steps, one has the right length but is not hex, and one is too short.
  // They are passed over without an error.
  auto r = svc->AutoRepair(ctx, 7, repo, {"../../escape", std::string(64, 'G'), "ab"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->RepairedBlobs.empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.qz"));

  // No target, or a remote one: nothing is written.
  writeStored(repo, h, base::ToBytes("damaged again"));
  for (const std::string& target : {std::string(), std::string("cloud://1/x"), std::string("relative/repo")}) {
    r = svc->AutoRepair(ctx, 7, target, {h});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->RepairedBlobs.empty());
  }
  // If the remote address were used as a file path, it would leave a folder of this name in the
  // working directory.
  EXPECT_FALSE(fs::exists("cloud:"));
  // With no hashes the call returns before it looks up the source, so the unknown ID does no harm;
  // with one hash the same ID is an error.
  EXPECT_TRUE(svc->AutoRepair(ctx, 404, repo, {})->RepairedBlobs.empty()) << "empty list, unknown source";
  EXPECT_EQ(svc->AutoRepair(ctx, 404, repo, {h}).error().message().rfind("source not found: ", 0), 0u);
}

}  // namespace
}  // namespace tarnel::services
