// The previous snapshot of a source, as the backup run's baseline.
//
// The run looks each scanned file up in the previous manifest, held in its
// compact form, by its folder: the folder's record in the directory table,
// then the file's name among that folder's files, through an index of each
// folder's files in name order (four bytes a file, made once when the
// baseline is made; the first of equal names first). A lookup is one search
// of the directory table and a binary search among one folder's files.
//
// Thread safety: made once, then only read; Find may be called from many
// tasks at once. A folder forgotten (Forget) is looked up by none of them
// again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ombrel-core/simple/compact_manifest.h"
#include "ombrel-core/simple/manifest.h"

namespace ombrel::simple {

class Baseline {
 public:
  // No previous snapshot: every file is new.
  Baseline() = default;
  // A null manifest is no baseline.
  explicit Baseline(std::shared_ptr<const CompactManifest> prev);
  // The same for a manifest that this baseline alone reads: its folders'
  // records may then be forgotten (Forget).
  static Baseline Owning(std::shared_ptr<CompactManifest> prev);

  // A copy of the entry of the file at relPath ("/"-separated, relative to
  // the source root), its Name the last segment; nothing when the previous
  // snapshot has no such file.
  std::optional<FileEntry> Find(std::string_view relPath) const;
  // Whether the previous snapshot has the file (nothing is copied).
  bool Has(std::string_view relPath) const { return indexOf(relPath, nullptr).has_value(); }
  // The index in Prev() of the entry Find copies; nothing where Find finds
  // nothing.
  std::optional<size_t> IndexOf(std::string_view relPath) const { return indexOf(relPath, nullptr); }
  // Where the look-up before ended, for a caller that asks for a folder's
  // files in name order (as the walk gives them): the next file is looked
  // for there first. One cursor serves one caller at a time.
  struct Cursor {
    size_t dir = SIZE_MAX;  // the folder of the look-up before
    size_t next = 0;        // the place in name order after its file
  };
  // As IndexOf, trying the place the cursor names before any search.
  std::optional<size_t> IndexOf(std::string_view relPath, Cursor& cursor) const { return indexOf(relPath, &cursor); }
  // The previous snapshot (null without one).
  const CompactManifest* Prev() const { return prev_.get(); }
  // Gives back the memory of the records of folder dir (an index of
  // Prev()), for a caller that will look none of them up again: afterwards
  // a look-up there may miss a file the folder has (it never finds one the
  // folder has not). Nothing is given back from a manifest others may read
  // (the constructor that takes a const one). Not safe beside look-ups of
  // that folder.
  void Forget(size_t dir);
  // The number of distinct file paths of the previous snapshot.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::optional<size_t> indexOf(std::string_view relPath, Cursor* cursor) const;

  std::shared_ptr<const CompactManifest> prev_;
  CompactManifest* own_ = nullptr;  // prev_, when this baseline alone reads it
  // For each folder's range of files, their indices in name order.
  std::vector<uint32_t> byName_;
  size_t size_ = 0;
};

}  // namespace ombrel::simple
