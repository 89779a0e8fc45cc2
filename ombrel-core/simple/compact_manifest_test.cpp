#include "ombrel-core/simple/compact_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

std::string H(char c) { return std::string(64, c); }

Manifest Decode(const std::string& json) {
  Manifest m;
  ManifestV1Parts v1;
  auto st = UnmarshalManifest(json, &m, &v1);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return m;
}

// Stored documents as the engine writes them (and as older writers left
// them): every one must come back byte for byte from the compact form.
struct Golden {
  const char* name;
  std::string json;
};
std::vector<Golden> Goldens() {
  const std::string a = H('a'), b = H('b'), c = H('c');
  const std::string head =
      R"({"version":2,"sourceId":3,"cloudId":"dev/3","sourceName":"home","sourcePath":"/home/u","timestamp":"2024-05-06T07:08:09Z","deviceId":"dev",)";
  return {
      {"plain",
       head + R"("dirs":{"":{"files":[{"name":"a.txt","contentHash":")" + a +
           R"(","size":5,"mtime":"2024-01-02T03:04:05Z","mode":420,"status":"new"}],"subdirs":["docs"]},)" +
           R"("docs":{"files":[{"name":"B.TXT","contentHash":")" + b +
           R"(","size":0,"mtime":"2024-01-02T03:04:05.123456789Z","mode":33188,"status":"unchanged"}],"subdirs":null}},)" +
           R"("stats":{"fileCount":2,"totalSize":5,"newFiles":1,"changedFiles":0,"unchangedFiles":1,"deletedFiles":0,"newBytes":5},"completeness":"complete"})"},
      {"chunked",
       head + R"("dirs":{"big":{"files":[{"name":"one.bin","contentHash":")" + a +
           R"(","size":10,"mtime":"2023-11-14T23:13:20+01:00","mode":420,"status":"changed","chunks":[{"hash":")" + b +
           R"(","size":10}]},{"name":"many.bin","contentHash":")" + c +
           R"(","size":30,"mtime":"1969-12-31T23:59:59.5Z","mode":420,"chunks":[{"hash":")" + a +
           R"(","size":10},{"hash":")" + b + R"(","size":10},{"hash":")" + c +
           R"(","size":10}]},{"name":"whole.bin","contentHash":")" + c +
           R"(","size":7,"mtime":"2024-01-02T03:04:05Z","mode":420,"chunks":[{"hash":")" + c +
           R"(","size":7}]}],"subdirs":[]}}})"},
      {"odd",
       // Texts the fixed record cannot hold: an upper-case hash, a short
       // one, a time with trailing zeros, one far in the future, a number
       // turned text, an unknown status, chunks with a bad hash; names with
       // a backslash, a NUL, UTF-8 and upper case; a null folder.
       head + R"("dirs":{"":{"files":[{"name":"back\\slash\u0000nul","contentHash":")" + std::string(64, 'A') +
           R"(","size":-1,"mtime":"2024-01-02T03:04:05.100Z","mode":0,"status":"weird"},)" +
           R"({"name":"Ärger ÜBER.txt","contentHash":"abc","size":1,"mtime":"9999-12-31T23:59:59Z","mode":1},)" +
           R"({"name":"","contentHash":"","size":2,"mtime":"","mode":2,"status":"locked"},)" +
           R"({"name":"n","contentHash":")" + a + R"(","size":3,"mtime":1700000000,"mode":3,"status":"error",)" +
           R"("chunks":[{"hash":"xyz","size":3}]},)" + R"({"name":"z","contentHash":")" + a +
           R"(","size":4,"mtime":"2024-01-02T03:04:05+05:30","mode":4}],"subdirs":["gone"]},)" + R"("gone":null}})"},
  };
}

TEST(CompactManifest, GoldenDocumentsRoundTripByteForByte) {
  for (const auto& g : Goldens()) {
    SCOPED_TRACE(g.name);
    Manifest m = Decode(g.json);
    const std::string want = MarshalManifest(m);
    auto c = CompactManifest::From(m);
    EXPECT_EQ(MarshalManifest(*c), want);
    EXPECT_EQ(ManifestJSONSize(*c), want.size());
    EXPECT_EQ(c->ValidateStructure().message(), m.ValidateStructure().message());
    auto back = c->Expand();
    EXPECT_EQ(MarshalManifest(*back), want);
    EXPECT_EQ(back->Dirs, m.Dirs);
    EXPECT_EQ(back->Stats, m.Stats);
    // Every folder and every file expands alone to the same record.
    for (const auto& [key, dir] : m.Dirs) {
      auto d = c->ExpandDir(key);
      ASSERT_TRUE(d.has_value()) << key;
      EXPECT_EQ(*d, dir) << key;
      if (!dir) continue;
      for (const auto& f : dir->Files) {
        const std::string path = key.empty() ? f.Name : key + "/" + f.Name;
        auto want1 = m.FindFile(path);
        auto got1 = c->FindFile(path);
        EXPECT_EQ(got1.second, want1.second) << path;
        EXPECT_EQ(got1.first, want1.first) << path;
      }
    }
    EXPECT_FALSE(c->ExpandDir("no/such").has_value());
  }
  // The canonical documents are the engine's own bytes.
  EXPECT_EQ(MarshalManifest(*CompactManifest::From(Decode(Goldens()[0].json))->Expand()), Goldens()[0].json);
}

