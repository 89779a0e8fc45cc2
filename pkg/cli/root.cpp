// The command type, parsing with CLI11 and the mapping of its refusals,
// help output, the root and configuration commands, and the entry.
#include "pkg/cli/root.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <limits>
#include <sstream>

#include "pkg/base/strings.h"
#include "pkg/cli/commands.h"
#include "pkg/cli/config.h"

#ifndef TARNEL_VERSION
// Used when the build does not define a version itself.
#define TARNEL_VERSION "dev"
#endif

namespace tarnel::cli {

std::string clientVersion() { return TARNEL_VERSION; }

// Members are initialised in the order of their declaration, so env has to be declared ahead of
// out, err and secrets, which read it. env.out and env.err are dereferenced here and must not be
// null.
Runtime::Runtime(Env e)
    : env(std::move(e)), out(*env.out, env.outTerminal), err(*env.err, env.errTerminal), secrets(env) {}

// ---------------------------------------------------------------------------
// Command

Command::Command(std::string use, std::string shortHelp, std::string longHelp)
    : use_(std::move(use)), short_(std::move(shortHelp)), long_(std::move(longHelp)) {}

// The parent owns the sub-command, and the child keeps a plain pointer back. A command must
// therefore stay at its address once something has been added to it.
Command& Command::Add(std::unique_ptr<Command> sub) {
  sub->parent_ = this;
  subs_.push_back(std::move(sub));
  return *subs_.back();
}

void Command::addFlag(FlagDef f) { flags_.push_back(std::move(f)); }

std::vector<const Command*> Command::Subcommands() const {
  std::vector<const Command*> out;
  for (const auto& s : subs_) out.push_back(s.get());
  return out;
}

// Own flags come first, then the persistent ones of each ancestor from the nearest up, and --help
// last, which is in no flag list because runCommand adds it itself.
std::vector<std::string> Command::FlagNames() const {
  std::vector<std::string> out;
  for (const auto& f : flags_) out.push_back("--" + f.name);
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (f.persistent) out.push_back("--" + f.name);
    }
  }
  out.push_back("--help");
  return out;
}

// The default is stored in the target at once, so the variable is usable before any parsing. The
// flag keeps only the pointer, so the target must outlive the command.
void Command::Flag(const std::string& name, std::string* v, const std::string& def, const std::string& help) {
  *v = def;
  addFlag({name, Kind::Text, v, def, help});
}

void Command::Flag(const std::string& name, int64_t* v, int64_t def, const std::string& help) {
  *v = def;
  addFlag({name, Kind::Int, v, std::to_string(def), help});
}

void Command::Flag(const std::string& name, bool* v, bool def, const std::string& help) {
  *v = def;
  addFlag({name, Kind::Bool, v, def ? "true" : "false", help});
}

void Command::Flag(const std::string& name, std::vector<std::string>* v, const std::string& help) {
  v->clear();
  addFlag({name, Kind::TextList, v, "", help});
}

void Command::PersistentFlag(const std::string& name, std::string* v, const std::string& def, const std::string& help) {
  Flag(name, v, def, help);
  // Flag has just appended the entry, so back() is the one to mark.
  flags_.back().persistent = true;
}

void Command::PersistentFlag(const std::string& name, bool* v, bool def, const std::string& help) {
  Flag(name, v, def, help);
  flags_.back().persistent = true;
}

void Command::MarkRequired(const std::string& name) { required_.push_back(name); }
void Command::ExactArgs(int n) { exactArgs_ = n; }
void Command::MaximumNArgs(int n) { maxArgs_ = n; }

// Searches from this command upwards, so a command's own flag hides a persistent one of the same
// name above it. Flags of an ancestor that are not persistent are passed over.
const Command::FlagDef* Command::findFlag(const std::string& name) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (f.name == name && (c == this || f.persistent)) return &f;
    }
  }
  return nullptr;
}

// Tells a flag that was given from one that merely holds its default, even when both have the same
// value. An unknown name counts as not given.
bool Command::Changed(const std::string& name) const {
  const FlagDef* f = findFlag(name);
  return f != nullptr && f->changed;
}

