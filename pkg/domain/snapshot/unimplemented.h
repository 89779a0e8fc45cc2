// Bases for fakes of the snapshot service and the snapshot store in tests:
// every method answers an error that is base::ErrNotImplemented, with the text
// "not implemented: <Method>"; a method without a Result or Status answers an
// empty value (a void one does nothing). A fake derives from it and overrides
// only what its test uses. Holds no state: safe from any task.
#pragma once

#include "pkg/base/error.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace tarnel::snapshot {

// snapshot::Service with nothing implemented.
class UnimplementedService : public Service {
 public:
  // The override on each method makes a changed signature in Service a compile error here instead
  // of a silent new overload. The text passed to NotImplemented is typed by hand, so renaming a
  // method means changing its string as well.
  base::Result<std::map<int64_t, ChangeCounts>> BatchCountChanges(const base::Context&, int64_t, const std::string&,
                                                                  const std::vector<int64_t>&) override {
    return base::NotImplemented("BatchCountChanges");
  }
  // FakeService serves its folder listings through BrowseDirectory only, so code that calls this
  // one gets the error even after AddFile.
  base::Result<DirectoryPage> BrowseCurrent(const base::Context&, int64_t, const std::string&,
                                            const ListOptions&) override {
    return base::NotImplemented("BrowseCurrent");
  }
  base::Result<DirectoryPage> BrowseDirectory(const base::Context&, const BrowseRequest&) override {
    return base::NotImplemented("BrowseDirectory");
  }
  // Has no way to report an error, so a test that must know whether the caches were cleared has to
  // override it and count the calls.
  void ClearCaches() override {}
  base::Result<CompactResult> CompactIndex(const base::Context&, int64_t, const std::string&,
                                           const CompactPolicy&) override {
    return base::NotImplemented("CompactIndex");
  }
  // An error rather than 0, so a caller that needs a count cannot mistake a missing override for
  // an empty source.
  base::Result<int64_t> Count(const base::Context&, int64_t) override { return base::NotImplemented("Count"); }
  base::Result<int64_t> CountAll(const base::Context&) override { return base::NotImplemented("CountAll"); }
  base::Result<int64_t> CountForRepo(const base::Context&, int64_t, const std::string&) override {
    return base::NotImplemented("CountForRepo");
  }
  // The note behind the pointer is left untouched, so a caller finds no new id or other field in
  // it after the error.
  base::Status CreateNote(const base::Context&, SnapshotNote*) override { return base::NotImplemented("CreateNote"); }
  base::Result<DedupStatsReport> DedupStats(const base::Context&, const std::vector<int64_t>&) override {
    return base::NotImplemented("DedupStats");
  }
  // The times come after the string here, while EstimateSpaceForDeletion takes them before it; an
  // override written from one must not be copied to the other.
  base::Result<int64_t> DeleteSnapshots(const base::Context&, int64_t, const std::string&,
                                        const std::vector<int64_t>&) override {
    return base::NotImplemented("DeleteSnapshots");
  }
  base::Result<SpaceEstimate> EstimateSpaceForDeletion(const base::Context&, int64_t, const std::vector<int64_t>&,
                                                       const std::string&) override {
    return base::NotImplemented("EstimateSpaceForDeletion");
  }
  // UnimplementedSnapshotRepo has a GetDetails with the same signature and the same error text, so
  // the text alone does not tell which of the two fakes was reached.
  base::Result<std::vector<SubSnapshot>> GetDetails(const base::Context&, int64_t, int64_t) override {
    return base::NotImplemented("GetDetails");
  }
  // An error, not an empty optional: FakeService uses the empty optional for a path that is no
  // file, and the two answers must stay distinct.
  base::Result<std::optional<FileVersion>> GetFileEntry(const base::Context&, int64_t, const std::string&, int64_t,
                                                        const std::string&) override {
    return base::NotImplemented("GetFileEntry");
  }
  base::Result<std::vector<FileHistoryEntry>> GetFileHistory(const base::Context&, int64_t, const std::string&,
                                                             const std::string&) override {
    return base::NotImplemented("GetFileHistory");
  }
  // The last number follows both strings, whereas GetFileEntry and ReadFileContent have it between
  // them. The result is a plain FileVersion, so an override has no empty value for a missing file
  // and must answer an error.
  base::Result<FileVersion> GetFileVersionAt(const base::Context&, int64_t, const std::string&, const std::string&,
                                             int64_t) override {
    return base::NotImplemented("GetFileVersionAt");
  }
  base::Result<IndexStats> GetIndexStats(const base::Context&, int64_t, const std::string&) override {
    return base::NotImplemented("GetIndexStats");
  }
  base::Result<SourceOverview> GetSourceOverview(const base::Context&, int64_t) override {
    return base::NotImplemented("GetSourceOverview");
  }
  base::Result<IndexHealthReport> IntegrityCheck(const base::Context&) override {
    return base::NotImplemented("IntegrityCheck");
  }
  // Answers an error, not an empty page, so a test of the "no snapshots" case has to override it
  // and return a page without entries.
  base::Result<SnapshotPage> List(const base::Context&, int64_t, const ListOptions&) override {
    return base::NotImplemented("List");
  }
  base::Result<std::vector<Snapshot>> ListAll(const base::Context&) override { return base::NotImplemented("ListAll"); }
  // The two trailing numbers have the same type, so an override that swaps them still compiles.
  base::Result<ChangedFilePage> ListFileChanges(const base::Context&, int64_t, const std::string&, int64_t,
                                                const ChangeType&, int64_t, int64_t) override {
    return base::NotImplemented("ListFileChanges");
  }
  base::Result<SnapshotPage> ListForRepo(const base::Context&, int64_t, const std::string&,
                                         const ListOptions&) override {
    return base::NotImplemented("ListForRepo");
  }
  base::Result<std::vector<SnapshotNote>> ListNotes(const base::Context&, int64_t) override {
    return base::NotImplemented("ListNotes");
  }
  // Written snapshot::Pin because the method Pin below hides the type of that name inside this
  // class; a plain Pin would not compile.
  base::Result<std::vector<snapshot::Pin>> ListPins(const base::Context&, int64_t, const std::string&) override {
    return base::NotImplemented("ListPins");
  }
  base::Result<std::map<int64_t, std::vector<SnapshotTarget>>> ListSnapshotTargets(
      const base::Context&, int64_t, const std::vector<int64_t>&) override {
    return base::NotImplemented("ListSnapshotTargets");
  }
  // Shares its name with the record type, so code in this class or in a fake derived from it must
  // write snapshot::Pin for the type.
  base::Status Pin(const base::Context&, int64_t, const std::string&, int64_t, const std::string&) override {
    return base::NotImplemented("Pin");
  }
  base::Result<base::Bytes> ReadFileContent(const base::Context&, int64_t, const std::string&, int64_t,
                                            const std::string&) override {
    return base::NotImplemented("ReadFileContent");
  }
  // Does not forward to ReadFileContent: a fake that overrides only that one, as FakeService does,
  // still fails here. Both leading numbers are int64_t, so swapping them goes unnoticed by the
  // compiler.
  base::Result<base::Bytes> ReadFileContentBySource(const base::Context&, int64_t, int64_t,
                                                    const std::string&) override {
    return base::NotImplemented("ReadFileContentBySource");
  }
  // Independent of BrowseDirectory: entries a fake lists there are not found by a search unless
  // this is overridden too.
  base::Result<DirectoryPage> SearchDirectory(const base::Context&, const SearchRequest&) override {
    return base::NotImplemented("SearchDirectory");
  }
  base::Result<DirectoryPage> SearchGlobal(const base::Context&, const GlobalSearchRequest&) override {
    return base::NotImplemented("SearchGlobal");
  }
  // Takes no source or repository, only a list of numbers, like DedupStats; the element type alone
  // does not keep an override from mixing up the two lists.
  base::Result<BlobStats> UniqueBlobStatsForSnapshots(const base::Context&, const std::vector<int64_t>&) override {
    return base::NotImplemented("UniqueBlobStatsForSnapshots");
  }
  base::Status Unpin(const base::Context&, int64_t, const std::string&, int64_t) override {
    return base::NotImplemented("Unpin");
  }
  // Answers a count in a Result, while UpsertNote and UpdatePinNote answer a bare Status; a fake
  // must return a number here even when nothing changed.
  base::Result<int64_t> UpdateNoteSource(const base::Context&, int64_t, const std::string&,
                                         const std::string&) override {
    return base::NotImplemented("UpdateNoteSource");
  }
  base::Status UpdatePinNote(const base::Context&, int64_t, const std::string&, int64_t, const std::string&) override {
    return base::NotImplemented("UpdatePinNote");
  }
  base::Status UpsertNote(const base::Context&, const SnapshotNote&) override {
    return base::NotImplemented("UpsertNote");
  }
};