// A document read a piece at a time decodes as the whole text does, whatever
// the piece length (one byte, a few, the reader's whole buffer), handing on
// each folder record complete, in the order of the document, as it ends; a
// text cut short fails.
TEST(DecodeManifestByFolder, PiecesDecodeAsTheWholeText) {
  struct Doc {
    std::string name;
    std::string json;
    std::vector<std::string> keys;  // the folder records handed on, in order
  };
  std::vector<Doc> docs;
  const std::vector<std::vector<std::string>> goldenKeys = {{"", "docs"}, {"big"}, {""}};
  for (size_t g = 0; g < Goldens().size(); ++g) docs.push_back({Goldens()[g].name, Goldens()[g].json, goldenKeys[g]});
  docs.push_back({"document order",
                  R"({"version":2,"dirs":{"b":{"files":[]},"gone":null,"a":{"files":null,"subdirs":["x"]}}})",
                  {"b", "a"}});
  // Longer than the reader's buffer, so whole pieces of it end inside
  // records too.
  Manifest wide;
  std::vector<std::string> wideKeys = {""};  // the root's record lists the folders
  for (int d = 0; d < 40; ++d) {
    const std::string key = "folder" + std::to_string(100 + d);
    wideKeys.push_back(key);
    for (int f = 0; f < 50; ++f) {
      FileEntry e;
      e.Name = key + "/file" + std::to_string(f) + ".txt";
      e.ContentHash = H(static_cast<char>('a' + f % 6));
      e.Size = f;
      e.Mtime = "2024-01-02T03:04:05Z";
      e.Mode = 420;
      e.Status = "new";
      wide.AddFile(std::move(e));
    }
  }
  docs.push_back({"wide", MarshalManifest(wide), wideKeys});
  ASSERT_GT(docs.back().json.size(), 65536u * 3);

  for (const auto& doc : docs) {
    const Manifest whole = Decode(doc.json);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}}) {
      SCOPED_TRACE(doc.name + ", pieces of " + std::to_string(piece));
      auto decode = [&](std::string_view text, Manifest* into, std::vector<std::string>* keys) {
        size_t at = 0;
        const ManifestTextReader read = [&](char* buf, size_t cap) -> size_t {
          EXPECT_GT(cap, 0u);
          const size_t n = std::min({cap, piece, text.size() - at});
          std::memcpy(buf, text.data() + at, n);
          at += n;
          return n;
        };
        return DecodeManifestByFolder(read, into, [&](const std::string& key, Dir& dir) {
          keys->push_back(key);
          auto it = whole.Dirs.find(key);
          ASSERT_TRUE(it != whole.Dirs.end() && it->second.has_value()) << key;
          EXPECT_EQ(dir, *it->second) << key;
        });
      };
      Manifest got;
      std::vector<std::string> keys;
      auto st = decode(doc.json, &got, &keys);
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(keys, doc.keys);
      EXPECT_EQ(got.Dirs, whole.Dirs);
      EXPECT_EQ(got.Stats, whole.Stats);
      EXPECT_EQ(MarshalManifest(got), MarshalManifest(whole));

      Manifest cut;
      keys.clear();
      EXPECT_FALSE(decode(std::string_view(doc.json).substr(0, doc.json.size() - 1), &cut, &keys).ok());
    }
  }
}

