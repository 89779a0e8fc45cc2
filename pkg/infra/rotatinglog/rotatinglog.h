// The server's application log file with size-based rotation.
//
// A Writer appends whole records to <dir>/<baseName>. When the file reaches
// maxSize bytes it is shifted into the numbered series <baseName>.1 (newest)
// .. <baseName>.<maxFiles-1> (oldest) and a fresh file is started. A record
// is never split: the file that receives the record crossing the limit is
// rotated after it.
//
// When a new file cannot be opened after a rotation, the writer keeps
// trying on each later write, so a passing failure (a full disk, a folder
// moved for a moment) never silences the log for the rest of the run. Only
// Close ends writing for good.
//
// Thread safety: every method may be called from any thread; one mutex
// serialises writes, rotation and Close. ReadLastN reads without the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace tarnel::rotatinglog {

inline constexpr std::string_view kDefaultBaseName = "tarnel.log";
inline constexpr int64_t kDefaultMaxSize = 10 * 1024 * 1024;
inline constexpr int kDefaultMaxFiles = 5;

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes one whole record. With no current file (closed, or a reopen that
  // keeps failing) the record is dropped and reported as written.
  base::Result<size_t> Write(std::string_view record);
  base::Result<size_t> Write(base::ByteView record) { return Write(base::AsString(record)); }
  // Closes the current file; later writes are dropped.
  base::Status Close();
  std::string CurrentPath() const;
  // The last n bytes of the current file, starting after the first line feed
  // among them when the file is longer than n.
  base::Result<std::string> ReadLastN(int64_t n) const;

 private:
  friend base::Result<std::shared_ptr<Writer>> New(std::string dir, std::string baseName, int64_t maxSize,
                                                   int maxFiles);
  Writer(std::string dir, std::string baseName, int64_t maxSize, int maxFiles);
  base::Status openCurrent();  // needs mu_
  void rotate();               // needs mu_
  void purge();                // needs mu_
  void closeFile();            // needs mu_

  mutable std::mutex mu_;
  const std::string dir_;
  const std::string baseName_;
  const int64_t maxSize_;
  const int maxFiles_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool closed_ = false;
};

// Creates the folder (0755, with parents) and opens the current file (0644).
// An empty base name, a size of 0 or below and a count of 0 or below take the
// defaults above.
base::Result<std::shared_ptr<Writer>> New(std::string dir, std::string baseName, int64_t maxSize, int maxFiles);

// A sink for base's log handlers (base::NewTextHandler / NewJSONHandler):
// every formatted line becomes one record of the writer, which the sink keeps
// alive. Lines written after Close are dropped.
base::LogSink Sink(std::shared_ptr<Writer> w);

}  // namespace tarnel::rotatinglog
