// The file-history index: its stored form, build, update, prune, the stored
// copy and the memory cache, and the backup-event consumer.
#include "pkg/infra/services/manifest/file_history_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "ombrel-core/compress/compress.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/manifest/testing/file_history_fixture.h"

namespace tarnel::services {
namespace {

using testing::FiveSnapshots;
using testing::HistoryEnv;
using testing::kSec;
using testing::ManifestEnv;
using testing::span;
namespace fs = std::filesystem;

std::vector<int64_t> secs(std::initializer_list<int64_t> s) {
  std::vector<int64_t> out;
  for (int64_t v : s) out.push_back(v * kSec);
  return out;
}

fhIndex sample() {
  fhIndex idx;
  idx.Sid = 42;
  idx.St = {-5, 0, 1700000000000000, INT64_MAX};
  idx.Files["a"] = {{0, std::string(64, 'f'), 0}, {2, "", -1}};
  idx.Files["dir/a b/ü.txt"] = {{1, "ABCDEF", INT64_MAX}, {3, "0123456789abcdef", INT64_MIN}};
  idx.Files["dir/a b/ü.txu"] = {{0, "abc", 7}};
  idx.Files[""] = {};
  return idx;
}

TEST(FHIndexCodec, RoundTripsEveryField) {
  for (const fhIndex& idx : {fhIndex{}, sample()}) {
    auto back = decodeFHIndex(encodeFHIndex(idx));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, idx);
  }
  // The encoding does not depend on the order paths were added in.
  fhIndex a, b;
  for (const char* p : {"x/1", "x/2", "y"}) a.Files[p] = {{0, p, 1}};
  for (const char* p : {"y", "x/2", "x/1"}) b.Files[p] = {{0, p, 1}};
  EXPECT_EQ(encodeFHIndex(a), encodeFHIndex(b));
}

TEST(FHIndexCodec, DamagedDataFails) {
  const base::Bytes good = encodeFHIndex(sample());
  // Every shorter prefix fails, and so does a trailing byte.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decodeFHIndex(base::ByteView(good.data(), n)).ok()) << n;
  }
  base::Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(decodeFHIndex(longer).ok());
  // A count far beyond the data: the St count of an empty index is the
  // byte after V and Sid.
  base::Bytes empty = encodeFHIndex(fhIndex{});
  ASSERT_EQ(empty[empty.size() - 2], 0);  // St count, then the Files count
  base::Bytes huge(empty.begin(), empty.end() - 2);
  for (uint8_t b : {0xff, 0xff, 0xff, 0xff, 0x0f}) huge.push_back(b);
  auto got = decodeFHIndex(huge);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("exceeds"), std::string::npos) << got.error().message();
  EXPECT_FALSE(decodeFHIndex(base::AsBytes("{\"v\":1}")).ok());
}

TEST(FHIndexCodec, WellFormedRejectsWhatAQueryCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(fhIndex&)> damage;
  };
  const std::vector<Case> cases = {
      {"position past the list", [](fhIndex& i) { i.Files["a"][1].I = 4; }},
      {"negative position", [](fhIndex& i) { i.Files["a"][0].I = -1; }},
      {"positions not rising", [](fhIndex& i) { i.Files["a"][1].I = 0; }},
      {"times not rising", [](fhIndex& i) { i.St[2] = i.St[1]; }},
      {"times out of order", [](fhIndex& i) { std::swap(i.St[0], i.St[3]); }},
  };
  EXPECT_TRUE(sample().wellFormed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fhIndex idx = sample();
    c.damage(idx);
    EXPECT_FALSE(idx.wellFormed());
    // A query over it never reads outside the list.
    (void)idx.query("a");
  }
}

TEST(FHIndexBuild, VersionsOnlyWhereContentChanges) {
  FiveSnapshots e;
  const auto times = secs({1000, 2000, 3000, 4000, 5000});
  auto idx = e.svc->buildFHIndex(e.ctx, e.id, e.repo, times);
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  EXPECT_EQ((*idx)->St, times);
  const auto h = [](const std::string& s) { return base::Sha256Hex(s); };
  const int64_t a = static_cast<int64_t>(e.A.size()), b = static_cast<int64_t>(e.B.size());
  EXPECT_EQ((*idx)->Files.at("docs/f.txt"),
            (std::vector<fhVersionEntry>{{0, h(e.A), a}, {1, h(e.B), b}, {2, h(e.A), a}}));
  EXPECT_EQ((*idx)->Files.at("same.txt"), (std::vector<fhVersionEntry>{{0, h("s"), 1}}));
  EXPECT_EQ((*idx)->Files.at("gap.txt"), (std::vector<fhVersionEntry>{{0, h("g"), 1}}));
  EXPECT_EQ((*idx)->Files.at("empty.txt"), (std::vector<fhVersionEntry>{{0, "", 0}}));
  EXPECT_EQ((*idx)->Files.size(), 4u);

  // A folder that cannot be listed is the one failure.
  auto missing = e.svc->buildFHIndex(e.ctx, e.id, (e.t.dir.path() / "nowhere").string(), times);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("read manifests dir: ", 0), 0u) << missing.error().message();
}

