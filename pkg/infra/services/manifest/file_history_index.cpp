// The file-history index record and its query.
#include "pkg/infra/services/manifest/file_history_index.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/base/time.h"
#include "pkg/infra/services/manifest/manifest_reader.h"

namespace tarnel::services {

void fhIndex::fold(const std::string& path, int64_t pos, const std::string& hash, int64_t size) {
  auto& versions = Files[path];
  if (!versions.empty() && versions.back().H == hash) return;
  versions.push_back(fhVersionEntry{pos, hash, size});
}

std::vector<snapshot::FileHistoryEntry> fhIndex::query(std::string_view path) const {
  auto it = Files.find(std::string(path));
  if (it == Files.end()) return {};
  return historyOf(St, it->second);
}

std::vector<snapshot::FileHistoryEntry> historyOf(const std::vector<int64_t>& St,
                                                  const std::vector<fhVersionEntry>& versions) {
  if (versions.empty() || St.empty()) return {};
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

// --- the stored form -------------------------------------------------------

namespace tarnel::services {

namespace {

constexpr std::string_view kFHMagic = "TFHI";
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
constexpr size_t kMaxNesting = 4;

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

const std::vector<recordDesc>& currentSchema() {
  static const std::vector<recordDesc> schema = {
      {"fhIndex", {{"V", tInt, 0}, {"Sid", tInt, 0}, {"St", tIntList, 0}, {"Files", tRecordMap, 1}}},
      {"fhVersionEntry", {{"I", tInt, 0}, {"H", tHash, 0}, {"S", tInt, 0}}},
  };
  return schema;
}

class writer {
 public:
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void byte(uint8_t b) { out_.push_back(b); }
  void uvarint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
  }
  void svarint(int64_t v) { uvarint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void text(std::string_view s) {
    uvarint(s.size());
    raw(s);
  }
  void hash(std::string_view h) {
    if (packable(h)) {
      uvarint((h.size() / 2) << 1 | 1);
      for (size_t i = 0; i < h.size(); i += 2) byte(static_cast<uint8_t>(nibble(h[i]) << 4 | nibble(h[i + 1])));
      return;
    }
    uvarint(h.size() << 1);
    raw(h);
  }
  base::Bytes take() { return std::move(out_); }
  size_t size() const { return out_.size(); }

 private:
  static bool packable(std::string_view h) {
    if (h.empty() || h.size() % 2 != 0) return false;
    for (char c : h) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
  static uint8_t nibble(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }
  base::Bytes out_;
};

class reader {
 public:
  explicit reader(base::ByteView data) : d_(data) {}
  size_t left() const { return d_.size() - pos_; }
  base::Result<uint64_t> uvarint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= d_.size()) return base::Error("unexpected end of data");
      const uint8_t b = d_[pos_++];
      if (shift == 63 && b > 1) return base::Error("varint overflows 64 bits");
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return base::Error("varint overflows 64 bits");
  }
  base::Result<int64_t> svarint() {
    auto u = uvarint();
    if (!u.ok()) return u.error();
    return static_cast<int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
  }
  // A count of items that each take at least one byte.
  base::Result<uint64_t> count() {
    auto n = uvarint();
    if (!n.ok()) return n.error();
    if (*n > left()) return base::Errorf("count %d exceeds the %d bytes left", *n, left());
    return n;
  }
  void seek(size_t pos) { pos_ = std::min(pos, d_.size()); }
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

// The map's records in key order, front-coded; on_record(k, offset, key)
// is told where each one starts in w.
void writeRecordMap(writer& w, const std::unordered_map<std::string, std::vector<fhVersionEntry>>& files,
                    const std::function<void(size_t, size_t, const std::string&)>& on_record = nullptr) {
  std::vector<const std::pair<const std::string, std::vector<fhVersionEntry>>*> sorted;
  sorted.reserve(files.size());
  for (const auto& kv : files) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  w.uvarint(sorted.size());
  std::string_view prev;
  for (size_t k = 0; k < sorted.size(); ++k) {
    const auto* kv = sorted[k];
    const std::string& key = kv->first;
    if (on_record) on_record(k, w.size(), key);
    size_t shared = 0;
    while (shared < prev.size() && shared < key.size() && prev[shared] == key[shared]) ++shared;
    w.uvarint(shared);
    w.text(std::string_view(key).substr(shared));
    prev = key;
    w.uvarint(kv->second.size());
    for (const auto& v : kv->second) {
      w.svarint(v.I);
      w.hash(v.H);
      w.svarint(v.S);
    }
  }
}

class decoder {
 public:
  explicit decoder(base::ByteView data) : r_(data) {}

  base::Result<fhIndex> run() {
    auto magic = r_.bytes(kFHMagic.size());
    if (!magic.ok() || *magic != kFHMagic) return base::Error("not a file history index");
    auto layout = r_.uvarint();
    if (!layout.ok()) return layout.error();
    if (*layout != kFHLayout) return base::Errorf("unknown layout %d", *layout);
    if (auto st = readSchema(); !st.ok()) return st.error();
    fhIndex idx;
    if (auto st = readIndex(idx); !st.ok()) return st.error();
    if (r_.left() != 0) return base::Errorf("%d bytes after the record", r_.left());
    return idx;
  }

 private:
  base::Status readSchema() {
    auto n = r_.count();
    if (!n.ok()) return n.error();
    if (*n == 0) return base::Error("no record types");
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
        if (f.type < tInt || f.type > tRecordMap) return base::Errorf("field %s has unknown type %d", f.name, f.type);
        if (f.type == tRecordMap) {
          auto rec_no = r_.uvarint();
          if (!rec_no.ok()) return rec_no.error();
          if (*rec_no >= *n) return base::Errorf("field %s names record %d of %d", f.name, *rec_no, *n);
          f.record = *rec_no;
        }
      }
    }
    if (schema_[0].name != "fhIndex") return base::Errorf("first record is %s, want fhIndex", schema_[0].name);
    return base::OkStatus();
  }

  static base::Status wrongType(const fieldDesc& f) { return base::Errorf("field %s has type %d", f.name, f.type); }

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
        if (f.type != tRecordMap || schema_[f.record].name != "fhVersionEntry") return wrongType(f);
        st = readFiles(schema_[f.record], idx);
      } else {
        st = skip(f, 0);
      }
      if (!st.ok()) return st;
    }
    return base::OkStatus();
  }

  base::Status readFiles(const recordDesc& rec, fhIndex& idx) {
    auto n = r_.count();
    if (!n.ok()) return n.error();
    idx.Files.reserve(*n);
    std::string key;
    for (uint64_t k = 0; k < *n; ++k) {
      auto shared = r_.uvarint();
      if (!shared.ok()) return shared.error();
      if (*shared > key.size()) return base::Errorf("key %d shares %d bytes of a %d-byte key", k, *shared, key.size());
      auto suffix = r_.text();
      if (!suffix.ok()) return suffix.error();
      key.resize(*shared);
      key.append(*suffix);
      auto [it, fresh] = idx.Files.try_emplace(key);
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

  base::Status readVersion(const recordDesc& rec, fhVersionEntry& v) {
    for (const auto& f : rec.fields) {
      if (f.name == "I" || f.name == "S") {
        if (f.type != tInt) return wrongType(f);
        auto x = r_.svarint();
        if (!x.ok()) return x.error();
        (f.name == "I" ? v.I : v.S) = *x;
      } else if (f.name == "H") {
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
    if (depth >= kMaxNesting) return base::Error("records nested too deeply");
    auto n = r_.count();
    if (!n.ok()) return n.error();
    for (uint64_t k = 0; k < *n; ++k) {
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

namespace {

// The stored form up to the path records: magic, layout, schema, V, Sid, St.
void writeHeader(writer& w, int64_t v, int64_t sid, const std::vector<int64_t>& st) {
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
  w.svarint(v);
  w.svarint(sid);
  w.uvarint(st.size());
  for (int64_t t : st) w.svarint(t);
}

}  // namespace

base::Bytes encodeFHIndex(const fhIndex& idx) {
  writer w;
  writeHeader(w, idx.V, idx.Sid, idx.St);
  writeRecordMap(w, idx.Files);
  return w.take();
}

base::Result<fhIndex> decodeFHIndex(base::ByteView data) { return decoder(data).run(); }

std::shared_ptr<const fhPackedIndex> fhPackedIndex::Pack(const fhIndex& idx) {
  auto p = std::make_shared<fhPackedIndex>();
  p->V = idx.V;
  p->Sid = idx.Sid;
  p->St = idx.St;
  p->count_ = idx.Files.size();
  p->samples_.reserve((p->count_ + kSampleEvery - 1) / kSampleEvery);
  writer w;
  writeRecordMap(w, idx.Files, [&](size_t k, size_t at, const std::string& key) {
    if (k % kSampleEvery == 0) p->samples_.push_back(sample{at, key});
  });
  p->data_ = w.take();
  p->data_.shrink_to_fit();
  return p;
}

std::vector<snapshot::FileHistoryEntry> fhPackedIndex::query(std::string_view path) const {
  // The last sampled path at or before this one starts the walk.
  auto it = std::upper_bound(samples_.begin(), samples_.end(), path,
                             [](std::string_view p, const sample& s) { return p < s.key; });
  if (it == samples_.begin()) return {};
  --it;
  const size_t first = static_cast<size_t>(it - samples_.begin()) * kSampleEvery;
  const size_t last = std::min(count_, first + kSampleEvery);
  reader r(data_);
  r.seek(it->at);
  std::string key;
  std::vector<fhVersionEntry> versions;
  // The records were written by Pack: a read that fails means no history.
  for (size_t k = first; k < last; ++k) {
    auto shared = r.uvarint();
    auto suffix = shared.ok() ? r.text() : base::Result<std::string_view>(shared.error());
    if (!suffix.ok()) return {};
    if (k == first) {
      key = it->key;
    } else {
      key.resize(std::min<size_t>(*shared, key.size()));
      key.append(*suffix);
    }
    if (key > path) return {};
    const bool match = key == path;
    auto n = r.uvarint();
    if (!n.ok()) return {};
    for (uint64_t v = 0; v < *n; ++v) {
      auto i = r.svarint();
      auto h = i.ok() ? r.hash() : base::Result<std::string>(i.error());
      auto sz = h.ok() ? r.svarint() : base::Result<int64_t>(h.error());
      if (!sz.ok()) return {};
      if (match) versions.push_back(fhVersionEntry{*i, std::move(*h), *sz});
    }
    if (match) return historyOf(St, versions);
  }
  return {};
}

base::Bytes fhPackedIndex::Encode() const {
  writer w;
  writeHeader(w, V, Sid, St);
  base::Bytes out = w.take();
  out.insert(out.end(), data_.begin(), data_.end());
  return out;
}

int64_t fhPackedIndex::Bytes() const {
  int64_t n = static_cast<int64_t>(sizeof(*this) + data_.capacity() + St.capacity() * sizeof(int64_t) +
                                   samples_.capacity() * sizeof(sample));
  for (const auto& s : samples_) n += static_cast<int64_t>(s.key.capacity() > 15 ? s.key.capacity() + 1 : 0);
  return n;
}

base::Result<std::optional<fhIndex>> migrateLegacyFHIndex(base::ByteView data) {
  base::Bytes plain;
  if (ombrel::compress::IsZstdFrame(data)) {
    auto dec = ombrel::compress::SharedBlobZstd()->Decompress(data);
    if (!dec.ok()) return dec.error();
    plain = std::move(*dec);
    data = plain;
  }
  auto doc = base::JsonParse(base::AsString(data));
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Error("json: cannot unmarshal non-object into Go value of type fhIndex");
  fhIndex idx;
  idx.V = 0;
  if (auto st = base::JsonGet(*doc, "v", &idx.V); !st.ok()) return st.error();
  if (auto st = base::JsonGet(*doc, "sid", &idx.Sid); !st.ok()) return st.error();
  if (auto st = base::JsonGet(*doc, "st", &idx.St); !st.ok()) return st.error();
  if (const base::Json* files = base::JsonFind(*doc, "f"); files && !files->is_null()) {
    if (!files->is_object()) return base::Error("json: cannot unmarshal non-object into Go struct field .f");
    idx.Files.reserve(files->size());
    for (const auto& [path, list] : files->items()) {
      auto& versions = idx.Files[path];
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

constexpr int64_t kFHMicrosPerSecond = 1000000;
// The largest stored index file read.
constexpr int64_t kMaxFHIndexFileSize = int64_t{512} << 20;

// The stored form is one Zstandard frame: the service's codec when it is
// Zstandard, else the shared one.
std::shared_ptr<ombrel::compress::Compressor> fhCodec(const std::shared_ptr<ombrel::compress::Compressor>& comp) {
  if (comp && comp->Type() == ombrel::compress::kTypeZstd) return comp;
  return ombrel::compress::SharedBlobZstd();
}
constexpr size_t kFHParallelLoads = 8;
// Manifests claimed for loading beyond the last one folded in: loads run
// ahead of the fold by up to this many, so one slow load holds up neither
// the other loads nor the fold of what came before it. Each is held as its
// compact copy (a small share of the parsed manifest) until it is folded.
constexpr size_t kFHLoadAhead = 16;

// The files of one loaded manifest, copied out of the parsed manifest on the
// task that loaded it, so that task frees the manifest at once: per folder
// (in the manifest's order, ascending by key) its key and files, per file
// its name, content hash and size; the texts in one buffer.
struct fhCompact {
  struct dirRec {
    size_t key = 0, keyLen = 0;   // in text
    size_t first = 0, count = 0;  // in files
  };
  struct fileRec {
    size_t at = 0;  // the name, then the hash, in text
    uint32_t nameLen = 0, hashLen = 0;
    int64_t size = 0;
    bool packed = false;  // the hash is held as its 32 bytes, not as text
  };
  std::string text;
  std::vector<dirRec> dirs;
  std::vector<fileRec> files;
  // What the fold has to look at: every file, or only the listed ones
  // (folder, file) whose content the previous manifest does not give alike.
  bool all = false;
  std::vector<std::pair<size_t, size_t>> changed;

  std::string_view key(const dirRec& d) const { return std::string_view(text).substr(d.key, d.keyLen); }
  std::string_view name(const fileRec& f) const { return std::string_view(text).substr(f.at, f.nameLen); }
  std::string_view hashBytes(const fileRec& f) const {
    return std::string_view(text).substr(f.at + f.nameLen, f.hashLen);
  }
  // Whether a and b (of o) record the same content hash text.
  bool sameHash(const fileRec& a, const fhCompact& o, const fileRec& b) const {
    return a.packed == b.packed && hashBytes(a) == o.hashBytes(b);
  }
  // The content hash text of f.
  std::string hashText(const fileRec& f) const {
    const std::string_view h = hashBytes(f);
    return f.packed ? base::HexEncode(base::ByteView(reinterpret_cast<const uint8_t*>(h.data()), h.size()))
                    : std::string(h);
  }
};

std::unique_ptr<fhCompact> compactOf(const ombrel::simple::CompactManifest& m) {
  auto c = std::make_unique<fhCompact>();
  size_t textSize = 0, dirCount = 0;
  for (size_t d = 0; d < m.DirCount(); ++d) {
    const auto [first, end] = m.DirFiles(d);
    if (!m.DirPresent(d) || first == end) continue;
    ++dirCount;
    textSize += m.DirKey(d).size();
    for (size_t i = first; i < end; ++i) textSize += m.FileName(i).size() + 32;
  }
  c->text.reserve(textSize);
  c->dirs.reserve(dirCount);
  c->files.reserve(m.FileCount());
  for (size_t d = 0; d < m.DirCount(); ++d) {
    const auto [first, end] = m.DirFiles(d);
    if (!m.DirPresent(d) || first == end) continue;
    const std::string_view key = m.DirKey(d);
    c->dirs.push_back(fhCompact::dirRec{c->text.size(), key.size(), c->files.size(), end - first});
    c->text.append(key);
    for (size_t i = first; i < end; ++i) {
      const std::string_view name = m.FileName(i);
      // The hash stays in its packed form where it has one: no text is
      // made for a file whose content the fold finds unchanged.
      const std::string_view packed = m.PackedContentHash(i);
      std::string text;
      if (packed.empty()) text = m.ContentHash(i);
      const std::string_view hash = packed.empty() ? std::string_view(text) : packed;
      c->files.push_back(fhCompact::fileRec{c->text.size(), static_cast<uint32_t>(name.size()),
                                            static_cast<uint32_t>(hash.size()), m.FileSize(i), !packed.empty()});
      c->text.append(name);
      c->text.append(hash);
    }
  }
  c->text.shrink_to_fit();
  return c;
}

// Lists in cur the files not given with the same content hash by prev, the
// manifest folded just before it. Folding prev left each of its paths with
// that path's hash in prev as the last version (a loaded manifest names a
// file of a folder once: loading checks its structure), so a file listed
// alike in both adds nothing. Files are matched by their place in the
// folder while the two folders agree, and by name from the first place
// where they differ.
void markChanged(const fhCompact& prev, fhCompact& cur) {
  std::vector<std::pair<size_t, size_t>> out;
  std::unordered_map<std::string_view, size_t> byName;
  size_t pd = 0;
  for (size_t d = 0; d < cur.dirs.size(); ++d) {
    const auto& cd = cur.dirs[d];
    const std::string_view key = cur.key(cd);
    while (pd < prev.dirs.size() && prev.key(prev.dirs[pd]) < key) ++pd;
    if (pd == prev.dirs.size() || prev.key(prev.dirs[pd]) != key) {
      for (size_t j = 0; j < cd.count; ++j) out.emplace_back(d, cd.first + j);
      continue;
    }
    const auto& od = prev.dirs[pd];
    byName.clear();
    bool byPlace = true;
    for (size_t j = 0; j < cd.count; ++j) {
      const auto& f = cur.files[cd.first + j];
      const std::string_view name = cur.name(f);
      const fhCompact::fileRec* same = nullptr;
      if (byPlace && j < od.count && prev.name(prev.files[od.first + j]) == name) {
        same = &prev.files[od.first + j];
      } else {
        if (byPlace) {
          byPlace = false;
          byName.reserve(od.count);
          for (size_t k = 0; k < od.count; ++k) byName.try_emplace(prev.name(prev.files[od.first + k]), k);
        }
        if (auto it = byName.find(name); it != byName.end()) same = &prev.files[od.first + it->second];
      }
      if (!same || !cur.sameHash(f, prev, *same)) out.emplace_back(d, cd.first + j);
    }
  }
  cur.changed = std::move(out);
}

// Folds the files the compact copy marks at position pos: a version is
// appended unless the path's last one has the file's hash or this position.
void foldCompact(fhIndex& idx, const fhCompact& c, int64_t pos) {
  std::string key;
  auto one = [&](size_t d, size_t j) {
    const std::string_view dir = c.key(c.dirs[d]);
    const auto& f = c.files[j];
    key.assign(dir);
    if (!dir.empty()) key.push_back('/');
    key.append(c.name(f));
    auto& versions = idx.Files[key];
    std::string h = c.hashText(f);
    if (!versions.empty() && (versions.back().I == pos || versions.back().H == h)) return;
    versions.push_back(fhVersionEntry{pos, std::move(h), f.size});
  };
  if (!c.all) {
    for (const auto& [d, j] : c.changed) one(d, j);
    return;
  }
  idx.Files.reserve(std::max(idx.Files.size(), c.files.size()));
  for (size_t d = 0; d < c.dirs.size(); ++d) {
    for (size_t j = c.dirs[d].first; j < c.dirs[d].first + c.dirs[d].count; ++j) one(d, j);
  }
}

}  // namespace

void foldManifests(fhIndex& idx, size_t n, const std::function<CompactPtr(size_t)>& load,
                   const std::function<int64_t(size_t)>& pos) {
  if (n == 0) return;
  if (n == 1) {
    // One manifest (an update after a backup): folded by full path on this
    // task, without starting any.
    CompactPtr m;
    (void)base::CatchPanic([&] { m = load(0); });
    const int64_t p = pos(0);
    if (!m || p < 0) return;
    std::string key;
    for (size_t d = 0; d < m->DirCount(); ++d) {
      if (!m->DirPresent(d)) continue;
      const std::string_view dir = m->DirKey(d);
      const auto [first, end] = m->DirFiles(d);
      for (size_t i = first; i < end; ++i) {
        key.assign(dir);
        if (!dir.empty()) key.push_back('/');
        key.append(m->FileName(i));
        auto& versions = idx.Files[key];
        std::string hash = m->ContentHash(i);
        if (!versions.empty() && (versions.back().I == p || versions.back().H == hash)) continue;
        versions.push_back(fhVersionEntry{p, std::move(hash), m->FileSize(i)});
      }
    }
    return;
  }
  // Loader tasks claim manifests in order, load each, copy it compactly and
  // free it. The task that finds a manifest and the one before it both
  // loaded marks the manifest's changes against that one; this task folds
  // the marked files manifest by manifest, in order, while later ones load.
  std::vector<int64_t> at(n);
  for (size_t i = 0; i < n; ++i) at[i] = pos(i);
  struct slot {
    std::unique_ptr<fhCompact> compact;  // null: not loaded, or not to be folded
    bool loaded = false;                 // its load has ended
    bool marking = false;                // a task marks its changes
    bool marked = false;                 // ready to fold
  };
  std::vector<slot> slots(n);
  std::mutex mu;
  std::condition_variable cv;
  size_t claimed = 0, folded = 0;
  bool stop = false;
  // Under the lock: whether the calling task is to mark slot i now.
  auto takeMarking = [&](size_t i) {
    if (i >= n || !slots[i].loaded || slots[i].marking || (i > 0 && !slots[i - 1].loaded)) return false;
    slots[i].marking = true;
    return true;
  };
  // Outside the lock: slots i-1 and i stay as they are until i is marked.
  auto mark = [&](size_t i) {
    fhCompact* c = slots[i].compact.get();
    if (!c) return;
    const fhCompact* prev = i > 0 ? slots[i - 1].compact.get() : nullptr;
    if (!prev) {
      c->all = true;
      return;
    }
    if (base::CatchPanic([&] { markChanged(*prev, *c); })) {
      c->changed.clear();
      c->all = true;
    }
  };
  auto loader = [&](const base::Context&) {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stop || claimed >= n || claimed < folded + kFHLoadAhead; });
        if (stop || claimed >= n) return;
        i = claimed++;
      }
      std::unique_ptr<fhCompact> c;
      (void)base::CatchPanic([&] {
        CompactPtr m = load(i);
        if (m && at[i] >= 0) c = compactOf(*m);
      });
      size_t mine[2];
      size_t count = 0;
      {
        std::lock_guard lk(mu);
        slots[i].compact = std::move(c);
        slots[i].loaded = true;
        for (size_t k : {i, i + 1}) {
          if (takeMarking(k)) mine[count++] = k;
        }
      }
      if (count == 0) continue;
      for (size_t k = 0; k < count; ++k) mark(mine[k]);
      {
        std::lock_guard lk(mu);
        for (size_t k = 0; k < count; ++k) slots[mine[k]].marked = true;
      }
      cv.notify_all();
    }
  };
  base::WaitGroup wg;
  for (size_t w = 0; w < std::min(n, kFHParallelLoads); ++w) wg.Go(base::Context::Background(), loader);
  std::exception_ptr failure;
  try {
    for (size_t i = 0; i < n; ++i) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return slots[i].marked; });
      }
      if (slots[i].compact) foldCompact(idx, *slots[i].compact, at[i]);
      // Manifest i-1 is no longer compared with: its copy goes.
      std::unique_ptr<fhCompact> done;
      {
        std::lock_guard lk(mu);
        if (i > 0) done = std::move(slots[i - 1].compact);
        folded = i + 1;
      }
      cv.notify_all();
    }
  } catch (...) {
    failure = std::current_exception();
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
  }
  wg.Wait();
  if (failure) std::rethrow_exception(failure);
}