// snapshot::SnapshotRepo with nothing implemented.
class UnimplementedSnapshotRepo : public SnapshotRepo {
 public:
  // A store fake is separate from a service fake: the classes share method names but no code, so
  // overriding Count in one has no effect on the other.
  base::Result<int64_t> Count(const base::Context&, int64_t) override { return base::NotImplemented("Count"); }
  base::Result<int64_t> CountAll(const base::Context&) override { return base::NotImplemented("CountAll"); }
  // The snapshot is passed by pointer but not written to, so a test that relies on a value filled
  // in by Create needs its own override.
  base::Status Create(const base::Context&, Snapshot*) override { return base::NotImplemented("Create"); }
  base::Status CreateTarget(const base::Context&, const SnapshotTarget&) override {
    return base::NotImplemented("CreateTarget");
  }
  // Takes no repository string, unlike DeleteByTime below, so a fake has to override the one its
  // caller really uses; neither falls back to the other.
  base::Result<int64_t> DeleteBySourceAndTimestamps(const base::Context&, int64_t,
                                                    const std::vector<int64_t>&) override {
    return base::NotImplemented("DeleteBySourceAndTimestamps");
  }
  base::Result<int64_t> DeleteByTime(const base::Context&, int64_t, const std::string&,
                                     const std::vector<int64_t>&) override {
    return base::NotImplemented("DeleteByTime");
  }
  // A Result<bool>: the error is neither true nor false, so callers must check ok() before reading
  // the value.
  base::Result<bool> ExistsByTime(const base::Context&, int64_t, int64_t) override {
    return base::NotImplemented("ExistsByTime");
  }
  base::Result<std::vector<SubSnapshot>> GetDetails(const base::Context&, int64_t, int64_t) override {
    return base::NotImplemented("GetDetails");
  }
  base::Result<SnapshotPage> List(const base::Context&, int64_t, const ListOptions&) override {
    return base::NotImplemented("List");
  }
  base::Result<std::vector<Snapshot>> ListAll(const base::Context&) override { return base::NotImplemented("ListAll"); }
  base::Result<SnapshotPage> ListForRepo(const base::Context&, int64_t, const std::string&,
                                         const ListOptions&) override {
    return base::NotImplemented("ListForRepo");
  }
  // Four numbers of one type in a row: the compiler does not notice an override that mixes up
  // their order.
  base::Status UpdateStats(const base::Context&, int64_t, int64_t, int64_t, int64_t) override {
    return base::NotImplemented("UpdateStats");
  }
  base::Status UpdateTargetStatus(const base::Context&, int64_t, const std::string&, int64_t,
                                  const std::string&) override {
    return base::NotImplemented("UpdateTargetStatus");
  }
  // Independent of CreateTarget, so a fake that records targets has to override both if its caller
  // uses both.
  base::Status UpsertTarget(const base::Context&, const SnapshotTarget&) override {
    return base::NotImplemented("UpsertTarget");
  }
};

}  // namespace tarnel::snapshot