// The name is the first word of the usage text: "help [command]" gives "help". Without a blank,
// find returns npos and the whole text is taken.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const { return parent_ == nullptr ? Name() : parent_->CommandPath() + " " + Name(); }

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// Goes down one level per word and gives null as soon as a word names no sub-command. An empty
// path gives the command itself.
const Command* Command::Find(const std::vector<std::string>& path) const {
  const Command* c = this;
  for (const auto& name : path) {
    const Command* next = nullptr;
    for (const auto& s : c->subs_) {
      if (s->Name() == name) next = s.get();
    }
    if (next == nullptr) return nullptr;
    c = next;
  }
  return c;
}

// Only the root holds the runtime, so SetRuntime must have been called on it before this is used.
Runtime& Command::runtime() const { return *Root().runtime_; }

// ---------------------------------------------------------------------------
// Help

std::string Command::flagLines(bool persistent) const {
  struct Line {
    std::string left, help;
  };
  std::vector<Line> lines;
  auto add = [&](const FlagDef& f) {
    std::string left = "      --" + f.name;
    if (f.kind == Kind::Text) left += " string";
    if (f.kind == Kind::Int) left += " int";
    if (f.kind == Kind::TextList) left += " stringArray";
    std::string help = f.help;
    // Defaults that say nothing (an empty text, 0, false) are left out of the line.
    if (f.kind == Kind::Text && !f.def.empty()) help += " (default \"" + f.def + "\")";
    if (f.kind == Kind::Int && f.def != "0") help += " (default " + f.def + ")";
    if (f.kind == Kind::Bool && f.def == "true") help += " (default true)";
    lines.push_back({left, help});
  };
  if (persistent) {
    for (const Command* c = parent_; c != nullptr; c = c->parent_) {
      for (const auto& f : c->flags_) {
        if (f.persistent) add(f);
      }
    }
  } else {
    lines.push_back({"  -h, --help", "help for " + Name()});
    for (const auto& f : flags_) add(f);
  }
  // In the command's own list the sort starts at the second line, so that -h stays on top; the
  // global list has no such line and is sorted whole.
  std::sort(lines.begin() + (persistent ? 0 : 1), lines.end(),
            [](const Line& a, const Line& b) { return a.left < b.left; });
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  // Pads to the longest left part plus three blanks. With "      --token-file string" (25
  // characters) as the longest, "      --tls" (11) is followed by 17.
  for (const auto& l : lines) out += l.left + std::string(width - l.left.size() + 3, ' ') + l.help + "\n";
  return out;
}

