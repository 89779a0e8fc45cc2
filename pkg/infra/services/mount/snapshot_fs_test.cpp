#include "pkg/infra/services/mount/snapshot_fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/crypto/records.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/sha256.h"

namespace tarnel::services {
namespace {

using platform::ErrFSEOF;
using platform::ErrFSInvalid;
using platform::ErrFSNotExist;
using platform::ErrFSPermission;

// Blobs kept in memory as stored bytes, counting every fetch per hash; a
// hash can be made to fail its next fetches.
struct BlobSource {
  // The key is the SHA-256 of the content, so what is stored here passes the hash check made on
  // reading. Equal contents share one entry and therefore one fetch count.
  std::string put(std::string_view content) {
    std::string h = base::Sha256Hex(content);
    std::lock_guard lk(mu);
    stored[h] = base::ToBytes(content);
    return h;
  }
  // Stores bytes under a hash without computing it. Tests use this to place altered or encrypted
  // bytes under the hash of the plain content.
  void putStored(const std::string& hash, base::Bytes data) {
    std::lock_guard lk(mu);
    stored[hash] = std::move(data);
  }
  // Sets the number of failures still to come, replacing an earlier number instead of adding to
  // it.
  void failNext(const std::string& hash, int times) {
    std::lock_guard lk(mu);
    failing[hash] = times;
  }
  int fetches(const std::string& hash) {
    std::lock_guard lk(mu);
    return counts[hash];
  }
  int total() {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& [h, c] : counts) n += c;
    return n;
  }
  // The returned function keeps a pointer to this object, so the BlobSource has to outlive every
  // loader that was given it.
  MountBlobReader reader() {
    return [this](const base::Context&, const std::string& repo, const std::string& hash) -> base::Result<base::Bytes> {
      std::lock_guard lk(mu);
      // Counted before the failure and the lookup, so a fetch that fails or finds nothing shows up
      // in the totals too.
      ++counts[hash];
      repos.insert(repo);
      if (auto f = failing.find(hash); f != failing.end() && f->second > 0) {
        --f->second;
        return base::Error("blob store offline");
      }
      auto it = stored.find(hash);
      if (it == stored.end()) return base::Errorf("blob %s not found", hash);
      return it->second;
    };
  }

  std::mutex mu;
  std::map<std::string, base::Bytes> stored;
  std::map<std::string, int> failing;
  std::map<std::string, int> counts;
  std::set<std::string> repos;
};

// Listings by folder path as the loader is asked for them, recording every
// request in order; a folder can be made to fail its next requests.
class FakeDirLoader : public webdavDirLoader {
 public:
  FakeDirLoader() : webdavDirLoader(nullptr, 1, 1, "", nullptr) {}
  base::Result<std::vector<webdavFileInfo>> ListDirectory(const base::Context&, const std::string& dir) override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so a request that fails is in the list as well. A retry
    // is therefore visible as the same folder twice.
    asked.push_back(dir);
    if (auto f = failing.find(dir); f != failing.end() && f->second > 0) {
      --f->second;
      return base::Error("listing unavailable");
    }
    auto it = dirs.find(dir);
    // A folder nobody filled in lists as empty, not as an error. Errors come from the failing map
    // alone, so a test can tell a missing entry from a listing that broke.
    if (it == dirs.end()) return std::vector<webdavFileInfo>{};
    return it->second;
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu);
    return asked;
  }

  std::mutex mu;
  // Keys are the paths after the mount's scope is put in front: with scope "scope", folder a is
  // found under "scope/a". The top folder of an unscoped mount is the empty key.
  std::map<std::string, std::vector<webdavFileInfo>> dirs;
  std::map<std::string, int> failing;
  std::vector<std::string> asked;
};

webdavFileInfo dirEntry(std::string name) {
  webdavFileInfo e;
  e.Name = std::move(name);
  e.IsDir = true;
  return e;
}

struct SnapshotFSTest : ::testing::Test {
  SnapshotFSTest() { rebuild(""); }

  // Starts a mount with nothing cached and an empty request record. The blobs and their fetch
  // counts stay, so a test that rebuilds has to compare counts as differences or use hashes of its
  // own.
  void rebuild(std::string scope) {
    dirs = std::make_shared<FakeDirLoader>();
    // No encryptor and no key store are given, so this loader can serve plain blobs only. The path
    // "/repo" comes back in the error text for an encrypted one.
    files = std::make_shared<webdavFileLoader>(blobs.reader(), nullptr, nullptr, nullptr, 1, 1, nullptr, "/repo");
    fs = NewLazySnapshotFS(files, dirs, std::move(scope));
  }

