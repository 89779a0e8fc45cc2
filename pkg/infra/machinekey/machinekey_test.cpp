/*
 * Tests key loading, the AES-GCM functions and the consent flow against real files in temporary
 * folders. Most loading tests call LoadOrCreate directly with a sealer of their choice: the
 * platform's, which on Linux ends in the plain file, or FakeSealer, which can seal or be told to
 * fail. The consent test instead goes through the process-wide state of Init and Get, which loads
 * once per process, so it relies on no other test here having called Get before it.
 */
#include "pkg/infra/machinekey/machinekey.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "pkg/base/testing/testing.h"

namespace tarnel::machinekey {
namespace {

namespace fs = std::filesystem;

using base::testing::TempDir;

// A stand-in for a working data-protection service: XOR with a per-user pad,
// and a switch that makes it fail.
class FakeSealer : public Sealer {
 public:
  // When false, both directions fail with a plain error, not ErrSealingUnavailable, so
  // LoadOrCreate logs it as a real fault.
  bool available = true;
  // The pad stands for the user's identity; Seal and Unseal must use the same value to get the
  // same bytes back.
  uint8_t user = 0x5a;
  base::Result<base::Bytes> Seal(base::ByteView p) override {
    if (!available) return base::Error("unavailable");
    // The leading marker lets Unseal tell its own blobs from others and makes a sealed key 33
    // bytes long. A key byte of 7 is stored as 7 ^ 0x5a = 0x5d, and the same XOR restores it.
    base::Bytes out{'S'};
    for (auto b : p) out.push_back(b ^ user);
    return out;
  }
  base::Result<base::Bytes> Unseal(base::ByteView s) override {
    if (!available) return base::Error("unavailable");
    if (s.empty() || s[0] != 'S') return base::Error("bad blob");
    base::Bytes out;
    for (size_t i = 1; i < s.size(); ++i) out.push_back(s[i] ^ user);
    return out;
  }
};

base::Bytes ReadAll(const std::string& p) {
  const std::string text = base::testing::ReadFileText(p);
  return base::Bytes(text.begin(), text.end());
}

void WriteAll(const std::string& p, base::ByteView b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Keeps only the permission bits. The struct starts zeroed, so a path that cannot be examined
// gives 0 and matches none of the expected modes.
mode_t Mode(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(LoadOrCreateTest, LinuxKeepsANewKeyInThePlainFallbackFile) {
  TempDir d;
  auto sealer = PlatformSealer();
  auto first = LoadOrCreate(d.path(), *sealer);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Mode, kModePlaintext);
  EXPECT_EQ(first->Key.size(), 32u);
  // The file holds the 32 raw bytes with no encoding or line end, which is what the exact size
  // check on loading depends on.
  EXPECT_EQ(ReadAll(d.path().string() + "/keys/mk"), base::Bytes(first->Key.view().begin(), first->Key.view().end()));
  EXPECT_EQ(Mode(d.path().string() + "/keys"), 0700u);
  EXPECT_EQ(Mode(d.path().string() + "/keys/mk"), 0600u);
  EXPECT_FALSE(fs::exists(d.path().string() + "/keys/mk.dpapi"));
  // The next start reads the same key.
  auto second = LoadOrCreate(d.path(), *sealer);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->Key == first->Key);
  EXPECT_EQ(second->Mode, kModePlaintext);
}

// Linux has no data-protection service: the plain key is the design, said
// at info level on the first start and the next, never as a DPAPI error.
TEST(LoadOrCreateTest, LinuxSaysWhereTheKeyIsWithoutAnError) {
  TempDir d;
  auto sealer = PlatformSealer();
  // The first round makes the key and the second reads it back, so both places that log the plain
  // mode are covered. Each round has its own capture, hence a count of one per start.
  for (int start = 0; start < 2; ++start) {
    base::testing::CaptureLog log;
    ASSERT_TRUE(LoadOrCreate(d.path(), *sealer).ok());
    EXPECT_EQ(log.Count("DPAPI"), 0u) << start;
    EXPECT_EQ(log.Count("level=ERROR"), 0u) << start;
    EXPECT_EQ(log.Count("level=INFO msg=\"machine key kept in a private plain file"), 1u) << start;
  }
  // A service that exists but fails is still an error.
  FakeSealer broken;
  broken.available = false;
  // A fresh folder, so that the failing sealer meets the path that makes a new key.
  TempDir e;
  base::testing::CaptureLog log;
  ASSERT_TRUE(LoadOrCreate(e.path(), broken).ok());
  EXPECT_EQ(log.Count("level=ERROR msg=\"DPAPI encryption failed"), 1u);
}

TEST(LoadOrCreateTest, SealedKeyIsUsedAndNeverReplaced) {
  TempDir d;
  FakeSealer sealer;
  auto made = LoadOrCreate(d.path(), sealer);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->Mode, kModeDPAPI);
  // With a working sealer the new key goes straight to the sealed file and is never written in
  // plain.
  EXPECT_FALSE(fs::exists(d.path().string() + "/keys/mk"));
  auto again = LoadOrCreate(d.path(), sealer);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Key == made->Key);

