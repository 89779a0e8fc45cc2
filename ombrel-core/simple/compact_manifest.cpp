// The compact in-memory form of a manifest.
#include "ombrel-core/simple/compact_manifest.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "ombrel-core/simple/exclude.h"
#include "ombrel-core/simple/manifest_validate.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"

namespace ombrel::simple {

namespace {

// The statuses a record names by index; index 0 is "not recorded".
constexpr std::array<std::string_view, 6> kStatuses = {"", "new", "changed", "unchanged", "locked", "error"};

// 64 lowercase hex digits into 32 bytes; false for any other text (which
// would not come back as written).
// Runs for every file and chunk of every manifest compacted: the digits are
// looked up in a table, and one check at the end finds any that is not one.
bool packHash(std::string_view s, uint8_t out[32]) {
  // Must come first: the loop below reads 64 characters without looking at the length again.
  if (s.size() != 64) return false;
  static constexpr auto kNibble = [] {
    std::array<uint8_t, 256> t{};
    // A real digit is 0 to 15, so 0xff marks any other byte by its high four bits, which is what
    // the test after the loop looks for.
    t.fill(0xff);
    for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
    return t;
  }();
  uint8_t bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t hi = kNibble[static_cast<uint8_t>(s[2 * i])], lo = kNibble[static_cast<uint8_t>(s[2 * i + 1])];
    // Bits are only ever added to bad, so one wrong character anywhere leaves its high bits set to
    // the end.
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 15));
  }
  if (!(bad & 0xf0)) return true;
  // The loop has already written to out by now; clearing it leaves no half-converted hash in the
  // caller's record.
  std::memset(out, 0, 32);
  return false;
}

std::string unpackHash(const uint8_t h[32]) { return base::HexEncode(base::ByteView(h, 32)); }

