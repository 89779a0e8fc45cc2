// The manifest JSON document: a streaming writer and a streaming (SAX)
// reader that builds the records directly.
//
// Manifests can list millions of files, so neither direction goes through a
// generic JSON tree: the writer appends to one pre-sized string, and the
// reader fills the records as the parser reports tokens, which keeps decoding
// linear and its memory close to the size of the records themselves. The
// reader follows Go's encoding/json rules: unknown keys are skipped, missing
// keys leave zero values, keys match exactly or else ignoring ASCII case, and
// a value of the wrong kind fails the document.
#include <charconv>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "ombrel-core/simple/compact_manifest.h"
#include "ombrel-core/simple/manifest.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace ombrel::simple {

namespace {

// ---------------------------------------------------------------------------
// Writer

const char kHex[] = "0123456789abcdef";

template <class Out>
void AppendEscape(Out* out, uint32_t cp) {
  out->append("\\u");
  for (int s = 12; s >= 0; s -= 4) out->push_back(kHex[(cp >> s) & 0xF]);
}

// A JSON string the way Go's encoder writes it: <, >, & and U+2028/U+2029
// escaped, invalid UTF-8 as \ufffd.
template <class Out>
void AppendString(Out* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain ASCII at once.
    size_t j = i;
    while (j < s.size()) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++j;
    }
    out->append(s.substr(i, j - i));
    i = j;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        default: AppendEscape(out, c);
      }
      ++i;
      continue;
    }
    size_t n;
    char32_t r = base::DecodeRune(s, i, &n);
    if (r == 0xFFFD && n == 1) {
      out->append("\\ufffd");
    } else if (r == 0x2028 || r == 0x2029) {
      AppendEscape(out, r);
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

template <class Out>
void AppendInt(Out* out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

template <class Out>
void AppendUint(Out* out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

template <class Out>
void AppendKey(Out* out, std::string_view k) {
  out->push_back('"');
  out->append(k);
  out->append("\":");
}

template <class Out>
void AppendFile(Out* out, const FileEntry& f) {
  out->append("{\"name\":");
  AppendString(out, f.Name);
  out->append(",\"contentHash\":");
  AppendString(out, f.ContentHash);
  out->append(",\"size\":");
  AppendInt(out, f.Size);
  out->append(",\"mtime\":");
  AppendString(out, f.Mtime);
  out->append(",\"mode\":");
  AppendUint(out, f.Mode);
  if (!f.Status.empty()) {
    out->append(",\"status\":");
    AppendString(out, f.Status);
  }
  if (!f.Chunks.empty()) {
    out->append(",\"chunks\":[");
    bool first = true;
    for (const auto& c : f.Chunks) {
      if (!first) out->push_back(',');
      first = false;
      out->append("{\"hash\":");
      AppendString(out, c.Hash);
      out->append(",\"size\":");
      AppendInt(out, c.Size);
      out->push_back('}');
    }
    out->push_back(']');
  }
  out->push_back('}');
}

// Writers for the document: the pieces go to a sink in blocks of a fixed
// size as they are written (WriteManifestJSON), or are only counted
// (ManifestJSONSize). MarshalManifest writes into a std::string.
class PieceWriter {
 public:
  explicit PieceWriter(const ManifestJSONSink& sink) : sink_(sink) { buf_.reserve(kBlock); }
  void append(std::string_view s) {
    if (buf_.size() + s.size() > kBlock) flush();
    if (s.size() >= kBlock) {
      sink_(s);
      return;
    }
    buf_.append(s);
  }
  void push_back(char c) {
    if (buf_.size() == kBlock) flush();
    buf_.push_back(c);
  }
  void flush() {
    if (!buf_.empty()) sink_(buf_);
    buf_.clear();
  }
  // Text of any length, in pieces of the block size.
  void appendText(std::string_view s) {
    while (!s.empty()) {
      if (buf_.size() == kBlock) flush();
      const size_t n = std::min(s.size(), kBlock - buf_.size());
      buf_.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }

 private:
  static constexpr size_t kBlock = 65536;
  const ManifestJSONSink& sink_;
  std::string buf_;
};

class CountingWriter {
 public:
  void append(std::string_view s) { n_ += s.size(); }
  void push_back(char) { ++n_; }
  size_t size() const { return n_; }

 private:
  size_t n_ = 0;
};

size_t EstimateSize(const Manifest& m) {
  size_t n = 512;
  for (const auto& [key, dir] : m.Dirs) {
    n += key.size() + 40;
    if (!dir) continue;
    for (const auto& f : dir->Files) n += 150 + f.Name.size() + f.Chunks.size() * 90;
    for (const auto& s : dir->SubDirs) n += s.size() + 3;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Reader

enum class T {
  Ignore,
  Root,
  Str,
  I64,
  U32,
  Flex,
  ObjRoot,
  ObjStats,
  ObjDir,
  ObjFile,
  ObjFileV1,
  ObjChunk,
  ObjEmptyDirV1,
  MapDirs,
  ArrFiles,
  ArrFilesV1,
  ArrChunks,
  ArrSubDirs,
  ArrEmptyDirsV1,
};

struct FieldDef {
  std::string_view name;
  T type;
  std::string_view goType;  // for messages
};

// Field tables in record order; the index is the field id.
constexpr FieldDef kRootFields[] = {
    {"version", T::I64, "int"},
    {"sourceId", T::I64, "int64"},
    {"cloudId", T::Str, "string"},
    {"sourceName", T::Str, "string"},
    {"sourcePath", T::Str, "string"},
    {"timestamp", T::Str, "string"},
    {"deviceId", T::Str, "string"},
    {"dirs", T::MapDirs, "map[string]*simple.Dir"},
    {"stats", T::ObjStats, "simple.ManifestStats"},
    {"completeness", T::Str, "simple.SnapshotCompleteness"},
    {"files", T::ArrFilesV1, "[]simple.v1FileEntry"},
    {"emptyDirs", T::ArrEmptyDirsV1, "[]simple.v1EmptyDir"},
};
constexpr FieldDef kStatsFields[] = {
    {"fileCount", T::I64, "int"},    {"totalSize", T::I64, "int64"},    {"newFiles", T::I64, "int"},
    {"changedFiles", T::I64, "int"}, {"unchangedFiles", T::I64, "int"}, {"deletedFiles", T::I64, "int"},
    {"newBytes", T::I64, "int64"},   {"scanErrors", T::I64, "int"},
};
constexpr FieldDef kDirFields[] = {
    {"files", T::ArrFiles, "[]simple.FileEntry"},
    {"subdirs", T::ArrSubDirs, "[]string"},
};
constexpr FieldDef kFileFields[] = {
    {"name", T::Str, "string"},
    {"contentHash", T::Str, "string"},
    {"size", T::I64, "int64"},
    {"mtime", T::Flex, "simple.FlexTime"},
    {"mode", T::U32, "uint32"},
    {"status", T::Str, "string"},
    {"chunks", T::ArrChunks, "[]simple.ChunkRef"},
};
constexpr FieldDef kFileV1Fields[] = {
    {"path", T::Str, "string"},
    {"contentHash", T::Str, "string"},
    {"size", T::I64, "int64"},
    {"mtime", T::Flex, "simple.FlexTime"},
    {"mode", T::U32, "uint32"},
    {"status", T::Str, "string"},
    {"chunks", T::ArrChunks, "[]simple.ChunkRef"},
};
constexpr FieldDef kChunkFields[] = {{"hash", T::Str, "string"}, {"size", T::I64, "int64"}};
constexpr FieldDef kEmptyDirV1Fields[] = {{"relPath", T::Str, "string"}, {"name", T::Str, "string"}};

template <size_t N>
int Resolve(const FieldDef (&table)[N], std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i].name == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (base::EqualFoldASCII(table[i].name, key)) return static_cast<int>(i);
  }
  return -1;
}

struct Frame {
  T t;
  void* p = nullptr;
  bool v1 = false;
  int field = -1;
  std::string dirKey;
  uint64_t skip = 0;
};

// Where the next value goes.
struct Slot {
  T t = T::Ignore;
  void* p = nullptr;
  bool v1 = false;
  std::string_view owner;  // Go struct name, for messages
  std::string_view field;
  std::string_view goType;
};

base::Error SyntaxError(std::string_view text, size_t byte) {
  size_t pos = byte > 0 ? byte - 1 : 0;
  size_t k = pos;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\n' || text[k] == '\r' || text[k] == '\t')) ++k;
  if (k >= text.size()) return base::Error("unexpected end of JSON input");
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return base::Error("invalid character " + base::QuoteRune(c) + " looking for beginning of value");
  return base::Error(base::Format("invalid character at offset %d", pos));
}

// The SAX consumer. In hashes mode only the parts that name blobs are kept:
// each file record is reduced to its hashes as soon as it ends.
class Decoder {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  Decoder(std::string_view text, Manifest* m, ManifestV1Parts* v1) : text_(text), m_(m), v1_(v1) {
    Push(T::Root, nullptr, false);
  }
  Decoder(std::string_view text, std::vector<std::string>* hashes)
      : text_(text), m_(&scratchManifest_), v1_(&scratchV1_), hashes_(hashes) {
    Push(T::Root, nullptr, false);
  }

  std::optional<base::Error> err;
  std::vector<std::string> topLevelHashes;
  // Called with each folder record of "dirs" as it ends, and its key.
  std::function<void(const std::string&, Dir&)> onDir;

  bool null() {
    Frame& f = stack_.back();
    if (f.t == T::Ignore) return true;
    Slot s = CurrentSlot();
    switch (s.t) {
      case T::Flex: *static_cast<std::string*>(s.p) = ""; return true;
      case T::MapDirs:
        if (f.t == T::MapDirs) {
          if (!Hashes()) {
            auto& d = m_->Dirs[f.dirKey];
            d.reset();
          }
        } else {
          static_cast<std::map<std::string, std::optional<Dir>>*>(s.p)->clear();
        }
        return true;
      case T::ArrFiles:
      case T::ArrFilesV1:
      case T::ArrChunks:
      case T::ArrSubDirs:
      case T::ArrEmptyDirsV1: return NullIntoArray(f, s);
      default: return true;
    }
  }

  bool boolean(bool) { return Scalar("bool"); }

  bool number_integer(int64_t v) {
    if (stack_.back().t == T::Ignore) return true;
    Slot s = CurrentSlot();
    if (IsElementOfArray(s)) return ElementScalar(s, "number");
    switch (s.t) {
      case T::I64: *static_cast<int64_t*>(s.p) = v; return true;
      case T::U32:
        if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
          return TypeError(s, "number " + std::to_string(v));
        }
        *static_cast<uint32_t*>(s.p) = static_cast<uint32_t>(v);
        return true;
      case T::Flex: *static_cast<std::string*>(s.p) = FlexTimeFromNumberText(std::to_string(v)); return true;
      case T::Ignore: return true;
      default: return TypeError(s, "number");
    }
  }

  bool number_unsigned(uint64_t v) {
    if (stack_.back().t == T::Ignore) return true;
    Slot s = CurrentSlot();
    if (IsElementOfArray(s)) return ElementScalar(s, "number");
    switch (s.t) {
      case T::I64:
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return TypeError(s, "number " + std::to_string(v));
        }
        *static_cast<int64_t*>(s.p) = static_cast<int64_t>(v);
        return true;
      case T::U32:
        if (v > std::numeric_limits<uint32_t>::max()) return TypeError(s, "number " + std::to_string(v));
        *static_cast<uint32_t*>(s.p) = static_cast<uint32_t>(v);
        return true;
      case T::Flex: *static_cast<std::string*>(s.p) = FlexTimeFromNumberText(std::to_string(v)); return true;
      case T::Ignore: return true;
      default: return TypeError(s, "number");
    }
  }

  bool number_float(double, const std::string& raw) {
    if (stack_.back().t == T::Ignore) return true;
    Slot s = CurrentSlot();
    if (IsElementOfArray(s)) return ElementScalar(s, "number");
    switch (s.t) {
      case T::I64:
      case T::U32: return TypeError(s, "number " + raw);
      case T::Flex: *static_cast<std::string*>(s.p) = FlexTimeFromNumberText(raw); return true;
      case T::Ignore: return true;
      default: return TypeError(s, "number");
    }
  }

  // The parser's text grows by doubling, and a string moved from it keeps
  // that room (a hash would hold room for 120 characters): the value is
  // copied into a string of its own size.
  static void KeepString(std::string* dst, const std::string& v) { dst->assign(v); }

  bool string(std::string& v) {
    if (stack_.back().t == T::Ignore) return true;
    Slot s = CurrentSlot();
    if (s.t == T::ArrSubDirs && stack_.back().t == T::ArrSubDirs) {
      if (!Hashes()) static_cast<std::vector<std::string>*>(s.p)->push_back(std::move(v));
      return true;
    }
    if (IsElementOfArray(s)) return ElementScalar(s, "string");
    switch (s.t) {
      case T::Str:
      case T::Flex: KeepString(static_cast<std::string*>(s.p), v); return true;
      case T::Ignore: return true;
      default: return TypeError(s, "string");
    }
  }

  bool binary(binary_t&) { return Scalar("binary"); }

  bool start_object(std::size_t) {
    Frame& f = stack_.back();
    if (f.t == T::Ignore) {
      ++f.skip;
      return true;
    }
    Slot s = CurrentSlot();
    switch (s.t) {
      case T::Ignore: Push(T::Ignore, nullptr, s.v1); return true;
      case T::ObjRoot:
      case T::ObjStats:
      case T::ObjDir: Push(s.t, s.p, s.v1); return true;
      case T::MapDirs:
        if (f.t == T::MapDirs) {
          // A directory record (a new one for every occurrence of the key).
          Dir* d;
          if (Hashes()) {
            scratchDir_ = Dir{};
            d = &scratchDir_;
          } else {
            auto& slot = m_->Dirs[f.dirKey];
            slot.emplace();
            d = &*slot;
          }
          Push(T::ObjDir, d, s.v1);
        } else {
          Push(T::MapDirs, s.p, s.v1);
        }
        return true;
      case T::ArrFiles:
      case T::ArrFilesV1:
        if (f.t == s.t) {
          auto* vec = static_cast<std::vector<FileEntry>*>(s.p);
          vec->emplace_back();
          Push(s.t == T::ArrFiles ? T::ObjFile : T::ObjFileV1, &vec->back(), s.v1);
          return true;
        }
        return TypeError(s, "object");
      case T::ArrChunks:
        if (f.t == T::ArrChunks) {
          auto* vec = static_cast<std::vector<ChunkRef>*>(s.p);
          vec->emplace_back();
          Push(T::ObjChunk, &vec->back(), s.v1);
          return true;
        }
        return TypeError(s, "object");
      case T::ArrEmptyDirsV1:
        if (f.t == T::ArrEmptyDirsV1) {
          auto* vec = static_cast<std::vector<std::string>*>(s.p);
          vec->emplace_back();
          Push(T::ObjEmptyDirV1, &vec->back(), s.v1);
          return true;
        }
        return TypeError(s, "object");
      default: return TypeError(s, "object");
    }
  }

  bool key(std::string& k) {
    Frame& f = stack_.back();
    switch (f.t) {
      case T::MapDirs: f.dirKey = std::move(k); break;
      case T::ObjRoot: f.field = Resolve(kRootFields, k); break;
      case T::ObjStats: f.field = Resolve(kStatsFields, k); break;
      case T::ObjDir: f.field = Resolve(kDirFields, k); break;
      case T::ObjFile: f.field = Resolve(kFileFields, k); break;
      case T::ObjFileV1: f.field = Resolve(kFileV1Fields, k); break;
      case T::ObjChunk: f.field = Resolve(kChunkFields, k); break;
      case T::ObjEmptyDirV1: f.field = Resolve(kEmptyDirV1Fields, k); break;
      default: break;
    }
    if (Hashes()) f.field = HashesOnlyField(f.t, f.field);
    return true;
  }

  bool end_object() { return End(); }

  bool start_array(std::size_t) {
    Frame& f = stack_.back();
    if (f.t == T::Ignore) {
      ++f.skip;
      return true;
    }
    Slot s = CurrentSlot();
    if (IsElementOfArray(s)) return ElementScalar(s, "array");
    switch (s.t) {
      case T::Ignore: Push(T::Ignore, nullptr, s.v1); return true;
      case T::ArrFiles:
      case T::ArrFilesV1: static_cast<std::vector<FileEntry>*>(s.p)->clear(); break;
      case T::ArrChunks: static_cast<std::vector<ChunkRef>*>(s.p)->clear(); break;
      case T::ArrSubDirs:
      case T::ArrEmptyDirsV1: static_cast<std::vector<std::string>*>(s.p)->clear(); break;
      default: return TypeError(s, "array");
    }
    Push(s.t, s.p, s.v1);
    return true;
  }

  bool end_array() { return End(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (!err) err = SyntaxError(text_, position);
    return false;
  }

 private:
  bool Hashes() const { return hashes_ != nullptr; }

  // In hashes mode only version, dirs, the top-level files list, and of a
  // file its content hash and chunk hashes are decoded.
  static int HashesOnlyField(T t, int field) {
    switch (t) {
      case T::ObjRoot: return (field == 0 || field == 7 || field == 10) ? field : -1;
      case T::ObjFile:
      case T::ObjFileV1: return (field == 1 || field == 6) ? field : -1;
      case T::ObjChunk: return field == 0 ? 0 : -1;
      case T::ObjDir: return field == 0 ? 0 : -1;
      case T::ObjStats:
      case T::ObjEmptyDirV1: return -1;
      default: return field;
    }
  }

  void Push(T t, void* p, bool v1) {
    Frame f;
    f.t = t;
    f.p = p;
    f.v1 = v1;
    stack_.push_back(std::move(f));
  }

  template <size_t N>
  Slot FieldSlot(const Frame& f, const FieldDef (&table)[N], std::string_view owner, void* const (&ptrs)[N]) {
    Slot s;
    s.v1 = f.v1;
    // The index comes from the same table; the bound check keeps a slot
    // lookup safe should a frame ever carry another table's index.
    if (f.field < 0 || static_cast<size_t>(f.field) >= N) return s;
    const FieldDef& d = table[f.field];
    s.t = d.type;
    s.p = ptrs[f.field];
    s.owner = owner;
    s.field = d.name;
    s.goType = d.goType;
    return s;
  }

  Slot CurrentSlot() {
    Frame& f = stack_.back();
    switch (f.t) {
      case T::Root: {
        Slot s;
        s.t = T::ObjRoot;
        s.p = m_;
        return s;
      }
      case T::ObjRoot: {
        Manifest* m = static_cast<Manifest*>(f.p);
        void* const ptrs[] = {&m->Version,    &m->SourceID,     &m->CloudID,  &m->SourceName,
                              &m->SourcePath, &m->Timestamp,    &m->DeviceID, &m->Dirs,
                              &m->Stats,      &m->Completeness, &v1_->files,  &v1_->emptyDirs};
        Slot s = FieldSlot(f, kRootFields, "Manifest", ptrs);
        if (f.field == 10 || f.field == 11) s.v1 = !Hashes();
        if (f.field == 10 && Hashes()) s.p = &scratchTop_;
        return s;
      }
      case T::ObjStats: {
        auto* st = static_cast<ManifestStats*>(f.p);
        void* const ptrs[] = {&st->FileCount,      &st->TotalSize,    &st->NewFiles, &st->ChangedFiles,
                              &st->UnchangedFiles, &st->DeletedFiles, &st->NewBytes, &st->ScanErrors};
        return FieldSlot(f, kStatsFields, "ManifestStats", ptrs);
      }
      case T::MapDirs: {
        Slot s;
        s.t = T::MapDirs;
        s.p = f.p;
        s.v1 = f.v1;
        s.owner = "Manifest";
        s.field = "dirs";
        s.goType = "simple.Dir";
        return s;
      }
      case T::ObjDir: {
        auto* d = static_cast<Dir*>(f.p);
        void* const ptrs[] = {&d->Files, &d->SubDirs};
        return FieldSlot(f, kDirFields, "Dir", ptrs);
      }
      case T::ObjFile:
      case T::ObjFileV1: {
        auto* e = static_cast<FileEntry*>(f.p);
        void* const ptrs[] = {&e->Name, &e->ContentHash, &e->Size, &e->Mtime, &e->Mode, &e->Status, &e->Chunks};
        return f.t == T::ObjFile ? FieldSlot(f, kFileFields, "FileEntry", ptrs)
                                 : FieldSlot(f, kFileV1Fields, "v1FileEntry", ptrs);
      }
      case T::ObjChunk: {
        auto* c = static_cast<ChunkRef*>(f.p);
        void* const ptrs[] = {&c->Hash, &c->Size};
        return FieldSlot(f, kChunkFields, "ChunkRef", ptrs);
      }
      case T::ObjEmptyDirV1: {
        void* const ptrs[] = {f.p, &scratchName_};
        return FieldSlot(f, kEmptyDirV1Fields, "v1EmptyDir", ptrs);
      }
      case T::ArrFiles:
      case T::ArrFilesV1:
      case T::ArrChunks:
      case T::ArrSubDirs:
      case T::ArrEmptyDirsV1: {
        Slot s;
        s.t = f.t;
        s.p = f.p;
        s.v1 = f.v1;
        s.owner = "element";
        s.field = "";
        s.goType = f.t == T::ArrSubDirs ? "string" : "struct";
        return s;
      }
      default: return Slot{};
    }
  }

  // True when the slot is an element position inside an array frame.
  bool IsElementOfArray(const Slot& s) const {
    T top = stack_.back().t;
    return (top == T::ArrFiles || top == T::ArrFilesV1 || top == T::ArrChunks || top == T::ArrSubDirs ||
            top == T::ArrEmptyDirsV1) &&
           s.t == top;
  }

  bool ElementScalar(const Slot& s, std::string_view kind) { return TypeError(s, std::string(kind)); }

  bool NullIntoArray(Frame& f, const Slot& s) {
    if (f.t == s.t) {
      // A null element: a zero record (hashes mode keeps nothing of it).
      if (Hashes()) return true;
      switch (s.t) {
        case T::ArrFiles:
        case T::ArrFilesV1: static_cast<std::vector<FileEntry>*>(s.p)->emplace_back(); break;
        case T::ArrChunks: static_cast<std::vector<ChunkRef>*>(s.p)->emplace_back(); break;
        default: static_cast<std::vector<std::string>*>(s.p)->emplace_back(); break;
      }
      return true;
    }
    // null for the whole list empties it.
    switch (s.t) {
      case T::ArrFiles:
      case T::ArrFilesV1: static_cast<std::vector<FileEntry>*>(s.p)->clear(); break;
      case T::ArrChunks: static_cast<std::vector<ChunkRef>*>(s.p)->clear(); break;
      default: static_cast<std::vector<std::string>*>(s.p)->clear(); break;
    }
    return true;
  }

  bool Scalar(std::string_view kind) {
    if (stack_.back().t == T::Ignore) return true;
    Slot s = CurrentSlot();
    if (s.t == T::Ignore) return true;
    return TypeError(s, std::string(kind));
  }

  // A value of the wrong kind. Faults inside the version 1 lists do not fail
  // the document (its version 2 reading ignores them); they are reported
  // separately and the value is skipped.
  bool TypeError(const Slot& s, const std::string& kind) {
    base::Error e =
        stack_.back().t == T::Root || s.owner.empty()
            ? base::Error("json: cannot unmarshal " + kind + " into Go value of type simple.Manifest")
            : base::Error("json: cannot unmarshal " + kind + " into Go struct field " + std::string(s.owner) + "." +
                          std::string(s.field) + " of type " + std::string(s.goType));
    if (s.v1) {
      if (!v1_->err) v1_->err = e;
      if (kind == "object" || kind == "array") Push(T::Ignore, nullptr, true);
      return true;
    }
    if (!err) err = e;
    return false;
  }

  bool End() {
    Frame& f = stack_.back();
    if (f.t == T::Ignore && f.skip > 0) {
      --f.skip;
      return true;
    }
    T t = f.t;
    void* const p = f.p;
    stack_.pop_back();
    if (onDir && t == T::ObjDir && !stack_.empty() && stack_.back().t == T::MapDirs) {
      onDir(stack_.back().dirKey, *static_cast<Dir*>(p));
    }
    if (Hashes() && (t == T::ObjFile || t == T::ObjFileV1)) {
      Frame& arr = stack_.back();
      auto* vec = static_cast<std::vector<FileEntry>*>(arr.p);
      const FileEntry& e = vec->back();
      std::vector<std::string>* dst = vec == &scratchTop_ ? &topLevelHashes : hashes_;
      if (!e.Chunks.empty()) {
        for (const auto& c : e.Chunks) {
          if (!c.Hash.empty()) dst->push_back(c.Hash);
        }
      } else if (!e.ContentHash.empty()) {
        dst->push_back(e.ContentHash);
      }
      vec->pop_back();
    }
    return true;
  }

  std::string_view text_;
  Manifest* m_;
  ManifestV1Parts* v1_;
  std::vector<std::string>* hashes_ = nullptr;
  std::vector<Frame> stack_;
  Manifest scratchManifest_;
  ManifestV1Parts scratchV1_;
  Dir scratchDir_;
  std::vector<FileEntry> scratchTop_;
  std::string scratchName_;
};

base::Status RunDecoder(std::string_view text, Decoder* d) {
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), d, nlohmann::json::input_format_t::json, true);
  if (d->err) return *d->err;
  if (!ok) return base::Error("unexpected end of JSON input");
  return base::OkStatus();
}

}  // namespace

