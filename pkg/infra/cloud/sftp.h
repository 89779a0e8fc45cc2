// The SFTP backend: one file per key below a base folder on an SSH server,
// over libssh 0.10.
//
// libssh's sessions and SFTP handles may not be shared between threads, so
// the backend keeps a pool of up to 4 sessions, each used by one task at a
// time: the first is opened by NewSFTPBackend, the others when tasks need
// them. Each session runs on a TCP connection that we dial ourselves to the
// endpoint's checked addresses (the factory's pin), and every session must
// offer the one host key that the first accepted. Close closes them all.
// A backend never reconnects: once a session broke, every later operation
// fails (after its retries) until the caller builds a new backend.
//
// Server identity comes from the user's OpenSSH known-hosts file (see
// knownhosts.h), read afresh at every connection. A host not listed there is
// not trusted silently: NewSFTPBackend fails with ErrHostKeyUnconfirmed
// ("ssh dial %s: host key not confirmed: %s %s": the address, the key type,
// the fingerprint as `ssh-keygen -l` prints it) and writes nothing; the
// user confirms the fingerprint with TrustSFTPHostKey. A changed or revoked
// key refuses the connection.
//
// Put writes a ".tmp-<random>" sibling, checks its close and renames it
// over the target (posix-rename@openssh.com where the server offers it,
// else remove and rename), so a failed upload leaves the previous object
// whole; List hides these temporary names. Listings reach one level below
// the prefix, with folders as entries ending in "/".
//
// Every operation but Close, Name and Type runs inside withRetry with the
// default policy. Transfers move in pieces, and a cancelled context ends
// them between two pieces; a server that sends nothing for 60 s fails the
// operation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloud/knownhosts.h"
#include "pkg/infra/cloud/retry.h"

namespace tarnel::cloud {

// What the backend needs besides its settings; absent members take the
// process's own.
struct SFTPDeps {
  // The host's checked addresses: connections go only there. Empty: the
  // host is resolved here.
  std::vector<std::string> pinnedAddresses;
  // Replaces knownHostsPath() (tests).
  std::optional<std::string> knownHostsFile;
  std::optional<RetryPolicy> retry;
  std::shared_ptr<base::Clock> clock;
};

class SFTPBackend;

// Fails with "parse private key: %w", "no authentication method provided:
// need password or private key", "ssh dial %s: %w" (an sftpAuthError when
// authentication or negotiation failed, the host key refusals among them),
// ErrHostKeyUnconfirmed, or "sftp client: %w".
base::Result<std::shared_ptr<SFTPBackend>> NewSFTPBackend(const std::string& host, int port,
                                                          const std::string& username, const std::string& password,
                                                          const std::string& privateKey, const std::string& basePath,
                                                          const std::string& name, SFTPDeps deps = {});

// Connects to the server, compares its key with `fingerprint` (with or
// without "SHA256:", with or without padding) and on a match appends the
// key's line to the known-hosts file. A key already listed succeeds and
// writes nothing. Fails with "host key fingerprint mismatch for %s: offered
// %s" (ErrHostKeyMismatch), with the changed-key refusal, or with the dial's error.
base::Status TrustSFTPHostKey(const base::Context& ctx, const std::string& host, int port,
                              const std::string& fingerprint, SFTPDeps deps = {});

// The kind of TrustSFTPHostKey's refusal of a fingerprint that is not the
// server's.
inline const base::ErrorKind ErrHostKeyMismatch{"host key fingerprint mismatch"};

// TrustSFTPHostKey under the factory's endpoint rule: the host must pass
// validateEndpointNotInternal (resolved through `resolve`, the system
// resolver when empty) and the connection goes only to the addresses
// checked, unless TARNEL_ALLOW_INTERNAL_ENDPOINTS is "1" or "true". Fails
// also with the endpoint check's errors.
base::Status TrustSFTPHostKeyChecked(
    const base::Context& ctx, const std::string& host, int port, const std::string& fingerprint,
    const std::function<base::Result<std::vector<std::string>>(const std::string&)>& resolve = nullptr);

// Whether the text says a file or folder is missing.
bool isNotExist(const base::Error& err);
// Whether the text says authentication or negotiation failed.
bool isSSHAuthError(const base::Error& err);

class SFTPBackend final : public Backend {
 public:
  struct Impl;
  explicit SFTPBackend(std::unique_ptr<Impl> impl);
  ~SFTPBackend() override;

  base::Status Close() override;
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Result<bool> Exists(const base::Context& ctx, const std::string& key) override;
  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) override;
  base::Result<base::Bytes> GetRange(const base::Context& ctx, const std::string& key, int64_t offset,
                                     int64_t length) override;
  base::Result<int64_t> Head(const base::Context& ctx, const std::string& key) override;
  base::Result<std::vector<ObjectInfo>> List(const base::Context& ctx, const std::string& prefix) override;
  std::string Name() const override;
  base::Status Put(const base::Context& ctx, const std::string& key, base::ByteView data) override;
  base::Status TestConnection(const base::Context& ctx) override;
  std::string Type() const override { return "sftp"; }

  // Sessions open now (tests).
  int sessionsOpen() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::cloud
