// The pure text helpers of Notion sync: values out of raw Notion JSON, rich
// text to Markdown, link targets, file names, YAML scalars and property
// values.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/infra/datasync/notion.h"

namespace tarnel::datasync {

namespace {

// Follows each key before the last dot and hands the final key back in *last, so "a.d.e" returns
// the value at a.d with *last set to "e". The value returned need not be an object, because that
// is tested only while another dot remains. *last points into the characters of path, and it is
// left untouched when the result is nullptr.
const base::Json* notionWalk(const base::Json& j, std::string_view path, std::string_view* last) {
  const base::Json* cur = &j;
  while (true) {
    const size_t dot = path.find('.');
    if (dot == std::string_view::npos) {
      *last = path;
      return cur;
    }
    if (!cur->is_object()) return nullptr;
    cur = base::JsonFind(*cur, path.substr(0, dot));
    if (cur == nullptr) return nullptr;
    path.remove_prefix(dot + 1);
  }
}

// The counter falls back to zero at each other character, so only unbroken runs count: "a``b`c"
// has a longest run of 2 and yields three backquotes, while text without any yields one.
std::string backquoteRun(std::string_view s) {
  size_t longest = 0, run = 0;
  for (char c : s) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(longest + 1, '`');
}

// Inline code: a run of backquotes longer than any inside, padded when the
// text begins or ends with a backquote.
std::string inlineCode(std::string_view s) {
  const std::string fence = backquoteRun(s);
  // Without the space, a backquote at either end would merge with the fence and change its length.
  // The empty test comes first because front() and back() need at least one character.
  const bool pad = !s.empty() && (s.front() == '`' || s.back() == '`');
  return fence + (pad ? " " : "") + std::string(s) + (pad ? " " : "") + fence;
}

}  // namespace

// Only HTML characters and those that build links, tables and escapes are changed. Asterisks,
// underscores and backquotes pass through as they are.
std::string EscapeMarkdownText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\\':
      case '[':
      case ']':
      case '|':
        out += '\\';
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

// Percent-encodes the bytes that could end or break a Markdown link target. "%" is left alone, so
// a URL that already holds "%20" is not encoded twice. Bytes from 0x80 up also pass, which needs
// the unsigned loop variable: as negative chars they would count as <= 0x20.
std::string encodeLinkTarget(std::string_view rel) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : rel) {
    if (c <= 0x20 || c == 0x7f || c == '(' || c == ')' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '\\' ||
        c == '`' || c == '[' || c == ']') {
      out += '%';
      // The high four bits give the first digit and the low four the second: ")" is 0x29 and
      // becomes "%29".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Our own relative targets also encode "%", "#" and "?", which a file name
// may hold.
std::string encodeRelTarget(std::string_view rel) {
  // This pass must run before encodeLinkTarget. "a%b c" becomes "a%25b c" and then "a%25b%20c"; in
  // the reverse order the "%" of "%20" would itself be encoded.
  std::string pre;
  for (char c : rel) {
    if (c == '%') {
      pre += "%25";
    } else if (c == '#') {
      pre += "%23";
    } else if (c == '?') {
      pre += "%3F";
    } else {
      pre += c;
    }
  }
  return encodeLinkTarget(pre);
}

// Joins the pieces with no separator and no Markdown escaping. A null pointer or a non-array gives
// "", and items without a string plain_text are skipped.
std::string plainRichText(const base::Json* items) {
  std::string out;
  if (items == nullptr || !items->is_array()) return out;
  for (const auto& it : *items) {
    if (const base::Json* t = it.is_object() ? base::JsonFind(it, "plain_text") : nullptr; t && t->is_string()) {
      out += t->get<std::string>();
    }
  }
  return out;
}

// Splits path at its first dot only and makes two lookups, so "paragraph.rich_text" reads
// block["paragraph"]["rich_text"]. A path without a dot gives "".
std::string extractRichText(const base::Json& block, std::string_view path) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos || !block.is_object()) return "";
  const base::Json* obj = base::JsonFind(block, path.substr(0, dot));
  if (obj == nullptr || !obj->is_object()) return "";
  const base::Json* items = base::JsonFind(*obj, path.substr(dot + 1));
  if (items == nullptr || !items->is_array()) return "";
  std::string out;
  for (const auto& it : *items) {
    if (!it.is_object()) continue;
    std::string plain;
    (void)base::JsonGet(it, "plain_text", &plain);
    const base::Json* ann = base::JsonFind(it, "annotations");
    // A style counts only when it is a JSON boolean true; missing annotations or another type mean
    // off.
    auto flag = [&](const char* k) {
      const base::Json* v = ann != nullptr && ann->is_object() ? base::JsonFind(*ann, k) : nullptr;
      return v != nullptr && v->is_boolean() && v->get<bool>();
    };
    // Code is not escaped, since entities and backslashes would show literally inside a code span.
    // The styles then wrap from the inside out, so bold with italic gives "***x***", and a link
    // encloses them all.
    std::string text = flag("code") ? inlineCode(plain) : EscapeMarkdownText(plain);
    if (flag("bold")) text = "**" + text + "**";
    if (flag("italic")) text = "*" + text + "*";
    if (flag("strikethrough")) text = "~~" + text + "~~";
    std::string href;
    (void)base::JsonGet(it, "href", &href);
    // A refused target drops the link but keeps its text. The scheme is checked on the raw href,
    // and only an accepted one is encoded.
    if (std::string target = sanitizeMarkdownHref(href); !target.empty()) {
      text = "[" + text + "](" + encodeLinkTarget(target) + ")";
    }
    out += text;
  }
  return out;
}

