// Go-compatible formatting: quoting, durations, floats and a small Sprintf.
#include "pkg/base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace base {

// ---------------------------------------------------------------- UTF-8 ----

char32_t DecodeRune(std::string_view s, size_t i, size_t* size) {
  // i must not exceed s.size(), or n wraps around. *size is set to 1 before any test, so a failing
  // path consumes a single byte and the caller resumes at the next one. It is 1 at the end of the
  // text too, so callers have to loop while i < s.size().
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t n = s.size() - i;
  *size = 1;
  if (n == 0) return 0xFFFD;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start an overlong form of an
  // ASCII character. For é, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    *size = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return 0xFFFD;
    unsigned char c1 = p[1];
    // The range of the second byte depends on the first. After 0xE0 it starts at 0xA0, which
    // refuses overlong forms of values below 0x800; after 0xED it ends at 0x9F, which refuses the
    // surrogates 0xD800 to 0xDFFF.
    bool ok1 = (c0 == 0xE0)   ? (c1 >= 0xA0 && c1 <= 0xBF)
               : (c0 == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                              : ((c1 & 0xC0) == 0x80);
    if (!ok1 || !cont(2)) return 0xFFFD;
    *size = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return 0xFFFD;
    unsigned char c1 = p[1];
    // After 0xF0 the second byte starts at 0x90, so values below 0x10000 are refused as overlong;
    // after 0xF4 it ends at 0x8F, so nothing above 0x10FFFF is returned.
    bool ok1 = (c0 == 0xF0)   ? (c1 >= 0x90 && c1 <= 0xBF)
               : (c0 == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                              : ((c1 & 0xC0) == 0x80);
    if (!ok1 || !cont(2) || !cont(3)) return 0xFFFD;
    *size = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  // Left over here are bytes that cannot start a sequence: a stray continuation byte, 0xC0, 0xC1
  // and 0xF5 to 0xFF.
  return 0xFFFD;
}

void AppendRune(std::string* out, char32_t r) {
  // Surrogates and values past 0x10FFFF have no UTF-8 form, so U+FFFD is written instead and the
  // appended bytes are valid UTF-8 for any r. As an example of the split into six-bit groups,
  // 0x20AC takes the three-byte branch and becomes E2 82 AC.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t sz;
    char32_t r = DecodeRune(s, i, &sz);
    // The rune alone does not tell an error, since U+FFFD may really stand in the text. The real
    // one is three bytes long (EF BF BD), so only a size of 1 marks a bad byte.
    if (r == 0xFFFD && sz == 1) return false;
    i += sz;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // DecodeRune consumes at least one byte, so the loop ends on broken input too. The cut-off
  // sequence E2 82 counts as two, one for each byte.
  for (size_t i = 0; i < s.size(); ++n) {
    size_t sz;
    DecodeRune(s, i, &sz);
    i += sz;
  }
  return n;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  switch (r) {
    case 0x00A0:
    case 0x00AD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001: return false;
    default: break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and zero-width format marks
  if (r >= 0x202A && r <= 0x202E) return false;  // bidi embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators, bidi isolates
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotations
  if (r == 0xFFFE || r == 0xFFFF) return false;
  // The mask ignores the plane and the lowest bit, so it matches the last two code points of each
  // plane, such as 0x1FFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;        // plane-final noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;    // noncharacters
  if (r >= 0xE0020 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // supplementary private use
  if (r > 0x10FFFF) return false;
  return true;
}

// -------------------------------------------------------------- quoting ----

namespace {

const char kHex[] = "0123456789abcdef";

void AppendEscapedRune(std::string* out, char32_t r, char quote, bool ascii_only) {
  // Tested before printability, because the quote and the backslash are printable and would
  // otherwise be copied bare and end or distort the literal. Only the quote in use is escaped:
  // Quote leaves a single quote alone, and QuoteRune leaves a double quote alone.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\v': *out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    *out += "\\x";
    out->push_back(kHex[(r >> 4) & 0xF]);
    out->push_back(kHex[r & 0xF]);
  } else if (r < 0x10000) {
    *out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out->push_back(kHex[(r >> s) & 0xF]);
  } else {
    *out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out->push_back(kHex[(r >> s) & 0xF]);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendEscapedRune(&out, c, quote, ascii_only);
      ++i;
      continue;
    }
    size_t sz;
    char32_t r = DecodeRune(s, i, &sz);
    // A bad byte is written as its own value, so the byte 0xFF gives \xff and is not lost in a
    // replacement character. A genuine U+FFFD has size 3 and goes on to AppendEscapedRune.
    if (r == 0xFFFD && sz == 1) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    AppendEscapedRune(&out, r, quote, ascii_only);
    i += sz;
  }
  out.push_back(quote);
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  AppendEscapedRune(&out, r, '\'', false);
  out.push_back('\'');
  return out;
}

// ------------------------------------------------------------ durations ----

namespace {

// Appends the fraction v/10^prec without trailing zeros (and without the dot
// when the fraction is zero); returns v/10^prec.
uint64_t FracPart(uint64_t v, int prec, std::string* frac) {
  // Digits arrive lowest first, and print stays off until the first nonzero one, which drops the
  // trailing zeros but keeps the inner ones. With v = 1050 and prec = 3 the buffer holds "50",
  // read backwards as ".05", and 1 is returned. prec must not exceed the 16 places; the callers
  // pass at most 9.
  char digits[16];
  bool print = false;
  int n = 0;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits[n++] = static_cast<char>('0' + d);
    v /= 10;
  }
  if (print) {
    frac->push_back('.');
    for (int i = n - 1; i >= 0; --i) frac->push_back(digits[i]);
  }
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negated as unsigned because the lowest int64 has no positive counterpart in the signed type;
  // ~x + 1 gives its magnitude, 1 << 63, without signed overflow.
  uint64_t u = neg ? (~static_cast<uint64_t>(ns) + 1) : static_cast<uint64_t>(ns);
  std::string out;
  if (neg) out.push_back('-');
  if (u < 1000000000ull) {
    int prec;
    const char* unit;
    // Below one second the largest unit that leaves a nonzero whole part is taken, and prec is the
    // number of decimal digits between it and a nanosecond. 1500 ns has prec 3 and prints as
    // "1.5µs".
    if (u < 1000ull) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ull) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    uint64_t whole = FracPart(u, prec, &frac);
    out += std::to_string(whole) + frac + unit;
    return out;
  }
  std::string frac;
  // From one second up, the fraction is split off first and belongs to the seconds. 62345000000 ns
  // gives secs = 62 and frac = ".345", then mins = 1 and secs = 2: "1m2.345s". Minutes are printed
  // whenever hours are, even as zero, hence "1h0m0s".
  uint64_t secs = FracPart(u, 9, &frac);
  uint64_t mins = secs / 60;
  secs %= 60;
  if (mins > 0) {
    uint64_t hours = mins / 60;
    mins %= 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    out += std::to_string(mins) + "m";
  }
  out += std::to_string(secs) + frac + "s";
  return out;
}

// Reads an optional sign, then one or more pairs of number and unit, and adds them up. The units
// may come in any order and may repeat, so "1m1h" is the same as "1h1m". The sign applies to the
// whole sum, and the error texts quote the input as it was given, sign included.
Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit, with or without a sign. "00" and "0.0" are not matched
  // here and end in the missing unit error.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Accumulate in nanoseconds as unsigned, checking for overflow past 1<<63.
  const uint64_t kMax = uint64_t(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false, overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before the multiplication, which could wrap and leave a small v that passes the
      // later test. The flag stays set, so the remaining digits are still consumed but cannot hide
      // the overflow.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
      pre = true;
    }
    if (overflow) return invalid();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool fover = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!fover) {
          // Once another digit might not fit in f, further ones are skipped but still consumed. f
          // and scale stop growing together, so f / scale remains the fraction, merely cut short.
          if (f > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
            fover = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
        post = true;
      }
    }
    // A digit on one side of the point is enough: "1.s" and ".5s" are accepted, while ".s" is not.
    if (!pre && !post) return invalid();
    size_t j = i;
    while (j < s.size() && s[j] != '.' && !(s[j] >= '0' && s[j] <= '9')) ++j;
    std::string_view unit = s.substr(i, j - i);
    if (unit.empty()) return Error("time: missing unit in duration " + Quote(orig));
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ull;
    else if (unit == "m")
      mult = 60ull * 1000000000ull;
    else if (unit == "h")
      mult = 3600ull * 1000000000ull;
    else
      return Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    // Dividing the limit avoids a product that wraps. For hours kMax / mult is 2562047, so
    // "2562048h" is refused before it is multiplied.
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // For "1.5h" f is 5 and scale is 10, so 5 * (3600000000000 / 10) adds 1800000000000 ns to
      // the whole hour. The cast cuts off what is below a nanosecond: "1.5ns" gives 1 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
    s.remove_prefix(j);
  }
  // The negative range reaches one further than the positive one, so a total of exactly 1 << 63 is
  // accepted only with a minus sign.
  if (!neg && total > kMax - 1) return invalid();
  // Subtracting 1 before the cast and again after the negation keeps each step within int64: a
  // total of 1 << 63 becomes the largest int64, is negated, and ends at the lowest value. A total
  // of 0 still gives 0.
  int64_t ns = neg ? -static_cast<int64_t>(total - 1) - 1 : static_cast<int64_t>(total);
  return Duration(ns);
}

