// Helpers for the JSON forms of the domain records.
//
// Each record writes its keys in declared order with Put (always written) or
// PutOmit (left out when the value is zero, false, empty text or an empty
// list, like Go's omitempty), and reads them back with Get, which leaves a
// missing or null key at its current value and turns a value of the wrong
// type into an error. Include this header only from .cpp files: it pulls in
// the JSON library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace tarnel::jsonrec {

using base::Json;

template <class T>
inline void Put(Json& j, const char* key, const T& v) {
  j[key] = v;
}

inline void PutOmit(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutOmit(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
inline void PutOmit(Json& j, const char* key, int32_t v) {
  if (v != 0) j[key] = v;
}
inline void PutOmit(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
inline void PutOmit(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// The records of a list by their own ToJson (found beside the record
// type), as a JSON array; [] for an empty list.
template <class T>
Json List(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(ToJson(i));
  return a;
}

// The error for a document that is not an object where a record is expected.
inline base::Error NotAnObject(const Json& j, std::string_view type) {
  return base::Errorf("json: cannot unmarshal %s into Go value of type %s", std::string(base::JsonKindName(j)), type);
}

// Reads a key into an int32 field, refusing values out of its range.
inline base::Status GetInt32(const Json& j, std::string_view key, int32_t* out) {
  int64_t v = *out;
  base::Status st = base::JsonGet(j, key, &v);
  if (!st.ok()) return st;
  if (v < INT32_MIN || v > INT32_MAX) {
    return base::Errorf("json: cannot unmarshal number %d into Go struct field .%s of type int32", v, key);
  }
  *out = static_cast<int32_t>(v);
  return base::Status();
}

// Runs every read in order and stops at the first error.
class Reader {
 public:
  explicit Reader(const Json& j) : j_(j) {}
  template <class T>
  Reader& Get(std::string_view key, T* out) {
    if (st_.ok()) st_ = base::JsonGet(j_, key, out);
    return *this;
  }
  Reader& Get(std::string_view key, int32_t* out) {
    if (st_.ok()) st_ = GetInt32(j_, key, out);
    return *this;
  }
  const Json& json() const { return j_; }
  base::Status status() const { return st_; }
  bool ok() const { return st_.ok(); }
  void Fail(base::Status st) {
    if (st_.ok()) st_ = std::move(st);
  }

 private:
  const Json& j_;
  base::Status st_;
};

}  // namespace tarnel::jsonrec
