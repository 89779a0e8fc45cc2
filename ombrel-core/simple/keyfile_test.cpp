/*
 * Checks the key-file code against fixed files, against files it writes itself, and against
 * damaged, legacy and leftover ones. Tests on the fixture place raw bytes in a temporary metadata
 * directory and need no configuration; the InitRepoWithPassword tests build whole repositories and
 * check config.json as well. Error messages are compared as text, so rewording one in the code
 * breaks tests here. The malformed QEK2 inputs start from the QEK2 golden file, whose low costs
 * keep derivation cheap. The failed-verification test reaches between write and check through the
 * hook in detail.
 */
#include "ombrel-core/simple/keyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

namespace fs = std::filesystem;

// Golden key files made with an independent Argon2id/AES-GCM implementation
// from the key-file tables: master key 00 01 .. 1f, password
// "correct horse", salt 64 65 .. 83, nonce 55 x 12. The QEK2 file records
// time 1, memory 256 KiB and lanes 00 ab cd 02 (only the last byte counts).
constexpr const char* kQek1 =
    "51454b016465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828355555555555555555555555588f63864707c4643f9"
    "761aa882637c84ba629befa1d52e73b0bf618d2129b4cf42222921285e52b87f8df80b39708a32";  // 96 bytes
// Its costs differ from the kArgon constants, so it opens only if the parameters are taken from
// the file.
constexpr const char* kQek2T1M256P2 =
    "51454b32000000010000010000abcd0200000020000000206465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828355"
    "555555555555555555555582bfbd0a4146d802c130ef9b829717cbefeaf4746480e1a35f226bdbaaebbef02018434807948abd83176eed13aa"
    "2ce4";  // 116 bytes

base::Bytes Hex(const char* h) { return *base::HexDecode(h); }
base::Bytes MasterKey() {
  base::Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Gives each test its own empty metadata directory, so a key file can be placed without
// initialising a repository.
class KeyFileTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"keyfile-test"};
  void SetUp() override {
    root_ = tmp_.path().string();
    fs::create_directories(MetaDir(root_));
  }
  // A failing ASSERT returns from Put alone; the calling test goes on.
  void Put(const base::Bytes& b) { ASSERT_TRUE(fsutil::WriteFileAtomic(KeyFilePath(root_), b).ok()); }
  void Put(std::string_view s) { Put(base::ToBytes(s)); }
  base::Bytes File() { return *fsutil::ReadFile(KeyFilePath(root_)); }
  std::string root_;
};

TEST_F(KeyFileTest, GoldenFilesUnlock) {
  for (const char* hex : {kQek1, kQek2T1M256P2}) {
    Put(Hex(hex));
    auto k = UnlockRepoWithPassword(root_, "correct horse");
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(base::HexEncode(k->view()), base::HexEncode(MasterKey()));
    auto wrong = UnlockRepoWithPassword(root_, "correct horse!");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "wrong password or corrupted key file");
  }
}

TEST_F(KeyFileTest, EncodedLayouts) {
  base::Bytes q1 = *EncodeQEK1KeyFile(MasterKey(), "pw");
  ASSERT_EQ(q1.size(), 96u);
  EXPECT_EQ(base::HexEncode(base::ByteView(q1.data(), 4)), "51454b01");
  // Cuts the file by hand at offsets 4 and 36, so the layout itself is checked and not just a
  // round trip.
  EXPECT_EQ(
      base::HexEncode(
          (*DecryptQEK1MasterKey(base::ByteView(q1.data() + 4, 32), base::ByteView(q1.data() + 36, 60), "pw")).view()),
      base::HexEncode(MasterKey()));

  base::Bytes q2 = *EncodeQEK2KeyFileWithParams(MasterKey(), "pw", 3, 65536, 4, 32);
  ASSERT_EQ(q2.size(), 116u);
  // Tag, then five big-endian fields: 3 passes, 65536 KiB (00010000), 4 lanes, and 32 (00000020)
  // twice for key and salt length.
  EXPECT_EQ(base::HexEncode(base::ByteView(q2.data(), 24)),
            "51454b32000000030001000000000004000000200000002"
            "0");
  // Both refusals come before any derivation, so the full costs given here take no time.
  EXPECT_EQ(EncodeQEK2KeyFileWithParams({}, "pw", 3, 65536, 4, 32).error().message(), "empty master key");
  EXPECT_EQ(EncodeQEK2KeyFileWithParams(MasterKey(), "pw", 3, 65536, 4, 16).error().message(),
            "unsupported derived key length 16");
  // Two files of the same key differ (fresh salt and nonce).
  EXPECT_NE(q1, *EncodeQEK1KeyFile(MasterKey(), "pw"));
}

