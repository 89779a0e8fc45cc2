/*
 * Drives manifest saving and loading end to end, through real files in a temporary folder as well
 * as through byte buffers built by hand. A typical test fills a manifest, saves it, loads the path
 * it got back and compares the marshalled JSON of the two, since equal text stands for equal
 * content. Damaged or foreign input is made by wrapping chosen bytes in a correct envelope, so
 * that the failure comes from the layer under test and not from the digest check. The decrypt hook
 * is state of the whole process, so the fixtures clear it around each test. Refusals are checked
 * by their message text, which makes the wording part of what these tests hold fixed.
 */
#include "ombrel-core/simple/manifest_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

// Has the length of a SHA-256 in hex, 64 digits, so it can serve as a content hash wherever a test
// does not care about the file's bytes.
const std::string kH(64, 'c');

// Base fixture: a fresh repository folder for each test, no decrypt hook, and helpers that build
// manifests and raw file bytes without going through the save code.
class ManifestFile : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"manifest-file"};
  // The hook slot outlives a test, so it is emptied here too: a test that expects the "no decrypt
  // hook" error must not find one set elsewhere in the process.
  void SetUp() override {
    dir_ = tmp_.path().string();
    meta_ = dir_ + "/.tarnel-backup";
    SetManifestDecryptHook({});
  }
  // Runs before the fixture is destroyed. That matters for hooks that capture the fixture itself,
  // which would otherwise be left pointing at a dead object.
  void TearDown() override { SetManifestDecryptHook({}); }
  // The sample holds one 12-byte file in folder "a" and one empty folder "e", so its file count is
  // 1. Tests rely on these numbers, on the IDs "dev/7" and "dev", and on the default timestamp,
  // from which the saved file's name is derived.
  static Manifest Make(const std::string& ts = "2024-05-06T07:08:09Z") {
    Manifest m;
    m.SourceID = 7;
    m.CloudID = "dev/7";
    m.SourceName = "docs";
    m.SourcePath = "/src";
    m.DeviceID = "dev";
    m.Timestamp = ts;
    FileEntry f;
    f.Name = "a/b.txt";
    f.ContentHash = kH;
    f.Size = 12;
    f.Mtime = "2024-01-01T00:00:00Z";
    m.AddFile(f);
    m.AddEmptyDir("e");
    return m;
  }
  // The stream is a temporary, so it is flushed and closed when the statement ends and the file
  // can be read as soon as this returns. It does not create folders: the parent must already
  // exist.
  static void WriteRaw(const std::string& path, base::ByteView data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  // Gives the digest as hex text, the form used in checksum files and error messages; Envelope
  // turns it back into 32 raw bytes.
  static std::string Sha(base::ByteView b) {
    uint8_t md[32];
    unsigned n;
    EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
    return base::HexEncode(base::ByteView(md, n));
  }
  // Builds 4 magic bytes, 32 digest bytes and then the payload, so the payload starts at offset
  // 36. The digest is computed from whatever is passed in, so even a broken payload gets an
  // envelope that verifies.
  static base::Bytes Envelope(base::ByteView payload) {
    base::Bytes out{'Q', 'Z', 'R', '1'};
    auto d = base::HexDecode(Sha(payload));
    out.insert(out.end(), d->begin(), d->end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  // dir_ is the repository root, which the configuration and key file calls take; meta_ is the
  // metadata folder below it, which the save and list calls take.
  std::string dir_, meta_;
};

// 07:08:09 UTC on 6 May 2024 is Unix second 1714979289, the number expected in both names. The
// second save uses the same second and device, so its plain name is already taken.
TEST_F(ManifestFile, SaveTwiceInOneSecondKeepsBothAndLoadsBack) {
  Manifest a = Make();
  auto p1 = SaveManifestWithKey(meta_, a, {});
  ASSERT_TRUE(p1.ok()) << p1.error().message();
  EXPECT_EQ(*p1, meta_ + "/manifests/dev/7/1714979289_dev.json.zst");
  EXPECT_EQ(a.FilePath, *p1);
  Manifest b = Make();
  b.SourceName = "second";
  auto p2 = SaveManifestWithKey(meta_, b, {});
  ASSERT_TRUE(p2.ok()) << p2.error().message();
  ASSERT_NE(*p1, *p2);
  std::string base = meta_ + "/manifests/dev/7/1714979289_dev_";
  // Only the part before the suffix can be compared exactly, because the hex digits are not known
  // beforehand.
  ASSERT_EQ(p2->rfind(base, 0), 0u) << *p2;
  std::string suffix = p2->substr(base.size());
  EXPECT_EQ(suffix.size(), std::string("0f0f0f.json.zst").size());
  // The first character that is not a hex digit must be the dot at index 6, so exactly six digits
  // stand before the extension.
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), 6u);

  auto l1 = LoadManifest(*p1);
  auto l2 = LoadManifest(*p2);
  ASSERT_TRUE(l1.ok() && l2.ok());
  EXPECT_EQ((*l1)->SourceName, "docs");
  EXPECT_EQ((*l2)->SourceName, "second");
  EXPECT_EQ((*l1)->FilePath, *p1);
  EXPECT_EQ(MarshalManifest(**l1), MarshalManifest(a));
  // No staging file is left.
  auto entries = ReadDirSorted(meta_ + "/manifests/dev/7");
  ASSERT_TRUE(entries.ok());
  // A staging file left behind by either save would show up here as a third entry.
  EXPECT_EQ(entries->size(), 2u);
}