// Hash texts that are not 64 lower-case hex digits are held as they are
// written, the others packed: a text that differs only in case, or in one
// digit of a short hash, is another content, and a full build folds them as
// one update at a time does.
TEST(FHIndexBuild, HashTextsCompareAsWritten) {
  HistoryEnv e;
  const std::string lower(64, 'a'), upper(64, 'A'), nearHex = std::string(63, 'a') + 'g';
  using F = ManifestEnv::HashedFile;
  const std::vector<std::vector<F>> snapshots = {
      {{"x", upper, 1}, {"y", lower, 2}, {"z", "abc", 3}, {"w", nearHex, 4}},
      {{"x", lower, 1}, {"y", lower, 2}, {"z", "abc", 3}, {"w", nearHex, 4}},
      {{"x", lower, 1}, {"y", upper, 5}, {"z", "abd", 6}, {"w", std::string(63, 'a') + 'f', 7}},
  };
  std::vector<int64_t> times;
  for (size_t k = 0; k < snapshots.size(); ++k) {
    const int64_t sec = 1000 + static_cast<int64_t>(k) * 100;
    ManifestEnv::SaveManifestOfHashes(ombrel::simple::MetaDir(e.repo), e.id, sec, snapshots[k]);
    e.Record(e.id, sec * kSec, e.repo);
    times.push_back(sec * kSec);
  }
  auto full = e.svc->buildFHIndex(e.ctx, e.id, e.repo, times);
  ASSERT_TRUE(full.ok()) << full.error().message();
  const std::map<std::string, std::vector<fhVersionEntry>> want = {
      {"x", {{0, upper, 1}, {1, lower, 1}}},
      {"y", {{0, lower, 2}, {2, upper, 5}}},
      {"z", {{0, "abc", 3}, {2, "abd", 6}}},
      {"w", {{0, nearHex, 4}, {2, std::string(63, 'a') + 'f', 7}}},
  };
  EXPECT_EQ((*full)->Files.size(), want.size());
  for (const auto& [path, versions] : want) EXPECT_EQ((*full)->Files[path], versions) << path;

  auto step = e.svc->buildFHIndex(e.ctx, e.id, e.repo, {times[0]});
  ASSERT_TRUE(step.ok());
  for (size_t k = 1; k < times.size(); ++k) {
    const std::vector<int64_t> upTo(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    ASSERT_TRUE(e.svc->updateFHIndex(e.ctx, e.id, e.repo, **step, {times[k]}, upTo).ok());
  }
  EXPECT_EQ(**step, **full);
}

// More snapshots than manifests are loaded at once, over several folders:
// the parallel build gives what folding one snapshot at a time gives.
TEST(FHIndexBuild, ManySnapshotsAgreeWithOneAtATime) {
  HistoryEnv e;
  std::vector<int64_t> times;
  for (int k = 0; k < 20; ++k) {
    testing::Files files;
    for (int d = 0; d < 6; ++d) {
      for (int f = 0; f < 5; ++f) {
        // File f of folder d changes every (f + 1)th snapshot.
        const std::string path = "d" + std::to_string(d) + "/sub" + std::to_string(d % 2) + "/f" + std::to_string(f);
        files.emplace_back(path, path + " v" + std::to_string(k / (f + 1)));
      }
    }
    files.emplace_back("top.txt", k < 10 ? "early" : "late");
    times.push_back(e.snap(1000 + k * 100, files));
  }
  auto full = e.svc->buildFHIndex(e.ctx, e.id, e.repo, times);
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ((*full)->Files.size(), 31u);
  const auto h = [](const std::string& s) { return base::Sha256Hex(s); };
  const std::string p = "d3/sub1/f2";
  std::vector<fhVersionEntry> want;
  for (int k = 0; k < 20; k += 3) want.push_back({k, h(p + " v" + std::to_string(k / 3)), 0});
  auto got = (*full)->Files.at(p);
  for (auto& v : got) v.S = 0;
  EXPECT_EQ(got, want);
  EXPECT_EQ((*full)->Files.at("top.txt").size(), 2u);

  auto first = e.svc->buildFHIndex(e.ctx, e.id, e.repo, {times[0]});
  ASSERT_TRUE(first.ok());
  fhIndex step = **first;
  for (size_t k = 1; k < times.size(); ++k) {
    const std::vector<int64_t> upTo(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    ASSERT_TRUE(e.svc->updateFHIndex(e.ctx, e.id, e.repo, step, {times[k]}, upTo).ok());
  }
  EXPECT_EQ(step, **full);
}

// Forty manifests of a source whose files change, vanish and come back
// (with the same content or another), move within their folder, and whose
// folders come and go; some manifests fail to load (null or throwing, also
// two in a row) or have no position, and early loads finish after later
// ones. The parallel fold gives what folding each manifest's file map one
// after another gives, for a fresh index and for one that already holds
// the first manifests.
TEST(FHIndexBuild, ParallelFoldAgreesWithFoldingInOrder) {
  constexpr size_t kCount = 40;
  std::mt19937 rng(7);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  std::vector<std::string> universe = {"top", "d0/sub/deep"};
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 10; ++f) universe.push_back("d" + std::to_string(d) + "/f" + std::to_string(f));
  }
  std::map<std::string, int> tree;  // present path -> content number (0: no hash)
  std::map<std::string, int> last;  // the content a path had when last present
  std::vector<ManifestPtr> manifests;
  for (size_t i = 0; i < kCount; ++i) {
    for (const auto& p : universe) {
      if (i > 0 && chance(4) && p.rfind("d2/", 0) == 0) {
        tree.erase(p);  // folder d2 goes (its files one by one)
      } else if (tree.count(p) ? chance(10) : chance(25)) {
        if (tree.erase(p) == 0) tree[p] = chance(50) && last.count(p) ? last[p] : static_cast<int>(rng() % 4);
      } else if (tree.count(p) && chance(15)) {
        tree[p] = static_cast<int>(rng() % 4);  // A, B, A patterns come up
      }
      if (tree.count(p)) last[p] = tree[p];
    }
    std::vector<std::pair<std::string, int>> files(tree.begin(), tree.end());
    if (i % 5 == 3) std::shuffle(files.begin(), files.end(), rng);
    auto m = ombrel::simple::NewManifest(1, "c1", "s", "/s", "dev1");
    for (const auto& [path, v] : files) {
      ombrel::simple::FileEntry e;
      e.Name = path;
      e.ContentHash = v == 0 ? "" : base::Sha256Hex(path + "#" + std::to_string(v));
      e.Size = v * 10 + static_cast<int64_t>(path.size());
      m->AddFile(std::move(e));
    }
    manifests.push_back(std::move(m));
  }
  const std::set<size_t> nulls = {11, 25}, throws = {12}, unplaced = {30};
  auto pos = [&](size_t i) { return unplaced.count(i) ? int64_t{-1} : static_cast<int64_t>(i); };

  fhIndex want;
  auto foldInOrder = [&](fhIndex& idx, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (nulls.count(i) || throws.count(i) || pos(i) < 0) continue;
      for (const auto& [path, f] : manifests[i]->BuildFileMap()) idx.fold(path, pos(i), f.ContentHash, f.Size);
    }
  };
  foldInOrder(want, 0, kCount);
  size_t changing = 0;
  for (const auto& [path, versions] : want.Files) changing += versions.size() >= 3;
  ASSERT_GT(changing, universe.size() / 2);

  // Loads from `from` on, the first of them and a later one held back until
  // six loads after them have ended.
  auto run = [&](fhIndex& idx, size_t from) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<size_t> ended;
    auto load = [&](size_t k) -> CompactPtr {
      const size_t i = from + k;
      if (k == 0 || i == 20) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(20),
                    [&] { return std::count_if(ended.begin(), ended.end(), [&](size_t e) { return e > i; }) >= 6; });
      }
      CompactPtr m = ombrel::simple::CompactManifest::From(*manifests[i]);
      {
        std::lock_guard lk(mu);
        ended.push_back(i);
      }
      cv.notify_all();
      if (throws.count(i)) throw std::runtime_error("load failed");
      return nulls.count(i) ? nullptr : m;
    };
    foldManifests(idx, kCount - from, load, [&](size_t k) { return pos(from + k); });
    EXPECT_FALSE(std::is_sorted(ended.begin(), ended.end()));
  };
  fhIndex fresh;
  run(fresh, 0);
  EXPECT_EQ(fresh.Files, want.Files);
  fhIndex continued;
  foldInOrder(continued, 0, 8);
  run(continued, 8);
  EXPECT_EQ(continued.Files, want.Files);
}

