// The file-history index record and its query.
#include "pkg/infra/services/file_history_index.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/base/time.h"
#include "pkg/infra/services/manifest_fallback.h"

namespace tarnel::services {

// Records a path's content at snapshot position pos, but only when the hash differs from the last
// one stored. A run of equal hashes keeps just its first position: hashes a, a, b at 0, 1, 2 leave
// versions {0, a} and {2, b}. Only the last version is compared, so calls for a path must come in
// ascending position order.
void fhIndex::fold(const std::string& path, int64_t pos, const std::string& hash, int64_t size) {
  auto& versions = Files[path];
  if (!versions.empty() && versions.back().H == hash) return;
  versions.push_back(fhVersionEntry{pos, hash, size});
}

// Turns the stored start positions of one path into time spans. With St = {10, 20, 30} and
// versions at 0 and 2, the first spans 10 to 20 and the second 30 to 30. An unknown path, or an
// index without snapshots, gives an empty list.
std::vector<snapshot::FileHistoryEntry> fhIndex::query(std::string_view path) const {
  auto it = Files.find(std::string(path));
  if (it == Files.end() || it->second.empty() || St.empty()) return {};
  const auto& versions = it->second;
  const int64_t n = static_cast<int64_t>(St.size());
  std::vector<snapshot::FileHistoryEntry> out;
  out.reserve(versions.size());
  for (size_t k = 0; k < versions.size(); ++k) {
    const auto& v = versions[k];
    // A position outside the snapshot list has no time to look up, so its version is left out.
    if (v.I < 0 || v.I >= n) continue;
    snapshot::FileHistoryEntry e;
    e.FirstSeen = St[v.I];
    if (k + 1 < versions.size()) {
      const int64_t next = versions[k + 1].I;
      // A version ends one snapshot before the next one starts. The check keeps next - 1 inside
      // St; a next of 0 would index before its beginning.
      e.LastSeen = next > 0 && next <= n ? St[next - 1] : 0;
    } else {
      // No later version ends this one, so its span runs to the newest snapshot, and never ends
      // before it starts.
      e.LastSeen = std::max(St.back(), e.FirstSeen);
    }
    e.Size = v.S;
    e.ContentHash = v.H;
    out.push_back(std::move(e));
  }
  // The spans are built oldest first; this call reverses the order, merges repeated contents and
  // fills in the size deltas.
  return finishFileHistory(std::move(out));
}

// Checks what the lookups by position rely on: snapshot times strictly ascending, and each path's
// positions strictly ascending within [0, St.size()). An empty version list passes. loadFHIndex
// runs this before handing out an index read from disk.
bool fhIndex::wellFormed() const {
  for (size_t i = 1; i < St.size(); ++i) {
    if (St[i] <= St[i - 1]) return false;
  }
  const int64_t n = static_cast<int64_t>(St.size());
  for (const auto& [path, versions] : Files) {
    int64_t prev = -1;
    for (const auto& v : versions) {
      // Starting prev at -1 lets this one comparison reject negative positions as well as repeated
      // or descending ones.
      if (v.I <= prev || v.I >= n) return false;
      prev = v.I;
    }
  }
  return true;
}

// Orders entries newest first, merges those with the same hash and computes size deltas. Spans A
// 10-10, B 20-20, A 30-30 come out as B 20-20 followed by A 10-30: the oldest A takes over the end
// of the newest.
std::vector<snapshot::FileHistoryEntry> finishFileHistory(std::vector<snapshot::FileHistoryEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.FirstSeen > b.FirstSeen; });
  // Walking from the newest, a content seen again further back absorbs the
  // newer span: one entry per distinct content, at its oldest place.
  std::vector<bool> removed(entries.size(), false);
  // Maps each content hash to the index of the entry that currently stands for it.
  std::unordered_map<std::string, size_t> owner;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    // Entries without a hash cannot be matched by content; they are not merged here and are
    // dropped when out is filled.
    if (e.ContentHash.empty()) continue;
    auto [it, fresh] = owner.try_emplace(e.ContentHash, i);
    if (fresh) continue;
    auto& newer = entries[it->second];
    e.LastSeen = std::max(e.LastSeen, newer.LastSeen);
    e.FirstSeen = std::min(e.FirstSeen, newer.FirstSeen);
    removed[it->second] = true;
    // Ownership moves to the older entry, so a third occurrence further back absorbs the span
    // already merged.
    it->second = i;
  }
  std::vector<snapshot::FileHistoryEntry> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!removed[i] && !entries[i].ContentHash.empty()) out.push_back(std::move(entries[i]));
  }
  for (size_t i = 0; i < out.size(); ++i) {
    // The list is newest first, so out[i + 1] is the next older content. The oldest entry has
    // nothing to compare with and keeps a delta of 0.
    int64_t delta = 0;
    // Sizes of a stored index come from outside: the difference saturates.
    if (i + 1 < out.size() && __builtin_sub_overflow(out[i].Size, out[i + 1].Size, &delta)) {
      // A subtraction overflows only when the signs differ. A negative older size means the true
      // result is too large, otherwise it is too small.
      delta = out[i + 1].Size < 0 ? INT64_MAX : INT64_MIN;
    }
    out[i].SizeDelta = delta;
    out[i].IsDeleted = false;
  }
  return out;
}

}  // namespace tarnel::services

// --- the stored form -------------------------------------------------------

