// A read-only manifest held compactly in memory.
//
// A CompactManifest keeps what a Manifest holds in a fraction of its
// memory: each file entry is one fixed record (content hash as 32 bytes,
// modification time as an instant with its UTC offset, status as a small
// enum, a single chunk inline) and every name lives in one shared arena;
// lists of chunks share one table. Texts
// that the fixed record cannot give back byte for byte (a hash that is not
// 64 lowercase hex digits, a time not written in the canonical RFC 3339
// form, an unknown status) are kept as they were, beside the record, so
// Expand gives back a Manifest whose MarshalManifest is byte for byte that of
// the manifest it was built from.
//
// Readers expand what they need: one folder (ExpandDir), one file
// (FindFile), or the whole manifest (Expand). Searches run on a lower-cased
// copy of the name arena, built with the rest.
//
// Thread safety: once built, every const member may be called from many
// threads at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/record_pages.h"

namespace ombrel::simple {

class CompactManifest {
 public:
  class Builder;
  // Copies the records of m; m's file map is not carried.
  static std::shared_ptr<const CompactManifest> From(const Manifest& m);
  // The manifest of header's header (its folder table is not read) and one
  // folder, key, holding files (each Name one segment) in their order: what
  // a Builder given them makes, packed straight into place without the
  // builder's mapped blocks, for a folder's records made one at a time.
  static std::shared_ptr<CompactManifest> OfFolder(const Manifest& header, const std::string& key,
                                                   std::span<const FileEntry> files);

  // Everything but the directory table (Dirs is empty).
  const Manifest& Header() const { return header_; }

  // The whole manifest, records equal to the one it was built from.
  std::shared_ptr<Manifest> Expand() const;
  // One folder's record; nothing when the manifest has no such key; a null
  // record stays null.
  std::optional<std::optional<Dir>> ExpandDir(std::string_view key) const;
  // The record of folder d (null when the folder's record is null).
  std::optional<Dir> ExpandDirAt(size_t d) const;
  // The same into out, whose records and texts are used again (a folder
  // after another costs no allocation where the room suffices); false, and
  // out left as it was, for a null record.
  bool ExpandDirInto(size_t d, Dir& out) const;
  // As Manifest::FindFile and Manifest::FindFileTolerant. The tolerant
  // look-up compares lower-cased paths in folder order.
  std::pair<FileEntry, bool> FindFile(std::string_view path) const;
  std::pair<FileEntry, bool> FindFileTolerant(std::string_view path) const;

  // Folders in ascending key order, files in their recorded order.
  size_t DirCount() const { return dirs_.size(); }
  std::string_view DirKey(size_t d) const { return dirs_[d].key; }
  bool DirPresent(size_t d) const { return dirs_[d].present; }
  // The index range of the folder's files.
  std::pair<size_t, size_t> DirFiles(size_t d) const { return {dirs_[d].first, dirs_[d].first + dirs_[d].count}; }
  // The index of the folder with this key.
  std::optional<size_t> DirIndex(std::string_view key) const;
  size_t FileCount() const { return entries_.size(); }
  std::string_view FileName(size_t i) const { return {names_.data() + entries_[i].nameOff, entries_[i].nameLen}; }
  // A copy of entry i, Name the name as recorded (one segment).
  FileEntry ExpandFile(size_t i) const;
  // The same into f, its texts' room used again.
  void ExpandFileInto(size_t i, FileEntry& f) const;
  // The content hash text and the size of entry i, as ExpandFile gives
  // them.
  std::string ContentHash(size_t i) const;
  // The content hash of entry i as the 32 bytes it is held in, when it is
  // held so (64 lower-case hex digits); empty otherwise. Two entries held
  // so record the same text exactly when these bytes are equal.
  std::string_view PackedContentHash(size_t i) const {
    const Entry& e = entries_[i];
    if (e.flags & (kHashEmpty | kHashKept)) return {};
    return {reinterpret_cast<const char*>(e.hash), sizeof e.hash};
  }
  int64_t FileSize(size_t i) const { return entries_[i].size; }
  // As FileEntry::MtimeMicro of entry i, without parsing the text where
  // the time is held as a number.
  int64_t MtimeMicro(size_t i) const;
  // Whether entry i is a record of the plain kind: its content hash held
  // as 32 bytes, no chunk list, no text kept beside it (a small file's
  // record as the engine writes it).
  bool PlainRecord(size_t i) const {
    const Entry& e = entries_[i];
    return e.kept == 0 && !(e.flags & (kHashEmpty | kHashKept | kChunksKept | kOneChunk)) && e.chunks.range.count == 0;
  }
  // Whether the modification time of entry i, as ExpandFile gives it, is
  // text (nothing is allocated).
  bool MtimeIs(size_t i, std::string_view text) const;
  // The content hash of entry i, as ExpandFile gives it, into out (whose
  // room is used again).
  void ContentHashInto(size_t i, std::string& out) const;
  // The names of the folders directly below folder d.
  const std::vector<std::string>& SubDirs(size_t d) const { return dirs_[d].subDirs; }
  // Whether entry i here and entry j of o record the same content hash
  // text.
  bool SameContentHash(size_t i, const CompactManifest& o, size_t j) const;

