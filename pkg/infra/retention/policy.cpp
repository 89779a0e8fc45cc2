// Retention policies and the keep set: which snapshots of a source survive
// its policy, with a reason for each, and which are deleted. Pinned and
// AI-noted snapshots and those outside the tag filter are never deleted.
// Dates are the snapshots' local calendar fields, each read once.
#include <time.h>

#include <algorithm>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

using internal::GCLog;
using internal::HasPrefix;
using internal::HasSuffix;
using internal::RLog;

namespace {

// C++ division truncates toward zero, so one is taken off when there is a remainder and the signs
// differ. FloorDiv(-1, 1000000) gives -1, not 0, which puts an instant just before 1970 in the
// second it belongs to. The divisor must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The local calendar fields of one instant, with its ISO 8601 week.
struct localFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Near 1 January isoYear can differ from year: 1 January 2027 has year 2027 but isoYear 2026 and
  // isoWeek 53.
  int isoYear = 0, isoWeek = 0;
};

// Weeks in an ISO week-numbering year: 53 when it begins on a Thursday, or
// on a Wednesday in a leap year.
int IsoWeeksInYear(int y) {
  // p(n) is the weekday of 31 December of year n, with Sunday as 0. p(2026) is 2517 % 7 = 4, a
  // Thursday, so 2026 has 53 weeks. The second test, p(y - 1) == 3, catches a year whose eve was a
  // Wednesday.
  auto p = [](int n) { return (n + n / 4 - n / 100 + n / 400) % 7; };
  return (p(y) == 4 || p(y - 1) == 3) ? 53 : 52;
}

// The result depends on the process time zone at the time of the call, and the part below a second
// is dropped.
localFields LocalFieldsOf(int64_t micros) {
  const time_t secs = static_cast<time_t>(FloorDiv(micros, 1'000'000));
  struct tm tm {};
  localtime_r(&secs, &tm);
  localFields f;
  f.year = tm.tm_year + 1900;
  f.month = tm.tm_mon + 1;
  f.day = tm.tm_mday;
  f.hour = tm.tm_hour;
  f.minute = tm.tm_min;
  f.second = tm.tm_sec;
  // tm_wday starts at Sunday = 0; this turns it to Monday = 0 and Sunday = 6, as ISO weeks begin
  // on Monday.
  const int mondayBased = (tm.tm_wday + 6) % 7;
  // tm_yday counts from 0. For Wednesday 17 June 2026 it is 167 and mondayBased is 2, so (167 - 2
  // + 10) / 7 gives week 25.
  int week = (tm.tm_yday - mondayBased + 10) / 7;
  f.isoYear = f.year;
  // Week 0 means that the first days of January still belong to the last week of the year before.
  // For Friday 1 January 2027 the sum is (0 - 4 + 10) / 7 = 0, which becomes week 53 of 2026.
  if (week < 1) {
    f.isoYear = f.year - 1;
    week = IsoWeeksInYear(f.isoYear);
  } else if (week > IsoWeeksInYear(f.year)) {
    // Late December can already be week 1 of the next year. Tuesday 31 December 2024 gives (365 -
    // 1 + 10) / 7 = 53, but 2024 has 52 weeks, so it becomes week 1 of 2025.
    f.isoYear = f.year + 1;
    week = 1;
  }
  f.isoWeek = week;
  return f;
}

