// The backend factory: builds a Backend from a stored configuration. It
// fills OAuth2 client defaults from the provider table, refuses endpoints
// that point into this machine or a private network, and dispatches on the
// type ("s3", "sftp", "webdav", "dropbox", "onedrive", "googledrive"; others answer "unsupported
// cloud type: %s"). The OneDrive and Google Drive backends keep their
// folder cache in the cache folder given to Create. A WebDAV configuration with a user name and a plain http:// URL
// to another machine is refused before any check or request (see
// checkPlainHTTPWebDAV in webdav.h).
//
// The endpoint's host is resolved once, by the check itself, and the
// backend then connects only to the addresses that were checked: a second
// answer of the name service cannot send it elsewhere. With
// TARNEL_ALLOW_INTERNAL_ENDPOINTS "1" or "true" the check is skipped but
// the connection is still held to the addresses resolved here.
//
// The factory holds nothing; one instance serves the whole process, from
// any number of tasks at once. Every Create builds a new backend.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/domain/cloud/backend.h"

namespace tarnel::cloud {

// A host's addresses as text, in the resolver's order.
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// What the factory needs; absent members take the process's own (the
// system resolver and clock).
struct FactoryDeps {
  Resolver resolve;
  std::shared_ptr<base::Clock> clock;
};

std::shared_ptr<BackendFactory> NewBackendFactory();
std::shared_ptr<BackendFactory> NewBackendFactory(FactoryDeps deps);

// The host of the configuration's endpoint (S3 endpoint, "sftp://" and the
// SFTP host, WebDAV URL), or "" when it has none to check. Fails with
// "invalid endpoint URL: %w".
base::Result<std::string> endpointHost(const BackendConfig& cfg);

// Refuses an endpoint whose host is, or resolves to, a loopback,
// link-local, unspecified, multicast, shared (100.64.0.0/10) or private
// address, IPv4-mapped and IPv4-compatible IPv6 forms included; answers the
// addresses it checked (none when there was no host). Errors: "invalid
// endpoint URL: %w", "endpoint cannot point to loopback address",
// "endpoint cannot point to link-local address (cloud metadata service)",
// "cannot resolve endpoint host %q: %w (set
// TARNEL_ALLOW_INTERNAL_ENDPOINTS=1 to bypass for internal storage like
// MinIO)", "endpoint resolves to internal address %s", "endpoint resolves
// to private network address %s".
base::Result<std::vector<std::string>> validateEndpointNotInternal(const BackendConfig& cfg, const Resolver& resolve);

}  // namespace tarnel::cloud
