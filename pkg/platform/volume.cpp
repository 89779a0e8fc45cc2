// Mounted volumes: see volume.h.
#include "pkg/platform/volume.h"

#include <blkid/blkid.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The mount table writes a space as \040: 0*64 + 4*8 + 0 = 32. A backslash without three octal
// digits after it is copied unchanged.
std::string unescapeOctal(std::string_view s) {
  auto isOct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && isOct(s[i + 1]) && isOct(s[i + 2]) && isOct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The pieces are views into the line, valid only while its text lives. Runs of spaces yield no
// empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file and an empty one look the same to the caller.
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// libblkid, bound by name when first used.
struct Blkid {
  // decltype takes only the function's type from the header, so naming it here creates no
  // link-time need for the library.
  decltype(&blkid_new_probe_from_filename) newProbe = nullptr;
  decltype(&blkid_probe_enable_superblocks) enableSuperblocks = nullptr;
  decltype(&blkid_probe_set_superblocks_flags) setFlags = nullptr;
  decltype(&blkid_do_safeprobe) safeprobe = nullptr;
  decltype(&blkid_probe_lookup_value) lookup = nullptr;
  decltype(&blkid_free_probe) freeProbe = nullptr;
  bool ok = false;
};

// Loading is tried once per process. If it fails, ok stays false for good and callers use their
// fallback. The handle is never closed, because the stored pointers lead into the library.
const Blkid& blkid() {
  static Blkid b;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = ::dlopen("libblkid.so.1", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return;
    b.newProbe = reinterpret_cast<decltype(b.newProbe)>(::dlsym(h, "blkid_new_probe_from_filename"));
    b.enableSuperblocks = reinterpret_cast<decltype(b.enableSuperblocks)>(::dlsym(h, "blkid_probe_enable_superblocks"));
    b.setFlags = reinterpret_cast<decltype(b.setFlags)>(::dlsym(h, "blkid_probe_set_superblocks_flags"));
    b.safeprobe = reinterpret_cast<decltype(b.safeprobe)>(::dlsym(h, "blkid_do_safeprobe"));
    b.lookup = reinterpret_cast<decltype(b.lookup)>(::dlsym(h, "blkid_probe_lookup_value"));
    b.freeProbe = reinterpret_cast<decltype(b.freeProbe)>(::dlsym(h, "blkid_free_probe"));
    // All six functions or none: callers test this one flag and then call any of them without a
    // null check.
    b.ok = b.newProbe && b.enableSuperblocks && b.setFlags && b.safeprobe && b.lookup && b.freeProbe;
  });
  return b;
}

// "\x20" escapes of the /dev/disk/by-label names.
std::string unescapeUdev(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 4, v, 16);
      // Both digits must be consumed. For "\x2g" parsing stops after the "2", so the backslash is
      // kept as plain text.
      if (ec == std::errc() && p == s.data() + i + 4) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The name of the link in `dir` that points at the device, or "".
std::string linkNameFor(const std::string& dir, const std::string& device) {
  std::error_code ec;
  // Both sides are resolved to real paths, so a relative link such as ../../sdb1 matches
  // /dev/sdb1.
  fs::path target = fs::canonical(device, ec);
  if (ec) return {};
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps one dangling link from ending the whole search, since the loop
    // stops on ec.
    std::error_code ec2;
    if (fs::canonical(it->path(), ec2) == target && !ec2) return it->path().filename().string();
  }
  return {};
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    auto f = fields(line);
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    size_t sep = 0;
    // The first six fields are fixed, but the number of optional ones varies, so the "-" must be
    // searched for. With "shared:5 master:3" it sits at index 8.
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        sep = i;
        break;
      }
    }
    // The search starts at 6, so 0 can only mean that no separator was found. Such lines, and
    // those without a type after it, are skipped.
    if (sep == 0 || sep + 1 >= f.size()) continue;
    MountEntry e;
    std::string_view mm = f[2];
    size_t colon = mm.find(':');
    if (colon != std::string_view::npos) {
      std::from_chars(mm.data(), mm.data() + colon, e.major);
      std::from_chars(mm.data() + colon + 1, mm.data() + mm.size(), e.minor);
    }
    // Escapes are undone only after splitting; doing it earlier would break a mount point with a
    // space into two fields.
    e.mountPoint = unescapeOctal(f[4]);
    e.fsType = unescapeOctal(f[sep + 1]);
    if (sep + 2 < f.size()) e.source = unescapeOctal(f[sep + 2]);
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<MountEntry>> ReadMountTable() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return base::Error("open /proc/self/mountinfo: cannot read the mount table");
  std::stringstream ss;
  ss << in.rdbuf();
  auto mounts = ParseMountInfo(ss.str());
  // A table with no usable line counts as a failure, so a successful result has at least one
  // entry.
  if (mounts.empty()) return base::Error("read /proc/self/mountinfo: empty mount table");
  return mounts;
}

