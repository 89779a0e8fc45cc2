// Shared folder listings and the directory page writer.
#include "pkg/domain/snapshot/listing.h"

#include <algorithm>
#include <string_view>

#include "pkg/base/json.h"

namespace tarnel::snapshot {

namespace {
// How the writer begins a page whose entries are absent.
constexpr std::string_view kNullEntriesHead = R"({"entries":null)";
}  // namespace

SharedListing::SharedListing(std::vector<DirectoryEntry> entries)
    : entries_(std::move(entries)), blocks_(new block[(entries_.size() + kBlock - 1) / kBlock]) {}

const SharedListing::block& SharedListing::encoded(size_t b) const {
  block& blk = blocks_[b];
  std::call_once(blk.once, [&] {
    const size_t from = b * kBlock, to = std::min(from + kBlock, entries_.size());
    blk.starts.reserve(to - from + 1);
    for (size_t i = from; i < to; ++i) {
      if (i > from) blk.text.push_back(',');
      blk.starts.push_back(blk.text.size());
      blk.text += base::JsonEncode(ToJson(entries_[i]));
    }
    blk.starts.push_back(blk.text.size());
  });
  return blk;
}

void SharedListing::AppendEntriesJSON(std::string* out, size_t from, size_t to) const {
  to = std::min(to, entries_.size());
  for (size_t i = from; i < to;) {
    const size_t b = i / kBlock, first = b * kBlock;
    const size_t last = std::min(to, first + kBlock);  // one past the last entry taken from this block
    const block& blk = encoded(b);
    if (i > from) out->push_back(',');
    // The starts of the block's entries, then the text's end; an entry's
    // text ends one "," before the next one starts.
    const size_t begin = blk.starts[i - first];
    const size_t end = last - first < blk.starts.size() - 1 ? blk.starts[last - first] - 1 : blk.text.size();
    out->append(blk.text, begin, end - begin);
    i = last;
  }
}

std::string EncodeDirectoryPage(const DirectoryPage& p) {
  const bool shared = p.Listing && p.Entries && p.ListingFrom + p.Entries->size() <= p.Listing->size();
  if (!shared) return base::JsonEncode(ToJson(p));
  // Every key but the entries through the one writer, the entries copied
  // from the listing's text in their place.
  DirectoryPage frame;
  frame.Total = p.Total;
  frame.HasMore = p.HasMore;
  frame.Status = p.Status;
  frame.ManifestMissing = p.ManifestMissing;
  frame.ShownSnapshotTime = p.ShownSnapshotTime;
  const std::string rest = base::JsonEncode(ToJson(frame));
  if (rest.compare(0, kNullEntriesHead.size(), kNullEntriesHead) != 0) return base::JsonEncode(ToJson(p));
  std::string out;
  out.reserve(rest.size() + 2 + p.Entries->size() * 384);
  out.append(R"({"entries":[)");
  p.Listing->AppendEntriesJSON(&out, p.ListingFrom, p.ListingFrom + p.Entries->size());
  out.push_back(']');
  out.append(rest, kNullEntriesHead.size());
  return out;
}

}  // namespace tarnel::snapshot
