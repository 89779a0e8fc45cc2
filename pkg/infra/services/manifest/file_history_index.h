// The file-history index of one source: the snapshot times it covers and,
// for every file path seen in them, the points at which the file's content
// changed. Built from manifests, folded forward after backups, pruned after
// deletions, stored compressed under the data folder and queried per path.
//
// An index handed to readers is never changed again, so `query` needs no
// lock; updates and prunes work on a copy nobody else holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace ombrel::simple {
class Manifest;
class CompactManifest;
}  // namespace ombrel::simple

namespace tarnel::services {

// One recorded content of a path.
struct fhVersionEntry {
  int64_t I = 0;  // position in St of the snapshot where this content was first seen
  std::string H;  // content hash as the manifest gives it (may be empty)
  int64_t S = 0;  // size in bytes
  bool operator==(const fhVersionEntry&) const = default;
};

struct fhIndex {
  int64_t V = 1;
  int64_t Sid = 0;
  std::vector<int64_t> St;  // snapshot times (microseconds), distinct, ascending
  // Path -> versions in ascending position order; a version is recorded
  // only where the content hash differs from the path's previous version.
  std::unordered_map<std::string, std::vector<fhVersionEntry>> Files;

  bool operator==(const fhIndex&) const = default;

  // Appends the file's version at position `pos` unless the path's last
  // version has the same hash.
  void fold(const std::string& path, int64_t pos, const std::string& hash, int64_t size);
  // The history of one path (already normalised), newest first; an unknown
  // path gives an empty list. Versions whose position lies outside St are
  // passed over.
  std::vector<snapshot::FileHistoryEntry> query(std::string_view path) const;
  // True when every position lies in St, positions rise strictly per path,
  // and St rises strictly.
  bool wellFormed() const;
};

// The versions of one path as a history, newest first (see fhIndex::query).
std::vector<snapshot::FileHistoryEntry> historyOf(const std::vector<int64_t>& st,
                                                  const std::vector<fhVersionEntry>& versions);

// The form an index is held in between queries: its path records encoded
// one after another in path order as the stored form writes them (shared
// prefix, suffix, versions), with every 64th path written out whole. A query
// finds its path by a binary search of those and a walk of at most 64
// records, and the whole takes a small share of the map's memory.
class fhPackedIndex {
 public:
  static std::shared_ptr<const fhPackedIndex> Pack(const fhIndex& idx);
  int64_t V = 1;
  int64_t Sid = 0;
  std::vector<int64_t> St;
  // As fhIndex::query.
  std::vector<snapshot::FileHistoryEntry> query(std::string_view path) const;
  size_t size() const { return count_; }
  // The stored form of the index it was packed from (as encodeFHIndex).
  base::Bytes Encode() const;
  // Bytes held (records, sampled paths, times).
  int64_t Bytes() const;

 private:
  static constexpr size_t kSampleEvery = 64;
  struct sample {
    size_t at = 0;  // offset of the record in data_
    std::string key;
  };
  base::Bytes data_;
  std::vector<sample> samples_;  // records 0, 64, 128, ...
  size_t count_ = 0;
};

// The stored form: a header that names each record type with its fields and
// their types, then the values (integers as zigzag varints, texts and lists
// with a length prefix, map keys sorted and front-coded, 64-digit lower-case
// hex hashes packed to 32 bytes). The encoding is deterministic.
base::Bytes encodeFHIndex(const fhIndex& idx);
// Reads the stored form back; fields the header names but this reader does
// not know are skipped by their type. Truncated data, trailing bytes,
// counts beyond the data and unknown types fail. The record's version and
// shape are not checked here (see wellFormed).
base::Result<fhIndex> decodeFHIndex(base::ByteView data);
// The earlier JSON form ({"v":1,"sid":..,"st":[..],"f":{"<path>":[{"i":..,
// "h":"..","s":..}]}}), Zstandard-compressed or plain, read for migration:
// nothing for another version; decompression and JSON errors as they come.
base::Result<std::optional<fhIndex>> migrateLegacyFHIndex(base::ByteView data);

// Loads manifests 0..n-1 (load gives null for one that cannot be had; one
// that throws counts the same) on up to 8 tasks and folds each into idx at
// position pos(i) (none when below 0) as folding them one after another in
// ascending i would, however the loads finish. Memory held at once: the manifests
// being loaded and copies of the names and hashes of a bounded number of
// loaded ones.
void foldManifests(fhIndex& idx, size_t n,
                   const std::function<std::shared_ptr<const ombrel::simple::CompactManifest>(size_t)>& load,
                   const std::function<int64_t(size_t)>& pos);

// Steps shared by the index query and the manifest scan: sorts the spans
// newest first, merges repeated contents into the older span (taking the
// wider range), drops spans without a hash and sets each SizeDelta against
// the next older span.
std::vector<snapshot::FileHistoryEntry> finishFileHistory(std::vector<snapshot::FileHistoryEntry> entries);

}  // namespace tarnel::services
