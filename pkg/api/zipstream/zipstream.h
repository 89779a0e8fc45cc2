// A ZIP archive written as a stream, straight to a sink such as an HTTP
// response: every entry is stored without compression, its CRC-32 and sizes
// are known before its local header is written (no data descriptors),
// names carry the UTF-8 flag, and each entry carries its modification time
// (the MS-DOS time and date in local time, and the extended timestamp field
// in UTC seconds) and its Unix mode. ZIP64 records
// (PKWARE application note 4.5) are written where an entry's size or offset,
// the central directory or the entry count exceed the classic fields.
//
// Thread safety: a Writer belongs to one task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace tarnel::api::zipstream {

// Receives the archive's bytes in order; an error stops the writer.
using Sink = std::function<base::Status(std::string_view)>;

// The CRC-32 (ISO 3309, as ZIP uses it) of data, continued from crc.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

// What an entry records of its file besides name and content.
struct EntryInfo {
  // Seconds since the Unix epoch; 0 or less: none recorded (MS-DOS time
  // and date 0, no extended timestamp).
  int64_t mtime = 0;
  // Permission bits (the low 12 bits are used); 0: 0644 for a file, 0755
  // for a folder.
  uint32_t mode = 0;
};

class Writer {
 public:
  explicit Writer(Sink sink);

  // A folder entry: name + "/" unless it already ends with "/".
  base::Status AddDir(std::string_view name, const EntryInfo& info = {});
  // A file entry with its whole content.
  base::Status AddFile(std::string_view name, std::string_view data, const EntryInfo& info = {});
  // A file entry whose size and CRC-32 are known before its content is
  // written: the content follows through Write, exactly `size` bytes, and
  // the entry ends at the next Add*/Close.
  base::Status BeginFile(std::string_view name, uint64_t size, uint32_t crc, const EntryInfo& info = {});
  base::Status Write(std::string_view data);
  // Writes the central directory and the end records. An entry begun but
  // not completed fails the close (the archive would be invalid).
  base::Status Close();

  // Entries written so far and bytes handed to the sink.
  size_t entries() const { return entries_.size(); }
  uint64_t offset() const { return offset_; }

 private:
  struct entry {
    std::string name;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint64_t offset = 0;
    bool dir = false;
    EntryInfo info;
  };
  base::Status begin(std::string_view name, uint64_t size, uint32_t crc, bool dir, const EntryInfo& info);
  base::Status finishOpen();
  base::Status emit(std::string_view bytes);

  Sink sink_;
  std::vector<entry> entries_;
  uint64_t offset_ = 0;
  uint64_t remaining_ = 0;  // content still owed by the open entry
  bool open_ = false;
  bool closed_ = false;
  base::Status failed_ = base::OkStatus();
};

}  // namespace tarnel::api::zipstream