// Loads the same sealed file three times, with no hook, a failing hook and a working one, to show
// that the outcome depends on the hook alone.
TEST_F(ManifestFile, EncryptedManifestOpensOnlyThroughHook) {
  base::Bytes key(32, 9);
  Manifest m = Make();
  auto p = SaveManifestWithKey(meta_, m, key);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto raw = fsutil::ReadFile(*p);
  ASSERT_TRUE(raw.ok());
  // The offset skips the envelope header, 4 magic bytes plus 32 digest bytes. The sealing
  // therefore lies inside the envelope, and the digest covers the sealed record.
  EXPECT_EQ(std::string(raw->begin() + 36, raw->begin() + 40), "QVM1");

  auto none = LoadManifest(*p);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "manifest is encrypted (QVM1) but no decrypt hook registered");

  // The hook's own error must reach the caller, with only a prefix put before it.
  SetManifestDecryptHook([](base::ByteView) -> base::Result<base::Bytes> { return base::Error("no key fits"); });
  auto wrong = LoadManifest(*p);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "decrypt manifest: no key fits");

  // The key is captured by value, so the installed hook does not depend on this function's local
  // variable.
  SetManifestDecryptHook([key](base::ByteView rec) { return crypto::DecryptManifest(rec, key); });
  ASSERT_TRUE(GetManifestDecryptHook());
  auto ok = LoadManifest(*p);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(MarshalManifest(**ok), MarshalManifest(m));
}

TEST_F(ManifestFile, SaveRefusals) {
  // With both IDs empty, the path that gets checked is "/7": an empty device ID, a slash and
  // source ID 7. It is refused as absolute.
  Manifest noIDs = Make();
  noIDs.CloudID = "";
  noIDs.DeviceID = "";
  auto r = SaveManifestWithKey(meta_, noIDs, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cloudID is absolute: \"/7\": invalid cloudID: path escapes manifest root");

  // Only <device>/<source> folders are listed back, so other depths are refused.
  for (const char* id : {"7", "dev/7/extra"}) {
    Manifest m = Make();
    m.CloudID = id;
    auto s = SaveManifestWithKey(meta_, m, {});
    ASSERT_FALSE(s.ok()) << id;
    EXPECT_TRUE(base::Is(s.error(), ErrInvalidCloudID));
  }
  // The device ID becomes part of the file name, so it goes through a path check of its own; the
  // "deviceID: " prefix tells the two apart.
  Manifest badDev = Make();
  badDev.DeviceID = "a/../b";
  auto d = SaveManifestWithKey(meta_, badDev, {});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message().rfind("deviceID: cloudID contains relative path segment", 0), 0u);

  Manifest bad = Make();
  // Make adds one file, so a count of 3 contradicts the content.
  bad.Stats.FileCount = 3;
  auto s = SaveManifestWithKey(meta_, bad, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "manifest structure: stats fileCount 3 does not match 1 files in manifest");
  struct stat st;
  // stat must fail: none of the refused saves above may have got as far as creating the manifests
  // folder.
  EXPECT_NE(::stat((meta_ + "/manifests").c_str(), &st), 0);
}