// The same into out, its room used again.
void hexInto(const uint8_t h[32], std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Once out holds 64 characters this allocates nothing, so a caller that passes the same string
  // in a loop pays for it once.
  out.resize(64);
  for (size_t k = 0; k < 32; ++k) {
    out[2 * k] = kHex[h[k] >> 4];
    out[2 * k + 1] = kHex[h[k] & 15];
  }
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day is the last day of its year: January and
  // February belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, counted from 0. For 1970-01-01 the year is 1969, m + 9 is 10, and
  // (153 * 10 + 2) / 5 gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01: era 4 and doe 135080 make 584388 + 135080
  // = 719468, and taking off 719468 gives day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Undoes daysFromCivil step by step: day 0 becomes 719468, era 4, doe 135080, yoe 369, doy 306
  // and mp 10, which is January 1; the year goes up by one for January and February, giving 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Division rounded down rather than toward zero, which instants before 1970 need: floorDiv(-1,
// 86400) is -1, the day before, where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The text an instant (nanoseconds since the epoch) gets in an offset:
// "2006-01-02T15:04:05.999999999Z07:00" with the fraction's trailing zeros
// and a zero fraction left out, "Z" for offset zero. Written into out (at
// least kTimeText bytes) digit by digit, as this runs once per entry of
// every manifest compacted and every folder expanded; gives the length.
constexpr size_t kTimeText = 40;
size_t writeTime(int64_t nano, int16_t offMin, char* out) {
  // The offset moves the clock reading but not the fraction. With nano -1 and offset 0, local is
  // -1, frac 999999999, days -1 and secOfDay 86399, written as 1969-12-31T23:59:59.999999999Z.
  const int64_t local = floorDiv(nano, 1'000'000'000) + int64_t{offMin} * 60;
  const int64_t frac = nano - floorDiv(nano, 1'000'000'000) * 1'000'000'000;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, &y, &m, &d);
  size_t n = 0;
  auto digits = [&](int64_t v, int width) {
    // Fills from the last digit backwards and pads with zeros; a value wider than width would lose
    // its leading digits.
    for (int k = width - 1; k >= 0; --k, v /= 10) out[n + static_cast<size_t>(k)] = static_cast<char>('0' + v % 10);
    n += static_cast<size_t>(width);
  };
  digits(y, 4);
  out[n++] = '-';
  digits(m, 2);
  out[n++] = '-';
  digits(d, 2);
  out[n++] = 'T';
  digits(secOfDay / 3600, 2);
  out[n++] = ':';
  digits(secOfDay / 60 % 60, 2);
  out[n++] = ':';
  digits(secOfDay % 60, 2);
  if (frac != 0) {
    out[n++] = '.';
    // The fraction is not zero here, so the loop that drops zeros stops at a digit: 500000000 is
    // left as ".5".
    digits(frac, 9);
    while (out[n - 1] == '0') --n;
  }
  if (offMin == 0) {
    out[n++] = 'Z';
  } else {
    // The sign is taken off before splitting, so that hours and minutes are both positive: -330
    // becomes "-05:30".
    const int a = offMin < 0 ? -offMin : offMin;
    out[n++] = offMin < 0 ? '-' : '+';
    digits(a / 60, 2);
    out[n++] = ':';
    digits(a % 60, 2);
  }
  return n;
}

// A time text as (nanoseconds since the epoch, offset minutes) when that
// instant, written back by writeTime, gives the same text: only texts of
// that one form are held as numbers; any other stays text.
struct packedTime {
  // The instant itself, in UTC; the offset is not included in it.
  int64_t nano = 0;
  // Minutes to add to UTC for the local reading, kept so that the text can be written back in its
  // own offset.
  int16_t offMin = 0;
};
std::optional<packedTime> packTime(std::string_view t) {
  // Reads exactly len digits at a fixed place; fails on any other character or when the text ends
  // too soon.
  auto num = [&](size_t at, size_t len, int64_t* v) {
    if (at + len > t.size()) return false;
    int64_t r = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      r = r * 10 + (t[i] - '0');
    }
    *v = r;
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The shortest accepted form, "2006-01-02T15:04:05Z", has 20 characters, so the length test must
  // stand before the indexed ones.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) || !num(14, 2, &mi) || !num(17, 2, &se)) {
    return std::nullopt;
  }
  // Nanoseconds since 1970 fit 64 bits from 1678 to 2262.
  if (y < 1680 || y > 2260 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t frac = 0;
  if (at < t.size() && t[at] == '.') {
    size_t digits = 0;
    while (at + 1 + digits < t.size() && t[at + 1 + digits] >= '0' && t[at + 1 + digits] <= '9') ++digits;
    // More than nine digits would be finer than a nanosecond and could not be held, so such a text
    // is refused.
    if (digits == 0 || digits > 9 || !num(at + 1, digits, &frac)) return std::nullopt;
    // Scales the fraction to nanoseconds: ".25" reads as 25 and becomes 250000000.
    for (size_t k = digits; k < 9; ++k) frac *= 10;
    at += 1 + digits;
  }
  int64_t off = 0;
  if (at < t.size() && t[at] == 'Z') {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int64_t oh, om;
    if (at + 6 > t.size() || t[at + 3] != ':' || !num(at + 1, 2, &oh) || !num(at + 4, 2, &om) || om > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330.
    off = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset would be lost in the numbers, so the text is refused.
  if (at != t.size()) return std::nullopt;
  const int64_t local =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
  // Going to UTC takes the offset off: "1970-01-01T02:00:00+02:00" has local 7200 and off 120,
  // which gives nano 0.
  packedTime p{(local - off * 60) * 1'000'000'000 + frac, static_cast<int16_t>(off)};
  // A day past the month's end, "+00:00", a fraction's trailing zeros: not
  // the form writeTime writes.
  char back[kTimeText];
  // 2023-02-30 counts as the same day as 2023-03-02 and is written back as that, so it differs
  // from t and is refused; ".50" fails likewise, as it comes back as ".5".
  if (std::string_view(back, writeTime(p.nano, p.offMin, back)) != t) return std::nullopt;
  return p;
}

// The root folder's key is empty, and its entries get no leading slash.
std::string joinKey(std::string_view key, std::string_view name) {
  std::string s;
  s.reserve(key.size() + 1 + name.size());
  s.append(key);
  if (!key.empty()) s.push_back('/');
  s.append(name);
  return s;
}

}  // namespace

// Copies the manifest's fields other than Dirs; the folders are held in dirs_, and Expand puts
// them back into a copy of this header.
void CompactManifest::setHeader(const Manifest& m) {
  header_.Version = m.Version;
  header_.SourceID = m.SourceID;
  header_.CloudID = m.CloudID;
  header_.SourceName = m.SourceName;
  header_.SourcePath = m.SourcePath;
  header_.Timestamp = m.Timestamp;
  header_.DeviceID = m.DeviceID;
  header_.Stats = m.Stats;
  header_.Completeness = m.Completeness;
  header_.FilePath = m.FilePath;
}

void CompactManifest::finishNames() {
  chunks_.shrink_to_fit();
  kept_.shrink_to_fit();
  // The search copy is made only when some name has an upper-case letter.
  if (std::any_of(names_.begin(), names_.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) {
    // Only ASCII letters change, byte for byte, so the copy has the length of names_ and a
    // record's nameOff and nameLen fit both.
    lowerNames_ = names_;
    for (auto& ch : lowerNames_) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
}

std::shared_ptr<const CompactManifest> CompactManifest::From(const Manifest& m) {
  std::shared_ptr<CompactManifest> c(new CompactManifest());
  c->setHeader(m);
  // A first pass counts files and name bytes, so that the arrays are reserved once and do not grow
  // while being filled.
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
    // A key without a folder keeps its record, marked absent, so that Expand gives it back and
    // ValidateStructure can report it.
    rec.present = dir.has_value();
    // A folder's files are the entries from first to first + count, so its files must be added
    // before the next folder's record is made.
    rec.first = c->entries_.size();
    if (dir) {
      rec.count = dir->Files.size();
      rec.subDirs = dir->SubDirs;
      for (const auto& f : dir->Files) c->add(f);
    }
    c->dirs_.push_back(std::move(rec));
  }
  c->finishNames();
  return c;
}

// Takes the header fields and files of a single folder; folders that header itself lists are not
// copied, and the new record has no subfolders.
std::shared_ptr<CompactManifest> CompactManifest::OfFolder(const Manifest& header, const std::string& key,
                                                           std::span<const FileEntry> files) {
  std::shared_ptr<CompactManifest> c(new CompactManifest());
  c->setHeader(header);
  size_t nameBytes = 0;
  for (const auto& f : files) nameBytes += f.Name.size();
  c->entries_.reserve(files.size());
  c->names_.reserve(nameBytes);
  DirRec rec;
  rec.key = key;
  rec.present = true;
  rec.first = 0;
  rec.count = files.size();
  c->dirs_.push_back(std::move(rec));
  for (const auto& f : files) c->add(f);
  c->finishNames();
  return c;
}

CompactManifest::Builder::Builder() : c_(new CompactManifest()) {}
CompactManifest::Builder::~Builder() = default;

void CompactManifest::Builder::Add(const std::string& key, const FileEntry& f) { add(dirIndex(key), f); }

void CompactManifest::Builder::Add(const std::string& key, std::span<const FileEntry> files) {
  // Returns before dirIndex, so that an empty list does not register its key.
  if (files.empty()) return;
  const uint32_t d = dirIndex(key);
  for (const auto& f : files) add(d, f);
}

// Adds file i of prev with a new mode, size and status. A plain record is copied as it stands,
// without unpacking its hash or time; the rest are expanded and packed again.
void CompactManifest::Builder::AddFrom(const std::string& key, const CompactManifest& prev, size_t i, uint32_t mode,
                                       int64_t size, std::string_view status) {
  const auto st = std::find(kStatuses.begin(), kStatuses.end(), status);
  if (!prev.PlainRecord(i) || st == kStatuses.end()) {
    // Kept texts and chunk ranges are named by index into the lists of the manifest holding them.
    // Packing the expansion again places them in this builder's lists.
    FileEntry f = prev.ExpandFile(i);
    f.Mode = mode;
    f.Size = size;
    f.Status = std::string(status);
    add(dirIndex(key), f);
    return;
  }
  // What pack gives for the expansion: the same record but for these
  // fields, the name appended to this builder's arena.
  Entry e = prev.entries_[i];
  e.nameOff = names_.size();
  // The offset is read from prev once more because e.nameOff already points into this builder's
  // arena.
  names_.append(prev.names_, prev.entries_[i].nameOff, e.nameLen);
  e.mode = mode;
  e.size = size;
  e.status = static_cast<uint8_t>(st - kStatuses.begin());
  added_.push_back(e);
  // added_ and addedDir_ run in parallel: entry i of one belongs to entry i of the other, so both
  // must grow together.
  addedDir_.push_back(dirIndex(key));
}

// Gives a key its number, in order of first use; Finish translates these numbers into places in
// the sorted folder list.
uint32_t CompactManifest::Builder::dirIndex(const std::string& key) {
  // Files mostly come folder by folder: the folder of the file before is
  // compared first, without hashing the key.
  if (lastDir_ < keys_.size() && keys_[lastDir_] == key) return lastDir_;
  auto [it, added] = keyIndex_.try_emplace(key, static_cast<uint32_t>(keys_.size()));
  if (added) keys_.push_back(key);
  lastDir_ = it->second;
  return it->second;
}

void CompactManifest::Builder::add(uint32_t dir, const FileEntry& f) {
  added_.push_back(c_->pack(f, names_));
  addedDir_.push_back(dir);
}

// Merges the added files into the folders of skeleton in two rounds: first it counts files per
// folder to fix where each range starts, then it places the records. The folder list comes from
// skeleton alone, so files added under a key it lacks, or one it marks absent, get no record.
std::shared_ptr<CompactManifest> CompactManifest::Builder::Finish(const Manifest& skeleton) {
  // The added files' chunks and kept texts are already in this object, which is why it becomes the
  // result. The builder gets an empty one in its place and can be filled again.
  std::shared_ptr<CompactManifest> c(c_.release());
  c_.reset(new CompactManifest());
  c->setHeader(skeleton);
  // The folders in key order, and for each added folder its place in it.
  std::vector<int64_t> slotOf(keys_.size(), -1);
  size_t ownNames = 0;
  for (const auto& [key, dir] : skeleton.Dirs) {
    // Keys that skeleton does not have stay at -1.
    if (auto it = keyIndex_.find(key); it != keyIndex_.end())
      slotOf[it->second] = static_cast<int64_t>(c->dirs_.size());
    DirRec rec;
    rec.key = key;
    rec.present = dir.has_value();
    if (dir) {
      rec.count = dir->Files.size();
      rec.subDirs = dir->SubDirs;
      for (const auto& f : dir->Files) ownNames += f.Name.size();
    }
    c->dirs_.push_back(std::move(rec));
  }
  // Counting sort: the added files of each folder follow its own ones, in
  // the order added.
  for (size_t i = 0; i < added_.size(); ++i) {
    // The same test decides below which records are placed; if the two differed, a folder would
    // receive more or fewer records than counted.
    const int64_t slot = slotOf[addedDir_[i]];
    if (slot >= 0 && c->dirs_[static_cast<size_t>(slot)].present) ++c->dirs_[static_cast<size_t>(slot)].count;
  }
  size_t total = 0;
  for (auto& rec : c->dirs_) {
    // Counts 2, 0 and 3 give the starts 0, 2 and 2 and a total of 5.
    rec.first = total;
    total += rec.count;
  }
  c->entries_.resize(total);
  std::vector<size_t> next(c->dirs_.size());
  // next[d] is the place the next file of folder d goes to, moving on from the folder's start.
  for (size_t d = 0; d < c->dirs_.size(); ++d) next[d] = c->dirs_[d].first;
  {
    std::string ownArena;
    ownArena.reserve(ownNames);
    // dirs_ was filled from the same walk over skeleton.Dirs, so counting along keeps d on the
    // matching record.
    size_t d = 0;
    for (const auto& [key, dir] : skeleton.Dirs) {
      if (dir) {
        for (const auto& f : dir->Files) c->entries_[next[d]++] = c->pack(f, ownArena);
      }
      ++d;
    }
    // Own files' names are placed with the others below, from ownArena.
    const uint64_t shift = names_.size();
    // At this point next[dd] stands just behind the folder's own files, so the loop reaches these
    // and no added ones. It must run before the added records are placed.
    for (size_t dd = 0; dd < c->dirs_.size(); ++dd) {
      // ownArena is appended after the names already held: with 100 bytes in names_, an own offset
      // of 7 becomes 107.
      for (size_t i = c->dirs_[dd].first; i < next[dd]; ++i) c->entries_[i].nameOff += shift;
    }
    names_.append(ownArena);
  }
  // The records move block by block; a block is freed once moved.
  for (size_t i = 0; i < added_.size(); ++i) {
    const int64_t slot = slotOf[addedDir_[i]];
    if (slot >= 0 && c->dirs_[static_cast<size_t>(slot)].present) {
      // Follows the order of adding, so files of one folder keep that order behind its own files.
      c->entries_[next[static_cast<size_t>(slot)]++] = added_[i];
    }
    added_.releaseBefore(i + 1);
    addedDir_.releaseBefore(i + 1);
  }
  added_.clear();
  addedDir_.clear();
  // The names are laid out in record order, each folder's side by side.
  c->names_.reserve(names_.size());
  for (auto& e : c->entries_) {
    const uint64_t off = c->names_.size();
    // The name is copied from the old offset before that offset is replaced; names of dropped
    // files are not carried over.
    c->names_.append(names_, e.nameOff, e.nameLen);
    e.nameOff = off;
  }
  std::string().swap(names_);
  keys_.clear();
  keyIndex_.clear();
  c->finishNames();
  return c;
}

// Turns a file into a fixed-size record. Its name goes to the given arena; the hash, time, status
// and chunks become numbers where that loses nothing. A value that would not come back as written
// goes unchanged into a Kept, with a flag saying so.
CompactManifest::Entry CompactManifest::pack(const FileEntry& f, std::string& names) {
  Entry e;
  // Clears the whole record, so that fields not set below read as zero, among them kept and the
  // chunk count.
  std::memset(&e, 0, sizeof e);
  Kept k;
  bool keep = false;
  e.nameOff = names.size();
  e.nameLen = static_cast<uint32_t>(f.Name.size());
  names.append(f.Name);
  e.size = f.Size;
  e.mode = f.Mode;
  if (f.ContentHash.empty()) {
    // Empty gets its own flag, since an all-zero hash field could also be a real hash of zeros.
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
  bool packable = f.Chunks.size() <= UINT32_MAX && chunks_.size() + f.Chunks.size() <= UINT32_MAX;
  uint8_t one[32];
  // The flags are tested first because e.hash holds a usable hash only when the content hash was
  // packed.
  if (f.Chunks.size() == 1 && !(e.flags & (kHashEmpty | kHashKept)) && packHash(f.Chunks[0].Hash, one) &&
      std::memcmp(one, e.hash, sizeof one) == 0) {
    // A file of one chunk: the chunk is the whole content.
    e.flags |= kOneChunk;
    // The hash is not stored twice: ExpandFileInto takes the chunk's hash from the content hash.
    // The chunk's size is stored, as it may differ from the file's.
    e.chunks.oneSize = f.Chunks[0].Size;
  } else if (packable && !f.Chunks.empty()) {
    const size_t first = chunks_.size();
    chunks_.resize(first + f.Chunks.size());
    for (size_t i = 0; i < f.Chunks.size() && packable; ++i) {
      // The first hash that does not pack ends the loop and sends the whole list to the kept form.
      packable = packHash(f.Chunks[i].Hash, chunks_[first + i].hash);
      chunks_[first + i].size = f.Chunks[i].Size;
    }
    if (packable) {
      e.chunks.range.first = static_cast<uint32_t>(first);
      e.chunks.range.count = static_cast<uint32_t>(f.Chunks.size());
    } else {
      // Takes back the room claimed above, so that no half-filled chunks stay in the shared list.
      chunks_.resize(first);
    }
  }
  if (!packable) {
    std::memset(&e.chunks, 0, sizeof e.chunks);
    e.flags |= kChunksKept;
    k.chunks = f.Chunks;
    keep = true;
  }
  if (keep) {
    kept_.push_back(std::move(k));
    // The index counts from 1, which leaves 0 for "nothing kept"; readers use kept_[e.kept - 1].
    // One Kept serves all the values of a file that did not pack.
    e.kept = static_cast<uint32_t>(kept_.size());
  }
  return e;
}

std::string CompactManifest::ContentHash(size_t i) const {
  const Entry& e = entries_[i];
  if (e.flags & kHashKept) return kept_[e.kept - 1].contentHash;
  if (e.flags & kHashEmpty) return {};
  return unpackHash(e.hash);
}

void CompactManifest::ContentHashInto(size_t i, std::string& out) const {
  const Entry& e = entries_[i];
  if (e.flags & kHashKept) {
    out = kept_[e.kept - 1].contentHash;
  } else if (e.flags & kHashEmpty) {
    out.clear();
  } else {
    hexInto(e.hash, out);
  }
}

// Hands the memory under the records first to end - 1 back to the system. Those records must not
// be read afterwards: their contents are gone, though entries_ keeps its size.
void CompactManifest::ForgetFiles(size_t first, size_t end) {
  end = std::min(end, entries_.size());
  if (first >= end) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<uintptr_t>(entries_.data() + first);
  const auto to = reinterpret_cast<uintptr_t>(entries_.data() + end);
  // Rounds the start up and the end down, so that pages shared with neighbouring records are left
  // alone. With 4096-byte pages, bytes 5000 to 13000 shrink to 8192 to 12288; a range without a
  // whole page does nothing.
  const uintptr_t start = (from + page - 1) / page * page;
  const uintptr_t stop = to / page * page;
  if (start < stop) (void)::madvise(reinterpret_cast<void*>(start), stop - start, MADV_DONTNEED);
}

// Compares with the text ExpandFile would give, written to the stack, so no string is allocated.
bool CompactManifest::MtimeIs(size_t i, std::string_view text) const {
  const Entry& e = entries_[i];
  if (e.flags & kMtimeKept) return kept_[e.kept - 1].mtime == text;
  if (e.flags & kMtimeEmpty) return text.empty();
  char buf[kTimeText];
  return std::string_view(buf, writeTime(e.mtimeNano, e.mtimeOffMin, buf)) == text;
}

FileEntry CompactManifest::ExpandFile(size_t i) const {
  FileEntry f;
  ExpandFileInto(i, f);
  return f;
}

// Sets each field whatever f held before, so one FileEntry can be used for many files and its
// strings keep their room.
void CompactManifest::ExpandFileInto(size_t i, FileEntry& f) const {
  const Entry& e = entries_[i];
  const Kept* k = e.kept ? &kept_[e.kept - 1] : nullptr;
  f.Name.assign(names_.data() + e.nameOff, e.nameLen);
  ContentHashInto(i, f.ContentHash);
  f.Size = e.size;
  if (e.flags & kMtimeKept) {
    f.Mtime = k->mtime;
  } else if (e.flags & kMtimeEmpty) {
    f.Mtime.clear();
  } else {
    char buf[kTimeText];
    f.Mtime.assign(buf, writeTime(e.mtimeNano, e.mtimeOffMin, buf));
  }
  f.Mode = e.mode;
  if (e.flags & kStatusKept) {
    f.Status = k->status;
  } else {
    f.Status = kStatuses[e.status];
  }
  if (e.flags & kChunksKept) {
    f.Chunks = k->chunks;
  } else if (e.flags & kOneChunk) {
    f.Chunks.resize(1);
    // Relies on f.ContentHash having been filled above.
    f.Chunks[0].Hash = f.ContentHash;
    f.Chunks[0].Size = e.chunks.oneSize;
  } else {
    // A file without chunks has count 0 here, which empties a list left over from an earlier use.
    f.Chunks.resize(e.chunks.range.count);
    for (uint32_t c = 0; c < e.chunks.range.count; ++c) {
      // Widened to 64 bits before adding, so that the sum cannot wrap.
      const Chunk& from = chunks_[uint64_t{e.chunks.range.first} + c];
      hexInto(from.hash, f.Chunks[c].Hash);
      f.Chunks[c].Size = from.size;
    }
  }
}

std::shared_ptr<Manifest> CompactManifest::Expand() const {
  auto m = std::make_shared<Manifest>(header_);
  for (size_t d = 0; d < dirs_.size(); ++d) m->Dirs[dirs_[d].key] = ExpandDirAt(d);
  return m;
}

const CompactManifest::DirRec* CompactManifest::findDir(std::string_view key) const {
  // The binary search needs dirs_ sorted by key. From and Finish fill it in the order in which
  // Dirs is walked, so that order must be by key.
  auto it = std::lower_bound(dirs_.begin(), dirs_.end(), key,
                             [](const DirRec& r, std::string_view k) { return std::string_view(r.key) < k; });
  if (it == dirs_.end() || it->key != key) return nullptr;
  return &*it;
}

int64_t CompactManifest::MtimeMicro(size_t i) const {
  const Entry& e = entries_[i];
  if (e.flags & kMtimeEmpty) return 0;
  if (e.flags & kMtimeKept) {
    FileEntry f;
    f.Mtime = kept_[e.kept - 1].mtime;
    return f.MtimeMicro();
  }
  // Rounds down, also before 1970: -1500 nanoseconds give -2 microseconds.
  return floorDiv(e.mtimeNano, 1000);
}

std::optional<size_t> CompactManifest::DirIndex(std::string_view key) const {
  const DirRec* rec = findDir(key);
  if (!rec) return std::nullopt;
  return static_cast<size_t>(rec - dirs_.data());
}

// Compares without making text.
bool CompactManifest::SameContentHash(size_t i, const CompactManifest& o, size_t j) const {
  const Entry& a = entries_[i];
  const Entry& b = o.entries_[j];
  constexpr uint8_t kHashForm = kHashEmpty | kHashKept;
  // A hash that can be packed always is, so records in different forms hold different texts.
  if ((a.flags & kHashForm) != (b.flags & kHashForm)) return false;
  if (a.flags & kHashEmpty) return true;
  if (a.flags & kHashKept) return kept_[a.kept - 1].contentHash == o.kept_[b.kept - 1].contentHash;
  return std::memcmp(a.hash, b.hash, sizeof a.hash) == 0;
}

// The result is empty when the folder's record is marked absent; d itself must be a valid index,
// as it is not checked.
std::optional<Dir> CompactManifest::ExpandDirAt(size_t d) const {
  Dir out;
  if (!ExpandDirInto(d, out)) return std::nullopt;
  return out;
}

// Returns false and leaves out untouched for an absent folder; otherwise the FileEntry objects
// already in out are used again.
bool CompactManifest::ExpandDirInto(size_t d, Dir& out) const {
  const DirRec& rec = dirs_[d];
  if (!rec.present) return false;
  out.SubDirs = rec.subDirs;
  out.Files.resize(rec.count);
  for (size_t k = 0; k < rec.count; ++k) ExpandFileInto(rec.first + k, out.Files[k]);
  return true;
}

// The outer optional tells whether the key exists, the inner one whether it has a folder.
std::optional<std::optional<Dir>> CompactManifest::ExpandDir(std::string_view key) const {
  const DirRec* rec = findDir(key);
  if (!rec) return std::nullopt;
  return std::optional<std::optional<Dir>>(ExpandDirAt(static_cast<size_t>(rec - dirs_.data())));
}

base::Status CompactManifest::ValidateStructure() const {
  // The checks of Manifest::ValidateStructure (with its messages), on the
  // records as they are held: nothing is expanded.
  int64_t count = 0, total = 0;
  // Holds views into names_, which does not change here; it is cleared per folder, so the same
  // name may occur in two folders.
  std::unordered_set<std::string_view> seen;
  for (const auto& rec : dirs_) {
    if (auto s = validateManifestDirKey(rec.key); !s.ok()) return base::Errorf("dir key %q: %w", rec.key, s.error());
    if (!rec.present) return base::Errorf("dir %q: nil directory entry", rec.key);
    seen.clear();
    for (size_t i = rec.first; i < rec.first + rec.count; ++i) {
      const std::string_view name = FileName(i);
      const Entry& e = entries_[i];
      const Kept* k = e.kept ? &kept_[e.kept - 1] : nullptr;
      if (auto s = validateManifestEntryName(name); !s.ok()) {
        return base::Errorf("dir %q file %d: %w", rec.key, static_cast<int64_t>(i - rec.first), s.error());
      }
      if (!seen.insert(name).second) return base::Errorf("dir %q: duplicate file name %q", rec.key, name);
      if (e.size < 0) return base::Errorf("file %q: negative size %d", name, e.size);
      int64_t sum = 0;
      bool overflow = false;
      size_t chunks = 0;
      // Shared by the three ways chunks are held, so that they get the same checks and the same
      // sum.
      auto chunk = [&](int64_t size) -> base::Status {
        if (size < 0) return base::Errorf("file %q: negative chunk size %d", name, size);
        // An overflow is remembered rather than reported at once, because the sum counts only for
        // restorable files.
        if (__builtin_add_overflow(sum, size, &sum)) overflow = true;
        ++chunks;
        return base::OkStatus();
      };
      if (e.flags & kChunksKept) {
        for (const auto& c : k->chunks) BASE_RETURN_IF_ERROR(chunk(c.Size));
      } else if (e.flags & kOneChunk) {
        BASE_RETURN_IF_ERROR(chunk(e.chunks.oneSize));
      } else {
        for (uint64_t c = e.chunks.range.first; c < e.chunks.range.first + e.chunks.range.count; ++c) {
          BASE_RETURN_IF_ERROR(chunk(chunks_[c].size));
        }
      }
      const std::string_view status = (e.flags & kStatusKept) ? std::string_view(k->status) : kStatuses[e.status];
      // A file that is locked, failed or has no content hash may have chunks that do not add up to
      // its size.
      const bool restorable = status != "locked" && status != "error" && !(e.flags & kHashEmpty);
      if (chunks > 0 && restorable && (overflow || sum != e.size)) {
        return base::Errorf("file %q: chunk sizes sum to %d but file size is %d", name, sum, e.size);
      }
      ++count;
      // Totals past 64 bits cannot match the header, so this ends as a mismatch.
      if (__builtin_add_overflow(total, e.size, &total)) {
        return base::Errorf("stats totalSize %d does not match file sum %d", header_.Stats.TotalSize, total);
      }
    }
    for (const auto& sd : rec.subDirs) {
      if (auto s = validateManifestEntryName(sd); !s.ok()) {
        return base::Errorf("dir %q subdir %q: %w", rec.key, sd, s.error());
      }
      // findDir also finds records marked absent; the loop refuses those when it comes to them.
      if (!findDir(joinKey(rec.key, sd))) {
        return base::Errorf("dir %q lists subdir %q but it has no directory entry", rec.key, sd);
      }
    }
  }
  // Compared after the walk, so a broken folder or file is reported before a wrong count.
  if (header_.Stats.FileCount != count) {
    return base::Errorf("stats fileCount %d does not match %d files in manifest", header_.Stats.FileCount, count);
  }
  if (header_.Stats.TotalSize != total) {
    return base::Errorf("stats totalSize %d does not match file sum %d", header_.Stats.TotalSize, total);
  }
  return base::OkStatus();
}

// Splits at the last slash: "a/b/c.txt" is looked up as "c.txt" in folder "a/b", and a path
// without a slash in the root folder. The files of that folder are searched one by one.
std::pair<FileEntry, bool> CompactManifest::FindFile(std::string_view path) const {
  const size_t slash = path.rfind('/');
  const std::string_view key = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const DirRec* rec = findDir(key);
  if (!rec || !rec->present) return {FileEntry{}, false};
  for (size_t i = rec->first; i < rec->first + rec->count; ++i) {
    if (FileName(i) != name) continue;
    FileEntry f = ExpandFile(i);
    // The caller gets the full path as the name, not the bare file name stored in the record.
    f.Name = joinKey(key, name);
    return {std::move(f), true};
  }
  return {FileEntry{}, false};
}

// Looks for the path with its leading dot added or removed, first as written and then ignoring
// case in either form. The second search walks every present folder and lowers each path, so it
// costs far more than FindFile.
std::pair<FileEntry, bool> CompactManifest::FindFileTolerant(std::string_view path) const {
  std::string toggled;
  if (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view first = slash == std::string_view::npos ? path : path.substr(0, slash);
    // Adds or removes one dot at the very start: "docs/a.txt" becomes ".docs/a.txt" and the other
    // way round.
    toggled = !first.empty() && first[0] == '.' ? std::string(path.substr(1)) : "." + std::string(path);
  }
  if (toggled != path) {
    if (auto hit = FindFile(toggled); hit.second) return hit;
  }
  // The path as given is tried from here on, in lower case; the first match in folder order wins.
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
  return {searchText().data() + entries_[i].nameOff, entries_[i].nameLen};
}

int64_t CompactManifest::Bytes() const {
  // Counts the string object and its room together; callers whose string objects are already
  // counted must take sizeof(std::string) off again.
  auto text = [](const std::string& s) { return static_cast<int64_t>(sizeof(std::string) + s.capacity()); };
  int64_t n = sizeof(*this);
  n += static_cast<int64_t>(entries_.capacity() * sizeof(Entry));
  n += static_cast<int64_t>(names_.capacity());
  n += static_cast<int64_t>(chunks_.capacity() * sizeof(Chunk));
  n += static_cast<int64_t>(kept_.capacity() * sizeof(Kept));
  for (const auto& k : kept_) {
    // The three strings lie inside Kept, whose size was counted with kept_ above, so their own
    // size is taken off and just their text room remains.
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
