// The local CA in the current user's certificate store, and the TLS state
// of the API server as its certificate files tell it. The HTTP layer serves
// it; bootstrap's CA-trust mode installs the CA through TrustLocalCA.
//
// On Linux the user's store is the NSS database that the desktop browsers
// read (~/.pki/nssdb), reached through certutil (platform::NSSStore). A CA
// counts as trusted when the database holds a certificate with the SHA-1
// thumbprint of <certdir>/ca.crt whose SSL trust flags let it issue server
// certificates ("C"). Where the database or certutil is absent, the CA reads
// as not trusted and TrustLocalCA fails with a message that says so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/time.h"
#include "pkg/platform/nss_store.h"

namespace tarnel::certs {

// Subject of the CAs that older installations made, removed on trust.
inline constexpr const char* kLegacyCASubject = "CN=Tarnel Backup Local CA";
// The SSL trust flags given to the local CA in the user's store.
inline constexpr const char* kCATrustFlags = "C,,";

// The TLS state of the API server for diagnosis and the user interface.
struct TLSStatus {
  bool Enabled = false;
  bool CATrusted = false;
  int64_t CertExpiry = 0;  // Unix seconds
  int64_t DaysToExpiry = 0;
  std::vector<std::string> SANs;
  std::vector<std::string> CustomSANs;
  std::vector<std::string> DetectedSANs;
  std::string Platform;
  bool operator==(const TLSStatus&) const = default;
};
// "enabled", "ca_trusted", then the others left out when empty or 0.
base::Json ToJson(const TLSStatus& s);

struct CleanupResult {
  int removed = 0;
  int blocked = 0;
};

// Lower-case hex SHA-1 of the DER of the first certificate of a PEM text.
base::Result<std::string> sha1Fingerprint(std::string_view pem);

// Installs <certDir>/ca.crt in the user's store unless it is there already,
// after removing older local CAs of this server (failures of that step are
// only logged).
base::Status TrustLocalCA(const std::string& certDir, const platform::NSSStore& store = platform::NSSStore());

// True when the store trusts <certDir>/ca.crt; every failure reads false.
bool IsCATrusted(const std::string& certDir, const platform::NSSStore& store = platform::NSSStore());

// Removes from the store every certificate whose subject is the current
// CA's or the legacy one and whose thumbprint is not the current CA's.
// Certificates that are still there afterwards count as blocked. The
// current CA stays trusted as it was.
base::Result<CleanupResult> CleanOldCAs(const std::string& certDir,
                                        const platform::NSSStore& store = platform::NSSStore());

// The TLS state, given the server's configured files and the rest of the
// facts (BuildTLSStatus reads <dir of certFile>/server.crt itself).
struct TLSStatusInputs {
  std::string certFile;
  std::string keyFile;
  std::function<bool(const std::string& certDir)> caTrusted;
  std::function<std::vector<std::string>()> customSANs;  // may be empty
  std::vector<std::string> detectedSANs;
  base::Time now;
};
TLSStatus BuildTLSStatus(const TLSStatusInputs& in);

// The running system's name as the status reports it.
inline constexpr const char* kPlatformName = "linux";

}  // namespace tarnel::certs
