// Helpers of the fuzz targets (*_fuzz.cpp): a contract check that stops the
// run with the broken rule, and the round trip every JSON record reader
// must keep: what decodes, encodes to a form that decodes again to the same
// encoding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pkg/base/json.h"

namespace base::fuzz {

[[noreturn]] inline void Broken(const char* rule) {
  std::fprintf(stderr, "fuzz contract broken: %s\n", rule);
  std::abort();
}

inline void Check(bool ok, const char* rule) {
  if (!ok) Broken(rule);
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input as JSON, or nullopt when it does not parse.
inline std::optional<Json> ParseJson(const uint8_t* data, size_t size) {
  auto j = JsonParse(Text(data, size));
  if (!j.ok()) return std::nullopt;
  return std::move(*j);
}

// Reads a record of type T from j with FromJson; when it reads, its ToJson
// form must read again and encode to the same text.
template <typename T>
void RoundTrip(const Json& j, const char* what) {
  T first{};
  if (!FromJson(j, &first).ok()) return;
  const std::string once = JsonEncode(ToJson(first));
  auto again = JsonParse(once);
  if (!again.ok()) Broken(what);
  T second{};
  if (!FromJson(*again, &second).ok()) Broken(what);
  if (JsonEncode(ToJson(second)) != once) Broken(what);
}

// Each record type of Ts read from the input as JSON, round tripped as
// above; the rule named after the type's position in the list.
template <typename... Ts>
void RoundTripJson(const uint8_t* data, size_t size, const char* what) {
  auto j = ParseJson(data, size);
  if (!j) return;
  (RoundTrip<Ts>(*j, what), ...);
}

// A text format with a decoder and an encoder: when the text decodes, its
// encoding decodes too and encodes to the same text. Gives the first and
// the second decoded value for checks of their own.
template <typename Decode, typename Encode>
auto TextRoundTrip(std::string_view text, Decode decode, Encode encode, const char* what)
    -> std::optional<std::pair<std::decay_t<decltype(*decode(text))>, std::decay_t<decltype(*decode(text))>>> {
  auto first = decode(text);
  if (!first.ok()) return std::nullopt;
  const std::string once = encode(*first);
  auto back = decode(once);
  if (!back.ok()) Broken(what);
  if (encode(*back) != once) Broken(what);
  return std::make_pair(std::move(*first), std::move(*back));
}

}  // namespace base::fuzz