std::optional<MountEntry> FindMountFor(const std::vector<MountEntry>& mounts, std::string_view absPath) {
  if (absPath.empty() || absPath[0] != '/') return std::nullopt;
  // Normalising is purely textual: "/mnt/nas/../ssh/x" becomes "/mnt/ssh/x", and symbolic links
  // are not followed.
  const std::string p = fs::path(std::string(absPath)).lexically_normal().string();
  const MountEntry* best = nullptr;
  for (const auto& m : mounts) {
    // A prefix alone is not enough: the next character must be a slash, or "/mnt/nas2" would count
    // as inside "/mnt/nas".
    const std::string& mp = m.mountPoint;
    bool inside =
        mp == "/" || p == mp || (p.size() > mp.size() && p.compare(0, mp.size(), mp) == 0 && p[mp.size()] == '/');
    if (!inside) continue;
    // Every candidate is a prefix of the same path, so longer means deeper. Using >= lets a later
    // mount on the same point win, as it covers the earlier one.
    if (best == nullptr || mp.size() >= best->mountPoint.size()) best = &m;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool BlockDeviceRemovable(unsigned major, unsigned minor) {
  const std::string dev = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  std::string flag = readSmallFile(dev + "/removable");
  // The kernel follows the device link before applying "..", so this reaches the disk's directory,
  // not /sys/dev/block.
  if (flag.empty()) flag = readSmallFile(dev + "/../removable");  // a partition: ask its disk
  // The file's text ends in a newline, so only its first character is compared.
  return !flag.empty() && flag[0] == '1';
}

VolumeIdentity ProbeVolumeIdentity(const std::string& devicePath) {
  VolumeIdentity id;
  const Blkid& b = blkid();
  if (b.ok) {
    if (blkid_probe pr = b.newProbe(devicePath.c_str())) {
      b.enableSuperblocks(pr, 1);
      b.setFlags(pr, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
      // Any nonzero result, including nothing found or conflicting signatures, leaves the fields
      // empty for the fallback below.
      if (b.safeprobe(pr) == 0) {
        const char* v = nullptr;
        size_t len = 0;
        // The value belongs to the probe, so it is copied into the string before the probe is
        // freed.
        if (b.lookup(pr, "UUID", &v, &len) == 0 && v) id.uuid = v;
        if (b.lookup(pr, "LABEL", &v, &len) == 0 && v) id.label = v;
        if (b.lookup(pr, "TYPE", &v, &len) == 0 && v) id.type = v;
      }
      b.freeProbe(pr);
    }
  }
  // The device may not be readable by this user: udev's links name it.
  if (id.uuid.empty()) id.uuid = linkNameFor("/dev/disk/by-uuid", devicePath);
  // Each field falls back on its own. The type has no such links and stays empty if the probe
  // could not read it.
  if (id.label.empty()) id.label = unescapeUdev(linkNameFor("/dev/disk/by-label", devicePath));
  return id;
}

uint32_t VolumeSerialFromUUID(std::string_view fsType, std::string_view uuid) {
  std::string hex;
  for (char c : uuid) {
    if (c == '-') continue;
    bool isHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // One character that is neither a dash nor a hex digit rejects the whole identifier.
    if (!isHex) return 0;
    hex.push_back(c);
  }
  std::string_view digits;
  if (fsType == "ntfs" || fsType == "ntfs3") {
    if (hex.size() < 8) return 0;
    // "0123456789ABCDEF" gives "89ABCDEF".
    digits = std::string_view(hex).substr(hex.size() - 8);  // the low 32 bits
  } else {
    if (hex.size() < 8) return 0;
    digits = std::string_view(hex).substr(0, 8);  // FAT/exFAT: the whole serial; others: the UUID's start
  }
  uint32_t v = 0;
  // Exactly eight hex digits fit in 32 bits, so this cannot overflow.
  std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  return v;
}

}  // namespace platform
