// The server folder browser: a listing of one folder on the server (or of
// its volumes and the home folder when none is named), and the creation of
// a folder. Both work on the server's own file system with the rights of
// the server process and refuse relative paths and system folders
// (isBlockedFsPath).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/api/family.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/platform/volume.h"

namespace tarnel::api {

class Server;

// One volume of the browser's drive list: "/", every mount point of a
// block-device file system that is a folder, and the file system of each
// local repository.
struct driveInfo {
  std::string path;
  std::string name;  // the same text as path
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;  // what this server may write there; both 0 when it cannot be queried
};

// The drives in byte order of their paths ("/" first); repoPaths are the
// local repositories, whose file systems are listed whatever their kind.
std::vector<driveInfo> listDrives(const std::vector<std::string>& repoPaths = {});

// The mount point of the file system that holds each path (absolute
// paths; the deepest mount point at or above it), each once, in the
// order of the paths. Paths no mount holds give nothing.
std::vector<std::string> mountPointsOf(const std::vector<platform::MountEntry>& mounts,
                                       const std::vector<std::string>& paths);

// The mount points of the table (in mount order) that a user stores on:
// "/" and each folder (`isFolder`) mounted from a block device (major
// number above 0), except namespace and pseudo mounts (nsfs, squashfs
// images, anything below /proc, /sys, /dev or /run other than
// /run/media) and further mounts of a device already listed (bind mounts).
std::vector<std::string> storageRoots(const std::vector<platform::MountEntry>& mounts,
                                      const std::function<bool(const std::string&)>& isFolder);

struct FsDeps {
  // The registered repositories, whose file systems the drive list shows;
  // absent: none is added.
  std::shared_ptr<repository::RepositoryRepo> repos;
};

class FsEndpoints {
 public:
  explicit FsEndpoints(FsDeps deps) : d_(deps) {}
  void handleFsBrowse(http::ResponseWriter& w, http::Request& r);
  void handleFsMkdir(http::ResponseWriter& w, http::Request& r);

 private:
  FsDeps d_;
};

// Registers /api/v1/fs/browse and /api/v1/fs/mkdir (routes_fs.cpp).
void registerFsRoutes(Server& s);

}  // namespace tarnel::api