// ---------------------------------------------------------------- floats ----

std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // text is then taken apart into digits and exponent: 1234567 arrives as "1.234567e+06", so
  // digits is "1234567" and exp is 6.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci = [-]d[.ddd]e[+-]XX
  bool neg = sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  size_t epos = body.find('e');
  std::string mant = body.substr(0, epos);
  int exp = std::stoi(body.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // The sign comes from the text, since -0.0 compares equal to 0 and a test of v < 0 would miss
  // it.
  if (v == 0) {
    return neg ? "-0" : "0";
  }
  std::string out = neg ? "-" : "";
  // 0.0001 has exponent -4 and stays in fixed form, while 0.00001 becomes "1e-05"; at the upper
  // end 100000 stays and 1000000 becomes "1e+06".
  if (exp < -4 || exp >= 6) {  // Go's shortest %g switches to an exponent here
    // Go keeps at least two exponent digits.
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int ae = std::abs(exp);
    if (ae < 10) out += "0";
    out += std::to_string(ae);
    return out;
  }
  // The minus sign is already in out, so the magnitude is passed on; v itself would give a second
  // one.
  return out + FormatFloatF(std::fabs(v), -1);
}

std::string FormatFloatF(double v, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  // The overload without a precision gives the shortest text that reads back as the same double,
  // so 0.5 stays "0.5"; with prec = 2 it becomes "0.50".
  std::to_chars_result r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
  return std::string(buf, r.ptr);
}