TEST_F(KeyFileTest, EveryAlteredByteFailsAsWrongPassword) {
  const base::Bytes good = Hex(kQek2T1M256P2);
  // First and last byte of the salt (24, 55), the nonce (56, 67) and the sealed key with its tag
  // (68, 115). An altered salt derives another key, and the others fail the GCM check directly.
  // Header bytes are left out, as changing them can give other errors.
  for (size_t at : {size_t{24}, size_t{55}, size_t{56}, size_t{67}, size_t{68}, size_t{115}}) {
    base::Bytes bad = good;
    bad[at] ^= 0x01;
    Put(bad);
    auto r = UnlockRepoWithPassword(root_, "correct horse");
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_EQ(r.error().message(), "wrong password or corrupted key file") << at;
  }
}

TEST_F(KeyFileTest, MalformedFilesFailWithTheirMessages) {
  const base::Bytes q2 = Hex(kQek2T1M256P2);
  // Patches one byte. On the low byte of a big-endian field whose upper bytes are zero this sets
  // the whole value: 16 at offset 19 makes the key length 16.
  auto with = [&](size_t at, uint8_t v) {
    base::Bytes b = q2;
    b[at] = v;
    return b;
  };
  // 35 bytes is one short of tag plus salt; 36 passes that check and leaves nothing for the sealed
  // part, so the two fail in different functions.
  base::Bytes q1short(35, 0);
  std::memcpy(q1short.data(), "QEK\x01", 4);
  base::Bytes q1bare(36, 0);
  std::memcpy(q1bare.data(), "QEK\x01", 4);
  // Costs read from the file: time in bytes 4-7, memory (KiB) in 8-11,
  // lanes in byte 15.
  auto cost = [&](uint32_t time, uint32_t memKiB, uint8_t lanes) {
    base::Bytes b = q2;
    for (int i = 0; i < 4; ++i) {
      // Most significant byte first: 262145 KiB becomes 00 04 00 01.
      b[4 + i] = static_cast<uint8_t>(time >> (24 - 8 * i));
      b[8 + i] = static_cast<uint8_t>(memKiB >> (24 - 8 * i));
    }
    b[15] = lanes;
    return b;
  };
  struct Case {
    const char* name;
    base::Bytes file;
    std::string msg;
  };
  // The order of the checks decides each message. 23 bytes miss the header, so the tag is not
  // recognised, while 55 cut the salt by one byte. 83 leave 27 for the sealed part, one below
  // nonce plus GCM tag. Several cost cases sit just past a bound: 16 x 65537 = 1048592 against
  // 1048576, with both factors allowed on their own.
  const Case cases[] = {
      {"qek1 35 bytes", q1short, "invalid QEK1 key file: too short"},
      {"qek1 36 bytes", q1bare, "encrypted key data too short"},
      {"qek2 23 bytes", base::Bytes(q2.begin(), q2.begin() + 23), "unsupported key file format"},
      {"qek2 55 bytes", base::Bytes(q2.begin(), q2.begin() + 55), "invalid QEK2 key file: bad salt length"},
      {"qek2 salt length 16", with(23, 16), "invalid QEK2 key file: bad salt length"},
      {"qek2 memory 0",
       [&] {
         // The file records 256 KiB as 00 00 01 00, so clearing the last byte alone would change
         // nothing.
         base::Bytes b = q2;
         b[8] = b[9] = b[10] = b[11] = 0;
         return b;
       }(),
       "invalid QEK2 KDF parameters"},
      {"qek2 lanes 0", with(15, 0), "invalid QEK2 KDF parameters"},
      {"qek2 time 0", with(7, 0), "invalid QEK2 KDF parameters"},
      {"qek2 key length 16", with(19, 16), "invalid QEK2 KDF parameters"},
      // Costs that would unlock for minutes are refused before deriving.
      {"qek2 64 passes of 4 GiB", cost(64, 4194304, 4), "invalid QEK2 KDF parameters"},
      {"qek2 17 passes", cost(17, 1024, 4), "invalid QEK2 KDF parameters"},
      {"qek2 256 MiB + 1 KiB", cost(1, 262145, 4), "invalid QEK2 KDF parameters"},
      {"qek2 9 lanes", cost(1, 1024, 9), "invalid QEK2 KDF parameters"},
      {"qek2 255 lanes", cost(1, 65536, 255), "invalid QEK2 KDF parameters"},
      {"qek2 5 passes of 256 MiB", cost(5, 262144, 4), "invalid QEK2 KDF parameters"},
      {"qek2 16 passes of 64 MiB + 1 KiB", cost(16, 65537, 4), "invalid QEK2 KDF parameters"},
      {"qek2 sealed part short", base::Bytes(q2.begin(), q2.begin() + 83), "encrypted key data too short"},
      {"legacy json", base::ToBytes("{\"key\":\"AAAA\"}"), "unsupported key file format"},
  };
  for (const Case& c : cases) {
    Put(c.file);
    auto r = UnlockRepoWithPassword(root_, "correct horse");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.msg) << c.name;
  }
  fs::remove(KeyFilePath(root_));
  auto missing = UnlockRepoWithPassword(root_, "x");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix; the rest of the message depends on the path and the
  // system.
  EXPECT_EQ(missing.error().message().rfind("read: open ", 0), 0u) << missing.error().message();
  // The kind must survive the added "read: " wrapping, so that a missing file can still be told
  // apart.
  EXPECT_TRUE(base::Is(missing.error(), fsutil::ErrNotExist));
}