namespace tarnel::services {

namespace {

constexpr std::string_view kFHMagic = "TFHI";
// The decoder accepts this exact number only. Added fields do not need a new one, since the schema
// travels in each file and unknown fields are skipped.
constexpr uint64_t kFHLayout = 1;  // revision of the layout below

// Field types of the header.
enum fieldType : uint8_t {
  tInt = 1,       // zigzag varint
  tText = 2,      // varint length, bytes
  tIntList = 3,   // varint count, zigzag varints
  tHash = 4,      // varint (length << 1 | packed), bytes; packed: each byte two lower-case hex digits
  tRecordMap = 5  // + record number in the header; varint count, then per key (sorted): varint shared
                  // prefix with the previous key, text suffix, varint count, records
};
// Bounds the recursion in decoder::skip. The schema is read from the data, and a record map there
// may name its own record type, so the depth cannot be taken from the schema.
constexpr size_t kMaxNesting = 4;

// Drops the value and keeps the outcome, for the places in skip where only moving past the bytes
// matters.
template <class T>
base::Status statusOf(const base::Result<T>& r) {
  return r.ok() ? base::OkStatus() : base::Status(r.error());
}

struct fieldDesc {
  std::string name;
  uint8_t type = 0;
  uint64_t record = 0;  // tRecordMap only
};
struct recordDesc {
  std::string name;
  std::vector<fieldDesc> fields;
};

// Describes the records that encodeFHIndex writes, and is itself written into each file. Field
// order must match the order in which encodeFHIndex and writeRecordMap emit the values, because
// the decoder reads values in schema order. The 1 on Files is the place of fhVersionEntry in this
// list.
const std::vector<recordDesc>& currentSchema() {
  static const std::vector<recordDesc> schema = {
      {"fhIndex", {{"V", tInt, 0}, {"Sid", tInt, 0}, {"St", tIntList, 0}, {"Files", tRecordMap, 1}}},
      {"fhVersionEntry", {{"I", tInt, 0}, {"H", tHash, 0}, {"S", tInt, 0}}},
  };
  return schema;
}

// Appends encoded values to a growing buffer. It does not check them against the schema; the
// calling code keeps the order.
class writer {
 public:
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void byte(uint8_t b) { out_.push_back(b); }
  // Writes seven bits per byte, lowest first, with the top bit set on each byte but the last. 300
  // becomes 0xac 0x02.
  void uvarint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
  }
  // Zigzag folds the sign into the lowest bit, so small negative numbers stay short: 0, -1, 1, -2
  // become 0, 1, 2, 3.
  void svarint(int64_t v) { uvarint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void text(std::string_view s) {
    uvarint(s.size());
    raw(s);
  }
  // Stores a lower-case hex hash in half its length and other text as it is, with the lowest bit
  // of the length telling which. "ab12" gives the prefix 2 << 1 | 1 = 5 and the bytes 0xab 0x12;
  // "AB" gives the prefix 4 and its two characters.
  void hash(std::string_view h) {
    if (packable(h)) {
      uvarint((h.size() / 2) << 1 | 1);
      for (size_t i = 0; i < h.size(); i += 2) byte(static_cast<uint8_t>(nibble(h[i]) << 4 | nibble(h[i + 1])));
      return;
    }
    uvarint(h.size() << 1);
    raw(h);
  }
  // Moves the buffer out, so this is the last call on a writer.
  base::Bytes take() { return std::move(out_); }

 private:
  // Upper-case digits are refused because the reader unpacks to lower case and the hash would not
  // come back as written. An empty hash goes the plain way, with length 0.
  static bool packable(std::string_view h) {
    if (h.empty() || h.size() % 2 != 0) return false;
    for (char c : h) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
  // Valid only for characters that packable has accepted.
  static uint8_t nibble(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }
  base::Bytes out_;
};

// A forward cursor over bytes it does not own. The views returned by bytes and text point into
// that input, so the input must outlive them.
class reader {
 public:
  explicit reader(base::ByteView data) : d_(data) {}
  size_t left() const { return d_.size() - pos_; }
  base::Result<uint64_t> uvarint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= d_.size()) return base::Error("unexpected end of data");
      const uint8_t b = d_[pos_++];
      // The tenth byte has room for one bit only. A larger value, including one with the
      // continuation bit set, would not fit in 64 bits.
      if (shift == 63 && b > 1) return base::Error("varint overflows 64 bits");
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return base::Error("varint overflows 64 bits");
  }
  base::Result<int64_t> svarint() {
    auto u = uvarint();
    if (!u.ok()) return u.error();
    // Undoes the zigzag: the lowest bit becomes a mask of all zeros or all ones. For 3 that is 1 ^
    // -1 = -2.
    return static_cast<int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
  }
  // A count of items that each take at least one byte.
  base::Result<uint64_t> count() {
    auto n = uvarint();
    if (!n.ok()) return n.error();
    // Callers size vectors by this count before reading the items, so a count the remaining bytes
    // cannot hold is refused first, and a short damaged file cannot ask for a huge allocation.
    if (*n > left()) return base::Errorf("count %d exceeds the %d bytes left", *n, left());
    return n;
  }
  // The length is compared with what is left, not added to the position, so a huge n cannot wrap
  // around the check.
  base::Result<std::string_view> bytes(uint64_t n) {
    if (n > left()) return base::Error("unexpected end of data");
    std::string_view s(reinterpret_cast<const char*>(d_.data()) + pos_, n);
    pos_ += n;
    return s;
  }
  base::Result<std::string_view> text() {
    auto n = uvarint();
    if (!n.ok()) return n.error();
    return bytes(*n);
  }
  base::Result<uint8_t> byte() {
    if (pos_ >= d_.size()) return base::Error("unexpected end of data");
    return d_[pos_++];
  }
  // Reads what writer::hash wrote. The prefix shifted right is the number of stored bytes, and its
  // lowest bit says whether each of them expands to two hex digits.
  base::Result<std::string> hash() {
    auto n = uvarint();
    if (!n.ok()) return n.error();
    auto b = bytes(*n >> 1);
    if (!b.ok()) return b.error();
    if (!(*n & 1)) return std::string(*b);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string h(b->size() * 2, '\0');
    for (size_t i = 0; i < b->size(); ++i) {
      const auto c = static_cast<uint8_t>((*b)[i]);
      h[2 * i] = kHex[c >> 4];
      h[2 * i + 1] = kHex[c & 15];
    }
    return h;
  }

