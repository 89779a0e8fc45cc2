// Live progress of one backup run.
//
// ProgressTracker holds the Progress record, applies every change under a
// lock and hands a copy to the callback after each change. The callback runs
// outside the record's lock, on the task that made the change, one call at a
// time. Nothing is throttled: one call per phase change, one for the totals
// and one per finished file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/time.h"

namespace ombrel::simple {

using Phase = std::string;
inline constexpr std::string_view kPhaseScanning = "scanning";
inline constexpr std::string_view kPhaseUploading = "uploading";
inline constexpr std::string_view kPhaseComplete = "complete";

struct Progress {
  int64_t SourceID = 0;
  std::string SourceName;
  simple::Phase Phase;
  int TotalFiles = 0;
  int ProcessedFiles = 0;
  int64_t TotalBytes = 0;
  int64_t ProcessedBytes = 0;
  int NewFiles = 0;
  int ChangedFiles = 0;
  int UnchangedFiles = 0;     // unchanged, failed and locked
  int64_t UploadedBytes = 0;  // scan-time sizes of new and changed files
  std::string CurrentFile;
  double BytesPerSecond = 0;
  base::Time StartedAt;  // zero until the phase "scanning" is entered
  double EstimatedEtaSec = 0;
};

// The record's JSON form (keys sourceId ... estimatedEtaSec, in field order).
std::string MarshalProgress(const Progress& p);

using ProgressCallback = std::function<void(Progress)>;

class ProgressTracker {
 public:
  // clock: nullptr means the system clock.
  ProgressTracker(int64_t sourceID, std::string sourceName, ProgressCallback callback,
                  std::shared_ptr<base::Clock> clock = nullptr);

  void SetPhase(std::string_view phase);
  void SetTotal(int files, int64_t bytes);
  // A failed or locked file passes both flags clear.
  void FileProcessed(const std::string& relPath, int64_t size, bool isNew, bool isChanged);

  Progress Snapshot() const;

 private:
  void update(const std::function<void(Progress&)>& change);

  mutable std::mutex mu;
  Progress progress;
  ProgressCallback callback;
  std::shared_ptr<base::Clock> clock;
  base::Time start;
  std::mutex cbMu;
};

}  // namespace ombrel::simple