  // A file stored as one blob.
  webdavFileInfo blobFile(std::string name, std::string_view content) {
    webdavFileInfo e;
    e.Name = std::move(name);
    e.Size = static_cast<int64_t>(content.size());
    e.ContentHash = blobs.put(content);
    e.ModTime = base::Time::FromUnix(1700000000);
    return e;
  }
  // A file stored in chunks with these contents.
  webdavFileInfo chunkedFile(std::string name, const std::vector<std::string>& parts) {
    webdavFileInfo e;
    e.Name = std::move(name);
    std::string whole;
    std::vector<snapshot::ChunkRef> chunks;
    for (const auto& p : parts) {
      // Size doubles as the running offset and is read here before the part is added. Parts
      // "first-" and "second" get offsets 0 and 6, and Size ends at 12.
      chunks.push_back(snapshot::ChunkRef{e.Size, static_cast<int64_t>(p.size()), blobs.put(p)});
      e.Size += static_cast<int64_t>(p.size());
      whole += p;
    }
    e.Chunks = std::move(chunks);
    // The hash of the joined parts is not stored as a blob, so the content can be reached through
    // the chunks alone. The hash still appears in the text of read errors.
    e.ContentHash = base::Sha256Hex(whole);
    return e;
  }

  // A failed open is recorded as a test failure and gives null, since a helper that returns a
  // value cannot use ASSERT. Callers that want to stop cleanly check the pointer before using it.
  std::shared_ptr<platform::SnapshotFile> open(std::string_view path) {
    auto f = fs->Open(ctx, path);
    EXPECT_TRUE(f.ok()) << path << ": " << (f.ok() ? "" : f.error().message());
    return f.ok() ? *f : nullptr;
  }

  // Everything Read gives until end of file, in pieces of n bytes.
  std::string readAll(platform::SnapshotFile& f, size_t n) {
    std::string out;
    base::Bytes buf(n);
    for (;;) {
      auto r = f.Read(buf);
      if (!r.ok()) {
        // End of file is the one error expected here. Another error fails the test, and what was
        // read up to then is returned. The loop relies on Read reporting the end as ErrFSEOF: a
        // Read that kept answering 0 bytes would never leave it.
        EXPECT_TRUE(base::Is(r.error(), ErrFSEOF)) << r.error().message();
        return out;
      }
      out.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
  }

  base::Context ctx = base::Context::Background();
  // Declared before files and fs, so it is destroyed after them. The loader's reader points into
  // this member.
  BlobSource blobs;
  std::shared_ptr<FakeDirLoader> dirs;
  std::shared_ptr<webdavFileLoader> files;
  std::shared_ptr<lazySnapshotFS> fs;
};

TEST(SnapshotFSPaths, NormalParentAndResolvedForms) {
  struct row {
    std::string in, normal, parent;
  };
  // The two functions treat odd paths differently. normalizePath turns backslashes into slashes
  // and trims the ends but leaves inner parts alone, so "a//b/c" and "a/b/../c" keep their form.
  // parentPath also cleans what remains: the parent of "a/b/../c" is "a/b/..", which becomes "a".
  for (const auto& r : std::vector<row>{
           {"", "", ""},
           {"/", "", ""},
           {"\\", "", ""},
           {"//", "", ""},
           {"a", "a", ""},
           {"/a/b/", "a/b", "a"},
           {"\\a\\b\\c.txt", "a/b/c.txt", "a/b"},
           {"a//b/c", "a//b/c", "a/b"},
           {"a/./b", "a/./b", "a"},
           {"a/b/../c", "a/b/../c", "a"},
           {"../x", "../x", ".."},
           {"..", "..", ""},
       }) {
    EXPECT_EQ(normalizePath(r.in), r.normal) << r.in;
    EXPECT_EQ(parentPath(r.in), r.parent) << r.in;
  }
  // Resolving a path is work on the string alone, so both loaders can be null. The root of a
  // scoped mount resolves to the scope itself, with no slash after it.
  auto scoped = NewLazySnapshotFS(nullptr, nullptr, "docs/2024");
  EXPECT_EQ(scoped->resolvePath("/"), "docs/2024");
  EXPECT_EQ(scoped->resolvePath("\\a\\b"), "docs/2024/a/b");
  auto whole = NewLazySnapshotFS(nullptr, nullptr, "");
  EXPECT_EQ(whole->resolvePath("/a/b/"), "a/b");
  EXPECT_EQ(whole->resolvePath(""), "");
}

TEST_F(SnapshotFSTest, RootSpellingsAndSlashFormsNameTheSameEntries) {
  dirs->dirs[""] = {dirEntry("a")};
  dirs->dirs["a"] = {blobFile("b.txt", "hello")};
  for (std::string_view root : {"", "/", "\\"}) {
    auto h = open(root);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->Stat().IsDir);
    EXPECT_EQ(h->Stat().Name, "/");
    auto st = fs->Stat(ctx, root);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Name, "/");
    EXPECT_TRUE(st->IsDir);
  }
  for (std::string_view p : {"a/b.txt", "/a/b.txt", "a/b.txt/", "\\a\\b.txt", "/a\\b.txt/"}) {
    auto st = fs->Stat(ctx, p);
    ASSERT_TRUE(st.ok()) << p;
    EXPECT_EQ(st->Name, "b.txt");
    EXPECT_EQ(st->Size, 5);
    EXPECT_FALSE(st->IsDir);
    EXPECT_EQ(st->Perm(), 0444u);
    auto h = open(p);
    ASSERT_TRUE(h);
    EXPECT_EQ(readAll(*h, 3), "hello");
  }
  // Every listing was fetched once, whatever the spelling.
  EXPECT_EQ(dirs->requests(), (std::vector<std::string>{"", "a"}));
}