// The file claims 35 bytes but its chunks add up to 10 + 20 = 30. The save takes the chunk sum,
// and the total follows: 12 from the sample file plus 30 makes 42.
TEST_F(ManifestFile, RealignsChunkSizesBeforeSaving) {
  Manifest m = Make();
  FileEntry f;
  f.Name = "grew.bin";
  f.ContentHash = kH;
  f.Size = 35;
  f.Chunks = {{kH, 10}, {kH, 20}};
  m.AddFile(f);
  auto p = SaveManifestWithKey(meta_, m, {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto back = LoadManifest(*p);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->FindFile("grew.bin").first.Size, 30);
  EXPECT_EQ((*back)->Stats.TotalSize, 42);
}

// The name must carry a second between the two clock readings. A range is needed because the clock
// may move on to the next second during the save.
TEST_F(ManifestFile, UnreadableTimestampUsesCurrentSecond) {
  Manifest m = Make("sometime");
  int64_t before = base::Now().Unix();
  auto p = SaveManifestWithKey(meta_, m, {});
  ASSERT_TRUE(p.ok());
  std::string name = p->substr(p->rfind('/') + 1);
  int64_t secs = std::stoll(name.substr(0, name.find('_')));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, base::Now().Unix());
}

TEST_F(ManifestFile, ReaderLayersAndDamage) {
  Manifest m = Make();
  std::string json = MarshalManifest(m);
  auto zst = compress::SharedManifestZstd()->Compress(base::AsBytes(json));
  ASSERT_TRUE(zst.ok());

  // Plain JSON inside the envelope, and a bare zstd frame.
  EXPECT_TRUE(LoadManifestFromData(Envelope(base::AsBytes(json))).ok());
  // Data handed over directly needs neither an envelope nor a checksum file; the checksum file is
  // demanded when loading from a path.
  EXPECT_TRUE(LoadManifestFromData(*zst).ok());

  // Envelope digest altered.
  base::Bytes env = Envelope(*zst);
  // Byte 10 lies in the digest, which fills bytes 4 to 35. The magic stays intact, so the data is
  // still taken for an envelope, and flipping a bit is certain to change the value.
  env[10] ^= 1;
  auto alt = LoadManifestFromData(env);
  ASSERT_FALSE(alt.ok());
  EXPECT_EQ(alt.error().message().rfind("manifest envelope checksum mismatch: header says ", 0), 0u);

  // Truncated frame inside a valid envelope.
  base::Bytes cut(zst->begin(), zst->end() - 5);
  // The digest is computed over the shortened frame and so matches; the error has to come from the
  // decompressor.
  auto trunc = LoadManifestFromData(Envelope(cut));
  ASSERT_FALSE(trunc.ok());
  EXPECT_EQ(trunc.error().message().rfind("decompress: ", 0), 0u) << trunc.error().message();

  // Exactly 36 bytes: an envelope around nothing.
  auto empty = LoadManifestFromData(Envelope({}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "unmarshal: unexpected end of JSON input");

  // Malformed document and a structure fault.
  auto junk = LoadManifestFromData(Envelope(base::AsBytes(std::string("{\"dirs\":5}"))));
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().message().rfind("unmarshal: json: cannot unmarshal number", 0), 0u);
  // This document parses, but the root lists a subfolder without an entry of its own, so the
  // structure check has to catch it.
  auto invalid =
      LoadManifestFromData(Envelope(base::AsBytes(std::string(R"({"version":2,"dirs":{"":{"subdirs":["ghost"]}}})"))));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(),
            "manifest validation: dir \"\" lists subdir \"ghost\" but it has no directory entry");
}

// The text is one byte longer than the limit of 268435456 bytes (256 MiB). It is a valid JSON
// object, two braces with spaces between, so size is its only fault.
TEST_F(ManifestFile, OversizedManifestHitsTheCap) {
  base::Bytes huge(268435456 + 1, ' ');
  huge[0] = '{';
  huge.back() = '}';
  auto zst = compress::SharedManifestZstd()->Compress(huge);
  ASSERT_TRUE(zst.ok());
  // Gives up the large buffer before the load, so that the test does not hold it while the
  // decompressor fills its own.
  huge.clear();
  huge.shrink_to_fit();
  auto r = LoadManifestFromData(Envelope(*zst));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "decompress: manifest exceeds decompression limit 268435456 bytes");
  // The error must still be recognised by kind under its "decompress: " prefix, so that callers
  // need not compare text.
  EXPECT_TRUE(base::Is(r.error(), compress::ErrManifestTooLarge));
}

