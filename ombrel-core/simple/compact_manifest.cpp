// The compact in-memory form of a manifest.
#include "ombrel-core/simple/compact_manifest.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ombrel-core/simple/exclude.h"
#include "pkg/base/bytes.h"

namespace ombrel::simple {

namespace {

// The statuses a record names by index; index 0 is "not recorded".
constexpr std::array<std::string_view, 6> kStatuses = {"", "new", "changed", "unchanged", "locked", "error"};

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// 64 lowercase hex digits into 32 bytes; false for any other text.
bool packHash(std::string_view s, uint8_t out[32]) {
  if (!isLowerHex64(s)) return false;
  auto bytes = base::HexDecode(s);
  if (!bytes.ok() || bytes->size() != 32) return false;
  std::memcpy(out, bytes->data(), 32);
  return true;
}

std::string unpackHash(const uint8_t h[32]) { return base::HexEncode(base::ByteView(h, 32)); }

std::string unpackTime(int64_t nano, int16_t offMin) {
  return base::Time::FromUnixNano(nano).In(offMin * 60).FormatRFC3339Nano();
}

// A time text as (nanoseconds since the epoch, offset minutes) when that
// instant, written in that offset, gives the same text back.
struct packedTime {
  int64_t nano = 0;
  int16_t offMin = 0;
};
std::optional<packedTime> packTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t.ok()) return std::nullopt;
  const int off = t->offset();
  // Nanoseconds since 1970 fit 64 bits from 1678 to 2262.
  constexpr int64_t kLimitSec = 9'000'000'000;
  if (off % 60 != 0 || off / 60 > INT16_MAX || off / 60 < INT16_MIN) return std::nullopt;
  if (t->Unix() > kLimitSec || t->Unix() < -kLimitSec) return std::nullopt;
  packedTime p{t->UnixNano(), static_cast<int16_t>(off / 60)};
  if (unpackTime(p.nano, p.offMin) != text) return std::nullopt;
  return p;
}

std::string joinKey(std::string_view key, std::string_view name) {
  std::string s;
  s.reserve(key.size() + 1 + name.size());
  s.append(key);
  if (!key.empty()) s.push_back('/');
  s.append(name);
  return s;
}

}  // namespace

std::shared_ptr<const CompactManifest> CompactManifest::From(const Manifest& m) {
  std::shared_ptr<CompactManifest> c(new CompactManifest());
  c->header_.Version = m.Version;
  c->header_.SourceID = m.SourceID;
  c->header_.CloudID = m.CloudID;
  c->header_.SourceName = m.SourceName;
  c->header_.SourcePath = m.SourcePath;
  c->header_.Timestamp = m.Timestamp;
  c->header_.DeviceID = m.DeviceID;
  c->header_.Stats = m.Stats;
  c->header_.Completeness = m.Completeness;
  c->header_.FilePath = m.FilePath;
  size_t files = 0, nameBytes = 0;
  for (const auto& [key, dir] : m.Dirs) {
    if (!dir) continue;
    files += dir->Files.size();
    for (const auto& f : dir->Files) nameBytes += f.Name.size();
  }
  c->entries_.reserve(files);
  c->names_.reserve(nameBytes);
  c->dirs_.reserve(m.Dirs.size());
  for (const auto& [key, dir] : m.Dirs) {
    DirRec rec;
    rec.key = key;
    rec.present = dir.has_value();
    rec.first = c->entries_.size();
    if (dir) {
      rec.count = dir->Files.size();
      rec.subDirs = dir->SubDirs;
      for (const auto& f : dir->Files) c->add(f);
    }
    c->dirs_.push_back(std::move(rec));
  }
  c->chunks_.shrink_to_fit();
  c->kept_.shrink_to_fit();
  c->lowerNames_ = c->names_;
  for (auto& ch : c->lowerNames_) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return c;
}

