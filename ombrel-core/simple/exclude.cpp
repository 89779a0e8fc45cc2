// Exclude patterns: ignore file, size filters, glob and "**" matching.
#include "ombrel-core/simple/exclude.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "pkg/base/format.h"

namespace ombrel::simple {

namespace {

constexpr size_t kMaxIgnoreLine = 65536;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trims ASCII white space and the Unicode spaces Go's strings.TrimSpace
// knows that matter in text files (NBSP, NEL).
std::string_view Trim(std::string_view s) {
  // Tests the rune that starts at byte i and gives back its width through n, so both loops below
  // step over whole runes.
  auto spaceAt = [&](size_t i, size_t* n) -> bool {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      *n = 1;
      return IsSpace(c);
    }
    size_t sz;
    char32_t r = base::DecodeRune(s, i, &sz);
    *n = sz;
    return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
           r == 0x202F || r == 0x205F || r == 0x3000;
  };
  size_t b = 0;
  while (b < s.size()) {
    size_t n;
    if (!spaceAt(b, &n)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Walk back to the start of the last rune.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    size_t n;
    // The rune must end exactly at e, or a space followed by a stray continuation byte would be
    // cut off together with that byte. For "a" and the bytes C2 A0, e is 3 and st walks from 2 to
    // 1; the rune there is two bytes wide, 1 + 2 equals 3, and e drops to 1.
    if (!spaceAt(st, &n) || st + n != e) break;
    e = st;
  }
  return s.substr(b, e - b);
}

bool EndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}
bool StartsWith(std::string_view s, std::string_view pre) { return s.substr(0, pre.size()) == pre; }
bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

char32_t LowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  // Stands before the next range, whose r | 1 would turn U+0130 into U+0131, the dotless i.
  if (r == 0x130) return 'i';
  // Capitals are even here and the small letter is the next odd number: 0x100 becomes 0x101, and
  // 0x101 stays. From 0x139 and 0x179 the capitals are odd, hence the r + 1 there.
  if (r >= 0x100 && r <= 0x137) return r | 1;
  if (r >= 0x139 && r <= 0x148) return (r & 1) ? r + 1 : r;
  if (r >= 0x14A && r <= 0x177) return r | 1;
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E) return (r & 1) ? r + 1 : r;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x460 && r <= 0x481) return r | 1;
  if (r >= 0x48A && r <= 0x4BF) return r | 1;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

// One glob chunk of Go's filepath.Match: see GlobMatch.
struct ChunkScan {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// Takes the leading stars, which count as one, then the text up to the next star that is neither
// escaped nor inside brackets. "a*b?c*x" gives "a", then a star with "b?c", then a star with "x".
ChunkScan ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // Steps over the escaped character, so "\*" does not end the chunk. A lone backslash at the
      // end stays in it for MatchChunk to report.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// Reads one possibly escaped character of a class; false when malformed.
bool GetEsc(std::string_view* chunk, char32_t* r) {
  std::string_view c = *chunk;
  // A bare "-" or "]" is refused where a class member must stand, so "[-]" and "[]a]" are
  // malformed.
  if (c.empty() || c[0] == '-' || c[0] == ']') return false;
  if (c[0] == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return false;
  }
  size_t n;
  *r = base::DecodeRune(c, 0, &n);
  if (*r == 0xFFFD && n == 1) return false;
  c.remove_prefix(n);
  // The class still needs its "]", so an empty remainder means it was never closed. MatchChunk
  // relies on this when it reads chunk[0] right after a successful call.
  if (c.empty()) return false;
  *chunk = c;
  return true;
}

// Matches chunk against the start of s. Returns (rest, ok, malformed); the
// chunk is always parsed to its end so a malformed chunk is reported even
// after the text stopped matching.
struct ChunkMatch {
  std::string_view rest;
  bool ok;
  bool bad;
};

ChunkMatch MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // From the turn after failed is set, s is no longer read and the loop only checks the chunk's
    // syntax. Until then this line ensures that s has a byte for the branches below.
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        size_t n;
        r = base::DecodeRune(s, 0, &n);
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      while (true) {
        if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo, hi;
        if (!GetEsc(&chunk, &lo)) return {{}, false, true};
        hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          if (!GetEsc(&chunk, &hi)) return {{}, false, true};
        }
        if (lo <= r && r <= hi) match = true;
        ++nrange;
      }
      // Fails when a negated class holds the character ("[^c]" against "c") or a plain one does
      // not ("[c]" against "d").
      if (match == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        // "?" takes any one character but the separator, whole: it covers the three bytes of "☺"
        // in one step.
        if (s[0] == '/') failed = true;
        size_t n;
        base::DecodeRune(s, 0, &n);
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return {{}, false, true};
      }
      if (!failed) {
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  if (failed) return {{}, false, false};
  return {s, true, false};
}