// Goes through the three states of the checksum file in turn: absent, matching and wrong.
TEST_F(ManifestFile, RawCopiesNeedAMatchingChecksumFile) {
  std::string json = MarshalManifest(Make());
  std::string path = dir_ + "/copy.json";
  WriteRaw(path, base::AsBytes(json));
  auto missing = LoadManifest(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "manifest checksum missing: " + path + ".sha256");

  std::string sum = Sha(base::AsBytes(json));
  // Upper-case digits and a trailing newline must not count as a mismatch.
  for (char& c : sum) c = static_cast<char>(std::toupper(c));
  std::ofstream(path + ".sha256") << sum << "\n";
  auto ok = LoadManifest(path);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ((*ok)->FilePath, path);

  // Opening the stream replaces the earlier content. The new sum has the right length, so it fails
  // in the comparison and not for its form.
  std::ofstream(path + ".sha256") << std::string(64, '0');
  auto bad = LoadManifest(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "manifest checksum mismatch: expected " + std::string(64, '0') + ", got " + Sha(base::AsBytes(json)));
}

// The first document has no version field and is still read as version 1. Its flat paths become a
// folder tree: "a/b/c.txt" yields "a" and "a/b", and "e/f" yields its parent "e" as well. The
// sizes 4 and 2 give the total of 6.
TEST_F(ManifestFile, VersionOneMigration) {
  std::string v1 =
      R"({"sourceId":3,"timestamp":"2020-01-01T00:00:00Z","deviceId":"d","files":[{"path":"a/b/c.txt","contentHash":")" +
      kH +
      R"(","size":4,"mtime":"2020-01-01T00:00:00Z"},{"path":"d.txt","size":2}],"emptyDirs":[{"relPath":"e/f","name":"f"}]})";
  auto m = LoadManifestFromData(base::AsBytes(v1));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ((*m)->Version, 2);
  EXPECT_EQ((*m)->SourceID, 3);
  std::vector<std::string> keys;
  for (const auto& [k, d] : (*m)->Dirs) keys.push_back(k);
  // Keys are compared in iteration order, so this also requires the folders to come out sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "a/b", "e", "e/f"}));
  EXPECT_EQ((*m)->Dirs.at("")->SubDirs, (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ((*m)->Stats.FileCount, 2);
  EXPECT_EQ((*m)->Stats.TotalSize, 6);

  // A numeric mtime reads through the flexible time rules.
  std::string numeric = R"({"version":1,"files":[{"path":"x","mtime":1700000000}]})";
  auto n = LoadManifestFromData(base::AsBytes(numeric));
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The number is read as Unix seconds: 1700000000 is 22:13:20 UTC on 14 November 2023.
  EXPECT_EQ((*n)->FindFile("x").first.Mtime, "2023-11-14T22:13:20Z");
  EXPECT_EQ((*n)->Stats.FileCount, 1);

  // A file list that cannot be read fails instead of loading empty.
  std::string broken = R"({"version":1,"files":[{"path":"x","size":"big"}]})";
  auto b = LoadManifestFromData(base::AsBytes(broken));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message().rfind("unmarshal v1 manifest: json: cannot unmarshal string", 0), 0u)
      << b.error().message();
}

