// JSON reading and writing with Go's encoding rules.
//
// Stored and served JSON must match what the original writers produced:
// records keep their declared key order (nlohmann::ordered_json keeps
// insertion order), maps are written sorted by key (build them with JsonMap),
// "<", ">", "&", U+2028 and U+2029 are escaped as \u003c etc., invalid UTF-8
// becomes U+FFFD, and numbers print in their shortest exact form.
// JsonEncode is the one writer: nobody calls nlohmann's dump() for stored or
// served JSON.
//
// Readers follow encoding/json's Unmarshal: a missing or null key leaves the
// target as it was, keys match exactly or else case-insensitively, and a
// value of the wrong type is an error, never a crash.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace base {

struct JsonEncodeOptions {
  // < 0: compact (json.Marshal); otherwise json.MarshalIndent(v, "", indent spaces).
  int indent = -1;
  bool escape_html = true;
};

std::string JsonEncode(const Json& j, JsonEncodeOptions opts = {});
inline std::string JsonEncodeIndent(const Json& j, int indent = 2) { return JsonEncode(j, {indent, true}); }

// Writes compact JSON text straight into a string, by JsonEncode's rules
// (the same escapes, HTML escaped), for answers too large or too frequent to
// build as a document first. The caller keeps the nesting right: a Key
// before each member of an object, Begin and End in pairs.
class JsonWriter {
 public:
  explicit JsonWriter(std::string* out) : out_(out) {}
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();

 private:
  // A comma before every value but the first of its object or array; none
  // after a key.
  void Separate();
  void Open(char c);   // '{' or '['
  void Close(char c);  // '}' or ']'
  std::string* out_;
  std::vector<bool> first_;  // per open object or array: nothing written in it yet
  bool afterKey_ = false;
};

// Go's float64 JSON form: shortest exact, exponent below 1e-6 and from 1e21.
std::string JsonFloat(double v);

// Parses text into a document. Errors read like Go's: "unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value", ...
Result<Json> JsonParse(std::string_view text);

// An object with the map's keys in sorted (byte) order.
template <class V>
Json JsonMap(const std::map<std::string, V>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// Finds key in an object: exact match first, then ASCII case-insensitive.
// nullptr when absent or when j is not an object.
const Json* JsonFind(const Json& j, std::string_view key);

// Reads obj[key] into *out. Absent or null: *out unchanged, OK. Wrong type:
// "json: cannot unmarshal <kind> into Go struct field .<key> of type <type>".
Status JsonGet(const Json& obj, std::string_view key, std::string* out);
Status JsonGet(const Json& obj, std::string_view key, bool* out);
Status JsonGet(const Json& obj, std::string_view key, int* out);
Status JsonGet(const Json& obj, std::string_view key, int64_t* out);
Status JsonGet(const Json& obj, std::string_view key, uint64_t* out);
Status JsonGet(const Json& obj, std::string_view key, double* out);
Status JsonGet(const Json& obj, std::string_view key, std::vector<std::string>* out);
Status JsonGet(const Json& obj, std::string_view key, std::vector<int64_t>* out);
Status JsonGet(const Json& obj, std::string_view key, std::map<std::string, std::string>* out);
Status JsonGet(const Json& obj, std::string_view key, Json* out);

// The JSON kind name Go uses in messages: "string", "number", "bool",
// "array", "object", "null".
std::string_view JsonKindName(const Json& j);

}  // namespace base
