// Usage ping: see telemetry.h.
#include "pkg/infra/telemetry/telemetry.h"

#include <cstdlib>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/infra/httpclient/httpclient.h"
#include "pkg/platform/arch.h"

#ifndef TARNEL_TELEMETRY_URL
#define TARNEL_TELEMETRY_URL ""
#endif

namespace tarnel::telemetry {
namespace {

constexpr base::Duration kFirstDelay = std::chrono::seconds(30);
// Counted from the end of one ping to the start of the next, since the task sleeps only after
// sendPing returns. A ping that takes 10 s moves the next one 10 s later.
constexpr base::Duration kInterval = std::chrono::hours(24);

class curlClient final : public HTTPClient {
 public:
  explicit curlClient(base::Duration timeout) {
    httpclient::Options o;
    o.timeout = timeout;
    client_ = httpclient::New(o);
  }
  // The answer's body is not looked at, so none of it is kept.
  base::Status Post(const base::Context& ctx, const std::string& url, const std::string& contentType,
                    const std::string& body) override {
    // An error here means that no answer was obtained. The status of an answer is not examined, so
    // a 500 counts as sent.
    auto r = client_->Do(ctx, {"POST", url, {{"Content-Type", contentType}}, body}, 0);
    if (!r.ok()) return r.error();
    return base::OkStatus();
  }

 private:
  std::shared_ptr<httpclient::Client> client_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewCurlClient(base::Duration timeout) { return std::make_shared<curlClient>(timeout); }

base::Json ToJson(const pingPayload& p) {
  base::Json j = base::Json::object();
  j["install_id"] = p.installID;
  j["version"] = p.version;
  j["os"] = p.os;
  j["arch"] = p.arch;
  j["source_count"] = p.sourceCount;
  return j;
}

// Fixed once built: the service and the task both hold it as a pointer to const, so the task reads
// these fields without taking mu_.
struct Service::pinger {
  std::string serverURL;
  std::string installID;
  std::string version;
  std::function<int64_t()> getSources;
  std::shared_ptr<HTTPClient> httpClient;
  std::shared_ptr<base::Clock> clock;

  void sendPing(const base::Context& ctx) const {
    // The sources are counted anew for each ping, and a null callback gives 0. An exception from
    // the callback leaves sendPing before anything is posted and ends the task through the handler
    // given to base::Go.
    pingPayload p{installID, version, "linux", platform::ArchName(), getSources ? getSources() : 0};
    std::string body = base::JsonEncode(ToJson(p));
    if (!httpClient) {
      base::Log().Debug("telemetry: create request", {{"error", "no HTTP client"}});
      return;
    }
    // Joins by plain concatenation, so serverURL must not end in a slash. NewService strips it,
    // but the constructor takes the address as given.
    auto st = httpClient->Post(ctx, base::Format("%s/api/v1/telemetry/ping", serverURL), "application/json", body);
    // A failed ping is only logged; the next attempt comes after the normal interval.
    if (!st.ok()) base::Log().Debug("telemetry: send", {{"error", st.error()}});
  }
};

Service::Service(std::string serverURL, std::string installID, std::string version, std::function<int64_t()> getSources,
                 std::shared_ptr<HTTPClient> client, std::shared_ptr<base::Clock> clock)
    : p_(std::make_shared<const pinger>(pinger{std::move(serverURL), std::move(installID), std::move(version),
                                               std::move(getSources), std::move(client),
                                               clock ? std::move(clock) : base::SystemClock()})) {}

// Cancels without waiting for the task. The task may still be finishing afterwards, which works
// because it holds its own reference to the pinger.
Service::~Service() { Stop(); }

void Service::Start() {
  std::lock_guard<std::mutex> lk(mu_);
  // With an empty address started_ stays false and no task is created.
  if (started_ || p_->serverURL.empty()) return;
  started_ = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Stored while mu_ is held and before the task is launched, so a Stop from another thread finds
  // either no task or a working cancel function.
  cancel_ = cancel;
  base::Go(
      ctx,
      [p = p_](const base::Context& c) {
        // Sleep returns false once the context is cancelled, so Stop ends the task during the
        // first delay as well as between pings.
        if (!p->clock->Sleep(c, kFirstDelay)) return;
        p->sendPing(c);
        while (p->clock->Sleep(c, kInterval)) p->sendPing(c);
      },
      [](const std::string& what) {
        base::Log().Debug("telemetry: panic", {{"panic", what}});
      });
}

void Service::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  // started_ is not reset, so a stopped service cannot be started again. The destructor calls this
  // too, so cancelling twice must be harmless, as must cancelling when Start never ran.
  cancel_();
}

std::shared_ptr<Service> NewService(std::string serverURL, std::string installID, std::string version,
                                    std::function<int64_t()> getSources) {
  while (!serverURL.empty() && serverURL.back() == '/') serverURL.pop_back();
  return std::make_shared<Service>(std::move(serverURL), std::move(installID), std::move(version),
                                   std::move(getSources), NewCurlClient(std::chrono::seconds(10)), base::SystemClock());
}

bool EnabledByEnvironment() {
  const char* v = std::getenv("TARNEL_TELEMETRY");
  // Only the exact text "0" switches the ping off: an unset variable, "", "00" and "false" all
  // leave it on.
  return v == nullptr || std::string_view(v) != "0";
}

std::string DefaultServerURL() {
  std::string url = TARNEL_TELEMETRY_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace tarnel::telemetry
