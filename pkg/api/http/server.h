// HTTP/1.1 server with optional TLS, serving one Handler.
//
// One listener per Server. Each accepted connection is served by a task of
// its own with keep-alive; request bodies are streamed to the handler and
// responses are streamed back (Content-Length when the handler's whole
// answer fits the first buffer or it set the length itself, chunked
// otherwise). Timeouts follow Go's http.Server: the read timeout covers
// reading one whole request (header and body), the write timeout runs from
// the end of the request header to the end of the response, and an idle
// keep-alive connection is closed after the idle timeout (the read timeout
// when zero). Connection-level problems (failed TLS handshakes, failed
// accepts, handler crashes) are reported as text lines to `error_log`.
//
// Thread safety: Listen, Serve and Shutdown may be called from different
// threads; Serve runs once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/api/http/peer_owner.h"
#include "pkg/api/http/types.h"
#include "pkg/base/error.h"

namespace tarnel::api::http {

// Serve's result after Shutdown.
inline const base::ErrorKind ErrServerClosed{"http: Server closed"};

struct ServerOptions {
  // "host:port"; host may be empty (all addresses) or a bracketed IPv6 address.
  std::string addr;
  base::Duration read_timeout = std::chrono::seconds(30);
  base::Duration write_timeout = std::chrono::seconds(60);
  base::Duration idle_timeout{0};  // 0: the read timeout
  size_t max_header_bytes = 1 << 20;
  // TLS is on when both are set: a PEM certificate chain and its key.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Receives one line per connection-level problem; default: warn log.
  std::function<void(std::string_view line)> error_log;
  // Finds the user id owning the client socket of a loopback connection;
  // default: SystemPeerOwner.
  PeerOwnerLookup owner_lookup;
  // Connection threads started (and warmed) by Listen and kept for the
  // server's life, so that a burst of new connections does not wait for
  // thread and allocator set-up. Threads beyond these are made on demand
  // and kept for 60 s after their connection ends.
  int prestart_workers = 0;
  // Open connections are capped: past this many, the connection idle the
  // longest (or, before them, one that has not sent its first request yet)
  // is closed to make room, and when none is idle the new one is.
  int max_conns = 1024;
  // One client address holds at most this many of them (0: no share); past
  // it, the longest idle connection of that address makes room, or the new
  // one is closed.
  int max_conns_per_addr = 256;
  // A connection must finish its TLS handshake (TLS) or send the header of
  // its first request (plain) within this time, or it is closed (0: the
  // read timeout only).
  base::Duration handshake_timeout = std::chrono::seconds(5);
  // Starts a connection thread; a failure (std::system_error, as thread
  // creation throws) closes the connection it was for. Default: std::thread.
  std::function<std::thread(std::function<void()>)> start_thread;
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();  // shuts down and waits for every connection task to end
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket.
  base::Status Listen();
  // Accepts and serves connections until Shutdown; then ErrServerClosed.
  // Loads the TLS files first when TLS is on.
  base::Status Serve();
  // Stops accepting, closes idle connections and waits up to `timeout` for
  // active requests to finish; base::ErrDeadlineExceeded when they do not.
  base::Status Shutdown(base::Duration timeout);
  // The first step of a shutdown: closes the listening socket at once (new
  // connections are refused), answers every request read from now on with
  // 503 and closes its connection, and waits up to `timeout` for the
  // handlers running now to return (base::ErrDeadlineExceeded when they do
  // not). Shutdown still ends the server.
  base::Status Drain(base::Duration timeout);

  // The bound address ("127.0.0.1:43121") and port, after Listen.
  std::string Addr() const;
  int Port() const;
  bool IsTLS() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnel::api::http
