// Unified-diff application: see diff.h.
#include "pkg/infra/diff/diff.h"

#include <charconv>
#include <optional>
#include <regex>
#include <vector>

#include "pkg/base/format.h"

namespace tarnel::diff {
namespace {

struct hunk {
  int oldStart = 0;
  int oldCount = 1;
  int newStart = 0;
  int newCount = 1;
  std::vector<std::string_view> lines;
};

// "@@ -a[,b] +c[,d] @@", anything after the closing "@@" ignored.
const std::regex& hunkHeader() {
  static const std::regex re(R"(^@@ -([0-9]+)(?:,([0-9]+))? \+([0-9]+)(?:,([0-9]+))? @@)");
  return re;
}

// An empty text has no lines; one final "\n" is dropped, the rest is cut at
// every "\n" (a carriage return stays part of its line).
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  if (s.back() == '\n') s.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::optional<int> parseNumber(const std::string& digits) {
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<hunk> parseHeader(std::string_view line) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, hunkHeader())) return std::nullopt;
  hunk h;
  auto num = [&](int idx, int fallback) -> std::optional<int> {
    if (!m[idx].matched) return fallback;
    return parseNumber(m[idx].str());
  };
  auto a = num(1, 0), b = num(2, 1), c = num(3, 0), d = num(4, 1);
  if (!a || !b || !c || !d) return std::nullopt;  // numbers too large for a header
  h.oldStart = *a;
  h.oldCount = *b;
  h.newStart = *c;
  h.newCount = *d;
  return h;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

base::Result<std::vector<hunk>> parseHunks(std::string_view patch) {
  std::vector<hunk> hunks;
  std::optional<hunk> cur;
  // Lines of the open hunk still expected on each side, from its header.
  // While either is above zero the hunk is open, and a "--- " or "+++ " line
  // is content; once both are used up, such lines are file headers again.
  int oldLeft = 0, newLeft = 0;
  for (std::string_view line : splitLines(patch)) {
    const bool inBody = cur && (oldLeft > 0 || newLeft > 0);
    if (!inBody && (startsWith(line, "--- ") || startsWith(line, "+++ "))) continue;
    if (startsWith(line, "@@ -")) {
      if (auto h = parseHeader(line)) {
        if (cur) hunks.push_back(std::move(*cur));
        cur = std::move(*h);
        oldLeft = cur->oldCount;
        newLeft = cur->newCount;
        continue;
      }
    }
    if (!cur) continue;  // file names, index lines before the first hunk
    cur->lines.push_back(line);
    const char c = line.empty() ? ' ' : line[0];
    if (c == ' ') {
      --oldLeft;
      --newLeft;
    } else if (c == '-') {
      --oldLeft;
    } else if (c == '+') {
      --newLeft;
    }
  }
  if (cur) hunks.push_back(std::move(*cur));
  if (hunks.empty()) return base::Error("no hunks found in patch");
  return hunks;
}

std::string_view trimCR(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

struct outLine {
  std::string_view text;
  bool newline;  // whether the line ends with a line feed
};

}  // namespace

base::Result<std::string> ApplyPatch(std::string_view baseText, std::string_view patch) {
  auto parsed = parseHunks(patch);
  if (!parsed.ok()) return parsed.error();
  const std::vector<hunk>& hunks = *parsed;
  const std::vector<std::string_view> lines = splitLines(baseText);
  const bool baseEndsWithNewline = !baseText.empty() && baseText.back() == '\n';
  const size_t n = lines.size();
  auto baseLine = [&](size_t i) { return outLine{lines[i], i + 1 < n || baseEndsWithNewline}; };

  std::vector<outLine> out;
  size_t cursor = 0;
  for (size_t hi = 0; hi < hunks.size(); ++hi) {
    const hunk& h = hunks[hi];
    const int hn = static_cast<int>(hi + 1);
    const size_t start = h.oldStart > 0 ? static_cast<size_t>(h.oldStart - 1) : 0;
    if (start < cursor) {
      return base::Errorf("hunk %d: overlapping or out-of-order (oldStart=%d, current=%d)", hn, h.oldStart, cursor + 1);
    }
    while (cursor < start && cursor < n) out.push_back(baseLine(cursor++));
    int consumed = 0;
    // Where the last line written or read from the patch went, so that a
    // following "\ No newline at end of file" marker applies to it.
    enum class Last { None, Output, Removed } last = Last::None;
    for (std::string_view pl : h.lines) {
      if (pl.empty()) {
        if (consumed < h.oldCount && cursor < n) {
          out.push_back(baseLine(cursor++));
          ++consumed;
          last = Last::Output;
        }
        continue;
      }
      const char prefix = pl[0];
      const std::string_view rest = pl.substr(1);
      switch (prefix) {
        case ' ': {
          if (cursor >= n)
            return base::Errorf("hunk %d: context line beyond end of original (line %d)", hn, cursor + 1);
          if (trimCR(lines[cursor]) != trimCR(rest)) {
            return base::Errorf("hunk %d: context mismatch at line %d\n  expected: %s\n  got: %s", hn, cursor + 1,
                                base::Quote(rest), base::Quote(lines[cursor]));
          }
          out.push_back(baseLine(cursor++));
          ++consumed;
          last = Last::Output;
          break;
        }
        case '+':
          out.push_back(outLine{rest, true});
          last = Last::Output;
          break;
        case '-': {
          if (cursor >= n) {
            return base::Errorf("hunk %d: deletion line beyond end of original (line %d)", hn, cursor + 1);
          }
          if (trimCR(lines[cursor]) != trimCR(rest)) {
            return base::Errorf("hunk %d: deletion mismatch at line %d\n  expected: %s\n  got: %s", hn, cursor + 1,
                                base::Quote(rest), base::Quote(lines[cursor]));
          }
          ++cursor;
          ++consumed;
          last = Last::Removed;
          break;
        }
        case '\\':
          // "\ No newline at end of file": the line before it had no line
          // feed. For an added or context line that is a line of the result;
          // for a removed line it only describes the old text.
          if (last == Last::Output && !out.empty()) out.back().newline = false;
          break;
        default: {
          size_t size = 0;
          char32_t r = base::DecodeRune(pl, 0, &size);
          return base::Errorf("hunk %d: unexpected line prefix %s", hn, base::QuoteRune(r));
        }
      }
    }
  }
  while (cursor < n) out.push_back(baseLine(cursor++));

  std::string result;
  for (size_t i = 0; i < out.size(); ++i) {
    result.append(out[i].text);
    if (i + 1 < out.size() || out[i].newline) result.push_back('\n');
  }
  return result;
}

}  // namespace tarnel::diff
