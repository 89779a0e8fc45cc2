// The Go-compatible JSON writer and the typed readers.
#include "pkg/base/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "pkg/base/format.h"

namespace base {

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Writes exactly four hex digits, highest first: for '<', 0x3C, the shifts 12, 8, 4 and 0 give 0,
// 0, 3, c. Higher bits of cp would be lost, so it must be below 0x10000; the callers pass only
// ASCII, U+2028 and U+2029.
void AppendUnicodeEscape(std::string* out, uint32_t cp) {
  *out += "\\u";
  for (int s = 12; s >= 0; s -= 4) out->push_back(kHexDigits[(cp >> s) & 0xF]);
}

// Appends s as a quoted JSON string by alternating two steps: copy the longest stretch that needs
// no change, then deal with the one character that stopped it. Each round moves i forward, so the
// loop ends for any bytes, valid UTF-8 or not.
void AppendString(std::string* out, std::string_view s, bool escape_html) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of characters written as they are go at once.
    size_t plain = i;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      // Every byte from 0x80 up stops the run, because it has to be decoded before it is known
      // whether it may be copied. 0x7F does not stop it and is written raw.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (escape_html && (c == '<' || c == '>' || c == '&'))) break;
      ++plain;
    }
    out->append(s.substr(i, plain - i));
    i = plain;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            AppendUnicodeEscape(out, c);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t sz;
    char32_t r = DecodeRune(s, i, &sz);
    if (r == 0xFFFD && sz == 1) {
      *out += "\\ufffd";
      ++i;
      continue;
    }
    // These two are escaped even when escape_html is off.
    if (r == 0x2028 || r == 0x2029) {
      AppendUnicodeEscape(out, r);
    } else {
      out->append(s.substr(i, sz));
    }
    i += sz;
  }
  out->push_back('"');
}

// indent must not be negative: the product is cast to size_t and would become a huge count. An
// indent of 0 gives line breaks without spaces.
void Newline(std::string* out, int indent, int depth) {
  out->push_back('\n');
  out->append(static_cast<size_t>(indent * depth), ' ');
}

// Walks the document recursively, appending to one shared string. depth is the nesting level of j
// itself: its members are indented one level deeper and its closing bracket returns to depth. With
// indent 2, an array inside the top object puts its elements at 4 spaces and its ] at 2.
void Encode(std::string* out, const Json& j, const JsonEncodeOptions& o, int depth) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: *out += "null"; return;
    case Json::value_t::boolean: *out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: *out += std::to_string(j.get<int64_t>()); return;
    // Kept apart from the signed case so that values above the int64 maximum, such as
    // 18446744073709551615, print in full.
    case Json::value_t::number_unsigned: *out += std::to_string(j.get<uint64_t>()); return;
    case Json::value_t::number_float: *out += JsonFloat(j.get<double>()); return;
    case Json::value_t::string: AppendString(out, j.get_ref<const std::string&>(), o.escape_html); return;
    case Json::value_t::binary: *out += "null"; return;
    case Json::value_t::array: {
      // Empty containers stay on one line even when indenting, with no break between the brackets.
      if (j.empty()) {
        *out += "[]";
        return;
      }
      out->push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out->push_back(',');
        first = false;
        if (o.indent >= 0) Newline(out, o.indent, depth + 1);
        Encode(out, e, o, depth + 1);
      }
      if (o.indent >= 0) Newline(out, o.indent, depth);
      out->push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (j.empty()) {
        *out += "{}";
        return;
      }
      out->push_back('{');
      bool first = true;
      // Iteration follows insertion order, which is what the ordered Json type keeps; no sorting
      // happens here.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        if (o.indent >= 0) Newline(out, o.indent, depth + 1);
        AppendString(out, it.key(), o.escape_html);
        out->push_back(':');
        if (o.indent >= 0) out->push_back(' ');
        Encode(out, it.value(), o, depth + 1);
      }
      if (o.indent >= 0) Newline(out, o.indent, depth);
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