// A manifest that fails to load in the middle of a build leaves only its
// own snapshot without versions: the next snapshot is compared with what
// was folded last, not with the manifest that failed.
TEST(FHIndexBuild, AManifestFailingToLoadLeavesOnlyItsSnapshotOut) {
  HistoryEnv e;
  e.snap(1000, {{"f", "a"}, {"g", "x"}});
  const std::string broken = ManifestEnv::SaveManifest(ombrel::simple::MetaDir(e.repo), e.id, 2000, {{"f", "b"}});
  e.Record(e.id, 2000 * kSec, e.repo);
  e.snap(3000, {{"f", "b"}, {"g", "x"}});
  e.snap(4000, {{"f", "a"}, {"g", "x"}});
  {
    // A flipped payload byte: the envelope's checksum no longer matches.
    std::fstream f(broken, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(40);
    const char c = static_cast<char>(f.get());
    f.seekp(40);
    f.put(static_cast<char>(c ^ 0x5a));
  }
  auto idx = e.svc->buildFHIndex(e.ctx, e.id, e.repo, secs({1000, 2000, 3000, 4000}));
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  const auto h = [](const std::string& s) { return base::Sha256Hex(s); };
  EXPECT_EQ((*idx)->Files.at("f"), (std::vector<fhVersionEntry>{{0, h("a"), 1}, {2, h("b"), 1}, {3, h("a"), 1}}));
  EXPECT_EQ((*idx)->Files.at("g"), (std::vector<fhVersionEntry>{{0, h("x"), 1}}));
  testing::expectHistory((*idx)->query("f"), {span(3000, 3000, "b", 0), span(1000, 4000, "a", 0)});
}

TEST(FHIndexUpdate, FoldsNewerSnapshotsAndRefusesOlderOnes) {
  FiveSnapshots e;
  const auto all = secs({1000, 2000, 3000, 4000, 5000});
  auto full = e.svc->buildFHIndex(e.ctx, e.id, e.repo, all);
  auto part = e.svc->buildFHIndex(e.ctx, e.id, e.repo, secs({1000, 2000, 3000}));
  ASSERT_TRUE(full.ok() && part.ok());
  fhIndex idx = **part;
  ASSERT_TRUE(e.svc->updateFHIndex(e.ctx, e.id, e.repo, idx, secs({4000, 5000}), all).ok());
  EXPECT_EQ(idx, **full);
  // One new snapshot at a time gives the same.
  for (int64_t next : {2000, 3000, 4000, 5000}) {
    auto upTo = e.svc->buildFHIndex(e.ctx, e.id, e.repo, secs({1000}));
    ASSERT_TRUE(upTo.ok());
    fhIndex step = **upTo;
    std::vector<int64_t> times = secs({1000});
    for (int64_t t = 2000; t <= next; t += 1000) {
      times.push_back(t * kSec);
      ASSERT_TRUE(e.svc->updateFHIndex(e.ctx, e.id, e.repo, step, {t * kSec}, times).ok());
    }
    auto want = e.svc->buildFHIndex(e.ctx, e.id, e.repo, times);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(step, **want) << next;
  }

  // A snapshot older than the newest cached one cannot be folded in.
  fhIndex older = **part;
  auto st = e.svc->updateFHIndex(e.ctx, e.id, e.repo, older, secs({1500}), secs({1000, 1500, 2000, 3000}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "snapshot order mismatch at index 1: cached=2000000000 current=1500000000");
  EXPECT_EQ(older, **part);
}

TEST(FHIndexUpdate, AMissingManifestAddsNoVersions) {
  HistoryEnv e;
  e.snap(1000, {{"f", "a"}});
  const std::string second = ManifestEnv::SaveManifest(ombrel::simple::MetaDir(e.repo), e.id, 2000, {{"f", "b"}});
  e.Record(e.id, 2000 * kSec, e.repo);
  auto idx = e.svc->buildFHIndex(e.ctx, e.id, e.repo, secs({1000, 2000}));
  ASSERT_TRUE(idx.ok());
  // Snapshot 3000 has no manifest (and 2000's is gone): the older one the
  // load chain offers instead is not folded in as 3000's content.
  fs::remove(second);
  fhIndex updated = **idx;
  ASSERT_TRUE(e.svc->updateFHIndex(e.ctx, e.id, e.repo, updated, secs({3000}), secs({1000, 2000, 3000})).ok());
  EXPECT_EQ(updated.St, secs({1000, 2000, 3000}));
  EXPECT_EQ(updated.Files, (**idx).Files);
  testing::expectHistory(updated.query("f"), {span(2000, 3000, "b", 0), span(1000, 1000, "a", 0)});
}

TEST(FHIndexPrune, KeepsContentStillHeldInItsSpan) {
  FiveSnapshots e;
  auto full = e.svc->buildFHIndex(e.ctx, e.id, e.repo, secs({1000, 2000, 3000, 4000, 5000}));
  ASSERT_TRUE(full.ok());
  struct Case {
    std::vector<int64_t> kept;
    std::string path;
    std::vector<snapshot::FileHistoryEntry> want;
  };
  const int64_t delta = static_cast<int64_t>(e.B.size() - e.A.size());
  const std::vector<Case> cases = {
      // The snapshot where A and "s" were first seen goes: both move to
      // the first kept snapshot of their spans instead of vanishing.
      {secs({2000, 3000, 4000, 5000}), "same.txt", {span(2000, 5000, "s", 0)}},
      {secs({2000, 3000, 4000, 5000}), "docs/f.txt", {span(3000, 5000, e.A, 0 - delta), span(2000, 2000, e.B, 0)}},
      {secs({2000, 3000, 4000, 5000}), "gap.txt", {span(2000, 5000, "g", 0)}},
      // B's only snapshot goes: A runs on.
      {secs({1000, 3000, 5000}), "docs/f.txt", {span(1000, 5000, e.A, 0)}},
      // The first A's span [1000] goes, B stays, the second A stays.
      {secs({2000, 4000}), "docs/f.txt", {span(4000, 4000, e.A, 0 - delta), span(2000, 2000, e.B, 0)}},
      {{}, "same.txt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " kept " + std::to_string(c.kept.size()));
    fhIndex idx = **full;
    manifestFallbackService::pruneFHIndex(idx, c.kept);
    EXPECT_EQ(idx.St, c.kept);
    EXPECT_TRUE(idx.wellFormed());
    testing::expectHistory(idx.query(c.path), c.want);
  }
  // Without deletions in the pruned spans, pruning gives what a build over
  // the kept snapshots gives.
  fhIndex idx = **full;
  manifestFallbackService::pruneFHIndex(idx, secs({1000, 3000, 4000, 5000}));
  auto built = e.svc->buildFHIndex(e.ctx, e.id, e.repo, secs({1000, 3000, 4000, 5000}));
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(idx, **built);
  // Nothing kept: nothing left.
  manifestFallbackService::pruneFHIndex(idx, {});
  EXPECT_TRUE(idx.St.empty());
  EXPECT_TRUE(idx.Files.empty());
}

// The packed form answers every query as the map does: paths on both sides
// of each sampled path, paths that only share a prefix, texts outside the
// hex alphabet and versions whose position lies outside the times.
TEST(FHIndexPacked, AnswersAsTheMapDoes) {
  std::mt19937 rng(7);
  fhIndex idx = sample();
  idx.St = {1000, 2000, 3000, 4000};
  for (int i = 0; i < 1000; ++i) {
    const std::string p = "d" + std::to_string(i % 13) + "/f" + std::to_string(i);
    auto& v = idx.Files[p];
    for (int64_t at = static_cast<int64_t>(rng() % 2); at < 5; at += 1 + static_cast<int64_t>(rng() % 2)) {
      v.push_back({at, rng() % 5 == 0 ? "" : base::Sha256Hex(p + std::to_string(rng() % 3)), at * 10 - 5});
    }
  }
  auto packed = fhPackedIndex::Pack(idx);
  EXPECT_EQ(packed->size(), idx.Files.size());
  EXPECT_EQ(packed->St, idx.St);
  std::vector<std::string> asked;
  for (const auto& [p, v] : idx.Files) {
    asked.push_back(p);
    asked.push_back(p + "x");
    asked.push_back(p.substr(0, p.size() - 1));
  }
  for (const char* p : {"", " ", "a", "zzz", "d1", "d1/", "d1/f1000", "dir/a b/ü.tx", "\xff"}) asked.push_back(p);
  auto text = [](const std::vector<snapshot::FileHistoryEntry>& h) {
    std::string out;
    for (const auto& e : h) {
      out += std::to_string(e.FirstSeen) + " " + std::to_string(e.LastSeen) + " " + std::to_string(e.Size) + " " +
             e.ContentHash + " " + std::to_string(e.SizeDelta) + (e.IsDeleted ? " deleted" : "") + "\n";
    }
    return out;
  };
  size_t found = 0;
  for (const auto& p : asked) {
    const auto want = idx.query(p);
    found += !want.empty();
    EXPECT_EQ(text(packed->query(p)), text(want)) << p;
  }
  EXPECT_GT(found, idx.Files.size() / 2);
  // Held in a small share of what the map takes.
  EXPECT_LT(packed->Bytes(), static_cast<int64_t>(idx.Files.size()) * 200);
  EXPECT_TRUE(fhPackedIndex::Pack(fhIndex{})->query("a").empty());
  // The stored form written from the packed one is the map's, byte for byte.
  EXPECT_EQ(packed->Encode(), encodeFHIndex(idx));
  EXPECT_EQ(fhPackedIndex::Pack(fhIndex{})->Encode(), encodeFHIndex(fhIndex{}));
}

TEST(FHIndexStore, SavedPrivatelyAndLoadedBack) {
  HistoryEnv e;
  const fhIndex idx = sample();
  ASSERT_TRUE(e.svc->saveFHIndex(7, idx).ok());
  const std::string path = e.svc->fhIndexPath(7);
  EXPECT_EQ(path, e.dataDir + "/file-history/7.fhb.zst");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ombrel::compress::IsZstdFrame(base::AsBytes(base::testing::ReadFileText(path))));
  auto back = e.svc->loadFHIndex(7);
  ASSERT_TRUE(back.ok() && *back) << (back.ok() ? "none" : back.error().message());
  // sample() has a time list but its positions fit: it is well formed.
  EXPECT_EQ(**back, idx);

  // Nothing stored, another version, and no data folder: none, no error.
  auto none = e.svc->loadFHIndex(8);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  fhIndex v2 = idx;
  v2.V = 2;
  ASSERT_TRUE(e.svc->saveFHIndex(9, v2).ok());
  auto other = e.svc->loadFHIndex(9);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
  EXPECT_EQ(e.scan->fhIndexPath(7), "");
  EXPECT_TRUE(e.scan->saveFHIndex(7, idx).ok());
  auto memOnly = e.scan->loadFHIndex(7);
  ASSERT_TRUE(memOnly.ok());
  EXPECT_FALSE(*memOnly);
}

TEST(FHIndexStore, DamagedFilesFailToLoad) {
  HistoryEnv e;
  const base::Bytes plain = encodeFHIndex(sample());
  fhIndex outside = sample();
  outside.Files["a"][1].I = 99;
  struct Case {
    const char* name;
    std::string bytes;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"garbage", "garbage", "decode file history index: "},
      {"broken frame", std::string("\x28\xb5\x2f\xfd") + "xxxx", "decompress file history index: "},
      {"cut short", std::string(base::AsString(plain).substr(0, plain.size() - 3)), "decode file history index: "},
      {"position outside", std::string(base::AsString(encodeFHIndex(outside))), "decode file history index: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteBytes(e.svc->fhIndexPath(1), c.bytes);
    auto got = e.svc->loadFHIndex(1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().rfind(c.prefix, 0), 0u) << got.error().message();
  }
  // Plain (uncompressed) data is read as it stands.
  testing::WriteBytes(e.svc->fhIndexPath(1), base::AsString(plain));
  auto got = e.svc->loadFHIndex(1);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(**got, sample());
}

TEST(FHIndexStore, LegacyFileIsMigratedOnce) {
  HistoryEnv e;
  const std::string json =
      R"({"v":1,"sid":5,"st":[1000000,2000000],"f":{"a/b":[{"i":0,"h":"x","s":3},{"i":1,"h":"y","s":4}]}})";
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "zstd" : "plain");
    std::string bytes = json;
    if (compressed) {
      auto z = ombrel::compress::NewCompressor("zstd", 3)->Compress(base::AsBytes(json));
      ASSERT_TRUE(z.ok());
      bytes.assign(z->begin(), z->end());
    }
    fs::remove(e.svc->fhIndexPath(5));
    testing::WriteBytes(e.svc->fhIndexLegacyPath(5), bytes);
    auto got = e.svc->loadFHIndex(5);
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ((*got)->St, (std::vector<int64_t>{1000000, 2000000}));
    EXPECT_EQ((*got)->Files.at("a/b"), (std::vector<fhVersionEntry>{{0, "x", 3}, {1, "y", 4}}));
    EXPECT_FALSE(fs::exists(e.svc->fhIndexLegacyPath(5)));
    ASSERT_TRUE(fs::exists(e.svc->fhIndexPath(5)));
    auto again = e.svc->loadFHIndex(5);
    ASSERT_TRUE(again.ok() && *again);
    EXPECT_EQ(**again, **got);
  }
  // Another version, or JSON that does not parse, does not migrate.
  for (const char* bad : {R"({"v":2,"sid":5})", "{", R"({"v":1,"f":{"a":[{"i":"x"}]}})"}) {
    SCOPED_TRACE(bad);
    fs::remove(e.svc->fhIndexPath(6));
    testing::WriteBytes(e.svc->fhIndexLegacyPath(6), bad);
    auto got = e.svc->loadFHIndex(6);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(*got);
  }
  auto direct = migrateLegacyFHIndex(base::AsBytes("{"));
  EXPECT_FALSE(direct.ok());
}

