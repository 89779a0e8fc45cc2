/*
 * Checks both caches' eviction order, replacement, removal and cost accounting through their
 * public calls. Each listing carries a single entry whose name labels it, so a Get can be compared
 * as text, with "miss" for null. Gets are not neutral here: a hit moves its entry to the front, so
 * the order of the checks decides which entry the next Put evicts.
 */
#include "pkg/infra/services/manifest/manifest_cache.h"

#include <gtest/gtest.h>

namespace tarnel::services {
namespace {

Listing listing(const std::string& name) {
  snapshot::DirectoryEntry e;
  e.Name = name;
  return std::make_shared<const snapshot::SharedListing>(std::vector<snapshot::DirectoryEntry>{e});
}

std::string nameOf(const Listing& l) { return l ? l->Entries()[0].Name : "miss"; }

// Two calls with the same count build equal manifests, which lets the byte test compare a total
// with a multiple of one manifest's size.
CompactPtr manifestOf(int files) {
  ombrel::simple::Manifest m;
  for (int i = 0; i < files; ++i) {
    ombrel::simple::FileEntry f;
    f.Name = "d/f" + std::to_string(i);
    f.Size = 1;
    m.AddFile(f);
  }
  return ombrel::simple::CompactManifest::From(m);
}

TEST(DirLRUCache, EvictsTheLeastRecentlyUsedByCount) {
  dirLRUCache c(1000);
  // The keys differ only in snapshot time. The last Put makes 1001 entries, so time 0, the least
  // recently used, leaves.
  for (int i = 0; i < 1001; ++i) c.Put(1, i, "d", listing(std::to_string(i)));
  EXPECT_EQ(c.Len(), 1000u);
  EXPECT_EQ(nameOf(c.Get(1, 0, "d")), "miss");
  EXPECT_EQ(nameOf(c.Get(1, 1, "d")), "1");
  EXPECT_EQ(nameOf(c.Get(1, 1000, "d")), "1000");

  // A read makes an entry the newest: the next put evicts another.
  dirLRUCache small(2);
  small.Put(1, 1, "a", listing("a"));
  small.Put(1, 2, "b", listing("b"));
  EXPECT_EQ(nameOf(small.Get(1, 1, "a")), "a");
  small.Put(1, 3, "c", listing("c"));
  EXPECT_EQ(nameOf(small.Get(1, 2, "b")), "miss");
  EXPECT_EQ(nameOf(small.Get(1, 1, "a")), "a");
  // A second put under a key replaces its value and keeps the count.
  small.Put(1, 1, "a", listing("a2"));
  EXPECT_EQ(small.Len(), 2u);
  EXPECT_EQ(nameOf(small.Get(1, 1, "a")), "a2");
  // Keys differ in every field.
  EXPECT_EQ(nameOf(small.Get(2, 1, "a")), "miss");
  // The folder text is compared exactly, so another letter case is another key.
  EXPECT_EQ(nameOf(small.Get(1, 1, "A")), "miss");

  small.Clear();
  EXPECT_EQ(small.Len(), 0u);
  EXPECT_EQ(nameOf(small.Get(1, 1, "a")), "miss");
  small.Put(1, 9, "z", listing("z"));
  EXPECT_EQ(small.Len(), 1u);
}

TEST(DirLRUCache, NearestSnapshotIsTheNewestOtherListingOfTheFolder) {
  // Three entries fill the cache, so the next new key must evict. Time 20 goes in last, which
  // keeps the latest snapshot (30) apart from the most recently used one.
  dirLRUCache c(3);
  c.Put(1, 10, "docs", listing("t10"));
  c.Put(1, 30, "docs", listing("t30"));
  c.Put(1, 20, "docs", listing("t20"));
  struct Case {
    int64_t source;
    std::string dir;
    int64_t exclude;
    std::string want;  // listing name, or "none"
  } cases[] = {
      {1, "docs", 30, "t20"},
      {1, "docs", 40, "t30"},
      {1, "other", 40, "none"},
      {2, "docs", 40, "none"},
  };
  for (const auto& k : cases) {
    auto got = c.GetNearestSnapshot(k.source, k.dir, k.exclude);
    EXPECT_EQ(got ? nameOf(got->first) : "none", k.want) << k.dir << " " << k.exclude;
  }
  // The returned node became the newest: t10 (the oldest used) goes first.
  ASSERT_TRUE(c.GetNearestSnapshot(1, "docs", 30));  // touches t20
  c.Put(1, 40, "other", listing("o"));
  EXPECT_EQ(nameOf(c.Get(1, 10, "docs")), "miss");
  EXPECT_EQ(nameOf(c.Get(1, 20, "docs")), "t20");

  // Removal only while the entry holds the given listing.
  auto t20 = c.Get(1, 20, "docs");
  // This listing has equal content but is another object, so the entry must stay.
  c.RemoveIfSame(1, 20, "docs", listing("t20"));
  EXPECT_EQ(nameOf(c.Get(1, 20, "docs")), "t20");
  c.RemoveIfSame(1, 20, "docs", t20);
  EXPECT_EQ(nameOf(c.Get(1, 20, "docs")), "miss");
}

TEST(ManifestLRUCache, EvictsByCountAndByBytes) {
  manifestLRUCache byCount(200);
  auto one = manifestOf(1);
  // One manifest is shared by all keys, yet each entry counts separately.
  for (int i = 0; i < 201; ++i) byCount.Put(1, i, "/r", one);
  EXPECT_EQ(byCount.Len(), 200u);
  EXPECT_EQ(byCount.Get(1, 0, "/r"), nullptr);
  EXPECT_EQ(byCount.Get(1, 200, "/r"), one);

  auto big = manifestOf(1000);
  // The budget counts the compact size.
  const int64_t cost = big->Bytes();
  ASSERT_GT(cost, static_cast<int64_t>(1000 * ombrel::simple::CompactManifest::kEntryBytes));
  struct Case {
    const char* name;
    int64_t budget;
    size_t want;  // entries left after three puts
  } cases[] = {
      {"room for all", 3 * cost, 3}, {"room for two", 2 * cost + cost / 2, 2},
      {"room for one", cost, 1},     {"newest stays when it alone exceeds the budget", cost / 2, 1},
      {"no budget", 0, 3},
  };
  // With a budget of 2.5 costs, the third Put raises the sum to 3 costs and one entry leaves. With
  // half a cost, eviction stops at the last entry. A budget of 0 turns the byte check off.
  for (const auto& k : cases) {
    manifestLRUCache c(200, k.budget);
    for (int i = 0; i < 3; ++i) c.Put(1, i, "/r", manifestOf(1000));
    EXPECT_EQ(c.Len(), k.want) << k.name;
    EXPECT_EQ(c.Bytes(), static_cast<int64_t>(k.want) * cost) << k.name;
    EXPECT_NE(c.Get(1, 2, "/r"), nullptr) << k.name;
  }
  // Replacing an entry re-counts its bytes.
  manifestLRUCache c(200, 0);
  c.Put(1, 1, "/r", big);
  // The total changes by the new cost minus the old one, leaving only the small manifest's bytes.
  c.Put(1, 1, "/r", one);
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(c.Bytes(), one->Bytes());
  c.Clear();
  EXPECT_EQ(c.Bytes(), 0);
}

}  // namespace
}  // namespace tarnel::services