 private:
  base::ByteView d_;
  size_t pos_ = 0;
};

// Writes the paths in sorted order, each as the length shared with the previous path plus the
// rest. After "a/x.txt", the path "a/y.txt" is stored as 2 and "y.txt". Sorting puts paths with
// long common prefixes side by side and makes the output independent of the hash map's order.
void writeRecordMap(writer& w, const std::unordered_map<std::string, std::vector<fhVersionEntry>>& files) {
  // Pointers to the map's own entries are sorted, which spares copying paths and version lists.
  // The map must not change until the loop is done.
  std::vector<const std::pair<const std::string, std::vector<fhVersionEntry>>*> sorted;
  sorted.reserve(files.size());
  for (const auto& kv : files) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  w.uvarint(sorted.size());
  std::string_view prev;
  for (const auto* kv : sorted) {
    const std::string& key = kv->first;
    size_t shared = 0;
    while (shared < prev.size() && shared < key.size() && prev[shared] == key[shared]) ++shared;
    w.uvarint(shared);
    w.text(std::string_view(key).substr(shared));
    prev = key;
    w.uvarint(kv->second.size());
    for (const auto& v : kv->second) {
      // The values of one version follow the fhVersionEntry field order in currentSchema: I, H, S.
      w.svarint(v.I);
      w.hash(v.H);
      w.svarint(v.S);
    }
  }
}

// Reads a stored index using the schema found in the file itself. Known fields are matched by
// name, whatever their order, and unknown ones are passed over by their declared type.
class decoder {
 public:
  explicit decoder(base::ByteView data) : r_(data) {}

  // The steps must run in this order, since each starts where the previous one stopped: magic,
  // layout number, schema, then the values the schema describes.
  base::Result<fhIndex> run() {
    auto magic = r_.bytes(kFHMagic.size());
    if (!magic.ok() || *magic != kFHMagic) return base::Error("not a file history index");
    auto layout = r_.uvarint();
    if (!layout.ok()) return layout.error();
    if (*layout != kFHLayout) return base::Errorf("unknown layout %d", *layout);
    if (auto st = readSchema(); !st.ok()) return st.error();
    fhIndex idx;
    if (auto st = readIndex(idx); !st.ok()) return st.error();
    // Leftover bytes mean that schema and values do not agree, so the result is refused although
    // it parsed.
    if (r_.left() != 0) return base::Errorf("%d bytes after the record", r_.left());
    return idx;
  }

 private:
  // Reads the record descriptions and checks types and record numbers here, so that the value
  // readers can index schema_ without checking again.
  base::Status readSchema() {
    auto n = r_.count();
    if (!n.ok()) return n.error();
    if (*n == 0) return base::Error("no record types");
    // All records exist before the first is filled in, and n is known, so a field may refer to a
    // record described later, as Files does.
    schema_.resize(*n);
    for (auto& rec : schema_) {
      auto name = r_.text();
      if (!name.ok()) return name.error();
      rec.name = std::string(*name);
      auto fields = r_.count();
      if (!fields.ok()) return fields.error();
      // A record takes at least one byte, so a count of them is bounded by
      // the data.
      if (*fields == 0) return base::Errorf("record %s has no fields", rec.name);
      rec.fields.resize(*fields);
      for (auto& f : rec.fields) {
        auto fname = r_.text();
        if (!fname.ok()) return fname.error();
        f.name = std::string(*fname);
        auto type = r_.byte();
        if (!type.ok()) return type.error();
        f.type = *type;
        // Because unknown types stop here, the default branch in skip can only mean tRecordMap.
        if (f.type < tInt || f.type > tRecordMap) return base::Errorf("field %s has unknown type %d", f.name, f.type);
        if (f.type == tRecordMap) {
          auto rec_no = r_.uvarint();
          if (!rec_no.ok()) return rec_no.error();
          if (*rec_no >= *n) return base::Errorf("field %s names record %d of %d", f.name, *rec_no, *n);
          f.record = *rec_no;
        }
      }
    }
    // Record 0 is the root: readIndex starts from its fields.
    if (schema_[0].name != "fhIndex") return base::Errorf("first record is %s, want fhIndex", schema_[0].name);
    return base::OkStatus();
  }

  static base::Status wrongType(const fieldDesc& f) { return base::Errorf("field %s has type %d", f.name, f.type); }

  // Takes the fields in the file's order, not in that of currentSchema. A field the file lacks
  // leaves the member as fhIndex initialises it.
  base::Status readIndex(fhIndex& idx) {
    for (const auto& f : schema_[0].fields) {
      base::Status st = base::OkStatus();
      if (f.name == "V" || f.name == "Sid") {
        if (f.type != tInt) return wrongType(f);
        auto v = r_.svarint();
        if (!v.ok()) return v.error();
        (f.name == "V" ? idx.V : idx.Sid) = *v;
      } else if (f.name == "St") {
        if (f.type != tIntList) return wrongType(f);
        auto n = r_.count();
        if (!n.ok()) return n.error();
        idx.St.resize(*n);
        for (auto& t : idx.St) {
          auto v = r_.svarint();
          if (!v.ok()) return v.error();
          t = *v;
        }
      } else if (f.name == "Files") {
        // The name of the record is checked as well as the field type, since readFiles interprets
        // the record's fields as those of a version.
        if (f.type != tRecordMap || schema_[f.record].name != "fhVersionEntry") return wrongType(f);
        st = readFiles(schema_[f.record], idx);
      } else {
        st = skip(f, 0);
      }
      if (!st.ok()) return st;
    }
    return base::OkStatus();
  }

  // Rebuilds each path from the previous one. key carries over between rounds: it is cut to the
  // shared length and the suffix appended, so "a/x.txt" with 2 and "y.txt" becomes "a/y.txt".
  base::Status readFiles(const recordDesc& rec, fhIndex& idx) {
    auto n = r_.count();
    if (!n.ok()) return n.error();
    idx.Files.reserve(*n);
    std::string key;
    for (uint64_t k = 0; k < *n; ++k) {
      auto shared = r_.uvarint();
      if (!shared.ok()) return shared.error();
      // The first path has an empty predecessor, so only a shared length of 0 passes for it.
      if (*shared > key.size()) return base::Errorf("key %d shares %d bytes of a %d-byte key", k, *shared, key.size());
      auto suffix = r_.text();
      if (!suffix.ok()) return suffix.error();
      key.resize(*shared);
      key.append(*suffix);
      auto [it, fresh] = idx.Files.try_emplace(key);
      // A repeated path would otherwise have its versions overwritten by the second list.
      if (!fresh) return base::Errorf("path %q occurs twice", key);
      auto count = r_.count();
      if (!count.ok()) return count.error();
      it->second.resize(*count);
      for (auto& v : it->second) {
        if (auto st = readVersion(rec, v); !st.ok()) return st;
      }
    }
    return base::OkStatus();
  }