namespace {

// The document's start, up to its folders' table.
template <class Out>
void WriteHead(Out& out, const Manifest& m) {
  out.append("{\"version\":");
  AppendInt(&out, m.Version);
  out.append(",\"sourceId\":");
  AppendInt(&out, m.SourceID);
  if (!m.CloudID.empty()) {
    out.append(",\"cloudId\":");
    AppendString(&out, m.CloudID);
  }
  out.append(",\"sourceName\":");
  AppendString(&out, m.SourceName);
  out.append(",\"sourcePath\":");
  AppendString(&out, m.SourcePath);
  out.append(",\"timestamp\":");
  AppendString(&out, m.Timestamp);
  out.append(",\"deviceId\":");
  AppendString(&out, m.DeviceID);
  out.append(",\"dirs\":{");
}

// The end of a folder's record, after its files: its subfolders' names.
template <class Out>
void WriteDirEnd(Out& out, const std::vector<std::string>& subDirs) {
  out.append(",\"subdirs\":");
  if (subDirs.empty()) {
    out.append("null");
  } else {
    out.push_back('[');
    for (size_t i = 0; i < subDirs.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendString(&out, subDirs[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

// One member of the folders' table: the key and its record (null for no
// record).
template <class Out>
void WriteDir(Out& out, const std::string& key, const Dir* dir) {
  AppendString(&out, key);
  out.push_back(':');
  if (!dir) {
    out.append("null");
    return;
  }
  out.append("{\"files\":");
  if (dir->Files.empty()) {
    out.append("null");
  } else {
    out.push_back('[');
    bool first = true;
    for (const auto& f : dir->Files) {
      if (!first) out.push_back(',');
      first = false;
      AppendFile(&out, f);
    }
    out.push_back(']');
  }
  WriteDirEnd(out, dir->SubDirs);
}

// The document's end, from the close of its folders' table.
template <class Out>
void WriteTail(Out& out, const Manifest& m) {
  out.append("},\"stats\":{");
  const auto& st = m.Stats;
  AppendKey(&out, "fileCount");
  AppendInt(&out, st.FileCount);
  out.append(",\"totalSize\":");
  AppendInt(&out, st.TotalSize);
  out.append(",\"newFiles\":");
  AppendInt(&out, st.NewFiles);
  out.append(",\"changedFiles\":");
  AppendInt(&out, st.ChangedFiles);
  out.append(",\"unchangedFiles\":");
  AppendInt(&out, st.UnchangedFiles);
  out.append(",\"deletedFiles\":");
  AppendInt(&out, st.DeletedFiles);
  out.append(",\"newBytes\":");
  AppendInt(&out, st.NewBytes);
  if (st.ScanErrors != 0) {
    out.append(",\"scanErrors\":");
    AppendInt(&out, st.ScanErrors);
  }
  out.push_back('}');
  if (!m.Completeness.empty()) {
    out.append(",\"completeness\":");
    AppendString(&out, m.Completeness);
  }
  out.push_back('}');
}

// The document of the header m and the folders each_dir gives: each_dir(fn)
// calls fn(key, record) for every folder in ascending key order.
template <class Out, class EachDir>
void WriteDocument(Out& out, const Manifest& m, EachDir&& each_dir) {
  WriteHead(out, m);
  bool firstDir = true;
  each_dir([&](const std::string& key, const Dir* dir) {
    if (!firstDir) out.push_back(',');
    firstDir = false;
    WriteDir(out, key, dir);
  });
  WriteTail(out, m);
}

const Manifest& HeaderOf(const Manifest& m) { return m; }
const Manifest& HeaderOf(const CompactManifest& c) { return c.Header(); }

// each_dir of WriteDocument: the key and record of each folder (nullptr
// for a null record).
auto EachDirOf(const Manifest& m) {
  return [&m](const auto& fn) {
    for (const auto& [key, dir] : m.Dirs) fn(key, dir ? &*dir : nullptr);
  };
}

auto EachDirOf(const CompactManifest& c) {
  return [&c](const auto& fn) {
    // One record for every folder in turn: its files' texts are written
    // into the room the folder before left.
    Dir rec;
    std::string key;
    for (size_t d = 0; d < c.DirCount(); ++d) {
      key.assign(c.DirKey(d));
      fn(key, c.ExpandDirInto(d, rec) ? &rec : nullptr);
    }
  };
}

template <class M>
std::string Marshal(const M& m, size_t reserve) {
  std::string out;
  out.reserve(reserve);
  WriteDocument(out, HeaderOf(m), EachDirOf(m));
  return out;
}

template <class M>
void WriteJSON(const M& m, const ManifestJSONSink& sink) {
  PieceWriter out(sink);
  WriteDocument(out, HeaderOf(m), EachDirOf(m));
  out.flush();
}

// The text of a large compact manifest's folders is written by several
// threads and handed on in order: the same document as one thread writes,
// in a fraction of the time. The folders' files are cut into runs of
// kRunFiles (a run may begin or end inside a folder, so that a folder of
// many files is shared too); a thread takes the next run and writes its
// text, the folders' openings and closings that fall in it included. No
// thread writes further than the window's runs ahead of the run handed on
// last, and the texts' buffers are used again, so that little more than
// the window's text is held at once.
class ParallelDirsWriter {
 public:
  static constexpr size_t kRunFiles = 512;

  ParallelDirsWriter(const CompactManifest& c, size_t threads) : c_(c), threads_(threads), window_(2 * threads) {
    // Each run's start: the folder of its first file and that file's place
    // in it. Folders without files belong to the run of the file before
    // them (the first run holds those before any file); the last run ends
    // with the last folder.
    starts_.push_back({0, 0});
    size_t d = 0;
    for (size_t j = kRunFiles; j < c.FileCount(); j += kRunFiles) {
      while (filesOf(d).second <= j) ++d;
      starts_.push_back({d, j - filesOf(d).first});
    }
    starts_.push_back({c.DirCount(), 0});
    texts_.resize(starts_.size() - 1);
  }

  // Hands every run's text to out in order.
  void WriteTo(PieceWriter& out) {
    std::vector<std::thread> workers;
    workers.reserve(threads_);
    struct joinAll {
      ParallelDirsWriter& w;
      std::vector<std::thread>& threads;
      ~joinAll() {
        {
          std::lock_guard<std::mutex> l(w.mu_);
          w.stop_ = true;
        }
        w.cv_.notify_all();
        for (auto& t : threads) t.join();
      }
    } joined{*this, workers};
    for (size_t i = 0; i < threads_; ++i) workers.emplace_back([this] { work(); });
    for (size_t r = 0; r < texts_.size(); ++r) {
      std::string text;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return texts_[r].has_value() || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        text = std::move(*texts_[r]);
        texts_[r].reset();
        handed_ = r + 1;
      }
      cv_.notify_all();
      out.appendText(text);
      text.clear();
      std::lock_guard<std::mutex> l(mu_);
      spare_.push_back(std::move(text));
    }
  }

 private:
  struct place {
    size_t dir;
    size_t file;  // within the folder
  };

  // The records of folder d: [first, end) of the manifest's files; none
  // for a null record.
  std::pair<size_t, size_t> filesOf(size_t d) const {
    if (!c_.DirPresent(d)) {
      const size_t at = c_.DirFiles(d).first;
      return {at, at};
    }
    return c_.DirFiles(d);
  }

  // The text of the folders' table from place from up to place to.
  void writeRun(place from, place to, std::string& text, FileEntry& f, std::string& key) const {
    for (size_t d = from.dir; d < to.dir || (d == to.dir && from.file < to.file); ++d, from.file = 0) {
      const auto [first, end] = filesOf(d);
      const size_t count = end - first;
      if (from.file == 0) {
        if (d > 0) text.push_back(',');
        key.assign(c_.DirKey(d));
        AppendString(&text, key);
        text.push_back(':');
        if (!c_.DirPresent(d)) {
          text.append("null");
          continue;
        }
        text.append(count == 0 ? "{\"files\":null" : "{\"files\":[");
      }
      const size_t stop = d == to.dir ? to.file : count;
      for (size_t k = from.file; k < stop; ++k) {
        if (k > 0) text.push_back(',');
        c_.ExpandFileInto(first + k, f);
        AppendFile(&text, f);
      }
      if (d == to.dir) return;  // the folder goes on in the next run
      if (count > 0) text.push_back(']');
      WriteDirEnd(text, c_.SubDirs(d));
    }
  }

  void work() {
    FileEntry f;
    std::string key;
    for (;;) {
      size_t r;
      std::string text;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || next_ >= texts_.size() || next_ < handed_ + window_; });
        if (stop_ || next_ >= texts_.size()) return;
        r = next_++;
        if (!spare_.empty()) {
          text = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      try {
        writeRun(starts_[r], starts_[r + 1], text, f, key);
      } catch (...) {
        std::lock_guard<std::mutex> l(mu_);
        if (!failure_) failure_ = std::current_exception();
        cv_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        texts_[r] = std::move(text);
      }
      cv_.notify_all();
    }
  }

  const CompactManifest& c_;
  const size_t threads_;
  const size_t window_;
  std::vector<place> starts_;  // each run's first place, then the table's end
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<std::string>> texts_;  // guarded by mu_
  std::vector<std::string> spare_;                 // buffers handed on, for the next runs
  size_t next_ = 0;                                // the first run no thread has taken
  size_t handed_ = 0;                              // the runs handed on
  bool stop_ = false;
  std::exception_ptr failure_;
};

template <class M>
size_t JSONSize(const M& m) {
  CountingWriter out;
  WriteDocument(out, HeaderOf(m), EachDirOf(m));
  return out.size();
}

}  // namespace

std::string MarshalManifest(const Manifest& m) { return Marshal(m, EstimateSize(m)); }
std::string MarshalManifest(const CompactManifest& c) { return Marshal(c, JSONSize(c)); }
void WriteManifestJSON(const Manifest& m, const ManifestJSONSink& sink) { WriteJSON(m, sink); }
int ManifestWriteThreads(int64_t files) {
  constexpr int64_t kThreadsFrom = 16384;
  constexpr unsigned kThreadsMax = 4;
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw < 2 || files < kThreadsFrom) return 0;
  return static_cast<int>(std::min(kThreadsMax, hw - 1));
}

void WriteManifestJSON(const CompactManifest& c, const ManifestJSONSink& sink) {
  const auto threads = static_cast<size_t>(ManifestWriteThreads(static_cast<int64_t>(c.FileCount())));
  if (threads == 0) {
    WriteJSON(c, sink);
    return;
  }
  PieceWriter out(sink);
  WriteHead(out, c.Header());
  ParallelDirsWriter(c, threads).WriteTo(out);
  WriteTail(out, c.Header());
  out.flush();
}
size_t ManifestJSONSize(const Manifest& m) { return JSONSize(m); }
size_t ManifestJSONSize(const CompactManifest& c) { return JSONSize(c); }

base::Status UnmarshalManifest(std::string_view json, Manifest* m, ManifestV1Parts* v1) {
  ManifestV1Parts scratch;
  Decoder d(json, m, v1 ? v1 : &scratch);
  return RunDecoder(json, &d);
}

namespace {

// The text of a reader as an input iterator for the parser. The iterator
// keeps the bounds of the buffer's unread part itself, so a character costs
// a pointer compare, a load and an increment; the reader is asked for more
// only when that part runs out. It is a single-pass iterator: copies share
// the reader and its buffer, and a copy left behind by an increment is not
// to be read (the parser holds one iterator and only moves it forward). An
// iterator equals the end once the reader has nothing more.
class ReaderText {
 public:
  explicit ReaderText(const ManifestTextReader& read) : read_(read), buf_(65536) {}
  // The next piece of text, empty at the end.
  std::pair<const char*, const char*> fill() {
    if (done_) return {nullptr, nullptr};
    const size_t n = read_(buf_.data(), buf_.size());
    if (n == 0) {
      done_ = true;
      return {nullptr, nullptr};
    }
    return {buf_.data(), buf_.data() + n};
  }

 private:
  const ManifestTextReader& read_;
  std::vector<char> buf_;
  bool done_ = false;
};

class ReaderIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  ReaderIterator() = default;
  explicit ReaderIterator(ReaderText* t) : t_(t) {}
  char operator*() const { return *cur_; }
  ReaderIterator& operator++() {
    ++cur_;
    return *this;
  }
  ReaderIterator operator++(int) {
    ReaderIterator old = *this;
    ++cur_;
    return old;
  }
  bool operator==(const ReaderIterator& o) const { return atEnd() == o.atEnd(); }
  bool operator!=(const ReaderIterator& o) const { return !(*this == o); }

 private:
  bool atEnd() const {
    if (cur_ != end_) return false;
    return refill();
  }
  // Out of line: taken once per piece of text.
  [[gnu::noinline]] bool refill() const {
    if (t_ == nullptr) return true;
    std::tie(cur_, end_) = t_->fill();
    return cur_ == end_;
  }
  ReaderText* t_ = nullptr;
  // The unread part of the current piece; refilled from a const compare.
  mutable const char* cur_ = nullptr;
  mutable const char* end_ = nullptr;
};

}  // namespace

base::Status DecodeManifestByFolder(const ManifestTextReader& read, Manifest* m,
                                    const std::function<void(const std::string&, Dir&)>& on_dir) {
  ManifestV1Parts v1;
  Decoder d(std::string_view(), m, &v1);
  d.onDir = on_dir;
  ReaderText text(read);
  const bool ok = nlohmann::json::sax_parse(ReaderIterator(&text), ReaderIterator(), &d,
                                            nlohmann::json::input_format_t::json, true);
  if (d.err) return *d.err;
  if (!ok) return base::Error("unexpected end of JSON input");
  return base::OkStatus();
}

base::Result<std::vector<std::string>> extractHashesFromJSON(std::string_view json) {
  std::vector<std::string> hashes;
  Decoder d(json, &hashes);
  if (auto s = RunDecoder(json, &d); !s.ok()) return base::Errorf("parse manifest JSON: %w", s.error());
  hashes.insert(hashes.end(), std::make_move_iterator(d.topLevelHashes.begin()),
                std::make_move_iterator(d.topLevelHashes.end()));
  return hashes;
}

base::Status UnmarshalFlexTime(std::string_view raw, FlexTime* out) {
  // Trim the white space a JSON value may carry.
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n' || raw.front() == '\r')) {
    raw.remove_prefix(1);
  }
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(raw.begin(), raw.end());
  } catch (const nlohmann::json::exception&) {
    return SyntaxError(raw, raw.size());
  }
  if (!raw.empty() && raw[0] == '"') {
    if (!v.is_string()) return base::Error("json: cannot unmarshal into simple.FlexTime");
    *out = v.get<std::string>();
    return base::OkStatus();
  }
  if (v.is_null()) {
    *out = "";
    return base::OkStatus();
  }
  if (!v.is_number()) {
    return base::Error("json: cannot unmarshal " +
                       std::string(v.is_boolean() ? "bool"
                                   : v.is_array() ? "array"
                                                  : "object") +
                       " into Go value of type simple.FlexTime");
  }
  *out = FlexTimeFromNumberText(raw);
  return base::OkStatus();
}

}  // namespace ombrel::simple