// Names that could leave the restore folder or name another file (a zero
// byte, "..", an absolute key, an empty segment) are refused when a
// manifest is read, however it is encoded.
TEST_F(ManifestFile, HostileNamesAreRefusedWhenRead) {
  const std::string h = "\"contentHash\":\"" + kH + "\",\"size\":1";
  // Each file in these documents has size 1, so the total size equals the file count. With the
  // stats correct, the name is the one thing left to refuse.
  auto doc = [&](const std::string& dirs, int files) {
    return R"({"version":2,"dirs":{)" + dirs + R"(},"stats":{"fileCount":)" + std::to_string(files) +
           R"(,"totalSize":)" + std::to_string(files) + "}}";
  };
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // "" when it loads
  };
  // The expected text shows which check fires first. A bad folder listed by the root is reported
  // as the root's subdir; one that no folder lists is reported by its own key. Version 1 paths are
  // split before validation, so "../../e" becomes a subdir ".." of the root and "//etc/passwd"
  // starts with an empty segment. Backslashes split paths only in version 1, which is why the last
  // case loads in version 2.
  const Case cases[] = {
      {"nul in name", doc(R"("":{"files":[{"name":"a\u0000b",)" + h + "}]}", 1),
       "manifest validation: dir \"\" file 0: name contains NUL"},
      {"nul in key", doc(R"("":{"subdirs":["d\u0000"]},"d\u0000":{"files":[{"name":"f",)" + h + "}]}", 1),
       "manifest validation: dir \"\" subdir \"d\\x00\": name contains NUL"},
      {"dot-dot name", doc(R"("":{"files":[{"name":"..",)" + h + "}]}", 1),
       "manifest validation: dir \"\" file 0: dot name"},
      {"dot-dot key", doc(R"("":{"subdirs":[".."]},"..":{"files":[{"name":"e",)" + h + "}]}", 1),
       "manifest validation: dir \"\" subdir \"..\": dot name"},
      {"dot-dot key alone", doc(R"("..":{"files":[{"name":"e",)" + h + "}]}", 1),
       "manifest validation: dir key \"..\": dot path segment"},
      {"absolute key", doc(R"("/etc":{"files":[{"name":"passwd",)" + h + "}]}", 1),
       "manifest validation: dir key \"/etc\": absolute path"},
      {"empty segment", doc(R"("a//b":{"files":[{"name":"f",)" + h + "}]}", 1),
       "manifest validation: dir key \"a//b\": empty path segment"},
      {"separator in name", doc(R"("":{"files":[{"name":"x/../../e",)" + h + "}]}", 1),
       "manifest validation: dir \"\" file 0: name contains path separator"},
      {"v1 parent path", R"({"version":1,"files":[{"path":"../../e","contentHash":")" + kH + R"(","size":1}]})",
       "manifest validation: dir \"\" subdir \"..\": dot name"},
      {"v1 windows parent path",
       R"({"version":1,"files":[{"path":"..\\..\\e","contentHash":")" + kH + R"(","size":1}]})",
       "manifest validation: dir \"\" subdir \"..\": dot name"},
      {"v1 absolute path", R"({"version":1,"files":[{"path":"//etc/passwd","contentHash":")" + kH + R"(","size":1}]})",
       "manifest validation: dir \"\" subdir \"\": empty name"},
      {"backslash name loads", doc(R"("":{"files":[{"name":"..\\..\\e",)" + h + "}]}", 1), ""},
  };
  for (const Case& c : cases) {
    // Adds the case name to failure messages, since all cases share the assertions below.
    SCOPED_TRACE(c.name);
    auto m = LoadManifestFromData(Envelope(base::AsBytes(c.json)));
    if (c.want.empty()) {
      ASSERT_TRUE(m.ok()) << m.error().message();
      continue;
    }
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), c.want);
  }
}

// File names with backslashes round-trip under their own names; version 1
// documents (from the older writer, which separated with "\") still read as
// folders.
TEST_F(ManifestFile, BackslashNamesRoundTripAndVersionOnePathsStaySeparated) {
  Manifest m = Make();
  // Only the slash separates here: "dir\\x/in\\side" is the file "in\side" in the folder "dir\x".
  // The name ending in a backslash covers code that would take it for a folder.
  for (const char* name : {"back\\slash.txt", "a\\", "..\\..\\e", "dir\\x/in\\side"}) {
    FileEntry f;
    f.Name = name;
    f.ContentHash = kH;
    f.Size = 1;
    m.AddFile(f);
  }
  auto p = SaveManifestWithKey(meta_, m, {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto back = LoadManifest(*p);
  ASSERT_TRUE(back.ok()) << back.error().message();
  std::set<std::string> names;
  for (const auto& f : (*back)->AllFiles()) names.insert(f.Name);
  EXPECT_EQ(names, (std::set<std::string>{"a/b.txt", "back\\slash.txt", "a\\", "..\\..\\e", "dir\\x/in\\side"}));

  std::string v1 = R"({"version":1,"files":[{"path":"a\\b\\c.txt","contentHash":")" + kH + R"(","size":4}],)" +
                   R"("emptyDirs":[{"relPath":"e\\f","name":"f"}]})";
  auto old = LoadManifestFromData(base::AsBytes(v1));
  ASSERT_TRUE(old.ok()) << old.error().message();
  std::vector<std::string> keys;
  for (const auto& [k, d] : (*old)->Dirs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "a/b", "e", "e/f"}));
  EXPECT_TRUE((*old)->FindFile("a/b/c.txt").second);
}

// A repository whose configuration says it is encrypted, with a hook that opens records sealed
// with key_.
class EncryptedRepoManifests : public ManifestFile {
 protected:
  // The base SetUp has to run first: it sets dir_, which SaveConfig needs, and it empties the hook
  // slot, which would undo the hook set below. That hook captures this fixture and is removed by
  // the base TearDown.
  void SetUp() override {
    ManifestFile::SetUp();
    RepoConfig cfg = DefaultConfig("dev");
    cfg.Encrypted = true;
    ASSERT_TRUE(SaveConfig(dir_, cfg).ok());
    SetManifestDecryptHook([this](base::ByteView rec) { return crypto::DecryptManifest(rec, key_); });
  }
  // A plain manifest file as an intruder would plant it: the engine's own
  // envelope, no seal.
  std::string Plant(Manifest m, const std::string& name) {
    std::string json = MarshalManifest(m);
    auto zst = compress::SharedManifestZstd()->Compress(base::AsBytes(json));
    std::string path = meta_ + "/manifests/dev/7/" + name;
    WriteRaw(path, Envelope(*zst));
    return path;
  }
  base::Bytes key_ = base::Bytes(32, 4);
};