TEST_F(SnapshotFSTest, ChangesAreRefusedForAnyPath) {
  dirs->dirs[""] = {blobFile("f.txt", "data")};
  for (std::string_view p : {"", "f.txt", "missing/deeper"}) {
    EXPECT_TRUE(base::Is(fs->Mkdir(ctx, p), ErrFSPermission)) << p;
    EXPECT_TRUE(base::Is(fs->RemoveAll(ctx, p), ErrFSPermission)) << p;
    EXPECT_TRUE(base::Is(fs->Rename(ctx, p, "other"), ErrFSPermission)) << p;
  }
  // The refusal comes before any lookup: even "missing/deeper" is answered with a permission
  // error, not as missing, and costs no listing.
  EXPECT_TRUE(dirs->requests().empty());
  auto f = open("f.txt");
  ASSERT_TRUE(f);
  const uint8_t one = 1;
  EXPECT_TRUE(base::Is(f->Write({&one, 1}).error(), ErrFSPermission));
  auto root = open("");
  ASSERT_TRUE(root);
  EXPECT_TRUE(base::Is(root->Write({&one, 1}).error(), ErrFSPermission));
  // The content is still there.
  EXPECT_EQ(readAll(*open("f.txt"), 16), "data");
}

TEST_F(SnapshotFSTest, ListingsAreFetchedTopDownOnceAndFetchNoContent) {
  rebuild("scope");
  dirs->dirs["scope"] = {dirEntry("a"), blobFile("top.txt", "t")};
  dirs->dirs["scope/a"] = {dirEntry("b")};
  dirs->dirs["scope/a/b"] = {dirEntry("c"), blobFile("x.bin", "xx")};
  dirs->dirs["scope/a/b/c"] = {blobFile("deep.txt", "deep")};

  auto h = open("a/b/c/deep.txt");
  ASSERT_TRUE(h);
  // Each folder is asked for after its parent has shown that it exists, which gives this order. A
  // lookup that jumped straight to the deepest folder would leave the first three out.
  EXPECT_EQ(dirs->requests(), (std::vector<std::string>{"scope", "scope/a", "scope/a/b", "scope/a/b/c"}));

  // Everything above is known now: no more listings for these.
  ASSERT_TRUE(fs->Stat(ctx, "a/b/x.bin").ok());
  ASSERT_TRUE(fs->Stat(ctx, "a/b/c").ok());
  auto listed = fs->ReadDir(ctx, "a/b");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Name, "c");
  EXPECT_TRUE((*listed)[0].IsDir);
  EXPECT_EQ((*listed)[1].Name, "x.bin");
  ASSERT_TRUE(open("a/b/c/deep.txt"));
  EXPECT_EQ(dirs->requests().size(), 4u);
  // Listing, stat and open fetched no content.
  EXPECT_EQ(blobs.total(), 0);

  // Stat of a folder does not fetch its own listing; a folder's stat.
  rebuild("");
  dirs->dirs[""] = {dirEntry("sub")};
  // The entry for "sub" carries no modification time, so the stat has to fill one in. Taking the
  // clock before the call gives the earliest time that is acceptable.
  auto before = base::Now();
  auto st = fs->Stat(ctx, "sub");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Name, "sub");
  EXPECT_TRUE(st->IsDir);
  EXPECT_EQ(st->Perm(), 0555u);
  EXPECT_EQ(st->Size, 0);
  EXPECT_FALSE(st->ModTime.Before(before));
  EXPECT_EQ(dirs->requests(), (std::vector<std::string>{""}));
}

TEST_F(SnapshotFSTest, MissingPathsAnswerNotExistAfterOnlyTheListingsAbove) {
  dirs->dirs[""] = {dirEntry("a"), blobFile("f.txt", "x")};
  struct row {
    std::string path;
    std::vector<std::string> asked;  // listings fetched, from a fresh mount
  };
  // The explicit length 7 keeps the zero byte and the x behind it. Built from a plain literal, the
  // string would stop at "f.txt", which exists. "f.txt/below" costs just the root listing, because
  // a file is never asked for a listing of its own.
  for (const auto& r : std::vector<row>{
           {"nope/x", {""}},
           {"nope", {""}},
           {"a/missing", {"", "a"}},
           {"f.txt/below", {""}},
           // Hostile spellings stay keys of the maps: nothing beyond the
           // listing of the root is asked for.
           {"..", {""}},
           {"../../etc/passwd", {""}},
           {"a/../f.txt", {""}},
           {std::string("f.txt\0x", 7), {""}},
           {"a\\..\\..\\x", {""}},
       }) {
    // The tree lives in the fake that rebuild throws away, so it is copied out first and put back
    // into the new one.
    auto saved = dirs->dirs;
    rebuild("");
    dirs->dirs = saved;
    auto st = fs->Stat(ctx, r.path);
    ASSERT_FALSE(st.ok()) << r.path;
    EXPECT_TRUE(base::Is(st.error(), ErrFSNotExist)) << r.path << ": " << st.error().message();
    auto h = fs->Open(ctx, r.path);
    ASSERT_FALSE(h.ok()) << r.path;
    EXPECT_TRUE(base::Is(h.error(), ErrFSNotExist)) << r.path;
    EXPECT_TRUE(base::Is(fs->ReadDir(ctx, r.path).error(), ErrFSNotExist)) << r.path;
    auto asked = dirs->requests();
    // Removes neighbouring repeats only. Stat, Open and ReadDir may ask for the same folder one
    // after another, but an extra folder, or going back to an earlier one, still fails the
    // comparison.
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    EXPECT_EQ(asked, r.asked) << r.path;
  }
  EXPECT_EQ(blobs.total(), 0);
}