TEST(InitRepoWithPassword, WritesEncryptedConfigAnd96ByteKey) {
  base::testing::TempDir tmp("initpw");
  const std::string root = tmp.path().string();
  ASSERT_TRUE(InitRepoWithPassword(root, "default", "pw").ok());
  RepoConfig cfg = *LoadConfig(root);
  EXPECT_TRUE(cfg.Encrypted);
  EXPECT_NE(cfg.CDCPolynomial, 0u);
  EXPECT_EQ(fs::file_size(KeyFilePath(root)), 96u);
  struct stat st {};
  ASSERT_EQ(::stat(KeyFilePath(root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(UnlockRepoWithPassword(root, "pw").ok());
  EXPECT_EQ(InitRepoWithPassword(root, "default", "pw").message(), "repository already initialized at " + root);

  // Password change: QEK2 of 116 bytes, same master key, old password dead.
  base::SecretBytes before = *UnlockRepoWithPassword(root, "pw");
  ASSERT_TRUE(ChangeRepoPassword(root, "pw", "new").ok());
  // 116 is 20 more than before, the five recorded fields of four bytes.
  EXPECT_EQ(fs::file_size(KeyFilePath(root)), 116u);
  EXPECT_TRUE(*UnlockRepoWithPassword(root, "new") == before);
  EXPECT_EQ(UnlockRepoWithPassword(root, "pw").error().message(), "wrong password or corrupted key file");
  // A second change stays QEK2.
  ASSERT_TRUE(ChangeRepoPassword(root, "new", "newer").ok());
  EXPECT_TRUE(*UnlockRepoWithPassword(root, "newer") == before);
}

TEST(InitRepoWithPassword, KeyWriteFailureLeavesNoRepository) {
  // The key file cannot be written (its name is taken by a directory): no
  // config.json may appear, so the folder is not an unencrypted repository.
  base::testing::TempDir tmp("initpw");
  const std::string root = tmp.path().string();
  // Also creates the metadata directory above it, so the name clash is the only obstacle.
  fs::create_directories(KeyFilePath(root));
  base::Status st = InitRepoWithPassword(root, "default", "pw");
  ASSERT_FALSE(st.ok());
  // InitRepoWithPassword uses this prefix both when the write fails and when an entry that exists
  // cannot be read, so the test holds whichever way the directory is reported.
  EXPECT_EQ(st.message().rfind("write key file: ", 0), 0u) << st.message();
  EXPECT_FALSE(fs::exists(ConfigPath(root)));
  EXPECT_FALSE(IsQZRepo(root));
}

// Tasks creating one new encrypted repository at once: one creates it, the
// others find it created, and the key file that the creator returned with
// is never replaced, so whatever any of them seals stays readable. Several
// rounds with a fixed seed vary the start order.
TEST(InitRepoWithPassword, ConcurrentInitsKeepTheWinnersKey) {
  // mt19937 yields the same numbers on every platform, so the delays repeat; the thread scheduling
  // still varies.
  std::mt19937 rng(30);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    base::testing::TempDir tmp("initpw-race");
    const std::string root = tmp.path().string();
    constexpr int kTasks = 4;
    // Each thread writes only its own index and the main thread reads after join, so no lock is
    // needed.
    std::vector<base::Status> results(kTasks);
    std::vector<base::Bytes> seen(kTasks);
    std::vector<int> delaysMs(kTasks);
    for (int& d : delaysMs) d = static_cast<int>(rng() % 20);
    // Holds the threads back until all exist, or the first one started would have a head start.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < kTasks; ++i) {
      ts.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(delaysMs[i]));
        results[i] = InitRepoWithPassword(root, "default", "pw");
        // The key this task would now unlock and seal with.
        auto k = fsutil::ReadFile(KeyFilePath(root));
        // A failed read leaves the entry empty, which the comparison with the final file then
        // reports.
        if (k.ok()) seen[i] = *k;
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    int created = 0;
    for (int i = 0; i < kTasks; ++i) {
      if (results[i].ok()) {
        ++created;
        continue;
      }
      EXPECT_TRUE(base::Is(results[i].error(), ErrRepoAlreadyInitialized)) << results[i].message();
      EXPECT_EQ(results[i].message(), "repository already initialized at " + root);
    }
    EXPECT_EQ(created, 1);
    const base::Bytes final = *fsutil::ReadFile(KeyFilePath(root));
    // Each task read the file after its own call had returned, so a difference would mean that a
    // later call replaced the key.
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[i], final) << "task " << i << " saw another key file";
    EXPECT_TRUE(LoadConfig(root)->Encrypted);
    // No staged file is left beside the key file or the configuration.
    std::vector<std::string> meta;
    for (auto& e : fs::directory_iterator(MetaDir(root))) meta.push_back(e.path().filename().string());
    std::sort(meta.begin(), meta.end());
    EXPECT_EQ(meta, (std::vector<std::string>{"config.json", "manifests", "repo.key"}));
  }
}

