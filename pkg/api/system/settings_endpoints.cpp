// The settings family's endpoints (see settings_endpoints.h).
#include "pkg/api/system/settings_endpoints.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ombrel-core/ratelimit/limiter.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/staging/staging.h"
#include "pkg/integration/cli_install.h"

namespace tarnel::api {

std::vector<std::string> lanIPsOf(const struct ifaddrs* list) {
  std::vector<std::string> out;
  for (const struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    uint8_t v4[4];
    if (a->ifa_addr->sa_family == AF_INET) {
      std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(in6)) continue;
      std::memcpy(v4, in6->s6_addr + 12, 4);
    } else {
      continue;
    }
    if (v4[0] == 127) continue;
    if (v4[0] == 169 && v4[1] == 254) continue;
    out.push_back(base::Format("%d.%d.%d.%d", v4[0], v4[1], v4[2], v4[3]));
  }
  return out;
}

std::vector<std::string> detectLANIPs() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  auto out = lanIPsOf(list);
  ::freeifaddrs(list);
  return out;
}

std::string maskToken(std::string_view token) {
  if (token.size() > 8) return std::string(token.substr(0, 4)) + "****" + std::string(token.substr(token.size() - 4));
  return "****";
}

namespace {

base::Json SettingsObject(config::SettingsService& s, const base::Context& ctx, bool withFirstRun) {
  base::Json j = base::Json::object();
  j["language"] = s.GetLanguage(ctx);
  j["auto_start"] = s.GetAutoStart(ctx);
  j["desktop_notify"] = s.GetDesktopNotify(ctx);
  j["log_retention_days"] = s.GetLogRetentionDays(ctx);
  j["ai_note_retention_days"] = s.GetAINoteRetentionDays(ctx);
  j["max_concurrent_backups"] = s.GetMaxConcurrentBackups(ctx);
  j["upload_rate_limit"] = s.GetUploadRateLimit(ctx);
  j["disk_write_rate_limit"] = s.GetDiskWriteRateLimit(ctx);
  j["backup_window"] = s.GetBackupWindow(ctx);
  j["catchup_enabled"] = s.GetCatchUpEnabled(ctx);
  if (withFirstRun) j["first_run"] = s.IsFirstRun(ctx);
  return j;
}

// A JSON number cut toward zero; values beyond the 64-bit range saturate.
int64_t IntOf(const base::Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  double d = std::trunc(v.get<double>());
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// The whole part of a JSON number, or nothing when it lies beyond the
// 64-bit range (a rate or day count the server could not honour).
std::optional<int64_t> WholeOf(const base::Json& v) {
  // Unsigned first: the JSON library counts unsigned numbers as integers too.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // 2^63 is the first double beyond INT64_MAX.
  double d = std::trunc(v.get<double>());
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The longest retention counted in whole days whose span still fits a
// nanosecond duration (the purges turn days into a cut-off time).
constexpr int64_t kMaxRetentionDays = INT64_MAX / (int64_t{86400} * 1000000000);

// Why a numeric setting cannot be honoured, or "" when it can. Negative
// rates and day counts keep their documented meaning (no limit, the
// default), whatever their size.
std::string RefusalOf(const base::Json& b) {
  auto number = [&](const char* k) { return b.contains(k) && b[k].is_number(); };
  for (const char* key : {"upload_rate_limit", "disk_write_rate_limit"}) {
    if (!number(key)) continue;
    auto v = WholeOf(b[key]);
    if (!v && b[key].get<double>() > 0) {
      return base::Format("%s must be at most %d bytes per second", key, INT64_MAX);
    }
  }
  for (const char* key : {"log_retention_days", "ai_note_retention_days"}) {
    if (!number(key)) continue;
    auto v = WholeOf(b[key]);
    if ((!v && b[key].get<double>() > 0) || (v && *v > kMaxRetentionDays)) {
      return base::Format("%s must be at most %d days", key, kMaxRetentionDays);
    }
  }
  // A window that does not parse would be stored and then ignored by every
  // backup: it is refused with the parser's reason.
  if (b.contains("backup_window") && b["backup_window"].is_string()) {
    if (auto win = backup::ParseBackupWindow(b["backup_window"].get<std::string>()); !win.ok()) {
      return win.error().message();
    }
  }
  return {};
}

int ClampInt(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

}  // namespace

void SettingsEndpoints::Settings(http::ResponseWriter& w, http::Request& r) {
  const bool get = r.method == "GET";
  if (!get && r.method != "PUT" && r.method != "PATCH") {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
    return;
  }
  auto* s = d_.settings.get();
  if (!s) {
    writeError(w, 500, "internal_error", "settings service not available");
    return;
  }
  const base::Context& ctx = r.ctx;
  if (get) {
    writeJSON(w, 200, SettingsObject(*s, ctx, true));
    return;
  }

  auto body = readJSON(r);
  if (!body.ok() || !body->is_object()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  const base::Json& b = *body;
  // Every value is checked before any is stored, so that a refused request
  // changes nothing.
  if (std::string why = RefusalOf(b); !why.empty()) {
    writeError(w, 400, "invalid_setting", why);
    return;
  }
  std::optional<base::Error> firstErr;
  auto keep = [&](const char* key, const base::Status& st) {
    if (!st.ok() && !firstErr) firstErr = base::Errorf("%s: %w", key, st.error());
    return st.ok();
  };
  auto str = [&](const char* k) { return b.contains(k) && b[k].is_string(); };
  auto boolean = [&](const char* k) { return b.contains(k) && b[k].is_boolean(); };
  auto number = [&](const char* k) { return b.contains(k) && b[k].is_number(); };

  if (str("language")) keep("language", s->SetLanguage(ctx, b["language"].get<std::string>()));
  if (boolean("auto_start")) keep("auto_start", s->SetAutoStart(ctx, b["auto_start"].get<bool>()));
  if (boolean("desktop_notify")) keep("desktop_notify", s->SetDesktopNotify(ctx, b["desktop_notify"].get<bool>()));
  if (number("log_retention_days")) {
    keep("log_retention_days", s->SetLogRetentionDays(ctx, ClampInt(IntOf(b["log_retention_days"]))));
  }
  if (number("ai_note_retention_days")) {
    // The running staging service gets the new retention too; it reads the
    // stored setting only when it starts.
    int days = ClampInt(IntOf(b["ai_note_retention_days"]));
    if (keep("ai_note_retention_days", s->SetAINoteRetentionDays(ctx, days)) && d_.staging) {
      d_.staging->SetNoteRetentionDays(days);
    }
  }
  if (number("max_concurrent_backups")) {
    int64_t n = IntOf(b["max_concurrent_backups"]);
    n = std::clamp<int64_t>(n, 2, 8);
    // The settings service hands the new maximum to the backup slots
    // through the concurrency callback registered at start-up.
    keep("max_concurrent_backups", s->SetMaxConcurrentBackups(ctx, static_cast<int>(n)));
  }
  auto rate = [&](const char* key, auto setter, const std::shared_ptr<ombrel::ratelimit::Limiter>& limiter) {
    if (!number(key)) return;
    int64_t v = std::max<int64_t>(IntOf(b[key]), 0);
    if (keep(key, (s->*setter)(ctx, v)) && limiter) limiter->SetRate(v);
  };
  rate("upload_rate_limit", &config::SettingsService::SetUploadRateLimit, d_.uploadLimiter);
  rate("disk_write_rate_limit", &config::SettingsService::SetDiskWriteRateLimit, d_.diskWriteLimiter);
  if (str("backup_window")) keep("backup_window", s->SetBackupWindow(ctx, b["backup_window"].get<std::string>()));
  if (boolean("catchup_enabled")) {
    keep("catchup_enabled", s->SetCatchUpEnabled(ctx, b["catchup_enabled"].get<bool>()));
  }

  if (firstErr) {
    base::Log().Error("settings save failed", {{"component", "api"}, {"error", firstErr->message()}});
    writeError(w, 500, "settings_save_failed", "Failed to save settings");
    return;
  }
  writeJSON(w, 200, SettingsObject(*s, ctx, false));
}

base::Json apiEndpointInfo(const ServerInfo& s, const http::Request& r, const std::string& token) {
  base::Json j = base::Json::object();
  j["token"] = isDirectlyLocal(r) ? token : maskToken(token);
  j["port"] = s.Port();
  j["listen_addr"] = s.ListenAddr();
  j["scheme"] = s.IsTLS() ? "https" : "http";
  return j;
}

void SettingsEndpoints::ApiInfo(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
    return;
  }
  base::Json j = apiEndpointInfo(*d_.server, r, d_.server->Token());
  j["tls_enabled"] = d_.server->IsTLS();
  j["lan_ips"] = detectLANIPs();
  writeJSON(w, 200, j);
}

void SettingsEndpoints::CLIStatus(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Use GET");
    return;
  }
  writeJSON(w, 200, integration::ToJson(integration::GetCLIInstallStatus()));
}

namespace {

// An install or uninstall refused because of what is on disk answers 409
// with the text (a 5xx answer would hide it); any other failure is the
// server's own, 500.
void writeCLIInstallError(http::ResponseWriter& w, const base::Error& err, const char* op) {
  const bool install = std::string_view(op) == "install";
  if (base::Is(err, integration::ErrCLIInstallRefused)) {
    writeError(w, 409, install ? "install_refused" : "uninstall_refused", err.message());
    return;
  }
  base::Log().Warn(install ? "install-cli failed" : "uninstall-cli failed",
                   {{"component", "api"}, {"error", err.message()}});
  writeError(w, 500, install ? "install_failed" : "uninstall_failed", err.message());
}

}  // namespace

void SettingsEndpoints::InstallCLI(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  if (auto st = integration::InstallCLI(); !st.ok()) return writeCLIInstallError(w, st.error(), "install");
  const auto s = integration::GetCLIInstallStatus();
  base::Json j = base::Json::object();
  j["installed"] = s.Installed;
  j["in_path"] = s.InPath;
  j["app_dir"] = s.AppDir;
  j["message"] = "CLI added to PATH. Open a new terminal to use `tarnel`.";
  writeJSON(w, 200, j);
}

void SettingsEndpoints::UninstallCLI(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  if (auto st = integration::UninstallCLI(); !st.ok()) return writeCLIInstallError(w, st.error(), "uninstall");
  const auto s = integration::GetCLIInstallStatus();
  base::Json j = base::Json::object();
  j["in_path"] = s.InPath;
  j["app_dir"] = s.AppDir;
  j["message"] = "CLI removed from PATH. Open a new terminal for the change to take effect.";
  writeJSON(w, 200, j);
}

}  // namespace tarnel::api