TEST_F(SnapshotFSTest, AFailedListingIsAnsweredAndTriedAgain) {
  dirs->dirs[""] = {dirEntry("a")};
  dirs->dirs["a"] = {blobFile("f.txt", "x")};
  dirs->failing["a"] = 1;
  auto st = fs->Stat(ctx, "a/f.txt");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "listing unavailable");
  auto again = fs->Stat(ctx, "a/f.txt");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Size, 1);
  // The root is asked for once and "a" twice: a listing that succeeded is kept, while a failed one
  // is not remembered as an answer.
  EXPECT_EQ(dirs->requests(), (std::vector<std::string>{"", "a", "a"}));
}

TEST_F(SnapshotFSTest, ReaddirHandsOutEntriesInCounts) {
  dirs->dirs[""] = {dirEntry("d"), blobFile("one", "1"), blobFile("two", "22")};
  auto h = open("");
  ASSERT_TRUE(h);
  // With a count above zero the handle goes through its three entries as two, then one, then
  // ErrFSEOF.
  auto first = h->Readdir(2);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].Name, "d");
  EXPECT_TRUE((*first)[0].IsDir);
  EXPECT_EQ((*first)[1].Name, "one");
  auto second = h->Readdir(2);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].Name, "two");
  EXPECT_EQ((*second)[0].Size, 2);
  EXPECT_TRUE(base::Is(h->Readdir(2).error(), ErrFSEOF));

  auto all = open("/");
  auto everything = all->Readdir(0);
  ASSERT_TRUE(everything.ok());
  EXPECT_EQ(everything->size(), 3u);
  // A count of 0 means all that is left. Once nothing is left, the answer is an empty list without
  // an error, unlike the end of file that a positive count gets.
  auto none = all->Readdir(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Calls that do not fit the kind of handle.
  base::Bytes buf(4);
  EXPECT_TRUE(base::Is(all->Read(buf).error(), ErrFSInvalid));
  EXPECT_TRUE(base::Is(all->Seek(0, 0).error(), ErrFSInvalid));
  EXPECT_TRUE(base::Is(all->ReadAt(ctx, 0, buf).error(), ErrFSInvalid));
  EXPECT_TRUE(base::Is(open("one")->Readdir(0).error(), ErrFSInvalid));
  EXPECT_TRUE(base::Is(fs->ReadDir(ctx, "one").error(), ErrFSInvalid));
}

TEST_F(SnapshotFSTest, SeekMovesTheCursorWithinAndPastTheContent) {
  dirs->dirs[""] = {blobFile("ten", "0123456789")};
  struct row {
    int64_t start, offset;
    int whence;
    int64_t want;  // -1: invalid argument, cursor kept
  };
  // With ten bytes of content, -1 from the end lands on 9 and -11 would land on -1, which is
  // refused. From 4, an offset of 2 gives 6, while -5 would again give -1. Offset 15 is accepted
  // although it lies past the end.
  for (const auto& r : std::vector<row>{
           {0, -1, 2, 9},
           {0, -11, 2, -1},
           {0, 3, 0, 3},
           {4, 2, 1, 6},
           {4, -5, 1, -1},
           {4, 7, 9, 0},  // an unknown origin counts from the start with offset 0
           {0, 15, 0, 15},
       }) {
    auto h = open("ten");
    ASSERT_TRUE(h->Seek(r.start, 0).ok());
    auto pos = h->Seek(r.offset, r.whence);
    base::Bytes one(1);
    if (r.want < 0) {
      ASSERT_FALSE(pos.ok());
      EXPECT_TRUE(base::Is(pos.error(), ErrFSInvalid));
      ASSERT_TRUE(h->Read(one).ok());
      // Each digit equals its own offset, so the byte read tells where the cursor stands. After
      // the refused move from 4 by -5, the next byte is still '4'.
      EXPECT_EQ(one[0], '0' + r.start);
      continue;
    }
    ASSERT_TRUE(pos.ok());
    EXPECT_EQ(*pos, r.want);
    auto n = h->Read(one);
    // Position 15 is a valid place for the cursor, and it is the read from there that reports the
    // end of file.
    if (r.want >= 10) {
      EXPECT_TRUE(base::Is(n.error(), ErrFSEOF));
    } else {
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(one[0], '0' + r.want);
    }
  }
  // Reads at a negative offset are refused as well.
  base::Bytes buf(4);
  EXPECT_TRUE(base::Is(open("ten")->ReadAt(ctx, -1, buf).error(), ErrFSInvalid));
}

