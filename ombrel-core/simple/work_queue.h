// The upload workers' queue: files in scan order, bounded, and chunk tasks
// of large files, taken first. A worker that reads a large file cuts it and
// hands each chunk to the other workers as a task; the chunk bytes in the
// queue and in the works are bounded by a byte budget, and a reader over
// the budget runs queued tasks itself, so that no reader ever waits on a
// worker that waits on it.
//
// There are more workers than processors: most of a small file's time is
// the wait for its blob's flush, and the flushes of many workers overlap.
// Only the processor workers ("heavy") take large files and chunk tasks, so
// that the large buffers stay with a few threads; the others take small
// files only. What the small files being read may hold is bounded in bytes:
// a worker takes a file's size from the file budget before reading it (a
// heavy worker runs queued tasks while it waits).
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "ombrel-core/simple/scan.h"
#include "pkg/base/context.h"

namespace ombrel::simple {

class WorkQueue {
 public:
  // Files of heavyFrom bytes or more go to the heavy workers only.
  WorkQueue(size_t fileCap, int64_t taskBudget, int64_t fileBudget = INT64_MAX, int64_t heavyFrom = INT64_MAX)
      : cap_(fileCap), budget_(taskBudget), fileBudget_(fileBudget), heavyFrom_(heavyFrom) {}

  // False when the context ended or the files were closed while waiting
  // for room.
  bool PushFile(const base::Context& ctx, const scanEntry* e);
  // No more files; the workers end once the files and tasks are done and
  // no file is being processed (its chunks may still become tasks).
  void CloseFiles();
  // Wakes a dispatcher waiting for room (the context ended).
  void Wake();

  struct Job {
    std::function<void()> task;
    const scanEntry* file = nullptr;
  };
  // Heavy: the next task, else the next large file, else the next small
  // one; false at the end. Not heavy: the next small file; false once the
  // files are closed and none is left. A file handed out is being
  // processed until FileDone.
  bool Pop(Job& out, bool heavy = true);
  void FileDone();
  // The files queued and not yet handed out.
  size_t QueuedFiles();
  // Queues a task holding bytes of chunk data. While the budget is spent
  // (and some task is in flight), the caller runs queued tasks or waits
  // for running ones to end.
  void PushTask(int64_t bytes, std::function<void()> task);
  // Runs queued tasks or waits until done() holds; done is read under the
  // queue's lock after every task that ends.
  void HelpUntil(const std::function<bool()>& done);
  // Takes bytes (at most the whole budget) from the file budget, running
  // queued tasks while it is spent when runTasks is set; returns what was
  // taken, for ReleaseFileBytes.
  int64_t TakeFileBytes(int64_t bytes, bool runTasks = true);
  void ReleaseFileBytes(int64_t bytes);

 private:
  template <class Pred>
  static void spinWhile(std::unique_lock<std::mutex>& lock, Pred busy);
  bool idle() const { return tasks_.empty() && big_.empty() && q_.empty() && !(closed_ && busy_ == 0); }
  bool idleLight() const { return q_.empty() && !closed_; }
  size_t queued() const { return q_.size() + big_.size(); }
  void runOne(std::unique_lock<std::mutex>& lock);

  const size_t cap_;
  const int64_t budget_;
  const int64_t fileBudget_;
  const int64_t heavyFrom_;
  std::mutex mu_;
  std::condition_variable room_, ready_, readyLight_, taskEnded_;
  std::deque<const scanEntry*> q_;    // small files
  std::deque<const scanEntry*> big_;  // large files
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  int busy_ = 0;                       // files handed out and not done
  int64_t inFlight_ = 0;               // bytes of queued and running tasks
  std::atomic<int64_t> fileBytes_{0};  // bytes taken by files being processed
  std::atomic<int> fileWaiting_{0};    // changed under mu_
  int pushWaiting_ = 0;
  int popWaiting_ = 0;
  int lightWaiting_ = 0;
};

}  // namespace ombrel::simple
