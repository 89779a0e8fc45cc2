// The server folder browser: a listing of one folder on the server (or of
// its volumes and the home folder when none is named), and the creation of
// a folder. Both work on the server's own file system with the rights of
// the server process and refuse relative paths and system folders
// (isBlockedFsPath).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/api/family.h"
#include "pkg/platform/volume.h"

namespace tarnel::api {

class Server;

// One volume of the browser's drive list: "/" and every mount point of a
// block-device file system that is a folder.
struct driveInfo {
  std::string path;
  std::string name;  // the same text as path
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;  // free on the whole volume; both 0 when it cannot be queried
};

// The drives in byte order of their paths ("/" first).
std::vector<driveInfo> listDrives();

// The mount points of the table (in mount order) that a user stores on:
// "/" and each folder (`isFolder`) mounted from a block device (major
// number above 0), except namespace and pseudo mounts (nsfs, squashfs
// images, anything below /proc, /sys, /dev or /run other than
// /run/media) and further mounts of a device already listed (bind mounts).
std::vector<std::string> storageRoots(const std::vector<platform::MountEntry>& mounts,
                                      const std::function<bool(const std::string&)>& isFolder);

struct FsDeps {};

class FsEndpoints {
 public:
  explicit FsEndpoints(FsDeps deps) : d_(deps) {}
  void handleFsBrowse(http::ResponseWriter& w, http::Request& r);
  void handleFsMkdir(http::ResponseWriter& w, http::Request& r);

 private:
  [[maybe_unused]] FsDeps d_;
};

// Registers /api/v1/fs/browse and /api/v1/fs/mkdir (routes_fs.cpp).
void registerFsRoutes(Server& s);

}  // namespace tarnel::api
