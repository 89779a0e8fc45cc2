// Binding and reading helpers that the repositories of this package share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

// Empty optional texts are stored as NULL.
inline Arg NullIfEmpty(const std::string& s) { return s.empty() ? Arg(nullptr) : Arg(s); }

// Every row of a query, each made by read(row); the statement's error as it
// came.
template <class Read>
auto QueryAll(Querier& q, const base::Context& ctx, std::string_view sql, Args args, Read read)
    -> base::Result<std::vector<decltype(read(std::declval<const Row&>()))>> {
  std::vector<decltype(read(std::declval<const Row&>()))> out;
  base::Status st = q.Query(ctx, sql, args, [&](const Row& r) -> base::Status {
    out.push_back(read(r));
    return base::Status();
  });
  if (!st.ok()) return st.error();
  return out;
}

// The integer in the first column of the first row ("SELECT COUNT(*) ...");
// a failure is wrapped with op.
inline base::Result<int64_t> CountOf(Querier& q, const base::Context& ctx, std::string_view sql, Args args,
                                     std::string_view op) {
  int64_t n = 0;
  base::Status st = q.QueryRow(ctx, sql, args, [&](const Row& r) -> base::Status {
    n = r.Int(0);
    return base::Status();
  });
  if (!st.ok()) return base::Error::Wrap(op, st.error());
  return n;
}

}  // namespace tarnel::sqlite
