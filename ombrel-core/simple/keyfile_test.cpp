#include "ombrel-core/simple/keyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/json.h"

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

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keyfile_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(MetaDir(root_));
  }
  void TearDown() override { fs::remove_all(root_); }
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
  EXPECT_EQ(
      base::HexEncode(
          (*DecryptQEK1MasterKey(base::ByteView(q1.data() + 4, 32), base::ByteView(q1.data() + 36, 60), "pw")).view()),
      base::HexEncode(MasterKey()));

  base::Bytes q2 = *EncodeQEK2KeyFileWithParams(MasterKey(), "pw", 3, 65536, 4, 32);
  ASSERT_EQ(q2.size(), 116u);
  EXPECT_EQ(base::HexEncode(base::ByteView(q2.data(), 24)),
            "51454b32000000030001000000000004000000200000002"
            "0");
  EXPECT_EQ(EncodeQEK2KeyFileWithParams({}, "pw", 3, 65536, 4, 32).error().message(), "empty master key");
  EXPECT_EQ(EncodeQEK2KeyFileWithParams(MasterKey(), "pw", 3, 65536, 4, 16).error().message(),
            "unsupported derived key length 16");
  // Two files of the same key differ (fresh salt and nonce).
  EXPECT_NE(q1, *EncodeQEK1KeyFile(MasterKey(), "pw"));
}

TEST_F(KeyFileTest, EveryAlteredByteFailsAsWrongPassword) {
  const base::Bytes good = Hex(kQek2T1M256P2);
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
  auto with = [&](size_t at, uint8_t v) {
    base::Bytes b = q2;
    b[at] = v;
    return b;
  };
  base::Bytes q1short(35, 0);
  std::memcpy(q1short.data(), "QEK\x01", 4);
  base::Bytes q1bare(36, 0);
  std::memcpy(q1bare.data(), "QEK\x01", 4);
  base::Bytes hugeTime = q2, hugeMem = q2;
  hugeTime[7] = 65;
  hugeMem[8] = 0x00, hugeMem[9] = 0x40, hugeMem[10] = 0x00, hugeMem[11] = 0x01;  // 4 GiB + 1 KiB
  struct Case {
    const char* name;
    base::Bytes file;
    std::string msg;
  };
  const Case cases[] = {
      {"qek1 35 bytes", q1short, "invalid QEK1 key file: too short"},
      {"qek1 36 bytes", q1bare, "encrypted key data too short"},
      {"qek2 23 bytes", base::Bytes(q2.begin(), q2.begin() + 23), "unsupported key file format"},
      {"qek2 55 bytes", base::Bytes(q2.begin(), q2.begin() + 55), "invalid QEK2 key file: bad salt length"},
      {"qek2 salt length 16", with(23, 16), "invalid QEK2 key file: bad salt length"},
      {"qek2 memory 0",
       [&] {
         base::Bytes b = q2;
         b[8] = b[9] = b[10] = b[11] = 0;
         return b;
       }(),
       "invalid QEK2 KDF parameters"},
      {"qek2 lanes 0", with(15, 0), "invalid QEK2 KDF parameters"},
      {"qek2 time 0", with(7, 0), "invalid QEK2 KDF parameters"},
      {"qek2 key length 16", with(19, 16), "invalid QEK2 KDF parameters"},
      {"qek2 time cost 65", hugeTime, "invalid QEK2 KDF parameters: time cost 65 exceeds 64"},
      {"qek2 memory over 4 GiB", hugeMem, "invalid QEK2 KDF parameters: memory 4194305 KiB exceeds 4194304 KiB"},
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
  EXPECT_EQ(missing.error().message().rfind("read: open ", 0), 0u) << missing.error().message();
  EXPECT_TRUE(base::Is(missing.error(), fsutil::ErrNotExist));
}

TEST(InitRepoWithPassword, WritesEncryptedConfigAnd96ByteKey) {
  char tmpl[] = "/tmp/initpw_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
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
  EXPECT_EQ(fs::file_size(KeyFilePath(root)), 116u);
  EXPECT_TRUE(*UnlockRepoWithPassword(root, "new") == before);
  EXPECT_EQ(UnlockRepoWithPassword(root, "pw").error().message(), "wrong password or corrupted key file");
  // A second change stays QEK2.
  ASSERT_TRUE(ChangeRepoPassword(root, "new", "newer").ok());
  EXPECT_TRUE(*UnlockRepoWithPassword(root, "newer") == before);
  fs::remove_all(root);
}

TEST(InitRepoWithPassword, KeyWriteFailureLeavesNoRepository) {
  // The key file cannot be written (its name is taken by a directory): no
  // config.json may appear, so the folder is not an unencrypted repository.
  char tmpl[] = "/tmp/initpw_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  fs::create_directories(KeyFilePath(root));
  base::Status st = InitRepoWithPassword(root, "default", "pw");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("write key file: ", 0), 0u) << st.message();
  EXPECT_FALSE(fs::exists(ConfigPath(root)));
  EXPECT_FALSE(IsQZRepo(root));
  fs::remove_all(root);
}

TEST_F(KeyFileTest, ChangePasswordFailuresChangeNothing) {
  Put(Hex(kQek1));
  const base::Bytes before = File();
  EXPECT_EQ(ChangeRepoPassword(root_, "wrong", "new").message(), "wrong password or corrupted key file");
  EXPECT_EQ(File(), before);
  EXPECT_EQ(ChangeRepoPassword(root_, "correct horse", "").message(), "new password must not be empty");
  EXPECT_EQ(File(), before);
  Put("{\"key\":\"AAAA\"}");
  EXPECT_EQ(ChangeRepoPassword(root_, "x", "y").message(), "unsupported key file format");
  EXPECT_EQ(base::AsString(File()), "{\"key\":\"AAAA\"}");
}

TEST_F(KeyFileTest, QEK2WithRecordedParametersOpensAfterChange) {
  Put(Hex(kQek2T1M256P2));
  ASSERT_TRUE(ChangeRepoPassword(root_, "correct horse", "n").ok());
  base::Bytes f = File();
  ASSERT_EQ(f.size(), 116u);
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
  EXPECT_EQ(LoadKeyFile(root_).error().message().rfind("parse key file: ", 0), 0u);
  EXPECT_EQ(KeyFileData{}.DecodeKey().error().message(), "empty key in key file");
  KeyFileData bad;
  bad.Key = "!!";
  EXPECT_EQ(bad.DecodeKey().error().message().rfind("decode key: ", 0), 0u);
}

TEST_F(KeyFileTest, MigrationOfLegacyFile) {
  fs::remove(KeyFilePath(root_));
  EXPECT_EQ(MigrateKeyFileToQEK1(root_, "pw").message(), "no legacy plaintext key file to migrate (mode \"none\")");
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
  EXPECT_EQ(MigrateKeyFileToQEK1(root_, "pw").message(), "repo already uses a QEK1 key file");
}

// A new key file that fails verification is never left in place: the held
// bytes go back (password change and migration alike).
TEST_F(KeyFileTest, FailedVerificationRestoresThePreviousFile) {
  struct Seam {
    explicit Seam(std::function<void(const std::string&)> fn) { detail::afterNewKeyFileWritten = std::move(fn); }
    ~Seam() { detail::afterNewKeyFileWritten = nullptr; }
  };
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