// The reader of the written form gives what the general reader gives for
// every document the writer makes (names that need escapes, UTF-8, a null
// folder, counts and texts in every place, a text longer than a buffer),
// whatever the pieces it comes in; every other text, valid JSON or not, is
// left to the general reader.
TEST(DecodeWrittenManifest, WrittenDocumentsDecodeAsTheGeneralReaderOthersAreLeftToIt) {
  auto decodeWritten = [](std::string_view text, size_t piece, Manifest* into) {
    size_t at = 0;
    const ManifestTextReader read = [&](char* buf, size_t cap) -> size_t {
      const size_t n = std::min({cap, piece, text.size() - at});
      std::memcpy(buf, text.data() + at, n);
      at += n;
      return n;
    };
    std::vector<std::pair<std::string, std::vector<FileEntry>>> files;
    const bool ok = DecodeWrittenManifest(read, into, [&](const std::string& key, std::span<const FileEntry> f) {
      files.emplace_back(key, std::vector<FileEntry>(f.begin(), f.end()));
    });
    // The files go back into their folders' records, as the general reader
    // leaves them.
    for (auto& [key, f] : files) {
      auto it = into->Dirs.find(key);
      EXPECT_TRUE(it != into->Dirs.end() && it->second && it->second->Files.empty()) << key;
      if (it != into->Dirs.end() && it->second) it->second->Files = std::move(f);
    }
    return ok;
  };

  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& g : Goldens()) written.emplace_back(g.name, MarshalManifest(Decode(g.json)));
  Manifest odd;
  odd.SourceID = -5;
  odd.SourceName = "quote \" back \\ <&> tab\tnew\nline \xe2\x80\xa8 \x7f \xf0\x9f\x98\x80";
  odd.SourcePath = "/";
  odd.Timestamp = "2024-05-06T07:08:09Z";
  odd.DeviceID = "d";
  for (int i = 0; i < 3000; ++i) {
    FileEntry e;
    e.Name = "d" + std::to_string(i % 30) + "/\x01\"" + std::to_string(i) + "\xc3\xa9";
    e.ContentHash = H(static_cast<char>('a' + i % 6));
    e.Size = i == 0 ? INT64_MIN : i == 1 ? INT64_MAX : i;
    e.Mtime = "2024-01-02T03:04:05.5+01:00";
    e.Mode = i == 2 ? UINT32_MAX : 0644;
    if (i % 3 == 0) e.Status = "unchanged";
    if (i % 4 == 0) e.Chunks = {{H('c'), 1}, {H('d'), i}};
    odd.AddFile(std::move(e));
  }
  odd.AddEmptyDir("empty/below");
  odd.Stats.ScanErrors = 2;
  odd.Stats.NewFiles = -1;
  odd.Completeness = "incomplete";
  written.emplace_back("escapes, limits and a long text", MarshalManifest(odd));
  ASSERT_GT(written.back().second.size(), 65536u * 3);

  for (const auto& [name, json] : written) {
    const Manifest whole = Decode(json);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}}) {
      SCOPED_TRACE(name + ", pieces of " + std::to_string(piece));
      Manifest got;
      ASSERT_TRUE(decodeWritten(json, piece, &got));
      EXPECT_EQ(got.Dirs, whole.Dirs);
      EXPECT_EQ(got.Stats, whole.Stats);
      EXPECT_EQ(MarshalManifest(got), json);
    }
  }

  // Texts of other forms, each a change of a written document.
  const std::string doc = written[0].second;
  auto change = [&](std::string_view from, std::string_view to) {
    std::string t = doc;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  const std::vector<std::pair<std::string, std::string>> others = {
      {"white space", change("{\"version\"", "{ \"version\"")},
      {"fields swapped",
       change(R"("sourceName":"home","sourcePath":"/home/u")", R"("sourcePath":"/home/u","sourceName":"home")")},
      {"a key in other case", change("\"mode\":420", "\"Mode\":420")},
      {"an unknown field", change("\"mode\":420", "\"mode\":420,\"owner\":1")},
      {"status after chunks", Goldens()[1].json},
      {"folders out of order", change(R"("":{"files")", R"("zz":{"files")")},
      {"a folder twice", change(R"("docs":{"files")", R"("":{"files")")},
      {"an empty list", change(R"("subdirs":null)", R"("subdirs":[])")},
      {"chunks null", change("\"status\":\"new\"", "\"status\":\"new\",\"chunks\":null")},
      {"a leading zero", change("\"size\":5", "\"size\":05")},
      {"minus zero", change("\"size\":0", "\"size\":-0")},
      {"a fraction", change("\"size\":5", "\"size\":5.0")},
      {"an exponent", change("\"size\":5", "\"size\":5e0")},
      {"beyond int64", change("\"size\":5", "\"size\":9223372036854775808")},
      {"mode beyond uint32", change("\"mode\":420", "\"mode\":4294967296")},
      {"a time as a number", change("\"mtime\":\"2024-01-02T03:04:05Z\"", "\"mtime\":1700000000")},
      {"a surrogate pair", change("a.txt", "\\ud83d\\ude00.txt")},
      {"a lone surrogate", change("a.txt", "\\ud800.txt")},
      {"an unknown escape", change("a.txt", "\\x.txt")},
      {"a raw control character", change("a.txt", "a\x01.txt")},
      {"not UTF-8", change("a.txt", "a\xc3.txt")},
      {"an overlong form", change("a.txt", "a\xc0\xaf.txt")},
      {"an encoded surrogate", change("a.txt", "a\xed\xa0\x80.txt")},
      {"version 1", change("\"version\":2", "\"version\":1")},
      {"no version", change("\"version\":2,", "")},
      {"text after the end", doc + " "},
      {"cut short", doc.substr(0, doc.size() - 1)},
      {"empty", ""},
  };
  for (const auto& [name, text] : others) {
    SCOPED_TRACE(name);
    Manifest got;
    EXPECT_FALSE(decodeWritten(text, 65536, &got));
  }
}