  // Reads one version by the file's own field list. Positions are taken as they come; checking
  // them against the snapshot list is left to wellFormed.
  base::Status readVersion(const recordDesc& rec, fhVersionEntry& v) {
    for (const auto& f : rec.fields) {
      if (f.name == "I" || f.name == "S") {
        if (f.type != tInt) return wrongType(f);
        auto x = r_.svarint();
        if (!x.ok()) return x.error();
        (f.name == "I" ? v.I : v.S) = *x;
      } else if (f.name == "H") {
        // The hash may be stored packed or as plain text; both yield the same string.
        if (f.type != tHash && f.type != tText) return wrongType(f);
        if (f.type == tHash) {
          auto h = r_.hash();
          if (!h.ok()) return h.error();
          v.H = std::move(*h);
        } else {
          auto h = r_.text();
          if (!h.ok()) return h.error();
          v.H = std::string(*h);
        }
      } else if (auto st = skip(f, 1); !st.ok()) {
        return st;
      }
    }
    return base::OkStatus();
  }

  // Passes over one value of a field this reader does not know.
  base::Status skip(const fieldDesc& f, size_t depth) {
    switch (f.type) {
      // Zigzag changes the meaning of a varint but not its length, so reading it unsigned passes
      // over the right bytes.
      case tInt: return statusOf(r_.uvarint());
      case tText: return statusOf(r_.text());
      case tHash: return statusOf(r_.hash());
      case tIntList: {
        auto n = r_.count();
        if (!n.ok()) return n.error();
        for (uint64_t i = 0; i < *n; ++i) {
          if (auto st = statusOf(r_.uvarint()); !st.ok()) return st;
        }
        return base::OkStatus();
      }
      default: break;
    }
    // Only record maps get this far. Each level of them adds one to depth, which stops a record
    // type that contains itself.
    if (depth >= kMaxNesting) return base::Error("records nested too deeply");
    auto n = r_.count();
    if (!n.ok()) return n.error();
    for (uint64_t k = 0; k < *n; ++k) {
      // The shared length must be read to stay in step, but it is not checked, as no path is
      // rebuilt here.
      if (auto st = statusOf(r_.uvarint()); !st.ok()) return st;
      if (auto st = statusOf(r_.text()); !st.ok()) return st;
      auto count = r_.count();
      if (!count.ok()) return count.error();
      for (uint64_t i = 0; i < *count; ++i) {
        for (const auto& sub : schema_[f.record].fields) {
          if (auto st = skip(sub, depth + 1); !st.ok()) return st;
        }
      }
    }
    return base::OkStatus();
  }

  reader r_;
  std::vector<recordDesc> schema_;
};

}  // namespace

// Writes the magic, the layout number, the schema and then the values. The result is uncompressed;
// saveFHIndex compresses it.
base::Bytes encodeFHIndex(const fhIndex& idx) {
  writer w;
  w.raw(kFHMagic);
  w.uvarint(kFHLayout);
  const auto& schema = currentSchema();
  w.uvarint(schema.size());
  for (const auto& rec : schema) {
    w.text(rec.name);
    w.uvarint(rec.fields.size());
    for (const auto& f : rec.fields) {
      w.text(f.name);
      w.byte(f.type);
      if (f.type == tRecordMap) w.uvarint(f.record);
    }
  }
  // From here on the values follow the fhIndex fields of currentSchema: V, Sid, St, Files.
  // Changing one order without the other would make the decoder read the wrong bytes for a field.
  w.svarint(idx.V);
  w.svarint(idx.Sid);
  w.uvarint(idx.St.size());
  for (int64_t t : idx.St) w.svarint(t);
  writeRecordMap(w, idx.Files);
  return w.take();
}

base::Result<fhIndex> decodeFHIndex(base::ByteView data) { return decoder(data).run(); }

// Tells a Zstandard frame from uncompressed data by its first four bytes. Shorter input counts as
// uncompressed.
bool hasZstdMagic(base::ByteView data) {
  static constexpr uint8_t kMagic[] = {0x28, 0xb5, 0x2f, 0xfd};
  return data.size() >= 4 && std::equal(kMagic, kMagic + 4, data.begin());
}

// Reads the older JSON form, compressed or not. There are three outcomes: an error for data that
// does not parse, an empty optional for a version other than 1, and the index. Positions and times
// are not checked here; loadFHIndex does that.
base::Result<std::optional<fhIndex>> migrateLegacyFHIndex(base::ByteView data) {
  base::Bytes plain;
  if (hasZstdMagic(data)) {
    auto dec = ombrel::compress::SharedBlobZstd()->Decompress(data);
    if (!dec.ok()) return dec.error();
    plain = std::move(*dec);
    // data now views plain, which is declared outside the block so that it lives until parsing is
    // done.
    data = plain;
  }
  auto doc = base::JsonParse(base::AsString(data));
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Error("json: cannot unmarshal non-object into Go value of type fhIndex");
  fhIndex idx;
  // Cleared first, so that a version of 1 can only come from the document.
  idx.V = 0;
  if (auto st = base::JsonGet(*doc, "v", &idx.V); !st.ok()) return st.error();
  if (auto st = base::JsonGet(*doc, "sid", &idx.Sid); !st.ok()) return st.error();
  if (auto st = base::JsonGet(*doc, "st", &idx.St); !st.ok()) return st.error();
  if (const base::Json* files = base::JsonFind(*doc, "f"); files && !files->is_null()) {
    if (!files->is_object()) return base::Error("json: cannot unmarshal non-object into Go struct field .f");
    idx.Files.reserve(files->size());
    for (const auto& [path, list] : files->items()) {
      auto& versions = idx.Files[path];
      // A null list keeps the path with no versions, and a null item below becomes a default
      // entry; neither is treated as an error.
      if (list.is_null()) continue;
      if (!list.is_array()) return base::Error("json: cannot unmarshal non-array into Go struct field .f");
      versions.reserve(list.size());
      for (const auto& item : list) {
        fhVersionEntry v;
        if (!item.is_null()) {
          if (!item.is_object())
            return base::Error("json: cannot unmarshal non-object into Go value of type fhVersionEntry");
          if (auto st = base::JsonGet(item, "i", &v.I); !st.ok()) return st.error();
          if (auto st = base::JsonGet(item, "h", &v.H); !st.ok()) return st.error();
          if (auto st = base::JsonGet(item, "s", &v.S); !st.ok()) return st.error();
        }
        versions.push_back(std::move(v));
      }
    }
  }
  if (idx.V != 1) return std::optional<fhIndex>();
  return std::optional<fhIndex>(std::move(idx));
}

}  // namespace tarnel::services