// Which way getOrBuildFHIndex took, from its log lines (a failed update
// ends in a full rebuild).
std::string wayTaken(base::testing::CaptureLog& log) {
  for (const char* way : {"full rebuild", "incremental prune", "incremental update", "disk cache hit"}) {
    if (log.Count(std::string("file history index ") + way)) return way;
  }
  return "memory";
}

struct CacheEnv : FiveSnapshots {
  CacheEnv() { svc->SetClock(clock); }
  // The way taken by one request for these times.
  std::string request(const std::vector<int64_t>& times, manifestFallbackService* on = nullptr) {
    base::testing::CaptureLog log;
    auto mu = (on ? on : svc.get())->getFHMutex(id);
    std::lock_guard lk(*mu);
    auto got = (on ? on : svc.get())->getOrBuildFHIndex(ctx, id, repo, times);
    EXPECT_TRUE(got.ok()) << got.error().message();
    if (got.ok()) {
      EXPECT_EQ((*got)->St, times);
    }
    warned += log.Count("level=WARN");
    return wayTaken(log);
  }
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  size_t warned = 0;
};

TEST(FHIndexCache, EachRequestTakesTheCheapestWay) {
  CacheEnv e;
  const auto first = secs({1000, 2000, 3000});
  EXPECT_EQ(e.request(first), "full rebuild");
  EXPECT_EQ(e.request(first), "memory");
  // A new reader on the same data folder starts from the stored copy.
  auto fresh = NewManifestFallbackService(e.sources, e.snaps, e.targets, ombrel::crypto::NewAESEncryptor(), e.keys,
                                          ombrel::compress::NewCompressor("zstd", 3), e.dataDir);
  EXPECT_EQ(e.request(first, fresh.get()), "disk cache hit");
  EXPECT_EQ(e.request(secs({1000, 2000, 3000, 4000, 5000})), "incremental update");
  e.svc->InvalidateFHIndex(e.id);
  EXPECT_EQ(e.request(secs({1000, 3000, 4000, 5000})), "incremental prune");
  // An older snapshot cannot be folded in: update fails, full rebuild.
  EXPECT_EQ(e.request(secs({1000, 2000, 3000, 4000, 5000})), "full rebuild");
  EXPECT_EQ(e.warned, 1u);  // "update failed, rebuilding"
  // The rebuilt index is what a build gives.
  auto stored = e.svc->loadFHIndex(e.id);
  auto built = e.svc->buildFHIndex(e.ctx, e.id, e.repo, secs({1000, 2000, 3000, 4000, 5000}));
  ASSERT_TRUE(stored.ok() && *stored && built.ok());
  EXPECT_EQ(**stored, **built);
}

