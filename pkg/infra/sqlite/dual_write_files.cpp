// Names, folders and listings of the note and pin mirror files.
#include "pkg/infra/sqlite/dual_write_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/base/bytes.h"
#include "pkg/base/format.h"

namespace tarnel::sqlite {

std::string sanitizePath(std::string_view path) {
  if (path.empty()) return "default";
  std::string clean = std::filesystem::path(std::string(path)).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  // The loop above leaves a single slash standing, so a root path is still recognised here instead
  // of ending as an empty base.
  if (!clean.empty() && clean.find_first_not_of('/') == std::string::npos) return "root";
  size_t slash = clean.rfind('/');
  std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return "default";
  return base;
}

std::string repoPathDigest(std::string_view path) {
  auto md = base::Sha256(base::AsBytes(path));
  return base::HexEncode(base::ByteView(md.data(), 8));
}

std::string noteFileName(int64_t source_id, std::string_view repo_path, int64_t snapshot_time) {
  return base::Format("%d_%s_%d.json", source_id, repoPathDigest(repo_path), snapshot_time);
}

std::string pinFileName(int64_t source_id, std::string_view repo_path, int64_t snapshot_time) {
  return base::Format("%d_%s_%s_%d.json", source_id, sanitizePath(repo_path), repoPathDigest(repo_path), snapshot_time);
}

std::string legacyNoteFileName(int64_t source_id, int64_t snapshot_time) {
  return base::Format("%d_%d.json", source_id, snapshot_time);
}

std::string legacyPinFileName(int64_t source_id, std::string_view repo_path, int64_t snapshot_time) {
  return base::Format("%d_%s_%d.json", source_id, sanitizePath(repo_path), snapshot_time);
}

bool isFileOfSnapshot(std::string_view name, int64_t source_id, int64_t snapshot_time) {
  const std::string prefix = base::Format("%d_", source_id);
  const std::string suffix = base::Format("_%d.json", snapshot_time);
  // The two underscores may be one and the same: for source 1 and time 100, "1_100.json" has 10
  // characters, which is 2 + 9 - 1. Nothing shorter can match.
  if (name.size() < prefix.size() + suffix.size() - 1) return false;
  if (!name.starts_with(prefix)) return false;
  // "<source>_<time>.json": the prefix's "_" is also the suffix's.
  if (name == base::Format("%d_%d.json", source_id, snapshot_time)) return true;
  // The underscores keep source 1 from matching a name of source 11, and time 100 from matching
  // one of time 1100. What lies between is not looked at, so one test serves notes and pins.
  return name.size() >= prefix.size() + suffix.size() && name.ends_with(suffix);
}

base::Status mkdirAll(const std::string& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return base::Status();
  std::filesystem::path p(dir);
  if (p.has_parent_path() && p.parent_path() != p) {
    BASE_RETURN_IF_ERROR(mkdirAll(p.parent_path().string()));
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Saved at once, since is_directory may change errno. EEXIST counts as success when a
    // directory is there, for example one that another process made after the check above.
    const int err = errno;
    if (err != EEXIST || !std::filesystem::is_directory(dir, ec)) {
      return base::Errorf("mkdir %s: %s", dir, std::strerror(err == EEXIST ? ENOTDIR : err));
    }
  }
  return base::Status();
}

std::optional<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat does not follow links, so a link to a directory is listed as a non-directory, as is an
    // entry that cannot be examined.
    bool is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back(DirEntry{std::move(name), is_dir});
  }
  ::closedir(d);
  return out;
}

bool hasJSONExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".json";
}

}  // namespace tarnel::sqlite