std::string Command::Help() const {
  std::string out = (long_.empty() ? short_ : long_) + "\n\nUsage:\n";
  if (run_) out += "  " + (parent_ == nullptr ? use_ : parent_->CommandPath() + " " + use_) + " [flags]\n";
  if (!subs_.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!subs_.empty()) {
    std::vector<const Command*> sorted;
    for (const auto& s : subs_) sorted.push_back(s.get());
    std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    // The name column is at least 11 wide, so "config" is followed by 11 - 6 + 1 = 6 blanks; a
    // longer name widens the column for all.
    size_t width = 11;
    for (const Command* s : sorted) width = std::max(width, s->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* s : sorted)
      out += "  " + s->Name() + std::string(width - s->Name().size() + 1, ' ') + s->short_ + "\n";
  }
  out += "\nFlags:\n" + flagLines(false);
  // flagLines gives "" when no ancestor has a persistent flag, and the heading is then dropped
  // too.
  if (const std::string global = flagLines(true); !global.empty()) out += "\nGlobal Flags:\n" + global;
  if (!subs_.empty()) out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// Go's strconv.ParseBool.
std::optional<bool> parseBool(const std::string& s) {
  // Only these exact spellings count: "tRUE" and "yes" are refused.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Go's strconv.ParseInt(s, 0, 64): an optional sign, then decimal, or
// hexadecimal, octal or binary after 0x, 0o (or a bare 0) and 0b; "_" may
// stand between digits and after a base prefix. The error is the text
// after "strconv.ParseInt: ".
base::Result<int64_t> parseInt(const std::string& s) {
  auto syntax = [&] { return base::Error(base::Format("parsing %q: invalid syntax", s)); };
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int radix = 10;
  bool prefixed = false;
  // Needs a second character, so that a lone "0" stays a decimal zero and is not taken for a
  // prefix without digits.
  if (v.size() >= 2 && v[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(v[1])));
    radix = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    // A bare leading zero is removed alone, the other prefixes with their letter: "017" and "0o17"
    // both give 15, "0x1F" gives 31, and "08" fails because 8 is no octal digit.
    v.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
    prefixed = true;
  }
  uint64_t n = 0;
  bool range = false, digits = false, lastUnderscore = false;
  for (const char c : v) {
    if (c == '_') {
      // Refuses a doubled "_" and a leading one unless a prefix came before it: "0x_1f" is 31,
      // "_1" and "1__0" are errors. A trailing one is caught after the loop.
      if (lastUnderscore || (!digits && !prefixed)) return syntax();
      lastUnderscore = true;
      continue;
    }
    // 99 is above every radix, so a character that is neither digit nor letter fails the same test
    // as a digit too large for the radix.
    int d = 99;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    if (d >= radix) return syntax();
    const auto r = static_cast<uint64_t>(radix), ud = static_cast<uint64_t>(d);
    // Asks before multiplying whether n * r + ud still fits in 64 bits. In decimal,
    // 1844674407370955161 may be followed by 5 but not by 6.
    if (n > (std::numeric_limits<uint64_t>::max() - ud) / r) {
      // Only noted here, since a bad character further on must still be reported as a syntax error
      // and not as a range error.
      range = true;
    } else {
      n = n * r + ud;
    }
    digits = true;
    lastUnderscore = false;
  }
  if (lastUnderscore || !digits) return syntax();
  // The negative side reaches one further than the positive: -9223372036854775808 is accepted,
  // while +9223372036854775808 is out of range.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (range || n > limit) return base::Error(base::Format("parsing %q: value out of range", s));
  // Negated while still unsigned, because the magnitude 2^63 has no positive int64_t form to
  // negate.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

}  // namespace

// One parse of a command line. The command is found as cobra finds it:
// at each level the first argument that is neither a flag nor a flag's
// value names a sub-command, or the search stops there. CLI11 then parses
// the rest against that command's flags, the persistent flags above it and
// a list of positional arguments.
class Parser {
 public:
  explicit Parser(Command& root) : root_(&root) {}

  // Each command name found is erased from the arguments and the scan starts over one level lower.
  // With "--port 9000 config save" the value 9000 is skipped, "config" and then "save" are taken
  // out, and "--port 9000" is left for the flags of save.
  base::Status Run(std::vector<std::string> args) {
    Command* cmd = root_;
    for (bool down = true; down;) {
      down = false;
      for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Nothing after "--" can name a command, so the search ends there.
        if (a == "--") break;
        if (a.size() > 1 && a[0] == '-') {
          // Without this step the value of a flag would be tried as a command name. "--name=value"
          // carries its value along and needs no skipping.
          if (a.starts_with("--") && a.find('=') == std::string::npos && takesValue(*cmd, a.substr(2))) ++i;
          continue;
        }
        for (auto& sub : cmd->subs_) {
          if (sub->Name() == a) {
            cmd = sub.get();
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            down = true;
            break;
          }
        }
        break;
      }
    }
    return runCommand(*cmd, std::move(args));
  }

 private:
  struct Bound {
    Command::FlagDef* flag;
    CLI::Option* option;
    std::string raw;
    std::vector<std::string> rawList;  // a repeated flag's values
  };

  // The flags a command accepts: its own and the persistent ones above it.
  static std::vector<Command::FlagDef*> flagsOf(Command& cmd) {
    std::vector<Command::FlagDef*> out;
    for (auto& f : cmd.flags_) out.push_back(&f);
    for (Command* c = cmd.parent_; c != nullptr; c = c->parent_) {
      for (auto& f : c->flags_) {
        if (f.persistent) out.push_back(&f);
      }
    }
    return out;
  }

  // An unknown flag counts as taking no value, so the word after it is still tried as a command.
  static bool takesValue(Command& cmd, const std::string& name) {
    for (const auto* f : flagsOf(cmd)) {
      if (f->name == name) return f->kind != Command::Kind::Bool;
    }
    return false;
  }

  base::Status runCommand(Command& cmd, std::vector<std::string> args) {
    CLI::App app(cmd.short_, cmd.Name());
    // Removes CLI11's built-in help flag, which would end the parse with an exception. The plain
    // flag added below only sets a variable that is looked at later.
    app.set_help_flag();
    // Arguments nobody takes are collected and not thrown, so that unknown() can word the error.
    app.allow_extras();
    // A single-value flag given twice keeps its last value. CLI11 applies these defaults to
    // options added afterwards, so this has to stay ahead of them.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    bool help = false;
    app.add_flag("-h,--help", help);
    std::vector<std::string> positional;
    // The root takes no positional arguments: a word there that named no
    // command is an unknown command.
    if (cmd.parent_ != nullptr) app.add_option("args", positional);
    std::vector<Command::FlagDef*> defs = flagsOf(cmd);
    // Sized once and never grown: CLI11 holds references to raw and rawList, which a reallocation
    // would leave dangling.
    std::vector<Bound> bound(defs.size());
    for (size_t i = 0; i < defs.size(); ++i) {
      Command::FlagDef* f = defs[i];
      // Cleared for each parse, so that Changed speaks of this command line only.
      f->changed = false;
      bound[i].flag = f;
      if (f->kind == Command::Kind::TextList) {
        // Every occurrence adds exactly one value, so a word after that value is not drawn into
        // the list.
        bound[i].option = app.add_option("--" + f->name, bound[i].rawList)
                              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                              ->expected(1);
        continue;
      }
      // Values are bound as text, also for numbers and switches, so that parseInt and parseBool
      // decide what is accepted and how a refusal reads.
      bound[i].option = f->kind == Command::Kind::Bool ? app.add_flag("--" + f->name, bound[i].raw)
                                                       : app.add_option("--" + f->name, bound[i].raw);
    }
    splitEmptyValues(cmd, &args);
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    try {
      app.parse(args);
    } catch (const CLI::ParseError& e) {
      return parserError(e);
    }
    if (const auto extra = app.remaining(); !extra.empty()) return unknown(extra.front(), cmd);
    // Targets are written only after the whole line has been parsed and nothing unknown was left
    // over.
    for (auto& b : bound) {
      if (auto st = setFlag(b); !st.ok()) return st;
    }
    Runtime& rt = cmd.runtime();
    // Help comes ahead of the checks on arguments and required flags, so it works without them; a
    // malformed flag value has already failed above. A command that only groups others prints its
    // help and succeeds.
    if (help || !cmd.run_) {
      rt.out.Print(cmd.Help());
      return base::OkStatus();
    }
    const int given = static_cast<int>(positional.size());
    // A negative limit turns the check off, while 0 is a real limit that allows no arguments.
    if (cmd.exactArgs_ >= 0 && given != cmd.exactArgs_) {
      return base::Error(base::Format("accepts %d arg(s), received %d", cmd.exactArgs_, given));
    }
    if (cmd.maxArgs_ >= 0 && given > cmd.maxArgs_) {
      return base::Error(base::Format("accepts at most %d arg(s), received %d", cmd.maxArgs_, given));
    }
    std::vector<std::string> missing;
    for (const auto& name : cmd.required_) {
      if (!cmd.Changed(name)) missing.push_back(name);
    }
    if (!missing.empty()) {
      // Sorted so that the message does not depend on the order of the MarkRequired calls.
      std::sort(missing.begin(), missing.end());
      std::string names;
      for (const auto& m : missing) names += (names.empty() ? "\"" : ", \"") + m + "\"";
      return base::Error(base::Format("required flag(s) %s not set", names));
    }
    return cmd.run_(cmd, positional);
  }

  // "--name=" with nothing after "=" gives a flag that takes a value an
  // empty one, as "--name ''" does.
  static void splitEmptyValues(Command& cmd, std::vector<std::string>* args) {
    std::vector<std::string> out;
    for (const auto& a : *args) {
      // The length test leaves out "--=", which has no name. "--port=" has seven characters, so
      // the name is the four after the dashes, and it becomes "--port" followed by an empty
      // argument.
      if (a.size() > 3 && a.starts_with("--") && a.back() == '=' && takesValue(cmd, a.substr(2, a.size() - 3))) {
        out.push_back(a.substr(0, a.size() - 1));
        out.emplace_back();
      } else {
        out.push_back(a);
      }
    }
    *args = std::move(out);
  }

  static base::Status setFlag(Bound& b) {
    // A flag that was not given leaves its target untouched.
    if (b.option->count() == 0) return base::OkStatus();
    Command::FlagDef& f = *b.flag;
    f.changed = true;
    // The target is an untyped pointer. The casts hold because each Flag overload stores the kind
    // that matches the type of its pointer.
    switch (f.kind) {
      case Command::Kind::Text: *static_cast<std::string*>(f.target) = b.raw; break;
      case Command::Kind::TextList: *static_cast<std::vector<std::string>*>(f.target) = b.rawList; break;
      case Command::Kind::Int: {
        auto v = parseInt(b.raw);
        if (!v.ok()) return badValue(f, b.raw, "strconv.ParseInt: " + v.error().message());
        *static_cast<int64_t*>(f.target) = *v;
        break;
      }
      case Command::Kind::Bool: {
        auto v = parseBool(b.raw);
        if (!v) return badValue(f, b.raw, base::Format("strconv.ParseBool: parsing %q: invalid syntax", b.raw));
        *static_cast<bool*>(f.target) = *v;
        break;
      }
    }
    return base::OkStatus();
  }

  static base::Error badValue(const Command::FlagDef& f, const std::string& raw, const std::string& why) {
    return base::Error(base::Format("invalid argument %q for %q flag: %s", raw, "--" + f.name, why));
  }

  // An argument no flag or command took.
  static base::Error unknown(const std::string& arg, const Command& cmd) {
    // Cut at "=", so that a value is not repeated in the message: "--foo=bar" is reported as
    // "--foo".
    if (arg.starts_with("--")) return base::Error("unknown flag: " + arg.substr(0, arg.find('=')));
    // A lone "-" is not a flag and is reported as an unknown command below.
    if (arg.size() > 1 && arg[0] == '-') {
      return base::Error(base::Format("unknown shorthand flag: %q in %s", arg[1], arg));
    }
    return base::Error(base::Format("unknown command %q for %q", arg, cmd.CommandPath()));
  }

  // CLI11's own refusals, in the texts the program reports.
  static base::Error parserError(const CLI::ParseError& e) {
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
      // CLI11 puts the option's name and a colon at the start of this message; only the name is
      // kept.
      return base::Error("flag needs an argument: " + what.substr(0, what.find(':')));
    }
    return base::Error(what);
  }

  Command* root_;
};

