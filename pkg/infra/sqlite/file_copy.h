// Copies of SQLite database files that belong to the user, made without
// changing them: the file is opened read-only and no pragma is set, so its
// journal mode and contents stay as they were.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::sqlite {

// Writes a consistent copy of the database at `src` into `dst` with
// "VACUUM INTO", `dst` bound as a parameter. `dst` must not exist: it is
// created empty with mode 0600 (O_EXCL) before the copy, so the copy is
// private from its first byte; on failure it is removed. Stops when ctx
// ends. Errors: "open sqlite: %w" when the file cannot be opened as a
// database, "sqlite backup (VACUUM INTO) failed: %w" for the copy itself.
base::Status VacuumInto(const base::Context& ctx, const std::string& src, const std::string& dst);

// Opens `path` read-only as a database and closes it again.
base::Status CheckReadable(const std::string& path);

}  // namespace tarnel::sqlite