TEST_F(SnapshotFSTest, ContentLessEntries) {
  webdavFileInfo empty;
  empty.Name = "empty";
  webdavFileInfo lost;
  lost.Name = "lost";
  // The entry claims 12 bytes but has neither a hash nor chunks. The size alone tells it apart
  // from the empty file above, which also has nothing stored.
  lost.Size = 12;
  dirs->dirs[""] = {empty, lost};

  auto h = open("empty");
  base::Bytes buf(8);
  EXPECT_TRUE(base::Is(h->Read(buf).error(), ErrFSEOF));
  EXPECT_EQ(h->Stat().Size, 0);

  // A size above 0 with nothing stored fails instead of reading as empty.
  auto l = open("lost");
  auto r = l->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "load blob : file lost has 12 bytes but no stored content");
  EXPECT_EQ(blobs.total(), 0);
}

TEST_F(SnapshotFSTest, ReadsAcrossChunkBoundariesFetchOnlyTheCoveredChunks) {
  auto e = chunkedFile("c.bin", {std::string(10, 'a'), std::string(20, 'b'), std::string(30, 'c')});
  dirs->dirs[""] = {e};
  const std::string whole = std::string(10, 'a') + std::string(20, 'b') + std::string(30, 'c');
  struct row {
    int64_t offset;
    size_t len;
    std::vector<int> fetched;  // fetches of chunks 0, 1, 2 after the read, from a fresh handle
  };
  // The chunks cover bytes 0 to 9, 10 to 29 and 30 to 59. Two bytes at 9 take the last of chunk 0
  // and the first of chunk 1. Thirty bytes at 5 end at 34 and touch all three. A hundred bytes at
  // 45 give the 15 that are left. At 60 and beyond ReadAt gives 0 bytes without an error, where
  // Read would report the end of file.
  for (const auto& r : std::vector<row>{
           {0, 10, {1, 0, 0}},
           {9, 2, {1, 1, 0}},
           {5, 30, {1, 1, 1}},
           {30, 30, {0, 0, 1}},
           {45, 100, {0, 0, 1}},
           {60, 5, {0, 0, 0}},
           {1000, 5, {0, 0, 0}},
       }) {
    // The counters run on from row to row, so each row compares against their values just before
    // its own read.
    auto before = std::vector<int>{blobs.fetches(e.Chunks[0].Hash), blobs.fetches(e.Chunks[1].Hash),
                                   blobs.fetches(e.Chunks[2].Hash)};
    auto h = open("c.bin");
    base::Bytes buf(r.len);
    auto n = h->ReadAt(ctx, r.offset, buf);
    ASSERT_TRUE(n.ok()) << r.offset;
    // The guard is needed because substr throws for a start beyond the end, as with offset 1000.
    std::string want = r.offset < 60 ? whole.substr(r.offset, r.len) : "";
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), want) << r.offset;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(blobs.fetches(e.Chunks[i].Hash) - before[i], r.fetched[i]) << r.offset << " chunk " << i;
    }
  }

  // Sequential reads in small pieces fetch each chunk once: the chunk
  // being read is held.
  auto h = open("c.bin");
  int before = blobs.total();
  // Pieces of 7 do not line up with the chunks: the second read takes bytes 7 to 13 from chunks 0
  // and 1, and the third goes on in chunk 1. If a chunk were dropped after each read, the count
  // below would be above 3.
  EXPECT_EQ(readAll(*h, 7), whole);
  EXPECT_EQ(blobs.total() - before, 3);
}

TEST_F(SnapshotFSTest, AFailedReadIsAnErrorAndTheNextReadTriesAgain) {
  auto e = chunkedFile("c.bin", {"first-", "second"});
  dirs->dirs[""] = {e};
  blobs.failNext(e.Chunks[1].Hash, 1);
  auto h = open("c.bin");
  // Twelve bytes span both chunks. The first is fetched and the second fails, so the read already
  // has good bytes in hand when it has to give up.
  base::Bytes buf(12);
  auto r = h->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "load blob " + e.ContentHash.substr(0, 8) + ": read chunk " +
                                     e.Chunks[1].Hash.substr(0, 8) + ": blob store offline");
  // Nothing was served and the cursor did not move.
  auto again = h->Read(buf);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*again)), "first-second");
}

