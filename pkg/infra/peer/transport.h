// Calls from this server to a peer server: always HTTPS, always pinned.
//
// A peer is checked against what pairing learned about it, never against
// public roots: its CA certificate (any certificate it issued passes, so a
// renewed server certificate keeps working) or a fingerprint of its server
// certificate (the whole 64 characters, or the 16 an invite code carries).
// The check runs inside the handshake, so a server that fails it never sees
// the request or the bearer token in it. Host names are not checked: a peer
// stays reachable under any address while the pin proves who answers.
//
// Pinned clients are kept per pin and dropped after 5 minutes unused; each
// call is one transfer of its own, so no connection outlives its call. Every
// function here is safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::peerinfra {

// The client options of one pin: 30 s per request, no proxy, the pin's
// certificate check.
httpclient::Options PeerTLSConfig(const std::string& fingerprint, const std::string& caPEM);

// The kept client of a pin (made on first use).
std::shared_ptr<httpclient::Client> httpClientWithPin(const std::string& fingerprint, const std::string& caPEM);

// One JSON call to a peer. host is "host:port" (https is implied) or
// "https://host[:port][/]"; path begins with "/". A null body sends none.
// The answer of a 2xx status is its JSON object (null for an empty body);
// other statuses fail with "remote error (HTTP %d): <message>". Refused
// before any connection: another scheme ("peer address %q: only https:// is
// allowed") and a call without a usable pin ("peer call without a pinned
// certificate refused").
base::Result<base::Json> callRemote(const base::Context& ctx, const std::string& host, const std::string& method,
                                    const std::string& path, const base::Json& body, const std::string& token,
                                    const std::string& fingerprint, const std::string& caPEM);

// The base address of a peer host ("https://..." without a trailing "/"),
// or the refusal of its scheme.
base::Result<std::string> peerBaseURL(const std::string& host);

}  // namespace tarnel::peerinfra
