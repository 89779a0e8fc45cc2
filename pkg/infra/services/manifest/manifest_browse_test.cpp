// Browse and search from manifests, over manifests placed in the reader's
// manifest cache.
#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/domain/snapshot/listing.h"
#include "pkg/infra/services/manifest/testing/manifest_read_fixture.h"

namespace tarnel::services {
namespace {

using testing::ManifestEnv;

// Part of the manifest cache key, so put and the requests must pass the same path or the lookup
// misses.
const std::string kRepo = "/srv/repo";

// Size and hash are derived from the name, so a test can work out a file's expected fields from
// its path alone: "a.txt" has size 5 and the hash of the text "a.txt". The modification time is
// the same for each file.
ManifestPtr manifestWith(const std::vector<std::string>& files, const std::vector<std::string>& empty_dirs = {}) {
  auto m = ombrel::simple::NewManifest(1, "dev1/1", "docs", "/src", "dev1");
  for (const auto& f : files) {
    ombrel::simple::FileEntry e;
    e.Name = f;
    e.Size = static_cast<int64_t>(f.size());
    e.ContentHash = base::Sha256Hex(f);
    e.Mtime = "2024-01-02T03:04:05Z";
    m->AddFile(e);
  }
  for (const auto& d : empty_dirs) m->AddEmptyDir(d);
  return m;
}

// An absent list and an empty one both come out as an empty vector, so tests that care about the
// difference check has_value() themselves.
std::vector<std::string> names(const snapshot::DirectoryPage& p) {
  std::vector<std::string> out;
  if (p.Entries) {
    for (const auto& e : *p.Entries) out.push_back(e.Name);
  }
  return out;
}

// Fills the manifest cache directly, under source 1, so a snapshot time that was never put stands
// for a snapshot whose manifest can't be found.
struct BrowseEnv : ManifestEnv {
  void put(int64_t time, ManifestPtr m) { svc->manifestCache.Put(1, time, kRepo, AtTime(m, time)); }
  // A limit of 0 asks for the default page, not for an empty one. The helper returns a value, so
  // it can't use ASSERT; after a failure the test goes on with a default page.
  snapshot::DirectoryPage browse(int64_t time, const std::string& dir, int64_t limit = 0, int64_t offset = 0) {
    auto p = svc->BrowseFromManifest(ctx, {1, kRepo, time, dir, limit, offset});
    // gtest evaluates the streamed message only on failure, so error() isn't called on a good
    // result.
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : snapshot::DirectoryPage{};
  }
};

TEST(BrowseFromManifest, ListingOrderAndFields) {
  BrowseEnv e;
  // "zdir" and "Adir" exist only through the files below them, while "empty" has no file and must
  // be named on its own.
  auto m = manifestWith({"b.txt", "B.txt", "a.txt", "zdir/x", "Adir/y"}, {"empty"});
  ombrel::simple::FileEntry chunked;
  chunked.Name = "big.bin";
  chunked.Size = 7;
  // The sizes add up to the file's 7 bytes; only sizes are given here, no offsets.
  chunked.Chunks = {{std::string(64, 'a'), 3}, {std::string(64, 'b'), 4}};
  // Must come before put, which hands the manifest to the cache.
  std::const_pointer_cast<ombrel::simple::Manifest>(m)->AddFile(chunked);
  e.put(10, m);
  auto root = e.browse(10, "");
  // Folders come first, then files, each group in byte order: 'B' (0x42) sorts before 'a' (0x61),
  // so "B.txt" leads the files and case isn't folded.
  EXPECT_EQ(names(root), (std::vector<std::string>{"Adir", "empty", "zdir", "B.txt", "a.txt", "b.txt", "big.bin"}));
  const auto& entries = *root.Entries;
  EXPECT_EQ(entries[0].Type, "dir");
  EXPECT_EQ(entries[0].Path, "Adir");
  EXPECT_FALSE(entries[0].Chunks.has_value());
  EXPECT_EQ(entries[4].Type, "file");
  EXPECT_EQ(entries[4].Hash, base::Sha256Hex(std::string("a.txt")));
  EXPECT_EQ(entries[4].MTime, base::ParseRFC3339("2024-01-02T03:04:05Z")->UnixMicro());
  EXPECT_FALSE(entries[4].Chunks.has_value());
  ASSERT_TRUE(entries[6].Chunks.has_value());
  // A chunk's offset is the sum of the sizes before it, here the 3 bytes of the first chunk.
  EXPECT_EQ(entries[6].Chunks->at(1).Offset, 3);
  EXPECT_EQ(entries[6].Chunks->at(1).Size, 4);
  auto sub = e.browse(10, "Adir");
  ASSERT_EQ(sub.Entries->size(), 1u);
  EXPECT_EQ((*sub.Entries)[0].Path, "Adir/y");
  // An unknown folder in a readable manifest is no error: the status stays "ok" and the list is
  // present but empty, unlike the "manifest_missing" answer.
  auto missing = e.browse(10, "nowhere");
  EXPECT_EQ(missing.Status, "ok");
  EXPECT_TRUE(missing.Entries->empty());
  EXPECT_EQ(missing.Total, 0);
}

TEST(BrowseFromManifest, PagingRules) {
  BrowseEnv e;
  std::vector<std::string> files;
  // Zero padding makes byte order equal number order, so the entry at offset n is the file
  // numbered n.
  for (int i = 0; i < 250; ++i) files.push_back(base::Format("f%03d", i));
  e.put(10, manifestWith(files));
  // A limit of 0 or less becomes 100 and a negative offset becomes 0. Offset 200 leaves 250 - 200
  // = 50 entries, so a limit of 50 or 100 ends the list and more is false. With limit INT64_MAX
  // and offset 5 the page holds 245 entries; adding the two numbers directly would overflow. first
  // is compared only when the page has entries.
  struct Case {
    int64_t limit, offset;
    size_t size;
    std::string first;
    bool more;
  } cases[] = {
      {0, 0, 100, "f000", true},     {-5, 0, 100, "f000", true},         {10, -3, 10, "f000", true},
      {100, 200, 50, "f200", false}, {50, 200, 50, "f200", false},       {10, 250, 0, "", false},
      {10, 1000, 0, "", false},      {INT64_MAX, 5, 245, "f005", false},
  };
  for (const auto& k : cases) {
    auto p = e.browse(10, "", k.limit, k.offset);
    SCOPED_TRACE(base::Format("limit %d offset %d", k.limit, k.offset));
    // A page past the end still carries a list, and the dereferences below rely on it.
    ASSERT_TRUE(p.Entries.has_value());
    EXPECT_EQ(p.Entries->size(), k.size);
    if (k.size) {
      EXPECT_EQ((*p.Entries)[0].Name, k.first);
    }
    // Total counts the folder, not the page, so it stays 250 even at offset 1000.
    EXPECT_EQ(p.Total, 250);
    EXPECT_EQ(p.HasMore, k.more);
  }
}

// Slashes at either end are dropped before the cache key is made, so spellings of one folder share
// a listing. A backslash inside the path stays in the key, yet the folder is still found as
// docs/sub.
TEST(BrowseFromManifest, DirPathFormsAndTheirCacheKeys) {
  BrowseEnv e;
  e.put(10, manifestWith({"docs/a", "docs/sub/b", "top"}));
  struct Case {
    std::string dirPath;
    std::string key;
    std::vector<std::string> want;
  } cases[] = {
      {"docs", "docs", {"sub", "a"}},    {"/docs", "docs", {"sub", "a"}}, {"docs/", "docs", {"sub", "a"}},
      {"/docs/", "docs", {"sub", "a"}},  {"/", "", {"docs", "top"}},      {"", "", {"docs", "top"}},
      {"docs\\sub", "docs\\sub", {"b"}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(names(e.browse(10, k.dirPath)), k.want) << k.dirPath;
    // Get matches the exact key and never borrows from another snapshot, so a non-null result
    // proves which key the browse stored under.
    EXPECT_NE(e.svc->dirCache.Get(1, 10, k.key), nullptr) << k.dirPath;
  }
  // Seven spellings leave three keys: "docs", the root's "" and "docs\sub".
  EXPECT_EQ(e.svc->dirCache.Len(), 3u);
}

TEST(BrowseFromManifest, AnotherSnapshotsListingAnswersUntilTheRefresh) {
  BrowseEnv e;
  // Both snapshots have a folder A with different files, so the file name shows which snapshot's
  // listing gave the answer.
  e.put(10, manifestWith({"A/old"}));
  e.put(20, manifestWith({"A/new"}));
  EXPECT_EQ(names(e.browse(10, "A")), std::vector<std::string>{"old"});
  // Snapshot 20's folder A is answered from snapshot 10 at once ...
  EXPECT_EQ(names(e.browse(20, "A")), std::vector<std::string>{"old"});
  // ... and its own listing replaces it in the background.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return names(e.browse(20, "A")) == std::vector<std::string>{"new"}; }));

  // Snapshot 30 has no manifest anywhere: the borrowed listing is dropped
  // once the refresh finds none, and the next browse says so.
  auto borrowed = e.browse(30, "A");
  EXPECT_EQ(borrowed.Status, "ok");
  EXPECT_EQ(borrowed.Entries->size(), 1u);
  EXPECT_TRUE(base::testing::WaitUntil([&] { return e.svc->dirCache.Get(1, 30, "A") == nullptr; }));
  // Folder B was never listed for any snapshot, so there is nothing to borrow and the missing
  // manifest shows on the first browse.
  EXPECT_EQ(e.browse(40, "B").Status, "manifest_missing");
}

// The answer the page gives, and what the JSON writer makes of the same
// record without the shared listing.
std::string answerOf(const snapshot::DirectoryPage& p) { return snapshot::EncodeDirectoryPage(p); }
// The page is taken by value, so clearing Listing here leaves the caller's page whole.
std::string recordJSON(snapshot::DirectoryPage p) {
  p.Listing = nullptr;
  return base::JsonEncode(snapshot::ToJson(p));
}
// Reads the name out of the encoded text rather than the record, so it checks what a client would
// receive. Text that doesn't parse or has no entries gives "", which lets a WaitUntil loop simply
// try again.
std::string firstName(const snapshot::DirectoryPage& p) {
  auto j = base::JsonParse(answerOf(p));
  return j.ok() && (*j)["entries"].is_array() && !(*j)["entries"].empty() ? (*j)["entries"][0].value("name", "") : "";
}

TEST(BrowseFromManifest, PagesOfACachedListingAreAnsweredAsTheirRecords) {
  BrowseEnv e;
  constexpr int64_t B = snapshot::SharedListing::kBlock;
  std::vector<std::string> old, fresh;
  for (int i = 0; i < 300; ++i) {
    old.push_back(base::Format("big/f%03d", i));
    fresh.push_back(base::Format("big/g%03d", i));
  }
  old.push_back("big/sub/x");  // a folder, listed first
  e.put(10, manifestWith(old));
  e.put(20, manifestWith(fresh));
  // The pages are chosen for their edges: {2, B - 1} straddles a multiple of kBlock and {B, B}
  // starts on one. {100, 250} is cut to 51 of the 301 entries, {100, 301} starts exactly at the
  // end, 5000 lies far past it, and {0, 0} takes the default limit.
  struct Case {
    int64_t limit, offset;
  } cases[] = {{100, 0}, {2, B - 1}, {B, B}, {100, 250}, {100, 301}, {100, 5000}, {0, 0}};
  // The first browse builds the listing, the second is answered from the
  // cache: both write the entries of their own page.
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : cases) {
      auto p = e.browse(10, "big", k.limit, k.offset);
      SCOPED_TRACE(base::Format("round %d limit %d offset %d", round, k.limit, k.offset));
      // 300 files and the folder "sub".
      EXPECT_EQ(p.Total, 301);
      EXPECT_EQ(answerOf(p), recordJSON(p));
    }
  }
  EXPECT_EQ(firstName(e.browse(10, "big", 1, 0)), "sub");
  // "sub" takes index 0 and shifts the files by one, so offset B holds file B - 1. Snapshot 20 has
  // no such folder, so there offset B holds file B; the waits below tell the listings apart by
  // this.
  EXPECT_EQ(firstName(e.browse(10, "big", 1, B)), base::Format("f%03d", B - 1));