// --- building, folding, pruning and storing ------------------------------

namespace tarnel::services {

namespace {

// Snapshot times are in microseconds while manifests are matched by whole seconds, so times are
// divided by this before comparing.
constexpr int64_t kFHMicrosPerSecond = 1000000;
// The largest stored index file read.
constexpr int64_t kMaxFHIndexFileSize = int64_t{512} << 20;

// The stored form is one Zstandard frame: the service's codec when it is
// Zstandard, else the shared one.
std::shared_ptr<ombrel::compress::Compressor> fhCodec(const std::shared_ptr<ombrel::compress::Compressor>& comp) {
  // Another codec's output would not start with the Zstandard magic, and loadFHIndex would take it
  // for an uncompressed index.
  if (comp && comp->Type() == ombrel::compress::kTypeZstd) return comp;
  return ombrel::compress::SharedBlobZstd();
}
constexpr size_t kFHParallelLoads = 8;
// Manifests loaded ahead of the fold: the parsed manifests held at once.
constexpr size_t kFHLoadWindow = kFHParallelLoads;
// Tasks that fold the loaded manifests, each over its share of the paths.
constexpr size_t kFHFoldShards = 4;

// The files of one folder while an index is folded: names in the order
// first seen, so a manifest listing the folder in the same order finds
// each file by its place; by name otherwise.
struct dirFiles {
  std::vector<std::pair<std::string, std::vector<fhVersionEntry>>> files;
  std::unordered_map<std::string, size_t> byName;  // first place of each name, once needed
  size_t indexed = 0;                              // entries of files in byName
};
using dirTable = std::unordered_map<std::string, dirFiles>;

// Appends each file's version unless the path's last version has its hash
// (or this snapshot already gave one: a name listed twice counts once, the
// first, as in the manifest's file map).
void foldDir(dirFiles& df, const ombrel::simple::Dir& d, int64_t pos) {
  for (size_t j = 0; j < d.Files.size(); ++j) {
    const auto& f = d.Files[j];
    size_t at = 0;
    // When the folder is listed in the same order as before, a single string comparison finds the
    // file and no hash lookup is needed.
    if (j < df.files.size() && df.files[j].first == f.Name) {
      at = j;
    } else if (df.byName.empty() && df.indexed == 0 && j == df.files.size()) {
      // Every earlier name of this listing sat at its own place, so this name is new unless the
      // manifest lists it twice. A second copy gets its own entry here, which is dropped when the
      // final map keeps the first one.
      df.files.emplace_back(f.Name, std::vector<fhVersionEntry>{});
      at = j;
    } else {
      // The order has differed, so names are looked up from now on. The map first catches up with
      // the files added without it; try_emplace keeps the first place of a repeated name.
      for (; df.indexed < df.files.size(); ++df.indexed) df.byName.try_emplace(df.files[df.indexed].first, df.indexed);
      // files.size() is the place a new name will take, since it is appended right below.
      auto [it, fresh] = df.byName.try_emplace(f.Name, df.files.size());
      if (fresh) {
        df.files.emplace_back(f.Name, std::vector<fhVersionEntry>{});
        ++df.indexed;
      }
      at = it->second;
    }
    auto& versions = df.files[at].second;
    if (!versions.empty() && (versions.back().I == pos || versions.back().H == f.ContentHash)) continue;
    versions.push_back(fhVersionEntry{pos, f.ContentHash, f.Size});
  }
}

// Loads manifests 0..n-1 on at most kFHParallelLoads tasks and folds each
// into idx at position pos(i) (none when below 0), in item order per path.
// Folders are split into shards by name, each folded by a task of its own,
// so the fold keeps up with the loads; paths are joined into file-map keys
// ("dir/name", or the bare name at the root) once, at the end. At most a
// window of parsed manifests is held at a time.
void loadAndFold(fhIndex& idx, size_t n, const std::function<ManifestPtr(size_t)>& load,
                 const std::function<int64_t(size_t)>& pos) {
  if (n == 0) return;
  if (n == 1) {
    // One manifest (an update after a backup): folded by full path, which
    // spares regrouping the whole index by folder.
    ManifestPtr m;
    (void)base::CatchPanic([&] { m = load(0); });
    const int64_t p = pos(0);
    if (!m || p < 0) return;
    std::string key;
    for (const auto& [dir, d] : m->Dirs) {
      if (!d) continue;
      for (const auto& f : d->Files) {
        key.assign(dir);
        if (!dir.empty()) key.push_back('/');
        key.append(f.Name);
        auto& versions = idx.Files[key];
        if (!versions.empty() && (versions.back().I == p || versions.back().H == f.ContentHash)) continue;
        versions.push_back(fhVersionEntry{p, f.ContentHash, f.Size});
      }
    }
    return;
  }
  const size_t shardCount = kFHFoldShards;
  const std::hash<std::string> hasher;
  // A folder always maps to the same shard, so each table is touched by one task only and needs no
  // lock.
  auto shardOf = [&](const std::string& dir) { return shardCount == 1 ? 0 : hasher(dir) % shardCount; };
  std::vector<dirTable> shards(shardCount);
  // Keys a manifest never gives ("/x"): kept as they are.
  std::vector<std::pair<std::string, std::vector<fhVersionEntry>>> verbatim;
  const size_t known = idx.Files.size();
  for (auto& [key, versions] : idx.Files) {
    const size_t slash = key.rfind('/');
    // Splitting "/x" would give an empty folder and the name "x", which would be joined again as
    // "x" and change the key.
    if (slash == 0) {
      verbatim.emplace_back(key, std::move(versions));
      continue;
    }
    std::string dir = slash == std::string::npos ? std::string() : key.substr(0, slash);
    std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    auto& df = shards[shardOf(dir)][dir];
    // The versions already in the index go in first, so that foldDir compares the first new
    // manifest with them.
    df.files.emplace_back(std::move(name), std::move(versions));
  }
  idx.Files.clear();

  struct item {
    ManifestPtr manifest;
    // The pointers lead into the manifest, split by shard. They are valid only while the manifest
    // is alive, so it is not released until pending reaches 0.
    std::vector<std::vector<std::pair<const std::string*, const ombrel::simple::Dir*>>> parts;
    size_t pending = 0;  // shards still to fold it
    bool ready = false;
  };
  std::vector<item> items(n);
  std::vector<std::vector<std::pair<std::string, std::vector<fhVersionEntry>>>> joined(shardCount);
  std::mutex mu;
  std::condition_variable cv;
  // claimed is the next item to load and released the number fully folded. A loader may claim only
  // while claimed < released + kFHLoadWindow: with a window of 8 and 3 released, items up to index
  // 10 can be taken.
  size_t claimed = 0, released = 0;
  // Folded manifests are freed by the loaders, which take that up before
  // the next load and stay until the last one is freed: freeing a large
  // manifest takes a while, and it is spread over them as in plain loads.
  std::vector<ManifestPtr> folded;
  auto loader = [&](const base::Context&) {
    for (;;) {
      size_t i = 0;
      std::vector<ManifestPtr> toFree;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] {
          return !folded.empty() || released >= n || (claimed < n && claimed < released + kFHLoadWindow);
        });
        if (!folded.empty()) {
          toFree.swap(folded);
        } else if (claimed < n && claimed < released + kFHLoadWindow) {
          i = claimed++;
        } else {
          // Reached only when all items are released and nothing waits to be freed.
          return;
        }
      }
      if (!toFree.empty()) {
        // Done without holding the lock, so that the other loaders and the folders go on
        // meanwhile.
        toFree.clear();
        continue;
      }
      ManifestPtr m;
      std::vector<std::vector<std::pair<const std::string*, const ombrel::simple::Dir*>>> parts(shardCount);
      (void)base::CatchPanic([&] {
        m = load(i);
        if (!m) return;
        for (const auto& [dir, d] : m->Dirs) {
          if (d && !d->Files.empty()) parts[shardOf(dir)].emplace_back(&dir, &*d);
        }
      });
      {
        // The item is marked ready even when the load failed, with a null manifest. Each shard
        // waits for every item in turn and would otherwise wait forever.
        std::lock_guard lk(mu);
        items[i].manifest = std::move(m);
        items[i].parts = std::move(parts);
        items[i].pending = shardCount;
        items[i].ready = true;
      }
      cv.notify_all();
    }
  };
  // Each shard walks the items from 0 to n-1, in whatever order they were loaded. That keeps the
  // versions of a path in item order, which comparing with only the last version depends on.
  auto folder = [&](size_t sh) {
    for (size_t i = 0; i < n; ++i) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return items[i].ready; });
      }
      // A skipped item still goes through the countdown below, or the load window would never move
      // past it.
      const int64_t p = pos(i);  // below 0: not folded
      if (p >= 0) {
        // Read without the lock: ready was seen under it, and parts stays unchanged until the last
        // shard has counted down.
        for (const auto& [dir, d] : items[i].parts[sh]) foldDir(shards[sh][*dir], *d, p);
      }
      // The last shard to fold a manifest hands it to the loaders to free.
      bool last = false;
      {
        std::lock_guard lk(mu);
        if (--items[i].pending == 0) {
          if (items[i].manifest) folded.push_back(std::move(items[i].manifest));
          // The pointers go together with the manifest they lead into.
          items[i].parts.clear();
          // Counted for a null manifest too, since loaders leave only once released reaches n.
          ++released;
          last = true;
        }
      }
      if (last) cv.notify_all();
    }
    // The shard's paths as file-map keys ("dir/name", or the bare name at
    // the root), joined here beside the other shards; only the insertion
    // into the one map is left for the end.
    auto& out = joined[sh];
    size_t count = 0;
    for (const auto& [dir, df] : shards[sh]) count += df.files.size();
    out.reserve(count);
    for (auto& [dir, df] : shards[sh]) {
      for (auto& [name, versions] : df.files) {
        if (dir.empty()) {
          out.emplace_back(std::move(name), std::move(versions));
          continue;
        }
        std::string key;
        key.reserve(dir.size() + 1 + name.size());
        key.append(dir);
        key.push_back('/');
        key.append(name);
        out.emplace_back(std::move(key), std::move(versions));
      }
    }
    // Swapping with an empty table gives the shard's memory back now, before the final map is
    // filled.
    dirTable().swap(shards[sh]);
  };
  base::WaitGroup wg;
  for (size_t w = 0; w < std::min(n, kFHParallelLoads); ++w) wg.Go(base::Context::Background(), loader);
  for (size_t sh = 0; sh < shardCount; ++sh) {
    wg.Go(base::Context::Background(), [&folder, sh](const base::Context&) { folder(sh); });
  }
  // The tasks refer to locals of this function, so all must end before it goes on. After this,
  // joined can be read without the lock.
  wg.Wait();

  size_t total = verbatim.size();
  for (const auto& part : joined) total += part.size();
  // Room for all paths is made once, which avoids rehashing while they are inserted.
  idx.Files.reserve(std::max<size_t>({total, known, 300000}));
  for (auto& [key, versions] : verbatim) idx.Files.try_emplace(std::move(key), std::move(versions));
  for (auto& part : joined) {
    // Where a path occurs twice, try_emplace keeps the first, which is the rule foldDir relies on
    // for names listed twice.
    for (auto& [key, versions] : part) idx.Files.try_emplace(std::move(key), std::move(versions));
    // Frees each shard's list as soon as it is merged, so that not all of them stay beside the
    // growing map.
    decltype(joined)::value_type().swap(part);
  }
}