void CompactManifest::add(const FileEntry& f) {
  Entry e;
  std::memset(&e, 0, sizeof e);
  Kept k;
  bool keep = false;
  e.nameOff = names_.size();
  e.nameLen = static_cast<uint32_t>(f.Name.size());
  names_.append(f.Name);
  e.size = f.Size;
  e.mode = f.Mode;
  if (f.ContentHash.empty()) {
    e.flags |= kHashEmpty;
  } else if (!packHash(f.ContentHash, e.hash)) {
    e.flags |= kHashKept;
    k.contentHash = f.ContentHash;
    keep = true;
  }
  if (f.Mtime.empty()) {
    e.flags |= kMtimeEmpty;
  } else if (auto t = packTime(f.Mtime)) {
    e.mtimeNano = t->nano;
    e.mtimeOffMin = t->offMin;
  } else {
    e.flags |= kMtimeKept;
    k.mtime = f.Mtime;
    keep = true;
  }
  auto st = std::find(kStatuses.begin(), kStatuses.end(), f.Status);
  if (st != kStatuses.end()) {
    e.status = static_cast<uint8_t>(st - kStatuses.begin());
  } else {
    e.flags |= kStatusKept;
    k.status = f.Status;
    keep = true;
  }
  // Chunks: one inline, more in the shared list, any with a hash that does
  // not pack kept as they are.
  bool packable = true;
  std::vector<Chunk> packed(f.Chunks.size());
  for (size_t i = 0; i < f.Chunks.size() && packable; ++i) {
    packable = packHash(f.Chunks[i].Hash, packed[i].hash);
    packed[i].size = f.Chunks[i].Size;
  }
  if (!packable || f.Chunks.size() > UINT32_MAX) {
    e.flags |= kChunksKept;
    k.chunks = f.Chunks;
    keep = true;
  } else if (f.Chunks.size() == 1) {
    e.flags |= kOneChunk;
    e.chunks.one = packed[0];
  } else if (!f.Chunks.empty()) {
    e.chunks.range.first = chunks_.size();
    e.chunks.range.count = static_cast<uint32_t>(f.Chunks.size());
    chunks_.insert(chunks_.end(), packed.begin(), packed.end());
  }
  if (keep) {
    kept_.push_back(std::move(k));
    e.kept = static_cast<uint32_t>(kept_.size());
  }
  entries_.push_back(e);
}

FileEntry CompactManifest::ExpandFile(size_t i) const {
  const Entry& e = entries_[i];
  const Kept* k = e.kept ? &kept_[e.kept - 1] : nullptr;
  FileEntry f;
  f.Name.assign(names_.data() + e.nameOff, e.nameLen);
  if (e.flags & kHashKept) {
    f.ContentHash = k->contentHash;
  } else if (!(e.flags & kHashEmpty)) {
    f.ContentHash = unpackHash(e.hash);
  }
  f.Size = e.size;
  if (e.flags & kMtimeKept) {
    f.Mtime = k->mtime;
  } else if (!(e.flags & kMtimeEmpty)) {
    f.Mtime = unpackTime(e.mtimeNano, e.mtimeOffMin);
  }
  f.Mode = e.mode;
  if (e.flags & kStatusKept) {
    f.Status = k->status;
  } else {
    f.Status = std::string(kStatuses[e.status]);
  }
  if (e.flags & kChunksKept) {
    f.Chunks = k->chunks;
  } else if (e.flags & kOneChunk) {
    f.Chunks.push_back({unpackHash(e.chunks.one.hash), e.chunks.one.size});
  } else if (e.chunks.range.count > 0) {
    f.Chunks.reserve(e.chunks.range.count);
    for (uint64_t c = e.chunks.range.first; c < e.chunks.range.first + e.chunks.range.count; ++c) {
      f.Chunks.push_back({unpackHash(chunks_[c].hash), chunks_[c].size});
    }
  }
  return f;
}

std::shared_ptr<Manifest> CompactManifest::Expand() const {
  auto m = std::make_shared<Manifest>(header_);
  for (const auto& rec : dirs_) {
    auto& slot = m->Dirs[rec.key];
    if (!rec.present) continue;
    Dir d;
    d.SubDirs = rec.subDirs;
    d.Files.reserve(rec.count);
    for (size_t i = rec.first; i < rec.first + rec.count; ++i) d.Files.push_back(ExpandFile(i));
    slot = std::move(d);
  }
  return m;
}

