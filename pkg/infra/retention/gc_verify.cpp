// The sampled existence checks before and after a collection's deletion.
#include <algorithm>
#include <random>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/retention/gc_guards.h"
#include "pkg/infra/retention/internal.h"

namespace tarnel::retention {

namespace {

// Sample sizes.
constexpr size_t kLargeAliveSet = 10'000;
// Both thresholds are compared with a strict greater-than, so exactly 10'000 alive hashes or 1'000
// deletions still count as small.
constexpr size_t kLargeDeletion = 1'000;
constexpr size_t kPreSample = 100, kPreSampleLarge = 500;
constexpr size_t kPostSample = 20, kPostSampleLarge = 100;

}  // namespace

// Draws up to n entries without repeating a position. A list of n or fewer comes back whole and in
// its own order, so a small set is checked completely.
std::vector<std::string> sampleStrings(const std::vector<std::string>& list, size_t n) {
  if (n >= list.size()) return list;
  std::vector<std::string> copy = list;
  // Seeding from the clock makes separate runs draw different samples, so repeated collections
  // cover more of a large set. The shuffle works on a copy, as the caller's list is const.
  std::mt19937_64 rng(static_cast<uint64_t>(base::Now().UnixNano()));
  std::shuffle(copy.begin(), copy.end(), rng);
  copy.resize(n);
  return copy;
}

// Asks the store about a random sample and keeps three counts: sampled (drawn), examined
// (answered) and missing (answered with no). It passes no verdict; checkAliveSample reads the gaps
// between the counts.
aliveSampleCheck verifyAliveSample(const base::Context& ctx, blobDeleter& deleter,
                                   const std::vector<std::string>& hashes, size_t sampleSize, const std::string& label,
                                   const std::string& component) {
  aliveSampleCheck out;
  const auto sample = sampleStrings(hashes, sampleSize);
  out.sampled = static_cast<int64_t>(sample.size());
  for (const auto& h : sample) {
    auto found = deleter.Exists(ctx, h);
    if (!found.ok()) {
      // A failed lookup leaves examined behind sampled. Once the context is done the rest is not
      // asked, and the same gap shows it.
      if (ctx.Done()) break;
      continue;
    }
    ++out.examined;
    if (!*found) {
      base::Log().Error("pre-GC verify: alive blob not found",
                        {{"component", component}, {"repo", label}, {"blob", internal::ShortHash(h)}});
      ++out.missing;
    }
  }
  return out;
}

base::Result<aliveSampleCheck> checkAliveSample(const base::Context& ctx, blobDeleter& deleter,
                                                const std::vector<std::string>& hashes, const aliveSampleSizes& sizes,
                                                const std::string& label, const std::string& component,
                                                const base::Logger& log, const std::string& where) {
  // With the sizes from preGCVerify, 10'000 hashes give a first sample of 100 and 10'001 give 500.
  const size_t first = hashes.size() > sizes.largeAbove ? sizes.large : sizes.small;
  auto check = verifyAliveSample(ctx, deleter, hashes, first, label, component);
  // A small sample that finds a loss is drawn again at the large size, and the new counts replace
  // the old ones. A first sample that was already large is not repeated.
  if (first < sizes.large && check.missing > 0) {
    log.Warn("pre-GC verify: initial sample found missing blobs, expanding to confirm",
             {{"initial_missing", check.missing}, {"initial_sampled", check.examined}});
    check = verifyAliveSample(ctx, deleter, hashes, sizes.large, label, component);
  }
  // Losses are tested before unanswered lookups, so a known loss is the error reported. With 500
  // sampled, 480 answered and 2 missing, the text says 2/480.
  if (check.missing > 0) {
    return base::Errorf("pre-GC verify: %d/%d alive blob(s) missing from %s — alive set may be stale or incomplete",
                        check.missing, check.examined, where);
  }
  // A sampled hash whose existence could not be learnt proves nothing: the
  // store may be failing exactly where the alive set is wrong.
  if (check.examined < check.sampled) {
    return base::Errorf("pre-GC verify: %d/%d sampled alive blob(s) could not be checked",
                        check.sampled - check.examined, check.sampled);
  }
  return check;
}

// Any error here comes from checkAliveSample, whether blobs were missing or lookups went
// unanswered. An empty alive set passes without asking the store.
base::Status preGCVerify(const base::Context& ctx, blobDeleter& deleter, const std::unordered_set<std::string>& alive,
                         const std::string& repo) {
  if (alive.empty()) return base::OkStatus();
  const std::vector<std::string> list(alive.begin(), alive.end());
  const auto log = base::Log().With({{"component", "rungc"}, {"repo", repo}});
  auto check =
      checkAliveSample(ctx, deleter, list, {kPreSample, kPreSampleLarge, kLargeAliveSet}, repo, "rungc", log, "store");
  if (!check.ok()) return check.error();
  log.Info("pre-GC verify passed", {{"sampled", check->examined}});
  return base::OkStatus();
}

// Samples both sides of a finished deletion: deleted blobs should be gone, alive ones present.
// Only a missing alive blob or a cancelled context makes the status an error.
base::Status postGCVerify(const base::Context& ctx, blobDeleter& deleter, const std::unordered_set<std::string>& alive,
                          const std::vector<std::string>& deleted, GCResult& result,
                          std::vector<std::string>* missingOut) {
  // Set on entry, so it stays true when the check fails or is aborted.
  result.PostGCVerified = true;
  auto log = base::Log().With({{"component", "gc"}});
  // Either threshold alone enlarges both samples: 200 alive and 1'001 deleted give n = 100, while
  // 1'000 deleted give 20.
  const size_t n = alive.size() > kLargeAliveSet || deleted.size() > kLargeDeletion ? kPostSampleLarge : kPostSample;
  const auto deletedSample = sampleStrings(deleted, n);
  int64_t stillExist = 0;
  for (const auto& h : deletedSample) {
    auto found = deleter.Exists(ctx, h);
    if (!found.ok()) {
      if (ctx.Done()) return base::Errorf("post-GC verify aborted: %w", ctx.Err().error());
      continue;
    }
    if (*found) {
      log.Error("post-GC verify: deleted blob still exists", {{"blob", internal::ShortHash(h)}});
      ++stillExist;
    }
  }
  // A leftover blob wastes space but loses no data, so it goes into result.Errors and the run
  // continues to the alive sample.
  if (stillExist > 0) {
    result.Errors.push_back(base::Format("post-GC verify: %d/%d deleted blob(s) still exist (delete may have failed)",
                                         stillExist, deletedSample.size()));
    log.Error("POST-GC VERIFY FAILED: deleted blobs still exist",
              {{"still_exist", stillExist}, {"sampled", deletedSample.size()}});
  }
  const auto aliveSample = sampleStrings(std::vector<std::string>(alive.begin(), alive.end()), n);
  int64_t missing = 0;
  for (const auto& h : aliveSample) {
    auto found = deleter.Exists(ctx, h);
    if (!found.ok()) {
      if (ctx.Done()) return base::Errorf("post-GC verify aborted: %w", ctx.Err().error());
      continue;
    }
    if (!*found) {
      log.Error("post-GC verify: alive blob missing", {{"blob", internal::ShortHash(h)}});
      ++missing;
      // Hashes are appended as they are found, without clearing the list, so the caller keeps
      // those found before an abort.
      if (missingOut) missingOut->push_back(h);
    }
  }
  // stillExist has no say here; it is only logged beside the pass.
  if (missing == 0) {
    log.Info("post-GC verify passed", {{"deleted_sampled", deletedSample.size()},
                                       {"alive_sampled", aliveSample.size()},
                                       {"deleted_still_exist", stillExist}});
    return base::OkStatus();
  }
  result.PostGCMissing = missing;
  result.Errors.push_back(
      base::Format("post-GC verify: %d/%d alive blob(s) missing (data loss risk)", missing, aliveSample.size()));
  log.Error("POST-GC VERIFY FAILED: alive blobs missing after GC",
            {{"missing", missing}, {"sampled", aliveSample.size()}});
  return base::Errorf("post-GC verify: %d/%d alive blob(s) missing after GC", missing, aliveSample.size());
}

}  // namespace tarnel::retention
