#include "ombrel-core/simple/baseline_feed.h"

#include <cstring>

#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_validate.h"

namespace ombrel::simple {

namespace {

// The records of one folder as a compact manifest of that folder alone.
std::shared_ptr<CompactManifest> feedFolderPiece(const std::string& key, std::span<const FileEntry> files) {
  Manifest one;
  one.Stats.FileCount = static_cast<int64_t>(files.size());
  for (const auto& f : files) {
    if (__builtin_add_overflow(one.Stats.TotalSize, f.Size, &one.Stats.TotalSize)) one.Stats.TotalSize = -1;
  }
  return CompactManifest::OfFolder(one, key, files);
}

// Thrown out of the reader's callback to end a read no one waits for.
struct feedStopped {};

}  // namespace

base::Result<std::shared_ptr<const PreviousSnapshot>> LoadPreviousSnapshot(const std::string& path) {
  auto data = readVerifiedManifestFile(path);
  if (!data.ok()) return data.error();
  auto prev = std::make_shared<PreviousSnapshot>();
  Manifest& h = prev->header;
  // Each folder as the whole load checks it (names, sizes, chunk sums), on
  // the records as they are read, then the folder table (keys, null
  // records, subfolders) and the counts.
  int64_t count = 0, total = 0;
  bool fits = true;
  const bool written =
      ReadWrittenManifestData(*data, &h, [&](const std::string& key, std::span<const FileEntry> files) {
        if (!fits) return;
        for (const auto& f : files) prev->nameBytes += f.Name.size();
        if (!validateManifestFolder(key, files, 0, count, total).ok()) fits = false;
      });
  if (written && fits && h.Stats.FileCount == count && h.Stats.TotalSize == total) {
    Manifest table = h;
    table.Stats.FileCount = 0;
    table.Stats.TotalSize = 0;
    fits = CompactManifest::Builder().Finish(table)->ValidateStructure().ok();
  } else {
    fits = false;
  }
  if (!fits) {
    // Any other document is loaded whole, with that load's errors.
    auto whole = LoadCompactManifest(path);
    if (!whole.ok()) return whole.error();
    prev = std::make_shared<PreviousSnapshot>();
    prev->whole = std::move(*whole);
    return std::shared_ptr<const PreviousSnapshot>(std::move(prev));
  }
  h.Dirs.clear();
  h.FilePath = path;
  prev->files = count;
  prev->writtenSize = data->size();
  if (!data->empty()) {
    prev->written = RecordPages<uint8_t>(data->size());
    std::memcpy(&prev->written[0], data->data(), data->size());
  }
  return std::shared_ptr<const PreviousSnapshot>(std::move(prev));
}

BaselineFeed::BaselineFeed(std::shared_ptr<const PreviousSnapshot> prev) : prev_(std::move(prev)) {
  thread_ = std::thread([this] { produce(); });
}

BaselineFeed::~BaselineFeed() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BaselineFeed::produce() {
  Manifest h;
  bool ok = false;
  try {
    const base::ByteView text(prev_->writtenSize == 0 ? nullptr : &prev_->written[0], prev_->writtenSize);
    auto onFiles = [this](const std::string& key, std::span<const FileEntry> files) {
      std::unique_lock<std::mutex> l(mu_);
      if (stop_) throw feedStopped{};
      const bool keep = !drain_;
      l.unlock();
      std::shared_ptr<const Baseline> piece;
      if (keep)
        piece = std::make_shared<const Baseline>(std::shared_ptr<const CompactManifest>(feedFolderPiece(key, files)));
      l.lock();
      files_ += files.size();
      if (piece && !drain_) held_.emplace(key, std::move(piece));
      last_ = key;
      started_ = true;
      cv_.notify_all();
      // The next folder is read once the caller asks for a later key, or
      // while the folders read ahead of the key asked for (before the first
      // ask: all held) hold few files, so that the walk seldom waits for
      // the reader; a feed made while the walk still runs is ahead by then.
      cv_.wait(l, [&] { return stop_ || drain_ || (asked_ && key < want_) || filesAhead() < kFilesAhead; });
      if (stop_) throw feedStopped{};
    };
    ok = ReadWrittenManifestData(text, &h, onFiles, /*releaseRead=*/true);
    // Only the folders of the document are kept of its table.
    h.Dirs.clear();
  } catch (const feedStopped&) {
    ok = false;
  }
  std::lock_guard<std::mutex> l(mu_);
  readOK_ = ok && h.Stats.FileCount == prev_->header.Stats.FileCount;
  done_ = true;
  cv_.notify_all();
}

std::shared_ptr<const Baseline> BaselineFeed::Folder(const std::string& key) {
  std::unique_lock<std::mutex> l(mu_);
  if (!asked_ || want_ < key) {
    want_ = key;
    asked_ = true;
    cv_.notify_all();
  }
  cv_.wait(l, [&] { return done_ || (started_ && !(last_ < key)); });
  auto it = held_.find(key);
  return it == held_.end() ? nullptr : it->second;
}

void BaselineFeed::Forget(const std::string& key) {
  std::shared_ptr<const Baseline> gone;
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = held_.find(key); it != held_.end()) {
    gone = std::move(it->second);
    held_.erase(it);
  }
}

base::Result<size_t> BaselineFeed::Finish() {
  std::map<std::string, std::shared_ptr<const Baseline>, std::less<>> gone;
  std::unique_lock<std::mutex> l(mu_);
  drain_ = true;
  gone.swap(held_);
  cv_.notify_all();
  cv_.wait(l, [&] { return done_; });
  if (!readOK_ || files_ != static_cast<size_t>(prev_->files)) {
    return base::Errorf("read previous manifest %s again: it no longer reads as it did", prev_->header.FilePath);
  }
  return files_;
}

size_t BaselineFeed::filesAhead() const {
  size_t n = 0;
  for (auto it = asked_ ? held_.upper_bound(want_) : held_.begin(); it != held_.end(); ++it) {
    n += it->second->Prev()->FileCount();
  }
  return n;
}

size_t BaselineFeed::HeldFolders() const {
  std::lock_guard<std::mutex> l(mu_);
  return held_.size();
}

}  // namespace ombrel::simple
