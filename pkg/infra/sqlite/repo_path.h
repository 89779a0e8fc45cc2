// The stored form of a repository path, the one helper for every table and
// for the key store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnel::sqlite {

// "cloud://", "peer://", "s3://", "webdav://" and "sftp://" paths (lower-case
// scheme, compared byte for byte) are returned exactly as written. Any other
// text is a local path: made absolute against the working directory (the
// text as given when that fails) and cleaned lexically. Local paths are never
// case-folded: on Linux two names that differ in case are two folders.
std::string normalizeRepoPath(std::string_view path);
// Normal forms without repeats, first occurrence kept, in input order.
std::vector<std::string> dedupRepoPaths(const std::vector<std::string>& paths);

}  // namespace tarnel::sqlite
