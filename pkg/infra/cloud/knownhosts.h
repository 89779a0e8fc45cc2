// The user's OpenSSH known-hosts file, read with OpenSSH's own rules, and the
// fingerprints of host keys as `ssh-keygen -l` prints them.
//
// Lines: blank lines and "#" comments are skipped; an optional marker comes
// first ("@revoked"; "@cert-authority" lines are skipped: no certificates
// are accepted here); then the host field, the key type, the Base64 key and
// an optional comment. The host field is either one hashed name
// ("|1|<salt>|<HMAC-SHA1 of the name>", as the Debian client writes by
// default) or a comma list of patterns with "*" and "?" and "!" for
// negation, compared without regard to case. A host on port 22 is looked up
// by its name, any other as "[host]:port". Lines that cannot be read are
// passed over, as OpenSSH does.
//
// Appended lines are plain: the name (or "[host]:port"), the key type and
// the Base64 of the key's wire form.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace tarnel::cloud {

// A server's public key: its algorithm name and its wire encoding.
struct SSHHostKey {
  std::string type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  base::Bytes blob;
};

enum class KnownHostsVerdict {
  Known,    // a line of the host holds this key
  Unknown,  // no line of the host
  Changed,  // lines of the host, none with this key
  Revoked,  // an "@revoked" line of the host holds this key
};

// The name under which a host is listed: "host" for port 22 (and 0),
// "[host]:port" otherwise.
std::string knownHostsName(const std::string& host, int port);

// The verdict of the file's text for the host and key.
KnownHostsVerdict checkKnownHosts(std::string_view text, const std::string& host, int port, const SSHHostKey& key);

// The line that records the key for the host (no line break).
std::string knownHostsLine(const std::string& host, int port, const SSHHostKey& key);

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the key's
// wire form, as `ssh-keygen -l` prints it.
std::string sshFingerprint(const SSHHostKey& key);

// Whether a fingerprint the user typed names the key: with or without the
// "SHA256:" prefix, with or without the Base64 padding.
bool fingerprintMatches(std::string_view given, const SSHHostKey& key);

// "<home>/.ssh/known_hosts" ($HOME, else the user database's home), or ""
// when no home folder is known.
std::string knownHostsPath();

// The file's text; a missing file reads as empty. Fails with "read
// known_hosts %s: %w".
base::Result<std::string> readKnownHosts(const std::string& path);

// Appends the line and a line break, creating the folder (0700) and the
// file (0600) when missing. Fails with "create known_hosts dir %s: %w",
// "open known_hosts %s: %w" or "append known_hosts %s: %w".
base::Status appendKnownHost(const std::string& path, const std::string& line);

}  // namespace tarnel::cloud
