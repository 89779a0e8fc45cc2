#include "ombrel-core/simple/baseline.h"

#include <algorithm>
#include <string>
#include <vector>

namespace ombrel::simple {

namespace {

bool nameLess(const FileEntry& a, const FileEntry& b) { return a.Name < b.Name; }

}  // namespace

Baseline::Baseline(std::shared_ptr<Manifest> prev) : prev_(std::move(prev)) {
  if (!prev_) return;
  for (auto& [key, dir] : prev_->Dirs) {
    if (!dir) continue;
    auto& files = dir->Files;
    std::stable_sort(files.begin(), files.end(), nameLess);
    for (size_t i = 0; i < files.size(); ++i) {
      if (i == 0 || files[i].Name != files[i - 1].Name) ++size_;
    }
  }
}

const FileEntry* Baseline::Find(std::string_view relPath) const {
  if (!prev_ || size_ == 0) return nullptr;
  const size_t slash = relPath.rfind('/');
  if (slash == 0) return nullptr;  // no folder key is empty before a "/"
  const std::string key(slash == std::string_view::npos ? std::string_view() : relPath.substr(0, slash));
  const std::string_view name = slash == std::string_view::npos ? relPath : relPath.substr(slash + 1);
  const auto dir = prev_->Dirs.find(key);
  if (dir == prev_->Dirs.end() || !dir->second) return nullptr;
  const auto& files = dir->second->Files;
  const auto it = std::lower_bound(files.begin(), files.end(), name,
                                   [](const FileEntry& f, std::string_view n) { return f.Name < n; });
  if (it == files.end() || it->Name != name) return nullptr;
  return &*it;
}

void Baseline::HandOver(const FileEntry* found, FileEntry& to) {
  // The entries belong to the manifest this baseline took over.
  auto& from = const_cast<FileEntry&>(*found);
  // A swap, then the copies that to held are freed (a moved-from string
  // may keep the storage it is given).
  to.ContentHash.swap(from.ContentHash);
  to.Mtime.swap(from.Mtime);
  to.Chunks.swap(from.Chunks);
  std::string().swap(from.ContentHash);
  std::string().swap(from.Mtime);
  std::vector<ChunkRef>().swap(from.Chunks);
}

}  // namespace ombrel::simple
