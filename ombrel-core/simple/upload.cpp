// The upload workers: a bounded queue of 4 x workers entries fed in scan
// order by the pipeline's task; each worker records its outcome under one
// lock that is never held while a file is read or a blob stored.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "ombrel-core/simple/pipeline.h"
#include "pkg/base/log.h"
#include "pkg/base/saturate.h"

namespace ombrel::simple {

namespace {

class FileQueue {
 public:
  explicit FileQueue(size_t cap) : cap_(cap) {}

  // False when the context ended or the queue was closed while waiting for
  // room.
  bool Push(const base::Context& ctx, const scanEntry* e) {
    std::unique_lock<std::mutex> lock(mu_);
    spinWhile(lock, [&] { return q_.size() >= cap_ && !ctx.Done() && !closed_; });
    if (q_.size() >= cap_ && !closed_) {
      ++pushWaiting_;
      room_.wait(lock, [&] { return q_.size() < cap_ || ctx.Done() || closed_; });
      --pushWaiting_;
    }
    if (ctx.Done() || closed_) return false;
    q_.push_back(e);
    // Wake a worker only when one sleeps: most hand-overs find them busy.
    if (popWaiting_ > 0) ready_.notify_one();
    return true;
  }
  // nullptr once closed and empty.
  const scanEntry* Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    spinWhile(lock, [&] { return q_.empty() && !closed_; });
    if (q_.empty() && !closed_) {
      ++popWaiting_;
      ready_.wait(lock, [&] { return !q_.empty() || closed_; });
      --popWaiting_;
    }
    if (q_.empty()) return nullptr;
    const scanEntry* e = q_.front();
    q_.pop_front();
    // The dispatcher sleeps until half the queue is free, not one slot:
    // waking it per file costs more than a file on the fast path.
    if (pushWaiting_ > 0 && q_.size() <= cap_ / 2) room_.notify_one();
    return e;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
  }
  void Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    room_.notify_all();
  }

 private:
  // Yields the processor a few times before sleeping: on the fast path a
  // file takes a few microseconds, less than a sleep and wake-up.
  template <class Pred>
  static void spinWhile(std::unique_lock<std::mutex>& lock, Pred busy) {
    for (int i = 0; i < 32 && busy(); ++i) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }

  size_t cap_;
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<const scanEntry*> q_;
  bool closed_ = false;
  int pushWaiting_ = 0;
  int popWaiting_ = 0;
};

}  // namespace

uploadTally SimplePipeline::runUploadWorkers(const base::Context& ctx, const std::vector<scanEntry>& files,
                                             const FileMap& baseline, Manifest& m) {
  const int n = workerCount();
  FileQueue queue(static_cast<size_t>(4 * n));
  auto wake = ctx.OnDone([&queue] { queue.Wake(); });
  uploadTally tally;
  std::mutex mu;
  std::atomic<bool> stop{false};

  auto worker = [&] {
    for (;;) {
      const scanEntry* f = queue.Pop();
      if (f == nullptr || ctx.Done() || stop.load()) return;
      fileOutcome out = processFile(ctx, baseline, *f);
      bool locked = false;
      if (!out.err.ok() && base::Is(out.err, ErrBlobNotDurable)) {
        // A record the store may show but not keep: nothing may name it.
        std::lock_guard<std::mutex> lock(mu);
        if (tally.fatal.ok()) tally.fatal = out.err;
        stop.store(true);
        queue.Close();
        return;
      }
      if (!out.err.ok()) {
        locked = isFileLockedError(out.err);
        {
          std::lock_guard<std::mutex> lock(mu);
          if (locked) {
            tally.lockedCount++;
            tally.lockedPaths.push_back(f->relPath);
          } else {
            tally.failedCount++;
            tally.failedPaths.push_back(f->relPath);
            tally.failureTexts.push_back(base::Format("%s: %v", f->relPath, out.err));
          }
          FileEntry e;
          e.Name = f->relPath;
          e.Size = f->size;
          e.Mtime = f->mtime;
          e.Mode = f->mode;
          e.Status = locked ? "locked" : "error";
          m.AddFile(std::move(e));
        }
        base::Log().Warn(
            locked ? "OMBREL file locked by another process, skipped after retries" : "OMBREL file processing failed",
            {{"source_id", cfg.SourceID},
             {"repo", cfg.RepoRoot},
             {"file", f->relPath},
             {"error", out.err},
             {"session_id", cfg.SessionID}});
        if (progress) progress->FileProcessed(f->relPath, f->size, false, false);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        if (out.entry) m.AddFile(std::move(*out.entry));
        if (out.isNew) {
          tally.newCount++;
        } else if (out.changed) {
          tally.changedCount++;
        } else {
          tally.unchangedCount++;
        }
        tally.uploadedBytes = base::SaturatingAdd(tally.uploadedBytes, out.uploadedBytes);
      }
      if (progress) progress->FileProcessed(f->relPath, f->size, out.isNew, out.changed);
    }
  };

  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) workers.emplace_back(worker);
  for (const auto& f : files) {
    if (ctx.Done() || stop.load()) break;
    if (!queue.Push(ctx, &f)) break;
    if (ctx.Done()) break;
  }
  queue.Close();
  for (auto& t : workers) t.join();
  return tally;
}

}  // namespace ombrel::simple
