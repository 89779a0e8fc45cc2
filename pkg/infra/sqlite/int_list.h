// Binding a list of integers as one statement parameter.
//
// The pool binds a fixed set of parameters per call, so a list of any length
// travels as one JSON array text and the statement expands it with
// json_each: "... IN (SELECT value FROM json_each(?))". The values never
// reach the SQL text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel::sqlite {

inline std::string IntListJSON(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  out += ']';
  return out;
}

}  // namespace tarnel::sqlite
