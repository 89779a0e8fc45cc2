#include "ombrel-core/simple/digest_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

namespace ombrel::simple {
namespace {

using Digest = DigestTable::Digest;

// A digest whose first eight bytes (the table's hash) are home and whose
// last byte tells it apart from others of the same home.
Digest withHome(uint64_t home, uint8_t tag) {
  Digest d{};
  std::memcpy(d.data(), &home, sizeof home);
  d[31] = tag;
  return d;
}

struct DigestHasher {
  size_t operator()(const Digest& d) const {
    size_t h = 0;
    for (uint8_t b : d) h = h * 131 + b;
    return h;
  }
};
using Reference = std::unordered_map<Digest, int64_t, DigestHasher>;

void expectSame(const DigestTable& t, const Reference& ref, const std::vector<Digest>& probes, const char* when) {
  ASSERT_EQ(t.size(), ref.size()) << when;
  for (const Digest& d : probes) {
    const int64_t* got = t.Find(d);
    auto want = ref.find(d);
    ASSERT_EQ(got != nullptr, want != ref.end()) << when << ": tag " << int(d[31]);
    if (got) EXPECT_EQ(*got, want->second) << when;
  }
}

// Runs of entries that share a home, wrap past the end of the slots and
// meet entries of the next homes: every erase order leaves each other entry
// found, with its value, and a new entry can take the room again.
TEST(DigestTableTest, EraseKeepsEveryRunFindable) {
  // Sixteen slots (nothing is reserved): homes 14 and 15 wrap to 0 and on.
  std::vector<Digest> keys;
  for (uint8_t tag = 0; tag < 4; ++tag) keys.push_back(withHome(14, tag));
  for (uint8_t tag = 4; tag < 6; ++tag) keys.push_back(withHome(15, tag));
  for (uint8_t tag = 6; tag < 8; ++tag) keys.push_back(withHome(0, tag));
  keys.push_back(withHome(1, 8));
  keys.push_back(withHome(13, 9));
  const std::vector<std::vector<size_t>> orders = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {4, 0, 6, 2, 9, 8, 1, 5, 3, 7},
      {6, 7, 8, 0, 1, 2, 3, 4, 5, 9}, {3, 5, 7, 9, 0, 2, 4, 6, 8, 1},
  };
  for (const auto& order : orders) {
    DigestTable t;
    Reference ref;
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(t.TryEmplace(keys[i], static_cast<int64_t>(i) * 10 - 1).second);
      ref[keys[i]] = static_cast<int64_t>(i) * 10 - 1;
    }
    expectSame(t, ref, keys, "filled");
    for (size_t i : order) {
      EXPECT_TRUE(t.Erase(keys[i]));
      EXPECT_FALSE(t.Erase(keys[i])) << "erased twice";
      ref.erase(keys[i]);
      expectSame(t, ref, keys, "after an erase");
    }
    EXPECT_TRUE(t.empty());
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(t.TryEmplace(keys[i], 7).second);
    for (const Digest& d : keys) ASSERT_NE(t.Find(d), nullptr);
  }
}

// Many operations checked against a map: entries of a few homes only (long
// runs), insertions past every growth, a held value kept by TryEmplace and
// set through what it gives, -1 a value like any other.
TEST(DigestTableTest, AgreesWithAMapOverManyOperations) {
  std::mt19937_64 rng(20261218);
  std::vector<Digest> pool;
  for (int i = 0; i < 3000; ++i) {
    // A third of the keys share one of eight homes, the rest spread.
    const uint64_t home = i % 3 == 0 ? rng() % 8 : rng();
    pool.push_back(withHome(home, static_cast<uint8_t>(i)));
    pool.back()[30] = static_cast<uint8_t>(i >> 8);
  }
  DigestTable t;
  Reference ref;
  for (int step = 0; step < 60000; ++step) {
    const Digest& d = pool[rng() % pool.size()];
    switch (rng() % 4) {
      case 0:
      case 1: {
        const int64_t v = static_cast<int64_t>(rng() % 5000) - 1;
        auto [held, fresh] = t.TryEmplace(d, v);
        auto [it, refFresh] = ref.try_emplace(d, v);
        ASSERT_EQ(fresh, refFresh);
        ASSERT_EQ(*held, it->second);
        if (!fresh && v >= 0) *held = it->second = v;
        break;
      }
      case 2: ASSERT_EQ(t.Erase(d), ref.erase(d) == 1); break;
      default: {
        const int64_t* got = t.Find(d);
        ASSERT_EQ(got != nullptr, ref.count(d) == 1);
        if (got) ASSERT_EQ(*got, ref.at(d));
      }
    }
    if (step % 10000 == 0) expectSame(t, ref, pool, "during the run");
  }
  expectSame(t, ref, pool, "at the end");
  t.Reserve(pool.size() * 4);
  expectSame(t, ref, pool, "after a reserve");
}

TEST(DigestTableTest, AnEmptyTableHoldsNothing) {
  DigestTable t;
  const Digest d = withHome(3, 1);
  EXPECT_EQ(t.Find(d), nullptr);
  EXPECT_FALSE(t.Erase(d));
  EXPECT_EQ(t.size(), 0u);
  t.Reserve(0);
  EXPECT_FALSE(t.Contains(d));
}

}  // namespace
}  // namespace ombrel::simple