// Missing values and values of another type both come back as "", so callers cannot tell them from
// an empty string.
std::string extractString(const base::Json& j, std::string_view path) {
  std::string_view last;
  const base::Json* cur = notionWalk(j, path, &last);
  if (cur == nullptr) return "";
  // A string met before the last key is the answer and the last key is ignored: with a.b = "text",
  // the path "a.b.zz" gives "text".
  if (cur->is_string()) return cur->get<std::string>();
  if (!cur->is_object()) return "";
  const base::Json* v = base::JsonFind(*cur, last);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// Unlike extractString, this accepts no value met before the last key; the parent must be an
// object.
bool extractBool(const base::Json& j, std::string_view path) {
  std::string_view last;
  const base::Json* cur = notionWalk(j, path, &last);
  if (cur == nullptr || !cur->is_object()) return false;
  const base::Json* v = base::JsonFind(*cur, last);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Replaces one character by one underscore, then trims, cuts and trims again. Separators are gone
// before anything else happens, so a name cannot add a directory level. Control characters are
// replaced before the trim, so a tab at either end becomes "_" instead of vanishing.
std::string SanitizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    switch (c) {
      case '/':
      case '\\':
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*': out += '_'; break;
      default: out += (c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
    }
  }
  std::string trimmed(base::TrimSpace(out));
  if (trimmed.size() > 200) {
    // The limit is in bytes, so the cut moves back until it no longer points at a UTF-8
    // continuation byte. For "x" and 100 two-byte characters, byte 200 is the second half of the
    // last one, so the cut becomes 199. The second trim removes a space that the cut may have
    // exposed.
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xc0) == 0x80) --cut;
    trimmed = std::string(base::TrimSpace(std::string_view(trimmed).substr(0, cut)));
  }
  if (trimmed.empty()) return "Untitled";
  // "." and ".." mean directories in a path, so a name made only of dots is replaced.
  if (trimmed.find_first_not_of('.') == std::string::npos) return "_";
  return trimmed;
}

// Accepts anchors and four prefixes; everything else, relative paths included, becomes "". The
// comparison uses a lower-case copy, but the trimmed original is returned with its case kept.
std::string sanitizeMarkdownHref(std::string_view href) {
  std::string t(base::TrimSpace(href));
  if (t.empty()) return "";
  if (t[0] == '#') return t;
  std::string lower;
  for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* p : {"http://", "https://", "mailto:", "tel:"}) {
    if (lower.rfind(p, 0) == 0) return t;
  }
  return "";
}

