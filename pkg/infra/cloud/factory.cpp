// The backend factory and its endpoint check. The OAuth2 backends get no
// address check: their hosts are settings of the provider table, not user
// input.
#include "pkg/infra/cloud/factory.h"

#include <cstdlib>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/infra/cloud/dropbox.h"
#include "pkg/infra/cloud/gdrive.h"
#include "pkg/infra/cloud/onedrive.h"
#include "pkg/infra/cloud/providers.h"
#include "pkg/infra/cloud/s3.h"
#include "pkg/infra/cloud/sftp.h"
#include "pkg/infra/cloud/url.h"
#include "pkg/infra/cloud/webdav.h"
#include "pkg/infra/httpclient/address_class.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::cloud {
namespace {

// Public lets an endpoint pass; the other two refuse it and differ only in the message the user
// gets.
enum class AddressClass { Public, Internal, Private };

// The cloud endpoints' policy over the shared classifier: loopback, "this
// network", link-local and multicast are internal, the private ranges and
// the shared 100.64.0.0/10 private; special-purpose ranges stay reachable.
// An unparsable text counts as internal: only an address known to be
// public passes.
AddressClass classify(const std::string& text) {
  switch (httpclient::ClassifyAddress(text).kind) {
    case httpclient::AddressKind::Private:
    case httpclient::AddressKind::SharedAddress: return AddressClass::Private;
    case httpclient::AddressKind::Public:
    case httpclient::AddressKind::SpecialPurpose: return AddressClass::Public;
    // Takes the kinds not named above, Invalid among them, so a kind added to the classifier later
    // is refused until it is given a case here.
    default: return AddressClass::Internal;
  }
}

// Read afresh on each call, so a change shows at the next Create. The null test comes first
// because a string_view cannot be made from a null pointer. The match is exact: "TRUE" and "yes"
// do not count.
bool allowInternal() {
  const char* v = std::getenv("TARNEL_ALLOW_INTERNAL_ENDPOINTS");
  return v != nullptr && (std::string_view(v) == "1" || std::string_view(v) == "true");
}

class backendFactory final : public BackendFactory {
 public:
  explicit backendFactory(FactoryDeps deps) : deps_(std::move(deps)) {
    // Filled in here so that Create can use them untested; calling an empty std::function would
    // throw.
    if (!deps_.resolve) deps_.resolve = httpclient::LookupHost;
    if (!deps_.clock) deps_.clock = base::SystemClock();
  }

  base::Result<std::shared_ptr<Backend>> Create(const BackendConfig& given, const std::string& cache_dir) override {
    // Worked on as a copy: client defaults are written into it and its secrets are wiped at the
    // end, and neither may reach the caller's configuration.
    BackendConfig cfg = given;
    const auto& providers = OAuth2Providers();
    if (auto p = providers.find(cfg.Type); p != providers.end()) {
      // Only empty fields are filled, so a client stored with the configuration wins over the
      // provider table.
      if (cfg.ClientID.empty()) cfg.ClientID = p->second.ClientID;
      if (cfg.ClientSecret.empty()) cfg.ClientSecret = p->second.ClientSecret;
    }
    // Credentials never travel over plain http to another machine, whatever
    // the endpoint check would say.
    if (cfg.Type == "webdav") BASE_RETURN_IF_ERROR(checkPlainHTTPWebDAV(cfg.URL, cfg.Username));
    // The addresses the s3, sftp and webdav backends are held to. It stays empty when there is no
    // host, as for the OAuth2 types and for unknown types, which go on to be refused by the
    // dispatch.
    std::vector<std::string> pinned;
    if (!allowInternal()) {
      pinned = BASE_TRY(validateEndpointNotInternal(cfg, deps_.resolve));
    } else if (auto host = endpointHost(cfg); host.ok() && !host->empty()) {
      // Unchecked, but still held to one answer of the name service.
      if (auto addrs = deps_.resolve(*host); addrs.ok()) pinned = *addrs;
    }
    std::shared_ptr<Backend> backend;
    if (cfg.Type == "s3") {
      auto s3 = NewS3Backend(S3Config{cfg.Endpoint, cfg.Region, cfg.Bucket, cfg.AccessKey, cfg.SecretKey, cfg.BasePath,
                                      cfg.Name, cfg.ObjectLockMode, cfg.ObjectLockDays},
                             S3Deps{deps_.clock, pinned, std::nullopt});
      if (!s3.ok()) return s3.error();
      backend = *s3;
    } else if (cfg.Type == "sftp") {
      SFTPDeps d;
      d.pinnedAddresses = pinned;
      d.clock = deps_.clock;
      auto sftp = NewSFTPBackend(cfg.Host, cfg.Port, cfg.Username, cfg.Password, cfg.PrivateKey, cfg.BasePath, cfg.Name,
                                 std::move(d));
      if (!sftp.ok()) return sftp.error();
      backend = *sftp;
    } else if (cfg.Type == "webdav") {
      WebDAVDeps d;
      d.pinnedAddresses = pinned;
      d.clock = deps_.clock;
      auto dav =
          NewWebDAVBackend(cfg.URL, cfg.Username, cfg.Password, cfg.BasePath, cfg.Name, cfg.InsecureTLS, std::move(d));
      if (!dav.ok()) return dav.error();
      backend = *dav;
    } else if (cfg.Type == "dropbox") {
      // The OAuth2 backends take no pinned addresses, and their constructors answer a pointer
      // rather than a Result, so there is no error to pass on.
      backend = NewDropboxBackend(cfg.ClientID, cfg.ClientSecret, cfg.AccessToken, cfg.RefreshToken, cfg.TokenExpiry,
                                  cfg.BasePath, cfg.Name, oauthDeps());
    } else if (cfg.Type == "onedrive") {
      backend = NewOneDriveBackend(cache_dir, cfg.ClientID, cfg.ClientSecret, cfg.AccessToken, cfg.RefreshToken,
                                   cfg.TokenExpiry, cfg.BasePath, cfg.Name, oauthDeps());
    } else if (cfg.Type == "googledrive") {
      backend = NewGoogleDriveBackend(cache_dir, cfg.ClientID, cfg.ClientSecret, cfg.AccessToken, cfg.RefreshToken,
                                      cfg.TokenExpiry, cfg.BasePath, cfg.Name, oauthDeps());
    } else {
      return base::Errorf("unsupported cloud type: %s", cfg.Type);
    }
    // Has to follow the dispatch, which reads the secrets. Name and Type outlast it and are all
    // that the log line needs.
    ClearSensitive(&cfg);
    base::Log().Info("backend created successfully ()",
                     {{"component", "cloud"}, {"backend", cfg.Name}, {"type", cfg.Type}});
    return backend;
  }

