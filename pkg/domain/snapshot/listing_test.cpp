#include "pkg/domain/snapshot/listing.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/json.h"

namespace tarnel::snapshot {
namespace {

// Folders first, then files, with names that need escaping, entries with
// and without chunks, and a snapshot time on some: every key form the
// writer has.
std::vector<DirectoryEntry> entriesOf(size_t n) {
  std::vector<DirectoryEntry> out;
  for (size_t i = 0; i < n; ++i) {
    DirectoryEntry e;
    const std::string num = std::to_string(i);
    if (i % 50 == 0) {
      e.Name = "d" + num;
      e.Type = "dir";
      e.FileCount = static_cast<int64_t>(i);
    } else {
      static const char* const kOdd[] = {"plain",       "<a&\"b>", "tab\tnew\nline",
                                         "caf\xc3\xa9", "bad\xff", "\xe2\x80\xa8"};
      e.Name = kOdd[i % 6] + num;
      e.Type = "file";
      e.Size = static_cast<int64_t>(i) * 1000;
      e.Hash = "h" + num;
      e.MTime = 1700000000000000 + static_cast<int64_t>(i);
      if (i % 3 == 0) e.Chunks = std::vector<ChunkRef>{{0, 5, "c" + num}, {5, 7, "k" + num}};
      if (i % 7 == 0) e.SnapshotTime = 42;
    }
    e.Path = "top/" + e.Name;
    out.push_back(std::move(e));
  }
  return out;
}

// The page of the listing [from, to), as the browse cuts it.
DirectoryPage pageOf(const std::shared_ptr<const SharedListing>& l, size_t from, size_t to) {
  DirectoryPage p;
  p.Entries = std::vector<DirectoryEntry>(l->Entries().begin() + from, l->Entries().begin() + to);
  p.Total = static_cast<int64_t>(l->size());
  p.HasMore = to < l->size();
  p.Status = "ok";
  p.Listing = l;
  p.ListingFrom = from;
  return p;
}

// What the one writer answers for the same page without the listing.
std::string plainEncoding(DirectoryPage p) {
  p.Listing = nullptr;
  return base::JsonEncode(ToJson(p));
}

TEST(SharedListingTest, PagesAreWrittenByteForByteAsTheRecordsJson) {
  constexpr size_t B = SharedListing::kBlock;
  constexpr size_t n = 2 * B + 44;  // two whole blocks and a short one
  auto l = std::make_shared<const SharedListing>(entriesOf(n));
  struct Case {
    size_t from, to;
  } cases[] = {
      {0, 0}, {0, 1}, {0, 100}, {B - 1, B + 1}, {B, 2 * B}, {B - 1, 2 * B + 1}, {2 * B, n}, {n - 1, n}, {0, n}, {n, n},
  };
  for (const auto& c : cases) {
    for (bool missing : {false, true}) {
      DirectoryPage p = pageOf(l, c.from, c.to);
      p.ManifestMissing = missing;
      EXPECT_EQ(EncodeDirectoryPage(p), plainEncoding(p)) << c.from << ".." << c.to;
    }
  }
  // A page of the same listing asked again is unchanged by the text kept.
  DirectoryPage again = pageOf(l, B - 1, B + 1);
  EXPECT_EQ(EncodeDirectoryPage(again), plainEncoding(again));
}

TEST(SharedListingTest, EmptyListingsAndPagesWithoutAListing) {
  auto none = std::make_shared<const SharedListing>(std::vector<DirectoryEntry>{});
  DirectoryPage empty = pageOf(none, 0, 0);
  EXPECT_EQ(EncodeDirectoryPage(empty), R"({"entries":[],"total":0,"has_more":false,"status":"ok"})");

  // Pages that do not come from a listing (a search, a missing manifest)
  // and a page whose entries are absent are written from the record.
  DirectoryPage search;
  search.Entries = entriesOf(3);
  search.Total = 3;
  search.Status = "ok";
  EXPECT_EQ(EncodeDirectoryPage(search), base::JsonEncode(ToJson(search)));
  DirectoryPage nothing;
  nothing.Status = "not_indexed";
  nothing.Listing = none;
  EXPECT_EQ(EncodeDirectoryPage(nothing), R"({"entries":null,"total":0,"has_more":false,"status":"not_indexed"})");
}

TEST(SharedListingTest, PagesWrittenAtOnceFromManyTasksAgree) {
  constexpr size_t n = 5 * SharedListing::kBlock;
  auto l = std::make_shared<const SharedListing>(entriesOf(n));
  // Expected texts from a second listing, so the one under test encodes
  // every block for the first time inside the tasks.
  auto ref = std::make_shared<const SharedListing>(entriesOf(n));
  std::vector<std::string> want;
  for (size_t from = 0; from < n; from += 100)
    want.push_back(plainEncoding(pageOf(ref, from, std::min(n, from + 100))));
  std::vector<std::thread> tasks;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      for (size_t k = 0; k < want.size(); ++k) {
        const size_t from = ((k + static_cast<size_t>(t)) % want.size()) * 100;
        const size_t idx = from / 100;
        if (EncodeDirectoryPage(pageOf(l, from, std::min(n, from + 100))) != want[idx]) ++wrong[t];
      }
    });
  }
  for (auto& t : tasks) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "task " << t;
}

}  // namespace
}  // namespace tarnel::snapshot
