/*
 * Resolves a "/"-separated path to a file's index in an earlier snapshot. Construction sorts a
 * table of file indices by name within each folder's range; a look-up splits the path at its last
 * slash, finds the folder and searches its slice of that table. Sorting and searching compare
 * names the same way, which the binary search depends on. A cursor carries the last position
 * between calls so that a caller asking in name order can skip the search.
 */
#include "ombrel-core/simple/baseline.h"

#include <algorithm>
#include <numeric>

namespace ombrel::simple {

Baseline::Baseline(std::shared_ptr<const CompactManifest> prev) : prev_(std::move(prev)) {
  if (!prev_) return;
  byName_.resize(prev_->FileCount());
  std::iota(byName_.begin(), byName_.end(), uint32_t{0});
  for (size_t d = 0; d < prev_->DirCount(); ++d) {
    // Ranges skipped here stay unsorted, which is harmless because indexOf refuses such folders
    // before searching.
    if (!prev_->DirPresent(d)) continue;
    const auto [first, end] = prev_->DirFiles(d);
    const auto from = byName_.begin() + static_cast<std::ptrdiff_t>(first);
    const auto to = byName_.begin() + static_cast<std::ptrdiff_t>(end);
    // Stability keeps equal names in index order, so the lower bound lands on the lowest index.
    std::stable_sort(from, to, [this](uint32_t a, uint32_t b) { return prev_->FileName(a) < prev_->FileName(b); });
    for (size_t i = first; i < end; ++i) {
      if (i == first || prev_->FileName(byName_[i]) != prev_->FileName(byName_[i - 1])) ++size_;
    }
  }
}

Baseline Baseline::Owning(std::shared_ptr<CompactManifest> prev) {
  Baseline b{std::shared_ptr<const CompactManifest>(prev)};
  b.own_ = prev.get();
  return b;
}

void Baseline::Forget(size_t dir) {
  if (own_ == nullptr || dir >= own_->DirCount()) return;
  const auto [first, end] = own_->DirFiles(dir);
  own_->ForgetFiles(first, end);
}

std::optional<size_t> Baseline::indexOf(std::string_view relPath, Cursor* cursor) const {
  if (!prev_ || size_ == 0) return std::nullopt;
  const size_t slash = relPath.rfind('/');
  // Without this, "/a" would yield the empty key that a plain "a" uses and match a top-level file.
  if (slash == 0) return std::nullopt;  // no folder key is empty before a "/"
  const std::string_view key = slash == std::string_view::npos ? std::string_view() : relPath.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? relPath : relPath.substr(slash + 1);
  std::optional<size_t> d;
  if (cursor != nullptr && cursor->dir < prev_->DirCount() && prev_->DirKey(cursor->dir) == key) {
    d = cursor->dir;
  } else {
    d = prev_->DirIndex(key);
  }
  if (!d || !prev_->DirPresent(*d)) return std::nullopt;
  const auto [first, end] = prev_->DirFiles(*d);
  if (cursor != nullptr && cursor->dir == *d && cursor->next >= first && cursor->next < end) {
    // The name after the one before; the first of equal names.
    const size_t at = cursor->next;
    // With names a, a, b and next at the second a, asking for a again fails here, and the search
    // returns the first one.
    if (prev_->FileName(byName_[at]) == name && (at == first || prev_->FileName(byName_[at - 1]) != name)) {
      cursor->next = at + 1;
      return byName_[at];
    }
  }
  const auto from = byName_.begin() + static_cast<std::ptrdiff_t>(first);
  const auto to = byName_.begin() + static_cast<std::ptrdiff_t>(end);
  const auto it =
      std::lower_bound(from, to, name, [this](uint32_t i, std::string_view n) { return prev_->FileName(i) < n; });
  const bool found = it != to && prev_->FileName(*it) == name;
  if (cursor != nullptr) {
    cursor->dir = *d;
    // After a miss the cursor stays at the insertion point: with names a and c, looking for b
    // leaves it at c, ready for the next call.
    cursor->next = static_cast<size_t>(it - byName_.begin()) + (found ? 1 : 0);
  }
  if (!found) return std::nullopt;
  return *it;
}

std::optional<FileEntry> Baseline::Find(std::string_view relPath) const {
  const std::optional<size_t> i = indexOf(relPath, nullptr);
  if (!i) return std::nullopt;
  return prev_->ExpandFile(*i);
}

}  // namespace ombrel::simple