base::Result<std::shared_ptr<fhIndex>> manifestFallbackService::buildFHIndex(const base::Context&, int64_t source_id,
                                                                             const std::string& repo_path,
                                                                             const std::vector<int64_t>& times) {
  const base::Time start = clockNow();
  // The build runs to its end whatever the caller's context says.
  const auto bg = base::Context::Background();
  const std::string dir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo_path), cloudIDOf(bg, source_id));
  auto listed = listManifestSeconds(dir + "/");
  if (!listed.ok()) return base::Errorf("read manifests dir: %w", listed.error());
  std::unordered_map<int64_t, int64_t> bySecond;  // second -> position; the later time of a second wins
  for (size_t i = 0; i < times.size(); ++i) bySecond[times[i] / kFHMicrosPerSecond] = static_cast<int64_t>(i);
  // This repository's manifests carry its own start second of each run
  // where its target records one; those seconds name its manifests.
  const std::vector<int64_t> own = repoManifestTimes(bg, source_id, repo_path, times);
  for (size_t i = 0; i < times.size(); ++i) {
    if (own[i] != times[i]) bySecond[own[i] / kFHMicrosPerSecond] = static_cast<int64_t>(i);
  }
  struct kept {
    int64_t pos;
    std::string file;
  };
  std::vector<kept> manifests;
  for (const auto& [sec, name] : *listed) {
    if (auto it = bySecond.find(sec); it != bySecond.end()) manifests.push_back({it->second, dir + "/" + name});
  }
  auto idx = std::make_shared<fhIndex>();
  idx->Sid = source_id;
  idx->St = times;
  idx->Files.reserve(300000);
  foldManifests(
      *idx, manifests.size(),
      [&](size_t i) -> CompactPtr {
        // Read a piece at a time: the whole document is never held.
        auto m = ombrel::simple::LoadCompactManifest(manifests[i].file);
        return m.ok() ? std::move(*m) : nullptr;
      },
      [&](size_t i) { return manifests[i].pos; });
  base::Log().Info("file history index built", {{"source_id", source_id},
                                                {"snapshot_count", static_cast<int64_t>(times.size())},
                                                {"manifest_count", static_cast<int64_t>(manifests.size())},
                                                {"file_count", static_cast<int64_t>(idx->Files.size())},
                                                {"elapsed_ms", msSince(start)}});
  return idx;
}