// A plain and an encrypted initialisation of one folder exclude each other
// too: the loser never turns the winner's repository into its own kind.
TEST(InitRepoWithPassword, PlainAndEncryptedInitsExcludeEachOther) {
  base::testing::TempDir tmp("init-mixed");
  const std::string root = tmp.path().string();
  base::Status plain, enc;
  std::thread a([&] { enc = InitRepoWithPassword(root, "default", "pw"); });
  std::thread b([&] { plain = InitRepo(root, "default"); });
  a.join();
  b.join();
  // Exactly one must succeed, in whichever order the threads run.
  ASSERT_NE(plain.ok(), enc.ok()) << plain.message() << " / " << enc.message();
  EXPECT_EQ(LoadConfig(root)->Encrypted, enc.ok());
  // A losing encrypted call must leave no key file beside the plain repository.
  EXPECT_EQ(fs::exists(KeyFilePath(root)), enc.ok());
}

// A key file left without a configuration (an initialisation that stopped
// after writing it) is kept: initialising with its password uses its key;
// another password fails naming the file and changes nothing.
TEST(InitRepoWithPassword, LeftoverKeyFileIsKeptNeverReplaced) {
  base::testing::TempDir tmp("init-leftover");
  const std::string root = tmp.path().string();
  fs::create_directories(MetaDir(root));
  // Stands for the stopped initialisation: a key file and no config.json. The known key shows
  // later whether it was kept or replaced by a random one.
  ASSERT_TRUE(SaveQEK1KeyFile(root, MasterKey(), "pw").ok());
  const base::Bytes before = *fsutil::ReadFile(KeyFilePath(root));

  base::Status other = InitRepoWithPassword(root, "default", "other");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.message(), "key file " + KeyFilePath(root) +
                                 " already exists and does not open with this password: wrong password or corrupted "
                                 "key file");
  EXPECT_EQ(*fsutil::ReadFile(KeyFilePath(root)), before);
  EXPECT_FALSE(fs::exists(ConfigPath(root)));

  ASSERT_TRUE(InitRepoWithPassword(root, "default", "pw").ok());
  // Equal bytes rule out a resealing too, as that would draw a new salt and nonce.
  EXPECT_EQ(*fsutil::ReadFile(KeyFilePath(root)), before);
  EXPECT_EQ(base::HexEncode(UnlockRepoWithPassword(root, "pw")->view()), base::HexEncode(MasterKey()));
  EXPECT_TRUE(LoadConfig(root)->Encrypted);
}

