// The certificate, extra-name and restart endpoints (see trust_endpoints.h).
#include "pkg/api/trust/trust_endpoints.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "pkg/api/system/settings_endpoints.h"
#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/config/settings.h"
#include "pkg/infra/certs/certs.h"
#include "pkg/infra/certs/trust.h"
#include "pkg/platform/host.h"

namespace tarnel::api {

namespace {

// Guards g_restarter, which is installed by start-up code and read by request handlers.
std::mutex g_restarter_mu;
Restarter g_restarter;

// Eight random bytes give 16 hex digits. If the random source fails, 16 zeros keep the log field
// at its usual width instead of dropping the log entry.
std::string NewTraceID() {
  auto b = base::RandomBytes(8);
  return b.ok() ? base::HexEncode(*b) : std::string(16, '0');
}

// An empty list becomes JSON null, not []. A caller that needs an array has to convert it, as
// TLSSANs does for detected_sans.
base::Json ListOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  base::Json j = base::Json::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}

}  // namespace

// "/etc/tarnel/server.crt" gives "/etc/tarnel". A file directly under the root needs its own case,
// because cutting at position 0 would give an empty string.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isValidSAN(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  // inet_pton reads up to a terminating zero, which a string_view does not guarantee.
  std::string s(text);
  in_addr v4{};
  in6_addr v6{};
  // Addresses are tried first because the colons of an IPv6 address such as "::1" would fail the
  // character check below.
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return true;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  auto edge = [](char c) { return c == '.' || c == '-'; };
  // front and back are valid here because empty text was refused at the top. Dots and hyphens are
  // restricted only at the two ends, so "a..b" passes.
  return !edge(text.front()) && !edge(text.back());
}

// Replaces whatever was installed before; passing nullptr removes the procedure, and Restart then
// returns an error.
void SetRestarter(Restarter r) {
  std::lock_guard lk(g_restarter_mu);
  g_restarter = std::move(r);
}

base::Status Restart() {
  Restarter r;
  {
    std::lock_guard lk(g_restarter_mu);
    // The procedure is copied under the lock and called after its release, so it may take its time
    // or call SetRestarter itself without blocking on this mutex.
    r = g_restarter;
  }
  // Calling an empty std::function would throw, so a missing procedure is turned into an error
  // here.
  if (!r) return base::Error("restart: not available in this process");
  return r();
}

void TrustEndpoints::CACert(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return writeError(w, 405, "method_not_allowed", "Method not allowed");
  if (!d_.server->IsTLS()) return writeError(w, 404, "tls_not_enabled", "TLS is not enabled");
  std::ifstream in(DirOf(d_.server->TLSCertFile()) + "/ca.crt", std::ios::binary);
  if (!in) return writeError(w, 404, "ca_not_found", "CA certificate not found");
  // The file is collected in memory before the status line is written, since after
  // WriteHeader(200) no error answer could be given.
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return writeError(w, 404, "ca_not_found", "CA certificate not found");
  w.header().Set("Content-Type", "application/x-x509-ca-cert");
  w.header().Set("Content-Disposition", "attachment; filename=\"tarnel-backup-ca.crt\"");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(ss.str());
}

void TrustEndpoints::CATrustStatus(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return writeError(w, 405, "method_not_allowed", "Use GET");
  base::Json j = base::Json::object();
  // The && keeps the trust check from running without TLS, when there is no certificate folder to
  // look in.
  j["trusted"] = d_.server->IsTLS() && certs::IsCATrusted(DirOf(d_.server->TLSCertFile()));
  j["platform"] = "linux";
  j["enabled"] = d_.server->IsTLS();
  writeJSON(w, 200, j);
}

void TrustEndpoints::TrustCA(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  if (!d_.server->IsTLS()) return writeError(w, 400, "tls_not_enabled", "TLS is not enabled");
  // The cause of a failure goes only to the log. The 500 answer keeps the trusted and message
  // fields of the success answer instead of the usual error form.
  if (auto st = certs::TrustLocalCA(DirOf(d_.server->TLSCertFile())); !st.ok()) {
    base::Log().Warn("trust-ca failed", {{"component", "api"}, {"error", st.error()}});
    base::Json j = base::Json::object();
    j["trusted"] = false;
    j["message"] = "Failed to import CA certificate. Check server logs for details.";
    return writeJSON(w, 500, j);
  }
  base::Json j = base::Json::object();
  j["trusted"] = true;
  j["message"] = "CA imported successfully";
  writeJSON(w, 200, j);
}