int64_t fhMsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Builds an index from the manifests on disk. They are matched to times by whole second: 5200000
// belongs to a manifest of second 5. All times go into St, and one whose manifest is absent or
// does not load just has no versions starting there. Only a failed directory listing is an error.
base::Result<std::shared_ptr<fhIndex>> manifestFallbackService::buildFHIndex(const base::Context&, int64_t source_id,
                                                                             const std::string& repo_path,
                                                                             const std::vector<int64_t>& times) {
  const auto start = std::chrono::steady_clock::now();
  // The build runs to its end whatever the caller's context says.
  const auto bg = base::Context::Background();
  const std::string dir = ombrel::simple::MetaDir(repo_path) + "/manifests/" + cloudIDOf(bg, source_id);
  auto listed = listManifestSeconds(dir + "/");
  if (!listed.ok()) return base::Errorf("read manifests dir: %w", listed.error());
  std::unordered_map<int64_t, int64_t> bySecond;  // second -> position; the later time of a second wins
  for (size_t i = 0; i < times.size(); ++i) bySecond[times[i] / kFHMicrosPerSecond] = static_cast<int64_t>(i);
  struct kept {
    int64_t pos;
    std::string file;
  };
  std::vector<kept> manifests;
  for (const auto& [sec, name] : *listed) {
    // Manifests whose second is not among the requested times are left out.
    if (auto it = bySecond.find(sec); it != bySecond.end()) manifests.push_back({it->second, dir + "/" + name});
  }
  auto idx = std::make_shared<fhIndex>();
  idx->Sid = source_id;
  idx->St = times;
  idx->Files.reserve(300000);
  // Items are folded in the order listed, so positions rise along each path only if the listing
  // and times are both ascending.
  loadAndFold(
      *idx, manifests.size(),
      [&](size_t i) -> ManifestPtr {
        auto m = ombrel::simple::LoadManifest(manifests[i].file);
        return m.ok() ? ManifestPtr(std::move(*m)) : nullptr;
      },
      [&](size_t i) { return manifests[i].pos; });
  base::Log().Info("file history index built", {{"source_id", source_id},
                                                {"snapshot_count", static_cast<int64_t>(times.size())},
                                                {"manifest_count", static_cast<int64_t>(manifests.size())},
                                                {"file_count", static_cast<int64_t>(idx->Files.size())},
                                                {"elapsed_ms", fhMsSince(start)}});
  return idx;
}

