// The weekly verify: every repository of every enabled source verified by
// the retention service, the damaged ones kept as alerts and announced as
// "verify:alert". The alerts, the time of the last verify and the
// repositories still to verify (skipped during a collection, or whose
// verification failed) are stored under the configuration key
// patrol_verify_state, so that a restart neither forgets damage nor
// verifies everything again.
#include <algorithm>
#include <set>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/infra/services/safety/patrol_internal.h"
#include "pkg/infra/services/safety/patrol_service.h"

namespace tarnel::safety {

using detail::plog;

namespace {

constexpr base::Duration kDefaultVerifyInterval = std::chrono::hours(24 * 7);

// Taking the smaller of n and the size keeps the end iterator inside the vector: 12 entries with n
// = 10 give the first 10, 3 entries give all 3.
std::vector<std::string> firstOf(const std::vector<std::string>& v, size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

}  // namespace

// Callers run this through verifyLoaded before they take mu, because the last step locks mu
// exclusively and would deadlock under a lock already held. The text is parsed into a local state
// first, so one bad field leaves verify at its defaults, whose zero time makes the next verify
// due.
void PatrolService::loadVerifyState() {
  if (!d.configRepo) return;
  auto text = d.configRepo->Get(base::Context::Background(), kVerifyStateKey);
  if (!text.ok()) {
    plog().Warn("verify state unreadable, counting as never verified", {{"error", text.error()}});
    return;
  }
  if (text->empty()) return;
  VerifyState st;
  auto fail = [&](const base::Error& err) {
    plog().Warn("verify state unreadable, counting as never verified", {{"error", err}});
  };
  auto j = base::JsonParse(*text);
  if (!j.ok()) return fail(j.error());
  if (!j->is_object()) return fail(base::Error("verify state is not an object"));
  std::string last;
  if (auto s = base::JsonGet(*j, "last_verify_time", &last); !s.ok()) return fail(s.error());
  if (!last.empty()) {
    auto t = base::ParseRFC3339(last);
    if (!t.ok()) return fail(t.error());
    st.lastVerifyTime = *t;
  }
  // An absent or null list counts as no alerts; another type rejects the whole stored state.
  if (const base::Json* alerts = base::JsonFind(*j, "alerts"); alerts && !alerts->is_null()) {
    if (!alerts->is_array()) return fail(base::Error("verify state alerts are not a list"));
    for (const auto& a : *alerts) {
      patrol::VerifyAlert alert;
      if (auto s = patrol::FromJson(a, &alert); !s.ok()) return fail(s.error());
      st.alerts.push_back(std::move(alert));
    }
  }
  std::vector<std::string> pending;
  if (auto s = base::JsonGet(*j, "pending", &pending); !s.ok()) return fail(s.error());
  st.pending.insert(pending.begin(), pending.end());
  std::unique_lock lk(mu);
  verify = std::move(st);
}

void PatrolService::saveVerifyState(const base::Context& ctx, const VerifyState& st) {
  if (!d.configRepo) return;
  base::Json j = base::Json::object();
  // A zero time is written as an empty string, which loadVerifyState leaves unparsed, so "never
  // verified" survives the round trip.
  j["last_verify_time"] = st.lastVerifyTime.IsZero() ? std::string() : st.lastVerifyTime.UTC().FormatRFC3339Nano();
  base::Json alerts = base::Json::array();
  for (const auto& a : st.alerts) alerts.push_back(patrol::ToJson(a));
  j["alerts"] = std::move(alerts);
  j["pending"] = std::vector<std::string>(st.pending.begin(), st.pending.end());
  // A failed write is only logged. runPeriodicVerify has already replaced the state in memory, so
  // this process goes on with the new one.
  if (auto s = d.configRepo->Set(ctx, kVerifyStateKey, base::JsonEncode(j)); !s.ok()) {
    plog().Warn("save verify state failed", {{"error", s.error()}});
  }
}

std::vector<patrol::VerifyAlert> PatrolService::GetVerifyAlerts() {
  std::call_once(verifyLoaded, [this] { loadVerifyState(); });
  std::shared_lock lk(mu);
  return verify.alerts;
}

base::Time PatrolService::GetLastVerifyTime() {
  std::call_once(verifyLoaded, [this] { loadVerifyState(); });
  std::shared_lock lk(mu);
  return verify.lastVerifyTime;
}

// Works on a copy of the state and holds mu only to take it and to put the new one back, so the
// getters are not blocked while repositories are being verified.
void PatrolService::runPeriodicVerify(const base::Context& ctx) {
  if (!d.retentionSvc) return;
  std::call_once(verifyLoaded, [this] { loadVerifyState(); });
  const base::Duration interval =
      d.config.VerifyInterval > base::Duration(0) ? d.config.VerifyInterval : kDefaultVerifyInterval;
  VerifyState st;
  {
    std::shared_lock lk(mu);
    st = verify;
  }
  // With the default interval of 168 hours, a pass 167 hours after the last verify is not due and
  // one at exactly 168 hours is.
  const bool due = st.lastVerifyTime.IsZero() || clock->Now().Sub(st.lastVerifyTime) >= interval;
  // Between weekly verifies only the repositories left over are tried.
  if (!due && st.pending.empty()) return;

  auto sources = d.sourceRepo->ListEnabled(ctx);
  if (!sources.ok()) return;  // the verify stays due
  // A set, so a repository shared by several sources is verified once.
  std::set<std::string> inUse;
  for (const auto& src : *sources) {
    auto paths = d.sourceRepo->GetRepoPaths(ctx, src.ID);
    if (!paths.ok()) continue;
    inUse.insert(paths->begin(), paths->end());
  }
  std::vector<std::string> todo;
  // Pending paths that no longer appear in inUse are not carried over, since the new pending set
  // starts empty.
  for (const auto& p : inUse) {
    if (due || st.pending.count(p)) todo.push_back(p);
  }

  std::map<std::string, patrol::VerifyAlert> alerts;
  for (auto& a : st.alerts) {
    // The alerts of repositories no enabled source uses any more go.
    if (inUse.count(a.RepoPath)) alerts[a.RepoPath] = std::move(a);
  }
  std::set<std::string> pending;
  std::vector<patrol::VerifyAlert> found;
  for (size_t i = 0; i < todo.size(); ++i) {
    const std::string& path = todo[i];
    // When the context ends, this repository and those after it stay pending: with 5 to do and the
    // end seen at i = 2, entries 2, 3 and 4 are kept for the next pass.
    if (ctx.Done()) {
      pending.insert(todo.begin() + static_cast<std::ptrdiff_t>(i), todo.end());
      break;
    }
    // A repository that could not be verified keeps its earlier alert and
    // is tried again at the next pass.
    if (d.retentionSvc->IsGCRunning()) {
      plog().Debug("skipping VerifyRepo, GC/retention in progress", {{"repo", path}});
      pending.insert(path);
      continue;
    }
    auto res = d.retentionSvc->VerifyRepo(ctx, path);
    if (!res.ok()) {
      plog().Error("VerifyRepo failed", {{"error", res.error()}, {"repo", path}});
      pending.insert(path);
      continue;
    }
    if (res->MissingBlobs.empty() && res->CorruptBlobs.empty() && res->CorruptManifests.empty()) {
      alerts.erase(path);
      continue;
    }
    patrol::VerifyAlert a;
    a.RepoPath = path;
    a.MissingBlobs = firstOf(res->MissingBlobs, kAlertListMax);
    a.CorruptBlobs = firstOf(res->CorruptBlobs, kAlertListMax);
    a.TotalBlobs = res->TotalBlobs;
    a.Verified = res->VerifiedBlobs;
    // The counts come from the full lists, not the shortened ones: 37 missing blobs give Missing =
    // 37 beside 10 listed hashes.
    a.Missing = static_cast<int64_t>(res->MissingBlobs.size());
    a.Corrupt = static_cast<int64_t>(res->CorruptBlobs.size());
    a.CorruptManifests = firstOf(res->CorruptManifests, kAlertListMax);
    a.CorruptManifestCount = static_cast<int64_t>(res->CorruptManifests.size());
    plog().Info("VerifyRepo alert", {{"repo", path}, {"missing", a.Missing}, {"corrupt", a.Corrupt}});
    // Copied here because the next line moves a into found.
    alerts[path] = a;
    found.push_back(std::move(a));
  }

  VerifyState next;
  // A due pass moves the time even if some repositories stay pending; those are then retried
  // alone. A pass over leftovers keeps the old time: after a full verify on day 0 and a retry on
  // day 1, the next full one is due on day 7, not day 8.
  next.lastVerifyTime = due ? clock->Now() : st.lastVerifyTime;
  for (auto& [p, a] : alerts) next.alerts.push_back(std::move(a));
  next.pending = std::move(pending);
  {
    std::unique_lock lk(mu);
    verify = next;
  }
  saveVerifyState(ctx, next);

  // Published after the new state is in place and mu is released, so a subscriber that calls
  // GetVerifyAlerts can take the lock and finds these alerts. Alerts merely carried over from
  // earlier passes are not announced again.
  if (d.events) {
    for (const auto& a : found) {
      event::VerifyAlertEvent e;
      e.RepoPath = a.RepoPath;
      e.MissingCount = a.Missing;
      e.CorruptCount = a.Corrupt;
      e.MissingBlobs = a.MissingBlobs;
      e.CorruptBlobs = a.CorruptBlobs;
      e.CorruptManifests = a.CorruptManifests;
      e.CorruptManifestCount = a.CorruptManifestCount;
      d.events->Publish(event::kVerifyAlert, e);
    }
  }
  // The issues include carried-over alerts, so they can outnumber the repositories checked: one
  // leftover verified beside three older alerts logs checked 1 and issues 3 or more.
  if (!next.alerts.empty()) {
    plog().Info("VerifyRepo completed: repo(s) with issues",
                {{"checked", static_cast<int64_t>(todo.size())}, {"issues", static_cast<int64_t>(next.alerts.size())}});
  } else {
    plog().Info("VerifyRepo completed: all repo(s) healthy", {{"count", static_cast<int64_t>(todo.size())}});
  }
}

}  // namespace tarnel::safety
