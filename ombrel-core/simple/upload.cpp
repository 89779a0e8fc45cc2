// The upload workers: a bounded queue of 4 x workers files fed in scan
// order by the pipeline's task, and the chunk tasks of large files (see
// work_queue.h); each worker records its outcome under one lock that is
// never held while a file is read or a blob stored.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "ombrel-core/simple/chunker.h"
#include "ombrel-core/simple/pipeline.h"
#include "ombrel-core/simple/work_queue.h"
#include "pkg/base/log.h"
#include "pkg/base/saturate.h"

namespace ombrel::simple {

bool WorkQueue::PushFile(const base::Context& ctx, const scanEntry* e) {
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

bool WorkQueue::Pop(Job& out) {
  std::unique_lock<std::mutex> lock(mu_);
  spinWhile(lock, [&] { return idle(); });
  if (idle()) {
    ++popWaiting_;
    ready_.wait(lock, [&] { return !idle(); });
    --popWaiting_;
  }
  if (!tasks_.empty()) {
    out.task = std::move(tasks_.front());
    tasks_.pop_front();
    out.file = nullptr;
    return true;
  }
  if (q_.empty()) return false;
  out.task = nullptr;
  out.file = q_.front();
  q_.pop_front();
  ++busy_;
  // The dispatcher sleeps until half the queue is free, not one slot:
  // waking it per file costs more than a file on the fast path.
  if (pushWaiting_ > 0 && q_.size() <= cap_ / 2) room_.notify_one();
  return true;
}

void WorkQueue::CloseFiles() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  ready_.notify_all();
  room_.notify_all();
}

void WorkQueue::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  room_.notify_all();
}

void WorkQueue::FileDone() {
  std::lock_guard<std::mutex> lock(mu_);
  --busy_;
  if (busy_ == 0 && closed_) ready_.notify_all();
}

void WorkQueue::runOne(std::unique_lock<std::mutex>& lock) {
  std::function<void()> t = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  t();
  lock.lock();
}

void WorkQueue::PushTask(int64_t bytes, std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  while (inFlight_ > 0 && inFlight_ + bytes > budget_) {
    if (!tasks_.empty()) {
      runOne(lock);
    } else {
      taskEnded_.wait(lock);
    }
  }
  inFlight_ += bytes;
  tasks_.push_back([this, bytes, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> l(mu_);
    inFlight_ -= bytes;
    taskEnded_.notify_all();
  });
  if (popWaiting_ > 0) ready_.notify_one();
}

void WorkQueue::HelpUntil(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!done()) {
    if (!tasks_.empty()) {
      runOne(lock);
    } else {
      taskEnded_.wait(lock);
    }
  }
}

// Yields the processor a few times before sleeping: on the fast path a file
// takes a few microseconds, less than a sleep and wake-up.
template <class Pred>
void WorkQueue::spinWhile(std::unique_lock<std::mutex>& lock, Pred busy) {
  for (int i = 0; i < 32 && busy(); ++i) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
}

uploadTally SimplePipeline::runUploadWorkers(const base::Context& ctx, const std::vector<scanEntry>& files,
                                             const FileMap& baseline, Manifest& m) {
  const int n = workerCount();
  // Chunk tasks hold at most two of the largest chunks at once (about
  // eight chunks of the usual size, one per worker).
  WorkQueue queue(static_cast<size_t>(4 * n), 2 * static_cast<int64_t>(kCDCMaxSize));
  auto wake = ctx.OnDone([&queue] { queue.Wake(); });
  work = &queue;
  uploadTally tally;
  std::mutex mu;
  std::atomic<bool> stop{false};

  auto worker = [&] {
    WorkQueue::Job job;
    while (queue.Pop(job)) {
      if (job.task) {
        job.task();
        continue;
      }
      // Files left once the run stops are passed over; chunk tasks still
      // run (they see the stop themselves) so that their readers end.
      const scanEntry* f = job.file;
      struct Done {
        WorkQueue& q;
        ~Done() { q.FileDone(); }
      } done{queue};
      if (ctx.Done() || stop.load()) continue;
      fileOutcome out = processFile(ctx, baseline, *f);
      bool locked = false;
      if (!out.err.ok() && base::Is(out.err, ErrBlobNotDurable)) {
        // A record the store may show but not keep: nothing may name it.
        std::lock_guard<std::mutex> lock(mu);
        if (tally.fatal.ok()) tally.fatal = out.err;
        stop.store(true);
        queue.CloseFiles();
        continue;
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
    if (!queue.PushFile(ctx, &f)) break;
    if (ctx.Done()) break;
  }
  queue.CloseFiles();
  for (auto& t : workers) t.join();
  work = nullptr;
  return tally;
}

}  // namespace ombrel::simple