std::string Stamp(const localFields& f) {
  return base::Format("%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// The keep set in this file grows only through here, which keeps it in step with the reasons. A
// second reason for the same id leaves the set as it is and is joined with a comma, as in
// "hourly[...],daily[...]".
void AddReason(keepDecision& d, int64_t id, const std::string& reason) {
  d.keep.insert(id);
  auto& r = d.reasons[id];
  r = r.empty() ? reason : r + "," + reason;
}

// Indices of the snapshots, newest first.
std::vector<size_t> NewestFirst(const std::vector<snapshot::Snapshot>& snaps) {
  std::vector<size_t> idx(snaps.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // Listings come newest first already: one pass tells, and no sort follows.
  auto newer = [&](size_t a, size_t b) { return snaps[a].Timestamp > snaps[b].Timestamp; };
  // Equal timestamps count as sorted and then keep their list order. If a sort is needed, their
  // order among themselves is unspecified.
  if (!std::is_sorted(idx.begin(), idx.end(), newer)) std::sort(idx.begin(), idx.end(), newer);
  return idx;
}

// Newest first, snapshots without an AI note ahead of the noted ones.
std::vector<size_t> UnnotedNewestFirst(const std::vector<snapshot::Snapshot>& snaps,
                                       const std::unordered_set<int64_t>& aiNoted) {
  std::vector<size_t> idx = NewestFirst(snaps);
  // The partition must be stable, or each group would lose its newest-first order. With ids 6 to 1
  // and notes on 6 and 5, the result is 4, 3, 2, 1, 6, 5.
  std::stable_partition(idx.begin(), idx.end(), [&](size_t i) { return !aiNoted.count(snaps[i].Timestamp); });
  return idx;
}

// The cutoff of the keep-all window: calendar days, weeks and months in
// local time, exact hours for any other unit.
int64_t WindowCutoff(base::Time now, int64_t v, const std::string& unit) {
  const int64_t nowMicros = now.UnixMicro();
  // Any other unit, the empty one and "minutes" included, counts as hours: a value of 2 goes back
  // 7,200 seconds. WindowLabel has to treat units the same way, or a reason would name another
  // window than the one applied.
  if (unit != "days" && unit != "weeks" && unit != "months") return nowMicros - v * 3'600'000'000LL;
  const time_t secs = static_cast<time_t>(FloorDiv(nowMicros, 1'000'000));
  struct tm tm {};
  localtime_r(&secs, &tm);
  // The day may drop to zero or below, and mktime brings it back into range: 10 June less 14 days
  // is day -4 of June, which is 27 May.
  if (unit == "days") tm.tm_mday -= static_cast<int>(v);
  if (unit == "weeks") tm.tm_mday -= static_cast<int>(7 * v);
  // A day that the target month lacks runs over into the next one: 31 May less three months is 31
  // February, which mktime turns into 3 March in a common year.
  if (unit == "months") tm.tm_mon -= static_cast<int>(v);
  // With -1 mktime works out for itself whether summer time holds on the target date. Keeping
  // today's flag would move the cutoff by an hour when the window crosses a clock change.
  tm.tm_isdst = -1;
  const time_t back = mktime(&tm);
  // mktime returns whole seconds, so the microseconds of now are added back and the cutoff keeps
  // its full precision.
  return static_cast<int64_t>(back) * 1'000'000 + (nowMicros - FloorDiv(nowMicros, 1'000'000) * 1'000'000);
}

std::string WindowLabel(int64_t v, const std::string& unit) {
  if (unit == "days") return base::Format("%dd", v);
  if (unit == "weeks") return base::Format("%dw", v);
  if (unit == "months") return base::Format("%dmo", v);
  return base::Format("%dh", v);
}

// Tells whether resolvePolicy filled in a GFS config at all: the untouched default means that the
// policy has no buckets.
bool AllZero(const GFSConfig& g) { return g == GFSConfig{}; }

// How far ahead of this clock a snapshot may be dated before its date is
// taken for a clock that ran ahead.
constexpr base::Duration kFutureSnapshotSkew = std::chrono::minutes(5);

}  // namespace

// Gives code outside this file the same stamp format that the keep reasons use.
std::string internal::SnapshotStamp(int64_t micros) { return Stamp(LocalFieldsOf(micros)); }

// Malformed custom JSON is refused with ErrInvalidPolicy, but a malformed GFS override is only
// logged and the defaults apply. A policy name that is neither "custom" nor "smart" leaves the
// config at its defaults, so only the minimum count works.
base::Result<resolvedPolicy> RetentionService::resolvePolicy(const base::Context& ctx, int64_t source_id,
                                                             const std::string& policy, const std::string& custom) {
  resolvedPolicy out;
  if (policy == "custom" && !custom.empty()) {
    auto j = base::JsonParse(custom);
    if (!j.ok()) {
      return base::Error::OfKind(ErrInvalidPolicy, "invalid custom retention config: " + j.error().message());
    }
    if (auto st = FromJson(*j, &out.cfg); !st.ok()) {
      return base::Error::OfKind(ErrInvalidPolicy, "invalid custom retention config: " + st.error().message());
    }
  }
  if (out.cfg.Type == "gfs" || policy == "smart") {
    GFSConfig g = SmartGFSDefaults();
    // The override comes from two places: a custom policy of type gfs nests it in its config,
    // while for "smart" the whole custom text is the override.
    const std::string overrideText = out.cfg.Type == "gfs" ? out.cfg.Config : (policy == "smart" ? custom : "");
    if (!overrideText.empty()) {
      GFSConfig o;
      auto j = base::JsonParse(overrideText);
      base::Status st = j.ok() ? FromJson(*j, &o) : base::Status(j.error());
      if (!st.ok()) {
        RLog().Warn("retention: failed to parse user GFS config, using SmartGFSDefaults",
                    {{"source_id", source_id}, {"error", st.error()}, {"raw", overrideText}});
      } else {
        // Zero cannot be told from absent here, so it keeps the default window.
        // {"daily":2,"keep_all_value":0} over the smart defaults ends with 2 daily and still 1
        // hour of keep-all.
        if (o.KeepAllValue > 0) g.KeepAllValue = o.KeepAllValue;
        if (!o.KeepAllUnit.empty()) g.KeepAllUnit = o.KeepAllUnit;
        // The counts are optional values: an absent one keeps the default, while an explicit 0
        // replaces it and switches that level off.
        if (o.Hourly) g.Hourly = o.Hourly;
        if (o.Daily) g.Daily = o.Daily;
        if (o.Weekly) g.Weekly = o.Weekly;
        if (o.Monthly) g.Monthly = o.Monthly;
        if (o.Yearly) g.Yearly = o.Yearly;
      }
    }
    out.gfsCfg = g;
  }
  out.keepLast = out.cfg.KeepLast;
  out.minCount = out.cfg.MinCount;
  // The policy's own minimum wins, and the source's setting is read only when the policy gives
  // none. A failed lookup or an unknown source is no error here: the count then ends at 1.
  if (out.minCount < 1 && d_.sourceRepo) {
    auto src = d_.sourceRepo->GetByID(ctx, source_id);
    if (src.ok() && src->has_value()) out.minCount = (*src)->RetentionMinCount;
  }
  // A policy that keeps nothing would delete every snapshot: the newest
  // one always stays.
  if (out.minCount < 1) out.minCount = 1;
  return out;
}

base::Result<std::unordered_set<int64_t>> RetentionService::loadAINoteTimestamps(const base::Context& ctx,
                                                                                 int64_t source_id) {
  std::unordered_set<int64_t> out;
  if (!d_.snapshotNoteRepo) return out;
  auto notes = d_.snapshotNoteRepo->List(ctx, source_id);
  // The error is passed on because an empty set in its place would make AI-noted snapshots
  // deletable.
  if (!notes.ok()) return base::Errorf("load ai note timestamps: %w", notes.error());
  for (const auto& n : *notes) {
    // Notes are tied to a snapshot by its time and not by its id, so the callers look up the
    // Timestamp. Notes from other origins give no protection.
    if (n.Source == "ai") out.insert(n.SnapshotTime);
  }
  return out;
}

// A snapshot dropped here is not a deletion candidate: buildDeletePlan touches only what passed
// the filter. The order of the input is kept.
std::vector<snapshot::Snapshot> RetentionService::filterByTags(const std::vector<snapshot::Snapshot>& snaps,
                                                               const std::vector<std::string>& include,
                                                               const std::vector<std::string>& exclude) {
  if (include.empty() && exclude.empty()) return snaps;
  auto carries = [](const snapshot::Snapshot& s, const std::vector<std::string>& tags) {
    return std::any_of(s.Tags.begin(), s.Tags.end(),
                       [&](const std::string& t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); });
  };
  std::vector<snapshot::Snapshot> out;
  for (const auto& s : snaps) {
    // Exclusion is tested first, so a snapshot that carries both an included and an excluded tag
    // is left out.
    if (carries(s, exclude)) continue;
    if (!include.empty() && !carries(s, include)) continue;
    out.push_back(s);
  }
  return out;
}

// The keep-all window is applied first, then each level picks one snapshot per calendar bucket
// from those older than the window. One snapshot can serve several levels and then collects
// several reasons. The current time is passed in, so the result depends on the arguments and the
// time zone alone.
keepDecision RetentionService::applyGFSWithNow(const std::vector<snapshot::Snapshot>& snaps, base::Time now,
                                               const std::unordered_set<int64_t>& aiNoted, const GFSConfig& cfg) {
  keepDecision d;
  const std::vector<size_t> order = NewestFirst(snaps);
  std::vector<localFields> fields(snaps.size());
  for (size_t i = 0; i < snaps.size(); ++i) fields[i] = LocalFieldsOf(snaps[i].Timestamp);

  // Marks what the window has kept. These snapshots open no bucket, so the level counts start
  // below the window: with a one-hour window, 24 hourly buckets come on top of that hour.
  std::vector<bool> inWindow(snaps.size(), false);
  if (cfg.KeepAllValue > 0) {
    const int64_t cutoff = WindowCutoff(now, cfg.KeepAllValue, cfg.KeepAllUnit);
    const std::string label = "keep_all(" + WindowLabel(cfg.KeepAllValue, cfg.KeepAllUnit) + ")[";
    for (size_t i : order) {
      // The cutoff itself is inside the window. There is no upper limit here; planRetention takes
      // out the snapshots dated too far ahead.
      if (snaps[i].Timestamp < cutoff) continue;
      inWindow[i] = true;
      AddReason(d, snaps[i].ID, label + Stamp(fields[i]) + "]");
    }
  }

  struct level {
    const char* name;
    int64_t count;
    int64_t (*key)(const localFields&);
  };
  // The order of this table is the order of the reasons in the joined text. The keys are calendar
  // fields written as one number: 17 June 2026 at 11 h is 2026061711 hourly and 20260617 daily.
  // The weekly key uses isoYear, so a week across New Year stays one bucket.
  const level levels[] = {
      {"hourly", cfg.GetHourly(),
       [](const localFields& f) -> int64_t {
         return ((int64_t{f.year} * 100 + f.month) * 100 + f.day) * 100 + f.hour;
       }},
      {"daily", cfg.GetDaily(),
       [](const localFields& f) -> int64_t { return (int64_t{f.year} * 100 + f.month) * 100 + f.day; }},
      {"weekly", cfg.GetWeekly(), [](const localFields& f) -> int64_t { return int64_t{f.isoYear} * 100 + f.isoWeek; }},
      {"monthly", cfg.GetMonthly(), [](const localFields& f) -> int64_t { return int64_t{f.year} * 100 + f.month; }},
      {"yearly", cfg.GetYearly(), [](const localFields& f) -> int64_t { return f.year; }},
  };
  for (const level& lv : levels) {
    // A count below 1 switches the level off. It must be caught before the cast to size_t, which
    // would turn a negative count into a huge one.
    if (lv.count < 1) continue;
    // Walking newest first, buckets are made in the order of their newest
    // snapshot, which is the order the level chooses them in; members stay
    // newest first.
    // Keys change in runs along the sorted list, so the map is asked only
    // where the key changes; only the first `count` buckets keep members.
    const size_t take = static_cast<size_t>(lv.count);
    std::unordered_map<int64_t, size_t> byKey;
    std::vector<std::vector<size_t>> buckets;
    bool havePrev = false;
    int64_t prevKey = 0;
    size_t prevBucket = 0;
    for (size_t i : order) {
      if (inWindow[i]) continue;
      const int64_t key = lv.key(fields[i]);
      if (!havePrev || key != prevKey) {
        // The size before insertion is the index of the bucket about to be made. A key seen before
        // keeps its old index, so a key that returns after another run joins its earlier bucket.
        auto [it, made] = byKey.emplace(key, buckets.size());
        if (made) buckets.emplace_back();
        havePrev = true;
        prevKey = key;
        prevBucket = it->second;
      }
      // Buckets beyond the count are still created, so that the indices stay right, but they stay
      // empty.
      if (prevBucket < take) buckets[prevBucket].push_back(i);
    }
    for (size_t b = 0; b < std::min(buckets.size(), take); ++b) {
      const auto& members = buckets[b];
      // front() needs no check: every bucket below the count received the snapshot that created
      // it.
      size_t chosen = members.front();
      for (size_t i : members) {
        // The newest snapshot without an AI note takes the slot, since a noted one stays anyway.
        // If all members are noted, the newest of them is named and the bucket still uses up one
        // of the count.
        if (!aiNoted.count(snaps[i].Timestamp)) {
          chosen = i;
          break;
        }
      }
      AddReason(d, snaps[chosen].ID, std::string(lv.name) + "[" + Stamp(fields[chosen]) + "]");
    }
  }
  return d;
}

keepDecision RetentionService::applyKeepLast(const std::vector<snapshot::Snapshot>& snaps, int64_t n,
                                             const std::unordered_set<int64_t>& aiNoted) {
  keepDecision d;
  const std::vector<size_t> order = UnnotedNewestFirst(snaps, aiNoted);
  // A negative n is raised to 0 before the cast, so it keeps nothing instead of everything. Noted
  // snapshots get a slot only when there are fewer than n others.
  const size_t take = std::min(order.size(), static_cast<size_t>(std::max<int64_t>(n, 0)));
  d.keep.reserve(take);
  d.reasons.reserve(take);
  const std::string label = base::Format("keep_last(%d)[", n);
  for (size_t k = 0; k < take; ++k) {
    const auto& s = snaps[order[k]];
    AddReason(d, s.ID, label + Stamp(LocalFieldsOf(s.Timestamp)) + "]");
  }
  return d;
}

keepDecision RetentionService::computeKeepSet(const std::vector<snapshot::Snapshot>& filtered,
                                              const resolvedPolicy& policy,
                                              const std::unordered_set<int64_t>& aiNoted) {
  keepDecision d;
  if (!AllZero(policy.gfsCfg)) d = applyGFSWithNow(filtered, clock_->Now(), aiNoted, policy.gfsCfg);
  if (policy.keepLast > 0) {
    keepDecision last = applyKeepLast(filtered, policy.keepLast, aiNoted);
    // In the order of the list, so that reasons append predictably.
    for (const auto& s : filtered) {
      // A snapshot that the buckets kept as well gets both reasons, the keep_last one after the
      // others.
      if (auto it = last.reasons.find(s.ID); it != last.reasons.end()) AddReason(d, s.ID, it->second);
    }
  }
  // The minimum only tops up what the other rules kept and never adds to a set that is large
  // enough. Four kept under a minimum of 5 gain one more; a minimum of 10 over six snapshots keeps
  // all six.
  if (policy.minCount > 0 && d.keep.size() < static_cast<size_t>(policy.minCount)) {
    for (size_t i : UnnotedNewestFirst(filtered, aiNoted)) {
      if (d.keep.size() >= static_cast<size_t>(policy.minCount)) break;
      const auto& s = filtered[i];
      // A snapshot already kept is passed over: it would gain a reason without bringing the count
      // closer to the minimum.
      if (d.keep.count(s.ID)) continue;
      AddReason(d, s.ID, base::Format("min_count(%d)[", policy.minCount) + Stamp(LocalFieldsOf(s.Timestamp)) + "]");
    }
  }
  return d;
}

base::Result<std::unordered_set<int64_t>> RetentionService::listPinnedTimestamps(const base::Context& ctx,
                                                                                 int64_t source_id) {
  std::unordered_set<int64_t> out;
  if (!d_.pinRepo || !d_.sourceRepo) return out;
  auto paths = d_.sourceRepo->GetRepoPaths(ctx, source_id);
  // One failed listing fails the whole plan, since a partial set would leave pinned snapshots open
  // to deletion.
  if (!paths.ok()) return base::Errorf("list repo paths of source %d: %w", source_id, paths.error());
  for (const auto& p : *paths) {
    auto pins = d_.pinRepo->List(ctx, source_id, p);
    if (!pins.ok()) return base::Errorf("list pins for repo %s: %w", p, pins.error());
    // The pins of all repositories of the source end in one set, so a pin in one of them protects
    // the snapshot in every one.
    for (const auto& pin : *pins) out.insert(pin.SnapshotTime);
  }
  return out;
}

base::Result<deletePlan> RetentionService::buildDeletePlan(const base::Context& ctx, int64_t source_id,
                                                           const std::vector<snapshot::Snapshot>& all,
                                                           const keepDecision& decision,
                                                           const std::unordered_set<int64_t>& aiNoted,
                                                           const std::vector<snapshot::Snapshot>& filtered) {
  deletePlan plan;
  plan.pinned = BASE_TRY(listPinnedTimestamps(ctx, source_id));
  plan.inFiltered.reserve(filtered.size());
  for (const auto& s : filtered) plan.inFiltered.insert(s.ID);
  plan.deleteSet.reserve(filtered.size());
  for (const auto& s : all) {
    // The keep set holds ids, while pins and notes know a snapshot by its time; hence the two
    // kinds of lookup.
    const bool isProtected = decision.keep.count(s.ID) || plan.pinned.count(s.Timestamp) || aiNoted.count(s.Timestamp);
    if (isProtected || !plan.inFiltered.count(s.ID)) continue;
    // toDelete holds times and deleteSet holds ids of the same snapshots, so the two must change
    // together.
    plan.toDelete.push_back(s.Timestamp);
    plan.deleteSet.insert(s.ID);
    plan.estimatedBytesFreed += s.NewBytes;
  }
  return plan;
}

// The order matters: the policy supplies the tags, the notes must be known before slots are given
// out, and the future-dated and latest snapshots must be in the keep set before the delete plan is
// built from it.
base::Result<retentionPlan> RetentionService::planRetention(const base::Context& ctx, int64_t source_id,
                                                            const std::string& policy, const std::string& custom,
                                                            const std::vector<snapshot::Snapshot>& all) {
  retentionPlan out;
  out.policy = BASE_TRY(resolvePolicy(ctx, source_id, policy, custom));
  // Without tags the filter keeps every snapshot: no copy is made.
  const bool byTags = !out.policy.cfg.IncludeTags.empty() || !out.policy.cfg.ExcludeTags.empty();
  std::vector<snapshot::Snapshot> tagged;
  if (byTags) tagged = filterByTags(all, out.policy.cfg.IncludeTags, out.policy.cfg.ExcludeTags);
  // Both branches name an existing vector, so the reference copies nothing. It points into tagged
  // when tags are set.
  const std::vector<snapshot::Snapshot>& filtered = byTags ? tagged : all;
  out.aiNoted = BASE_TRY(loadAINoteTimestamps(ctx, source_id));
  // A snapshot dated after now (a clock that once ran ahead) would hold a
  // keep slot for ever and push every new one out: it takes no slot and is
  // kept, flagged. The snapshot recorded last (the highest id) is kept
  // whatever its date says.
  const int64_t futureCut = clock_->Now().Add(kFutureSnapshotSkew).UnixMicro();
  const bool anyFuture =
      std::any_of(filtered.begin(), filtered.end(), [&](const auto& s) { return s.Timestamp > futureCut; });
  std::vector<snapshot::Snapshot> current;
  if (anyFuture) {
    for (const auto& s : filtered) {
      if (s.Timestamp <= futureCut) current.push_back(s);
    }
  }
  // Future-dated snapshots are left out of the slot count but stay in filtered, which the delete
  // plan uses; the loop below puts them in the keep set.
  out.decision = computeKeepSet(anyFuture ? current : filtered, out.policy, out.aiNoted);
  const snapshot::Snapshot* latest = nullptr;
  // Walks the full list and not the filtered one, so a future date is flagged and the highest id
  // found whatever the tags are.
  for (const auto& s : all) {
    if (!latest || s.ID > latest->ID) latest = &s;
    if (s.Timestamp <= futureCut) continue;
    out.futureDated.push_back(s.Timestamp);
    AddReason(out.decision, s.ID, "future_dated[" + Stamp(LocalFieldsOf(s.Timestamp)) + "]");
    RLog().Warn("retention: snapshot dated in the future, kept and left out of the policy",
                {{"source_id", source_id},
                 {"snapshot_time", s.Timestamp},
                 {"snapshot", base::Time::FromUnixMicro(s.Timestamp).UTC().FormatRFC3339()},
                 {"now", clock_->Now().UTC().FormatRFC3339()}});
  }
  // An AI-noted latest snapshot needs no entry here, as the delete plan spares it by its note.
  if (latest && !out.decision.keep.count(latest->ID) && !out.aiNoted.count(latest->Timestamp)) {
    AddReason(out.decision, latest->ID, "latest_completed[" + Stamp(LocalFieldsOf(latest->Timestamp)) + "]");
  }
  out.plan = BASE_TRY(buildDeletePlan(ctx, source_id, all, out.decision, out.aiNoted, filtered));
  // The snapshot records carry no tags, so an exclude tag cannot protect
  // what it names: such a policy deletes nothing.
  const bool anyTags = std::any_of(all.begin(), all.end(), [](const auto& s) { return !s.Tags.empty(); });
  if (!out.policy.cfg.ExcludeTags.empty() && !anyTags) {
    RLog().Warn("retention: exclude_tags set but snapshots carry no tags, nothing deleted", {{"source_id", source_id}});
    // The list, the id set and the byte sum are emptied together so that the plan agrees with
    // itself. The keep decision and its reasons stay as computed.
    out.plan.toDelete.clear();
    out.plan.deleteSet.clear();
    out.plan.estimatedBytesFreed = 0;
  }
  return out;
}

}  // namespace tarnel::retention
