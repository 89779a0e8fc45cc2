// File entries, contents and change lists, over manifests placed in the
// reader's manifest cache and blob files written beside them.
#include <gtest/gtest.h>

#include "ombrel-core/crypto/records.h"
#include "ombrel-core/simple/layout.h"
#include "pkg/infra/services/manifest/testing/manifest_read_fixture.h"

namespace tarnel::services {
namespace {

using testing::ManifestEnv;
using testing::WriteBytes;

// The default for chunks lets the tables below leave it out for files stored as one blob.
struct file {
  std::string path;
  std::string hash;
  int64_t size = 0;
  std::vector<ombrel::simple::ChunkRef> chunks = {};
};

// Entries are added in the order given, which matters for tests that record one path twice. The
// header values are the same for every manifest; put passes it through AtTime before caching.
ManifestPtr manifestWith(const std::vector<file>& files) {
  auto m = ombrel::simple::NewManifest(1, "dev1/1", "docs", "/src", "dev1");
  for (const auto& f : files) {
    ombrel::simple::FileEntry e;
    e.Name = f.path;
    e.ContentHash = f.hash;
    e.Size = f.size;
    e.Chunks = f.chunks;
    m->AddFile(e);
  }
  return m;
}

// A source with a single repository. Manifests go straight into the cache under the key the
// service looks up, so a test needs blob files only when it reads content.
struct ContentEnv : ManifestEnv {
  ContentEnv() {
    repo = Repo("repo");
    id = AddSource({repo});
  }
  void put(int64_t time, ManifestPtr m, bool record = true) {
    // The change methods find earlier snapshots through these records; a cached manifest alone
    // would not be seen as a previous one.
    if (record) Record(id, time, repo);
    svc->manifestCache.Put(id, time, repo, AtTime(m, time));
  }
  // Stores content as a plain blob of the repository; gives its hash.
  std::string blob(const std::string& content, const std::string& into = "") {
    // The name is the hash of the plain content and the file holds that content as it is, neither
    // encrypted nor compressed.
    std::string h = base::Sha256Hex(content);
    WriteBytes(ombrel::simple::BlobPath(into.empty() ? repo : into, h), content);
    return h;
  }
  // Folds success and failure into one text, so a table row can expect either.
  std::string read(int64_t time, const std::string& path, const std::string& at = "") {
    auto r = svc->ReadFileContent(ctx, id, at.empty() ? repo : at, time, path);
    return r.ok() ? "ok:" + std::string(r->begin(), r->end()) : "error: " + r.error().message();
  }
  std::string repo;
  int64_t id = 0;
};

TEST(ReadFileContent, DeclaredSizesHashesAndChunks) {
  ContentEnv e;
  std::string hello = e.blob("hello");
  std::string c1 = e.blob("abc"), c2 = e.blob("defg");
  const std::string whole = base::Sha256Hex(std::string("abcdefg"));
  // Well formed, so it passes the hash check and fails only when the blob file is opened.
  const std::string absent = std::string(64, 'e');
  // Most entries break one rule each. For example, short.txt declares 4 bytes for a blob of 5, and
  // chunk-overflow.bin declares 5 for chunks of 3 and 4. The two malformed keys must be refused by
  // the hash check before a path is built from them.
  e.put(10, manifestWith({
                {"empty.txt", "", 0},
                {"docs/Hello.txt", hello, 5},
                {"short.txt", hello, 4},
                {"locked.txt", "", 10},
                {"negative.txt", hello, -1},
                {"gib.bin", absent, int64_t{1} << 30},
                {"overgib.bin", absent, (int64_t{1} << 30) + 1},
                {"chunked.bin", whole, 7, {{c1, 3}, {c2, 4}}},
                {"chunk-overflow.bin", whole, 5, {{c1, 3}, {c2, 4}}},
                {"chunk-wrong-hash.bin", std::string(64, 'a'), 7, {{c1, 3}, {c2, 4}}},
                {"chunk-bad-key.bin", "", 3, {{"../../etc/passwd", 3}}},
                {"bad-key.bin", "../x", 3},
            }));
  struct Case {
    std::string path, want;
  } cases[] = {
      {"empty.txt", "ok:"},
      {"docs/Hello.txt", "ok:hello"},
      {"/DOCS/hello.TXT", "ok:hello"},  // letter case and slashes tolerated
      {"short.txt", "error: size mismatch for short.txt: expected 4, got 5"},
      {"locked.txt", "error: file locked.txt has no stored content"},
      {"negative.txt", "error: file negative.txt declares invalid size -1"},
      // Exactly 1 GiB is allowed: the read reaches the (missing) blob.
      {"gib.bin", "error: read blob eeeeeeee: "},
      {"overgib.bin", "error: file overgib.bin declares size 1073741825 exceeding the preview limit"},
      {"chunked.bin", "ok:abcdefg"},
      {"chunk-overflow.bin", "error: size mismatch for chunk-overflow.bin: expected 5, got 7"},
      {"chunk-wrong-hash.bin", "error: hash mismatch for chunk-wrong-hash.bin"},
      {"chunk-bad-key.bin", "error: invalid blob hash length 16"},
      {"bad-key.bin", "error: file bad-key.bin: invalid blob hash length 4"},
      {"nope.txt", "error: file nope.txt not found in manifest (source=" + std::to_string(e.id) + " snap=10)"},
  };
  for (const auto& k : cases) {
    // Only the beginning is compared, because a failed file read ends in system error text that
    // varies.
    std::string got = e.read(10, k.path);
    EXPECT_EQ(got.substr(0, k.want.size()), k.want) << k.path << " -> " << got;
  }
  EXPECT_EQ(e.read(99, "x"), "error: no manifest found for source=" + std::to_string(e.id) + " snap=99");

  // Backslashes and letter case are tolerated in the lookup, but the answer keeps the caller's
  // letters with forward slashes.
  auto entry = e.svc->GetFileEntry(e.ctx, e.id, e.repo, 10, "DOCS\\HELLO.TXT");
  ASSERT_TRUE(entry.ok()) << entry.error().message();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->FilePath, "DOCS/HELLO.TXT");
  EXPECT_EQ((*entry)->FileName, "HELLO.TXT");
  EXPECT_EQ((*entry)->ContentHash, hello);
  EXPECT_EQ((*entry)->Size, 5);
  EXPECT_EQ((*entry)->FirstSeen, 10);
  EXPECT_EQ((*entry)->RepoPath, e.repo);
  // An unknown file is an empty success here, where ReadFileContent reports an error.
  auto none = e.svc->GetFileEntry(e.ctx, e.id, e.repo, 10, "missing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// The source has a cloud repository and an encrypted local one. Its three files cover a blob held
// locally, one held only in the cloud and one held by neither.
TEST(ReadFileContent, RemoteBlobsComeFromALocalRepositoryWithItsKey) {
  ManifestEnv e;
  repository::CloudBackend b;
  b.Type = "s3";
  b.Name = "bk";
  b.Config.Type = "s3";
  b.Config.Name = "bk";
  ASSERT_TRUE(e.clouds->Create(e.ctx, &b).ok());
  const std::string cloud = "cloud://" + std::to_string(b.ID);
  std::string local = e.Repo("local", /*encrypted=*/true);
  int64_t id = e.AddSource({cloud, local});
  auto key = e.keys->LoadKey(e.ctx, local);
  ASSERT_TRUE(key.ok());
  const std::string content = "sealed in the local repository";
  const std::string hash = base::Sha256Hex(content);
  auto sealed = ombrel::crypto::Encryptor(key->view(), 0).Encrypt(base::AsBytes(content));
  ASSERT_TRUE(sealed.ok());
  // The record is sealed with the local repository's key but filed under the hash of its plain
  // content.
  WriteBytes(ombrel::simple::BlobPath(local, hash), base::AsString(*sealed));
  const std::string remoteOnly = "only in the cloud";
  const std::string remoteHash = base::Sha256Hex(remoteOnly);
  e.factory->BackendFor("bk", "")->SetObject(ombrel::simple::BlobKey(remoteHash), remoteOnly);
  const std::string missing = std::string(64, 'd');
  // The manifest is cached under the cloud path, so each read starts from a remote repository and
  // has to find the local copy by itself.
  e.svc->manifestCache.Put(
      id, 10, cloud,
      ManifestEnv::AtTime(manifestWith({{"a.txt", hash, static_cast<int64_t>(content.size())},
                                        {"b.txt", remoteHash, static_cast<int64_t>(remoteOnly.size())},
                                        {"c.txt", missing, 1}}),
                          10));
  // Succeeds only if the local copy is found and opened with the local repository's key, because
  // this blob was never put in the cloud.
  auto a = e.svc->ReadFileContent(e.ctx, id, cloud, 10, "a.txt");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(base::AsString(*a), content);
  auto bb = e.svc->ReadFileContent(e.ctx, id, cloud, 10, "b.txt");
  ASSERT_TRUE(bb.ok()) << bb.error().message();
  EXPECT_EQ(base::AsString(*bb), remoteOnly);
  // With no local copy the cloud is asked last, so its error is the one reported, with the hash
  // cut to eight characters.
  auto c = e.svc->ReadFileContent(e.ctx, id, cloud, 10, "c.txt");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("read cloud blob dddddddd: ", 0), 0u) << c.error().message();

  // Without its key a stored record is an error, never its bytes.
  ASSERT_TRUE(e.keys->DeleteKey(e.ctx, local).ok());
  auto locked = e.svc->ReadFileContent(e.ctx, id, cloud, 10, "a.txt");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(),
            "encrypted data " + hash + " requires encryption key but none available for repo " + local);
}

// Only manifests are compared, so the hashes are plain 64-digit texts with no blobs behind them.
TEST(ChangesFromManifest, ChangeTypesAgainstThePreviousSnapshot) {
  ContentEnv e;
  const std::string h1(64, '1'), h2(64, '2'), h3(64, '3'), h4(64, '4'), h5(64, '5');
  e.put(10, manifestWith(
                {{"same.txt", h1, 5}, {"dir/modified.txt", h1, 3}, {"deleted.txt", h2, 7}, {"sizeonly.txt", h3, 4}}));
  e.Record(e.id, 15, e.repo);  // a snapshot whose manifest is gone: passed over
  // The file sizeonly.txt goes from 4 to 99 bytes under the same hash and must not appear as a
  // change.
  e.put(20, manifestWith(
                {{"same.txt", h1, 5}, {"dir/modified.txt", h4, 10}, {"new.txt", h5, 6}, {"sizeonly.txt", h3, 99}}));
  auto page = e.svc->ListChangesFromManifest(e.ctx, e.id, e.repo, 20, "", 0, 0);
  ASSERT_TRUE(page.ok()) << page.error().message();
  // Sorted by path. The modified file grew from 3 to 10 bytes, hence 7; the deleted one shows its
  // old size and its negative.
  std::vector<snapshot::ChangedFile> want = {
      {"deleted.txt", "deleted.txt", "deleted", 7, h2, h2, -7},
      {"dir/modified.txt", "modified.txt", "modified", 10, h4, h1, 7},
      {"new.txt", "new.txt", "new", 6, h5, "", 0},
  };
  EXPECT_EQ(page->Items, want);
  EXPECT_EQ(page->Total, 3);
  EXPECT_FALSE(page->HasMore);
  auto counts = e.svc->CountChangesFromManifest(e.ctx, e.id, e.repo, 20);
  ASSERT_TRUE(counts.ok());
  // In order: new, modified, deleted and bytes. The 16 is 10 for the modified file plus 6 for the
  // new one.
  EXPECT_EQ(*counts, (snapshot::ChangeCounts{1, 1, 1, 16}));

  // The first snapshot: every file new, with no size delta and no deletions.
  auto first = e.svc->ListChangesFromManifest(e.ctx, e.id, e.repo, 10, "", 0, 0);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->Total, 4);
  for (const auto& c : first->Items) {
    EXPECT_EQ(c.ChangeType, "new");
    EXPECT_EQ(c.SizeDelta, 0);
  }
  // With nothing earlier all four files are new: 5 + 3 + 7 + 4 = 19 bytes.
  EXPECT_EQ(*e.svc->CountChangesFromManifest(e.ctx, e.id, e.repo, 10), (snapshot::ChangeCounts{4, 0, 0, 19}));
  // A snapshot without a manifest is skipped as a previous one, but asking for its own changes is
  // an error.
  auto missing = e.svc->ListChangesFromManifest(e.ctx, e.id, e.repo, 15, "", 0, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "manifest not found for source=" + std::to_string(e.id) + " snap=15");
}

