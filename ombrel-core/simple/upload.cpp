// The upload workers: a bounded queue of 4 x threads files fed in scan
// order by the pipeline's task, and the chunk tasks of large files (see
// work_queue.h); each worker records its outcome under one lock that is
// never held while a file is read or a blob stored.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>

#include "ombrel-core/simple/chunker.h"
#include "ombrel-core/simple/pipeline.h"
#include "ombrel-core/simple/work_queue.h"
#include "pkg/base/log.h"
#include "pkg/base/saturate.h"

namespace ombrel::simple {

bool WorkQueue::PushFile(const base::Context& ctx, const scanEntry* e) {
  std::unique_lock<std::mutex> lock(mu_);
  spinWhile(lock, [&] { return queued() >= cap_ && !ctx.Done() && !closed_; });
  if (queued() >= cap_ && !closed_) {
    ++pushWaiting_;
    room_.wait(lock, [&] { return queued() < cap_ || ctx.Done() || closed_; });
    --pushWaiting_;
  }
  if (ctx.Done() || closed_) return false;
  // Wake a worker only when one sleeps: most hand-overs find them busy.
  if (e->size >= heavyFrom_) {
    big_.push_back(e);
    if (popWaiting_ > 0) ready_.notify_one();
  } else {
    q_.push_back(e);
    if (lightWaiting_ > 0) {
      readyLight_.notify_one();
    } else if (popWaiting_ > 0) {
      ready_.notify_one();
    }
  }
  return true;
}

bool WorkQueue::Pop(Job& out, bool heavy) {
  std::unique_lock<std::mutex> lock(mu_);
  if (heavy) {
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
  } else {
    spinWhile(lock, [&] { return idleLight(); });
    if (idleLight()) {
      ++lightWaiting_;
      readyLight_.wait(lock, [&] { return !idleLight(); });
      --lightWaiting_;
    }
  }
  std::deque<const scanEntry*>& from = heavy && !big_.empty() ? big_ : q_;
  if (from.empty()) return false;
  out.task = nullptr;
  out.file = from.front();
  from.pop_front();
  ++busy_;
  // The dispatcher sleeps until half the queue is free, not one slot:
  // waking it per file costs more than a file on the fast path.
  if (pushWaiting_ > 0 && queued() <= cap_ / 2) room_.notify_one();
  return true;
}

size_t WorkQueue::QueuedFiles() {
  std::lock_guard<std::mutex> lock(mu_);
  return queued();
}

void WorkQueue::CloseFiles() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  ready_.notify_all();
  readyLight_.notify_all();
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
  // A worker waiting for file bytes runs tasks meanwhile.
  if (fileWaiting_.load() > 0) taskEnded_.notify_all();
}

int64_t WorkQueue::TakeFileBytes(int64_t bytes, bool runTasks) {
  bytes = std::clamp<int64_t>(bytes, 0, fileBudget_);
  // Most takes find room: one atomic step, no lock.
  auto tryTake = [&] {
    int64_t cur = fileBytes_.load();
    while (cur == 0 || cur + bytes <= fileBudget_) {
      if (fileBytes_.compare_exchange_weak(cur, cur + bytes)) return true;
    }
    return false;
  };
  if (tryTake()) return bytes;
  std::unique_lock<std::mutex> lock(mu_);
  ++fileWaiting_;
  while (!tryTake()) {
    if (runTasks && !tasks_.empty()) {
      runOne(lock);
    } else {
      taskEnded_.wait(lock);
    }
  }
  --fileWaiting_;
  return bytes;
}

