// The previous snapshot of a source, as the backup run's baseline.
//
// The run looks each scanned file up in the previous manifest by its folder:
// the folder's record in the directory table, then the file's name among
// that folder's files. Nothing is copied: when the baseline is made, the
// files of each folder are put in name order in place (keeping the first of
// equal names first), so a lookup is one search of the directory table and a
// binary search among one folder's files.
//
// Thread safety: made once, then only read (but for HandOver); Find may be
// called from many tasks at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "ombrel-core/simple/manifest.h"

namespace ombrel::simple {

class Baseline {
 public:
  // No previous snapshot: every file is new.
  Baseline() = default;
  // Takes prev over (its folders' files are reordered by name; nothing else
  // may hold it for its order). A null manifest is no baseline.
  explicit Baseline(std::shared_ptr<Manifest> prev);

  // The entry of the file at relPath ("/"-separated, relative to the source
  // root), its Name the last segment; nullptr when the previous snapshot has
  // no such file.
  const FileEntry* Find(std::string_view relPath) const;
  // Moves the content hash, time and chunk list of found (an entry Find
  // returned) into to, whose values are the same: the new snapshot's entry
  // of an unchanged file then holds the previous one's storage instead of a
  // copy. found keeps its name (Find still finds it) and nothing else; it
  // may be handed over once, by the one task that decides its file, while
  // other tasks look up other entries.
  void HandOver(const FileEntry* found, FileEntry& to);
  // The number of distinct file paths of the previous snapshot.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Manifest* manifest() const { return prev_.get(); }

 private:
  std::shared_ptr<Manifest> prev_;
  size_t size_ = 0;
};

}  // namespace ombrel::simple