  // Another user cannot open it: the load fails and the file stays as it was.
  base::Bytes before = ReadAll(d.path().string() + "/keys/mk.dpapi");
  FakeSealer other;
  other.user = 0x11;
  // This switch is what makes Unseal fail. A different pad alone would not: XOR would still yield
  // 32 bytes, though wrong ones, and the length check would accept them.
  other.available = false;
  auto refused = LoadOrCreate(d.path(), other);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("exists but cannot be decrypted"), std::string::npos);
  EXPECT_NE(refused.error().message().find("refusing to generate a replacement key"), std::string::npos);
  // The refusal must leave the file byte for byte as it was, so the right user can still open it.
  EXPECT_EQ(ReadAll(d.path().string() + "/keys/mk.dpapi"), before);
  // A blob that opens to the wrong length is refused as well.
  WriteAll(d.path().string() + "/keys/mk.dpapi", base::Bytes{'S', 1, 2, 3});
  // Dropping the marker leaves three bytes, so Unseal succeeds and only the length check can
  // refuse the result.
  auto short_key = LoadOrCreate(d.path(), sealer);
  ASSERT_FALSE(short_key.ok());
  EXPECT_NE(short_key.error().message().find("decrypted key has 3 bytes, want 32"), std::string::npos);
}

TEST(LoadOrCreateTest, PlainKeyMovesUnderProtectionWhenAvailable) {
  TempDir d;
  fs::create_directories(d.path().string() + "/keys");
  // A fixed pattern of the right size, so the test can tell that this key was carried over and not
  // replaced by a random one.
  base::Bytes key(32, 7);
  WriteAll(d.path().string() + "/keys/mk", key);
  FakeSealer sealer;
  auto got = LoadOrCreate(d.path(), sealer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Mode, kModeDPAPI);
  EXPECT_EQ(base::Bytes(got->Key.view().begin(), got->Key.view().end()), key);
  // The plain copy has to be gone once the sealed one exists, or sealing would protect nothing.
  EXPECT_FALSE(fs::exists(d.path().string() + "/keys/mk"));
  EXPECT_TRUE(fs::exists(d.path().string() + "/keys/mk.dpapi"));
}

// A key file that exists but is damaged stops the load and is left as it
// is; only missing files make a new key.
TEST(LoadOrCreateTest, DamagedKeyFileIsFatalAndKept) {
  // 32 good bytes plus a newline, as a text editor might leave behind.
  base::Bytes withNewline(32, 1);
  withNewline.push_back('\n');
  // Each case puts one damaged item under keys/ and names the part of the message that tells its
  // reason.
  struct Case {
    const char* name;
    const char* file;                    // under keys/
    std::optional<base::Bytes> content;  // nullopt: a folder in the file's place
    const char* want;
  } cases[] = {
      {"newline appended", "mk", withNewline, "the file has 33 bytes, want 32"},
      {"cut short", "mk", base::Bytes(31, 1), "the file has 31 bytes, want 32"},
      {"empty plain file", "mk", base::Bytes{}, "the file has 0 bytes, want 32"},
      {"folder in place of the plain file", "mk", std::nullopt, "not a regular file"},
      {"empty sealed file", "mk.dpapi", base::Bytes{}, "the file is empty"},
      {"folder in place of the sealed file", "mk.dpapi", std::nullopt, "not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string path = d.path().string() + "/keys/" + c.file;
    fs::create_directories(d.path().string() + "/keys");
    if (c.content) {
      WriteAll(path, *c.content);
    } else {
      fs::create_directories(path);
    }
    // This sealer works, so a refusal can only come from the damaged file.
    FakeSealer sealer;
    auto got = LoadOrCreate(d.path(), sealer);
    ASSERT_FALSE(got.ok()) << c.name;
    const std::string msg = got.error().message();
    // The text stops before the verb, which differs by case: "decrypted", "read" or "used".
    EXPECT_NE(msg.find("machinekey: key file " + path + " exists but cannot be"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
    EXPECT_NE(msg.find("refusing to generate a replacement key"), std::string::npos) << msg;
    // A folder has no content to compare, so only the file cases are checked for being left alone.
    if (c.content) {
      EXPECT_EQ(ReadAll(path), *c.content) << c.name;
    }
    // No second key file was written beside the damaged one.
    EXPECT_EQ(fs::exists(d.path().string() + "/keys/mk.dpapi"), std::string(c.file) == "mk.dpapi") << c.name;
  }
}

TEST(LoadOrCreateTest, OnlyAMissingKeyCountsAsCreated) {
  TempDir d;
  auto sealer = PlatformSealer();
  auto first = LoadOrCreate(d.path(), *sealer);
  ASSERT_TRUE(first.ok());
  // Created separates the two starts: true for the one that made the key, false for the one that
  // found it, though both return the same key.
  EXPECT_TRUE(first->Created);
  auto second = LoadOrCreate(d.path(), *sealer);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->Created);
  EXPECT_TRUE(second->Key == first->Key);
}

TEST(LoadOrCreateTest, KeyInSharedTempFolderIsNotAdopted) {
  TempDir d;
  TempDir tmp;  // stands for the shared temporary folder
  fs::create_directories(tmp.path().string() + "/.tarnel-keys");
  // The planted key has a valid length, so only ignoring its location can keep it from being used.
  base::Bytes planted(32, 0xAB);
  WriteAll(tmp.path().string() + "/.tarnel-keys/mk", planted);
  // TMPDIR is the usual way to name the temporary folder, so a lookup there would find the planted
  // key. It is unset right after the load to keep the setting out of later tests.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  auto got = LoadOrCreate(d.path(), *PlatformSealer());
  unsetenv("TMPDIR");
  ASSERT_TRUE(got.ok());
  EXPECT_NE(base::Bytes(got->Key.view().begin(), got->Key.view().end()), planted);
  // The planted file is ignored, not cleaned up.
  EXPECT_TRUE(fs::exists(tmp.path().string() + "/.tarnel-keys/mk"));
}

TEST(LoadOrCreateTest, UnwritableFolderIsFatal) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir d;
  fs::create_directories(d.path().string() + "/keys");
  chmod((d.path().string() + "/keys").c_str(), 0500);
  auto got = LoadOrCreate(d.path(), *PlatformSealer());
  chmod((d.path().string() + "/keys").c_str(), 0700);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("cannot persist key to"), std::string::npos);
}

