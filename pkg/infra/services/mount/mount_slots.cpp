// The shared table of mount slots (see mount_slots.h).
#include "pkg/infra/services/mount/mount_slots.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "pkg/base/format.h"
#include "pkg/infra/services/mount/mount_service.h"

namespace tarnel::services {

namespace {

// Makes a folder 0700 when missing (its parent must exist).
bool makeSlotDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  struct stat st {};
  // EEXIST is also reported for a plain file of that name, so stat must confirm a folder. A folder
  // that already exists keeps its mode.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A slot counts as taken when it is in held_, which covers claims not mounted yet, or when the
// system table shows its folder. The lock spans the whole claim, so two callers cannot get the
// same slot.
class mountSlotTable : public mount::SlotTable {
 public:
  mountSlotTable(std::string dataDir, std::string mountInfoPath)
      : dataDir_(std::move(dataDir)), mountInfoPath_(std::move(mountInfoPath)) {}

  base::Result<mount::Slot> Claim() override {
    std::lock_guard lock(mu_);
    std::vector<systemMount> system;
    // If the table cannot be opened, the list stays empty and held_ alone decides.
    if (std::ifstream in(mountInfoPath_); in) {
      std::stringstream ss;
      ss << in.rdbuf();
      system = parseMountInfo(ss.str());
    }
    for (char c : mountSlotNames) {
      mount::Slot s{std::string(1, c), dataDir_ + "/mounts/" + std::string(1, c)};
      bool taken = held_.count(s.Name) > 0;
      for (const auto& m : system) taken = taken || m.MountPoint == s.Folder;
      if (taken) continue;
      if (!makeSlotDir(dataDir_ + "/mounts") || !makeSlotDir(s.Folder)) {
        // Gives up here instead of trying the next letter; nothing was added to held_, so the slot
        // stays free.
        return base::Errorf("create mount folder %s: %s", s.Folder, std::strerror(errno));
      }
      held_.insert(s.Name);
      return s;
    }
    return base::Error("no available drive letters");
  }

  void Release(const std::string& name) override {
    std::lock_guard lock(mu_);
    // An unknown name changes nothing, and the folder stays on disk.
    held_.erase(name);
  }

 private:
  const std::string dataDir_;
  const std::string mountInfoPath_;
  std::mutex mu_;
  std::set<std::string> held_;
};

}  // namespace

std::shared_ptr<mount::SlotTable> NewMountSlotTable(std::string dataDir, std::string mountInfoPath) {
  return std::make_shared<mountSlotTable>(std::move(dataDir), std::move(mountInfoPath));
}

}  // namespace tarnel::services