std::string JsonFloat(double v) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(v)) return "null";
  // Zero has to be taken out first: it is below 1e-6 and would otherwise be printed in scientific
  // form as 0e+00.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  double a = std::fabs(v);
  char buf[64];
  // Both limits apply to the magnitude: 0.000001 and 1e20 are written out in plain digits, while
  // 1e-7 and 1e21 take an exponent.
  if (a < 1e-6 || a >= 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Go writes e-07 as e-7 (and e+21 stays e+21).
    size_t n = s.size();
    // to_chars pads the exponent to two digits. For 1e-07 the length is 5, so s[1] is e, s[2] is
    // the minus and s[3] the 0 that is erased, leaving 1e-7. In 1.5e-10 the digit after the minus
    // is 1 and nothing changes.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Runs before each key and value. For {"a":1,"b":2} the first Key finds first_.back() true and
// clears it, each Int only clears afterKey_, and the second Key finds false and writes the comma.
// At the top level the stack is empty, so nothing is written between values.
void JsonWriter::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_->push_back(',');
  first_.back() = false;
}

void JsonWriter::Open(char c) {
  // Has to come before the push: the comma belongs to the enclosing container, whose flag is still
  // on top of the stack at this point.
  Separate();
  out_->push_back(c);
  first_.push_back(true);
}

void JsonWriter::Close(char c) {
  out_->push_back(c);
  // Uncovers the enclosing container's flag, already false since Open, so whatever follows gets
  // its comma.
  if (!first_.empty()) first_.pop_back();
}

JsonWriter& JsonWriter::BeginObject() {
  Open('{');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  Close('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Open('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  Close(']');
  return *this;
}

// The key takes the comma for the whole member; setting afterKey_ last keeps the value that
// follows from adding a second one.
JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendString(out_, key, true);
  out_->push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  Separate();
  AppendString(out_, v, true);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  // Enough for the longest int64, which has 19 digits and a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  *out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  *out_ += "null";
  return *this;
}

std::string JsonEncode(const Json& j, JsonEncodeOptions opts) {
  std::string out;
  Encode(&out, j, opts, 0);
  return out;
}

// Turns the library's exceptions into Error results. The position of a parse error decides the
// message: only white space left from there on means the text ended too early, as with {"a": and
// nothing after it, while for xyz the position is 0 and the message names x.
Result<Json> JsonParse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The library counts bytes from 1.
    size_t pos = e.byte > 0 ? e.byte - 1 : 0;
    // Skip trailing white space to decide between "end of input" and a bad byte.
    size_t k = pos;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\n' || text[k] == '\r' || text[k] == '\t')) ++k;
    if (k >= text.size()) return Error("unexpected end of JSON input");
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      return Error("invalid character " + QuoteRune(c) + " looking for beginning of value");
    }
    // A byte from 0x80 up is only part of a character, so it is reported by offset rather than
    // quoted.
    return Error(Format("invalid JSON at offset %d: %s", pos, e.what()));
  } catch (const std::exception& e) {
    // Reached by failures other than syntax, such as a number too large for a double.
    return Error(std::string("invalid JSON: ") + e.what());
  }
}

// The pointer refers into j and is good only while j lives and is not modified. If several keys
// match apart from case, the first in document order wins.
const Json* JsonFind(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  if (it != j.end()) return &*it;
  auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  for (auto i = j.begin(); i != j.end(); ++i) {
    const std::string& k = i.key();
    // ASCII folding keeps the length, so keys of different length cannot match; the loop below
    // also relies on this when it indexes both.
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t n = 0; n < k.size() && eq; ++n) eq = lower(k[n]) == lower(key[n]);
    if (eq) return &i.value();
  }
  return nullptr;
}

std::string_view JsonKindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