  // Snapshot 20's folder is answered from snapshot 10's listing at once,
  // then from its own listing: the text follows the listing.
  auto borrowed = e.browse(20, "big", 10, B);
  EXPECT_EQ(answerOf(borrowed), recordJSON(borrowed));
  EXPECT_EQ(firstName(borrowed), base::Format("f%03d", B - 1));
  EXPECT_TRUE(
      base::testing::WaitUntil([&] { return firstName(e.browse(20, "big", 10, B)) == base::Format("g%03d", B); }));
  auto own = e.browse(20, "big", 10, B);
  // One less than the borrowed listing's 301, since "sub" is not in snapshot 20.
  EXPECT_EQ(own.Total, 300);
  EXPECT_EQ(answerOf(own), recordJSON(own));
  // Snapshot 10's listing is untouched by the other's.
  EXPECT_EQ(firstName(e.browse(10, "big", 10, B)), base::Format("f%03d", B - 1));
}

TEST(BrowseFromManifest, APageReadFromTheListingIsTheSliceACopiedPageHolds) {
  BrowseEnv e;
  std::vector<std::string> old, fresh;
  for (int i = 0; i < 250; ++i) {
    old.push_back(base::Format("big/f%03d", i));
    fresh.push_back(base::Format("big/g%03d", i));
  }
  e.put(10, manifestWith(old));
  e.put(20, manifestWith(fresh));
  // With ReadFromListing set, the page carries the shared listing and a range into it in place of
  // copied entries.
  auto inPlace = [&](int64_t time, int64_t limit, int64_t offset) {
    snapshot::BrowseRequest req{1, kRepo, time, "big", limit, offset};
    req.ReadFromListing = true;
    auto p = e.svc->BrowseFromManifest(e.ctx, req);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : snapshot::DirectoryPage{};
  };
  // The range is half open, from ListingFrom up to but not including ListingTo. A page with no
  // listing, or with a range outside it, gives an empty vector instead of iterators past the end.
  auto slice = [](const snapshot::DirectoryPage& p) {
    std::vector<snapshot::DirectoryEntry> out;
    if (!p.Listing || p.ListingFrom > p.ListingTo || p.ListingTo > p.Listing->size()) return out;
    const auto& all = p.Listing->Entries();
    return std::vector<snapshot::DirectoryEntry>(all.begin() + p.ListingFrom, all.begin() + p.ListingTo);
  };
  // These cover a limit above the folder's 250 entries, a last page of one entry (offset 249), a
  // start exactly at the end and one past it, and a limit and an offset that must be replaced by
  // defaults.
  struct Case {
    int64_t limit, offset;
  } cases[] = {{10000, 0}, {100, 0}, {3, 249}, {100, 200}, {100, 250}, {100, 900}, {0, 0}, {100, -5}};
  // Built on the first request (snapshot 20 first borrows 10's listing),
  // then from the cache.
  for (int64_t time : {10, 20}) {
    for (int round = 0; round < 2; ++round) {
      for (const auto& k : cases) {
        SCOPED_TRACE(base::Format("time %d round %d limit %d offset %d", time, round, k.limit, k.offset));
        auto p = inPlace(time, k.limit, k.offset);
        auto copied = e.browse(time, "big", k.limit, k.offset);
        EXPECT_FALSE(p.Entries.has_value());
        ASSERT_TRUE(copied.Entries.has_value());
        // Compares which listing is shared, not what it holds. A refresh between the two calls
        // would set f names against g names, and the mismatch would say nothing about the slicing.
        // Snapshot 10 built its own listing, so its rounds don't depend on this skip.
        if (copied.Listing != p.Listing) continue;  // 20's own listing came between the two
        EXPECT_EQ(slice(p), *copied.Entries);
        EXPECT_EQ(p.Total, copied.Total);
        EXPECT_EQ(p.HasMore, copied.HasMore);
        EXPECT_EQ(p.Status, copied.Status);
      }
    }
  }
  // Makes sure the in-place path also moves on to snapshot 20's own listing, and isn't left on the
  // borrowed one.
  EXPECT_TRUE(base::testing::WaitUntil([&] {
    auto p = slice(inPlace(20, 1, 0));
    return p.size() == 1 && p[0].Name == "g000";
  }));
  // A missing manifest has no listing: its page is the empty list as before.
  snapshot::BrowseRequest missing{1, kRepo, 99, "other", 10, 0};
  // No snapshot has listed the folder "other", so no borrowed listing can hide the missing
  // manifest.
  missing.ReadFromListing = true;
  auto none = e.svc->BrowseFromManifest(e.ctx, missing);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Listing, nullptr);
  EXPECT_EQ(none->Status, "manifest_missing");
  ASSERT_TRUE(none->Entries.has_value());
  EXPECT_TRUE(none->Entries->empty());
}

