// A folder listing shared, read-only, by a listing cache and the pages cut
// from it, and the one writer of a directory page's JSON answer.
//
// A listing keeps the JSON text of its entries once it has encoded them:
// each block of entries is encoded on the first page that needs it, so a
// page of a cached listing is answered by copying text instead of building
// and encoding a JSON tree of its entries per request, and a folder that is
// only ever paged at its start never has the rest encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/domain/snapshot/snapshot.h"

namespace tarnel::snapshot {

class SharedListing {
 public:
  // Entries per encoded block.
  static constexpr size_t kBlock = 128;

  explicit SharedListing(std::vector<DirectoryEntry> entries);
  SharedListing(const SharedListing&) = delete;
  SharedListing& operator=(const SharedListing&) = delete;

  const std::vector<DirectoryEntry>& Entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

  // Appends the JSON text of the entries [from, to), joined by ",": the
  // elements of the array that base::JsonEncode(ToJson(page)) writes for
  // them. Safe from many tasks at once.
  void AppendEntriesJSON(std::string* out, size_t from, size_t to) const;

 private:
  struct block {
    std::once_flag once;
    std::string text;            // the block's entries, joined by ","
    std::vector<size_t> starts;  // where each entry's text begins, and the text's size
  };
  const block& encoded(size_t b) const;

  std::vector<DirectoryEntry> entries_;
  std::unique_ptr<block[]> blocks_;
};

// The page's JSON answer, byte for byte base::JsonEncode(ToJson(p)); the
// entries' text is copied from the shared listing when the page was cut
// from one.
std::string EncodeDirectoryPage(const DirectoryPage& p);

}  // namespace tarnel::snapshot