bool HasGlobMeta(std::string_view p) { return p.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

// Works through the pattern chunk by chunk and cuts the matched part off name. A star takes the
// shortest stretch that lets its chunk match, and earlier stars are not tried again.
std::pair<bool, bool> GlobMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    ChunkScan sc = ScanChunk(pattern);
    pattern = sc.rest;
    if (sc.star && sc.chunk.empty()) {
      // A trailing star matches the rest unless it holds a separator.
      return {name.find('/') == std::string_view::npos, false};
    }
    ChunkMatch m = MatchChunk(sc.chunk, name);
    // The star is first tried as empty. The last chunk counts only if it uses up name: "*x"
    // against "xxx" matches here with "xx" left, so the loop below moves on until nothing is left.
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    if (m.bad) return {false, true};
    bool advanced = false;
    if (sc.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ChunkMatch m2 = MatchChunk(sc.chunk, name.substr(i + 1));
        if (m2.ok) {
          if (pattern.empty() && !m2.rest.empty()) continue;
          name = m2.rest;
          advanced = true;
          break;
        }
        if (m2.bad) return {false, true};
      }
    }
    if (advanced) continue;
    // Before answering no, check that the rest of the pattern is well formed.
    while (!pattern.empty()) {
      ChunkScan rest = ScanChunk(pattern);
      pattern = rest.rest;
      // Against empty text MatchChunk only parses, so "a*[" is reported as malformed even for the
      // name "x".
      if (MatchChunk(rest.chunk, "").bad) return {false, true};
    }
    return {false, false};
  }
  return {name.empty(), false};
}

// The result can differ in length from s: U+0130 takes two bytes and its "i" one, so offsets in
// one do not hold in the other.
std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    size_t n;
    char32_t r = base::DecodeRune(s, i, &n);
    if (r == 0xFFFD && n == 1) {
      out.push_back(s[i]);
    } else {
      char32_t l = LowerRune(r);
      if (l == r) {
        out.append(s.substr(i, n));
      } else {
        base::AppendRune(&out, l);
      }
    }
    i += n;
  }
  return out;
}

std::string normalizeForMatch(std::string_view s) { return LowerText(s); }

std::vector<std::string> LoadIgnoreFile(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir + "/" + std::string(kIgnoreFileName), std::ios::binary);
  if (!in) return out;
  std::string line;
  while (true) {
    line.clear();
    bool gotNewline = false;
    char ch;
    while (in.get(ch)) {
      if (ch == '\n') {
        gotNewline = true;
        break;
      }
      line.push_back(ch);
      if (line.size() >= kMaxIgnoreLine) break;
    }
    // A line that does not fit the reader's 64 KiB buffer together with its
    // line end ends the reading; earlier lines are kept.
    if (line.size() >= kMaxIgnoreLine) break;
    // A last line without a newline still holds text, so it is handled first and the break at the
    // foot of the loop ends the reading.
    if (!gotNewline && line.empty()) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view t = Trim(line);
    if (!t.empty() && t[0] != '#') out.emplace_back(t);
    if (!gotNewline) break;
  }
  return out;
}

