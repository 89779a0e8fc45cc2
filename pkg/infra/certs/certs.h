// The local certificate authority and the server certificate it signs.
//
// The API speaks HTTPS without any certificate from outside: it keeps a
// small CA of its own and a server certificate signed by it, as four files
// in one folder (normally <data>/certs):
//   ca.crt      the CA certificate (PEM, 0644)
//   ca.key      the CA key, SEC 1 EC private key (PEM, 0600)
//   server.crt  the server certificate followed by ca.crt (0644)
//   server.key  the server key, SEC 1 (0600)
// Every file is replaced atomically (a temporary file renamed over it), the
// folder is kept at mode 0700, and a certificate whose key is not the
// partner of the stored key counts as missing, so an interrupted rewrite can
// never leave a pair that does not belong together.
//
// The CA carries critical name constraints that permit only private,
// loopback and link-local addresses, plus each public address listed among
// the extra names.
//
// EnsureLocalCert takes no lock; callers that may run it twice at once on
// one folder serialise the calls themselves.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace tarnel::certs {

struct LocalCert {
  std::string certFile;  // <dir>/server.crt
  std::string keyFile;   // <dir>/server.key
  bool caRegenerated = false;
  bool serverRegenerated = false;
};

// Keeps or re-creates the CA and the server certificate in `dir` so that
// the server certificate covers localhost, 127.0.0.1, ::1 and every extra
// name (IP addresses by address, anything else as a DNS name).
base::Result<LocalCert> EnsureLocalCert(const std::string& dir, const std::vector<std::string>& extraSANs);

// The same with the clock and the host name given (tests).
struct EnsureOptions {
  base::Time now;
  // The machine's host name; nullopt when it cannot be read.
  std::optional<std::string> hostname;
};
base::Result<LocalCert> EnsureLocalCertWith(const std::string& dir, const std::vector<std::string>& extraSANs,
                                            const EnsureOptions& opts);

// Lower-case hex SHA-256 of the DER of the first certificate in the file.
base::Result<std::string> CertFingerprint(const std::string& path);
// The whole text of ca.crt in the folder of the given certificate file.
base::Result<std::string> ReadCACertPEM(const std::string& serverCertPath);
// Lower-case hex SHA-256 of the CA certificate next to the given file.
base::Result<std::string> CACertFingerprint(const std::string& serverCertPath);
// (The fingerprint of a PEM text itself is peer::CACertFingerprintPEM.)

// "Tarnel Backup Local CA (<host>)", "unknown" for a missing host name.
std::string caSubjectCN(const std::optional<std::string>& hostname);
// This machine's host name, nullopt when it cannot be read or is empty.
std::optional<std::string> LocalHostname();

// The CA's permitted ranges as CIDR texts: the eight private ranges, then
// one single-address range per public IP among the extra names.
std::vector<std::string> permittedPrivateIPRanges();
std::vector<std::string> permittedIPRangesFor(const std::vector<std::string>& extraSANs);

}  // namespace tarnel::certs
