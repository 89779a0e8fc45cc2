// A count that reads 0 when it cannot be taken, for the statistics of the
// log tables (a number there is informative, never a reason to fail).
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

// The first column of the first row of a COUNT statement; 0 on any error.
inline int64_t countOrZero(Querier& q, const base::Context& ctx, std::string_view sql, Args args) {
  int64_t n = 0;
  base::Status st = q.QueryRow(ctx, sql, args, [&](const Row& r) -> base::Status {
    n = r.Int(0);
    return base::OkStatus();
  });
  return st.ok() ? n : 0;
}

}  // namespace tarnel::sqlite