// Whole folders that appear or go, a path recorded twice (its first record
// counts) and hashes in forms the compact record keeps as text.
TEST(ChangesFromManifest, FoldersDuplicatesAndOddHashes) {
  ContentEnv e;
  const std::string h1(64, '1'), h2(64, '2'), upper(64, 'A');
  e.put(10, manifestWith({{"old/a.txt", h1, 1},
                          {"old/b.txt", h1, 2},
                          {"keep/dup.txt", h1, 3},
                          {"keep/odd.txt", "short", 4},
                          {"keep/up.txt", upper, 5}}));
  // The first keep/dup.txt record equals the old one, so the file is unchanged and its second
  // record, with another hash and 30 bytes, is ignored. The text "short" equals itself and is
  // unchanged too.
  e.put(20, manifestWith({{"keep/dup.txt", h1, 3},
                          {"keep/dup.txt", h2, 30},
                          {"keep/odd.txt", "short", 4},
                          {"keep/up.txt", h1, 6},
                          {"fresh/c.txt", h2, 7}}));
  auto page = e.svc->ListChangesFromManifest(e.ctx, e.id, e.repo, 20, "", 0, 0);
  ASSERT_TRUE(page.ok()) << page.error().message();
  std::vector<std::string> got;
  for (const auto& c : page->Items) got.push_back(c.ChangeType + " " + c.FilePath + " " + std::to_string(c.Size));
  EXPECT_EQ(got, (std::vector<std::string>{"new fresh/c.txt 7", "modified keep/up.txt 6", "deleted old/a.txt 1",
                                           "deleted old/b.txt 2"}));
  // The previous hash comes back as recorded, with its upper case letters.
  EXPECT_EQ(page->Items[1].PreviousHash, upper);
  auto counts = e.svc->CountChangesFromManifest(e.ctx, e.id, e.repo, 20);
  ASSERT_TRUE(counts.ok());
  // The bytes are 7 for fresh/c.txt and 6 for keep/up.txt; the ignored duplicate adds nothing.
  EXPECT_EQ(*counts, (snapshot::ChangeCounts{1, 1, 2, 13}));
}