// The builder's manifest equals the one its files would make when added to
// a manifest in the same order, whatever the order of folders: the files
// are added from the last folder to the first, one of a folder after
// another's, and a folder keeps the files its skeleton record holds first.
TEST(CompactManifest, BuilderMakesTheSameDocumentInAnyOrderOfFolders) {
  std::vector<Golden> docs = Goldens();
  Manifest wide;
  wide.SourceID = 1;
  for (const char* folder : {"x", "x/y", "z"}) {
    for (const char* name : {"c", "a", "b"}) {
      FileEntry f;
      f.Name = std::string(folder) + "/" + name;
      f.ContentHash = H(name[0]);
      f.Size = 1;
      f.Mtime = "2024-01-02T03:04:05Z";
      wide.AddFile(f);
    }
  }
  docs.push_back({"three folders of three", MarshalManifest(wide)});
  // Enough files for the builder's records to fill several of its blocks,
  // interleaved across three folders.
  Manifest many;
  many.SourceID = 1;
  for (int i = 0; i < 5000; ++i) {
    FileEntry f;
    char name[32];
    std::snprintf(name, sizeof name, "%s/n%04d", i % 3 == 0 ? "p" : i % 3 == 1 ? "q/r" : "s", i);
    f.Name = name;
    f.ContentHash = H(static_cast<char>('a' + i % 26));
    f.Size = i;
    f.Mtime = "2024-01-02T03:04:05Z";
    many.AddFile(f);
  }
  docs.push_back({"folders across record blocks", MarshalManifest(many)});
  for (const auto& g : docs) {
    SCOPED_TRACE(g.name);
    const Manifest m = Decode(g.json);
    const std::string want = MarshalManifest(m);
    Manifest skeleton = m;
    std::vector<std::pair<std::string, FileEntry>> added;
    bool keptOwn = false;
    for (auto& [key, dir] : skeleton.Dirs) {
      if (!dir || dir->Files.empty()) continue;
      // The first folder with files keeps its first file in the skeleton.
      const size_t from = keptOwn ? 0 : 1;
      keptOwn = true;
      for (size_t i = from; i < dir->Files.size(); ++i) added.emplace_back(key, dir->Files[i]);
      dir->Files.resize(from);
    }
    // Interleaved: the files of all folders in turn, the folders' order
    // reversed; each folder's files stay in their order.
    std::vector<std::pair<std::string, FileEntry>> order;
    std::stable_sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t round = 0; order.size() < added.size(); ++round) {
      std::string last = "\x01";
      size_t seen = 0;
      for (const auto& a : added) {
        seen = a.first == last ? seen + 1 : 0;
        last = a.first;
        if (seen == round) order.push_back(a);
      }
    }
    CompactManifest::Builder b;
    for (const auto& [key, f] : order) b.Add(key, f);
    EXPECT_EQ(b.size(), added.size());
    auto c = b.Finish(skeleton);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(MarshalManifest(*c), want);
    EXPECT_EQ(c->Expand()->Dirs, m.Dirs);
    // The builder is reusable once finished.
    EXPECT_EQ(MarshalManifest(*b.Finish(skeleton)), MarshalManifest(skeleton));
  }
}

// A record taken from another manifest with its mode, size and status
// replaced is what adding its expansion so changed gives, for every kind of
// record (plain ones copied as held, the others expanded); expanding
// records one after another into the same entry leaves nothing of the one
// before, and the record's own readers agree with its expansion.
TEST(CompactManifest, RecordsTakenFromAnotherManifestAndExpandedInPlace) {
  size_t plain = 0, other = 0;
  for (const auto& g : Goldens()) {
    SCOPED_TRACE(g.name);
    const auto c = CompactManifest::From(Decode(g.json));
    Manifest skeleton = *c->Expand();
    for (auto& [key, dir] : skeleton.Dirs) {
      if (dir) dir->Files.clear();
    }
    struct Change {
      uint32_t mode;
      int64_t size;
      const char* status;
    };
    for (const Change& ch : {Change{0640, 7, "unchanged"}, Change{0, -3, "new"}, Change{0755, 0, "weird"}}) {
      SCOPED_TRACE(ch.status);
      CompactManifest::Builder taken, expanded;
      for (size_t d = 0; d < c->DirCount(); ++d) {
        const auto [first, end] = c->DirFiles(d);
        const std::string key(c->DirKey(d));
        for (size_t i = first; i < end; ++i) {
          taken.AddFrom(key, *c, i, ch.mode, ch.size, ch.status);
          FileEntry f = c->ExpandFile(i);
          f.Mode = ch.mode;
          f.Size = ch.size;
          f.Status = ch.status;
          expanded.Add(key, f);
        }
      }
      EXPECT_EQ(MarshalManifest(*taken.Finish(skeleton)), MarshalManifest(*expanded.Finish(skeleton)));
    }
    FileEntry into;
    std::string hash;
    for (bool reversed : {false, true}) {
      for (size_t k = 0; k < c->FileCount(); ++k) {
        const size_t i = reversed ? c->FileCount() - 1 - k : k;
        const FileEntry want = c->ExpandFile(i);
        c->ExpandFileInto(i, into);
        EXPECT_EQ(into, want) << i;
        c->ContentHashInto(i, hash);
        EXPECT_EQ(hash, want.ContentHash) << i;
        EXPECT_TRUE(c->MtimeIs(i, want.Mtime)) << i;
        EXPECT_FALSE(c->MtimeIs(i, want.Mtime + "0")) << i;
        const bool isPlain = c->PlainRecord(i);
        // What a copy of a plain record relies on.
        if (isPlain) {
          EXPECT_TRUE(want.Chunks.empty()) << i;
          EXPECT_EQ(c->PackedContentHash(i).size(), 32u) << i;
        }
        (isPlain ? plain : other)++;
      }
    }
    Dir rec;
    for (size_t d = 0; d < c->DirCount(); ++d) {
      const std::optional<Dir> want = c->ExpandDirAt(d);
      EXPECT_EQ(c->ExpandDirInto(d, rec), want.has_value());
      if (want) EXPECT_EQ(rec, *want);
    }
  }
  // Both kinds were met.
  EXPECT_GT(plain, 0u);
  EXPECT_GT(other, 0u);
}

