/*
 * Checks manifests along their whole path: built from file entries, looked up by path, written to
 * JSON and read back, then judged by the structure, hash and completeness rules. F makes an entry
 * that passes those rules and Sample makes a small full manifest, so a test can spoil one detail
 * and expect one exact message. Several expectations rely on Files and SubDirs keeping the order
 * of insertion while Dirs iterates in key order. The time and cloud ID tests stand apart and run
 * tables of inputs against their expected text.
 */
#include "ombrel-core/simple/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/manifest_validate.h"

namespace ombrel::simple {
namespace {

// 64 hex digits is the form ValidateHashes accepts. Two distinct values let a test tell a content
// hash from a chunk hash.
const std::string kH1(64, 'a');
const std::string kH2(64, 'b');

// The defaults satisfy the checks, so a test spells out just what it cares about. The fixed Mtime
// and Mode keep the JSON text predictable: octal 0644 appears there as 420.
FileEntry F(std::string name, int64_t size = 0, std::string hash = kH1) {
  FileEntry e;
  e.Name = std::move(name);
  e.Size = size;
  e.ContentHash = std::move(hash);
  e.Mtime = "2024-05-06T07:08:09Z";
  e.Mode = 0644;
  return e;
}

// Gives a marker instead of throwing when the key is absent or its entry is null, so a failed
// comparison shows "<missing>" and the test goes on.
std::vector<std::string> SubDirs(const Manifest& m, const std::string& key) {
  auto it = m.Dirs.find(key);
  if (it == m.Dirs.end() || !it->second) return {"<missing>"};
  return it->second->SubDirs;
}

TEST(ManifestBuild, AddFileNormalisesAndRegistersAncestors) {
  Manifest m;
  m.AddFile(F("a/b.txt", 5));
  // The leading slash is dropped, so this file lands in the root folder, whose key is the empty
  // string.
  m.AddFile(F("/c.txt", 7));
  m.AddFile(F("a/d.txt", 1));
  m.AddFile(F("x/y/z/e.txt", 2));
  EXPECT_EQ(m.Dirs.at("a")->Files.size(), 2u);
  EXPECT_EQ(m.Dirs.at("a")->Files[0].Name, "b.txt");
  EXPECT_EQ(m.Dirs.at("")->Files[0].Name, "c.txt");
  // Subfolders are listed in the order they were first needed: "a" came with the first file, "x"
  // with the last. A second file in "a" adds no second listing.
  EXPECT_EQ(SubDirs(m, ""), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(SubDirs(m, "x"), (std::vector<std::string>{"y"}));
  // One deep file must create the whole chain of folders, x, x/y and x/y/z, each listed by its
  // parent; otherwise ValidateStructure below would find a gap.
  EXPECT_EQ(SubDirs(m, "x/y"), (std::vector<std::string>{"z"}));
  EXPECT_EQ(m.Stats.FileCount, 4);
  // 5 + 7 + 1 + 2 = 15: AddFile keeps the statistics current as it goes.
  EXPECT_EQ(m.Stats.TotalSize, 15);
  EXPECT_TRUE(m.ValidateStructure().ok()) << m.ValidateStructure().message();
}

// On Linux a backslash (and a colon) is part of a name: such files and
// folders are stored under their own names, never split, and found again
// by exactly those names.
TEST(ManifestBuild, BackslashesAndColonsAreNameCharacters) {
  Manifest m;
  m.AddFile(F("back\\slash.txt", 1));
  m.AddFile(F("a\\", 2));
  // Looks like a climb out of the root, but without a "/" it is one plain file name in the root
  // folder.
  m.AddFile(F("..\\..\\e", 3));
  m.AddFile(F("dir\\x/in\\side", 4));
  m.AddFile(F("10:30/c:", 5));
  m.AddEmptyDir("x\\y");
  std::vector<std::string> keys;
  for (const auto& [k, d] : m.Dirs) keys.push_back(k);
  // These are in byte order because Dirs iterates by key, while the SubDirs check further down
  // expects insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "10:30", "dir\\x", "x\\y"}));
  std::vector<std::string> rootFiles;
  for (const auto& f : m.Dirs.at("")->Files) rootFiles.push_back(f.Name);
  EXPECT_EQ(rootFiles, (std::vector<std::string>{"back\\slash.txt", "a\\", "..\\..\\e"}));
  EXPECT_EQ(SubDirs(m, ""), (std::vector<std::string>{"dir\\x", "10:30", "x\\y"}));
  EXPECT_TRUE(m.ValidateStructure().ok()) << m.ValidateStructure().message();
  for (const char* path : {"back\\slash.txt", "a\\", "..\\..\\e", "dir\\x/in\\side", "10:30/c:"}) {
    auto [e, ok] = m.FindFile(path);
    EXPECT_TRUE(ok) << path;
    // A lookup returns the entry with its full path in Name, although the stored entry holds just
    // the last segment, such as "in\side" under "dir\x".
    EXPECT_EQ(e.Name, path);
  }
  EXPECT_FALSE(m.FindFile("back/slash.txt").second);
  EXPECT_FALSE(m.FindFile("dir/x/in/side").second);
}

TEST(ManifestBuild, AddEmptyDir) {
  Manifest m;
  m.AddEmptyDir("x/y/");
  m.AddEmptyDir("");
  // A path with a trailing slash and the empty path are both ignored without a trace; not even the
  // root entry is created.
  EXPECT_TRUE(m.Dirs.empty());
  m.AddEmptyDir("x/y");
  m.AddEmptyDir("top");
  // The same folder as "x/y" once the leading slash is dropped, so neither the count nor the
  // listings below may grow.
  m.AddEmptyDir("/x/y");
  EXPECT_EQ(m.Dirs.size(), 4u);  // "", x, x/y, top
  EXPECT_EQ(SubDirs(m, ""), (std::vector<std::string>{"x", "top"}));
  EXPECT_EQ(SubDirs(m, "x"), (std::vector<std::string>{"y"}));
  EXPECT_TRUE(m.ValidateStructure().ok());
}

TEST(ManifestBuild, SubdirListingHonoursDecodedRecords) {
  // A directory listed by hand (as after decoding) is not listed twice.
  Manifest m;
  // Fills Dirs directly, bypassing AddFile, so the listing of "a" is known from the record alone
  // when the next file arrives.
  m.Dirs[""] = Dir{{}, {"a"}};
  m.Dirs["a"] = Dir{};
  m.AddFile(F("a/f"));
  m.AddFile(F("b/f"));
  EXPECT_EQ(SubDirs(m, ""), (std::vector<std::string>{"a", "b"}));
  // Wide directories stay correct.
  Manifest w;
  // 3000 files spread over 1000 folders, three in each: d0 gets f0, f1000 and f2000. The later two
  // must not list the folder again.
  for (int i = 0; i < 3000; ++i) w.AddFile(F("d" + std::to_string(i % 1000) + "/f" + std::to_string(i)));
  EXPECT_EQ(SubDirs(w, "").size(), 1000u);
  EXPECT_TRUE(w.ValidateStructure().ok());
}

TEST(ManifestLookup, FindFileAndTolerantVariants) {
  Manifest m;
  m.AddFile(F("a/b.txt", 1));
  m.AddFile(F("root.txt", 2));
  m.AddFile(F("config/x", 3));
  m.AddFile(F(".hidden/y", 4));
  auto [e, ok] = m.FindFile("a/b.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.Name, "a/b.txt");
  EXPECT_FALSE(m.FindFile("a\\b.txt").second);
  EXPECT_EQ(m.FindFile("root.txt").first.Name, "root.txt");
  // The plain lookup is case-sensitive; a match that ignores case is left to FindFileTolerant.
  EXPECT_FALSE(m.FindFile("A/b.txt").second);
  EXPECT_FALSE(m.FindFile("a/missing").second);

  // The tolerant lookup forgives a leading dot that was added or lost and a difference in case,
  // also both at once: ".A/B.txt" still reaches "a/b.txt". The name returned is the stored one,
  // not the query.
  struct Case {
    const char* query;
    const char* found;  // nullptr: not found
  } cases[] = {{".config/x", "config/x"}, {"hidden/y", ".hidden/y"}, {"A/B.TXT", "a/b.txt"},
               {".A/B.txt", "a/b.txt"},   {"nothing", nullptr},      {"", nullptr}};
  for (const auto& c : cases) {
    auto [f, hit] = m.FindFileTolerant(c.query);
    EXPECT_EQ(hit, c.found != nullptr) << c.query;
    if (c.found) {
      EXPECT_EQ(f.Name, c.found) << c.query;
    }
  }
  // Returned entries are copies.
  e.Size = 99;
  EXPECT_EQ(m.FindFile("a/b.txt").first.Size, 1);
}

// The map is cached inside the manifest and handed out by reference, so equal addresses from four
// threads show that they share one map.
TEST(ManifestLookup, FileMapIsBuiltOnceEvenConcurrently) {
  Manifest m;
  for (int i = 0; i < 200; ++i) m.AddFile(F("d/f" + std::to_string(i), i));
  const FileMap* seen[4] = {};
  std::vector<std::thread> ts;
  // Each thread writes its own slot of seen, so the array needs no lock; the slots are read after
  // the joins.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { seen[i] = &m.BuildFileMap(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->size(), 200u);
  EXPECT_EQ(seen[0]->at("d/f7").Size, 7);
  m.AddFile(F("late"));
  // Adding a file does not refresh a map already built. Code that needs later additions has to use
  // AllFiles, which reports 201 here, or a copy of the manifest.
  EXPECT_EQ(m.BuildFileMap().count("late"), 0u);
  auto all = m.AllFiles();
  EXPECT_EQ(all.size(), 201u);
  // A copy starts with its own, fresh cache.
  Manifest c = m;
  EXPECT_EQ(c.BuildFileMap().count("late"), 1u);
}

// An integer's unit follows from its magnitude: the first four rows give the same moment in
// seconds, milliseconds, microseconds and nanoseconds. Numbers that are not plain integers, or
// that do not fit 64 bits, are kept as their own text.
TEST(FlexTime, NumbersAndStrings) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"1700000000000", "2023-11-14T22:13:20Z"},
      {"1700000000000000", "2023-11-14T22:13:20Z"},
      {"1700000000000000000", "2023-11-14T22:13:20Z"},
      {"1700000000500", "2023-11-14T22:13:20.5Z"},
      {"-5", "1969-12-31T23:59:55Z"},
      {"0", "1970-01-01T00:00:00Z"},
      {"1.5", "1.5"},
      {"1e3", "1e3"},
      {"99999999999999999999", "99999999999999999999"},
      {"null", ""},
      {"\"any text\"", "any text"},
      {" \"2024-01-01T00:00:00Z\" ", "2024-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty value shows that null clears the target rather than leaving it as
    // it was.
    FlexTime t = "prev";
    auto s = UnmarshalFlexTime(c.raw, &t);
    ASSERT_TRUE(s.ok()) << c.raw << ": " << s.message();
    EXPECT_EQ(t, c.want) << c.raw;
  }
  FlexTime t;
  // Other JSON kinds and empty input are errors, unlike unreadable text inside a string, which is
  // kept as it stands.
  EXPECT_FALSE(UnmarshalFlexTime("true", &t).ok());
  EXPECT_FALSE(UnmarshalFlexTime("[1]", &t).ok());
  EXPECT_FALSE(UnmarshalFlexTime("", &t).ok());
}

// The readers do not report errors: an empty or unreadable Mtime gives 0 microseconds, so a caller
// cannot tell it from the epoch itself.
TEST(FileEntryTime, MtimeReaders) {
  FileEntry e;
  EXPECT_EQ(e.MtimeMicro(), 0);
  EXPECT_TRUE(e.MtimeTime().IsZero());
  e.Mtime = "yesterday";
  EXPECT_EQ(e.MtimeMicro(), 0);
  e.Mtime = "2023-11-14T22:13:20.25Z";
  // The fraction .25 becomes 250000 microseconds on top of 1700000000 seconds.
  EXPECT_EQ(e.MtimeMicro(), 1700000000250000);
  // 23:13:20 at +01:00 is 22:13:20 UTC, so the offset must be applied to reach the same second
  // count.
  e.Mtime = "2023-11-14T23:13:20+01:00";
  EXPECT_EQ(e.MtimeTime().Unix(), 1700000000);
}

// Passes the full check as it stands, which other tests depend on when they change one field. The
// root holds just a.txt and "b" just big.bin, so Files[0] in either folder is a known entry.
Manifest Sample() {
  Manifest m;
  m.SourceID = 7;
  m.CloudID = "dev/7";
  m.SourceName = "Docs <&>";
  m.SourcePath = "/home/u/docs";
  m.Timestamp = "2024-05-06T07:08:09Z";
  m.DeviceID = "dev";
  FileEntry big = F("b/big.bin", 30, kH2);
  // 10 + 20 equals the size of 30; a different sum would break the chunk rule of
  // ValidateStructure.
  big.Chunks = {{kH1, 10}, {kH2, 20}};
  big.Status = "new";
  m.AddFile(big);
  m.AddFile(F("a.txt", 3));
  m.AddEmptyDir("empty");
  m.Completeness = "complete";
  return m;
}

// Pins the document byte for byte: field order, folders in key order, "<", "&" and ">" written as
// escapes, and empty lists written as null. Status and chunks are left out for a.txt, which has
// neither.
TEST(ManifestJSON, ExactDocument) {
  std::string want =
      R"({"version":2,"sourceId":7,"cloudId":"dev/7","sourceName":"Docs \u003c\u0026\u003e","sourcePath":"/home/u/docs",)"
      R"("timestamp":"2024-05-06T07:08:09Z","deviceId":"dev","dirs":{"":{"files":[{"name":"a.txt","contentHash":")" +
      kH1 +
      R"(","size":3,"mtime":"2024-05-06T07:08:09Z","mode":420}],"subdirs":["b","empty"]},)"
      R"("b":{"files":[{"name":"big.bin","contentHash":")" +
      kH2 + R"(","size":30,"mtime":"2024-05-06T07:08:09Z","mode":420,"status":"new","chunks":[{"hash":")" + kH1 +
      R"(","size":10},{"hash":")" + kH2 +
      R"(","size":20}]}],"subdirs":null},"empty":{"files":null,"subdirs":null}},)"
      R"("stats":{"fileCount":2,"totalSize":33,"newFiles":0,"changedFiles":0,"unchangedFiles":0,"deletedFiles":0,"newBytes":0},)"
      R"("completeness":"complete"})";
  EXPECT_EQ(MarshalManifest(Sample()), want);
}