base::Status Command::Execute(const std::vector<std::string>& args) {
  Parser p(*this);
  return p.Run(args);
}

// ---------------------------------------------------------------------------
// Configuration commands

namespace {

// Shows the last four characters behind a fixed run of stars, so the length stays hidden too:
// "abcdefgh" gives "****efgh". A token of four or fewer would be shown whole that way and gets the
// stars alone.
std::string masked(const std::string& token) {
  return token.size() > 4 ? "****" + token.substr(token.size() - 4) : "****";
}

std::unique_ptr<Command> newConfigCmd() {
  auto cmd = std::make_unique<Command>("config", "Manage CLI configuration");

  auto save = std::make_unique<Command>("save", "Save current token and port to config file");
  save->SetRun([](Command& c, const std::vector<std::string>&) -> base::Status {
    Runtime& rt = c.runtime();
    std::string token = rt.conn.token;
    // The file is read only when no token was given directly.
    if (token.empty() && !rt.conn.tokenFile.empty()) {
      auto read = rt.secrets.FirstLine("--token-file", rt.conn.tokenFile);
      if (!read.ok()) return base::Errorf("read token file: %w", read.error());
      token = *read;
    }
    if (token.empty()) return base::Error("--token or --token-file is required");
    // A port is saved only when given: a saved port takes precedence over
    // the port of the server running on this machine.
    std::string port;
    // The value cannot answer this, since rt.conn.port holds the default when the flag is absent.
    if (c.Changed("port")) {
      port = rt.conn.port;
    } else if (auto old = loadConfig(rt.env); old && old->path == configPath(rt.env)) {
      // An earlier saved port is carried over, but only from cli.json itself. loadConfig may also
      // have read the server's config.json, whose port must not be turned into a saved one.
      port = old->APIPort;
    }
    BASE_RETURN_IF_ERROR(SaveConfig(rt.env, token, port));
    rt.out.Printf("Configuration saved to %s\n  Port:  %s\n  Token: %s\n", configDisplayPath(),
                  port.empty() ? "(auto-detected)" : port, masked(token));
    return base::OkStatus();
  });
  cmd->Add(std::move(save));

  auto show = std::make_unique<Command>("show", "Show current configuration");
  show->SetRun([](Command& c, const std::vector<std::string>&) -> base::Status {
    Runtime& rt = c.runtime();
    auto cfg = loadConfig(rt.env);
    if (!cfg) {
      rt.out.Print(
          "No configuration file found\nRun 'tarnel config save --token-file FILE --port PORT' to create one\n");
      return base::OkStatus();
    }
    rt.out.Printf("Config file: %s\nPort:  %s\n", cfg->path, cfg->APIPort);
    // An empty token is told apart here because masked would show it as "****", like a short one.
    rt.out.Print(cfg->APIToken.empty() ? "Token: (not set)\n" : "Token: " + masked(cfg->APIToken) + "\n");
    return base::OkStatus();
  });
  cmd->Add(std::move(show));
  return cmd;
}

std::unique_ptr<Command> newHelpCmd() {
  auto cmd = std::make_unique<Command>("help [command]", "Help about any command",
                                       "Help provides help for any command in the application.\n"
                                       "Simply type tarnel help [path to command] for full details.");
  cmd->SetRun([](Command& c, const std::vector<std::string>& args) -> base::Status {
    // Without arguments Find returns the root, so plain "help" prints the general help. An unknown
    // topic gets a notice and the same text, and the command still succeeds.
    const Command* target = c.Root().Find(args);
    if (target == nullptr) {
      c.runtime().out.Printf("Unknown help topic %s\n", base::JoinList(args));
      target = &c.Root();
    }
    c.runtime().out.Print(target->Help());
    return base::OkStatus();
  });
  return cmd;
}

}  // namespace

