// The reader of manifest documents exactly as this engine writes them: no
// white space, every field in its written place, folders in ascending key
// order. It takes the text a character at a time and checks it against
// that one form, so it needs neither the general parser's token stream nor
// its field look-ups; any other text is left to DecodeManifestByFolder.
#include <cstring>
#include <limits>

#include "ombrel-core/simple/manifest.h"

namespace ombrel::simple {

namespace {

// The text of a reader, a piece at a time, and the checks of the written
// form on it. Every check returns false at the first character that is not
// of the form (or at the end of the text).
class writtenText {
 public:
  explicit writtenText(const ManifestTextReader& read) : read_(read), buf_(65536) {}

  // The next character, not taken; -1 at the end.
  int peek() {
    if (p_ == e_ && !fill()) return -1;
    return static_cast<unsigned char>(*p_);
  }
  // The text s, taken.
  bool lit(std::string_view s) {
    for (const char c : s) {
      if (p_ == e_ && !fill()) return false;
      if (*p_ != c) return false;
      ++p_;
    }
    return true;
  }
  bool atEnd() { return p_ == e_ && !fill(); }

  // A string value into out, its escapes resolved. Surrogate escapes and
  // text that is not UTF-8 are not taken here (the general reader answers
  // them).
  bool str(std::string& out) {
    out.clear();
    if (!lit("\"")) return false;
    for (;;) {
      if (p_ == e_ && !fill()) return false;
      // A run of plain ASCII at once.
      const char* run = p_;
      while (p_ != e_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p_;
      }
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == e_) continue;
      const auto c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (!utf8(c, out)) {
        return false;
      }
    }
  }

  // An integer as the writer gives it: an optional minus, then 0 or digits
  // without a leading zero, within the int64 range ("-0" is not written).
  bool int64(int64_t& v) {
    const bool neg = peek() == '-';
    if (neg) ++p_;
    uint64_t mag = 0;
    if (!digits(mag)) return false;
    if (neg) {
      if (mag == 0 || mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
      v = mag == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                                : -static_cast<int64_t>(mag);
      return true;
    }
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    v = static_cast<int64_t>(mag);
    return true;
  }
  bool uint32(uint32_t& v) {
    uint64_t mag = 0;
    if (!digits(mag) || mag > std::numeric_limits<uint32_t>::max()) return false;
    v = static_cast<uint32_t>(mag);
    return true;
  }

 private:
  bool fill() {
    if (done_) return false;
    const size_t n = read_(buf_.data(), buf_.size());
    if (n == 0) {
      done_ = true;
      return false;
    }
    p_ = buf_.data();
    e_ = p_ + n;
    return true;
  }

  // Digits into mag, without a leading zero and without overflow; the
  // number must end there (no fraction or exponent follows).
  bool digits(uint64_t& mag) {
    int c = peek();
    if (c < '0' || c > '9') return false;
    if (c == '0') {
      ++p_;
      mag = 0;
    } else {
      mag = 0;
      while ((c = peek()) >= '0' && c <= '9') {
        const auto d = static_cast<uint64_t>(c - '0');
        if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
        mag = mag * 10 + d;
        ++p_;
      }
    }
    c = peek();
    return !(c >= '0' && c <= '9') && c != '.' && c != 'e' && c != 'E';
  }

  static void putRune(uint32_t r, std::string& out) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (r >> 6)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (r >> 12)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
  }

