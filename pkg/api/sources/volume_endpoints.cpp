// The removable-volume family's endpoints (see volume_endpoints.h).
#include "pkg/api/sources/volume_endpoints.h"

#include <sys/stat.h>

#include "pkg/api/request_helpers.h"
#include "pkg/api/sources/source_readonly.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/service.h"
#include "pkg/domain/source/service.h"
#include "pkg/infra/fsutil/fsutil.h"

namespace tarnel::api {

namespace {

// Gives the same three keys that handleRemovableVolumes writes by hand for an online repository,
// so a key added here must be added there too if both are to look alike.
base::Json volumeView(const fsutil::Volume& v) {
  base::Json j = base::Json::object();
  j["root_path"] = v.RootPath;
  j["serial"] = v.SerialHex();
  j["label"] = v.Label;
  return j;
}

// stat follows links, so a link whose target is gone counts as missing. Any other stat failure,
// such as a parent folder that may not be searched, gives false as well.
bool pathExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Starts from "offline" and raises the state step by step. The early returns leave hasVolume false
// and the volume fields empty, so a caller must look at hasVolume before it uses them.
repoVolumeStatus repoVolumeStatusFor(const fsutil::VolumeSystem& vs, const std::string& repo_path) {
  repoVolumeStatus s;
  s.repo_path = repo_path;
  s.status = "offline";
  // Existence is tested before the mount lookup, so a folder that was never made on a plugged
  // stick is "offline" although its volume is there.
  if (!pathExists(repo_path)) return s;
  auto [vol, found] = fsutil::VolumeForPath(repo_path, vs);
  if (!found || vol.Type == fsutil::DriveType::Unknown) return s;
  if (vol.Type != fsutil::DriveType::Removable) {
    s.status = "fixed";
    return s;
  }
  s.status = "online";
  s.hasVolume = true;
  s.root_path = vol.RootPath;
  s.serial = vol.SerialHex();
  s.label = vol.Label;
  return s;
}

// The two halves are independent: a failure to list the repositories is logged and the answer is
// still 200, with the volumes filled and repo_status empty.
void VolumeEndpoints::handleRemovableVolumes(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return writeError(w, 405, "method_not_allowed", "Only GET is supported");
  base::Json out = base::Json::object();
  // Set to an empty array before the loop so that the client gets [] and not a missing key when
  // nothing is plugged in.
  out["volumes"] = base::Json::array();
  for (const auto& v : fsutil::ListRemovableVolumes(*d_.volumes)) out["volumes"].push_back(volumeView(v));
  out["repo_status"] = base::Json::array();
  if (d_.repositories) {
    auto repos = d_.repositories->List(r.ctx);
    if (!repos.ok()) {
      base::Log().Error("list repositories for volume status",
                        {{"component", "api"}, {"error", repos.error().message()}});
    } else {
      for (const auto& repo : *repos) {
        if (repo.Type != "local") continue;
        repoVolumeStatus s = repoVolumeStatusFor(*d_.volumes, repo.Path);
        base::Json j = base::Json::object();
        j["repo_path"] = s.repo_path;
        j["status"] = s.status;
        if (s.hasVolume) j["volume"] = {{"root_path", s.root_path}, {"serial", s.serial}, {"label", s.label}};
        out["repo_status"].push_back(std::move(j));
      }
    }
  }
  writeJSON(w, 200, out);
}

// Shows the stored binding beside the present mount, and neither depends on the other. With the
// bound stick unplugged the view has enabled true and bound_serial, but path_on_removable false
// and no path_volume.
base::Json VolumeEndpoints::buildVolumeBindingView(const std::string& path, bool enabled, const std::string& serial,
                                                   const std::string& label) const {
  base::Json j = base::Json::object();
  j["enabled"] = enabled;
  if (!serial.empty()) j["bound_serial"] = serial;
  if (!label.empty()) j["bound_label"] = label;
  auto [vol, found] = fsutil::VolumeForPath(path, *d_.volumes);
  const bool removable = found && vol.Type == fsutil::DriveType::Removable;
  j["path_on_removable"] = removable;
  if (removable) j["path_volume"] = volumeView(vol);
  return j;
}

// The checks run in a fixed order: services, source, method, read-only state, body. DELETE on an
// unknown id therefore gets 404 and not 405. A PUT stores the binding, runs the change hook, and
// answers with the source read afresh.
void VolumeEndpoints::handleSourceVolumeBinding(http::ResponseWriter& w, http::Request& r, int64_t source_id) {
  if (!d_.sources || !d_.sourceRepo) {
    return writeError(w, 503, "service_unavailable", "source service unavailable");
  }
  auto src = d_.sources->GetByID(r.ctx, source_id);
  if (!src.ok()) return writeError(w, 404, "source_not_found", src.error().message());
  // A lookup can succeed and still hold no source, so the inner optional must be tested before the
  // double dereference below.
  if (!src->has_value()) {
    return writeError(w, 404, "source_not_found", base::Format("source %d not found", source_id));
  }
  const source::Source& s = **src;
  if (r.method == "GET") {
    return writeJSON(w, 200, buildVolumeBindingView(s.Path, s.VolumeBackupEnabled, s.VolumeSerial, s.VolumeLabel));
  }
  if (r.method != "PUT") return writeError(w, 405, "method_not_allowed", "Only GET and PUT are supported");
  // A true result means the refusal has already been written, so nothing more may be sent. The
  // check stands after the GET branch, which keeps the binding of a read-only source readable.
  if (checkSourceReadOnly(d_.sources.get(), w, r, source_id)) return;
  auto body = parseJSONBody(r);
  bool enabled = false;
  if (!body.ok() || !base::JsonGet(*body, "enabled", &enabled).ok()) {
    return writeError(w, 400, "bad_request", "Invalid JSON body");
  }
  // The serial and label come from the volume mounted now, not from the request, so enabling needs
  // the volume plugged in. Disabling has no such condition.
  if (enabled) {
    auto [vol, found] = fsutil::VolumeForPath(s.Path, *d_.volumes);
    if (!found || vol.Type != fsutil::DriveType::Removable) {
      return writeError(w, 400, "not_removable", "Source path is not on a removable volume");
    }
    const std::string serial = vol.SerialHex();
    // An unreadable serial shows up as this text. It identifies no particular volume, so it must
    // not be stored as a binding.
    if (serial == "0000-0000") return writeError(w, 400, "volume_unavailable", "Failed to read volume serial number");
    if (auto st = d_.sourceRepo->SetVolumeBinding(r.ctx, source_id, true, serial, vol.Label); !st.ok()) {
      base::Log().Error("set volume binding",
                        {{"component", "api"}, {"source_id", source_id}, {"error", st.message()}});
      return writeError(w, 500, "internal_error", "Internal server error");
    }
    base::Log().Info("volume binding enabled",
                     {{"component", "api"}, {"source_id", source_id}, {"serial", serial}, {"label", vol.Label}});
  } else {
    if (auto st = d_.sourceRepo->SetVolumeBinding(r.ctx, source_id, false, "", ""); !st.ok()) {
      base::Log().Error("clear volume binding",
                        {{"component", "api"}, {"source_id", source_id}, {"error", st.message()}});
      return writeError(w, 500, "internal_error", "Internal server error");
    }
    base::Log().Info("volume binding disabled", {{"component", "api"}, {"source_id", source_id}});
  }
  // Reached only after a successful write, so refused requests do not trigger it. The test is
  // needed because calling an empty std::function throws.
  if (d_.onConfigChange) d_.onConfigChange();
  // `s` still holds the values from before the write, so the answer needs a second read.
  auto again = d_.sources->GetByID(r.ctx, source_id);
  if (!again.ok() || !again->has_value()) return writeError(w, 500, "internal_error", "Internal server error");
  const source::Source& n = **again;
  writeJSON(w, 200, buildVolumeBindingView(n.Path, n.VolumeBackupEnabled, n.VolumeSerial, n.VolumeLabel));
}

}  // namespace tarnel::api
