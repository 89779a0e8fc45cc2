// initAPIServer: how the HTTP API listens (port, address, plain HTTP or
// HTTPS with the local certificate authority), then the server itself.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "pkg/api/api_server.h"
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/bootstrap/boot_util.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/domain/config/settings.h"
#include "pkg/infra/certs/certs.h"
#include "pkg/platform/host.h"

namespace tarnel::bootstrap {

namespace {

// The decimal integer at the start of a text, like a scan of "%d".
std::optional<int> LeadingInt(const std::string& s) {
  // Leading blanks and one sign are accepted and whatever follows the digits is ignored, so "
  // 8080abc" gives 8080.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // Without a digit there is no number. Nine digits at most keep the value within int, which atoi
  // needs because it does not report overflow.
  if (i == digits || i - digits > 9) return std::nullopt;
  return std::atoi(s.substr(start, i - start).c_str());
}

// An unset variable and an empty one both come back as empty text, so callers test only for empty.
// The null check is needed because a std::string must not be built from a null pointer.
std::string DefaultGetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

// Works out the listening settings from cfg and getenv alone, without touching files or sockets,
// so it can be run with a made-up environment. For the port and the certificate paths a value in
// cfg wins over the environment; the address comes from the environment or the default.
APIListenPlan planAPIListen(const Config& cfg, const GetEnvFunc& getenv) {
  APIListenPlan p;
  p.Port = cfg.APIPort;
  // Port 0 in cfg means not configured. The environment is then consulted, and text without a
  // leading number leaves 9275 in place.
  if (p.Port == 0) {
    p.Port = 9275;
    std::string env = getenv("TARNEL_API_PORT");
    if (!env.empty()) {
      if (auto v = LeadingInt(env)) p.Port = *v;
    }
  }
  p.ListenAddr = getenv("TARNEL_API_ADDR");
  if (p.ListenAddr.empty()) p.ListenAddr = "0.0.0.0";
  p.TLSCertFile = cfg.TLSCertFile.empty() ? getenv("TARNEL_TLS_CERT") : cfg.TLSCertFile;
  p.TLSKeyFile = cfg.TLSKeyFile.empty() ? getenv("TARNEL_TLS_KEY") : cfg.TLSKeyFile;
  p.TLSAuto = cfg.TLSAuto;
  // The environment can switch automatic TLS on but never off, and only the exact texts "1" and
  // "true" count.
  if (!p.TLSAuto) {
    std::string a = getenv("TARNEL_TLS_AUTO");
    p.TLSAuto = a == "1" || a == "true";
  }
  // Headless applies only when no TLS choice was made at all; a single certificate or key path is
  // enough to prevent it.
  if (getenv("TARNEL_HAS_BROWSER") != "1" && !p.TLSAuto && p.TLSCertFile.empty() && p.TLSKeyFile.empty()) {
    p.Headless = true;
    p.TLSAuto = true;
  }
  return p;
}

// The plain HTTP port defaults to one below the main port, so 9275 gives 9274, and port 1 gives 0
// because nothing usable lies below it.
int localHTTPPort(int port, const GetEnvFunc& getenv) {
  int http_port = port - 1 < 1 ? 0 : port - 1;
  std::string env = getenv("TARNEL_HTTP_PORT");
  if (!env.empty()) {
    char* end = nullptr;
    long v = std::strtol(env.c_str(), &end, 10);
    // The whole text must be a number from 1 to 65535. Unlike the main port's variable, "9000x" is
    // ignored here and the default stays.
    if (end && *end == '\0' && v > 0 && v <= 65535) http_port = static_cast<int>(v);
  }
  return http_port;
}

// Joins the names in the order detected, stored, environment. Blank entries are dropped after
// trimming; duplicates are kept.
std::vector<std::string> certificateNames(const std::vector<std::string>& detected,
                                          const std::vector<std::string>& stored, const std::string& env_extra) {
  std::vector<std::string> names = detected;
  for (const auto& s : stored) {
    std::string t(base::TrimSpace(s));
    if (!t.empty()) names.push_back(t);
  }
  size_t pos = 0;
  // Each pass takes the piece up to the next comma, or to the end of the text. For "a,,b" the
  // pieces are "a", an empty one that is skipped, and "b"; pos then becomes 5, past the size of 4,
  // and the loop ends.
  while (!env_extra.empty() && pos <= env_extra.size()) {
    size_t comma = env_extra.find(',', pos);
    if (comma == std::string::npos) comma = env_extra.size();
    std::string t(base::TrimSpace(std::string_view(env_extra).substr(pos, comma - pos)));
    if (!t.empty()) names.push_back(t);
    pos = comma + 1;
  }
  return names;
}

// Collects this machine's IPv4 addresses and then its host name. If the interfaces cannot be
// listed, the result is empty and the host name is not tried either.
std::vector<std::string> detectServerSANs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may report an interface without an address, and its pointer is then null.
    if (!a->ifa_addr) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      // An IPv4-mapped IPv6 address carries the IPv4 address in its last four bytes, copied from
      // offset 12. Other IPv6 addresses are left out.
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    // The address is in network byte order, so b[0] is the first number of the dotted form on any
    // host.
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    if (b[0] == 127) continue;                 // loopback
    if (b[0] == 169 && b[1] == 254) continue;  // link-local
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, text, sizeof text)) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  if (std::string h = platform::Hostname(); !h.empty()) {
    bool ascii = true;
    for (unsigned char ch : h) ascii = ascii && ch < 0x80;
    if (ascii) {
      out.push_back(h);
    } else {
      BootLog().Warn("hostname contains non-ASCII characters, skipping as TLS SAN (use IP address instead)",
                     {{"hostname", h}});
    }
  }
  return out;
}

