// Fuzz target: a manifest document read the three ways the server reads
// one: whole (UnmarshalManifest), folder by folder from pieces of text
// (DecodeManifestByFolder), and into the compact form. All three accept the
// same documents, and what they give writes byte for byte the same JSON.
// The reader of the written form (DecodeWrittenManifest) takes only
// documents the others accept, and gives what they give.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "ombrel-core/simple/compact_manifest.h"
#include "ombrel-core/simple/manifest.h"
#include "pkg/base/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel::simple;
  const auto text = base::fuzz::Text(data, size);
  Manifest whole;
  ManifestV1Parts v1;
  const bool wholeOK = UnmarshalManifest(text, &whole, &v1).ok();

  // Pieces of a length taken from the input, so that folder records and
  // names are cut at every place.
  const size_t step = size == 0 ? 1 : 1 + data[0] % 61;
  size_t pos = 0;
  Manifest byFolder;
  size_t dirs = 0;
  auto st = DecodeManifestByFolder(
      [&](char* buf, size_t n) {
        const size_t k = std::min({n, step, size - pos});
        std::memcpy(buf, data + pos, k);
        pos += k;
        return k;
      },
      &byFolder, [&](const std::string&, Dir&) { ++dirs; });
  base::fuzz::Check(st.ok() == wholeOK, "whole and piecewise reads accept the same documents");

  pos = 0;
  Manifest written;
  std::map<std::string, std::vector<FileEntry>> writtenFiles;
  const bool writtenOK = DecodeWrittenManifest(
      [&](char* buf, size_t n) {
        const size_t k = std::min({n, step, size - pos});
        std::memcpy(buf, data + pos, k);
        pos += k;
        return k;
      },
      &written,
      [&](const std::string& key, std::span<const FileEntry> f) { writtenFiles[key].assign(f.begin(), f.end()); });
  if (writtenOK) {
    base::fuzz::Check(wholeOK, "the written form's reader takes only documents the general reader takes");
    for (auto& [key, f] : writtenFiles) {
      auto it = written.Dirs.find(key);
      base::fuzz::Check(it != written.Dirs.end() && it->second.has_value(), "files are handed on for folder records");
      it->second->Files = std::move(f);
    }
    base::fuzz::Check(written.Dirs == whole.Dirs && written.Stats == whole.Stats &&
                          MarshalManifest(written) == MarshalManifest(whole),
                      "the written form's reader gives what the general reader gives");
  }
  if (!wholeOK) return 0;
  // A null folder record has no record to hand over.
  size_t records = 0;
  for (const auto& [key, dir] : byFolder.Dirs) records += dir ? 1 : 0;
  base::fuzz::Check(records <= dirs, "every folder record passes through the callback");
  const std::string json = MarshalManifest(whole);
  if (v1.files.empty() && v1.emptyDirs.empty()) {
    base::fuzz::Check(MarshalManifest(byFolder) == json, "whole and piecewise reads give the same manifest");
  }
  auto compact = CompactManifest::From(whole);
  base::fuzz::Check(MarshalManifest(*compact) == json, "the compact form writes the same document");
  base::fuzz::Check(ManifestJSONSize(*compact) == json.size(), "the compact form counts its document's length");
  for (const auto& [key, dir] : whole.Dirs) {
    if (!dir) continue;
    for (const auto& f : dir->Files) {
      const std::string path = key.empty() ? f.Name : key + "/" + f.Name;
      base::fuzz::Check(compact->FindFile(path).second == whole.FindFile(path).second,
                        "both forms find the same files");
    }
  }
  return 0;
}