// GET lists the stored and detected names. PUT checks the complete list first, then saves it, and
// only then renews the certificate, so one invalid name leaves both the settings and the
// certificate as they were.
void TrustEndpoints::TLSSANs(http::ResponseWriter& w, http::Request& r) {
  config::SettingsService* settings = d_.settings.get();
  const base::Context& ctx = r.ctx;
  if (r.method == "GET") {
    base::Json j = base::Json::object();
    j["custom_sans"] = ListOrNull(settings ? settings->GetTLSExtraSANs(ctx) : std::vector<std::string>{});
    j["detected_sans"] = ListOrNull(detectLANIPs());
    if (j["detected_sans"].is_null()) j["detected_sans"] = base::Json::array();
    return writeJSON(w, 200, j);
  }
  if (r.method != "PUT") return writeError(w, 405, "method_not_allowed", "Method not allowed");
  auto body = readJSON(r);
  // A missing "sans" and a null one are both accepted and mean an empty list, which replaces the
  // stored names. The object test has to come before the lookups.
  if (!body.ok() || !body->is_object() ||
      (body->contains("sans") && !(*body)["sans"].is_array() && !(*body)["sans"].is_null())) {
    return writeError(w, 400, "bad_request", "Invalid JSON body");
  }
  std::vector<std::string> sent;
  if (body->contains("sans") && (*body)["sans"].is_array()) {
    for (const auto& v : (*body)["sans"]) {
      if (!v.is_string()) return writeError(w, 400, "bad_request", "Invalid JSON body");
      sent.push_back(v.get<std::string>());
    }
  }
  // The limit applies to the entries as sent, before blanks and duplicates are dropped: 21 copies
  // of one name are refused.
  if (sent.size() > kMaxExtraSANs) {
    return writeError(w, 400, "too_many_sans", base::Format("Maximum %d SANs allowed", kMaxExtraSANs));
  }
  std::vector<std::string> taken;
  std::set<std::string> seen;
  for (const auto& raw : sent) {
    std::string s(base::TrimSpace(raw));
    // Names are compared after trimming and with their case, so " nas" repeats "nas" but "NAS"
    // does not. The set serves the lookup, while taken keeps the order of the request.
    if (s.empty() || seen.count(s)) continue;
    if (!isValidSAN(s)) return writeError(w, 400, "invalid_san", base::Format("Invalid IP or domain: %q", s));
    seen.insert(s);
    taken.push_back(s);
  }
  // A failed save ends the request before the certificate is touched, so no certificate is made
  // for names that were not stored.
  if (!settings || !settings->SetTLSExtraSANs(ctx, taken).ok()) {
    return writeError(w, 500, "internal_error", "Failed to save SANs");
  }
  // Stays false without TLS and when making the certificate fails; the names remain saved in both
  // cases and the answer is still 200.
  bool regenerated = false;
  if (d_.server->IsTLS()) {
    std::vector<std::string> names = detectLANIPs();
    if (std::string host = platform::Hostname(); !host.empty()) names.push_back(std::move(host));
    names.insert(names.end(), taken.begin(), taken.end());
    if (const char* env = std::getenv("TARNEL_TLS_EXTRA_SANS")) {
      std::string_view rest(env);
      while (true) {
        size_t comma = rest.find(',');
        // In the last part comma is npos, and substr then takes all that remains. "a, ,b" adds "a"
        // and "b"; the blank part is skipped.
        std::string t(base::TrimSpace(rest.substr(0, comma)));
        if (!t.empty()) names.push_back(t);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    regenerated = certs::EnsureLocalCert(DirOf(d_.server->TLSCertFile()), names).ok();
  }
  base::Json j = base::Json::object();
  j["custom_sans"] = ListOrNull(taken);
  j["cert_regenerated"] = regenerated;
  j["restart_required"] = regenerated;
  writeJSON(w, 200, j);
}

void TrustEndpoints::Restart(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  const std::string ip = d_.server->getClientIP(r);
  // Every POST is counted before anything else is decided, including those whose restart then
  // fails. The count includes the current request, so with a limit of 3 the fourth one gets 429.
  const int64_t count = d_.restarts->countRestartRequest(ip);
  if (count > kRestartLimit) {
    base::Log().Warn("restart rate limited", {{"component", "audit"},
                                              {"clientip", ip},
                                              {"count", count},
                                              {"limit", kRestartLimit},
                                              {"trace_id", NewTraceID()}});
    return writeError(w, 429, "rate_limited", "Restart rate limit exceeded, please wait a minute");
  }
  // The api:: prefix is needed, because a plain Restart would name this member function. The
  // procedure only schedules the restart, which leaves time to send the answer below.
  if (auto st = api::Restart(); !st.ok()) {
    base::Log().Error("restart rejected", {{"component", "api"}, {"error", st.error()}});
    return writeError(w, 500, "restart_failed", "Restart could not be prepared");
  }
  const char* child = std::getenv("TARNEL_CHILD");
  base::Json j = base::Json::object();
  j["restarting"] = true;
  // Only the exact value "1" counts; an unset variable gives false.
  j["under_watchdog"] = child != nullptr && std::string_view(child) == "1";
  writeJSON(w, 200, j);
}

}  // namespace tarnel::api