TEST_F(KeyFileTest, ChangePasswordFailuresChangeNothing) {
  Put(Hex(kQek1));
  const base::Bytes before = File();
  EXPECT_EQ(ChangeRepoPassword(root_, "wrong", "new").message(), "wrong password or corrupted key file");
  EXPECT_EQ(File(), before);
  // The empty password is refused before the file is even read.
  EXPECT_EQ(ChangeRepoPassword(root_, "correct horse", "").message(), "new password must not be empty");
  EXPECT_EQ(File(), before);
  // A legacy file has no password to change, so it is refused by its format and not as a wrong
  // password.
  Put("{\"key\":\"AAAA\"}");
  EXPECT_EQ(ChangeRepoPassword(root_, "x", "y").message(), "unsupported key file format");
  EXPECT_EQ(base::AsString(File()), "{\"key\":\"AAAA\"}");
}

TEST_F(KeyFileTest, QEK2WithRecordedParametersOpensAfterChange) {
  Put(Hex(kQek2T1M256P2));
  ASSERT_TRUE(ChangeRepoPassword(root_, "correct horse", "n").ok());
  base::Bytes f = File();
  ASSERT_EQ(f.size(), 116u);
  // Time 3, 65536 KiB and 4 lanes: the change writes the engine's costs and does not carry over
  // the 1 pass and 256 KiB of the golden file.
  EXPECT_EQ(base::HexEncode(base::ByteView(f.data() + 4, 12)), "000000030001000000000004");
  EXPECT_EQ(base::HexEncode(UnlockRepoWithPassword(root_, "n")->view()), base::HexEncode(MasterKey()));
}

TEST_F(KeyFileTest, ProtectionModesAndLegacyFiles) {
  struct Case {
    const char* name;
    base::Bytes file;  // empty: no key file
    std::string mode;  // "" when an error is expected
  };
  const Case cases[] = {
      {"absent", {}, "none"},
      {"qek1", Hex(kQek1), "qek1"},
      {"qek2", Hex(kQek2T1M256P2), "qek1"},
      {"json with only key", base::ToBytes("{\"key\":\"AAEC\"}"), "legacy_plaintext"},
      {"garbage", base::ToBytes("not a key file"), ""},
  };
  for (const Case& c : cases) {
    if (c.file.empty()) {
      // fs::remove just returns false when nothing is there, as in the first case.
      fs::remove(KeyFilePath(root_));
    } else {
      Put(c.file);
    }
    auto m = KeyFileProtectionMode(root_);
    if (c.mode.empty()) {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().message().rfind("parse key file: ", 0), 0u) << m.error().message();
    } else {
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
      EXPECT_EQ(*m, c.mode) << c.name;
    }
  }
  Put(Hex(kQek1));
  EXPECT_EQ(LoadKeyFile(root_).error().message(), "QEK1 key file requires a password; use UnlockRepoWithPassword");
  Put(Hex(kQek2T1M256P2));
  // LoadKeyFile names only QEK1 by its tag; a QEK2 file reaches the JSON parser and fails there.
  EXPECT_EQ(LoadKeyFile(root_).error().message().rfind("parse key file: ", 0), 0u);
  EXPECT_EQ(KeyFileData{}.DecodeKey().error().message(), "empty key in key file");
  KeyFileData bad;
  bad.Key = "!!";
  EXPECT_EQ(bad.DecodeKey().error().message().rfind("decode key: ", 0), 0u);
}

