// The API server as the program's start-up and shutdown drive it: the
// configuration made before Start, the lifecycle, and the facts the
// start-up prints. How the server serves (server.h) is the API's own
// business; callers outside pkg/api hold this interface.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/infra/certs/trust.h"

namespace tarnel::app {
struct Container;
}
namespace tarnel::rotatinglog {
class Writer;
}

namespace tarnel::api {

// The certificate repairs the server offers to the diagnosis.
enum class TLSRepair {
  kTrustCA,  // trust the local CA of the certificate folder in the user's store
  kRestart,  // restart the server process (which renews the certificate)
};

class APIServer {
 public:
  virtual ~APIServer() = default;

  // Configuration, before Start.
  virtual void SetTLS(std::string certFile, std::string keyFile) = 0;
  // The port of the localhost plain-HTTP listener that runs beside HTTPS.
  virtual void SetHTTPPort(int port) = 0;
  virtual void SetLogWriter(std::shared_ptr<rotatinglog::Writer> w) = 0;

  // Builds the route table and opens the listeners; a second Start while
  // running does nothing.
  virtual base::Status Start() = 0;
  // The first step of a shutdown: both listeners close at once, requests
  // read from now on are answered 503, and the handlers running now are
  // waited for (10 s for both). Stop still ends the server.
  virtual base::Status Drain() = 0;
  // The result of the main server's graceful shutdown (10 s for both).
  virtual base::Status Stop() = 0;
  // Starts the task that announces this machine's CA to paired peers; it
  // ends with ctx. Returns at once (false when TLS is off or switched off).
  virtual bool StartTrustPropagation(const base::Context& ctx) = 0;

  // The bound port of the main listener after Start (the configured port
  // before), and of the localhost listener.
  virtual int BoundPort() const = 0;
  virtual int HTTPPort() const = 0;
  virtual bool IsTLS() const = 0;
  virtual const std::string& ListenAddr() const = 0;
  // The current API token.
  virtual std::string Token() const = 0;

  // The TLS state of this server; never fails (what cannot be read stays
  // empty).
  virtual certs::TLSStatus TLSInfo() const = 0;
  // kTrustCA: "TLS is not enabled" without a certificate, else the store's
  // answer; kRestart: schedules the restart (api::Restart) and returns at
  // once.
  virtual base::Status RepairTLS(TLSRepair action) = 0;
};

// The server of NewServer (server.h) over the container, with the default
// clock, settings and peer lookup. An empty listen address means "0.0.0.0".
base::Result<std::shared_ptr<APIServer>> NewAPIServer(std::shared_ptr<app::Container> ctr, int port,
                                                      std::string listenAddr);

}  // namespace tarnel::api
