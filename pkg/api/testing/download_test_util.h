// A scripted snapshot service for the download family's tests: folder
// listings, listed sizes and contents that the test sets, reads that can
// fail or wait for another read, and call counts. Operations the family
// does not call fail.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/testing.h"
#include "pkg/domain/snapshot/service.h"

namespace tarnel::api::testing {

// Answers snapshot calls from two in-memory maps: `listings`, keyed by folder path, and
// `contents`, keyed by file path. AddFile and AddDir fill them; BrowseDirectory and GetFileEntry
// look only at the listings and ReadFileContent only at the contents, so a listed size can differ
// from the bytes that a read returns. Each finished read enters its path in `done` and wakes the
// others, which is how a test puts concurrent reads in a fixed order. The methods hold `mu` while
// they touch this state, so a test that reads or changes the public fields while requests run has
// to lock it too.
class ScriptedSnapshots : public snapshot::Service {
 public:
  // A file of the snapshot with its content; its listed size is the
  // content's unless `listed` says otherwise.
  void AddFile(const std::string& path, std::string content, int64_t listed = -1, bool deleted = false) {
    std::lock_guard lk(mu);
    snapshot::DirectoryEntry e;
    e.Path = path;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "b.txt" keeps its whole name
    // while "docs/b.txt" becomes "b.txt".
    e.Name = path.substr(path.rfind('/') + 1);
    e.Type = "file";
    // Zero is a valid scripted size: five bytes added with `listed` 0 are listed as 0, and only a
    // negative value selects the real length. The size has to be taken before the content is moved
    // away below.
    e.Size = listed >= 0 ? listed : static_cast<int64_t>(content.size());
    e.IsDeleted = deleted;
    // The parent's listing is created on demand, but the parent gets no entry in its own parent;
    // that takes an AddDir. Adding a path twice lists it twice, while its content is replaced.
    listings[parentOf(path)].push_back(e);
    contents[path] = std::move(content);
  }
  void AddDir(const std::string& path) {
    std::lock_guard lk(mu);
    snapshot::DirectoryEntry e;
    e.Path = path;
    e.Name = path.substr(path.rfind('/') + 1);
    e.Type = "dir";
    listings[parentOf(path)].push_back(e);
    // Makes an empty listing if there is none and keeps entries that are already there, so AddDir
    // may follow the AddFile calls for its children.
    listings[path];
  }
  // Gives the listing key: "docs/a.txt" belongs to "docs", while "a.txt" and "/a.txt" both belong
  // to the empty key, the top folder.
  static std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }

  base::Result<snapshot::DirectoryPage> BrowseDirectory(const base::Context&,
                                                        const snapshot::BrowseRequest& req) override {
    std::lock_guard lk(mu);
    // Counted before the scripted failure, so failed listings are in the number too.
    ++browseCalls;
    if (failBrowse.count(req.DirPath)) return base::Error("listing unavailable");
    snapshot::DirectoryPage p;
    // Looking up an unknown folder inserts an empty listing, so it is answered with status "ok"
    // and a total of 0 instead of an error.
    const auto& all = listings[req.DirPath];
    std::vector<snapshot::DirectoryEntry> page;
    // Entries come in the order they were added, with no sorting. An offset at or past the end
    // gives an empty page.
    for (auto i = static_cast<size_t>(req.Offset); i < all.size() && page.size() < static_cast<size_t>(req.Limit);
         ++i) {
      page.push_back(all[i]);
    }
    p.Total = static_cast<int64_t>(all.size());
    // With five entries and a limit of 2, offset 2 gives 2 + 2 = 4 < 5, so there is more; offset 4
    // gives 4 + 1 = 5, the end. This must be worked out before `page` is moved from.
    p.HasMore = static_cast<size_t>(req.Offset) + page.size() < all.size();
    p.Entries = std::move(page);
    p.Status = "ok";
    return p;
  }
  // Searches all the listings by full path and ignores the source, repository and time. Folders do
  // not match, but entries marked as deleted do.
  base::Result<std::optional<snapshot::FileVersion>> GetFileEntry(const base::Context&, int64_t, const std::string&,
                                                                  int64_t, const std::string& file_path) override {
    std::lock_guard lk(mu);
    for (const auto& [dir, list] : listings) {
      for (const auto& e : list) {
        if (e.Path == file_path && e.Type == "file") {
          snapshot::FileVersion v;
          v.FilePath = e.Path;
          v.Size = e.Size;
          return std::optional<snapshot::FileVersion>(v);
        }
      }
    }
    // An unknown path is a success with an empty optional, so callers must tell it apart from an
    // error.
    return std::optional<snapshot::FileVersion>();
  }
  base::Result<base::Bytes> ReadFileContent(const base::Context& ctx, int64_t, const std::string& repo, int64_t t,
                                            const std::string& file_path) override {
    // A unique_lock, because the wait below has to give up the mutex for the other read to get in
    // and finish.
    std::unique_lock lk(mu);
    // Counted on entry, so a read that is still waiting or that fails later is included.
    ++reads;
    lastRepo = repo;
    lastTime = t;
    // A read told to wait for another one finishes only after it.
    if (auto it = waitFor.find(file_path); it != waitFor.end()) {
      // Copied because the wait releases `mu`, and a change to `waitFor` in that time could
      // invalidate the iterator.
      const std::string other = it->second;
      // Returns at once if the other path was read earlier. Cancelling the context does not notify
      // `cv`, so it is noticed when some read finishes or when the 30 seconds end; the read then
      // goes on to its normal answer. On a timeout the path is not entered in `done`, so reads
      // that wait for this one stay blocked as well.
      if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return done.count(other) > 0 || ctx.Done(); })) {
        return base::Error("waited too long for " + other);
      }
    }
    // A path in `failRead` and a path without content give this same error.
    base::Result<base::Bytes> out = base::Error("file not found in snapshot");
    if (!failRead.count(file_path)) {
      if (auto c = contents.find(file_path); c != contents.end()) out = base::Bytes(c->second.begin(), c->second.end());
    }
    // Failed reads count as done too, otherwise a read waiting for a failing one would run into
    // its timeout. Entries are not removed, so a later read of the same path does not hold its
    // waiters again.
    done.insert(file_path);
    // Waiting reads may each want a different path, so all of them have to wake and check.
    cv.notify_all();
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<snapshot::DirectoryEntry>> listings;
  std::map<std::string, std::string> contents;
  // `failRead` takes file paths and `failBrowse` folder paths; `done` is filled by the reads
  // themselves.
  std::set<std::string> failRead, failBrowse, done;
  std::map<std::string, std::string> waitFor;  // path -> the read it waits for
  int reads = 0;
  int browseCalls = 0;
  // The repository and time of the read that entered last; with concurrent reads that need not be
  // the one that finished last.
  std::string lastRepo;
  int64_t lastTime = 0;

  // Not called by the download family.
  base::Result<std::map<int64_t, snapshot::ChangeCounts>> BatchCountChanges(const base::Context&, int64_t,
                                                                            const std::string&,
                                                                            const std::vector<int64_t>&) override {
    return no();
  }
  base::Result<snapshot::DirectoryPage> BrowseCurrent(const base::Context&, int64_t, const std::string&,
                                                      const snapshot::ListOptions&) override {
    return no();
  }
  // Returns nothing and so cannot report an error; the scripted data stays as it is.
  void ClearCaches() override {}
  base::Result<snapshot::CompactResult> CompactIndex(const base::Context&, int64_t, const std::string&,
                                                     const snapshot::CompactPolicy&) override {
    return no();
  }
  base::Result<int64_t> Count(const base::Context&, int64_t) override { return no(); }
  base::Result<int64_t> CountAll(const base::Context&) override { return no(); }
  base::Result<int64_t> CountForRepo(const base::Context&, int64_t, const std::string&) override { return no(); }
  base::Status CreateNote(const base::Context&, snapshot::SnapshotNote*) override { return no(); }
  base::Result<snapshot::DedupStatsReport> DedupStats(const base::Context&, const std::vector<int64_t>&) override {
    return no();
  }
  base::Result<int64_t> DeleteSnapshots(const base::Context&, int64_t, const std::string&,
                                        const std::vector<int64_t>&) override {
    return no();
  }
  base::Result<snapshot::SpaceEstimate> EstimateSpaceForDeletion(const base::Context&, int64_t,
                                                                 const std::vector<int64_t>&,
                                                                 const std::string&) override {
    return no();
  }
  base::Result<std::vector<snapshot::SubSnapshot>> GetDetails(const base::Context&, int64_t, int64_t) override {
    return no();
  }
  base::Result<std::vector<snapshot::FileHistoryEntry>> GetFileHistory(const base::Context&, int64_t,
                                                                       const std::string&,
                                                                       const std::string&) override {
    return no();
  }
  base::Result<snapshot::FileVersion> GetFileVersionAt(const base::Context&, int64_t, const std::string&,
                                                       const std::string&, int64_t) override {
    return no();
  }
  base::Result<snapshot::IndexStats> GetIndexStats(const base::Context&, int64_t, const std::string&) override {
    return no();
  }
  base::Result<snapshot::SourceOverview> GetSourceOverview(const base::Context&, int64_t) override { return no(); }
  base::Result<snapshot::IndexHealthReport> IntegrityCheck(const base::Context&) override { return no(); }
  base::Result<snapshot::SnapshotPage> List(const base::Context&, int64_t, const snapshot::ListOptions&) override {
    return no();
  }
  base::Result<std::vector<snapshot::Snapshot>> ListAll(const base::Context&) override { return no(); }
  base::Result<snapshot::ChangedFilePage> ListFileChanges(const base::Context&, int64_t, const std::string&, int64_t,
                                                          const snapshot::ChangeType&, int64_t, int64_t) override {
    return no();
  }
  base::Result<snapshot::SnapshotPage> ListForRepo(const base::Context&, int64_t, const std::string&,
                                                   const snapshot::ListOptions&) override {
    return no();
  }
  base::Result<std::vector<snapshot::SnapshotNote>> ListNotes(const base::Context&, int64_t) override { return no(); }
  base::Result<std::vector<snapshot::Pin>> ListPins(const base::Context&, int64_t, const std::string&) override {
    return no();
  }
  base::Result<std::map<int64_t, std::vector<snapshot::SnapshotTarget>>> ListSnapshotTargets(
      const base::Context&, int64_t, const std::vector<int64_t>&) override {
    return no();
  }
  base::Status Pin(const base::Context&, int64_t, const std::string&, int64_t, const std::string&) override {
    return no();
  }
  base::Result<base::Bytes> ReadFileContentBySource(const base::Context&, int64_t, int64_t,
                                                    const std::string&) override {
    return no();
  }
  base::Result<snapshot::DirectoryPage> SearchDirectory(const base::Context&, const snapshot::SearchRequest&) override {
    return no();
  }
  base::Result<snapshot::DirectoryPage> SearchGlobal(const base::Context&,
                                                     const snapshot::GlobalSearchRequest&) override {
    return no();
  }
  base::Result<snapshot::BlobStats> UniqueBlobStatsForSnapshots(const base::Context&,
                                                                const std::vector<int64_t>&) override {
    return no();
  }
  base::Status Unpin(const base::Context&, int64_t, const std::string&, int64_t) override { return no(); }
  base::Result<int64_t> UpdateNoteSource(const base::Context&, int64_t, const std::string&,
                                         const std::string&) override {
    return no();
  }
  base::Status UpdatePinNote(const base::Context&, int64_t, const std::string&, int64_t, const std::string&) override {
    return no();
  }
  base::Status UpsertNote(const base::Context&, const snapshot::SnapshotNote&) override { return no(); }

 private:
  // One error value converts to a Status and to a Result of any type, so every unused operation
  // can return it whatever its signature.
  static base::Error no() { return base::Error("not used by the download family"); }
};

}  // namespace tarnel::api::testing