base::Status manifestFallbackService::updateFHIndex(const base::Context& ctx, int64_t source_id,
                                                    const std::string& repo_path, fhIndex& idx,
                                                    const std::vector<int64_t>& new_times,
                                                    const std::vector<int64_t>& all_times) {
  for (size_t i = 0; i < idx.St.size(); ++i) {
    const int64_t current = i < all_times.size() ? all_times[i] : 0;
    if (idx.St[i] != current) {
      return base::Errorf("snapshot order mismatch at index %d: cached=%d current=%d", i, idx.St[i], current);
    }
  }
  std::unordered_map<int64_t, int64_t> position;
  for (size_t i = 0; i < all_times.size(); ++i) position[all_times[i]] = static_cast<int64_t>(i);
  idx.St = all_times;
  foldManifests(
      idx, new_times.size(),
      [&](size_t i) -> CompactPtr {
        auto got = loadManifestForSnapshot(ctx, source_id, new_times[i], repo_path);
        if (!got.ok() || !got->manifest) return nullptr;
        // The load chain may stand an older manifest in for a missing one:
        // its files are not this snapshot's, so the snapshot stays without
        // versions.
        if (!isOwnManifest(ctx, source_id, new_times[i], got->repoPath, got->manifest->Header())) return nullptr;
        return got->manifest;
      },
      [&](size_t i) {
        auto it = position.find(new_times[i]);
        return it == position.end() ? int64_t{-1} : it->second;
      });
  return base::OkStatus();
}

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
    if (!keep.count(idx.St[i])) continue;
    remap[i] = static_cast<int64_t>(st.size());
    st.push_back(idx.St[i]);
  }
  // The first kept position at or after each old position.
  const int64_t oldCount = static_cast<int64_t>(idx.St.size());
  std::vector<int64_t> nextKept(idx.St.size() + 1, -1);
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
      if (moved < 0 || (after >= 0 && moved >= after)) continue;
      if (!out.empty() && out.back().H == versions[k].H) continue;
      out.push_back(fhVersionEntry{moved, versions[k].H, versions[k].S});
    }
    if (out.empty()) {
      it = idx.Files.erase(it);
    } else {
      versions = std::move(out);
      ++it;
    }
  }
  idx.St = std::move(st);
}