// ---------------------------------------------------------------- Sprintf ----

namespace {

// One parsed directive of a format. A width or precision of -1 means that none was given, which
// differs from 0: "%.0f" asks for no decimals, while "%f" falls back to 6.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// The width counts runes, not bytes, so "é" fills one column. It is a minimum, and a longer body
// is never cut. A minus flag wins over a zero flag. With "%05d", -42 becomes "-0042", the sign
// staying in front of the zeros.
void Pad(std::string* out, const std::string& body, const Spec& sp, bool numeric) {
  size_t len = RuneCount(body);
  if (sp.width < 0 || len >= static_cast<size_t>(sp.width)) {
    *out += body;
    return;
  }
  size_t pad = static_cast<size_t>(sp.width) - len;
  if (sp.minus) {
    *out += body;
    out->append(pad, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after the sign.
    size_t signlen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out->append(body, 0, signlen);
    out->append(pad, '0');
    out->append(body, signlen, std::string::npos);
  } else {
    out->append(pad, ' ');
    *out += body;
  }
}

std::string IntText(bool neg, uint64_t mag, const Spec& sp) {
  int base = 10;
  const char* digits = "0123456789abcdef";
  switch (sp.verb) {
    case 'x': base = 16; break;
    case 'X':
      base = 16;
      digits = "0123456789ABCDEF";
      break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string num;
  // The loop below produces no digit for zero, so it is set by hand.
  if (mag == 0) num = "0";
  while (mag > 0) {
    num.insert(num.begin(), digits[mag % static_cast<uint64_t>(base)]);
    mag /= static_cast<uint64_t>(base);
  }
  // The order of these steps fixes the layout: precision zeros go next to the digits, then the
  // base prefix, then the sign. With "%#.4x", -255 goes from "ff" to "00ff", "0x00ff" and
  // "-0x00ff".
  if (sp.prec >= 0 && num.size() < static_cast<size_t>(sp.prec)) {
    num.insert(0, static_cast<size_t>(sp.prec) - num.size(), '0');
  }
  if (sp.sharp) {
    if (base == 16) num.insert(0, sp.verb == 'X' ? "0X" : "0x");
    // A number that already starts with a zero, through its value or its precision, gets no second
    // one.
    if (base == 8 && num[0] != '0') num.insert(0, "0");
    if (base == 2) num.insert(0, "0b");
  }
  if (neg) return "-" + num;
  if (sp.plus) return "+" + num;
  if (sp.space) return " " + num;
  return num;
}

std::string HexOfBytes(std::string_view s, bool upper, bool sharp, bool space) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (space && i > 0) out.push_back(' ');
    // Without the space flag the prefix stands once at the front; with it each byte has its own.
    // The bytes of "ab" give "0x6162" for "%#x" and "0x61 0x62" for "%# x".
    if (sharp && (i == 0 || space)) out += upper ? "0X" : "0x";
    auto c = static_cast<unsigned char>(s[i]);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string FloatText(double v, const Spec& sp) {
  std::string body;
  char verb = sp.verb;
  if (verb == 'v') verb = 'g';
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    // Returned at once because the sign is settled here; the shared step at the end would turn
    // "+Inf" into "++Inf".
    body = v > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf";
    return body;
  } else if (verb == 'f' || verb == 'F') {
    body = FormatFloatF(v, sp.prec < 0 ? 6 : sp.prec);
  } else if (verb == 'e' || verb == 'E') {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sp.prec < 0 ? 6 : sp.prec);
    body.assign(buf, r.ptr);
    if (verb == 'E')
      for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else {  // g, G
    if (sp.prec < 0) {
      body = FormatFloatG(v);
    } else {
      char buf[512];
      // In the general form the precision counts significant digits, and 0 is raised to 1. With a
      // precision of 3, 1234.5 becomes "1.23e+03".
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, sp.prec == 0 ? 1 : sp.prec);
      body.assign(buf, r.ptr);
    }
    if (verb == 'G')
      for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (sp.plus && !body.empty() && body[0] != '-')
    body.insert(0, "+");
  else if (sp.space && !body.empty() && body[0] != '-')
    body.insert(0, " ");
  return body;
}

// Go's "type=value" label used in bad-verb and extra-argument notes.
std::string TypedValue(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Int: return "int=" + std::to_string(a.i());
    case FmtArg::Kind::Uint: return "uint=" + std::to_string(a.u());
    case FmtArg::Kind::Float: return "float64=" + FormatFloatG(a.f());
    case FmtArg::Kind::Bool: return std::string("bool=") + (a.b() ? "true" : "false");
    case FmtArg::Kind::String: return "string=" + std::string(a.s());
    case FmtArg::Kind::Error: return "*errors.errorString=" + std::string(a.s());
    case FmtArg::Kind::Duration: return "time.Duration=" + FormatDuration(Duration(a.i()));
    case FmtArg::Kind::Bytes: return "[]uint8=" + HexOfBytes(a.s(), false, false, false);
    case FmtArg::Kind::Rune: return "int32=" + std::to_string(a.i());
  }
  return "?";
}

// Reports a verb that does not suit its argument within the text instead of failing: "%t" with the
// int 5 prints "%!t(int=5)". Flags and width are not applied to the note.
std::string BadVerb(const Spec& sp, const FmtArg& a) { return std::string("%!") + sp.verb + "(" + TypedValue(a) + ")"; }

// Chooses the text by the kind of the argument first and the verb second, then leaves the width to
// Pad. FormatImpl passes in a finished Spec. Runes and durations are handed back to this function
// as integers for the verbs that need a number, and the second call cannot recurse again.
void FormatOne(std::string* out, const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  char v = sp.verb;
  switch (a.kind()) {
    case K::Int:
    case K::Uint: {
      bool neg = a.kind() == K::Int && a.i() < 0;
      uint64_t mag = a.kind() == K::Uint ? a.u()
                     : neg               ? (~static_cast<uint64_t>(a.i()) + 1)
                                         : static_cast<uint64_t>(a.i());
      if (v == 'v' || v == 'd' || v == 's' || v == 'x' || v == 'X' || v == 'o' || v == 'b') {
        Spec s2 = sp;
        if (v == 'v' || v == 's') s2.verb = 'd';
        // A given precision turns zero padding off, as it already sets the number of digits:
        // "%08.3d" prints 5 as five blanks and "005".
        Pad(out, IntText(neg, mag, s2), sp, sp.prec < 0);
      } else if (v == 'c') {
        std::string b;
        AppendRune(&b, static_cast<char32_t>(mag));
        Pad(out, b, sp, false);
      } else if (v == 'q') {
        Pad(out, QuoteRune(static_cast<char32_t>(mag)), sp, false);
      } else if (v == 'f' || v == 'F' || v == 'e' || v == 'E' || v == 'g' || v == 'G') {
        double d = a.kind() == K::Uint ? static_cast<double>(a.u()) : static_cast<double>(a.i());
        Pad(out, FloatText(d, sp), sp, true);
      } else if (v == 't') {
        *out += BadVerb(sp, a);
      } else {
        *out += BadVerb(sp, a);
      }
      return;
    }
    case K::Rune: {
      auto r = static_cast<char32_t>(a.i());
      if (v == 'v' || v == 'c' || v == 's') {
        std::string b;
        AppendRune(&b, r);
        Pad(out, b, sp, false);
      } else if (v == 'q') {
        Pad(out, QuoteRune(r), sp, false);
      } else {
        // Verbs such as d and x see the code point as a number, so U'A' prints 65 with "%d" and 41
        // with "%x".
        FmtArg as_int(static_cast<int64_t>(a.i()));
        FormatOne(out, sp, as_int);
      }
      return;
    }
    case K::Float:
      if (v == 'v' || v == 'f' || v == 'F' || v == 'e' || v == 'E' || v == 'g' || v == 'G') {
        Pad(out, FloatText(a.f(), sp), sp, true);
      } else {
        *out += BadVerb(sp, a);
      }
      return;
    case K::Bool:
      if (v == 'v' || v == 't' || v == 's') {
        Pad(out, a.b() ? "true" : "false", sp, false);
      } else {
        *out += BadVerb(sp, a);
      }
      return;
    case K::Duration: {
      // Only %d shows the raw count of nanoseconds: 1500 ms prints as 1500000000, where %v gives
      // "1.5s".
      if (v == 'd') {
        FmtArg as_int(static_cast<int64_t>(a.i()));
        FormatOne(out, sp, as_int);
        return;
      }
      std::string text = FormatDuration(Duration(a.i()));
      // Quoted before padding, so the two quotes count towards the width and the blanks stay
      // outside them.
      if (v == 'q') text = Quote(text);
      Pad(out, text, sp, false);
      return;
    }
    case K::Bytes:
      if (v == 'x' || v == 'X') {
        Pad(out, HexOfBytes(a.s(), v == 'X', sp.sharp, sp.space), sp, false);
      } else if (v == 's') {
        Pad(out, std::string(a.s()), sp, false);
      } else if (v == 'q') {
        Pad(out, Quote(a.s()), sp, false);
      } else {  // %v of a byte slice: [1 2 3]
        std::string b = "[";
        for (size_t i = 0; i < a.s().size(); ++i) {
          if (i) b.push_back(' ');
          b += std::to_string(static_cast<unsigned char>(a.s()[i]));
        }
        b.push_back(']');
        Pad(out, b, sp, false);
      }
      return;
    case K::String:
    case K::Error: {
      std::string_view s = a.s();
      if (v == 'v' || v == 's' || v == 'w') {
        if (sp.prec >= 0) {
          // Precision truncates to that many runes.
          size_t i = 0;
          // Steps over whole runes, so a multi-byte character is never split: "%.1s" of "éa" keeps
          // both bytes of the é. Each invalid byte counts as one rune.
          for (int n = 0; n < sp.prec && i < s.size(); ++n) {
            size_t sz;
            DecodeRune(s, i, &sz);
            i += sz;
          }
          s = s.substr(0, i);
        }
        Pad(out, std::string(s), sp, false);
      } else if (v == 'q') {
        Pad(out, sp.plus ? QuoteToASCII(s) : Quote(s), sp, false);
      } else if (v == 'x' || v == 'X') {
        Pad(out, HexOfBytes(s, v == 'X', sp.sharp, sp.space), sp, false);
      } else if (v == 'd') {
        *out += BadVerb(sp, a);
      } else {
        *out += BadVerb(sp, a);
      }
      return;
    }
  }
}

// Copies literal text up to the next '%', then reads flags, width, precision and verb in that
// order and gives the next argument to FormatOne. Mistakes in the format become notes in the
// output, so there is no failure to report. wrapped may be null; it is given when the errors
// behind %w are to be collected.
std::string FormatImpl(std::string_view f, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may repeat and come in any order. A leading zero is taken here as a flag, so "%05d"
    // means zero padding with a width of 5.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-')
        sp.minus = true;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == '#')
        sp.sharp = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '0')
        sp.zero = true;
      else
        break;
    }
    if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.width = sp.width * 10 + (f[i++] - '0');
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means a precision of 0, not a missing one.
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.prec = sp.prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // Handled before an argument is fetched, so "%%" uses none up.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Only arguments that carry an Error add a cause. A string, or a Status that is ok, has a null
    // err() and is merely printed. The push_back makes a separate Error object, as the argument
    // only points at the caller's.
    if (sp.verb == 'w' && wrapped && a.err()) wrapped->push_back(*a.err());
    FormatOne(&out, sp, a);
  }
  // Unused arguments are listed at the end, also after a NOVERB break: "%d" with 1 and 2 gives
  // "1%!(EXTRA int=2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypedValue(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args) {
  // With no list to fill, %w only prints the message.
  return FormatImpl(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::vector<Error> wrapped;
  std::string msg = FormatImpl(format, args, &wrapped);
  // Without a collected cause the result is a plain error; the message is the same either way.
  if (wrapped.empty()) return Error(std::move(msg));
  return Error::WithCauses(std::move(msg), std::move(wrapped));
}

}  // namespace base