// Extends an index by new snapshots without reading the old manifests again. The times it already
// holds must be a prefix of all_times: {10, 20} can grow to {10, 20, 30}, but {20, 30} fails at
// index 0. On that error idx is left unchanged.
base::Status manifestFallbackService::updateFHIndex(const base::Context& ctx, int64_t source_id,
                                                    const std::string& repo_path, fhIndex& idx,
                                                    const std::vector<int64_t>& new_times,
                                                    const std::vector<int64_t>& all_times) {
  for (size_t i = 0; i < idx.St.size(); ++i) {
    // A list shorter than the index shows up as 0 here and so counts as a mismatch.
    const int64_t current = i < all_times.size() ? all_times[i] : 0;
    if (idx.St[i] != current) {
      return base::Errorf("snapshot order mismatch at index %d: cached=%d current=%d", i, idx.St[i], current);
    }
  }
  std::unordered_map<int64_t, int64_t> position;
  for (size_t i = 0; i < all_times.size(); ++i) position[all_times[i]] = static_cast<int64_t>(i);
  // Stored positions stay valid because the old times are a prefix of the new ones. New positions
  // count in all_times.
  idx.St = all_times;
  // New times should be ascending and later than those already folded, since only a path's last
  // version is compared.
  loadAndFold(
      idx, new_times.size(),
      [&](size_t i) -> ManifestPtr {
        auto got = loadManifestForSnapshot(ctx, source_id, new_times[i], repo_path);
        if (!got.ok() || !got->manifest) return nullptr;
        // The load chain may stand an older manifest in for a missing one:
        // its files are not this snapshot's, so the snapshot stays without
        // versions.
        auto ts = base::ParseRFC3339(got->manifest->Timestamp);
        if (!ts.ok() || ts->Unix() != new_times[i] / kFHMicrosPerSecond) return nullptr;
        return got->manifest;
      },
      [&](size_t i) {
        auto it = position.find(new_times[i]);
        // A new time that is not in all_times has no position; -1 makes the fold pass over it.
        return it == position.end() ? int64_t{-1} : it->second;
      });
  return base::OkStatus();
}