// In an encrypted repository only sealed manifests are read: a planted
// plain one (empty, or with content of an intruder's choosing) is an error
// naming its file, and the newest readable snapshot stays the real one.
TEST_F(EncryptedRepoManifests, PlainManifestsAreRefused) {
  // The planted files carry later seconds than the real one (1735689600 is the start of 2025), so
  // a reader that goes by the newest name meets them first.
  Manifest real = Make("2024-05-06T07:08:09Z");
  auto sealed = SaveManifestWithKey(meta_, real, key_);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();

  Manifest empty = Make("2025-01-01T00:00:00Z");
  empty.Dirs.clear();
  empty.Stats = ManifestStats{};
  const std::string planted = Plant(empty, "1735689600_dev.json.zst");
  auto direct = LoadManifest(planted);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "manifest " + planted + " is not encrypted, but its repository is");

  // The refused file must not end the search: the older sealed manifest is returned, recognisable
  // by its path and its one file.
  auto latest = LoadLatestManifest(meta_, "dev/7");
  ASSERT_TRUE(latest.ok()) << latest.error().message();
  EXPECT_EQ((*latest)->FilePath, *sealed);
  EXPECT_EQ((*latest)->Stats.FileCount, 1);
  auto list = ListManifests(meta_, "dev/7");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->manifests.size(), 1u);
  ASSERT_EQ(list->failures.size(), 1u);
  // The listing reports the refused file as a failure and does not drop it silently.
  EXPECT_NE(list->failures[0].find("is not encrypted, but its repository is"), std::string::npos);

  // A raw copy beside a matching checksum file is no way around the rule.
  std::string json = MarshalManifest(empty);
  const std::string raw = meta_ + "/manifests/dev/7/1735689601_dev.json";
  WriteRaw(raw, base::AsBytes(json));
  std::ofstream(raw + ".sha256") << Sha(base::AsBytes(json));
  EXPECT_FALSE(LoadManifest(raw).ok());

  // Nor is a configuration turned to unencrypted while the key file stays.
  RepoConfig cfg = *LoadConfig(dir_);
  cfg.Encrypted = false;
  ASSERT_TRUE(SaveConfig(dir_, cfg).ok());
  // These four bytes do not make a usable key, yet the load must still be refused, as it is the
  // key file being there that counts.
  WriteRaw(KeyFilePath(dir_), base::AsBytes(std::string("QEK\x01", 4)));
  EXPECT_FALSE(LoadManifest(planted).ok());
  std::filesystem::remove(KeyFilePath(dir_));
  // With the configuration off and the key file gone, the same bytes load. This shows that the
  // earlier refusals came from the repository's state and not from a faulty planted file.
  EXPECT_TRUE(LoadManifest(planted).ok()) << "an unencrypted repository reads plain manifests";
}

// The state read once for many loads decides as the state read per load:
// given as encrypted, a plain manifest is refused and a sealed one opens;
// given as plain, a plain manifest opens; not given, it is read here.
TEST_F(EncryptedRepoManifests, StateReadOnceDecidesAsEachLoad) {
  auto encrypted = RepoIsEncrypted(dir_);
  ASSERT_TRUE(encrypted.ok()) << encrypted.error().message();
  EXPECT_TRUE(*encrypted);
  Manifest real = Make("2024-05-06T07:08:09Z");
  auto sealed = SaveManifestWithKey(meta_, real, key_);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  const std::string planted = Plant(Make("2025-01-01T00:00:00Z"), "1735689600_dev.json.zst");

  auto refused = LoadManifestOfRepo(planted, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "manifest " + planted + " is not encrypted, but its repository is");
  // Without a given state the load looks it up and reaches the same refusal.
  EXPECT_FALSE(LoadManifestOfRepo(planted, std::nullopt).ok());
  auto opened = LoadManifestOfRepo(*sealed, true);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ((*opened)->FilePath, *sealed);
  EXPECT_EQ((*opened)->Timestamp, "2024-05-06T07:08:09Z");

  RepoConfig cfg = *LoadConfig(dir_);
  cfg.Encrypted = false;
  ASSERT_TRUE(SaveConfig(dir_, cfg).ok());
  // The value read earlier is a copy that does not follow the configuration, so it has to be read
  // again after the change. No key file was written in this test, so the configuration alone
  // decides.
  encrypted = RepoIsEncrypted(dir_);
  ASSERT_TRUE(encrypted.ok());
  EXPECT_FALSE(*encrypted);
  EXPECT_TRUE(LoadManifestOfRepo(planted, *encrypted).ok());
  EXPECT_TRUE(LoadManifestOfRepo(planted, std::nullopt).ok());
}