const CompactManifest::DirRec* CompactManifest::findDir(std::string_view key) const {
  auto it = std::lower_bound(dirs_.begin(), dirs_.end(), key,
                             [](const DirRec& r, std::string_view k) { return std::string_view(r.key) < k; });
  if (it == dirs_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<size_t> CompactManifest::DirIndex(std::string_view key) const {
  const DirRec* rec = findDir(key);
  if (!rec) return std::nullopt;
  return static_cast<size_t>(rec - dirs_.data());
}

bool CompactManifest::SameContentHash(size_t i, const CompactManifest& o, size_t j) const {
  const Entry& a = entries_[i];
  const Entry& b = o.entries_[j];
  constexpr uint8_t kHashForm = kHashEmpty | kHashKept;
  if ((a.flags & kHashForm) != (b.flags & kHashForm)) return false;
  if (a.flags & kHashEmpty) return true;
  if (a.flags & kHashKept) return kept_[a.kept - 1].contentHash == o.kept_[b.kept - 1].contentHash;
  return std::memcmp(a.hash, b.hash, sizeof a.hash) == 0;
}

std::optional<std::optional<Dir>> CompactManifest::ExpandDir(std::string_view key) const {
  const DirRec* rec = findDir(key);
  if (!rec) return std::nullopt;
  if (!rec->present) return std::optional<Dir>();
  Dir d;
  d.SubDirs = rec->subDirs;
  d.Files.reserve(rec->count);
  for (size_t i = rec->first; i < rec->first + rec->count; ++i) d.Files.push_back(ExpandFile(i));
  return std::optional<Dir>(std::move(d));
}

std::pair<FileEntry, bool> CompactManifest::FindFile(std::string_view path) const {
  const size_t slash = path.rfind('/');
  const std::string_view key = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const DirRec* rec = findDir(key);
  if (!rec || !rec->present) return {FileEntry{}, false};
  for (size_t i = rec->first; i < rec->first + rec->count; ++i) {
    if (FileName(i) != name) continue;
    FileEntry f = ExpandFile(i);
    f.Name = joinKey(key, name);
    return {std::move(f), true};
  }
  return {FileEntry{}, false};
}

std::pair<FileEntry, bool> CompactManifest::FindFileTolerant(std::string_view path) const {
  std::string toggled;
  if (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view first = slash == std::string_view::npos ? path : path.substr(0, slash);
    toggled = !first.empty() && first[0] == '.' ? std::string(path.substr(1)) : "." + std::string(path);
  }
  if (toggled != path) {
    if (auto hit = FindFile(toggled); hit.second) return hit;
  }
  const std::string lowerPath = LowerText(path);
  const std::string lowerToggled = LowerText(toggled);
  std::string full;
  for (const auto& rec : dirs_) {
    if (!rec.present) continue;
    for (size_t i = rec.first; i < rec.first + rec.count; ++i) {
      full = LowerText(joinKey(rec.key, FileName(i)));
      if (full != lowerPath && full != lowerToggled) continue;
      FileEntry f = ExpandFile(i);
      f.Name = joinKey(rec.key, f.Name);
      return {std::move(f), true};
    }
  }
  return {FileEntry{}, false};
}

std::string_view CompactManifest::LowerName(size_t i) const {
  return {lowerNames_.data() + entries_[i].nameOff, entries_[i].nameLen};
}

int64_t CompactManifest::Bytes() const {
  auto text = [](const std::string& s) { return static_cast<int64_t>(sizeof(std::string) + s.capacity()); };
  int64_t n = sizeof(*this);
  n += static_cast<int64_t>(entries_.capacity() * sizeof(Entry));
  n += static_cast<int64_t>(names_.capacity());
  n += static_cast<int64_t>(chunks_.capacity() * sizeof(Chunk));
  n += static_cast<int64_t>(kept_.capacity() * sizeof(Kept));
  for (const auto& k : kept_) {
    n += text(k.contentHash) + text(k.mtime) + text(k.status) - 3 * static_cast<int64_t>(sizeof(std::string));
    n += static_cast<int64_t>(k.chunks.capacity() * sizeof(ChunkRef));
    for (const auto& c : k.chunks) n += static_cast<int64_t>(c.Hash.capacity());
  }
  n += static_cast<int64_t>(dirs_.capacity() * sizeof(DirRec));
  for (const auto& d : dirs_) {
    n += static_cast<int64_t>(d.key.capacity());
    n += static_cast<int64_t>(d.subDirs.capacity() * sizeof(std::string));
    for (const auto& s : d.subDirs) n += static_cast<int64_t>(s.capacity());
  }
  n += static_cast<int64_t>(lowerNames_.capacity());
  return n;
}

}  // namespace ombrel::simple
