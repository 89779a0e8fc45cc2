// Tells whether a newer version of the program exists.
//
// A Checker fetches a small JSON version manifest, compares its version with
// the running one and caches the answer for 6 hours. The manifest address is
// a setting of the deployment: TARNEL_UPDATE_ENDPOINT when set, else the
// address built in (empty in this build). With no address the checker makes
// no network call and answers that no update information is available.
//
// Thread safety: Status may be called from any thread; calls wait for one
// another (a fetch included). SetHTTPClient and SetTTL are meant for the
// time before the first Status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/time.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::updatecheck {

inline constexpr size_t kMaxManifestBytes = 65536;

struct Manifest {
  std::string Version;
  std::string DownloadURL;
  std::string NotesURL;
  std::string ReleasedAt;
};
base::Result<Manifest> ManifestFromJson(std::string_view text);

// The answer. JSON keys: current, latest, has_update, download_url,
// notes_url, released_at, checked_at (Unix seconds), error; the URLs, the
// release date and the error are left out when empty.
struct Status {
  std::string Current;
  std::string Latest;
  bool HasUpdate = false;
  std::string DownloadURL;
  std::string NotesURL;
  std::string ReleasedAt;
  int64_t CheckedAt = 0;
  std::string Error;
};
base::Json ToJson(const Status& s);

// The transport of the checker; replaceable in tests.
using HTTPRequest = httpclient::Request;
using HTTPResponse = httpclient::Response;
using HTTPClient = httpclient::Client;
// The server's HTTP client with an overall time limit, following redirects.
std::shared_ptr<HTTPClient> NewCurlClient(base::Duration timeout);

class Checker {
 public:
  // clock: the time of answers and of the cache's age; null: the system
  // clock.
  Checker(std::string endpoint, std::shared_ptr<HTTPClient> client, base::Duration ttl,
          std::shared_ptr<base::Clock> clock);

  updatecheck::Status Status(const base::Context& ctx, const std::string& current, bool force);
  void SetHTTPClient(std::shared_ptr<HTTPClient> client);
  void SetTTL(base::Duration ttl);
  const std::string& Endpoint() const { return endpoint_; }

 private:
  base::Result<Manifest> fetchManifest(const base::Context& ctx);

  std::string endpoint_;
  std::shared_ptr<HTTPClient> client_;
  base::Duration ttl_;
  std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
  std::optional<updatecheck::Status> cached_;
  base::Time fetched_;
};

// The endpoint from TARNEL_UPDATE_ENDPOINT or the built-in address, a curl
// client with a 5 s limit, a 6 h cache, the given clock.
std::shared_ptr<Checker> NewChecker(std::shared_ptr<base::Clock> clock = base::SystemClock());

// Builds an answer from a manifest (values trimmed of blanks).
updatecheck::Status Evaluate(const std::string& current, const Manifest& m, base::Time at);
// -1, 0 or 1: numeric comparison of the leading numbers of two versions.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace tarnel::updatecheck