std::string yamlEscape(std::string_view s) {
  static constexpr std::string_view kSpecial = ":\"'|>&*?#!@`{},[]%<";
  // An empty scalar would read as null, a leading "- " as a list item, and outer spaces would be
  // lost, so these need quotes.
  bool quote =
      s.empty() || s.front() == '-' || s.front() == '?' || s.front() == ':' || s.front() == ' ' || s.back() == ' ';
  for (char c : s) {
    // The cast keeps UTF-8 bytes from counting as control characters where char is signed.
    if (kSpecial.find(c) != std::string_view::npos || c == '\n' || c == '\r' || static_cast<unsigned char>(c) < 0x20) {
      quote = true;
    }
  }
  if (!quote) return std::string(s);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Not raw HTML when the front matter is shown as Markdown.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += base::Format("\\x%02x", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Finds the shortest digits that read back as the same double, then lays them out by decimal
// exponent: plain from -4 to 5, scientific outside. So 123456 stays "123456" and 1234567 becomes
// "1.234567e+06".
std::string formatNotionNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  int prec = 1;
  // Tries 1 to 17 significant digits; 17 are enough for any IEEE double. For 2.5, one digit reads
  // back as 2, and two digits match.
  for (; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  // buf: [-]d.ddde[+-]xx
  std::string s(buf);
  const size_t e = s.find('e');
  const int exp = std::atoi(s.c_str() + e + 1);
  std::string mant = s.substr(0, e);
  const bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += base::Format("e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (exp < 0) {
    // For 0.0001 the exponent is -4, so three zeros stand between the point and the digit.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point falls after exp + 1 digits: 2.5 has digits "25" and exponent 0, giving "2" and
    // "5".
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

// Reads the member of value whose key is the type name itself. When that member is missing most
// types give "", but a checkbox gives "false" and a unique_id "0"; a value that is no object gives
// "" for every type.
std::string extractPropertyValue(const base::Json& value, const std::string& type, const TitleMap& titles) {
  if (!value.is_object()) return "";
  const base::Json* m = base::JsonFind(value, type);
  const bool missing = m == nullptr || m->is_null();
  auto joinNames = [&](const base::Json* arr) {
    std::string out;
    if (arr == nullptr || !arr->is_array()) return out;
    for (const auto& x : *arr) {
      std::string n = x.is_object() ? extractString(x, "name") : "";
      if (!out.empty()) out += ", ";
      out += n;
    }
    return out;
  };
  if (type == "title" || type == "rich_text") return plainRichText(m);
  if (type == "url" || type == "email" || type == "phone_number" || type == "created_time" ||
      type == "last_edited_time") {
    return !missing && m->is_string() ? m->get<std::string>() : "";
  }
  if (type == "date") {
    if (missing || !m->is_object()) return "";
    std::string start = extractString(*m, "start"), end = extractString(*m, "end");
    return end.empty() ? start : start + " → " + end;
  }
  if (type == "select" || type == "status") return missing || !m->is_object() ? "" : extractString(*m, "name");
  if (type == "multi_select" || type == "people" || type == "files") return joinNames(m);
  if (type == "number") return !missing && m->is_number() ? formatNotionNumber(m->get<double>()) : "";
  if (type == "checkbox") return !missing && m->is_boolean() && m->get<bool>() ? "true" : "false";
  if (type == "relation") {
    std::string out;
    if (missing || !m->is_array()) return out;
    for (const auto& r : *m) {
      std::string id = r.is_object() ? extractString(r, "id") : "";
      std::string key = id;
      // Titles are looked up by id without hyphens. An unknown page, or one with an empty title,
      // is shown by the first eight characters of its original id.
      std::erase(key, '-');
      std::string label;
      if (auto it = titles.find(key); it != titles.end()) label = it->second;
      if (label.empty()) label = id.substr(0, std::min<size_t>(8, id.size()));
      if (!out.empty()) out += ", ";
      out += label;
    }
    return out;
  }
  if (type == "rollup") {
    if (missing || !m->is_object()) return "";
    const base::Json* arr = base::JsonFind(*m, "array");
    if (arr == nullptr || !arr->is_array()) return "";
    std::string out;
    for (const auto& el : *arr) {
      // Each element is itself a property value with its own type, hence the recursion. An element
      // that names no type is read as rich_text.
      std::string t = el.is_object() ? extractString(el, "type") : "";
      if (t.empty()) t = "rich_text";
      if (!out.empty()) out += ", ";
      out += extractPropertyValue(el, t, titles);
    }
    return out;
  }
  if (type == "formula") {
    if (missing || !m->is_object()) return "";
    const std::string ft = extractString(*m, "type");
    // The result sits under a key named by its type. A boolean formula gives a check mark or
    // nothing, unlike a checkbox, and a date formula gives only its start.
    const base::Json* fv = base::JsonFind(*m, ft);
    if (ft == "string") return fv != nullptr && fv->is_string() ? fv->get<std::string>() : "";
    if (ft == "number") return fv != nullptr && fv->is_number() ? formatNotionNumber(fv->get<double>()) : "";
    if (ft == "boolean") return fv != nullptr && fv->is_boolean() && fv->get<bool>() ? "✓" : "";
    if (ft == "date") return fv != nullptr && fv->is_object() ? extractString(*fv, "start") : "";
    return "";
  }
  if (type == "unique_id") {
    if (missing || !m->is_object()) return "0";
    std::string prefix = extractString(*m, "prefix");
    const base::Json* n = base::JsonFind(*m, "number");
    const int64_t num = n != nullptr && n->is_number() ? n->get<int64_t>() : 0;
    return prefix.empty() ? std::to_string(num) : base::Format("%s-%d", prefix, num);
  }
  return "";
}

}  // namespace tarnel::datasync
