// Exclude patterns and the ignore file.
//
// A source leaves out files and directories that match its exclude
// patterns: the configured excludes plus the lines of the ignore file
// `.tarnel-backupignore` (layout.h). Patterns come in three kinds: positive
// patterns (exclude), negations written with a leading "!" (re-include) and
// size filters "size:<op><number>[unit]". Paths are relative, "/"-separated.
//
// Exclusion (IsExcluded, ShouldSkipDir) compares lower-cased; MatchPattern on
// its own compares exactly. Globs follow Go's filepath.Match with "/" as
// separator ("*", "?", "[...]" with ranges and "^", "\" escapes; a malformed
// glob matches nothing); "**" has the extra rules of matchGlobstar.
//
// Everything here is pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ombrel-core/simple/layout.h"

namespace ombrel::simple {

struct SizeFilter {
  std::string Op;  // ">=", "<=", ">" or "<"
  int64_t Bytes = 0;
  bool operator==(const SizeFilter&) const = default;
};

// The pattern lines of dir's ignore file: trimmed, blank lines and "#"
// comments dropped; reading stops silently at a line of 65536 bytes or more.
// A missing or unreadable file gives no patterns.
std::vector<std::string> LoadIgnoreFile(const std::string& dir);

// (filter, true) for "size:<op><number>[kb|mb|gb|b]", else ({}, false).
std::pair<SizeFilter, bool> ParseSizeFilter(std::string_view text);

// The first list, then the second, each text kept at its first occurrence.
std::vector<std::string> MergeExcludes(const std::vector<std::string>& first, const std::vector<std::string>& second);

struct SplitPatterns {
  std::vector<std::string> positives;
  std::vector<std::string> negations;  // without their "!"
  std::vector<SizeFilter> sizeFilters;
};
SplitPatterns SplitExcludePatterns(const std::vector<std::string>& patterns);

bool IsSizeExcluded(int64_t size, const std::vector<SizeFilter>& filters);

// Lower case, the form in which exclusion compares.
std::string normalizeForMatch(std::string_view s);
// Unicode-aware lower case of UTF-8 text for the common alphabets (Latin,
// Greek, Cyrillic, full-width Latin); other characters and bytes that are not
// valid UTF-8 stay as they are.
std::string LowerText(std::string_view s);

bool IsExcluded(std::string_view path, const std::vector<std::string>& positives,
                const std::vector<std::string>& negations);
bool ShouldSkipDir(std::string_view dir, const std::vector<std::string>& positives,
                   const std::vector<std::string>& negations);

// Exact-case pattern test (plain patterns, globs, "**" forms).
bool MatchPattern(std::string_view path, std::string_view pattern);
bool matchGlobstar(std::string_view path, std::string_view pattern);

// Go's filepath.Match with "/" as separator: (matched, malformed).
std::pair<bool, bool> GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace ombrel::simple