std::pair<SizeFilter, bool> ParseSizeFilter(std::string_view text) {
  std::string_view s = Trim(text);
  if (!StartsWith(s, "size:")) return {{}, false};
  s.remove_prefix(5);
  std::string op;
  // The two-character operators come first: with ">" ahead, ">=10" would leave "=10" as the number
  // and be refused.
  for (std::string_view cand : {">=", "<=", ">", "<"}) {
    if (StartsWith(s, cand)) {
      op = cand;
      break;
    }
  }
  if (op.empty()) return {{}, false};
  s.remove_prefix(op.size());
  std::string_view v = Trim(s);
  if (v.empty()) return {{}, false};
  std::string lower = LowerText(v);
  int64_t mult = 1;
  std::string_view num = v;
  if (EndsWith(lower, "gb")) {
    mult = 1073741824;
    num = v.substr(0, v.size() - 2);
  } else if (EndsWith(lower, "mb")) {
    mult = 1048576;
    num = v.substr(0, v.size() - 2);
  } else if (EndsWith(lower, "kb")) {
    mult = 1024;
    num = v.substr(0, v.size() - 2);
  } else if (EndsWith(lower, "b")) {
    num = v.substr(0, v.size() - 1);
  }
  num = Trim(num);
  // Go's strconv.ParseInt(s, 10, 64): an optional sign, then digits only.
  std::string_view digits = num;
  bool neg = false;
  // std::from_chars takes no leading "+", so the sign is removed by hand. The digit check below
  // then refuses a second sign, as in "--5", which from_chars would read as a number.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {{}, false};
  for (char c : digits) {
    if (c < '0' || c > '9') return {{}, false};
  }
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return {{}, false};
  // "-0" passes as 0; other negative sizes are refused.
  if (neg && n != 0) return {{}, false};
  // Divides the limit, since multiplying first could overflow. For kb the largest n is
  // 9007199254740991.
  if (n > std::numeric_limits<int64_t>::max() / mult) return {{}, false};
  return {SizeFilter{op, n * mult}, true};
}

std::vector<std::string> MergeExcludes(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> out;
  out.reserve(first.size() + second.size());
  std::unordered_set<std::string> seen;
  for (const auto* list : {&first, &second}) {
    for (const auto& p : *list) {
      if (seen.insert(p).second) out.push_back(p);
    }
  }
  return out;
}

// Looks for "!" first, so "!size:>1mb" becomes a negation and not a filter. A size text that does
// not parse, such as "size:>1.5gb", stays among the positives as an ordinary path pattern.
SplitPatterns SplitExcludePatterns(const std::vector<std::string>& patterns) {
  SplitPatterns out;
  for (const auto& p : patterns) {
    if (!p.empty() && p[0] == '!') {
      out.negations.push_back(p.substr(1));
      continue;
    }
    auto [f, ok] = ParseSizeFilter(p);
    if (ok) {
      out.sizeFilters.push_back(std::move(f));
    } else {
      out.positives.push_back(p);
    }
  }
  return out;
}

bool IsSizeExcluded(int64_t size, const std::vector<SizeFilter>& filters) {
  for (const auto& f : filters) {
    if (f.Op == "<" && size < f.Bytes) return true;
    if (f.Op == ">" && size > f.Bytes) return true;
    if (f.Op == "<=" && size <= f.Bytes) return true;
    if (f.Op == ">=" && size >= f.Bytes) return true;
  }
  return false;
}

