// The health monitor's loop and its three checks.
#include "pkg/infra/services/oversight/health_monitor.h"

#include <map>

#include "pkg/base/log.h"
#include "pkg/domain/oversight/service.h"

namespace tarnel::services {

namespace {

// Bounds one round through the context made in checkOnce, which checkOversightHealth hands to
// CheckAll. The two timing checks take no context, so this limit does not reach them.
constexpr auto kCheckTimeout = std::chrono::seconds(30);

base::Logger HLog() { return base::Log().With({{"component", "healthmonitor"}}); }

}  // namespace

HealthMonitor::HealthMonitor(HealthMonitorConfig config, std::shared_ptr<oversight::Service> oversightSvc,
                             std::shared_ptr<base::Clock> clock, PerfSources perf)
    : config_(config),
      oversightSvc_(std::move(oversightSvc)),
      clock_(std::move(clock)),
      perf_(std::move(perf)),
      ctx_(base::Context::Background()) {
  // run dereferences the clock on every loop, so a null one has to be replaced here.
  if (!clock_) clock_ = base::SystemClock();
  // Each source is filled in separately, so a caller may supply one list and keep the default for
  // the other. Calling an empty std::function would throw.
  if (!perf_.recent) perf_.recent = logutil::GetRecentPerf;
  if (!perf_.slow) perf_.slow = logutil::GetSlowOperations;
  // ctx_ and stop_ must come from the same WithCancel call: the loop runs under ctx_, and stop_ is
  // how Stop ends it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  stop_ = cancel;
}

// The loop's lambdas hold a bare this, so the loop has to be over before the members are
// destroyed.
HealthMonitor::~HealthMonitor() { Stop(); }

std::shared_ptr<HealthMonitor> NewHealthMonitor(HealthMonitorConfig config,
                                                std::shared_ptr<oversight::Service> oversightSvc,
                                                std::shared_ptr<base::Clock> clock, PerfSources perf) {
  return std::make_shared<HealthMonitor>(config, std::move(oversightSvc), std::move(clock), std::move(perf));
}

void HealthMonitor::Start() {
  {
    std::lock_guard lk(mu_);
    // stopped_ bars a restart because ctx_ is cancelled for good by then and is not made anew.
    if (running_ || stopped_) return;
    running_ = true;
    // Launched while mu_ is held, so a Stop that sees running_ set also finds the loop registered
    // with loop_ and can wait for it.
    loop_.Go(
        ctx_, [this](const base::Context& ctx) { run(ctx); },
        [](const std::string& what) {
          HLog().Error("health monitor loop panic recovered", {{"panic", what}});
        });
  }
  HLog().Info("started", {{"interval", config_.CheckInterval}, {"startupdelay", config_.StartupDelay}});
}

void HealthMonitor::Stop() {
  {
    std::lock_guard lk(mu_);
    // Returning before stopped_ is set keeps a monitor that was not yet started able to start
    // later.
    if (!running_) return;  // never started, or stopped already
    stopped_ = true;
    running_ = false;
  }
  // Cancel first, then wait: the loop ends on cancellation, so the reverse order would block. Both
  // run outside mu_, so other callers are not held up while a check winds down.
  stop_();
  loop_.Wait();
}

void HealthMonitor::run(const base::Context& ctx) {
  // With a delay of 2 minutes and an interval of 10, checks fall at 2, 12 and 22 minutes after the
  // start.
  base::RunLoop(
      ctx, *clock_, config_.StartupDelay, config_.CheckInterval, [this](const base::Context& c) { checkOnce(c); },
      [](const std::string& what) {
        HLog().Info("PANIC recovered in checkOnce: — this is a bug, please report", {{"checkonce", what}});
      });
}

void HealthMonitor::checkOnce(const base::Context& parent) {
  // Derived from the loop's context, so a Stop during the round cancels CheckAll as well as the
  // timeout does.
  auto [ctx, cancel] = base::WithTimeout(parent, kCheckTimeout);
  checkSlowOperations();
  checkOversightHealth(ctx);
  checkPerfAnomalies();
  cancel();
}

void HealthMonitor::checkSlowOperations() {
  const auto slow = perf_.slow();
  if (slow.empty()) return;
  // Holds pointers into slow, which must stay alive and unchanged while the groups are read. The
  // map's ordering makes the lines come out sorted by operation name.
  std::map<std::string, std::vector<const logutil::PerfSnapshot*>> byOp;
  for (const auto& p : slow) byOp[p.Operation].push_back(&p);
  for (const auto& [op, list] : byOp) {
    base::Duration maxD{0};
    for (const auto* p : list) maxD = std::max(maxD, p->Duration);
    // A group exists because a record was pushed into it, so front() is valid. The threshold shown
    // is that of the operation's first record.
    HLog().Info("SLOW", {{"operation", op},
                         {"count", static_cast<int64_t>(list.size())},
                         {"maxduration", maxD},
                         {"threshold", list.front()->Threshold}});
  }
}

void HealthMonitor::checkOversightHealth(const base::Context& ctx) {
  if (!oversightSvc_) return;
  auto h = oversightSvc_->CheckAll(ctx);
  if (!h.ok()) {
    HLog().Error("oversight CheckAll failed", {{"error", h.error()}});
    return;
  }
  const auto backups = static_cast<int64_t>(h->BackupHealths.size());
  const auto retention = static_cast<int64_t>(h->RetentionHealths.size());
  const auto gc = static_cast<int64_t>(h->GCHealths.size());
  if (h->OverallHealthy) {
    HLog().Info("OK", {{"overallscore", h->OverallScore},
                       {"backupsources", backups},
                       {"retentionsources", retention},
                       {"gcrepos", gc}});
    return;
  }
  HLog().Info("UNHEALTHY", {{"overallscore", h->OverallScore},
                            {"backupsources", backups},
                            {"retentionsources", retention},
                            {"gcrepos", gc},
                            {"alerts", static_cast<int64_t>(h->ActiveAlerts.size())}});
  for (const auto& a : h->ActiveAlerts) {
    // The alerts count in the summary line includes resolved entries, so it can be higher than the
    // number of ALERT lines.
    if (a.Resolved) continue;
    HLog().Info("ALERT", {{"severity", a.Severity},
                          {"category", a.Category},
                          {"source", a.SourceID},
                          {"title", a.Title},
                          {"detail", a.Detail}});
  }
}

void HealthMonitor::checkPerfAnomalies() {
  const auto recent = perf_.recent();
  // With fewer than three records in total, no single operation can reach the three required
  // below.
  if (recent.size() < 3) return;
  std::map<std::string, std::vector<base::Duration>> byOp;
  for (const auto& p : recent) byOp[p.Operation].push_back(p.Duration);
  for (const auto& [op, durations] : byOp) {
    if (durations.size() < 3) continue;
    base::Duration maxD{0};
    base::Duration sum{0};
    for (auto d : durations) {
      maxD = std::max(maxD, d);
      sum += d;
    }
    const base::Duration avg = sum / static_cast<int64_t>(durations.size());
    // The worst run is itself part of the average, which damps the ratio. Runs of 1, 1, 1 and 100
    // s average 25.75 s; 100 s is above both 77.25 s and a 60 s threshold, so it is reported. A
    // worst run of 50 s beats its 39.75 s but stays under 60 s.
    if (maxD > 3 * avg && maxD > config_.SlowOpThreshold) {
      // Divided as doubles to keep the fraction: 100 / 25.75 gives about 3.88, where integer
      // division would give 3.
      const double ratio = static_cast<double>(maxD.count()) / static_cast<double>(avg.count());
      HLog().Info("ANOMALY: ratio= — potential degradation detected",
                  {{"ratio", ratio}, {"operation", op}, {"avg", avg}, {"max", maxD}});
    }
  }
}

}  // namespace tarnel::services
