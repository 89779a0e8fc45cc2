// A scripted snapshot service for tests of its callers (downloads, mounts):
// folder listings, listed sizes and contents that the test sets, reads that
// can fail or wait for another read, the sub-snapshots of a snapshot, and a
// record of the calls. Every other operation answers "not implemented"
// (UnimplementedService). Safe from several tasks at once. Tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/domain/snapshot/unimplemented.h"

namespace tarnel::snapshot::testing {

class FakeService : public UnimplementedService {
 public:
  // A file of the snapshot with its content; its listed size is the
  // content's unless `listed` says otherwise.
  void AddFile(const std::string& path, std::string content, int64_t listed = -1, bool deleted = false) {
    std::lock_guard lk(mu);
    DirectoryEntry e;
    e.Path = path;
    e.Name = path.substr(path.rfind('/') + 1);
    e.Type = "file";
    e.Size = listed >= 0 ? listed : static_cast<int64_t>(content.size());
    e.IsDeleted = deleted;
    listings[parentOf(path)].push_back(e);
    contents[path] = std::move(content);
  }
  void AddDir(const std::string& path) {
    std::lock_guard lk(mu);
    DirectoryEntry e;
    e.Path = path;
    e.Name = path.substr(path.rfind('/') + 1);
    e.Type = "dir";
    listings[parentOf(path)].push_back(e);
    listings[path];
  }
  static std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }

  // Records the request; answers `page` when the test set one, else a page
  // of the folder's listing (an error for a folder in failBrowse).
  base::Result<DirectoryPage> BrowseDirectory(const base::Context&, const BrowseRequest& req) override {
    std::lock_guard lk(mu);
    browsed.push_back(req);
    if (page) return *page;
    if (failBrowse.count(req.DirPath)) return base::Error("listing unavailable");
    DirectoryPage p;
    const auto& all = listings[req.DirPath];
    std::vector<DirectoryEntry> entries;
    for (auto i = static_cast<size_t>(req.Offset); i < all.size() && entries.size() < static_cast<size_t>(req.Limit);
         ++i) {
      entries.push_back(all[i]);
    }
    p.Total = static_cast<int64_t>(all.size());
    p.HasMore = static_cast<size_t>(req.Offset) + entries.size() < all.size();
    p.Entries = std::move(entries);
    p.Status = "ok";
    return p;
  }
  // The listed file's path and size; nothing for a path that is no file.
  base::Result<std::optional<FileVersion>> GetFileEntry(const base::Context&, int64_t, const std::string&, int64_t,
                                                        const std::string& file_path) override {
    std::lock_guard lk(mu);
    for (const auto& [dir, list] : listings) {
      for (const auto& e : list) {
        if (e.Path == file_path && e.Type == "file") {
          FileVersion v;
          v.FilePath = e.Path;
          v.Size = e.Size;
          return std::optional<FileVersion>(v);
        }
      }
    }
    return std::optional<FileVersion>();
  }
  // The file's content; ErrFileNotInSnapshot for a path without content,
  // a damaged blob's error for one in failRead.
  base::Result<base::Bytes> ReadFileContent(const base::Context& ctx, int64_t, const std::string& repo, int64_t t,
                                            const std::string& file_path) override {
    std::unique_lock lk(mu);
    ++reads;
    lastRepo = repo;
    lastTime = t;
    // A read told to wait for another one finishes only after it.
    if (auto it = waitFor.find(file_path); it != waitFor.end()) {
      const std::string other = it->second;
      if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return done.count(other) > 0 || ctx.Done(); })) {
        return base::Error("waited too long for " + other);
      }
    }
    base::Result<base::Bytes> out = base::Error::OfKind(ErrFileNotInSnapshot, "file not found in snapshot");
    if (failRead.count(file_path)) {
      out = base::Error("read chunk 0123abcd: blob 0123abcd is corrupt: content does not match its hash");
    } else if (auto c = contents.find(file_path); c != contents.end()) {
      out = base::Bytes(c->second.begin(), c->second.end());
    }
    done.insert(file_path);
    cv.notify_all();
    return out;
  }
  // Answers `details`, counting the call and its source and time.
  base::Result<std::vector<SubSnapshot>> GetDetails(const base::Context&, int64_t source_id,
                                                    int64_t snapshot_time) override {
    std::lock_guard lk(mu);
    ++detailCalls;
    lastDetailsSource = source_id;
    lastDetailsTime = snapshot_time;
    return details;
  }

  std::mutex mu;
  std::condition_variable cv;
  // Folder listings by folder path ("" is the top), and file contents.
  std::map<std::string, std::vector<DirectoryEntry>> listings;
  std::map<std::string, std::string> contents;
  std::set<std::string> failRead, failBrowse, done;
  std::map<std::string, std::string> waitFor;  // path -> the read it waits for
  // The answer of every listing when set, in place of `listings`.
  std::optional<base::Result<DirectoryPage>> page;
  std::vector<BrowseRequest> browsed;
  int reads = 0;
  std::string lastRepo;
  int64_t lastTime = 0;
  base::Result<std::vector<SubSnapshot>> details = std::vector<SubSnapshot>{};
  int detailCalls = 0;
  int64_t lastDetailsSource = 0;
  int64_t lastDetailsTime = 0;
};

}  // namespace tarnel::snapshot::testing