TEST_F(SnapshotFSTest, ChunksThatCannotBeTrustedFailTheRead) {
  const std::string good = "good content!";
  const std::string goodHash = base::Sha256Hex(good);
  base::Bytes key(32, 7);
  auto record = ombrel::crypto::Encryptor(key, 0).Encrypt(base::ToBytes(good));
  ASSERT_TRUE(record.ok());
  struct row {
    std::string name;
    std::function<webdavFileInfo()> entry;
    std::string wantCause;  // the error below "read chunk <hash>: "
    bool readerAsked;
  };
  // Entries are built inside the loop because the rows share one content and one hash. Each call
  // to blobFile puts the good bytes back, and the row then spoils them in its own way.
  std::vector<row> rows = {
      {"content does not match its hash",
       [&] {
         auto e = blobFile("f", good);
         // As long as the good content, 13 bytes, so the size fits and only the hash can give it
         // away.
         blobs.putStored(e.ContentHash, base::ToBytes("evil content!"));
         return e;
       },
       "blob " + goodHash.substr(0, 8) + " is corrupt: content does not match its hash", true},
      {"size differs from the listing",
       [&] {
         auto e = blobFile("f", good);
         // Here the bytes do match their hash, and the listing's size of 5 is what disagrees with
         // the 13 bytes stored.
         e.Size = 5;
         return e;
       },
       "content has 13 bytes, want 5", true},
      {"encrypted without a key",
       [&] {
         auto e = blobFile("f", good);
         blobs.putStored(e.ContentHash, *record);
         return e;
       },
       "encrypted data " + goodHash + " requires encryption key but none available for repo /repo", true},
      {"blob missing",
       [&] {
         auto e = blobFile("f", good);
         blobs.stored.erase(e.ContentHash);
         return e;
       },
       "blob " + goodHash + " not found", true},
      {"hash that names a path",
       [&] {
         auto e = blobFile("f", good);
         // The hash has 22 characters and is turned down for its length before the blob reader is
         // called, so the text never gets to act as a path.
         e.ContentHash = "../../../../etc/passwd";
         return e;
       },
       "invalid blob hash length 22", false},
  };
  for (const auto& r : rows) {
    rebuild("");
    dirs->dirs[""] = {r.entry()};
    const std::string hash = dirs->dirs[""][0].ContentHash;
    auto h = open("f");
    base::Bytes buf(64, 0);
    auto n = h->ReadAt(ctx, 0, buf);
    ASSERT_FALSE(n.ok()) << r.name;
    // The hash shows up twice because a file stored as one blob is read as a single chunk: first
    // as the file's hash, then as the chunk's.
    EXPECT_EQ(n.error().message(),
              "load blob " + hash.substr(0, 8) + ": read chunk " + hash.substr(0, 8) + ": " + r.wantCause)
        << r.name;
    // The buffer started as zeros and has to stay that way, so no byte of a rejected blob reaches
    // the caller along with the error.
    EXPECT_EQ(buf, base::Bytes(64, 0)) << r.name;
    EXPECT_EQ(blobs.fetches(hash) > 0, r.readerAsked) << r.name;
  }

  // Without a blob reader every read fails; no text stands in for content.
  auto noReader = std::make_shared<webdavFileLoader>(nullptr, nullptr, nullptr, nullptr, 1, 1);
  auto d = std::make_shared<FakeDirLoader>();
  d->dirs[""] = {blobFile("f", good)};
  auto nofs = NewLazySnapshotFS(noReader, d, "");
  auto h = nofs->Open(ctx, "f");
  ASSERT_TRUE(h.ok());
  base::Bytes buf(64);
  auto n = (*h)->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(),
            "load blob " + goodHash.substr(0, 8) + ": read chunk " + goodHash.substr(0, 8) + ": no blob reader");
}

TEST_F(SnapshotFSTest, AnEncryptedBlobOpensWithTheRepositoryKey) {
  // Holds a key for "/repo" only, the path given to the loader below. Asking for another
  // repository gives an error, so the read succeeds only if the loader passes its own path on.
  struct Keys : vault::KeyStore {
    base::Status SaveKey(const base::Context&, const std::string&, base::ByteView) override { return base::OkStatus(); }
    base::Result<base::SecretBytes> LoadKey(const base::Context&, const std::string& repo) override {
      if (repo != "/repo") return base::Error("no key");
      return base::SecretBytes(base::Bytes(32, 7));
    }
    bool HasKey(const base::Context&, const std::string& repo) override { return repo == "/repo"; }
    base::Status DeleteKey(const base::Context&, const std::string&) override { return base::OkStatus(); }
    std::vector<std::string> ListKeys(const base::Context&) override { return {"/repo"}; }
  };
  const std::string secret = "secret payload";
  auto record = ombrel::crypto::Encryptor(base::Bytes(32, 7), 0).Encrypt(base::ToBytes(secret));
  ASSERT_TRUE(record.ok());
  files = std::make_shared<webdavFileLoader>(blobs.reader(), ombrel::crypto::NewAESEncryptor(),
                                             std::make_shared<Keys>(), nullptr, 1, 1, nullptr, "/repo");
  // The file system holds the loader it was made with, so replacing files alone would leave it
  // reading without a key. The listing fake is kept.
  fs = NewLazySnapshotFS(files, dirs, "");
  auto e = blobFile("s", secret);
  // The record is stored under the hash of the plain text. The read can match that hash only after
  // decrypting.
  blobs.putStored(e.ContentHash, *record);
  dirs->dirs[""] = {e};
  EXPECT_EQ(readAll(*open("s"), 5), secret);
}