namespace {

// Numbers are shown with their value, as in "number 1.5", other kinds by name only. The key shown
// is the one asked for, which may differ in case from the one in the document.
Error TypeError(const Json& v, std::string_view key, std::string_view type) {
  std::string kind(JsonKindName(v));
  if (v.is_number()) kind = "number " + JsonEncode(v);
  return Error("json: cannot unmarshal " + kind + " into Go struct field ." + std::string(key) + " of type " +
               std::string(type));
}

template <class I>
Status GetInt(const Json& obj, std::string_view key, I* out, std::string_view type) {
  const Json* v = JsonFind(obj, key);
  if (!v || v->is_null()) return Status();
  if (v->is_number_integer()) {
    // This test comes first because is_number_integer holds for unsigned values too, and reading a
    // large one as int64_t would turn it negative.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return TypeError(*v, key, type);
      *out = static_cast<I>(u);
      return Status();
    }
    int64_t s = v->get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      // A negative value cast to an unsigned type would become a huge positive one.
      if (s < 0) return TypeError(*v, key, type);
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return TypeError(*v, key, type);
    }
    *out = static_cast<I>(s);
    return Status();
  }
  // Even 3.0 is refused, since the parser stores it as a float; the message then shows it as
  // "number 3", the form JsonFloat gives it.
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Go refuses a fraction or exponent form for an integer field.
    (void)d;
    return TypeError(*v, key, type);
  }
  return TypeError(*v, key, type);
}

}  // namespace

Status JsonGet(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = JsonFind(obj, key);
  if (!v || v->is_null()) return Status();
  if (!v->is_string()) return TypeError(*v, key, "string");
  *out = v->get<std::string>();
  return Status();
}

Status JsonGet(const Json& obj, std::string_view key, bool* out) {
  const Json* v = JsonFind(obj, key);
  if (!v || v->is_null()) return Status();
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  *out = v->get<bool>();
  return Status();
}

Status JsonGet(const Json& obj, std::string_view key, int* out) { return GetInt(obj, key, out, "int"); }
Status JsonGet(const Json& obj, std::string_view key, int64_t* out) { return GetInt(obj, key, out, "int64"); }
Status JsonGet(const Json& obj, std::string_view key, uint64_t* out) { return GetInt(obj, key, out, "uint64"); }

Status JsonGet(const Json& obj, std::string_view key, double* out) {
  const Json* v = JsonFind(obj, key);
  if (!v || v->is_null()) return Status();
  // Integers are accepted too and converted, so those beyond 2^53 may be rounded to the nearest
  // double.
  if (!v->is_number()) return TypeError(*v, key, "float64");
  *out = v->get<double>();
  return Status();
}

Status JsonGet(const Json& obj, std::string_view key, std::vector<std::string>* out) {
  const Json* v = JsonFind(obj, key);
  if (!v || v->is_null()) return Status();
  if (!v->is_array()) return TypeError(*v, key, "[]string");
  // Filled aside and moved in at the end: a bad element halfway leaves *out untouched, and success
  // replaces the old contents rather than adding to them.
  std::vector<std::string> res;
  res.reserve(v->size());
  for (const auto& e : *v) {
    // A null element is an error here, although null in place of the whole list is not. The
    // message gives the element's kind under the list's key.
    if (!e.is_string()) return TypeError(e, key, "string");
    res.push_back(e.get<std::string>());
  }
  *out = std::move(res);
  return Status();
}

Status JsonGet(const Json& obj, std::string_view key, std::vector<int64_t>* out) {
  const Json* v = JsonFind(obj, key);
  if (!v || v->is_null()) return Status();
  if (!v->is_array()) return TypeError(*v, key, "[]int64");
  std::vector<int64_t> res;
  res.reserve(v->size());
  for (const auto& e : *v) {
    // An element such as 1.5 fails the whole read.
    if (!e.is_number_integer()) return TypeError(e, key, "int64");
    res.push_back(e.get<int64_t>());
  }
  *out = std::move(res);
  return Status();
}

Status JsonGet(const Json& obj, std::string_view key, std::map<std::string, std::string>* out) {
  const Json* v = JsonFind(obj, key);
  if (!v || v->is_null()) return Status();
  if (!v->is_object()) return TypeError(*v, key, "map[string]string");
  std::map<std::string, std::string> res;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return TypeError(it.value(), key, "string");
    // The std::map sorts by key, so the document's order is not kept.
    res[it.key()] = it.value().get<std::string>();
  }
  *out = std::move(res);
  return Status();
}

// Takes a value of any kind, so no type error can arise. A null that is present is copied into
// *out, unlike in the other overloads; only an absent key leaves the target alone.
Status JsonGet(const Json& obj, std::string_view key, Json* out) {
  const Json* v = JsonFind(obj, key);
  if (!v) return Status();
  *out = *v;
  return Status();
}

}  // namespace base