TEST_F(KeyFileTest, MigrationOfLegacyFile) {
  fs::remove(KeyFilePath(root_));
  EXPECT_EQ(MigrateKeyFileToQEK1(root_, "pw").message(), "no legacy plaintext key file to migrate (mode \"none\")");
  // The password is checked before the file is looked at, so the missing file does not show in the
  // message.
  EXPECT_EQ(MigrateKeyFileToQEK1(root_, "").message(), "migration requires a non-empty password");
  const std::string legacy = "{\"version\":1,\"algorithm\":\"aes-256-gcm\",\"key\":\"" +
                             base::Base64Encode(MasterKey()) + "\",\"salt\":\"c2FsdA==\"}";
  Put(legacy);
  KeyFileData kf = *LoadKeyFile(root_);
  EXPECT_EQ(kf.Version, 1);
  EXPECT_EQ(base::HexEncode(kf.DecodeKey()->view()), base::HexEncode(MasterKey()));
  ASSERT_TRUE(MigrateKeyFileToQEK1(root_, "pw").ok());
  EXPECT_EQ(File().size(), 96u);
  EXPECT_EQ(base::HexEncode(UnlockRepoWithPassword(root_, "pw")->view()), base::HexEncode(MasterKey()));
  // Now the tag is found, so a second run stops before it can seal again.
  EXPECT_EQ(MigrateKeyFileToQEK1(root_, "pw").message(), "repo already uses a QEK1 key file");
}

// A new key file that fails verification is never left in place: the held
// bytes go back (password change and migration alike).
TEST_F(KeyFileTest, FailedVerificationRestoresThePreviousFile) {
  // Clears the global hook at the end of its scope, also when a test returns early, so that it
  // cannot reach later tests.
  struct Seam {
    explicit Seam(std::function<void(const std::string&)> fn) { detail::afterNewKeyFileWritten = std::move(fn); }
    ~Seam() { detail::afterNewKeyFileWritten = nullptr; }
  };
  // Runs between the write and the verification, so the damaged file is what the verification
  // reads.
  auto corrupt = [](const std::string& root) {
    base::Bytes b = *fsutil::ReadFile(KeyFilePath(root));
    b.back() ^= 0x01;  // damage the sealed key's tag
    ASSERT_TRUE(fsutil::WriteFileAtomic(KeyFilePath(root), b).ok());
  };
  {
    Seam seam(corrupt);
    Put(Hex(kQek1));
    base::Status st = ChangeRepoPassword(root_, "correct horse", "new");
    EXPECT_EQ(st.message(), "verify new password: wrong password or corrupted key file");
    // The golden bytes, not a QEK2 file: the old format comes back with the old password.
    EXPECT_EQ(File(), Hex(kQek1));
  }
  {
    Seam seam(corrupt);
    const std::string legacy = "{\"key\":\"" + base::Base64Encode(MasterKey()) + "\"}";
    Put(legacy);
    base::Status st = MigrateKeyFileToQEK1(root_, "pw");
    EXPECT_EQ(st.message(), "post-migration verification failed: wrong password or corrupted key file");
    EXPECT_EQ(base::AsString(File()), legacy);
  }
  {
    // A file that opens to another key: mismatch, also restored.
    Seam seam([](const std::string& root) {
      // Sealed under the new password, so the unlock itself succeeds and only the comparison of
      // master keys can notice.
      base::Bytes other(32, 0x99);
      ASSERT_TRUE(SaveQEK2KeyFile(root, other, "new").ok());
    });
    Put(Hex(kQek1));
    EXPECT_EQ(ChangeRepoPassword(root_, "correct horse", "new").message(), "verify new password: master key mismatch");
    EXPECT_EQ(File(), Hex(kQek1));
  }
}

}  // namespace
}  // namespace ombrel::simple