 private:
  OAuth2BackendDeps oauthDeps() const {
    OAuth2BackendDeps d;
    d.clock = deps_.clock;
    return d;
  }

  FactoryDeps deps_;
};

}  // namespace

std::shared_ptr<BackendFactory> NewBackendFactory() { return NewBackendFactory(FactoryDeps{}); }
std::shared_ptr<BackendFactory> NewBackendFactory(FactoryDeps deps) {
  return std::make_shared<backendFactory>(std::move(deps));
}

base::Result<std::string> endpointHost(const BackendConfig& cfg) {
  std::string text;
  if (cfg.Type == "s3") {
    text = cfg.Endpoint;
  } else if (cfg.Type == "sftp") {
    if (cfg.Host.empty()) return std::string();
    // An SFTP host is a name or an address, never a URL: an IPv6 address
    // (bracketed or not) is the host as it stands.
    std::string bare = cfg.Host;
    // "[fd00::2]" becomes "fd00::2"; the length test leaves "[]" as it is instead of making an
    // empty host.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (httpclient::ClassifyAddress(bare).kind != httpclient::AddressKind::Invalid) return bare;
    text = "sftp://" + cfg.Host;
  } else if (cfg.Type == "webdav") {
    text = cfg.URL;
  }
  if (text.empty()) return std::string();
  auto u = ParseURL(text);
  if (!u.ok()) return base::Errorf("invalid endpoint URL: %w", u.error());
  std::string host = u->Hostname();
  // A name with a port but no scheme parses without a host: in "minio.lan:9000" the part before
  // the colon is taken for the scheme. The fallback strips a known scheme, if there is one, and
  // cuts at the first colon, leaving "minio.lan".
  if (host.empty()) {
    std::string_view raw = text;
    for (std::string_view scheme : {"sftp://", "http://", "https://"}) {
      if (raw.substr(0, scheme.size()) == scheme) raw.remove_prefix(scheme.size());
    }
    raw = raw.substr(0, raw.find(':'));
    host = std::string(base::TrimSpace(raw));
  }
  return host;
}

base::Result<std::vector<std::string>> validateEndpointNotInternal(const BackendConfig& cfg, const Resolver& resolve) {
  // Gives each refusal the kind ErrEndpointRefused, so callers can tell it from other failures
  // without reading the text.
  auto refused = [](std::string message) { return base::Error::OfKind(ErrEndpointRefused, std::move(message)); };
  auto host = endpointHost(cfg);
  if (!host.ok()) return refused(host.error().message());
  if (host->empty()) return std::vector<std::string>();
  const std::string h = asciiLower(*host);
  if (h == "localhost" || h.rfind("127.", 0) == 0 || h.rfind("0.", 0) == 0 || h == "::1") {
    return refused("endpoint cannot point to loopback address");
  }
  if (h.rfind("169.254.", 0) == 0) {
    return refused("endpoint cannot point to link-local address (cloud metadata service)");
  }
  auto addrs = resolve(*host);
  if (!addrs.ok()) {
    base::Log().Warn("SSRF check: DNS lookup failed, rejecting endpoint",
                     {{"component", "cloud"}, {"host", *host}, {"error", addrs.error()}});
    return refused(base::Format(
        "cannot resolve endpoint host %q: %s (set TARNEL_ALLOW_INTERNAL_ENDPOINTS=1 to bypass for internal storage "
        "like MinIO)",
        *host, addrs.error().message()));
  }
  for (const auto& a : *addrs) {
    switch (classify(a)) {
      case AddressClass::Internal: return refused(base::Format("endpoint resolves to internal address %s", a));
      case AddressClass::Private: return refused(base::Format("endpoint resolves to private network address %s", a));
      case AddressClass::Public: break;
    }
  }
  return *addrs;
}

}  // namespace tarnel::cloud
