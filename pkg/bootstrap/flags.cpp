// Go-style flag parsing (see flags.h).
#include "pkg/bootstrap/flags.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "pkg/base/format.h"

namespace tarnel::bootstrap {

namespace {

// Go's strconv.ParseBool.
bool ParseBool(const std::string& s, bool* out) {
  // Spellings are matched exactly: tRUE or yes is in neither list, so the function returns false
  // and leaves *out alone.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    // The comma expression stores the value and returns true for "understood"; the text 0 thus
    // returns true with *out set to false.
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// Go's strconv.ParseInt(s, 0, 64): optional sign, then a decimal number or
// one with a 0x, 0o, 0b or leading-0 (octal) prefix; underscores only
// between digits of a prefixed number. Returns "" or the error's reason.
std::string ParseInt(const std::string& in, int64_t* out) {
  std::string s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    // The sign goes first, so that the prefix test below sees 0x10 in -0x10 too.
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return "invalid syntax";
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds capitals to small letters, so 0X10 equals 0x10. Digits already have
    // that bit and stay as they are.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16, s.erase(0, 2), prefixed = true;
    } else if (p == 'o') {
      base = 8, s.erase(0, 2), prefixed = true;
    } else if (p == 'b') {
      base = 2, s.erase(0, 2), prefixed = true;
    } else {
      // Only the zero is cut: 010 leaves 10, read as 8, and 08 leaves 8, which the digit test
      // refuses.
      base = 8, s.erase(0, 1), prefixed = true;
    }
  }
  // A bare 0x or 0b ends here. A bare 0o goes on and is refused after the loop, where prev still
  // holds its initial underscore.
  if (s.empty() && base != 8) return "invalid syntax";
  uint64_t v = 0;
  bool overflow = false;
  char prev = '_';
  bool any = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The exception for i == 0 in base 8 admits 0_17, where the cut zero was the digit before the
    // underscore; the result is 1 * 8 + 7 = 15. Without a prefix, as in 1_000, underscores are
    // refused.
    if (c == '_') {
      // Underscores must separate digits, and only with a base prefix.
      if (!prefixed || (prev == '_' && !(i == 0 && base == 8))) return "invalid syntax";
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters count from 10, so f is 15, which passes the test below in base 16 only.
      d = (c | 0x20) - 'a' + 10;
    } else {
      return "invalid syntax";
    }
    if (d >= base) return "invalid syntax";
    // Tested before multiplying, because unsigned arithmetic wraps silently. The loop still runs
    // on, so a bad character further right is reported as a syntax error rather than as a range
    // error.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    if (!overflow) v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    prev = c;
    any = true;
  }
  if (prev == '_') return "invalid syntax";
  if (!any && !(base == 8 && in.find('0') != std::string::npos)) return "invalid syntax";
  // The negative side reaches one further: 9223372036854775808 is out of range, but with a minus
  // sign it is INT64_MIN.
  uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  if (overflow || v > limit) return "value out of range";
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return "";
}

}  // namespace

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// Each flag is a heap object of its own. Growing flags_ moves only the owning pointers, so the
// addresses that Bool, Int and String hand out hold as long as the set lives.
FlagSet::Flag& FlagSet::Declare(const std::string& name, Kind kind, const std::string& usage) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->kind = kind;
  f->usage = usage;
  flags_.push_back(std::move(f));
  return *flags_.back();
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = Declare(name, Kind::Bool, usage);
  f.bool_value = def;
  // The default is kept as text apart from the value, so Usage still shows it after parsing has
  // changed the value.
  f.def_text = def ? "true" : "false";
  return &f.bool_value;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  Flag& f = Declare(name, Kind::Int, usage);
  f.int_value = def;
  f.def_text = base::Format("%d", def);
  return &f.int_value;
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  Flag& f = Declare(name, Kind::String, usage);
  f.string_value = def;
  f.def_text = def;
  return &f.string_value;
}

// False for an undeclared name as well as for a flag not given; a flag given with its default
// value counts as set.
bool FlagSet::IsSet(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f->set;
  }
  return false;
}

// Converts first and stores only on success, so a refused text changes neither the value nor the
// set mark.
base::Status FlagSet::SetValue(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::Bool: {
      bool b;
      if (!ParseBool(value, &b)) return base::Errorf("invalid boolean value %q for -%s: parse error", value, f.name);
      f.bool_value = b;
      break;
    }
    case Kind::Int: {
      int64_t v = 0;
      std::string why = ParseInt(value, &v);
      if (!why.empty()) {
        if (why == "invalid syntax") why = "parse error";
        return base::Errorf("invalid value %q for flag -%s: %s", value, f.name, why);
      }
      f.int_value = v;
      break;
    }
    case Kind::String: f.string_value = value; break;
  }
  f.set = true;
  return base::OkStatus();
}

// Applies each flag as it is met. An error stops at once: flags before it keep their new values,
// and the list of remaining arguments stays empty.
base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "", "x" and "-" end the flags
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Errorf("bad flag syntax: %s", a);
    bool has_value = false;
    std::string value;
    // The first = splits, so -s=a=b gives the value a=b. has_value tells -s=, an empty value, from
    // -s, which takes the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = Find(name);
    if (!f) {
      // Reached only when the name is not declared, so a program may have a help flag of its own.
      if (name == "help" || name == "h") return ErrHelp;
      return base::Errorf("flag provided but not defined: -%s", name);
    }
    if (f->kind == Kind::Bool) {
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -%s", name);
      // Steps over the value, so the loop does not read it as a flag even if it looks like one.
      value = args[++i];
    }
    BASE_RETURN_IF_ERROR(SetValue(*f, value));
  }
  // i is the first argument that is not part of the flags, or args.size() when none is left.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return base::OkStatus();
}

std::string FlagSet::Usage() const {
  std::string out = base::Format("Usage of %s:\n", program_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  // Sorts a list of pointers and leaves flags_ in the order of declaration.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::Int) line += " int";
    if (f->kind == Kind::String) line += " string";
    // A one-letter boolean flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // The inserted text is six characters long, newline, four blanks and a tab; skipping it keeps
    // the new newline from being replaced again without end.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    bool zero = (f->kind == Kind::Bool && f->def_text == "false") || (f->kind == Kind::Int && f->def_text == "0") ||
                (f->kind == Kind::String && f->def_text.empty());
    if (!zero) {
      line += f->kind == Kind::String ? base::Format(" (default %q)", f->def_text)
                                      : base::Format(" (default %s)", f->def_text);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tarnel::bootstrap