TEST_F(SnapshotFSTest, SizesTheListingCannotVouchFor) {
  // Chunks adding up to more than the listing says; a single blob whose
  // size was not recorded.
  auto chunked = chunkedFile("chunked", {"0123456", "789ab"});
  // The chunks hold 7 and 5 bytes, 12 in all, against the 10 listed. The stat passes the 10 on but
  // marks it as not known, and reading still gives the full 12 bytes.
  chunked.Size = 10;
  auto unsized = blobFile("unsized", "four");
  unsized.Size = -1;
  auto exact = chunkedFile("exact", {"abc", "def"});
  dirs->dirs[""] = {chunked, unsized, exact};

  struct row {
    std::string name;
    int64_t listed;
    bool listedKnown;
    std::string content;
  };
  for (const auto& r : std::vector<row>{
           {"chunked", 10, false, "0123456789ab"},
           {"unsized", -1, false, "four"},
           {"exact", 6, true, "abcdef"},
       }) {
    auto st = fs->Stat(ctx, r.name);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Size, r.listed) << r.name;
    EXPECT_EQ(st->SizeKnown, r.listedKnown) << r.name;
    auto h = open(r.name);
    EXPECT_EQ(readAll(*h, 5), r.content) << r.name;
    // The handle knows the real length once read; the file system keeps
    // the listing's.
    EXPECT_EQ(h->Stat().Size, static_cast<int64_t>(r.content.size())) << r.name;
    EXPECT_TRUE(h->Stat().SizeKnown) << r.name;
    EXPECT_EQ(fs->Stat(ctx, r.name)->Size, r.listed) << r.name;
  }
  // Seeking from the end of a file of unknown size reads its blob first.
  auto h = open("unsized");
  auto pos = h->Seek(-1, 2);
  ASSERT_TRUE(pos.ok());
  // The content "four" has 4 bytes, so one back from the end is 3. The listed size of -1 could not
  // give that position.
  EXPECT_EQ(*pos, 3);
}

TEST_F(SnapshotFSTest, MountDebugLinesNameListingsAndFailedReads) {
  std::mutex mu;
  std::vector<std::string> lines;
  MountLogWriter log = [&](const std::string& line) {
    std::lock_guard lk(mu);
    lines.push_back(line);
  };
  files = std::make_shared<webdavFileLoader>(blobs.reader(), nullptr, nullptr, nullptr, 1, 1, log, "/repo");
  // The loader and the file system get the same writer, so their lines land in one list in the
  // order they happen.
  fs = NewLazySnapshotFS(files, dirs, "", log);
  auto f = blobFile("f.txt", "content");
  dirs->dirs[""] = {dirEntry("a"), f};
  dirs->failing["a"] = 1;
  blobs.failNext(f.ContentHash, 1);

  ASSERT_FALSE(fs->Stat(ctx, "a/x").ok());
  base::Bytes buf(16);
  ASSERT_FALSE(open("f.txt")->Read(buf).ok());
  const std::string h = f.ContentHash.substr(0, 8);
  // The root listing is logged once, since opening f.txt uses the one fetched for "a/x". The
  // failed read gives two lines: the loader names the chunk and the bare cause, then the file
  // handle repeats it inside the whole chain of errors.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(ListDirectory dir="" (resolved="") returned 2 entries)",
                       R"(ListDirectory dir="a" (resolved="a") err=listing unavailable)",
                       "LoadFile readBlob FAILED: chunk[0] hash=" + h + " err=blob store offline",
                       "Read loadData FAILED: f.txt hash=" + h + " err=load blob " + h + ": read chunk " + h +
                           ": blob store offline",
                   }));
}