TEST(AESGCMTest, SealOpenAndFailures) {
  base::Bytes key(32, 1), other(32, 2);
  auto a = EncryptAESGCM(base::AsBytes("secret"), key);
  auto b = EncryptAESGCM(base::AsBytes("secret"), key);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);  // fresh nonce each time
  EXPECT_EQ(base::AsString(*DecryptAESGCM(*a, key)), "secret");
  EXPECT_EQ(base::AsString(*DecryptAESGCM(*b, key)), "secret");
  // 12 bytes of nonce, 6 of ciphertext for "secret" and 16 of tag: 34 in all.
  EXPECT_EQ(base::Base64Decode(*a)->size(), 12u + 6u + 16u);
  EXPECT_FALSE(DecryptAESGCM(*a, other).ok());
  // Eleven bytes is one less than the nonce, the longest input that still gets this message.
  EXPECT_EQ(DecryptAESGCM(base::Base64Encode(base::Bytes(11, 0)), key).error().message(), "ciphertext too short");
  EXPECT_FALSE(DecryptAESGCM("not base64!", key).ok());
  // 31 bytes matches no AES key size, while the 16 below selects AES-128, so the functions are not
  // tied to the machine key's length.
  EXPECT_FALSE(EncryptAESGCM(base::AsBytes("x"), base::Bytes(31, 0)).ok());
  EXPECT_TRUE(EncryptAESGCM(base::AsBytes("x"), base::Bytes(16, 0)).ok());
}

// The order of the steps is the test: mode and consent are checked before Get, after it, and after
// consent is given. On Linux Get ends in the plain mode, which is what makes consent necessary.
TEST(ConsentTest, OnlyAskedWhileThePlainKeyIsUsed) {
  TempDir d;
  Init(d.path());
  EXPECT_FALSE(NeedsConsent());  // before any Get
  EXPECT_EQ(StorageMode(), "");
  EXPECT_EQ(Get().size(), 32u);
  EXPECT_EQ(StorageMode(), kModePlaintext);
  EXPECT_TRUE(NeedsConsent());
  ASSERT_TRUE(GrantConsent().ok());
  EXPECT_FALSE(NeedsConsent());
  const std::string text = base::testing::ReadFileText(d.path().string() + "/keys/.plaintext-consent");
  EXPECT_EQ(text.rfind("consented=", 0), 0u);
  EXPECT_NE(text.find("\nstorage=plaintext-fallback\n"), std::string::npos);
  EXPECT_EQ(Mode(d.path().string() + "/keys/.plaintext-consent"), 0600u);
  // Both calls return the same object, not merely equal keys, so callers may hold on to the
  // reference.
  EXPECT_EQ(&Get(), &Get());
}

}  // namespace
}  // namespace tarnel::machinekey
