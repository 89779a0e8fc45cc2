// The file-history index record and its query.
#include "pkg/infra/services/file_history_index.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tarnel::services {

void fhIndex::fold(const std::string& path, int64_t pos, const std::string& hash, int64_t size) {
  auto& versions = Files[path];
  if (!versions.empty() && versions.back().H == hash) return;
  versions.push_back(fhVersionEntry{pos, hash, size});
}

std::vector<snapshot::FileHistoryEntry> fhIndex::query(std::string_view path) const {
  auto it = Files.find(std::string(path));
  if (it == Files.end() || it->second.empty() || St.empty()) return {};
  const auto& versions = it->second;
  const int64_t n = static_cast<int64_t>(St.size());
  std::vector<snapshot::FileHistoryEntry> out;
  out.reserve(versions.size());
  for (size_t k = 0; k < versions.size(); ++k) {
    const auto& v = versions[k];
    if (v.I < 0 || v.I >= n) continue;
    snapshot::FileHistoryEntry e;
    e.FirstSeen = St[v.I];
    if (k + 1 < versions.size()) {
      const int64_t next = versions[k + 1].I;
      e.LastSeen = next > 0 && next <= n ? St[next - 1] : 0;
    } else {
      e.LastSeen = std::max(St.back(), e.FirstSeen);
    }
    e.Size = v.S;
    e.ContentHash = v.H;
    out.push_back(std::move(e));
  }
  return finishFileHistory(std::move(out));
}

bool fhIndex::wellFormed() const {
  for (size_t i = 1; i < St.size(); ++i) {
    if (St[i] <= St[i - 1]) return false;
  }
  const int64_t n = static_cast<int64_t>(St.size());
  for (const auto& [path, versions] : Files) {
    int64_t prev = -1;
    for (const auto& v : versions) {
      if (v.I <= prev || v.I >= n) return false;
      prev = v.I;
    }
  }
  return true;
}

std::vector<snapshot::FileHistoryEntry> finishFileHistory(std::vector<snapshot::FileHistoryEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.FirstSeen > b.FirstSeen; });
  // Walking from the newest, a content seen again further back absorbs the
  // newer span: one entry per distinct content, at its oldest place.
  std::vector<bool> removed(entries.size(), false);
  std::unordered_map<std::string, size_t> owner;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    if (e.ContentHash.empty()) continue;
    auto [it, fresh] = owner.try_emplace(e.ContentHash, i);
    if (fresh) continue;
    auto& newer = entries[it->second];
    e.LastSeen = std::max(e.LastSeen, newer.LastSeen);
    e.FirstSeen = std::min(e.FirstSeen, newer.FirstSeen);
    removed[it->second] = true;
    it->second = i;
  }
  std::vector<snapshot::FileHistoryEntry> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!removed[i] && !entries[i].ContentHash.empty()) out.push_back(std::move(entries[i]));
  }
  for (size_t i = 0; i < out.size(); ++i) {
    int64_t delta = 0;
    // Sizes of a stored index come from outside: the difference saturates.
    if (i + 1 < out.size() && __builtin_sub_overflow(out[i].Size, out[i + 1].Size, &delta)) {
      delta = out[i + 1].Size < 0 ? INT64_MAX : INT64_MIN;
    }
    out[i].SizeDelta = delta;
    out[i].IsDeleted = false;
  }
  return out;
}

}  // namespace tarnel::services