// The structure check of the compact form finds what the manifest's own
// finds, with its words.
TEST(CompactManifest, StructureCheckMatchesTheManifests) {
  Manifest base;
  base.SourceID = 1;
  for (const char* p : {"a/x", "a/y", "a/b/z", "w"}) {
    FileEntry f;
    f.Name = p;
    f.ContentHash = H('a');
    f.Size = 3;
    f.Mtime = "2024-01-02T03:04:05Z";
    f.Chunks = {{H('b'), 1}, {H('c'), 2}};
    base.AddFile(f);
  }
  ASSERT_TRUE(base.ValidateStructure().ok());
  std::vector<std::function<void(Manifest&)>> faults = {
      [](Manifest& m) { m.Dirs.at("a")->Files[0].Chunks[1].Size = -2; },
      [](Manifest& m) { m.Dirs.at("a")->Files[0].Chunks[1].Size = 5; },
      [](Manifest& m) {
        m.Dirs.at("a")->Files[0].Chunks = {{H('a'), 4}};
      },
      [](Manifest& m) {
        m.Dirs.at("a")->Files[0].Chunks[1].Size = 5;
        m.Dirs.at("a")->Files[0].Status = "error";
      },
      [](Manifest& m) { m.Dirs.at("a")->Files[1].Name = "x"; },
      [](Manifest& m) { m.Dirs.at("a")->Files[1].Name = ".."; },
      [](Manifest& m) { m.Dirs.at("a")->Files[1].Size = -1; },
      [](Manifest& m) { m.Dirs.at("a")->SubDirs.push_back("gone"); },
      [](Manifest& m) { m.Dirs["a/./c"] = Dir{}; },
      [](Manifest& m) { m.Dirs["n"] = std::nullopt; },
      [](Manifest& m) { m.Stats.FileCount = 9; },
      [](Manifest& m) { m.Stats.TotalSize = 1; },
  };
  for (size_t i = 0; i < faults.size(); ++i) {
    Manifest m = base;
    faults[i](m);
    const std::string want = m.ValidateStructure().message();
    // An entry that cannot be restored need not match its chunks.
    EXPECT_EQ(m.ValidateStructure().ok(), i == 3) << i;
    EXPECT_EQ(CompactManifest::From(m)->ValidateStructure().message(), want) << i;
  }
}

// A compact manifest is saved as the same file as the manifest it holds.
TEST(CompactManifest, SavedFileEqualsTheManifestsOwn) {
  base::testing::TempDir tmp{"compact-save"};
  for (size_t g = 0; g < 2; ++g) {
    Manifest m = Decode(Goldens()[g].json);
    m.Stats.FileCount = 0;
    m.Stats.TotalSize = 0;
    for (const auto& [key, dir] : m.Dirs) {
      for (const auto& f : dir->Files) {
        m.Stats.FileCount++;
        m.Stats.TotalSize += f.Size;
      }
    }
    auto c = std::const_pointer_cast<CompactManifest>(CompactManifest::From(m));
    const std::string metaA = tmp.path().string() + "/a" + std::to_string(g) + "/.tarnel-backup";
    const std::string metaB = tmp.path().string() + "/b" + std::to_string(g) + "/.tarnel-backup";
    auto pa = SaveManifestWithKey(metaA, m, {});
    auto pb = SaveManifestWithKey(metaB, *c, {});
    ASSERT_TRUE(pa.ok()) << pa.error().message();
    ASSERT_TRUE(pb.ok()) << pb.error().message();
    EXPECT_EQ(c->Header().FilePath, *pb);
    auto fa = readVerifiedManifestFile(*pa);
    auto fb = readVerifiedManifestFile(*pb);
    ASSERT_TRUE(fa.ok() && fb.ok());
    EXPECT_EQ(*fa, *fb);
  }
  // The structure check runs on the compact form too.
  Manifest bad = Decode(Goldens()[0].json);
  bad.Stats.FileCount = 7;
  auto c = std::const_pointer_cast<CompactManifest>(CompactManifest::From(bad));
  auto saved = SaveManifestWithKey(tmp.path().string() + "/c/.tarnel-backup", *c, {});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "manifest structure: stats fileCount 7 does not match 2 files in manifest");
}