  // Entries of folder d whose lower-cased name holds the lower-cased
  // `lowerQuery` (not empty), in recorded order, each passed to
  // on_match(index); on_match returns false to stop. Returns false when
  // stopped.
  template <class Fn>
  bool ForEachNameMatch(size_t d, std::string_view lowerQuery, Fn&& on_match) const;
  // The lower-cased name of entry i.
  std::string_view LowerName(size_t i) const;

  // As Manifest::ValidateStructure, on the records as they are held
  // (nothing is expanded).
  base::Status ValidateStructure() const;
  // The file the manifest was saved to (not written).
  void SetFilePath(std::string path) { header_.FilePath = std::move(path); }
  // Gives the system back the memory pages that hold only records of
  // entries [first, end) (those whose pages are shared with other entries
  // stay): for a reader done with them, such as a run that has walked past
  // a folder of its baseline. Those entries may not be read any more (what
  // is read of them is zeros); everything else is as it was.
  void ForgetFiles(size_t first, size_t end);

  // Resident bytes of this object (records, arenas, folder table, kept
  // texts, the search copy).
  int64_t Bytes() const;
  // Bytes of one fixed file record.
  static constexpr size_t kEntryBytes = 80;

 private:
  CompactManifest() = default;
  struct Chunk {
    uint8_t hash[32];
    int64_t size;
  };
  // Texts and chunk lists kept as they were.
  struct Kept {
    std::string contentHash;
    std::string mtime;
    std::string status;
    std::vector<ChunkRef> chunks;
  };
  enum Flags : uint8_t {
    kHashEmpty = 1,
    kHashKept = 2,
    kMtimeEmpty = 4,
    kMtimeKept = 8,
    kStatusKept = 16,
    kChunksKept = 32,
    kOneChunk = 64,  // one chunk, inline: its hash is the content hash
  };
  // A list that would start past the 32-bit range of the shared table is
  // kept as it is.
  struct ChunkRange {
    uint32_t first;
    uint32_t count;
  };
  struct Entry {
    uint8_t hash[32];
    union {
      int64_t oneSize;   // with kOneChunk: the one chunk's size (its hash is the content hash)
      ChunkRange range;  // otherwise chunks_[first, first + count)
    } chunks;
    int64_t size;
    int64_t mtimeNano;  // nanoseconds since the Unix epoch
    uint64_t nameOff;
    uint32_t nameLen;
    uint32_t mode;
    uint32_t kept;        // 1 + index into kept_, 0: nothing kept
    int16_t mtimeOffMin;  // UTC offset of the written time, in minutes
    uint8_t status;       // index into the known statuses
    uint8_t flags;        // Flags
  };
  static_assert(sizeof(Entry) == kEntryBytes);
  // Records are written into fresh mappings and left uninitialised.
  static_assert(std::is_trivial_v<Entry>);
  struct DirRec {
    std::string key;
    bool present = true;
    size_t first = 0;
    size_t count = 0;
    std::vector<std::string> subDirs;
  };

  // The record of f, its name appended to names, its chunk list and kept
  // texts to this object's tables.
  Entry pack(const FileEntry& f, std::string& names);
  void add(const FileEntry& f) { entries_.push_back(pack(f, names_)); }
  // The header of m and the search copy of the names.
  void setHeader(const Manifest& m);
  void finishNames();
  const DirRec* findDir(std::string_view key) const;

  // Records made by resize are left uninitialised (Builder::Finish writes
  // each one), so their pages become resident only as they are written.
  template <class T>
  struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };

  Manifest header_;
  std::vector<DirRec> dirs_;
  std::vector<Entry, UninitAllocator<Entry>> entries_;
  std::string names_;
  std::vector<Chunk> chunks_;
  std::vector<Kept> kept_;
  std::string lowerNames_;  // names_ with ASCII letters lower-cased; empty when that is names_
  const std::string& searchText() const { return lowerNames_.empty() ? names_ : lowerNames_; }
};

