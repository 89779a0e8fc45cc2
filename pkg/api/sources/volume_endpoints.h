// The removable-volume family: the removable volumes that are mounted now
// with the volume state of every local repository, and the binding of one
// source to the volume its folder lies on (the volume service backs a bound
// source up when a volume with that serial arrives).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/api/family.h"

namespace tarnel::fsutil {
class VolumeSystem;
}
namespace tarnel::repository {
class Service;
}
namespace tarnel::source {
class Service;
class SourceRepo;
}  // namespace tarnel::source

namespace tarnel::api {

class Server;

struct VolumeDeps {
  // The mount table and device queries (never null).
  const fsutil::VolumeSystem* volumes = nullptr;
  // Absent: repo_status stays empty.
  std::shared_ptr<repository::Service> repositories;
  // Absent: the binding route answers 503 service_unavailable.
  std::shared_ptr<source::Service> sources;
  std::shared_ptr<source::SourceRepo> sourceRepo;
  // Writes the configuration mirror now; may be empty.
  std::function<void()> onConfigChange;
};

// The volume state of a repository folder: "offline" when the folder does
// not exist or lies on no known mount, "online" with the volume when that
// mount is removable, "fixed" otherwise.
struct repoVolumeStatus {
  std::string repo_path;
  std::string status;
  bool hasVolume = false;
  std::string root_path, serial, label;
};
repoVolumeStatus repoVolumeStatusFor(const fsutil::VolumeSystem& vs, const std::string& repo_path);

class VolumeEndpoints {
 public:
  explicit VolumeEndpoints(VolumeDeps deps) : d_(std::move(deps)) {}
  // GET /api/v1/volumes/removable
  void handleRemovableVolumes(http::ResponseWriter& w, http::Request& r);
  // GET, PUT /api/v1/sources/{id}/volume-binding; the id is checked by the
  // source dispatcher.
  void handleSourceVolumeBinding(http::ResponseWriter& w, http::Request& r, int64_t source_id);

 private:
  base::Json buildVolumeBindingView(const std::string& path, bool enabled, const std::string& serial,
                                    const std::string& label) const;
  VolumeDeps d_;
};

// The family's deps filled from the server's container (routes_volumes.cpp).
VolumeDeps volumeDepsOf(Server& s);

// Registers /api/v1/volumes/removable (routes_volumes.cpp); the binding
// route is reached through the source routes.
void registerVolumeRoutes(Server& s);

}  // namespace tarnel::api