TEST(FHIndexCache, DamagedOrOtherVersionFilesAreRebuilt) {
  CacheEnv e;
  const auto times = secs({1000, 2000, 3000, 4000, 5000});
  testing::WriteBytes(e.svc->fhIndexPath(e.id), "not an index");
  EXPECT_EQ(e.request(times), "full rebuild");
  EXPECT_EQ(e.warned, 1u);  // "load failed, rebuilding"
  auto stored = e.svc->loadFHIndex(e.id);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->St, times);

  fhIndex other = **stored;
  other.V = 2;
  ASSERT_TRUE(e.svc->saveFHIndex(e.id, other).ok());
  e.svc->ClearCaches();
  EXPECT_EQ(e.request(times), "full rebuild");
  EXPECT_EQ(e.warned, 1u);  // no warning for another version
}

TEST(FHIndexCache, IdleEntriesLeaveAfterThirtyMinutes) {
  CacheEnv e;
  const auto times = secs({1000, 2000, 3000, 4000, 5000});
  const int64_t other = e.AddSource({e.repo});
  const base::Time start = e.clock->Now();
  EXPECT_EQ(e.request(times), "full rebuild");
  e.clock->Advance(std::chrono::minutes(30));
  EXPECT_EQ(e.request(times), "memory");  // idle exactly 30 minutes: kept
  e.clock->Advance(std::chrono::minutes(30) + std::chrono::microseconds(1));
  // Another source's request drops the idle entry (this one fails: that
  // source has no manifests).
  {
    auto mu = e.svc->getFHMutex(other);
    std::lock_guard lk(*mu);
    (void)e.svc->getOrBuildFHIndex(e.ctx, other, e.repo, secs({1000}));
  }
  // Back at exactly 30 minutes after the last use the entry would still
  // count as fresh: it is gone all the same.
  e.clock->Set(start.Add(std::chrono::minutes(60)));
  EXPECT_EQ(e.request(times), "disk cache hit");
}