TEST(BrowseFromManifest, AnEvictedListingIsBuiltAgainAndItsPagesStayWhole) {
  BrowseEnv e;
  const size_t capacity = 1000;  // the service's listing cache
  std::vector<std::string> files;
  // The bound is inclusive: d0000 to d1000 are 1001 folders, one more than the cache holds.
  for (size_t d = 0; d <= capacity; ++d) files.push_back(base::Format("d%04d/f", d));
  e.put(10, manifestWith(files));
  auto first = e.browse(10, "d0000");
  // Encoded now, so that the later comparisons have a text that doesn't depend on the cache.
  const std::string before = answerOf(first);
  // Together with d0000 this makes 1001 listings. The last one pushes out d0000, which has gone
  // unused the longest.
  for (size_t d = 1; d <= capacity; ++d) e.browse(10, base::Format("d%04d", d));
  EXPECT_EQ(e.svc->dirCache.Len(), capacity);
  EXPECT_EQ(e.svc->dirCache.Get(1, 10, "d0000"), nullptr);
  // A page cut before the eviction keeps its listing.
  EXPECT_EQ(answerOf(first), before);
  EXPECT_EQ(before, recordJSON(first));
  // Browsing the folder again builds the same listing and answer.
  auto again = e.browse(10, "d0000");
  EXPECT_NE(e.svc->dirCache.Get(1, 10, "d0000"), nullptr);
  EXPECT_EQ(answerOf(again), before);
  EXPECT_EQ(e.svc->dirCache.Get(1, 10, "d0001"), nullptr);  // the oldest then went
}

