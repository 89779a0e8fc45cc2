// The fifteen diagnosis rules. Each looks at one diagnosis context and
// either stays silent or reports one finding with at most one repair
// action; every text, key and action id is read by outside callers.
// Rules hold nothing and may run on any number of tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/ai/ai.h"

namespace tarnel::services {

// The rules in registration order: oom, SQLite busy, disk full, stale
// progress, repeated file failures, safety misconfiguration, orphan blobs,
// missing manifests, cloud authentication, stuck syncs, trash overflow,
// Notion errors, missing AI notes, CA trust, certificate expiry.
std::vector<std::shared_ptr<ai::DiagnoseRule>> NewDiagnoseRules();

// "<n><unit>" with the unit d, h, m or s, blanks around allowed, in
// seconds; "empty duration", "unknown unit: %s", or the number's error.
base::Result<int64_t> parseDuration(std::string_view text);

// The failed paths a backup.file_error message names after "files=": the
// list ends at " errors=" or " ...+", items are separated by ", ", and
// paths holding '*', '?' or '[' are left out (they would act as patterns).
// Appends to out, at most `limit` entries in all, each once.
void parseFailedFilePaths(std::string_view message, size_t limit, std::vector<std::string>& out);

}  // namespace tarnel::services