// Indexes held in memory stay within their byte budget: past it the least
// recently used source's index leaves (a later request reads the stored
// copy), while the newest one stays even when it alone passes the budget.
TEST(FHIndexCache, ByteBudgetEvictsTheLeastRecentlyUsed) {
  CacheEnv e;
  const auto times = secs({1000, 2000, 3000, 4000, 5000});
  const int64_t other = e.AddSource({e.repo});
  ManifestEnv::SaveManifest(ombrel::simple::MetaDir(e.repo), other, 1000, {{"x/y.txt", "y"}});
  e.Record(other, 1000 * kSec, e.repo);
  auto requestOther = [&] {
    auto mu = e.svc->getFHMutex(other);
    std::lock_guard lk(*mu);
    auto got = e.svc->getOrBuildFHIndex(e.ctx, other, e.repo, secs({1000}));
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? (*got)->Bytes() : 0;
  };
  // The default budget holds both.
  EXPECT_EQ(e.request(times), "full rebuild");
  const int64_t otherBytes = requestOther();
  EXPECT_EQ(e.svc->fhCachedSources(), (std::vector<int64_t>{e.id, other}));
  EXPECT_EQ(e.request(times), "memory");

  // A budget that holds only the smaller one: the first source's index,
  // used least recently, leaves when the other one is put.
  e.svc->ClearCaches();
  e.svc->SetFHCacheByteBudget(otherBytes);
  EXPECT_EQ(e.request(times), "disk cache hit");
  e.clock->Advance(std::chrono::seconds(1));
  requestOther();
  EXPECT_EQ(e.svc->fhCachedSources(), std::vector<int64_t>{other});
  e.clock->Advance(std::chrono::seconds(1));
  // Put again, alone above the budget, it stays and the other one leaves.
  EXPECT_EQ(e.request(times), "disk cache hit");
  EXPECT_EQ(e.svc->fhCachedSources(), std::vector<int64_t>{e.id});
  EXPECT_EQ(e.request(times), "memory");
}