// One folder's records packed straight into place are the manifest a
// builder makes of them, for folders of every kind of record (kept texts,
// chunk lists, one-chunk files), an empty one and one of many files.
TEST(CompactManifest, OneFolderPackedInPlaceIsWhatTheBuilderMakes) {
  std::vector<std::pair<std::string, std::vector<FileEntry>>> folders;
  for (size_t g = 0; g < 2; ++g) {
    for (const auto& [key, dir] : Decode(Goldens()[g].json).Dirs) folders.emplace_back(key, dir->Files);
  }
  const Manifest odd = Decode(Goldens()[2].json);
  folders.emplace_back("", odd.Dirs.at("")->Files);
  folders.emplace_back("empty", std::vector<FileEntry>{});
  std::vector<FileEntry> many;
  for (int i = 0; i < 3000; ++i) {
    FileEntry f;
    f.Name = "n" + std::to_string(i);
    f.ContentHash = H(static_cast<char>('a' + i % 6));
    f.Size = i;
    f.Mtime = "2024-01-02T03:04:05Z";
    f.Chunks = {{f.ContentHash, i}};
    many.push_back(f);
  }
  folders.emplace_back("x/many", many);
  for (const auto& [key, files] : folders) {
    SCOPED_TRACE(key);
    Manifest header;
    header.SourceID = 4;
    header.Stats.FileCount = static_cast<int64_t>(files.size());
    header.Dirs.emplace(key, Dir{});
    CompactManifest::Builder b;
    b.Add(key, std::span<const FileEntry>(files));
    const auto built = b.Finish(header);
    const auto packed = CompactManifest::OfFolder(header, key, files);
    EXPECT_EQ(MarshalManifest(*packed), MarshalManifest(*built));
    ASSERT_EQ(packed->FileCount(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(packed->PlainRecord(i), built->PlainRecord(i)) << i;
      EXPECT_EQ(packed->LowerName(i), built->LowerName(i)) << i;
    }
  }
}

// A large manifest's folders are written by several threads: the document
// is byte for byte what one thread writes, in pieces of at most 64 KiB,
// whatever the folders hold (a folder larger than any run, runs of small
// ones, folders without files, a null record, the odd golden's texts).
TEST(CompactManifest, LargeManifestIsWrittenAsOneThreadWritesIt) {
  auto add = [](Manifest& m, const std::string& path, int i) {
    FileEntry f;
    f.Name = path;
    f.ContentHash = H(static_cast<char>('a' + i % 6));
    f.Size = i;
    f.Mtime = "2024-01-02T03:04:05Z";
    f.Status = i % 5 == 0 ? "new" : "unchanged";
    if (i % 7 == 0) f.Chunks = {{f.ContentHash, i}};
    m.AddFile(f);
  };
  // The odd golden's texts, folders without files among others, a folder
  // larger than any run, folders of a run's size.
  Manifest mixed = Decode(Goldens()[2].json);
  mixed.AddEmptyDir("0-empty");
  mixed.Dirs["0-null"] = std::nullopt;
  for (int i = 0; i < 5000; ++i) add(mixed, "big/f" + std::to_string(i) + "<&>", i);
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 512; ++i) add(mixed, "exact/d" + std::to_string(d) + "/" + std::to_string(i), i);
    mixed.AddEmptyDir("exact/d" + std::to_string(d) + "x");
  }
  for (int d = 0; d < 1200; ++d) {
    for (int i = 0; i < d % 40; ++i) add(mixed, "small/d" + std::to_string(d) + "/" + std::to_string(i), d + i);
    if (d % 9 == 0) mixed.AddEmptyDir("small/d" + std::to_string(d) + "/empty");
  }
  mixed.Dirs["zz-null"] = std::nullopt;
  // A root without files: the table begins with folders that have none.
  Manifest bare;
  bare.SourceID = 2;
  bare.AddEmptyDir("a-empty");
  bare.Dirs["b-null"] = std::nullopt;
  for (int i = 0; i < 20000; ++i) add(bare, "c/" + std::to_string(i), i);
  for (const Manifest* m : {&mixed, &bare}) {
    const std::string want = MarshalManifest(*m);
    auto c = CompactManifest::From(*m);
    ASSERT_GT(c->FileCount(), 16384u) << "few enough files to be written by one thread";
    std::string got;
    size_t pieces = 0;
    WriteManifestJSON(*c, [&](std::string_view piece) {
      EXPECT_LE(piece.size(), 65536u);
      got.append(piece);
      ++pieces;
    });
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(got, want);
  }
}

