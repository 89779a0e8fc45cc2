// The previous snapshot of a rerun, read folder by folder alongside the
// walk instead of held whole.
//
// A previous manifest written by this engine is read twice from its
// verified bytes. Once while the source is walked (LoadPreviousSnapshot):
// every folder is checked as a whole load checks it, and the header (with
// its scan errors and completeness, at the document's end) is kept, but no
// folder's records are. Then again as the run takes the walked files
// (BaselineFeed): folders come in the document's key order, and each is
// held from when the walk asks for it, or for a folder after it in key
// order, until the walk has left it; a few thousand files ahead of the
// greatest key asked for (from the start: before the first ask) are read
// beforehand. The walk's order differs from key
// order where names hold characters that sort before "/" ("a/b" is walked
// before "a-b", whose key comes first): a folder the reader passed on its
// way to a later key is held until it is asked for or the run ends, so
// every order finds the same records; only what is held grows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ombrel-core/simple/baseline.h"
#include "ombrel-core/simple/compact_manifest.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/record_pages.h"
#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::simple {

// The previous snapshot as loaded for a run: the whole compact manifest
// (for a document of any other form), or the verified bytes of a document
// of the written form, to be read again by a BaselineFeed.
struct PreviousSnapshot {
  std::shared_ptr<const CompactManifest> whole;
  // The verified bytes of a written document, in a mapping of their own
  // that the feed gives back as it reads them.
  RecordPages<uint8_t> written;
  size_t writtenSize = 0;
  Manifest header;       // of the written document (Dirs empty)
  int64_t files = 0;     // the written document's number of files
  size_t nameBytes = 0;  // and the bytes of their names

  const Manifest& Header() const { return whole ? whole->Header() : header; }
};

// The manifest at path as LoadCompactManifest would load it: a document
// that it would reject is rejected here with the same error; one of the
// written form comes back as its bytes and header, every folder checked.
base::Result<std::shared_ptr<const PreviousSnapshot>> LoadPreviousSnapshot(const std::string& path);

// The folders of a written previous snapshot, decoded on a thread of its
// own as the caller asks for them. One caller (the thread that takes the
// walked files); what Folder gives may be read by any thread.
class BaselineFeed {
 public:
  explicit BaselineFeed(std::shared_ptr<const PreviousSnapshot> prev);
  ~BaselineFeed();
  BaselineFeed(const BaselineFeed&) = delete;
  BaselineFeed& operator=(const BaselineFeed&) = delete;

  // The previous records of folder key, as a baseline of that folder
  // alone; null when the previous snapshot has no files there (or the
  // folder was forgotten). Waits until the reader has passed key.
  std::shared_ptr<const Baseline> Folder(const std::string& key);
  // The caller will ask for folder key no more: its records are given back
  // (once no holder of what Folder gave is left).
  void Forget(const std::string& key);
  // Reads the rest of the document, holding nothing of it, and gives the
  // number of files the previous snapshot has; an error when the second
  // read did not give the document the first one checked.
  base::Result<size_t> Finish();
  // The folders held now (read, not forgotten).
  size_t HeldFolders() const;

 private:
  void produce();
  // The files of the folders held after the greatest key asked for, or of
  // all held before the first ask (mu_ held).
  size_t filesAhead() const;
  static constexpr size_t kFilesAhead = 8192;

  std::shared_ptr<const PreviousSnapshot> prev_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<const Baseline>, std::less<>> held_;
  std::string want_;  // the greatest key asked for
  bool asked_ = false;
  std::string last_;  // the key of the folder read last
  bool started_ = false;
  bool drain_ = false;  // Finish: read on, keep nothing
  bool stop_ = false;   // destruction: read no further
  bool done_ = false;
  bool readOK_ = false;
  size_t files_ = 0;
  std::thread thread_;
};

}  // namespace ombrel::simple
