// Helpers shared by the files of the Notion viewer family.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/http/types.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/domain/notion/notion.h"

namespace tarnel::snapshot {
class Service;
}

namespace tarnel::api::notionview {

base::Logger Log();
// The elements of a relative path taken from an item list or path map;
// nothing for "..", an absolute path or a NUL.
std::optional<std::vector<std::string>> CheckedRel(const std::string& rel);
// The whole content of a regular file at rel beneath root, opened without
// leaving root; nothing when it cannot be read.
std::optional<std::string> ReadBeneath(const std::string& root, const std::string& rel);
// Reads and closes the descriptor; nothing unless it is a regular file.
std::optional<std::string> ReadFd(int fd);
base::Result<std::vector<notion::NotionItemExport>> ParseItems(std::string_view data);
// The item list of a source's item cache text; empty, with the warning
// "parse cached notion items failed", when it does not parse.
std::vector<notion::NotionItemExport> ParseCachedItems(std::string_view data, int64_t sourceID);
// The item list (".notion-items.json") of one snapshot; empty when there is
// no snapshot service or the file cannot be read, or when it does not parse
// (then the warning `what` with `source_id`, `timeKey` and the error).
std::vector<notion::NotionItemExport> SnapshotItems(snapshot::Service* snapshots, const base::Context& ctx,
                                                    int64_t sourceID, int64_t snap, const char* what,
                                                    const char* timeKey);
// A page record with a non-empty item id.
std::optional<notion::NotionPageDataExport> ParsePage(std::string_view data);
// `source_id` of the query: nothing when missing, unparsable or 0.
std::optional<int64_t> RequiredSourceID(const http::Request& r);
// 405 `method_not_allowed` "Use <method>" for another method.
bool RequireMethod(http::ResponseWriter& w, const http::Request& r, std::string_view method);

}  // namespace tarnel::api::notionview
