// The anonymous usage ping: 30 s after start and then once a day, a small
// JSON record (installation id, program version, platform, number of backup
// sources) posted to the vendor's usage service.
//
// The service address is a setting of the deployment (empty in this build);
// with no address Start sends nothing at all. TARNEL_TELEMETRY=0 turns the
// ping off before a service is built (EnabledByEnvironment). Every failure
// is a debug record; nothing in the server depends on the ping.
//
// Thread safety: Start and Stop may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::telemetry {

struct pingPayload {
  std::string installID;
  std::string version;
  std::string os;
  std::string arch;
  int64_t sourceCount = 0;
};
// Keys install_id, version, os, arch, source_count, in this order.
base::Json ToJson(const pingPayload& p);

// The transport; replaceable in tests. Post fails only when no answer came
// (the answer's status is not looked at).
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Status Post(const base::Context& ctx, const std::string& url, const std::string& contentType,
                            const std::string& body) = 0;
};
// Post over the server's HTTP client (httpclient) with an overall time limit.
std::shared_ptr<HTTPClient> NewCurlClient(base::Duration timeout);

class Service {
 public:
  Service(std::string serverURL, std::string installID, std::string version, std::function<int64_t()> getSources,
          std::shared_ptr<HTTPClient> client, std::shared_ptr<base::Clock> clock);
  ~Service();
  // Starts the ping task and returns at once. Does nothing without a service
  // address, or when the service was started before.
  void Start();
  // Ends the task (and a ping in flight); nothing when never started.
  void Stop();

 private:
  struct pinger;  // what the task uses; shared with it so it may outlive the service

  std::shared_ptr<const pinger> p_;
  std::mutex mu_;
  bool started_ = false;
  base::CancelFunc cancel_;
};

// A service over the curl client (10 s limit) and the system clock.
std::shared_ptr<Service> NewService(std::string serverURL, std::string installID, std::string version,
                                    std::function<int64_t()> getSources);
// False only when TARNEL_TELEMETRY is exactly "0".
bool EnabledByEnvironment();
// The usage service address of this build, without a trailing slash.
std::string DefaultServerURL();

}  // namespace tarnel::telemetry