// A manifest file read straight into the compact form gives what the full
// reader gives, for every stored form: plain and sealed zstd frames, plain
// JSON, a version 1 document, a folder key written twice; a damaged file
// fails with the full reader's error.
TEST(CompactManifest, LoadsEveryStoredFormAsTheFullReaderDoes) {
  base::testing::TempDir tmp{"compact-load"};
  const std::string meta = tmp.path().string() + "/.tarnel-backup";
  base::Bytes key(32, 9);
  std::vector<std::pair<std::string, std::string>> files;  // what, path
  for (size_t g = 0; g < 2; ++g) {
    for (bool sealed : {false, true}) {
      Manifest m = Decode(Goldens()[g].json);
      m.Stats = ManifestStats{};
      for (const auto& [k, dir] : m.Dirs) {
        for (const auto& f : dir->Files) {
          m.Stats.FileCount++;
          m.Stats.TotalSize += f.Size;
        }
      }
      m.Timestamp = "2024-05-06T07:08:0" + std::to_string(g * 2 + (sealed ? 1 : 0)) + "Z";
      auto path = SaveManifestWithKey(meta, m, sealed ? base::ByteView(key) : base::ByteView());
      ASSERT_TRUE(path.ok()) << path.error().message();
      files.emplace_back(std::string(Goldens()[g].name) + (sealed ? " sealed" : ""), *path);
    }
  }
  // Enveloped plain JSON, as older writers left it.
  auto raw = [&](const std::string& name, const std::string& json) {
    const std::string path = tmp.path().string() + "/" + name;
    const auto digest = base::Sha256(base::AsBytes(json));
    std::ofstream out(path, std::ios::binary);
    out << "QZR1" << std::string(reinterpret_cast<const char*>(digest.data()), digest.size()) << json;
    files.emplace_back(name, path);
  };
  raw("plain json", Goldens()[0].json);
  // Valid, but not in the written form (an empty list): the general reader's.
  std::string otherForm = Goldens()[0].json;
  otherForm.replace(otherForm.find(R"("subdirs":null)"), 14, R"("subdirs":[])");
  raw("other form", otherForm);
  raw("version 1",
      R"({"sourceId":1,"sourcePath":"/s","timestamp":"2024-01-01T00:00:00Z","deviceId":"d","files":[{"path":"a\b.txt","contentHash":")" +
          H('a') + R"(","size":1,"mtime":"2024-01-01T00:00:00Z"}],"emptyDirs":[{"relPath":"e\f"}]})");
  raw("a key twice",
      R"({"version":2,"sourceId":1,"sourcePath":"/s","timestamp":"2024-01-01T00:00:00Z","deviceId":"d","dirs":{"":{"files":[{"name":"x","contentHash":")" +
          H('a') +
          R"(","size":1,"mtime":"2024-01-01T00:00:00Z","mode":0}]},"":{"files":null}},"stats":{"fileCount":0}})");
  raw("damaged", Goldens()[0].json.substr(0, 200));
  // The forms read a piece at a time; the others take the whole decode.
  const std::set<std::string> wholeDecode = {"version 1", "a key twice", "damaged", "bad stats"};
  raw("bad stats",
      R"({"version":2,"sourceId":1,"sourcePath":"/s","timestamp":"t","deviceId":"d","dirs":{},"stats":{"fileCount":3}})");
  SetManifestDecryptHook([key](base::ByteView rec) { return crypto::DecryptManifest(rec, key); });
  for (const auto& [what, path] : files) {
    SCOPED_TRACE(what);
    auto full = LoadManifest(path);
    const uint64_t piecewise = CompactLoadsReadPiecewise();
    auto c = LoadCompactManifest(path);
    EXPECT_EQ(CompactLoadsReadPiecewise() - piecewise, wholeDecode.count(what) ? 0u : 1u);
    ASSERT_EQ(c.ok(), full.ok()) << (full.ok() ? c.error().message() : full.error().message());
    if (!full.ok()) {
      EXPECT_EQ(c.error().message(), full.error().message());
      continue;
    }
    EXPECT_EQ(MarshalManifest(**c), MarshalManifest(**full));
    EXPECT_EQ((*c)->Header().FilePath, path);
  }
  SetManifestDecryptHook({});
  EXPECT_EQ(files.size(), 10u);
}

TEST(CompactManifest, EncryptedManifestRoundTripsThroughTheFile) {
  base::testing::TempDir tmp{"compact-manifest"};
  const std::string meta = tmp.path().string() + "/.tarnel-backup";
  base::Bytes key(32, 7);
  Manifest m = Decode(Goldens()[1].json);
  m.Stats.FileCount = 3;
  m.Stats.TotalSize = 47;
  auto path = SaveManifestWithKey(meta, m, key);
  ASSERT_TRUE(path.ok()) << path.error().message();
  SetManifestDecryptHook([key](base::ByteView rec) { return crypto::DecryptManifest(rec, key); });
  auto loaded = LoadManifest(*path);
  SetManifestDecryptHook({});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(MarshalManifest(*CompactManifest::From(**loaded)->Expand()), MarshalManifest(**loaded));
}

// Times in the engine's own form are held as numbers (no kept text); every
// other form is kept as written. Either way the text comes back unchanged.
TEST(CompactManifest, TimesPackOnlyInTheirCanonicalForm) {
  auto one = [](const std::string& mtime) {
    Manifest m;
    FileEntry f;
    f.Name = "f";
    f.Mtime = mtime;
    m.AddFile(f);
    return CompactManifest::From(m);
  };
  const int64_t plain = one("")->Bytes();
  struct Case {
    std::string text;
    bool packed;
  } cases[] = {
      {"2024-01-02T03:04:05Z", true},
      {"2024-02-29T23:59:59.123456789Z", true},
      {"1969-12-31T23:59:59.5Z", true},
      {"1700-03-01T00:00:00-03:30", true},
      {"2260-12-31T23:59:59+14:00", true},
      {"2024-01-02T03:04:05.100Z", false},   // trailing zero
      {"2024-01-02T03:04:05+00:00", false},  // offset zero not written "Z"
      {"2023-02-29T00:00:00Z", false},       // no such day
      {"2024-01-02T24:00:00Z", false},
      {"2024-01-02 03:04:05Z", false},
      {"1600-01-01T00:00:00Z", false},  // beyond 64-bit nanoseconds
      {"2024-01-02T03:04:05.1234567890Z", false},
      {"yesterday", false},
  };
  EXPECT_EQ(one("")->MtimeMicro(0), 0);
  for (const auto& k : cases) {
    auto c = one(k.text);
    EXPECT_EQ(c->ExpandFile(0).Mtime, k.text);
    EXPECT_EQ(c->Bytes() == plain, k.packed) << k.text;
    EXPECT_EQ(c->MtimeMicro(0), c->ExpandFile(0).MtimeMicro()) << k.text;
  }
}