  // The escape after a backslash.
  bool escape(std::string& out) {
    const int c = peek();
    if (c < 0) return false;
    ++p_;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = peek();
      if (h < 0) return false;
      ++p_;
      r <<= 4;
      if (h >= '0' && h <= '9') {
        r |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        r |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        r |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    if (r >= 0xD800 && r <= 0xDFFF) return false;
    putRune(r, out);
    return true;
  }

  // A character of two to four bytes whose first is lead, as well-formed
  // UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF).
  bool utf8(unsigned char lead, std::string& out) {
    int more;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    out.push_back(static_cast<char>(lead));
    for (int i = 0; i < more; ++i) {
      const int c = peek();
      if (c < lo || c > hi) return false;
      ++p_;
      out.push_back(static_cast<char>(c));
      lo = 0x80;
      hi = 0xBF;
    }
    return true;
  }

  const ManifestTextReader& read_;
  std::vector<char> buf_;
  const char* p_ = nullptr;
  const char* e_ = nullptr;
  bool done_ = false;
};

// "null", or a list of the written form: "[" item ("," item)* "]"; each
// item read by one(). An empty list is not of the form.
template <class One>
bool writtenList(writtenText& t, bool* isNull, One&& one) {
  *isNull = false;
  if (t.peek() == 'n') {
    *isNull = true;
    return t.lit("null");
  }
  if (!t.lit("[")) return false;
  for (;;) {
    if (!one()) return false;
    if (t.peek() == ',') {
      t.lit(",");
      continue;
    }
    return t.lit("]");
  }
}

bool writtenFile(writtenText& t, FileEntry& f) {
  if (!t.lit("{\"name\":") || !t.str(f.Name) || !t.lit(",\"contentHash\":") || !t.str(f.ContentHash) ||
      !t.lit(",\"size\":") || !t.int64(f.Size) || !t.lit(",\"mtime\":") || !t.str(f.Mtime) || !t.lit(",\"mode\":") ||
      !t.uint32(f.Mode)) {
    return false;
  }
  f.Status.clear();
  size_t chunks = 0;
  if (t.peek() == ',') {
    if (!t.lit(",\"")) return false;
    if (t.peek() == 's') {
      if (!t.lit("status\":") || !t.str(f.Status)) return false;
      if (t.peek() == ',' && !t.lit(",\"")) return false;
    }
    if (t.peek() == 'c') {
      bool none = false;
      if (!t.lit("chunks\":")) return false;
      const bool ok = writtenList(t, &none, [&] {
        if (chunks == f.Chunks.size()) f.Chunks.emplace_back();
        ChunkRef& c = f.Chunks[chunks++];
        return t.lit("{\"hash\":") && t.str(c.Hash) && t.lit(",\"size\":") && t.int64(c.Size) && t.lit("}");
      });
      // "chunks" is left out, never written null.
      if (!ok || none) return false;
    }
  }
  f.Chunks.resize(chunks);
  return t.lit("}");
}

}  // namespace

bool DecodeWrittenManifest(const ManifestTextReader& read, Manifest* m,
                           const std::function<void(const std::string&, std::span<const FileEntry>)>& on_files) {
  writtenText t(read);
  Manifest& h = *m;
  if (!t.lit("{\"version\":") || !t.int64(h.Version) || h.Version < 2 || !t.lit(",\"sourceId\":") ||
      !t.int64(h.SourceID)) {
    return false;
  }
  h.CloudID.clear();
  if (!t.lit(",\"")) return false;
  if (t.peek() == 'c' && (!t.lit("cloudId\":") || !t.str(h.CloudID) || !t.lit(",\""))) return false;
  if (!t.lit("sourceName\":") || !t.str(h.SourceName) || !t.lit(",\"sourcePath\":") || !t.str(h.SourcePath) ||
      !t.lit(",\"timestamp\":") || !t.str(h.Timestamp) || !t.lit(",\"deviceId\":") || !t.str(h.DeviceID) ||
      !t.lit(",\"dirs\":{")) {
    return false;
  }
  h.Dirs.clear();
  // The files of the folder being read, their records (and the room of
  // their texts) used again by the next folder.
  std::vector<FileEntry> files;
  std::string key;
  bool first = true;
  while (t.peek() != '}') {
    if (!first && !t.lit(",")) return false;
    if (!t.str(key) || !t.lit(":")) return false;
    // Keys in strictly ascending order: none is given twice, and each goes
    // at the end of the table.
    if (!first && !(h.Dirs.rbegin()->first < key)) return false;
    first = false;
    if (t.peek() == 'n') {
      if (!t.lit("null")) return false;
      h.Dirs.emplace_hint(h.Dirs.end(), key, std::nullopt);
      continue;
    }
    size_t n = 0;
    bool none = false;
    if (!t.lit("{\"files\":") || !writtenList(t, &none, [&] {
          if (n == files.size()) files.emplace_back();
          return writtenFile(t, files[n++]);
        })) {
      return false;
    }
    Dir dir;
    if (!t.lit(",\"subdirs\":") || !writtenList(t, &none, [&] { return t.str(dir.SubDirs.emplace_back()); }) ||
        !t.lit("}")) {
      return false;
    }
    h.Dirs.emplace_hint(h.Dirs.end(), key, std::move(dir));
    if (n > 0) on_files(key, std::span<const FileEntry>(files.data(), n));
  }
  ManifestStats& st = h.Stats;
  st = ManifestStats{};
  if (!t.lit("},\"stats\":{\"fileCount\":") || !t.int64(st.FileCount) || !t.lit(",\"totalSize\":") ||
      !t.int64(st.TotalSize) || !t.lit(",\"newFiles\":") || !t.int64(st.NewFiles) || !t.lit(",\"changedFiles\":") ||
      !t.int64(st.ChangedFiles) || !t.lit(",\"unchangedFiles\":") || !t.int64(st.UnchangedFiles) ||
      !t.lit(",\"deletedFiles\":") || !t.int64(st.DeletedFiles) || !t.lit(",\"newBytes\":") || !t.int64(st.NewBytes)) {
    return false;
  }
  if (t.peek() == ',' && (!t.lit(",\"scanErrors\":") || !t.int64(st.ScanErrors))) return false;
  if (!t.lit("}")) return false;
  h.Completeness.clear();
  if (t.peek() == ',' && (!t.lit(",\"completeness\":") || !t.str(h.Completeness))) return false;
  return t.lit("}") && t.atEnd();
}

}  // namespace ombrel::simple