void WorkQueue::ReleaseFileBytes(int64_t bytes) {
  fileBytes_.fetch_sub(bytes);
  // A waiter counts itself before it looks at the budget, so it either
  // sees these bytes returned or is seen here.
  if (fileWaiting_.load() > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    taskEnded_.notify_all();
  }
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

namespace {

// Records e in the new snapshot: its size aligned with its chunks, its
// folder in m, its record in built. Called under the tally's lock.
void keepEntry(Manifest& m, CompactManifest::Builder& built, uploadTally& tally, FileEntry e) {
  if (const std::optional<int64_t> d = AlignSizeWithChunks(e)) {
    ++tally.realignedFiles;
    tally.realignedMaxDelta = std::max(tally.realignedMaxDelta, *d < 0 ? -*d : *d);
  }
  if (e.Status == "locked" || e.Status == "error") tally.unrestorableEntry = true;
  const std::string key = m.RegisterFile(e);
  built.Add(key, e);
}

// A file counts as waiting for the disk when its processing took this much
// longer than the processor time its thread spent on it.
constexpr std::chrono::microseconds kWaitedFile{200};

// The wall-clock and the calling thread's processor time at one moment.
struct Waits {
  std::chrono::steady_clock::time_point wall;
  std::chrono::nanoseconds cpu{0};
  static Waits Now() {
    Waits w;
    w.wall = std::chrono::steady_clock::now();
    timespec ts{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) {
      w.cpu = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
    return w;
  }
  // The time between from and this moment that the thread was not running.
  std::chrono::nanoseconds offCPUSince(const Waits& from) const { return (wall - from.wall) - (cpu - from.cpu); }
};

}  // namespace

uploadTally SimplePipeline::runUploadWorkers(const base::Context& ctx, ScanFiles& files, Baseline& baseline,
                                             Manifest& m, CompactManifest::Builder& built, BaselineFeed* feed) {
  const int n = workerCount();
  // Up to sixteen threads per worker, so that about sixteen blob flushes per
  // processor are in flight: a small file's time is mostly the wait for its
  // flush, and the file system serves the flushes waiting together with one
  // journal commit, so the rate grows with the flushes in flight. The n
  // workers are the heavy ones (large files and chunk tasks), the others
  // take small files only, whose bytes in flight stay bounded.
  const int threads = std::max(n, std::min(16 * n, kMaxFileWorkers));
  // Chunk tasks hold at most two of the largest chunks at once (about
  // eight chunks of the usual size, one per worker); the small files being
  // read at most 64 MiB.
  WorkQueue queue(static_cast<size_t>(4 * threads), 2 * static_cast<int64_t>(kCDCMaxSize), kSmallFilesInFlight,
                  kSmallFileLimit);
  auto wake = ctx.OnDone([&queue] { queue.Wake(); });
  // The files handed to the workers, taken out of the compact list one at
  // a time: an entry is reused once its file is done, so about as many are
  // held as files are queued or being processed. Each carries the previous
  // records of its folder where a feed gives them (its worker looks the
  // file up there).
  struct pooledEntry : scanEntry {
    std::shared_ptr<const Baseline> prevFolder;
  };
  struct entryPool {
    std::mutex mu;
    std::vector<std::unique_ptr<pooledEntry>> all;
    std::vector<pooledEntry*> free;
    pooledEntry* take() {
      std::lock_guard<std::mutex> l(mu);
      if (free.empty()) return all.emplace_back(std::make_unique<pooledEntry>()).get();
      pooledEntry* e = free.back();
      free.pop_back();
      return e;
    }
    void give(const scanEntry* e) {
      // Every entry handed out is one of this pool's.
      auto* p = static_cast<pooledEntry*>(const_cast<scanEntry*>(e));
      p->prevFolder.reset();
      std::lock_guard<std::mutex> l(mu);
      free.push_back(p);
    }
  } pool;
  work = &queue;
  // The files processed by the workers, and those whose processing spent
  // a while off the processor (their flush, a read from disk).
  std::atomic<size_t> processedFiles{0}, waitedFiles{0};
  // The threads the files call for: the n heavy ones, and of the others the
  // share of files that waited (counted from the files done so far, the
  // first few weighing less), so that about n threads stay on the
  // processors while the others wait.
  auto wantedWorkers = [&]() -> size_t {
    const size_t waited = waitedFiles.load(std::memory_order_relaxed);
    const size_t done = processedFiles.load(std::memory_order_relaxed);
    return static_cast<size_t>(n) + static_cast<size_t>(threads - n) * waited / (done + 16);
  };
  uploadTally tally;
  std::mutex mu;
  std::atomic<bool> stop{false};

  // A file processed without failure: its entry and counts.
  auto recordDone = [&](const scanEntry& f, fileOutcome& out) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (out.entry) keepEntry(m, built, tally, std::move(*out.entry));
      if (out.isNew) {
        tally.newCount++;
      } else if (out.changed) {
        tally.changedCount++;
      } else {
        tally.unchangedCount++;
      }
      tally.uploadedBytes = base::SaturatingAdd(tally.uploadedBytes, out.uploadedBytes);
    }
    if (progress) progress->FileProcessed(f.relPath, f.size, out.isNew, out.changed);
  };

  // A file whose previous record is reused as it is held: the record goes
  // to the new snapshot with the file's mode, unexpanded (what keepEntry
  // does for its expansion: no chunks to align, a restorable status).
  // Files come folder by folder: a file of the folder registered for the
  // file before only adds to the counts (registering a folder again
  // changes nothing).
  FileEntry registered;
  std::string registeredKey;
  bool anyRegistered = false;
  auto recordReused = [&](const scanEntry& f, const CompactManifest& prev, size_t at) {
    {
      std::lock_guard<std::mutex> lock(mu);
      std::string_view rel = f.relPath;
      if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);  // as RegisterFile normalises it
      const size_t slash = rel.rfind('/');
      const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
      if (anyRegistered && folder == registeredKey) {
        m.Stats.FileCount += 1;
        m.Stats.TotalSize = base::SaturatingAdd(m.Stats.TotalSize, f.size);
      } else {
        registered.Name = f.relPath;
        registered.Size = f.size;
        registeredKey = m.RegisterFile(registered);
        anyRegistered = true;
      }
      built.AddFrom(registeredKey, prev, at, f.mode, f.size, "unchanged");
      tally.unchangedCount++;
    }
    if (progress) progress->FileProcessed(f.relPath, f.size, false, false);
  };

  auto worker = [&](bool heavy) {
    WorkQueue::Job job;
    while (queue.Pop(job, heavy)) {
      if (job.task) {
        job.task();
        continue;
      }
      // Files left once the run stops are passed over; chunk tasks still
      // run (they see the stop themselves) so that their readers end.
      const scanEntry* f = job.file;
      struct Done {
        WorkQueue& q;
        entryPool& pool;
        const scanEntry* f;
        ~Done() {
          pool.give(f);
          q.FileDone();
        }
      } done{queue, pool, f};
      if (ctx.Done() || stop.load()) continue;
      struct Taken {
        WorkQueue& q;
        int64_t bytes;
        ~Taken() { q.ReleaseFileBytes(bytes); }
      } taken{queue, f->size < kSmallFileLimit ? queue.TakeFileBytes(f->size, heavy) : 0};
      const Waits before = Waits::Now();
      const auto* pooled = static_cast<const pooledEntry*>(f);
      fileOutcome out = processFile(ctx, pooled->prevFolder ? *pooled->prevFolder : baseline, *f);
      if (Waits::Now().offCPUSince(before) >= kWaitedFile) waitedFiles.fetch_add(1, std::memory_order_relaxed);
      processedFiles.fetch_add(1, std::memory_order_relaxed);
      bool locked = false;
      if (!out.err.ok() && base::Is(out.err, ErrBlobNotDurable)) {
        // A record the store may show but not keep: nothing may name it.
        std::lock_guard<std::mutex> lock(mu);
        if (tally.fatal.ok()) tally.fatal = out.err;
        stop.store(true);
        queue.CloseFiles();
        continue;
      }
      if (!out.err.ok() && IsNoSpace(out.err)) {
        // A full repository fails every file after this one: the run stops
        // at the first.
        std::lock_guard<std::mutex> lock(mu);
        if (tally.fatal.ok()) tally.fatal = NoSpaceError(cfg.RepoRoot, out.err.error());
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
          keepEntry(m, built, tally, std::move(e));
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
      recordDone(*f, out);
    }
  };

  // Files the fast path takes (their baseline entry reused, a few lookups
  // in memory) are done here, in scan order, without a hand-over; the
  // others go to the workers, which are started with the first of them.
  // A file the fast path leaves, for whatever reason, is processed in full
  // by a worker, which reports what it meets.
  std::vector<std::thread> workers;
  std::string hashText;
  Baseline::Cursor cursor;
  // The previous snapshot's folders the walk is inside of (the folder of
  // the file at hand and those of its ancestors that have records),
  // outermost first, each with whether one of its files went to the
  // workers (which look it up again). A folder's files come in runs around
  // its subfolders' files, so a folder is done with only once the walk has
  // left everything below it; its records are then given back unless a
  // worker may still look one up.
  struct walkedDir {
    size_t dir;
    std::string key;
    bool handedOn;
  };
  std::vector<walkedDir> walked;
  std::string walkedFolder;  // the folder of the file before
  bool walkedAny = false;
  const auto holds = [](std::string_view key, std::string_view folder) {
    return key.empty() || folder == key ||
           (folder.size() > key.size() && folder.starts_with(key) && folder[key.size()] == '/');
  };
  // The folder key of a walked file's relative path.
  const auto folderOf = [](std::string_view rel) {
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    const size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  };
  // With a feed: the walked folders it has records of, outermost first,
  // and the records of the folder of the file at hand.
  struct fedDir {
    std::string key;
    std::shared_ptr<const Baseline> records;
  };
  std::vector<fedDir> fed;
  std::shared_ptr<const Baseline> fedHere;
  pooledEntry* f = pool.take();
  for (size_t i = 0; i < files.size(); ++i) {
    if (ctx.Done() || stop.load()) break;
    files.Get(i, *f);
    files.Release(i);
    std::optional<size_t> at;
    const Baseline* here = &baseline;  // where the file's previous record is looked up
    if (feed != nullptr) {
      const std::string_view folder = folderOf(f->relPath);
      if (!walkedAny || folder != walkedFolder) {
        while (!fed.empty() && !holds(fed.back().key, folder)) {
          feed->Forget(fed.back().key);
          fed.pop_back();
        }
        if (!fed.empty() && fed.back().key == folder) {
          fedHere = fed.back().records;
        } else {
          fedHere = feed->Folder(std::string(folder));
          if (fedHere) fed.push_back({std::string(folder), fedHere});
        }
        walkedFolder.assign(folder);
        walkedAny = true;
        cursor = Baseline::Cursor{};
      }
      here = fedHere.get();
      if (here != nullptr) at = here->IndexOf(f->relPath, cursor);
    } else if (!baseline.empty()) {
      // One lookup serves the count and the fast path. Only this loop
      // counts them (the workers write other fields). A plain record is
      // checked and reused as it is held; any other is expanded.
      at = baseline.IndexOf(f->relPath, cursor);
      const std::string_view folder = folderOf(f->relPath);
      if (!walkedAny || folder != walkedFolder) {
        while (!walked.empty() && !holds(walked.back().key, folder)) {
          if (!walked.back().handedOn) baseline.Forget(walked.back().dir);
          walked.pop_back();
        }
        const CompactManifest& prev = *baseline.Prev();
        if (cursor.dir < prev.DirCount() && prev.DirKey(cursor.dir) == folder &&
            (walked.empty() || walked.back().dir != cursor.dir)) {
          walked.push_back({cursor.dir, std::string(folder), false});
        }
        walkedFolder.assign(folder);
        walkedAny = true;
      }
    }
    if (at) {
      tally.inBaseline++;
      const CompactManifest& prev = *here->Prev();
      if (prev.PlainRecord(*at)) {
        if (reusePlainRecord(ctx, prev, *at, *f, hashText)) {
          recordReused(*f, prev, *at);
          continue;
        }
      } else if (std::optional<fileOutcome> reused = reuseUnchanged(ctx, prev.ExpandFile(*at), *f)) {
        recordDone(*f, *reused);
        continue;
      }
    }
    if (workers.empty()) {
      workers.reserve(static_cast<size_t>(threads));
      for (int t = 0; t < n; ++t) workers.emplace_back(worker, true);
    }
    // Its worker looks the file up in the records of its folder the feed
    // gave.
    if (feed != nullptr) f->prevFolder = at ? fedHere : nullptr;
    if (!queue.PushFile(ctx, f)) break;
    // Its worker looks its previous record up again (in the folder last
    // entered: the one found holds it).
    if (at && !walked.empty()) walked.back().handedOn = true;
    // The light workers start as files wait for one and the workers wait
    // for the disk (see wantedWorkers): a tree whose files cost processor
    // time only (empty or cached ones) runs on the n heavy workers, whose
    // threads are all it can use.
    if (workers.size() < static_cast<size_t>(threads) && workers.size() < wantedWorkers() &&
        queue.QueuedFiles() > workers.size()) {
      workers.emplace_back(worker, false);
    }
    f = pool.take();
    if (ctx.Done()) break;
  }
  queue.CloseFiles();
  for (auto& t : workers) t.join();
  work = nullptr;
  return tally;
}

}  // namespace ombrel::simple