// Only 64 lower-case hex digits are held as 32 bytes; every other text is
// kept as written, and the packed bytes are those digits.
TEST(CompactManifest, HashesPackOnlyAsLowerCaseHex) {
  const std::string digits = "0123456789abcdef";
  std::string all;
  for (int i = 0; i < 4; ++i) all += digits;
  struct Case {
    std::string text;
    bool packed;
  } cases[] = {
      {all, true},
      {H('f'), true},
      {std::string(64, '0'), true},
      {std::string(63, 'a') + 'A', false},
      {std::string(63, 'a') + 'g', false},
      {std::string(63, 'a') + '/', false},  // just below '0'
      {std::string(63, 'a') + ':', false},  // just above '9'
      {std::string(63, 'a') + '`', false},  // just below 'a'
      {std::string(63, 'a') + '\xe1', false},
      {std::string(63, 'a') + '\0', false},
      {H('a').substr(0, 63), false},
      {H('a') + "a", false},
      {"", false},
  };
  for (const auto& k : cases) {
    Manifest m;
    FileEntry f;
    f.Name = "f";
    f.ContentHash = k.text;
    // A one-chunk file whose chunk carries the same text.
    f.Chunks = {{k.text, 0}};
    m.AddFile(f);
    auto c = CompactManifest::From(m);
    EXPECT_EQ(c->ContentHash(0), k.text);
    EXPECT_EQ(c->ExpandFile(0).Chunks, f.Chunks);
    const std::string_view packed = c->PackedContentHash(0);
    EXPECT_EQ(!packed.empty(), k.packed) << k.text;
    if (!packed.empty()) {
      EXPECT_EQ(base::HexEncode(base::ByteView(reinterpret_cast<const uint8_t*>(packed.data()), packed.size())),
                k.text);
    }
  }
}

TEST(CompactManifest, NameSearchFindsEachEntryOnceAndNeverAcrossNames) {
  Manifest m;
  for (const char* n : {"ab", "cd", "Report.PDF", "", "report-2", "xreportx", "bc"}) {
    FileEntry f;
    f.Name = std::string("d/") + n;
    m.AddFile(f);
  }
  auto c = CompactManifest::From(m);
  ASSERT_EQ(c->DirKey(1), "d");
  auto names = [&](std::string_view q) {
    std::vector<std::string> out;
    c->ForEachNameMatch(1, q, [&](size_t i) {
      out.emplace_back(c->FileName(i));
      return true;
    });
    return out;
  };
  // "bc" spans "ab"+"cd" in the arena: only the real "bc" matches.
  EXPECT_EQ(names("bc"), (std::vector<std::string>{"bc"}));
  EXPECT_EQ(names("report"), (std::vector<std::string>{"Report.PDF", "report-2", "xreportx"}));
  EXPECT_EQ(names("r"), (std::vector<std::string>{"Report.PDF", "report-2", "xreportx"}));
  EXPECT_TRUE(names("zz").empty());
  // Hits in neighbouring names, and hits that skip names between them.
  EXPECT_EQ(names("t"), (std::vector<std::string>{"Report.PDF", "report-2", "xreportx"}));
  EXPECT_EQ(names("d"), (std::vector<std::string>{"cd", "Report.PDF"}));
  EXPECT_EQ(names("b"), (std::vector<std::string>{"ab", "bc"}));
  // Stopping early.
  size_t seen = 0;
  EXPECT_FALSE(c->ForEachNameMatch(1, "report", [&](size_t) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2u);
}

TEST(CompactManifest, TolerantLookUpAndSize) {
  Manifest m;
  FileEntry f;
  f.Name = ".config/Settings.ini";
  f.ContentHash = H('d');
  f.Mtime = "2024-01-02T03:04:05Z";
  m.AddFile(f);
  auto c = CompactManifest::From(m);
  for (std::string_view p : {".config/Settings.ini", "config/Settings.ini", ".CONFIG/settings.INI"}) {
    auto want = m.FindFileTolerant(p);
    auto got = c->FindFileTolerant(p);
    EXPECT_TRUE(got.second) << p;
    EXPECT_EQ(got.first, want.first) << p;
  }
  EXPECT_FALSE(c->FindFile("config/Settings.ini").second);
  EXPECT_FALSE(c->FindFileTolerant("other").second);
  // The size counts at least the records and the names.
  EXPECT_GE(c->Bytes(), static_cast<int64_t>(CompactManifest::kEntryBytes + f.Name.size()));
}

}  // namespace
}  // namespace ombrel::simple