std::string manifestFallbackService::fhIndexPath(int64_t source_id) const {
  if (dataDir.empty()) return "";
  return dataDir + "/file-history/" + std::to_string(source_id) + ".fhb.zst";
}

std::string manifestFallbackService::fhIndexLegacyPath(int64_t source_id) const {
  if (dataDir.empty()) return "";
  return dataDir + "/file-history/" + std::to_string(source_id) + ".json.zst";
}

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
    if (auto st = saveFHIndex(source_id, *idx); st.ok()) {
      std::error_code ec;
      std::filesystem::remove(legacy, ec);
    }
    return idx;
  }
  if (!data.ok()) return base::Errorf("read file history index: %w", data.error());
  base::ByteView view = *data;
  base::Bytes plain;
  if (ombrel::compress::IsZstdFrame(view)) {
    auto dec = fhCodec(compressor)->Decompress(view);
    if (!dec.ok()) return base::Errorf("decompress file history index: %w", dec.error());
    plain = std::move(*dec);
    view = plain;
  }
  auto idx = decodeFHIndex(view);
  if (!idx.ok()) return base::Errorf("decode file history index: %w", idx.error());
  if (idx->V != 1) return std::shared_ptr<fhIndex>();
  if (!idx->wellFormed()) {
    return base::Errorf("decode file history index: %w",
                        base::Error("positions outside the snapshot list or times out of order"));
  }
  return std::make_shared<fhIndex>(std::move(*idx));
}

base::Status manifestFallbackService::saveFHIndex(int64_t source_id, const fhIndex& idx) {
  if (fhIndexPath(source_id).empty()) return base::OkStatus();
  return saveEncodedFHIndex(source_id, encodeFHIndex(idx));
}

base::Status manifestFallbackService::saveEncodedFHIndex(int64_t source_id, const base::Bytes& encoded) {
  const std::string path = fhIndexPath(source_id);
  if (path.empty()) return base::OkStatus();
  if (auto st = ombrel::fsutil::MkdirAll(dataDir + "/file-history", 0755); !st.ok()) {
    return base::Errorf("create file history dir: %w", st.error());
  }
  auto packed = fhCodec(compressor)->Compress(encoded);
  base::ByteView out = packed.ok() ? base::ByteView(*packed) : base::ByteView(encoded);
  if (auto st = ombrel::fsutil::WriteFileAtomic(path, out); !st.ok()) {
    return base::Errorf("write file history index: %w", st.error());
  }
  return base::OkStatus();
}

}  // namespace tarnel::services
