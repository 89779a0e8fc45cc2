/*
 * Builds an uncompressed ZIP archive front to back and never goes back to bytes already sent, so
 * whatever a header states must be known before it goes out. Each added entry passes through
 * begin, which settles the previous entry, sends the local header and remembers the entry; Write
 * then passes content through, and Close turns the remembered entries into the central directory
 * and the end records. All output leaves through emit, whose running offset_ supplies the
 * positions the directory needs and whose stored failure stops later output. remaining_ and open_
 * hold the content to the announced size.
 */
#include "pkg/api/zipstream/zipstream.h"

#include <zlib.h>

#include <ctime>
#include <limits>
#include <utility>

namespace tarnel::api::zipstream {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kZip64ExtraID = 0x0001;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
// Made by Unix (3): external attributes carry the mode in the high half.
constexpr uint16_t kMadeByUnix = 3 << 8;
// The largest 32-bit value doubles as the mark that the real value sits in a ZIP64 record, so the
// tests below use >=: a size of exactly 0xFFFFFFFF already goes to ZIP64. kMax16 does the same for
// the entry count.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;

// Collects header bytes low byte first, whatever the host's byte order: u32(0x04034b50) yields 50
// 4b 03 04.
class buf {
 public:
  void u16(uint16_t v) {
    s_.push_back(static_cast<char>(v & 0xFF));
    s_.push_back(static_cast<char>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v & 0xFFFF));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v & kMax32));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void bytes(std::string_view b) { s_.append(b); }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

constexpr uint16_t kExtTimeExtraID = 0x5455;  // "UT": extended timestamp
constexpr uint16_t kExtTimeSize = 5;          // flags and the modification time

// The MS-DOS time and date of an instant, in local time; 0 and 0 for none
// or a time outside the years MS-DOS dates can hold (1980 to 2107).
std::pair<uint16_t, uint16_t> dosTimeDate(int64_t unix_seconds) {
  if (unix_seconds <= 0) return {0, 0};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {0, 0};
  const int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return {0, 0};
  // Seconds are halved to fit five bits: 14:30:20 gives 14 << 11 | 30 << 5 | 10 = 29642, and so
  // does 14:30:21.
  const auto time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // 5 March 2024 gives 44 << 9 | 3 << 5 | 5 = 22629; tm_mon counts from 0, hence the + 1.
  const auto date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

// The field has 32 bits for the seconds, so a later time is left out rather than cut short. begin
// and Close both ask here, which keeps their announced extra lengths in step with what extTime
// appends.
bool hasExtTime(const EntryInfo& info) { return info.mtime > 0 && info.mtime <= kMax32; }

// The extended timestamp field: the modification time only, in local and
// central headers alike.
void extTime(buf& h, const EntryInfo& info) {
  h.u16(kExtTimeExtraID);
  h.u16(kExtTimeSize);
  h.bytes(std::string_view("\x01", 1));
  h.u32(static_cast<uint32_t>(info.mtime));
}

// The external attributes: the Unix type and permission bits in the high
// half, the MS-DOS folder bit for a folder.
uint32_t externalAttributes(bool dir, const EntryInfo& info) {
  // Low 12 bits of zero select the default. A file with 0644 becomes 0100644 << 16 = 0x81A40000, a
  // folder with 0755 becomes 0x41ED0010.
  const uint32_t perm = info.mode & 07777 ? info.mode & 07777 : (dir ? 0755u : 0644u);
  return dir ? (((040000u | perm) << 16) | 0x10) : ((0100000u | perm) << 16);
}

}  // namespace

