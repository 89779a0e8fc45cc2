/*
 * Keeps one running record of a job's file and byte counts, phase, upload rate and remaining time,
 * and turns such a record into JSON. The setters go through update, which edits the record under
 * mu, copies it there and passes the copy to the callback once mu is released. The rate is
 * measured from the tracker's construction, so time spent before the first file lowers it.
 */
#include "ombrel-core/simple/progress.h"

#include <chrono>

#include "pkg/base/json.h"
#include "pkg/base/saturate.h"

namespace ombrel::simple {

std::string MarshalProgress(const Progress& p) {
  base::Json j = base::Json::object();
  j["sourceId"] = p.SourceID;
  j["sourceName"] = p.SourceName;
  j["phase"] = p.Phase;
  j["totalFiles"] = p.TotalFiles;
  j["processedFiles"] = p.ProcessedFiles;
  j["totalBytes"] = p.TotalBytes;
  j["processedBytes"] = p.ProcessedBytes;
  j["newFiles"] = p.NewFiles;
  j["changedFiles"] = p.ChangedFiles;
  j["unchangedFiles"] = p.UnchangedFiles;
  j["uploadedBytes"] = p.UploadedBytes;
  j["currentFile"] = p.CurrentFile;
  j["bytesPerSecond"] = p.BytesPerSecond;
  j["startedAt"] = p.StartedAt.FormatRFC3339Nano();
  j["estimatedEtaSec"] = p.EstimatedEtaSec;
  return base::JsonEncode(j);
}

ProgressTracker::ProgressTracker(int64_t sourceID, std::string sourceName, ProgressCallback cb,
                                 std::shared_ptr<base::Clock> clk)
    : callback(std::move(cb)), clock(clk ? std::move(clk) : base::SystemClock()) {
  progress.SourceID = sourceID;
  progress.SourceName = std::move(sourceName);
  progress.Phase = std::string(kPhaseScanning);
  start = clock->Now();
}

void ProgressTracker::update(const std::function<void(Progress&)>& change) {
  Progress copy;
  {
    std::lock_guard<std::mutex> lock(mu);
    change(progress);
    copy = progress;
  }
  if (callback) {
    // This mutex is not recursive: the callback may take a Snapshot, but must not call a setter of
    // the same tracker.
    std::lock_guard<std::mutex> lock(cbMu);
    callback(std::move(copy));
  }
}

void ProgressTracker::SetPhase(std::string_view phase) {
  base::Time now = clock->Now();
  update([&](Progress& p) {
    p.Phase = std::string(phase);
    // Entering scanning again moves StartedAt but leaves the counters, and the start time the rate
    // is based on, as they were.
    if (phase == kPhaseScanning) p.StartedAt = now;
  });
}

void ProgressTracker::SetTotal(int files, int64_t bytes) {
  update([&](Progress& p) {
    p.TotalFiles = files;
    p.TotalBytes = bytes;
  });
}

void ProgressTracker::FileProcessed(const std::string& relPath, int64_t size, bool isNew, bool isChanged) {
  base::Time now = clock->Now();
  update([&](Progress& p) {
    p.ProcessedFiles++;
    p.ProcessedBytes = base::SaturatingAdd(p.ProcessedBytes, size);
    p.CurrentFile = relPath;
    if (isNew) {
      p.NewFiles++;
      p.UploadedBytes = base::SaturatingAdd(p.UploadedBytes, size);
    } else if (isChanged) {
      p.ChangedFiles++;
      p.UploadedBytes = base::SaturatingAdd(p.UploadedBytes, size);
    } else {
      p.UnchangedFiles++;
    }
    double s = std::chrono::duration<double>(now.Sub(start)).count();
    // Without elapsed time there is no divisor. The counters changed above are still delivered.
    if (s <= 0) return;
    p.BytesPerSecond = static_cast<double>(p.UploadedBytes) / s;
    int64_t remaining = base::SaturatingAdd(p.TotalBytes, -p.ProcessedBytes);
    // With 400 bytes in total and 100 processed, all uploaded within 1 s, 300 remain at 100 per
    // second, which gives 3 s. Otherwise the previous estimate stands.
    if (p.BytesPerSecond > 0 && remaining > 0) p.EstimatedEtaSec = static_cast<double>(remaining) / p.BytesPerSecond;
  });
}

Progress ProgressTracker::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu);
  return progress;
}

}  // namespace ombrel::simple
