// The blobs the manifests of a repository reference, and which of them are
// missing or do not decode to their hash (through the engine's blob
// decoder, with the repository key when encrypted): the invariant of
// garbage collection, free of the test framework so that the benchmarks
// check it too.
//
// The walk is the test's own: every manifest file below the manifest and
// trash folders, at any depth, whatever the collection's listings make of
// them, so that a listing that misses a manifest cannot hide its blobs.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/context.h"

namespace tarnel::retention::testing {

struct ReferencedBlobs {
  std::set<std::string> hashes;          // every hash a manifest references
  std::vector<std::string> manifests;    // the manifest files read
  std::vector<std::string> unreadable;   // "<file>: <error>"
  std::vector<std::string> missing;      // referenced, no blob file
  std::vector<std::string> undecodable;  // referenced, "<hash>: <error>"
};

// The hashes the manifests below <meta>/manifests and <meta>/trash
// reference (without checking the blobs).
inline ReferencedBlobs ReadReferenced(const std::string& repo) {
  namespace fs = std::filesystem;
  ReferencedBlobs out;
  const std::string meta = ombrel::simple::MetaDir(repo);
  for (const char* top : {"/manifests", "/trash"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(meta + top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string name = it->path().filename().string();
      if (!ombrel::simple::isManifestFile(name)) continue;
      if (it->path().string().find("/_sources/") != std::string::npos) continue;
      out.manifests.push_back(it->path().string());
      auto m = ombrel::simple::LoadManifest(it->path().string());
      if (!m.ok()) {
        out.unreadable.push_back(it->path().string() + ": " + m.error().message());
        continue;
      }
      for (auto& h : ombrel::simple::ManifestToAliveIndex(**m).Hashes) out.hashes.insert(std::move(h));
    }
    // A folder that cannot be walked may hold manifests: it counts as
    // unreadable. A missing tree (no trash yet) holds none.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      out.unreadable.push_back(meta + top + ": walk: " + ec.message());
    }
  }
  return out;
}

// ReadReferenced, then every referenced blob read and decoded.
inline ReferencedBlobs CheckReferenced(const std::string& repo, base::ByteView key = {}) {
  ReferencedBlobs out = ReadReferenced(repo);
  ombrel::simple::LocalBlobStore store(repo);
  const auto bg = base::Context::Background();
  for (const auto& h : out.hashes) {
    auto raw = store.Get(bg, h);
    if (!raw.ok()) {
      out.missing.push_back(h);
      continue;
    }
    auto plain = ombrel::simple::DecodeStoredBlob(*raw, key, h);
    if (!plain.ok()) out.undecodable.push_back(h + ": " + plain.error().message());
  }
  return out;
}

}  // namespace tarnel::retention::testing