TEST_F(EncryptedRepoManifests, SavingWithoutTheKeyIsRefused) {
  Manifest m = Make();
  auto p = SaveManifestWithKey(meta_, m, {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "repository " + dir_ + " is encrypted: a manifest needs its key");
  // The refusal must come before the save creates the source's folder.
  EXPECT_FALSE(std::filesystem::exists(meta_ + "/manifests/dev/7"));
}

// A FIFO in a manifest's place is refused at once, not waited on.
TEST_F(ManifestFile, FifoInPlaceOfAManifestIsRefused) {
  Manifest m = Make();
  auto p = SaveManifestWithKey(meta_, m, {});
  ASSERT_TRUE(p.ok());
  // The second 1900000000 is later than that of the saved manifest, so the search for the latest
  // one comes upon the FIFO first and has to go past it.
  const std::string fifo = meta_ + "/manifests/dev/7/1900000000_dev.json.zst";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> returned{false};
  // Opening a FIFO for reading normally blocks until a writer appears, which would hang the test.
  // If the loads have not returned after 5 seconds, this thread records a failure and opens the
  // write end to release the reader.
  std::thread guard([&] {
    if (base::testing::WaitUntil([&] { return returned.load(); }, std::chrono::seconds(5))) return;
    ADD_FAILURE() << "the manifest read blocked";
    // With O_NONBLOCK the open fails at once when no reader is waiting, so the guard itself cannot
    // hang.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  });
  auto direct = LoadManifest(fifo);
  auto latest = LoadLatestManifest(meta_, "dev/7");
  // Set before the join, so the guard leaves its wait early and the thread is finished before the
  // test can return on a failed assertion.
  returned = true;
  guard.join();
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "read: open " + fifo + ": not a regular file");
  ASSERT_TRUE(latest.ok()) << latest.error().message();
  EXPECT_EQ((*latest)->FilePath, *p);
}

// Saved manifests of each stored form (plain and sealed; one blob and
// chunks; names that need escaping or are not ASCII) open to exactly the
// document below, and load back to records that write it again.
TEST_F(ManifestFile, StoredFormsKeepTheDocumentByteForByte) {
  const std::string h1(64, '1'), h2(64, '2');
  Manifest m;
  m.SourceID = 3;
  m.CloudID = "dev/3";
  m.SourceName = "Home";
  m.SourcePath = "/home/u";
  m.DeviceID = "dev";
  m.Timestamp = "2024-05-06T07:08:09Z";
  // The mode 0644 is octal and appears in the JSON as decimal 420.
  auto add = [&](const std::string& name, const std::string& hash, int64_t size, std::vector<ChunkRef> chunks) {
    FileEntry f;
    f.Name = name;
    f.ContentHash = hash;
    f.Size = size;
    f.Mtime = "2024-01-02T03:04:05Z";
    f.Mode = 0644;
    f.Status = "new";
    f.Chunks = std::move(chunks);
    m.AddFile(std::move(f));
  };
  add("plain.txt", h1, 5, {});
  // The chunks add up to the file's size, 10 + 20 = 30, so realigning at save time changes nothing
  // and the stored text can match exactly.
  add("big/video.bin", h2, 30, {{h1, 10}, {h2, 20}});
  add("odd/a \"q\" <&> \\ \xc3\xbc\xe5\x90\x8d.txt", h1, 5, {});
  m.AddEmptyDir("odd/empty");
  m.Completeness = "complete";
  const std::string golden =
      R"({"version":2,"sourceId":3,"cloudId":"dev/3","sourceName":"Home","sourcePath":"/home/u",)"
      R"("timestamp":"2024-05-06T07:08:09Z","deviceId":"dev","dirs":{"":{"files":[{"name":"plain.txt","contentHash":")" +
      h1 + R"(","size":5,"mtime":"2024-01-02T03:04:05Z","mode":420,"status":"new"}],"subdirs":["big","odd"]},)" +
      R"("big":{"files":[{"name":"video.bin","contentHash":")" + h2 +
      R"(","size":30,"mtime":"2024-01-02T03:04:05Z","mode":420,"status":"new","chunks":[{"hash":")" + h1 +
      R"(","size":10},{"hash":")" + h2 + R"(","size":20}]}],"subdirs":null},)" +
      R"("odd":{"files":[{"name":"a \"q\" \u003c\u0026\u003e \\ )" + "\xc3\xbc\xe5\x90\x8d" +
      R"(.txt","contentHash":")" + h1 +
      R"(","size":5,"mtime":"2024-01-02T03:04:05Z","mode":420,"status":"new"}],"subdirs":["empty"]},)" +
      R"("odd/empty":{"files":null,"subdirs":null}},)" +
      R"("stats":{"fileCount":3,"totalSize":40,"newFiles":0,"changedFiles":0,"unchangedFiles":0,"deletedFiles":0,"newBytes":0},)" +
      R"("completeness":"complete"})";
  // Checked before anything is stored, so that a difference found in the loop below points to
  // saving or loading and not to the marshalling.
  ASSERT_EQ(MarshalManifest(m), golden);

  const base::Bytes key(32, 5);
  SetManifestDecryptHook([key](base::ByteView rec) { return crypto::DecryptManifest(rec, key); });
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    Manifest copy = m;
    // The sealed copy is one second later, so the two saves do not compete for one file name. The
    // replacement below has the same 9 characters, so the rest of the expected text stays put.
    copy.Timestamp = sealed ? "2024-05-06T07:08:10Z" : "2024-05-06T07:08:09Z";
    std::string want = golden;
    if (sealed) want.replace(want.find("07:08:09Z"), 9, "07:08:10Z");
    auto p = SaveManifestWithKey(meta_, copy, sealed ? base::ByteView(key) : base::ByteView());
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto raw = readVerifiedManifestFile(*p);
    ASSERT_TRUE(raw.ok()) << raw.error().message();
    // The result is a view into raw, which therefore has to stay alive while payload is used.
    auto payload = stripQZREnvelope(*raw);
    ASSERT_TRUE(payload.ok()) << payload.error().message();
    // The first four bytes tell the forms apart: the record's magic when sealed, otherwise the
    // magic number that begins a zstd frame.
    EXPECT_EQ(base::AsString(payload->first(4)), sealed ? "QVM1" : std::string("\x28\xb5\x2f\xfd", 4));
    auto json = openManifestPayload(*raw);
    ASSERT_TRUE(json.ok()) << json.error().message();
    EXPECT_EQ(base::AsString(*json), want);
    auto back = LoadManifest(*p);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(MarshalManifest(**back), want);
  }
}