TEST(SearchFromManifest, MatchesNamesAndFoldersWithoutCase) {
  BrowseEnv e;
  // The text is found in a direct folder, in a folder higher up and in a file name; "other.txt"
  // has it nowhere.
  e.put(10, manifestWith({"Reports/q1.pdf", "reports/sub/x.txt", "notes/report-draft.md", "other.txt"}));
  auto p = e.svc->SearchFromManifest(e.ctx, {1, kRepo, 10, "REPORT", 0, 0});
  ASSERT_TRUE(p.ok());
  std::vector<std::string> paths;
  for (const auto& m : *p->Entries) paths.push_back(m.Path);
  // Only the matching ignores case. The order is by the bytes of the path as written, so 'R'
  // (0x52) comes before 'n' and 'r'.
  EXPECT_EQ(paths, (std::vector<std::string>{"Reports/q1.pdf", "notes/report-draft.md", "reports/sub/x.txt"}));
  // A text across the folder and the name.
  auto across = e.svc->SearchFromManifest(e.ctx, {1, kRepo, 10, "S/Q1", 0, 0});
  ASSERT_TRUE(across.ok());
  ASSERT_EQ(across->Entries->size(), 1u);
  EXPECT_EQ((*across->Entries)[0].Path, "Reports/q1.pdf");
  auto nothing = e.svc->SearchFromManifest(e.ctx, {1, kRepo, 10, "zzz", 0, 0});
  ASSERT_TRUE(nothing.ok());
  // A search without matches leaves the list absent, whereas browsing an unknown folder gives an
  // empty one. Callers must check has_value() before reading, and the status tells this from a
  // missing manifest.
  EXPECT_FALSE(nothing->Entries.has_value());
  EXPECT_EQ(nothing->Status, "ok");
  auto missing = e.svc->SearchFromManifest(e.ctx, {1, kRepo, 99, "x", 0, 0});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->Status, "manifest_missing");

  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back(base::Format("m/file%03d", i));
  e.put(20, manifestWith(many));
  auto capped = e.svc->SearchFromManifest(e.ctx, {1, kRepo, 20, "file", 10, 0});
  ASSERT_TRUE(capped.ok());
  // 500 files match, but the count stops at 110. For this search Total is therefore a lower bound
  // once it is capped, and HasMore tells the caller to go on.
  EXPECT_EQ(capped->Total, 110);
  EXPECT_TRUE(capped->HasMore);
  EXPECT_EQ(capped->Entries->size(), 10u);

  // Snapshot 20's manifest is already cached, so the failure comes from the cancelled context; the
  // call gives an error rather than a partial page.
  auto [ctx, cancel] = base::WithCancel(e.ctx);
  cancel();
  EXPECT_FALSE(e.svc->SearchFromManifest(ctx, {1, kRepo, 20, "file", 10, 0}).ok());
}