// Builds a compact manifest from files added one at a time, in any order of
// folders, without a full record of each file ever being held: each file is
// packed as it is added, in blocks that are freed as Finish moves them into
// place. Not safe for concurrent use.
class CompactManifest::Builder {
 public:
  Builder();
  ~Builder();
  // Adds f (its Name one segment) to the folder key, after the files
  // added to it before.
  void Add(const std::string& key, const FileEntry& f);
  // The same for each of files in turn.
  void Add(const std::string& key, std::span<const FileEntry> files);
  // Adds entry i of prev to the folder key as Add adds prev.ExpandFile(i)
  // with its Mode, Size and Status replaced by these; a plain record
  // (PlainRecord) with a known status is copied as it is held, without
  // being expanded.
  void AddFrom(const std::string& key, const CompactManifest& prev, size_t i, uint32_t mode, int64_t size,
               std::string_view status);
  size_t size() const { return added_.size(); }
  // Room for names of this many bytes in all, taken up front where the
  // caller knows about what the names will take (a rerun, from its
  // previous snapshot): the arena then does not grow by copying itself,
  // which holds the old arena beside the new one for a moment.
  void ReserveNames(size_t bytes) { names_.reserve(bytes); }
  // The manifest of skeleton's header and folder table (keys, null records,
  // subfolders; a folder's own files come first) with the files added here
  // in their folders. Files added to a folder skeleton has no key for are
  // not kept. The builder is empty afterwards.
  std::shared_ptr<CompactManifest> Finish(const Manifest& skeleton);

 private:
  uint32_t dirIndex(const std::string& key);
  void add(uint32_t dir, const FileEntry& f);
  // Records per block: 168 KiB of records and folder indices, mapped apart
  // from the heap so that each block's pages go back as soon as Finish has
  // moved it, and only the pages of records written are resident.
  static constexpr size_t kBlock = 2048;
  std::unique_ptr<CompactManifest> c_;       // the chunk list and kept texts
  RecordBlocks<Entry, kBlock> added_;        // the files added, packed
  RecordBlocks<uint32_t, kBlock> addedDir_;  // the folder of each (dirIndex)
  std::string names_;                        // in the order added
  std::vector<std::string> keys_;
  std::unordered_map<std::string, uint32_t> keyIndex_;
  uint32_t lastDir_ = UINT32_MAX;  // the folder dirIndex gave last
};

// The manifest's JSON document, byte for byte that of the manifest it
// holds (see MarshalManifest, WriteManifestJSON, ManifestJSONSize).
std::string MarshalManifest(const CompactManifest& c);
void WriteManifestJSON(const CompactManifest& c, const ManifestJSONSink& sink);
size_t ManifestJSONSize(const CompactManifest& c);

template <class Fn>
bool CompactManifest::ForEachNameMatch(size_t d, std::string_view lowerQuery, Fn&& on_match) const {
  const DirRec& rec = dirs_[d];
  if (rec.count == 0 || lowerQuery.empty()) return true;
  const char* lower = searchText().data();
  const size_t end = rec.first + rec.count;
  const Entry& last = entries_[end - 1];
  const size_t to = last.nameOff + last.nameLen;
  // The folder's names lie side by side in the arena: one pass of memmem
  // over them finds the hits; only a hit's entry is looked up (by its
  // offset), so the records of names that do not match are never read.
  // The searcher's table is made once for the folder: a text most names
  // hold is searched for again after every hit.
  const std::boyer_moore_horspool_searcher search(lowerQuery.begin(), lowerQuery.end());
  size_t i = rec.first;  // no hit lies before entry i
  size_t pos = entries_[i].nameOff;
  while (pos < to) {
    const char* hit = std::search(lower + pos, lower + to, search);
    if (hit == lower + to) break;
    const size_t at = static_cast<size_t>(hit - lower);
    // The last entry whose name starts at or before the hit: most often
    // entry i itself (a text most names hold), else found by a search.
    size_t k = i;
    if (i + 1 < end && entries_[i + 1].nameOff <= at) {
      auto it = std::upper_bound(entries_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                 entries_.begin() + static_cast<std::ptrdiff_t>(end), at,
                                 [](size_t a, const Entry& e) { return a < e.nameOff; });
      k = static_cast<size_t>(it - entries_.begin()) - 1;
    }
    const Entry& e = entries_[k];
    if (at + lowerQuery.size() <= e.nameOff + e.nameLen) {
      if (!on_match(k)) return false;
      // Each entry matches once: the search goes on after its name.
      i = k + 1;
      if (i >= end) break;
      pos = entries_[i].nameOff;
    } else {
      // The hit runs across into the next name.
      i = k;
      pos = at + 1;
    }
  }
  return true;
}

}  // namespace ombrel::simple