TEST_F(SnapshotFSTest, OneByteOfALargeFileFetchesOneChunk) {
  // 64 MiB in 64 chunks of 1 MiB, each made from its index; the blob
  // source makes a chunk's bytes when it is asked for them.
  constexpr int64_t kChunk = 1 << 20;
  auto chunkBytes = [](int64_t i) {
    base::Bytes b(kChunk);
    // The factor 131 is odd, so the first byte i * 131 mod 256 differs for all 64 chunks. No two
    // chunks share a hash, which the index from hash to number depends on.
    for (int64_t k = 0; k < kChunk; ++k) b[k] = static_cast<uint8_t>((i * 131 + k * 7) & 0xff);
    return b;
  };
  webdavFileInfo e;
  e.Name = "big.bin";
  std::map<std::string, int64_t> index;
  std::vector<snapshot::ChunkRef> chunks;
  for (int64_t i = 0; i < 64; ++i) {
    std::string h = base::Sha256Hex(chunkBytes(i));
    index[h] = i;
    chunks.push_back(snapshot::ChunkRef{i * kChunk, kChunk, h});
  }
  e.Chunks = std::move(chunks);
  e.Size = 64 * kChunk;
  // Not the hash of the content. Reading one byte still succeeds, as checking the hash of the
  // whole file would need all 64 chunks.
  e.ContentHash = std::string(64, 'f');
  dirs->dirs[""] = {e};
  std::atomic<int> asked{0};
  files = std::make_shared<webdavFileLoader>(
      [&](const base::Context&, const std::string&, const std::string& hash) -> base::Result<base::Bytes> {
        ++asked;
        return chunkBytes(index.at(hash));
      },
      nullptr, nullptr, nullptr, 1, 1, nullptr, "/repo");
  fs = NewLazySnapshotFS(files, dirs, "");
  auto h = open("big.bin");
  const int64_t at = 40 * kChunk + 12345;
  uint8_t b = 0;
  auto n = h->ReadAt(ctx, at, {&b, 1});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  // The offset falls at byte 12345 of chunk 40: 5240 + 86415 is 91655, which leaves 7 modulo 256.
  EXPECT_EQ(b, static_cast<uint8_t>((40 * 131 + 12345 * 7) & 0xff));
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(SnapshotFSTest, AFolderListedWholeIsStillFoundEntryByEntry) {
  // Its entries are looked up by path only after it was listed: from one
  // task, then from many tasks at once on a fresh mount.
  std::vector<webdavFileInfo> many;
  // File i holds i % 7 bytes, so the size tells whether a lookup found the right entry: f123 has
  // 4. Sizes run from 0 to 6, which includes empty files.
  for (int i = 0; i < 200; ++i) many.push_back(blobFile(base::Format("f%03d", i), std::string(i % 7, 'x')));
  many.push_back(dirEntry("sub"));
  many.push_back(blobFile("odd\\name", "y"));  // a name the path form splits
  // Looks up dirs when it is called, so after a rebuild it fills the new fake and not the one it
  // was first used on.
  auto fill = [&] {
    dirs->dirs[""] = {dirEntry("d")};
    dirs->dirs["d"] = many;
    dirs->dirs["d/sub"] = {blobFile("in.txt", "in")};
  };
  fill();
  auto listed = fs->ReadDir(ctx, "d");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), many.size());
  auto st = fs->Stat(ctx, "d/f123");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Size, 123 % 7);
  EXPECT_TRUE(fs->Stat(ctx, "d/sub")->IsDir);
  EXPECT_EQ(fs->Stat(ctx, "d/odd/name")->Size, 1);
  EXPECT_TRUE(base::Is(fs->Stat(ctx, "d/f999").error(), ErrFSNotExist));
  EXPECT_EQ(dirs->requests(), (std::vector<std::string>{"", "d"}));
  ASSERT_TRUE(open("d/sub/in.txt"));

  // Each round starts with an empty mount, because the first lookups are the ones that compete to
  // load and record the folder. On a warm mount there would be nothing left to race for.
  for (int round = 0; round < 5; ++round) {
    rebuild("");
    fill();
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&, t] {
        // Even tasks list the whole folder first while odd ones go straight to single entries, so
        // both ways into "d" run at the same time.
        if (t % 2 == 0) {
          auto l = fs->ReadDir(ctx, "d");
          if (!l.ok() || l->size() != many.size()) ++bad;
        }
        // Steps of 8 from t share out the 200 names: task 3 takes 3, 11, 19 and so on, and each
        // task gets 25.
        for (int i = t; i < 200; i += 8) {
          auto s = fs->Stat(ctx, base::Format("/d/f%03d", i));
          if (!s.ok() || s->Size != i % 7 || s->IsDir) ++bad;
        }
        auto sub = fs->Stat(ctx, "d/sub/in.txt");
        if (!sub.ok() || sub->Size != 2) ++bad;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0) << "round " << round;
  }
  EXPECT_EQ(blobs.total(), 0);
}

TEST_F(SnapshotFSTest, ConcurrentReadersOfOneMountSeeTheContent) {
  std::vector<std::string> parts;
  // The lengths run from 1000 to 1185, 6555 bytes in all, and each part has its own letter. Bytes
  // taken from the wrong chunk or at a shifted border therefore show up in the comparison.
  for (int i = 0; i < 6; ++i) parts.push_back(std::string(1000 + i * 37, static_cast<char>('a' + i)));
  std::string whole;
  for (const auto& p : parts) whole += p;
  dirs->dirs[""] = {dirEntry("d")};
  dirs->dirs["d"] = {chunkedFile("c.bin", parts), blobFile("s.txt", "small file")};

  auto shared = open("d/c.bin");
  ASSERT_TRUE(shared);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Own handles through the shared maps.
        auto h = fs->Open(ctx, t % 2 ? "d/c.bin" : "/d/s.txt");
        if (!h.ok()) {
          ++bad;
          continue;
        }
        std::string got;
        base::Bytes buf(333);
        // The offset moves on by the full buffer, not by what was read. A short read before the
        // end would leave a gap, and the comparison below would count it. ReadAt marks the end
        // with 0 bytes, which ends the loop.
        for (int64_t off = 0;; off += static_cast<int64_t>(buf.size())) {
          auto n = (*h)->ReadAt(ctx, off, buf);
          if (!n.ok()) {
            ++bad;
            break;
          }
          if (*n == 0) break;
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        if (got != (t % 2 ? whole : "small file")) ++bad;
        // One handle read from every task at once, at scattered offsets.
        int64_t off = (t * 997 + round * 389) % static_cast<int64_t>(whole.size());
        base::Bytes piece(500);
        auto n = shared->ReadAt(ctx, off, piece);
        if (!n.ok() || std::string(piece.begin(), piece.begin() + static_cast<long>(*n)) != whole.substr(off, 500)) {
          ++bad;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tarnel::services