// The document handed on in pieces is the same text, whatever the length
// of one value (a value longer than a piece goes on by itself).
TEST(ManifestJSON, PiecesMakeTheSameDocument) {
  // The lengths sit at both sides of the 65536 byte piece size and well past it, since that is
  // where a value stops fitting into one piece.
  for (size_t nameLength : {size_t{0}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    SCOPED_TRACE(nameLength);
    Manifest m = Sample();
    m.SourceName = std::string(nameLength, 'n') + "<&>";
    // Enough entries to need several pieces even when the name is empty; otherwise the check on
    // the number of pieces would fail.
    for (int i = 0; i < 3000; ++i) {
      FileEntry f;
      f.Name = "d" + std::to_string(i % 13) + "/f" + std::to_string(i);
      f.ContentHash = kH1;
      f.Mtime = "2024-05-06T07:08:09Z";
      m.AddFile(std::move(f));
    }
    const std::string want = MarshalManifest(m);
    std::string got;
    size_t pieces = 0, largest = 0;
    WriteManifestJSON(m, [&](std::string_view piece) {
      got.append(piece);
      ++pieces;
      largest = std::max(largest, piece.size());
    });
    EXPECT_EQ(got, want);
    // The size is computed without keeping the text, so it has to agree with the real document,
    // escapes included.
    EXPECT_EQ(ManifestJSONSize(m), want.size());
    EXPECT_GT(pieces, 1u);
    // A piece may pass 65536 bytes only on account of one long value: the limit stays 65536 for
    // length 0 and is 200005 for length 200000.
    EXPECT_LE(largest, std::max<size_t>(65536, nameLength + 5));
  }
}

TEST(ManifestJSON, RoundTripKeepsEveryRecord) {
  Manifest m = Sample();
  m.Stats.ScanErrors = 2;
  // A folder whose entry is null differs from an empty folder and has to stay so after reading
  // back.
  m.Dirs["nulldir"] = std::nullopt;
  // Quotes, control characters, the line separator U+2028 and a non-ASCII letter each take a
  // different route through escaping.
  m.Dirs.at("")->Files[0].Name = "odd \"name\"\n\t\x01 \xe2\x80\xa8 ü";
  Manifest back;
  ManifestV1Parts v1;
  ASSERT_TRUE(UnmarshalManifest(MarshalManifest(m), &back, &v1).ok());
  EXPECT_EQ(back.Dirs, m.Dirs);
  EXPECT_EQ(back.Stats, m.Stats);
  EXPECT_EQ(back.SourceName, m.SourceName);
  EXPECT_EQ(back.CloudID, m.CloudID);
  EXPECT_EQ(back.Completeness, m.Completeness);
  // Comparing the text once more covers the fields that are not compared one by one above.
  EXPECT_EQ(MarshalManifest(back), MarshalManifest(m));
}

// Field names match without regard to case, unknown fields are skipped at whatever depth, and a
// null in a list of files becomes an entry with default values instead of being dropped.
TEST(ManifestJSON, ReaderFollowsGoRules) {
  Manifest m;
  ManifestV1Parts v1;
  auto s = UnmarshalManifest(
      R"({"Version":2,"SOURCEID":3,"unknown":{"deep":[1,{"x":null}]},"dirs":{"":{"files":[null,{"name":"f","MTIME":1700000000,"extra":true}]}},"stats":{"fileCount":2}})",
      &m, &v1);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(m.Version, 2);
  EXPECT_EQ(m.SourceID, 3);
  ASSERT_EQ(m.Dirs.at("")->Files.size(), 2u);
  EXPECT_EQ(m.Dirs.at("")->Files[0], FileEntry{});
  EXPECT_EQ(m.Dirs.at("")->Files[1].Mtime, "2023-11-14T22:13:20Z");

  // The messages name the record, the field and the expected type, and are compared in full, so a
  // change of wording in the reader shows up here.
  struct Case {
    const char* doc;
    const char* want;
  } bad[] = {
      {R"({"sourceId":"7"})", "json: cannot unmarshal string into Go struct field Manifest.sourceId of type int64"},
      {R"({"sourceId":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Manifest.sourceId of type int64"},
      {R"({"dirs":{"":{"files":[{"size":"x"}]}}})",
       "json: cannot unmarshal string into Go struct field FileEntry.size of type int64"},
      {R"({"dirs":{"":{"files":[{"mode":-1}]}}})",
       "json: cannot unmarshal number -1 into Go struct field FileEntry.mode of type uint32"},
      {R"({"dirs":[]})",
       "json: cannot unmarshal array into Go struct field Manifest.dirs of type map[string]*simple.Dir"},
      {R"({"dirs":{"":{"files":[{"mtime":true}]}}})",
       "json: cannot unmarshal bool into Go struct field FileEntry.mtime of type simple.FlexTime"},
      {R"([1])", "json: cannot unmarshal array into Go value of type simple.Manifest"},
      {R"({"version":2)", "unexpected end of JSON input"},
      {R"({"version":x})", "invalid character 'x' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : bad) {
    Manifest x;
    auto st = UnmarshalManifest(c.doc, &x, &v1);
    ASSERT_FALSE(st.ok()) << c.doc;
    EXPECT_EQ(st.message(), c.want) << c.doc;
  }
}

// The old flat lists do not fill Dirs; they go to the separate parts. The full path ends up in
// Name, and an empty folder is represented by its relPath, not its name.
TEST(ManifestJSON, VersionOnePartsAreCollectedSeparately) {
  Manifest m;
  ManifestV1Parts v1;
  ASSERT_TRUE(
      UnmarshalManifest(
          R"({"files":[{"path":"a/b/c.txt","size":4,"mtime":1700000000,"contentHash":"h"},{"path":"d.txt"}],"emptyDirs":[{"relPath":"e/f","name":"f"}]})",
          &m, &v1)
          .ok());
  ASSERT_EQ(v1.files.size(), 2u);
  EXPECT_EQ(v1.files[0].Name, "a/b/c.txt");
  EXPECT_EQ(v1.files[0].Mtime, "2023-11-14T22:13:20Z");
  EXPECT_EQ(v1.emptyDirs, (std::vector<std::string>{"e/f"}));
  EXPECT_FALSE(v1.err);

  // A fault inside the version 1 list does not fail the document, but is
  // reported for the version 1 reading.
  ManifestV1Parts bad;
  Manifest m2;
  ASSERT_TRUE(UnmarshalManifest(R"({"version":2,"files":[{"size":"big"}],"emptyDirs":7})", &m2, &bad).ok());
  ASSERT_TRUE(bad.err);
  // Both old lists are faulty here; the message has to carry the one about the size in "files".
  EXPECT_NE(bad.err->message().find("v1FileEntry.size"), std::string::npos) << bad.err->message();
}

// For a file with chunks, the chunk hashes replace the content hash, so "c1" is absent from the
// result. Empty hashes, null files and null folders are skipped, and the wrongly typed fileCount
// does no harm because the statistics are not read.
TEST(ExtractHashes, ChunksWinOverContentHashAndV1FilesCount) {
  auto h = extractHashesFromJSON(
      R"({"version":2,"dirs":{"":{"files":[{"contentHash":"c1","chunks":[{"hash":"k1"},{"hash":""},{"hash":"k2"}]},{"contentHash":"c2"},{"contentHash":""},null]},"n":null},"files":[{"contentHash":"v1"}],"stats":{"fileCount":"ignored"}})");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(*h, (std::vector<std::string>{"k1", "k2", "c2", "v1"}));
  auto bad = extractHashesFromJSON(R"({"dirs":{"":{"files":[{"contentHash":5}]}}})");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix, leaving the rest of the reader's message open.
  EXPECT_EQ(bad.error().message().rfind("parse manifest JSON: json: cannot unmarshal number", 0), 0u);
}

// A cloud ID follows stricter rules than a folder key: a backslash separates segments here, and
// names reserved on Windows are refused. The length limit is inclusive, so 1024 bytes pass and
// 1025 fail. Blanks around a segment are ignored when looking for dots, yet a segment of one blank
// is accepted.
TEST(CloudID, Rules) {
  struct Case {
    std::string id;
    std::string want;  // "" = valid
  } cases[] = {
      {"", "cloudID is empty: invalid cloudID: path escapes manifest root"},
      {std::string(1025, 'a'), "cloudID exceeds 1024 bytes (1025): invalid cloudID: path escapes manifest root"},
      {std::string(1024, 'a'), ""},
      {"/a", "cloudID is absolute: \"/a\": invalid cloudID: path escapes manifest root"},
      {"\\a", "cloudID is absolute: \"\\\\a\": invalid cloudID: path escapes manifest root"},
      {"C:x", "cloudID is absolute (Windows drive): \"C:x\": invalid cloudID: path escapes manifest root"},
      {"a*b", "cloudID contains invalid character '*': invalid cloudID: path escapes manifest root"},
      {"ab:c", "cloudID contains invalid character ':': invalid cloudID: path escapes manifest root"},
      {"a?b", "cloudID contains invalid character '?': invalid cloudID: path escapes manifest root"},
      {"a\tb", "cloudID contains invalid character '\\t': invalid cloudID: path escapes manifest root"},
      {"a//b", "cloudID contains empty path segment: \"a//b\": invalid cloudID: path escapes manifest root"},
      {"a/./b", "cloudID contains relative path segment: \"a/./b\": invalid cloudID: path escapes manifest root"},
      {"a/ .. /b", "cloudID contains relative path segment: \"a/ .. /b\": invalid cloudID: path escapes manifest root"},
      {"a\\..\\b",
       "cloudID contains relative path segment: \"a\\\\..\\\\b\": invalid cloudID: path escapes manifest root"},
      {"a/CON/b", "cloudID contains Windows reserved name: \"a/CON/b\": invalid cloudID: path escapes manifest root"},
      {"a/com1.txt",
       "cloudID contains Windows reserved name: \"a/com1.txt\": invalid cloudID: path escapes manifest root"},
      {"dev/42", ""},
      {"a/ /b", ""},
      {"a\xff/b", ""},
  };
  for (const auto& c : cases) {
    auto s = validateCloudID(c.id);
    // Cutting the ID keeps the 1025 byte case from flooding a failure report.
    EXPECT_EQ(s.message(), c.want) << c.id.substr(0, 40);
    if (!s.ok()) {
      // Callers can test for the one shared error value and need not parse the different messages.
      EXPECT_TRUE(base::Is(s, ErrInvalidCloudID));
    }
  }
  // Case, extensions and trailing blanks do not hide a reserved name, so "COM1.tar.gz" and "nul "
  // count. Device numbers run from 1 to 9, hence COM0 and LPT10 are ordinary names.
  for (const char* r : {"con", "Con.txt", "COM1.tar.gz", "nul ", "LPT9"}) EXPECT_TRUE(isWindowsReservedName(r)) << r;
  for (const char* r : {"COM0", "CONSOLE", "LPT10", "", "."}) EXPECT_FALSE(isWindowsReservedName(r)) << r;
  // Without a device ID the result is the bare source number. That passes validateCloudID but not
  // validateSourceCloudID, which wants two segments.
  EXPECT_EQ(ResolveCloudID("", 7), "7");
  EXPECT_EQ(ResolveCloudID("dev", 7), "dev/7");
}

// Narrower than validateCloudID: one or three segments fail even if each segment is fine. A
// backslash counts as a separator, so "a\b" has two segments and passes.
TEST(CloudID, WritersNeedExactlyTwoSegments) {
  EXPECT_TRUE(validateSourceCloudID("dev/7").ok());
  for (const char* id : {"7", "dev/7/x", "a\\b\\c"}) {
    auto s = validateSourceCloudID(id);
    ASSERT_FALSE(s.ok()) << id;
    EXPECT_TRUE(base::Is(s, ErrInvalidCloudID));
    EXPECT_EQ(s.message().rfind("cloudID must be <deviceID>/<sourceID>", 0), 0u) << s.message();
  }
  EXPECT_TRUE(validateSourceCloudID("a\\b").ok());
}

// Each row applies one change to a sound manifest with the single file a/x.txt of size 1. An empty
// expectation means the change is allowed.
TEST(ManifestChecks, StructureFaults) {
  auto base = [] {
    Manifest m;
    m.AddFile(F("a/x.txt", 1));
    return m;
  };
  struct Case {
    std::string name;
    std::function<void(Manifest&)> mutate;
    std::string want;
  } cases[] = {
      {"listed subdir missing", [](Manifest& m) { m.Dirs.at("")->SubDirs.push_back("x"); },
       "dir \"\" lists subdir \"x\" but it has no directory entry"},
      {"unlisted dir passes", [](Manifest& m) { m.Dirs["y"] = Dir{}; }, ""},
      {"duplicate",
       [](Manifest& m) {
         m.Dirs.at("a")->Files.push_back(F("x.txt"));
         // Keeps the count in step with the added file, so the duplicate name is the single fault
         // present. The added file has size 0 and leaves the total alone.
         m.Stats.FileCount++;
       },
       "dir \"a\": duplicate file name \"x.txt\""},
      {"case differs",
       [](Manifest& m) {
         m.Dirs.at("a")->Files.push_back(F("X.txt"));
         m.Stats.FileCount++;
       },
       ""},
      {"null dir", [](Manifest& m) { m.Dirs["n"] = std::nullopt; }, "dir \"n\": nil directory entry"},
      {"bad key", [](Manifest& m) { m.Dirs["a//b"] = Dir{}; }, "dir key \"a//b\": empty path segment"},
      {"abs key", [](Manifest& m) { m.Dirs["/r"] = Dir{}; }, "dir key \"/r\": absolute path"},
      {"drive-like key", [](Manifest& m) { m.Dirs["c:/r"] = Dir{}; }, ""},
      {"backslash key", [](Manifest& m) { m.Dirs["a\\b"] = Dir{}; }, ""},
      {"nul key", [](Manifest& m) { m.Dirs[std::string("a/b\0c", 5)] = Dir{}; },
       "dir key \"a/b\\x00c\": NUL in path segment"},
      {"dot key", [](Manifest& m) { m.Dirs["a/.."] = Dir{}; }, "dir key \"a/..\": dot path segment"},
      {"colon key", [](Manifest& m) { m.Dirs["a:b"] = Dir{}; }, ""},
      {"bad name", [](Manifest& m) { m.Dirs.at("a")->Files[0].Name = "p/q"; },
       "dir \"a\" file 0: name contains path separator"},
      {"backslash name", [](Manifest& m) { m.Dirs.at("a")->Files[0].Name = "p\\q"; }, ""},
      {"nul name", [](Manifest& m) { m.Dirs.at("a")->Files[0].Name = std::string("x\0.txt", 6); },
       "dir \"a\" file 0: name contains NUL"},
      {"nul subdir", [](Manifest& m) { m.Dirs.at("")->SubDirs[0] = std::string("a\0", 2); },
       "dir \"\" subdir \"a\\x00\": name contains NUL"},
      {"negative size",
       [](Manifest& m) {
         m.Dirs.at("a")->Files[0].Size = -1;
         // The total is moved along with the size, so the negative size itself has to be what is
         // reported.
         m.Stats.TotalSize = -1;
       },
       "file \"x.txt\": negative size -1"},
      {"count", [](Manifest& m) { m.Stats.FileCount = 5; }, "stats fileCount 5 does not match 1 files in manifest"},
      {"total", [](Manifest& m) { m.Stats.TotalSize = 9; }, "stats totalSize 9 does not match file sum 1"},
      {"bad subdir name", [](Manifest& m) { m.Dirs.at("")->SubDirs.push_back(".."); },
       "dir \"\" subdir \"..\": dot name"},
  };
  for (auto& c : cases) {
    // A fresh manifest for each row, so one change cannot leak into the next.
    Manifest m = base();
    c.mutate(m);
    EXPECT_EQ(m.ValidateStructure().message(), c.want) << c.name;
  }
  EXPECT_EQ(ValidateStructure(nullptr).message(), "manifest is nil");
  // An empty manifest is valid: no folders are needed, and the zero counts match.
  EXPECT_TRUE(Manifest().ValidateStructure().ok());
}

TEST(ManifestChecks, ChunkSumRuleAndRealignment) {
  Manifest m;
  FileEntry e = F("f", 31);
  e.Chunks = {{kH1, 10}, {kH2, 20}};
  m.AddFile(e);
  EXPECT_EQ(m.ValidateStructure().message(), "file \"f\": chunk sizes sum to 30 but file size is 31");
  // Each change makes the file not restorable: a locked status, an error status or a missing
  // content hash. The chunk sum rule and the realignment then both leave it alone.
  for (auto mutate : std::vector<std::function<void(FileEntry&)>>{[](FileEntry& f) { f.Status = "locked"; },
                                                                  [](FileEntry& f) { f.Status = "error"; },
                                                                  [](FileEntry& f) { f.ContentHash.clear(); }}) {
    Manifest x = m;
    mutate(x.Dirs.at("")->Files[0]);
    EXPECT_TRUE(x.ValidateStructure().ok());
    EXPECT_EQ(x.AlignSizesWithChunks(), (std::pair<int64_t, int64_t>{0, 0}));
  }
  // One file changed, and the largest shift is 1: the size drops from 31 to 30, and the shift is
  // reported without its sign.
  EXPECT_EQ(m.AlignSizesWithChunks(), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(m.Dirs.at("")->Files[0].Size, 30);
  EXPECT_EQ(m.Stats.TotalSize, 30);
  EXPECT_TRUE(m.ValidateStructure().ok());

  Manifest neg;
  FileEntry n = F("n", 5);
  // -1 + 6 equals the file size of 5, so the sum alone would look right; the negative chunk has to
  // be caught by its own check.
  n.Chunks = {{kH1, -1}, {kH2, 6}};
  neg.AddFile(n);
  EXPECT_EQ(neg.AlignSizesWithChunks().first, 0);
  EXPECT_EQ(neg.Dirs.at("")->Files[0].Size, 5);
  EXPECT_EQ(neg.ValidateStructure().message(), "file \"n\": negative chunk size -1");
}

// An empty chunk hash is a fault, whereas ValidateHashes lets an empty content hash through. Hex
// digits may be upper case.
TEST(ManifestChecks, HashesAndFullCheck) {
  Manifest m = Sample();
  EXPECT_TRUE(m.Validate().ok()) << m.Validate().message();
  Manifest h = m;
  h.Dirs.at("")->Files[0].ContentHash = "xyz";
  EXPECT_EQ(h.ValidateHashes().message(), "file \"a.txt\" (in \"\"): content hash is not sha-256 hex");
  h = m;
  h.Dirs.at("b")->Files[0].Chunks[0].Hash = "";
  EXPECT_EQ(h.ValidateHashes().message(), "file \"big.bin\" (in \"b\"): chunk hash is not sha-256 hex");
  h = m;
  h.Dirs.at("")->Files[0].ContentHash = std::string(64, 'F');
  EXPECT_TRUE(h.ValidateHashes().ok());

  // The first failing check decides the message, so each row spoils one header field of the sample
  // and leaves the others valid.
  struct Case {
    std::function<void(Manifest&)> mutate;
    std::string want;
  } cases[] = {
      {[](Manifest& x) { x.Version = 1; }, "unsupported manifest version 1"},
      {[](Manifest& x) { x.SourceID = 0; }, "manifest sourceId must be positive, got 0"},
      {[](Manifest& x) { x.SourcePath = "  "; }, "manifest sourcePath is empty"},
      {[](Manifest& x) { x.DeviceID = ""; }, "manifest deviceId is empty"},
      {[](Manifest& x) { x.CloudID = "a//b"; },
       "manifest cloudId: cloudID contains empty path segment: \"a//b\": invalid cloudID: path escapes manifest root"},
  };
  for (auto& c : cases) {
    Manifest x = m;
    c.mutate(x);
    EXPECT_EQ(x.Validate().message(), c.want);
  }
  Manifest t = m;
  t.Timestamp = "noon";
  // The tail comes from the time parser, so just the part written by Validate is pinned.
  EXPECT_EQ(t.Validate().message().rfind("manifest timestamp \"noon\" is not RFC3339: ", 0), 0u);
}

// A locked file or a scan error makes the derived value "incomplete". A stored value takes
// precedence, even where it contradicts the files, as with the locked file here.
TEST(ManifestChecks, Completeness) {
  Manifest m;
  m.AddFile(F("ok"));
  EXPECT_EQ(m.DeriveCompleteness(), "complete");
  EXPECT_TRUE(m.IsComplete());
  FileEntry l = F("locked");
  l.Status = "locked";
  m.AddFile(l);
  EXPECT_EQ(m.DeriveCompleteness(), "incomplete");
  EXPECT_EQ(m.EffectiveCompleteness(), "incomplete");
  m.Completeness = "complete";
  EXPECT_EQ(m.EffectiveCompleteness(), "complete");
  Manifest s;
  s.Stats.ScanErrors = 1;
  EXPECT_EQ(s.DeriveCompleteness(), "incomplete");
}

}  // namespace
}  // namespace ombrel::simple