uint32_t Crc32(std::string_view data, uint32_t crc) {
  return static_cast<uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

Writer::Writer(Sink sink) : sink_(std::move(sink)) {}

// The first sink error is kept and returned from then on without calling the sink again, since
// bytes after a gap would sit at wrong offsets.
base::Status Writer::emit(std::string_view bytes) {
  if (!failed_.ok()) return failed_;
  if (auto st = sink_(bytes); !st.ok()) {
    failed_ = base::Error::Wrap("zip write", st.error());
    return failed_;
  }
  offset_ += bytes.size();
  return base::OkStatus();
}

// An entry still owing content stays open, so each later add or Close fails here too until Write
// has delivered the rest.
base::Status Writer::finishOpen() {
  if (!open_) return base::OkStatus();
  if (remaining_ != 0) {
    return base::Errorf("zip entry %s: %d bytes of content missing", entries_.back().name, remaining_);
  }
  open_ = false;
  return base::OkStatus();
}

base::Status Writer::begin(std::string_view name, uint64_t size, uint32_t crc, bool dir, const EntryInfo& info) {
  if (closed_) return base::Error("zip: archive already closed");
  if (!failed_.ok()) return failed_;
  if (auto st = finishOpen(); !st.ok()) return st;
  if (name.empty() || name == "/") return base::Error("zip: empty entry name");
  if (name.find('\0') != std::string_view::npos) return base::Error("zip: entry name holds NUL");
  if (name.size() > kMax16) return base::Errorf("zip: entry name of %d bytes is too long", name.size());

  // offset_ is read before the header is sent: it is where this local header starts, which the
  // central directory has to record.
  entry e{std::string(name), size, crc, offset_, dir, info};
  const bool big = size >= kMax32;
  const bool stamped = hasExtTime(info);
  const auto [dosTime, dosDate] = dosTimeDate(info.mtime);
  buf h;
  h.u32(kLocalSig);
  h.u16(big ? kVersion45 : kVersion20);
  h.u16(kFlagUTF8);
  h.u16(0);  // stored
  h.u16(dosTime);
  h.u16(dosDate);
  h.u32(crc);
  h.u32(big ? kMax32 : static_cast<uint32_t>(size));
  h.u32(big ? kMax32 : static_cast<uint32_t>(size));
  h.u16(static_cast<uint16_t>(name.size()));
  // Must match the bytes appended after the name, or readers look for the content in the wrong
  // place: 20 for ZIP64 (id, length, two sizes) and 9 for the timestamp, 29 with both.
  h.u16(static_cast<uint16_t>((big ? 20 : 0) + (stamped ? 4 + kExtTimeSize : 0)));
  h.bytes(name);
  if (big) {
    // In a local header the ZIP64 field holds both sizes.
    h.u16(kZip64ExtraID);
    h.u16(16);
    h.u64(size);
    h.u64(size);
  }
  if (stamped) extTime(h, info);
  if (auto st = emit(h.str()); !st.ok()) return st;
  // Remembered only once its header is out, so the central directory never lists an entry whose
  // header failed.
  entries_.push_back(std::move(e));
  remaining_ = size;
  // An entry of size 0 is complete at once; AddFile's empty Write then just reports failed_.
  open_ = size > 0;
  return base::OkStatus();
}

base::Status Writer::AddDir(std::string_view name, const EntryInfo& info) {
  std::string n(name);
  // An empty name turns into "/", which begin refuses.
  if (n.empty() || n.back() != '/') n.push_back('/');
  return begin(n, 0, 0, true, info);
}

base::Status Writer::AddFile(std::string_view name, std::string_view data, const EntryInfo& info) {
  if (auto st = BeginFile(name, data.size(), Crc32(data), info); !st.ok()) return st;
  return Write(data);
}

base::Status Writer::BeginFile(std::string_view name, uint64_t size, uint32_t crc, const EntryInfo& info) {
  if (!name.empty() && name.back() == '/') return base::Errorf("zip: file entry %s ends with /", name);
  return begin(name, size, crc, false, info);
}

base::Status Writer::Write(std::string_view data) {
  if (data.empty()) return failed_;
  // Checked before anything is sent, so a refused piece leaves the entry as it was.
  if (!open_ || data.size() > remaining_) {
    return base::Error("zip: content beyond the size of the open entry");
  }
  if (auto st = emit(data); !st.ok()) return st;
  remaining_ -= data.size();
  return base::OkStatus();
}

base::Status Writer::Close() {
  if (closed_) return base::OkStatus();
  if (auto st = finishOpen(); !st.ok()) return st;
  if (!failed_.ok()) return failed_;
  closed_ = true;

  const uint64_t cdStart = offset_;
  for (const entry& e : entries_) {
    const bool bigSize = e.size >= kMax32;
    const bool bigOff = e.offset >= kMax32;
    uint16_t extra = (bigSize ? 16 : 0) + (bigOff ? 8 : 0);
    const bool stamped = hasExtTime(e.info);
    const auto [dosTime, dosDate] = dosTimeDate(e.info.mtime);
    buf h;
    h.u32(kCentralSig);
    const uint16_t needed = (bigSize || bigOff) ? kVersion45 : kVersion20;
    h.u16(kMadeByUnix | kVersion45);
    h.u16(needed);
    h.u16(kFlagUTF8);
    h.u16(0);
    h.u16(dosTime);
    h.u16(dosDate);
    h.u32(e.crc);
    h.u32(bigSize ? kMax32 : static_cast<uint32_t>(e.size));
    h.u32(bigSize ? kMax32 : static_cast<uint32_t>(e.size));
    h.u16(static_cast<uint16_t>(e.name.size()));
    h.u16(static_cast<uint16_t>((extra ? extra + 4 : 0) + (stamped ? 4 + kExtTimeSize : 0)));
    h.u16(0);  // comment
    h.u16(0);  // disk
    h.u16(0);  // internal attributes
    h.u32(externalAttributes(e.dir, e.info));
    h.u32(bigOff ? kMax32 : static_cast<uint32_t>(e.offset));
    h.bytes(e.name);
    // Holds only the values whose classic fields are saturated, sizes before offset: a small entry
    // beyond 4 GiB gets 8 bytes, a big one there 24.
    if (extra) {
      h.u16(kZip64ExtraID);
      h.u16(extra);
      if (bigSize) {
        h.u64(e.size);
        h.u64(e.size);
      }
      if (bigOff) h.u64(e.offset);
    }
    if (stamped) extTime(h, e.info);
    if (auto st = emit(h.str()); !st.ok()) return st;
  }
  const uint64_t cdSize = offset_ - cdStart;
  const uint64_t count = entries_.size();
  const bool zip64 = count >= kMax16 || cdSize >= kMax32 || cdStart >= kMax32;

  buf t;
  if (zip64) {
    const uint64_t end64At = offset_;
    t.u32(kEnd64Sig);
    // Counts from the next field on: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    t.u64(44);  // size of the rest of this record
    t.u16(kMadeByUnix | kVersion45);
    t.u16(kVersion45);
    t.u32(0);  // this disk
    t.u32(0);  // disk of the central directory
    t.u64(count);
    t.u64(count);
    t.u64(cdSize);
    t.u64(cdStart);
    t.u32(kEnd64LocatorSig);
    t.u32(0);
    // The locator has a fixed size and sits right before the classic end record, so a reader
    // working backwards finds the ZIP64 record through this offset.
    t.u64(end64At);
    t.u32(1);  // disks in total
  }
  t.u32(kEndSig);
  t.u16(0);
  t.u16(0);
  const uint16_t count16 = count >= kMax16 ? kMax16 : static_cast<uint16_t>(count);
  t.u16(count16);
  t.u16(count16);
  t.u32(cdSize >= kMax32 ? kMax32 : static_cast<uint32_t>(cdSize));
  t.u32(cdStart >= kMax32 ? kMax32 : static_cast<uint32_t>(cdStart));
  t.u16(0);  // comment
  return emit(t.str());
}

}  // namespace tarnel::api::zipstream