// The two snapshots share no names, giving three new and five deleted files. Sorted, added0 to
// added2 come before gone0 to gone4.
TEST(ChangesFromManifest, FilterAndPaging) {
  ContentEnv e;
  std::vector<file> before, after;
  for (int i = 0; i < 5; ++i) before.push_back({"gone" + std::to_string(i), std::string(64, 'a'), 1});
  for (int i = 0; i < 3; ++i) after.push_back({"added" + std::to_string(i), std::string(64, 'b'), 1});
  e.put(10, manifestWith(before));
  e.put(20, manifestWith(after));
  struct Case {
    std::string type;
    int64_t limit, offset;
    std::vector<std::string> want;
    int64_t total;
    bool more;
  } cases[] = {
      {"deleted", 2, 4, {"gone4"}, 5, false},
      {"deleted", 2, 0, {"gone0", "gone1"}, 5, true},
      {"new", 0, 0, {"added0", "added1", "added2"}, 3, false},
      {"modified", 0, 0, {}, 0, false},
      {"", 3, 2, {"added2", "gone0", "gone1"}, 8, true},
      {"", 10, 50, {}, 8, false},
  };
  // Offset 2 with limit 3 and no filter takes positions 2 to 4 of 8, so more remain. With the
  // "deleted" filter the total is 5, and offset 4 reaches its last item. Offset 50 is cut back to
  // 8 and gives an empty page that still reports the total.
  for (const auto& k : cases) {
    auto p = e.svc->ListChangesFromManifest(e.ctx, e.id, e.repo, 20, k.type, k.limit, k.offset);
    ASSERT_TRUE(p.ok());
    std::vector<std::string> got;
    for (const auto& c : p->Items) got.push_back(c.FilePath);
    EXPECT_EQ(got, k.want) << k.type << " " << k.limit << " " << k.offset;
    EXPECT_EQ(p->Total, k.total);
    EXPECT_EQ(p->HasMore, k.more);
  }
}

}  // namespace
}  // namespace tarnel::services