bool IsExcluded(std::string_view path, const std::vector<std::string>& positives,
                const std::vector<std::string>& negations) {
  std::string p = normalizeForMatch(path);
  // Stands ahead of the patterns, so no negation brings such a file back and empty lists exclude
  // it too. p is lower-cased already, so the suffix constant has to be lower case to match.
  if (EndsWith(p, kRestoreTempSuffix)) return true;
  bool hit = false;
  for (const auto& pat : positives) {
    if (MatchPattern(p, normalizeForMatch(pat))) {
      hit = true;
      break;
    }
  }
  if (!hit) return false;
  // One matching negation outweighs every positive, whatever order the patterns were written in.
  for (const auto& neg : negations) {
    if (MatchPattern(p, normalizeForMatch(neg))) return false;
  }
  return true;
}

bool ShouldSkipDir(std::string_view dir, const std::vector<std::string>& positives,
                   const std::vector<std::string>& negations) {
  if (!IsExcluded(dir, positives, negations)) return false;
  // A folder is kept when an include pattern names it, a folder above it,
  // or something below it: the walk must enter it to reach what the
  // pattern re-includes (IsExcluded then keeps only that inside).
  std::string d = normalizeForMatch(dir);
  for (const auto& neg : negations) {
    std::string n = normalizeForMatch(neg);
    if (d == n || StartsWith(d, n + "/") || StartsWith(n, d + "/")) return false;
  }
  return true;
}

bool MatchPattern(std::string_view path, std::string_view pattern) {
  // Has to come first, since HasGlobMeta is true for "**" as well.
  if (Contains(pattern, "**")) return matchGlobstar(path, pattern);
  if (HasGlobMeta(pattern)) {
    size_t cut = path.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (GlobMatch(pattern, last).first) return true;
    return GlobMatch(pattern, path).first;
  }
  std::string_view p = pattern;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string ps(p);
  if (path == p) return true;
  // The added slashes here and below admit whole elements only: "build" hits "build/out.o" and
  // "src/build" but not "rebuild".
  if (StartsWith(path, ps + "/")) return true;
  if (Contains(path, "/" + ps + "/")) return true;
  if (EndsWith(path, "/" + ps)) return true;
  return false;
}

// Recurses through MatchPattern on what remains of the pattern, which is shorter each time, so the
// recursion ends.
bool matchGlobstar(std::string_view path, std::string_view pattern) {
  if (pattern == "**") return true;
  if (StartsWith(pattern, "**/")) {
    std::string_view rest = pattern.substr(3);
    if (MatchPattern(path, rest)) return true;
    std::string_view p = path;
    while (true) {
      size_t slash = p.find('/');
      if (slash == std::string_view::npos) break;
      p = p.substr(slash + 1);
      if (MatchPattern(p, rest)) return true;
    }
    return false;
  }
  if (EndsWith(pattern, "/**")) {
    std::string base(pattern.substr(0, pattern.size() - 3));
    return path == base || StartsWith(path, base + "/") || Contains(path, "/" + base + "/");
  }
  size_t mid = pattern.find("/**/");
  if (mid != std::string_view::npos) {
    std::string_view pre = pattern.substr(0, mid);
    std::string_view post = pattern.substr(mid + 4);
    std::string slashPre = "/" + std::string(pre);
    // Element boundaries of the path.
    std::vector<size_t> ends;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '/') ends.push_back(i);
    }
    ends.push_back(path.size());
    for (size_t i = 1; i <= ends.size(); ++i) {
      std::string_view head = path.substr(0, ends[i - 1]);
      std::string_view tail = ends[i - 1] < path.size() ? path.substr(ends[i - 1] + 1) : std::string_view();
      bool headOK = head == pre || (i > 1 && Contains(head, slashPre));
      // Something must follow pre, so the split at the end of the path, with its empty tail, never
      // matches.
      if (headOK && !tail.empty() && MatchPattern(tail, post)) return true;
    }
    return false;
  }
  // "**" inside an element acts like "*".
  size_t cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // ScanChunk folds adjacent stars into one, so "**.log" matches as "*.log" would.
  if (GlobMatch(pattern, last).first) return true;
  return GlobMatch(pattern, path).first;
}

}  // namespace ombrel::simple
