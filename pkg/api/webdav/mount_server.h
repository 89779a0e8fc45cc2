// The loopback WebDAV servers of snapshot mounts: one HTTP server on
// 127.0.0.1 (a port of the system's choosing) per mount, serving the mount's
// snapshot file system read-only at "/". Every request must carry HTTP Basic
// with user "tarnel" and the mount's password (compared in constant time);
// any other answers 401 with `WWW-Authenticate: Basic realm="tarnel-mount"`,
// since every local user reaches 127.0.0.1. Reads have no time limit, so a
// long read through a mount is never cut.
#pragma once

#include <memory>

#include "pkg/domain/mount/mount.h"

namespace tarnel::api::webdav {

std::shared_ptr<mount::LoopbackServerFactory> NewLoopbackServerFactory();

}  // namespace tarnel::api::webdav
