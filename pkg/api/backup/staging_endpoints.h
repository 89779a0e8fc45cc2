// The staging push family: files pushed in a request body (whole contents,
// patches, deletions or bare paths the server copies from the source
// folder) are checked here and handed to the staging service, whose
// background processor later backs them up as a directed backup with a
// note; and the state of one staged batch.
//
// Every check runs before the staging service is called, so a refused push
// stores nothing. Pushes from other machines are counted a second time in
// withAuth's per-address window and refused once it passes 300.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/api/family.h"

namespace tarnel::staging {
class Service;
struct StagingRequest;
}  // namespace tarnel::staging

namespace tarnel::api {

class Server;

inline constexpr size_t kMaxStagingFiles = 500;
inline constexpr size_t kMaxStagingMessageChars = 1000;
inline constexpr size_t kMaxStagingRelPathBytes = 512;
inline constexpr int64_t kMaxStagingFileBytes = 52428800;    // 50 MiB per content or patch
inline constexpr int64_t kMaxStagingTotalBytes = 524288000;  // 500 MiB per push
inline constexpr int64_t kStagingRequestLimit = 300;         // per address and window

struct StagingDeps {
  // Absent: the push and the lookup answer 503 service_unavailable.
  std::shared_ptr<staging::Service> staging;
  // Views of the server; they outlive the route table.
  const ServerInfo* server = nullptr;
  RequestWindows* windows = nullptr;
};

class StagingEndpoints {
 public:
  explicit StagingEndpoints(StagingDeps deps) : d_(std::move(deps)) {}
  // POST /api/v1/staging/push
  void handleStagingPush(http::ResponseWriter& w, http::Request& r);
  // POST /api/v1/staging/push-ai: the batch's note source becomes "ai".
  void handleStagingPushAI(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/staging/session?id=
  void handleStagingSession(http::ResponseWriter& w, http::Request& r);

 private:
  void stagingPushCore(http::ResponseWriter& w, http::Request& r, bool ai);
  StagingDeps d_;
};

// Why a relative path cannot be created under a source folder on every
// system the server's backups are restored to: a volume name ("C:", a UNC
// prefix), a URI scheme, or a ':' anywhere. nullopt when there is none.
std::optional<std::string> invalidRelPathReason(std::string_view rel);

// The first refusal of a push's request and file checks ("source_id is
// required", "file[3]: rel_path contains path traversal", ...), or nullopt
// when the push may go to the staging service.
std::optional<std::string> checkStagingRequest(const staging::StagingRequest& req);

// Fills the deps from the container and the server and registers the
// family's routes (routes_staging.cpp).
void registerStagingRoutes(Server& s);

}  // namespace tarnel::api
