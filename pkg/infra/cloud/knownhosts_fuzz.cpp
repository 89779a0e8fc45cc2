// Fuzz target: the SFTP known-hosts file. Any text gives a verdict without
// failing; a key whose line is appended to the text is then known, unless a
// line of the text revokes it.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/cloud/knownhosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::cloud;
  const std::string text(base::fuzz::Text(data, size));
  SSHHostKey key{"ssh-ed25519", base::Bytes(32, 0x5a)};
  for (int port : {22, 2222}) {
    const std::string host = "sftp.example.net";
    const auto before = checkKnownHosts(text, host, port, key);
    std::string withLine = text;
    if (!withLine.empty() && withLine.back() != '\n') withLine.push_back('\n');
    withLine += knownHostsLine(host, port, key) + "\n";
    const auto after = checkKnownHosts(withLine, host, port, key);
    if (before == KnownHostsVerdict::Revoked) {
      base::fuzz::Check(after == KnownHostsVerdict::Revoked, "a revoked key stays revoked");
    } else {
      base::fuzz::Check(after == KnownHostsVerdict::Known, "an appended host line makes its key known");
    }
  }
  (void)fingerprintMatches(text, key);
  return 0;
}