TEST(SearchAcrossSnapshots, EachPathOnceFromTheNewestWithDeletedMarked) {
  BrowseEnv e;
  // "gone.txt" is in 20 and 10 but not in 30, "older.txt" only in 10, and "keep.txt" in both 30
  // and 20.
  e.put(30, manifestWith({"a.txt", "keep.txt"}));
  e.put(20, manifestWith({"a.txt", "gone.txt", "keep.txt"}));
  e.put(10, manifestWith({"older.txt", "gone.txt"}));
  // Sets only the timestamp and keeps the given order; the rows that can load a manifest name the
  // newest snapshot first.
  auto snaps = [](std::vector<int64_t> times) {
    std::vector<snapshot::Snapshot> out;
    for (auto t : times) {
      snapshot::Snapshot s;
      s.Timestamp = t;
      out.push_back(s);
    }
    return out;
  };
  // A path is reported with the newest readable snapshot that holds it, and marked deleted when
  // the reference snapshot lacks it. With 30 as reference, "gone.txt" is 20:1. When 99 can't be
  // read, 20 becomes the reference and the same file is 20:0.
  struct Row {
    const char* name;
    std::vector<int64_t> times;
    std::vector<std::string> want;  // path:time:deleted
  } rows[] = {
      {"newest is the reference", {30, 20, 10}, {"a.txt:30:0", "gone.txt:20:1", "keep.txt:30:0", "older.txt:10:1"}},
      {"unreadable newest: the next is the reference",
       {99, 20, 10},
       {"a.txt:20:0", "gone.txt:20:0", "keep.txt:20:0", "older.txt:10:1"}},
      {"nothing loads", {98, 99}, {"manifest_missing"}},
      {"no snapshots", {}, {"manifest_missing"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    snapshot::GlobalSearchRequest req;
    req.SourceID = 1;
    req.RepoPath = kRepo;
    req.Query = ".txt";
    auto p = e.svc->SearchAcrossSnapshots(e.ctx, req, snaps(r.times));
    ASSERT_TRUE(p.ok());
    std::vector<std::string> got;
    // The status stands in for the rows, so one comparison serves both outcomes. The list must be
    // present and empty here, also when no snapshots were given.
    if (p->Status == "manifest_missing") {
      got.push_back(p->Status);
      EXPECT_TRUE(p->Entries.has_value() && p->Entries->empty());
    } else {
      for (const auto& m : *p->Entries)
        got.push_back(base::Format("%s:%d:%d", m.Path, m.SnapshotTime, m.IsDeleted ? 1 : 0));
    }
    EXPECT_EQ(got, r.want);
  }
  // A page of the merged list: the total counts every path once.
  snapshot::GlobalSearchRequest req;
  req.SourceID = 1;
  req.RepoPath = kRepo;
  req.Query = ".txt";
  // The merged order is a, gone, keep, older. Skipping one and taking two leaves "older.txt" for a
  // further page, hence HasMore.
  req.Limit = 2;
  req.Offset = 1;
  auto p = e.svc->SearchAcrossSnapshots(e.ctx, req, snaps({30, 20, 10}));
  ASSERT_TRUE(p.ok() && p->Entries.has_value());
  std::vector<std::string> got;
  for (const auto& m : *p->Entries)
    got.push_back(base::Format("%s:%d:%d", m.Path, m.SnapshotTime, m.IsDeleted ? 1 : 0));
  EXPECT_EQ(got, (std::vector<std::string>{"gone.txt:20:1", "keep.txt:30:0"}));
  EXPECT_EQ(p->Total, 4);
  EXPECT_TRUE(p->HasMore);
  // An offset equal to the total is a valid request: the list is present but empty and Total still
  // counts all four paths.
  req.Offset = 4;
  p = e.svc->SearchAcrossSnapshots(e.ctx, req, snaps({30, 20, 10}));
  ASSERT_TRUE(p.ok() && p->Entries.has_value());
  EXPECT_TRUE(p->Entries->empty());
  EXPECT_EQ(p->Total, 4);
  EXPECT_FALSE(p->HasMore);
}

// Merged matches come in the byte order of their whole paths, across
// folders whose keys sort otherwise ("a b" before "a/b", "a.txt" between
// "a b/..." and "a/..."), and pages cut that order where the full order
// would; a later snapshot's paths fall into the same order. A search of the
// newest snapshot alone (which keeps only the matches up to the page's end)
// cuts the same order.
TEST(SearchAcrossSnapshots, PagesFollowTheOrderOfWholePaths) {
  BrowseEnv e;
  const std::vector<std::string> newest = {"a/z.txt", "a b/c.txt", "a/b/c.txt",    "a.txt",
                                           "ab.txt",  "a/b.txt",   "\xc3\xa9.txt", "Z.txt"};
  e.put(30, manifestWith(newest));
  e.put(20, manifestWith({"a-b/gone.txt", "a/b/a.txt", "a/z.txt", "ab.txt"}));  // the last two also in the newest
  // Only the two paths that the newest snapshot lacks are added, since shared paths must appear
  // once: 8 + 2 = 10.
  std::vector<std::string> both = newest;
  both.push_back("a-b/gone.txt");
  both.push_back("a/b/a.txt");
  // std::string compares characters as unsigned bytes: space 0x20, '-' 0x2d, '.' 0x2e, '/' 0x2f.
  // So "a b/c.txt", "a-b/gone.txt", "a.txt" and "a/b.txt" follow in that order, "Z.txt" comes
  // first of all, and the name starting with 0xc3 comes last.
  std::sort(both.begin(), both.end());
  std::vector<std::string> alone = newest;
  std::sort(alone.begin(), alone.end());
  struct Row {
    const char* name;
    std::vector<int64_t> times;
    std::vector<std::string> want;
  } rows[] = {{"two snapshots merged", {30, 20}, both}, {"the newest alone", {30}, alone}};
  for (const auto& r : rows) {
    std::vector<snapshot::Snapshot> snaps(r.times.size());
    for (size_t i = 0; i < r.times.size(); ++i) snaps[i].Timestamp = r.times[i];
    const std::vector<std::string>& want = r.want;
    // With 10 paths a limit of 3 gives pages of 3, 3, 3 and 1. With 8 paths a limit of 4 ends on a
    // full page, where HasMore must already be false. 100 takes everything at once.
    for (int64_t limit : {1, 3, 4, 100}) {
      SCOPED_TRACE(::testing::Message() << r.name << ", limit " << limit);
      std::vector<std::string> got;
      // The pages are joined and compared as a whole, so a path lost or repeated at a page edge
      // shows up.
      for (int64_t offset = 0; offset < static_cast<int64_t>(want.size()); offset += limit) {
        snapshot::GlobalSearchRequest req;
        req.SourceID = 1;
        req.RepoPath = kRepo;
        req.Query = ".txt";
        req.Limit = limit;
        req.Offset = offset;
        auto p = e.svc->SearchAcrossSnapshots(e.ctx, req, snaps);
        ASSERT_TRUE(p.ok() && p->Entries.has_value());
        EXPECT_EQ(p->Total, static_cast<int64_t>(want.size()));
        EXPECT_EQ(p->HasMore, offset + limit < static_cast<int64_t>(want.size()));
        for (const auto& m : *p->Entries) got.push_back(m.Path);
      }
      EXPECT_EQ(got, want);
    }
  }
}

// Backslashes become slashes first, then slashes are stripped from both ends, so "\a\b" gives
// "a/b". Doubled slashes inside the path are kept.
TEST(NormalizeOMBRELPath, Forms) {
  struct Case {
    std::string in, want;
  } cases[] = {{"/a/b/", "a/b"}, {"\\a\\b", "a/b"}, {"//a//b//", "a//b"}, {"/", ""}, {"", ""}, {"a", "a"}};
  for (const auto& k : cases) EXPECT_EQ(normalizeOMBRELPath(k.in), k.want) << k.in;
}

}  // namespace
}  // namespace tarnel::services