base::Result<std::shared_ptr<api::APIServer>> initAPIServer(const std::shared_ptr<app::Container>& c,
                                                            const std::string& data_dir,
                                                            std::shared_ptr<rotatinglog::Writer> log_writer,
                                                            const Config& cfg) {
  APIListenPlan p = planAPIListen(cfg, DefaultGetEnv);
  if (p.Headless) BootLog().Info("headless mode: auto-enabling TLS");
  // A certificate is made only when automatic TLS is on and at least one path is missing; a
  // complete configured pair is used as it is.
  if (p.TLSAuto && (p.TLSCertFile.empty() || p.TLSKeyFile.empty())) {
    std::string dir = data_dir + "/certs";
    ::mkdir(dir.c_str(), 0700);
    std::vector<std::string> stored;
    if (c && c->SettingsService) stored = c->SettingsService->GetTLSExtraSANs(base::Context::Background());
    auto names = certificateNames(detectServerSANs(), stored, DefaultGetEnv("TARNEL_TLS_EXTRA_SANS"));
    auto cert = certs::EnsureLocalCert(dir, names);
    if (!cert.ok()) return base::Errorf("ensure local cert: %w", cert.error());
    if (cert->caRegenerated) {
      BootLog().Warn("local CA was (re)generated; paired peers cannot verify this machine until re-told",
                     {{"hint", "the trust propagation loop re-announces it automatically"}});
    }
    // Both paths are replaced, even if one was configured, so that certificate and key come from
    // the same pair.
    p.TLSCertFile = cert->certFile;
    p.TLSKeyFile = cert->keyFile;
    std::string sans;
    for (const auto& n : names) sans += (sans.empty() ? "" : " ") + n;
    BootLog().Info("TLS certs ready", {{"dir", dir}, {"sans", "[" + sans + "]"}});
    BootLog().Info("CA auto-install skipped at startup; user can install via Settings → Certificate → Trust CA",
                   {{"hint", "browser will show certificate warning until user installs CA manually"}});
  }
  auto srv = api::NewAPIServer(c, p.Port, p.ListenAddr);
  if (!srv.ok()) return base::Errorf("create API server: %w", srv.error());
  auto& s = *srv;
  s->SetTLS(p.TLSCertFile, p.TLSKeyFile);
  s->SetLogWriter(std::move(log_writer));
  // HTTPS needs both files. Only then is the separate plain HTTP port set, and this, like the TLS
  // files and the log writer, is handed over before Start.
  bool https = !p.TLSCertFile.empty() && !p.TLSKeyFile.empty();
  if (https) s->SetHTTPPort(localHTTPPort(p.Port, DefaultGetEnv));
  // A successor started by a restart may find its predecessor still on the
  // port for a moment: it keeps trying for cfg.ListenRetry.
  auto deadline = std::chrono::steady_clock::now() + cfg.ListenRetry;
  // The first attempt is made even when ListenRetry is zero. After that any failure, not just a
  // busy port, is retried every 200 ms until the deadline, and the last error is the one reported.
  base::Status st = s->Start();
  while (!st.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    st = s->Start();
  }
  if (!st.ok()) return base::Errorf("failed to start API server: %w", st.error());
  BootLog().Info("API server started",
                 {{"addr", base::Format("%s://%s:%d", https ? "https" : "http", p.ListenAddr, s->BoundPort())}});
  return s;
}

}  // namespace tarnel::bootstrap