// The flags point into rt.conn and their defaults are written there during this call, so rt must
// outlive the returned tree.
std::unique_ptr<Command> NewRootCmd(Runtime& rt) {
  auto root = std::make_unique<Command>("tarnel", "Tarnel Backup CLI",
                                        "Command-line interface for Tarnel Backup desktop application.\n"
                                        "Communicates via HTTP API with the running desktop app.");
  root->SetRuntime(rt);
  ConnectionFlags& f = rt.conn;
  root->PersistentFlag("token", &f.token, "",
                       "API token (or TARNEL_TOKEN env); visible to other users of this machine, prefer --token-file");
  root->PersistentFlag("token-file", &f.tokenFile, "",
                       "Read the API token from the first line of this file (- for standard input)");
  root->PersistentFlag("port", &f.port, "9275", "API port (or TARNEL_PORT env)");
  root->PersistentFlag("host", &f.host, "127.0.0.1", "API host");
  root->PersistentFlag("tls", &f.tls, false,
                       "Use HTTPS to connect to API (or TARNEL_TLS=1 env; auto-detected if unset)");
  root->PersistentFlag("insecure", &f.insecure, false,
                       "Skip TLS certificate verification (alias for TARNEL_TLS_INSECURE=1)");
  root->PersistentFlag("ca-file", &f.caFile, "", "CA certificate file to trust for the API host, besides the system's");
  root->Add(newStatusCmd());
  root->Add(newBackupCmd());
  root->Add(newCheckpointCmd());
  root->Add(newGenerateNoteCmd());
  root->Add(newStagingCmd());
  root->Add(newSourcesCmd());
  root->Add(newSnapshotsCmd());
  root->Add(newRestoreCmd());
  root->Add(newRestoreTaskCmd());
  root->Add(newProgressCmd());
  root->Add(newHistoryCmd());
  root->Add(newDiffCmd());
  root->Add(newInitCmd());
  root->Add(newVersionCmd());
  root->Add(newConfigCmd());
  root->Add(newMountCmd());
  root->Add(newRetentionCmd());
  root->Add(newRecoveryCodeCmd());
  root->Add(newKeysCmd());
  root->Add(newLogsCmd());
  root->Add(newDBCmd());
  root->Add(newOversightCmd());
  root->Add(newSessionsCmd());
  root->Add(newCompletionCmd());
  root->Add(newHelpCmd());
  return root;
}

base::Result<APIClient> getAPIClient(Command& cmd) {
  Runtime& rt = cmd.runtime();
  // A copy, so that the two "given" marks do not alter the shared flags. They are needed because
  // port and tls hold defaults and cannot show by themselves whether the user set them; Changed
  // finds both on the root from any sub-command.
  ConnectionFlags f = rt.conn;
  f.portGiven = cmd.Changed("port");
  f.tlsGiven = cmd.Changed("tls");
  ConnectionSettings s = BASE_TRY(resolveConnection(f, rt.env, rt.secrets));
  return APIClient(std::move(s), rt.env);
}

int Main(const std::vector<std::string>& args, Env env) {
  // Declared before the root so that it is destroyed after it.
  Runtime rt(std::move(env));
  auto root = NewRootCmd(rt);
  base::Status st = root->Execute(args);
  if (st.ok()) return 0;
  // Goes through Output, so control characters in an error text are escaped when standard error is
  // a terminal.
  rt.err.Print(st.error().message() + "\n");
  return 1;
}

}  // namespace tarnel::cli