// Removes snapshots that are not in kept and renumbers the rest. Take St = {10, 20, 30} with A
// from 0 and B from 1. Keeping {20, 30} drops A and moves B to 0. Keeping {10, 30} leaves A at 0,
// and B starts at 1, which is now time 30.
void manifestFallbackService::pruneFHIndex(fhIndex& idx, const std::vector<int64_t>& kept) {
  if (kept.empty()) {
    idx.St.clear();
    idx.Files.clear();
    return;
  }
  std::unordered_set<int64_t> keep(kept.begin(), kept.end());
  // Old position -> new position, or -1 for a snapshot that goes.
  std::vector<int64_t> remap(idx.St.size(), -1);
  std::vector<int64_t> st;
  for (size_t i = 0; i < idx.St.size(); ++i) {
    // Times in kept that the index does not hold have no effect.
    if (!keep.count(idx.St[i])) continue;
    remap[i] = static_cast<int64_t>(st.size());
    st.push_back(idx.St[i]);
  }
  // The first kept position at or after each old position.
  const int64_t oldCount = static_cast<int64_t>(idx.St.size());
  // The extra last slot stays -1 and answers for spans that run to the end of the list.
  std::vector<int64_t> nextKept(idx.St.size() + 1, -1);
  // Filled from the back, so each removed position takes over the answer of the one after it.
  // Keeping positions 0 and 2 of three gives {0, 1, 1, -1}.
  for (int64_t i = oldCount - 1; i >= 0; --i) nextKept[i] = remap[i] >= 0 ? remap[i] : nextKept[i + 1];
  for (auto it = idx.Files.begin(); it != idx.Files.end();) {
    auto& versions = it->second;
    std::vector<fhVersionEntry> out;
    for (size_t k = 0; k < versions.size(); ++k) {
      const int64_t from = versions[k].I;
      const int64_t until = k + 1 < versions.size() ? versions[k + 1].I : oldCount;  // span ends before this
      if (from < 0 || from >= oldCount) continue;
      // A content still held by a kept snapshot of its span stays, first
      // seen in the first of them.
      const int64_t moved = nextKept[from];
      const int64_t after = nextKept[std::clamp<int64_t>(until, 0, oldCount)];
      // moved < 0 means that no kept snapshot follows at all. moved >= after means that the first
      // kept one already belongs to the next version, so this span holds none.
      if (moved < 0 || (after >= 0 && moved >= after)) continue;
      // When the content between two equal ones goes, they become neighbours: A, B, A without B is
      // a single A from its first position.
      if (!out.empty() && out.back().H == versions[k].H) continue;
      out.push_back(fhVersionEntry{moved, versions[k].H, versions[k].S});
    }
    // A path that no kept snapshot holds is removed. erase returns the next element, so the
    // iterator advances in just one of the two branches.
    if (out.empty()) {
      it = idx.Files.erase(it);
    } else {
      versions = std::move(out);
      ++it;
    }
  }
  idx.St = std::move(st);
}

// An empty path means that no data directory is set; loadFHIndex then finds nothing and
// saveFHIndex does nothing.
std::string manifestFallbackService::fhIndexPath(int64_t source_id) const {
  if (dataDir.empty()) return "";
  return dataDir + "/file-history/" + std::to_string(source_id) + ".fhb.zst";
}

// Where the older JSON form lies. It is read only when the current file does not exist, and is
// never written.
std::string manifestFallbackService::fhIndexLegacyPath(int64_t source_id) const {
  if (dataDir.empty()) return "";
  return dataDir + "/file-history/" + std::to_string(source_id) + ".json.zst";
}

// Returns the index, a null pointer when there is none to use, or an error when the current file
// cannot be read or decoded. Trouble with the older JSON file gives null rather than an error.
base::Result<std::shared_ptr<fhIndex>> manifestFallbackService::loadFHIndex(int64_t source_id) {
  const std::string path = fhIndexPath(source_id);
  if (path.empty()) return std::shared_ptr<fhIndex>();
  auto data = ombrel::fsutil::ReadFile(path, kMaxFHIndexFileSize);
  if (!data.ok() && ombrel::fsutil::IsNotExist(data.error())) {
    const std::string legacy = fhIndexLegacyPath(source_id);
    auto old = ombrel::fsutil::ReadFile(legacy, kMaxFHIndexFileSize);
    if (!old.ok()) return std::shared_ptr<fhIndex>();
    auto migrated = migrateLegacyFHIndex(*old);
    if (!migrated.ok() || !*migrated || !(*migrated)->wellFormed()) return std::shared_ptr<fhIndex>();
    auto idx = std::make_shared<fhIndex>(std::move(**migrated));
    // The older file goes only after the new one is written. If saving fails, the index is still
    // returned and the next load migrates again.
    if (auto st = saveFHIndex(source_id, *idx); st.ok()) {
      std::error_code ec;
      // A failed removal is ignored: the new file is looked for first, so the leftover is no
      // longer read while that exists.
      std::filesystem::remove(legacy, ec);
    }
    return idx;
  }
  if (!data.ok()) return base::Errorf("read file history index: %w", data.error());
  base::ByteView view = *data;
  base::Bytes plain;
  // saveFHIndex may have written the encoding uncompressed, so the first bytes decide, not the
  // file name.
  if (hasZstdMagic(view)) {
    auto dec = fhCodec(compressor)->Decompress(view);
    if (!dec.ok()) return base::Errorf("decompress file history index: %w", dec.error());
    plain = std::move(*dec);
    view = plain;
  }
  auto idx = decodeFHIndex(view);
  if (!idx.ok()) return base::Errorf("decode file history index: %w", idx.error());
  // A different version is answered like a missing index, not as damage.
  if (idx->V != 1) return std::shared_ptr<fhIndex>();
  if (!idx->wellFormed()) {
    return base::Errorf("decode file history index: %w",
                        base::Error("positions outside the snapshot list or times out of order"));
  }
  return std::make_shared<fhIndex>(std::move(*idx));
}

// Writes the index in the form that loadFHIndex reads. Without a data directory it succeeds and
// stores nothing.
base::Status manifestFallbackService::saveFHIndex(int64_t source_id, const fhIndex& idx) {
  const std::string path = fhIndexPath(source_id);
  if (path.empty()) return base::OkStatus();
  if (auto st = ombrel::fsutil::MkdirAll(dataDir + "/file-history", 0755); !st.ok()) {
    return base::Errorf("create file history dir: %w", st.error());
  }
  base::Bytes encoded = encodeFHIndex(idx);
  auto packed = fhCodec(compressor)->Compress(encoded);
  // If compression fails, the plain encoding is stored instead. It begins with kFHMagic, so
  // loadFHIndex can tell the two apart.
  base::ByteView out = packed.ok() ? base::ByteView(*packed) : base::ByteView(encoded);
  if (auto st = ombrel::fsutil::WriteFileAtomic(path, out); !st.ok()) {
    return base::Errorf("write file history index: %w", st.error());
  }
  return base::OkStatus();
}

}  // namespace tarnel::services