TEST(FHIndexConsumer, BackupEventsKeepTheIndexCurrent) {
  CacheEnv e;
  auto bus = event::NewBus();
  e.svc->SubscribeBackupEvents(bus);
  base::testing::CaptureLog log;
  // Other payloads are passed over; a completed backup builds the index.
  bus->Publish(event::kBackupCompleted, std::string("not an event"));
  bus->Publish(event::kBackupCompleted, event::BackupCompletedEvent{e.id, 5000 * kSec});
  auto storedTimes = [&]() -> std::vector<int64_t> {
    auto s = e.svc->loadFHIndex(e.id);
    return s.ok() && *s ? (*s)->St : std::vector<int64_t>{};
  };
  ASSERT_TRUE(base::testing::WaitUntil([&] { return storedTimes().size() == 5; }));
  EXPECT_EQ(storedTimes(), secs({1000, 2000, 3000, 4000, 5000}));
  EXPECT_EQ(log.Count("file history index built"), 1u);
  // A history request now finds it in memory.
  EXPECT_EQ(e.request(secs({1000, 2000, 3000, 4000, 5000})), "memory");

  // The next backup folds in one manifest.
  e.snap(6000, {{"docs/f.txt", "C"}});
  bus->Publish(event::kBackupCompleted, event::BackupCompletedEvent{e.id, 6000 * kSec});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return storedTimes().size() == 6; }));
  EXPECT_EQ(log.Count("file history index incremental update"), 1u);
  EXPECT_EQ(log.Count("file history index built"), 1u);

  // A source with only a remote repository gets none.
  const int64_t remote = e.AddSource({"cloud://1/x"});
  e.Record(remote, 1000 * kSec, "cloud://1/x");
  bus->Publish(event::kBackupCompleted, event::BackupCompletedEvent{remote, 1000 * kSec});
  // Events are handled in order: once a later one is done, this one was.
  const int64_t third = e.AddSource({e.repo});
  ManifestEnv::SaveManifest(ombrel::simple::MetaDir(e.repo), third, 1000, {{"x", "y"}});
  e.Record(third, 1000 * kSec, e.repo);
  bus->Publish(event::kBackupCompleted, event::BackupCompletedEvent{third, 1000 * kSec});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return fs::exists(e.svc->fhIndexPath(third)); }));
  EXPECT_FALSE(fs::exists(e.svc->fhIndexPath(remote)));

  // Close ends the subscription and waits for the consumer; the
  // destructor's Close then does nothing more.
  e.svc->Close();
}

}  // namespace
}  // namespace tarnel::services
