// Local CA propagation to paired peers.
#include "pkg/api/trust/trust_propagation.h"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/infra/certs/certs.h"

namespace tarnel::api {

namespace {

// A text of nothing but blanks moves b up to e, so the second loop does not run and the result is
// empty. The casts are needed because std::isspace is undefined for negative char values, which
// bytes above 127 can be.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Keeps "not set" (nullopt) apart from "set to an empty text". The value is copied because the
// storage behind getenv may change with a later change of the environment.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

constexpr const char* kTrustComponent = "peer-trust";

}  // namespace

// Four words switch the task off; an empty or unknown text leaves it on. " OFF " is trimmed and
// lowered to "off" and gives false, while "2" gives true.
bool trustPropagationEnabled(const std::optional<std::string>& env) {
  if (!env) return true;
  std::string v = Trim(*env);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

// The flag is false for refused text alone. Unset and blank values give the default with true, so
// the caller does not warn about them.
std::pair<base::Duration, bool> trustPropagationInterval(const std::optional<std::string>& env) {
  if (!env) return {kDefaultTrustPropagationInterval, true};
  std::string v = Trim(*env);
  if (v.empty()) return {kDefaultTrustPropagationInterval, true};
  // Whole decimal seconds of 0 or more, small enough to count in
  // nanoseconds; everything else is refused.
  if (v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos) {
    return {kDefaultTrustPropagationInterval, false};
  }
  int64_t secs = std::stoll(v);
  // The largest accepted value is 9223372036. "9999999999" passes the length check above but would
  // overflow a nanosecond count, so it is refused here.
  if (secs > std::numeric_limits<int64_t>::max() / 1000000000) return {kDefaultTrustPropagationInterval, false};
  return {std::chrono::seconds(secs), true};
}

std::string shortFingerprint(const std::string& fp) { return fp.size() > 12 ? fp.substr(0, 12) : fp; }

// A missing clock is replaced here because run and waitForPeerService use it without a check. The
// other hooks may stay empty and are tested before they are called.
TrustPropagator::TrustPropagator(TrustPropagationDeps deps) : d_(std::move(deps)) {
  if (!d_.clock) d_.clock = base::SystemClock();
}

std::string TrustPropagator::callbackHost() const {
  if (d_.port <= 0 || !d_.lanIPs) return {};
  auto ips = d_.lanIPs();
  if (ips.empty()) return {};
  return base::Format("%s:%d", ips.front(), d_.port);
}

// Takes the peers one after another, so one that fails does not keep the next from its turn. The
// stored CA and error decide what happens to a peer, and the outcome is written back through
// peerRepo for the next pass to judge.
void TrustPropagator::propagateLocalTrust(const base::Context& ctx, const std::string& reason) {
  // The local shared_ptr keeps the service alive for the whole pass.
  std::shared_ptr<TrustPeerService> svc = d_.peerService ? d_.peerService() : nullptr;
  if (!svc || !d_.peerRepo || d_.certFile.empty() || d_.keyFile.empty()) return;
  auto log = base::Log();

  auto localCA = certs::CACertFingerprint(d_.certFile);
  if (!localCA.ok()) {
    log.Warn("trust propagation: cannot fingerprint local CA, skipping pass",
             {{"component", kTrustComponent}, {"error", localCA.error().message()}});
    return;
  }
  auto peers = svc->ListPeers(ctx);
  if (!peers.ok()) {
    log.Warn("trust propagation: list peers failed",
             {{"component", kTrustComponent}, {"error", peers.error().message()}});
    return;
  }
  if (peers->empty()) return;

  std::string certFP = certs::CertFingerprint(d_.certFile).value_or("");
  std::string caPEM = certs::ReadCACertPEM(d_.certFile).value_or("");
  std::string host = callbackHost();

  int repaired = 0, adopted = 0, failed = 0;
  for (const auto& p : *peers) {
    if (p.RevokedAt > 0) continue;
    // Must come before the comparison with the local CA: an empty fingerprint differs from it too
    // and would lead to a repair call.
    if (p.TrustSyncCA.empty()) {
      // A peer with nothing recorded (it paired by calling us) already got
      // the current CA: record it as the baseline without a call.
      auto st = d_.peerRepo->UpdateTrustSync(ctx, p.ID, *localCA, "");
      if (!st.ok()) {
        log.Warn("trust propagation: recording baseline failed",
                 {{"component", kTrustComponent}, {"peer_id", p.ID}, {"error", st.message()}});
      } else {
        ++adopted;
      }
      continue;
    }
    // A matching CA is not enough to skip a peer. A stored error means the last repair failed, so
    // it is tried again.
    if (p.TrustSyncCA == *localCA && p.TrustSyncError.empty()) continue;

    // Each repair gets its own 60 s limit, so a peer that does not answer cannot use up the pass.
    // The database writes below use ctx instead, so they still work after rctx has run out.
    auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(60));
    auto res = svc->RepairPeer(rctx, p.ID, certFP, caPEM, host);
    cancel();
    if (!res.ok()) {
      log.Warn("peer cannot verify this machine's TLS identity; its callbacks will fail the handshake until repaired",
               {{"component", kTrustComponent},
                {"peer_id", p.ID},
                {"peer_name", p.Name},
                {"peer_host", p.Host},
                {"peer_stored_ca", shortFingerprint(p.TrustSyncCA)},
                {"local_ca", shortFingerprint(*localCA)},
                {"error", res.error().message()}});
      // Writes the old fingerprint back beside the error. Storing the local CA here would claim
      // that the peer holds it.
      auto st = d_.peerRepo->UpdateTrustSync(ctx, p.ID, p.TrustSyncCA, res.error().message());
      if (!st.ok()) {
        log.Warn("trust propagation: recording failure failed",
                 {{"component", kTrustComponent}, {"peer_id", p.ID}, {"error", st.message()}});
      }
      ++failed;
      continue;
    }
    // Done before the result is recorded, so the cache is emptied even when that write fails.
    if (d_.invalidatePeerTokenCache) d_.invalidatePeerTokenCache();
    auto st = d_.peerRepo->UpdateTrustSync(ctx, p.ID, *localCA, "");
    // A failed write is logged but the peer still counts as repaired, since the exchange itself
    // went through.
    if (!st.ok()) {
      log.Warn("trust propagation: recording success failed",
               {{"component", kTrustComponent}, {"peer_id", p.ID}, {"error", st.message()}});
    }
    ++repaired;
  }
  // A pass that changed nothing logs nothing, which keeps periodic passes quiet while the peers
  // are in step.
  if (repaired == 0 && adopted == 0 && failed == 0) return;
  log.Info("peer trust propagation pass complete", {{"component", kTrustComponent},
                                                    {"reason", reason},
                                                    {"repaired", repaired},
                                                    {"adopted", adopted},
                                                    {"failed", failed},
                                                    {"local_ca", shortFingerprint(*localCA)}});
}

// Looks for the service before it checks the limit, so even a zero limit gives one look. It then
// looks again every 2 s on the injected clock.
bool TrustPropagator::waitForPeerService(const base::Context& ctx, base::Duration limit) {
  const base::Time deadline = d_.clock->Now().Add(limit);
  for (;;) {
    if (d_.peerService && d_.peerService()) return true;
    if (ctx.Done() || d_.clock->Now() >= deadline) return false;
    if (!d_.clock->Sleep(ctx, std::chrono::seconds(2))) return false;
  }
}

void TrustPropagator::run(const base::Context& ctx, base::Duration interval) {
  if (!d_.clock->Sleep(ctx, std::chrono::seconds(20))) return;
  if (!waitForPeerService(ctx, std::chrono::minutes(5))) {
    // The wait also returns false when ctx ends; that is a normal stop and gets no warning.
    if (ctx.Done()) return;
    base::Log().Warn("peer service never became available; automatic trust propagation gives up",
                     {{"component", kTrustComponent}});
    return;
  }
  propagateLocalTrust(ctx, "startup");
  if (interval.count() == 0) {
    base::Log().Info("periodic peer trust propagation disabled; only the startup pass runs",
                     {{"component", kTrustComponent}, {"env", "TARNEL_TRUST_PROPAGATION_INTERVAL_SEC"}});
    return;
  }
  // Passes never overlap: the next wait starts after a pass has returned.
  while (d_.clock->Sleep(ctx, interval)) propagateLocalTrust(ctx, "periodic");
}

bool StartTrustPropagation(const base::Context& ctx, TrustPropagationDeps deps) {
  // Checked before the environment is read, so a server without TLS files logs nothing here.
  if (deps.certFile.empty() || deps.keyFile.empty()) return false;
  if (!trustPropagationEnabled(Env("TARNEL_AUTO_TRUST_PROPAGATION"))) {
    base::Log().Info("automatic peer trust propagation disabled",
                     {{"component", kTrustComponent}, {"env", "TARNEL_AUTO_TRUST_PROPAGATION"}});
    return false;
  }
  auto raw = Env("TARNEL_TRUST_PROPAGATION_INTERVAL_SEC");
  auto [interval, ok] = trustPropagationInterval(raw);
  if (!ok) {
    base::Log().Warn("invalid trust propagation interval, falling back to default",
                     {{"component", kTrustComponent},
                      {"value", raw.value_or("")},
                      {"default", base::FormatDuration(kDefaultTrustPropagationInterval)}});
  }
  auto prop = std::make_shared<TrustPropagator>(std::move(deps));
  // The closure shares ownership of the propagator, which must outlive this function for as long
  // as the task runs.
  base::Go(ctx, [prop, interval = interval](const base::Context& c) { prop->run(c, interval); });
  return true;
}

}  // namespace tarnel::api