// A document of many writer pieces (more than are compressed at once, so
// the writer waits for the compressor) is stored whole, in order, in a
// frame that declares its length.
TEST_F(ManifestFile, LargeDocumentIsStoredWhole) {
  Manifest m = Make();
  for (int i = 0; i < 20000; ++i) {
    FileEntry f;
    f.Name = "many/" + std::to_string(i % 7) + "/file-" + std::to_string(i);
    f.ContentHash = base::Sha256Hex(std::to_string(i));
    f.Size = i;
    f.Mtime = "2024-01-01T00:00:00Z";
    m.AddFile(std::move(f));
  }
  const std::string want = MarshalManifest(m);
  // Guards the test itself: if records became smaller and the document fell to 16 x 65536 =
  // 1048576 bytes or less, it would no longer exercise the waiting.
  ASSERT_GT(want.size(), 16u * 65536);
  auto p = SaveManifestWithKey(meta_, m, {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto raw = readVerifiedManifestFile(*p);
  ASSERT_TRUE(raw.ok());
  auto frame = stripQZREnvelope(*raw);
  ASSERT_TRUE(frame.ok() && compress::IsZstdFrame(*frame));
  // For a frame without a declared length, zstd returns a special value that cannot equal the real
  // size, so equality shows that the header carries the length.
  EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), want.size());
  // Decompresses the frame directly instead of loading a manifest, so that a piece lost or out of
  // order shows up in the bytes themselves.
  auto json = compress::SharedManifestZstd()->Decompress(*frame);
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(base::AsString(*json), want);
}

// The second goes into the name as a plain decimal without padding, so names sort by time as text
// only while the numbers have equal length: "100" would sort before "99".
TEST(ManifestPaths, FilePathAndCloudID) {
  EXPECT_EQ(ManifestFilePath("/r/.tarnel-backup", "dev/7", base::Time::FromUnix(100), "dev"),
            "/r/.tarnel-backup/manifests/dev/7/100_dev.json.zst");
}

}  // namespace
}  // namespace ombrel::simple
