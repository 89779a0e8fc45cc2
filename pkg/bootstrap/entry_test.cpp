// The flag syntax, the server's flags and the run-mode decision.
#include "pkg/bootstrap/entry.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/bootstrap/flags.h"

// The case tables below leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnel::bootstrap {
namespace {

// Tests the way from raw arguments to a start decision without running a server. The flag parser
// is checked first on small sets of its own, then the server's flags, then the plan made from
// them, and last the masking of a password in argument memory. The plan tests pass the same
// argument list to ParseCommandLine and to PlanStart, because the console decision depends on the
// spelling of a flag. Their environment is a map, so the variables of the test process play no
// part. Table rows work on fresh objects, and no value carries over from one row to the next.
TEST(FlagSet, GoSyntax) {
  // b, i and s are the flag values expected after parsing; rest is what Args() must return, the
  // arguments left where the flags end.
  struct Case {
    std::vector<std::string> args;
    bool b;
    int64_t i;
    std::string s;
    std::vector<std::string> rest;
  };
  // The first row has no arguments and so returns the declared defaults. In -i=0x10 the prefix
  // gives 1 * 16 + 0 = 16, and in 010 the leading zero selects octal, 1 * 8 + 0 = 8. Of a repeated
  // flag the last value stays.
  const Case cases[] = {
      {{}, false, 7, "def", {}},
      {{"-b"}, true, 7, "def", {}},
      {{"--b"}, true, 7, "def", {}},
      {{"-b=false"}, false, 7, "def", {}},
      {{"--b=0"}, false, 7, "def", {}},
      {{"-b=T"}, true, 7, "def", {}},
      // A bare boolean takes no following value: "false" ends the flags.
      {{"-b", "false", "-i", "3"}, true, 7, "def", {"false", "-i", "3"}},
      {{"-i", "9275"}, false, 9275, "def", {}},
      {{"--i=9275"}, false, 9275, "def", {}},
      {{"-i=0x10"}, false, 16, "def", {}},
      {{"-i", "-5"}, false, -5, "def", {}},
      {{"-i", "010"}, false, 8, "def", {}},
      {{"-s", ""}, false, 7, "", {}},
      {{"-s=a=b"}, false, 7, "a=b", {}},
      {{"-s", "-b"}, false, 7, "-b", {}},  // a value may look like a flag
      {{"x", "-b"}, false, 7, "def", {"x", "-b"}},
      {{"-", "-b"}, false, 7, "def", {"-", "-b"}},
      {{"--", "-b"}, false, 7, "def", {"-b"}},
      {{"-i", "1", "-i", "2"}, false, 2, "def", {}},
  };
  for (const auto& c : cases) {
    FlagSet fs("prog");
    // The pointers are taken before Parse and read after it, which relies on the set keeping each
    // flag at a fixed address.
    bool* b = fs.Bool("b", false, "a bool");
    int64_t* i = fs.Int("i", 7, "an int");
    std::string* s = fs.String("s", "def", "a string");
    auto st = fs.Parse(c.args);
    // These rows have no names, so the printed arguments identify the one that failed.
    std::string where = ::testing::PrintToString(c.args);
    ASSERT_TRUE(st.ok()) << where << ": " << st.message();
    EXPECT_EQ(*b, c.b) << where;
    EXPECT_EQ(*i, c.i) << where;
    EXPECT_EQ(*s, c.s) << where;
    EXPECT_EQ(fs.Args(), c.rest) << where;
  }
}

// Compares the messages in full. Errors about a flag name it with one dash however it was typed,
// so --nope=1 reports -nope, while syntax errors repeat the argument as given.
TEST(FlagSet, Errors) {
  // In -i=08 the leading zero selects octal, where 8 is not a digit, hence a parse error. The
  // number of twenty nines is well formed but exceeds 64 bits, hence the separate range message.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-i"}, "flag needs an argument: -i"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-i", "abc"}, "invalid value \"abc\" for flag -i: parse error"},
      {{"-i=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -i: value out of range"},
      {{"-i=08"}, "invalid value \"08\" for flag -i: parse error"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& [args, msg] : cases) {
    FlagSet fs("prog");
    fs.Bool("b", false, "");
    fs.Int("i", 0, "");
    fs.String("s", "", "");
    auto st = fs.Parse(args);
    ASSERT_FALSE(st.ok()) << msg;
    EXPECT_EQ(st.message(), msg);
    // Main turns ErrHelp into exit code 0, so a real mistake must not compare equal to it.
    EXPECT_FALSE(base::Is(st, ErrHelp));
  }
  // None of these names is declared here, which matters: a declared h or help would be found first
  // and handled like any other flag.
  for (std::string h : {"-h", "-help", "--help", "--h"}) {
    FlagSet fs("prog");
    EXPECT_TRUE(base::Is(fs.Parse({h}), ErrHelp)) << h;
  }
}

// An empty command line is enough to get the text, as it does not depend on the arguments.
TEST(FlagSet, UsageListsFlagsByNameWithDefaults) {
  std::string usage;
  ASSERT_TRUE(ParseCommandLine("tarnel-server", {}, &usage).ok());
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(usage.rfind("Usage of tarnel-server:\n", 0), 0u);
  // The order is by name, not by declaration, where debug comes first. Boolean flags carry no type
  // word.
  const char* expected_order[] = {
      "  -addr string\n",         "  -debug\n",    "  -no-watchdog\n",     "  -open\n",           "  -port int\n",
      "  -set-password string\n", "  -tls-auto\n", "  -tls-cert string\n", "  -tls-key string\n", "  -tls-trust\n"};
  size_t pos = 0;
  for (const char* e : expected_order) {
    // Each search starts at the previous hit, so an entry printed too early is not found; this
    // checks the order along with the presence.
    size_t at = usage.find(e, pos);
    ASSERT_NE(at, std::string::npos) << e;
    pos = at;
  }
  // The leading tab and the closing newline pin the line down to its end, so the default must be
  // the last thing on it.
  EXPECT_NE(usage.find("\topen browser on startup (env: TARNEL_OPEN_BROWSER) (default true)\n"), std::string::npos);
  EXPECT_NE(usage.find("\tAPI listen port (env: TARNEL_API_PORT) (default 9275)\n"), std::string::npos);
  // Zero defaults are not shown.
  EXPECT_EQ(usage.find("(default false)"), std::string::npos);
  EXPECT_EQ(usage.find("(default \"\")"), std::string::npos);
}

// Mixes one and two dashes, and values joined by = with values in the next argument, to show that
// the forms can be combined freely.
TEST(CommandLine, ServerFlags) {
  std::string usage;
  auto cl = ParseCommandLine("p",
                             {"--port=8080", "-addr", "127.0.0.1", "-open=false", "-tls-cert", "c.pem",
                              "--tls-key=k.pem", "-tls-auto", "-no-watchdog", "-debug"},
                             &usage);
  ASSERT_TRUE(cl.ok()) << cl.error().message();
  EXPECT_EQ(cl->port, 8080);
  EXPECT_EQ(cl->addr, "127.0.0.1");
  EXPECT_FALSE(cl->open);
  EXPECT_EQ(cl->tls_cert, "c.pem");
  EXPECT_EQ(cl->tls_key, "k.pem");
  EXPECT_TRUE(cl->tls_auto);
  EXPECT_TRUE(cl->no_watchdog);
  EXPECT_TRUE(cl->debug);
  // Without arguments the declared defaults must come through; open is the one switch that starts
  // as true.
  auto defaults = ParseCommandLine("p", {}, &usage);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->port, 9275);
  EXPECT_TRUE(defaults->open);
  EXPECT_FALSE(defaults->tls_trust);
}

// One row of the decision table. The fields from open on default to a plain start, so a row can
// stop at the last one that differs. Initialization goes by position, so a row that sets password
// has to spell out open, keep_console and probe as well.
struct PlanCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  RunMode mode;
  bool open = true;
  bool keep_console = false;
  bool probe = true;
  std::string password;
};

TEST(PlanStart, RunModeDecision) {
  const std::map<std::string, std::string> home{{"HOME", "/home/u"}};
  // Adds HOME to a row's variables, since a plan without HOME and TARNEL_DATA_DIR fails. insert
  // does not replace an existing key, so a HOME given by the row would win.
  auto with = [&](std::map<std::string, std::string> e) {
    e.insert(home.begin(), home.end());
    return e;
  };
  // Behind the mode stand open, keep_console, probe and password, in that order. The rows with
  // TRUE, FALSE, 00 and no show that variables are compared by exact text, and the two trust rows
  // differ only in one dash.
  const PlanCase cases[] = {
      {"default is the watchdog parent", {}, home, RunMode::Watchdog},
      {"-no-watchdog", {"-no-watchdog"}, home, RunMode::Server},
      {"-debug runs the server and keeps the console", {"-debug"}, home, RunMode::Server, true, true},
      {"TARNEL_NO_WATCHDOG=1", {}, with({{"TARNEL_NO_WATCHDOG", "1"}}), RunMode::Server},
      {"TARNEL_NO_WATCHDOG=true", {}, with({{"TARNEL_NO_WATCHDOG", "true"}}), RunMode::Server},
      {"TARNEL_NO_WATCHDOG=TRUE does not count", {}, with({{"TARNEL_NO_WATCHDOG", "TRUE"}}), RunMode::Watchdog},
      {"the child runs the server, keeps its console and skips the probe",
       {},
       with({{"TARNEL_CHILD", "1"}, {"TARNEL_OPEN_BROWSER", "0"}}),
       RunMode::Server,
       false,
       true,
       false},
      {"TARNEL_CHILD=true is not the child", {}, with({{"TARNEL_CHILD", "true"}}), RunMode::Watchdog},
      {"TARNEL_OPEN_BROWSER=false", {}, with({{"TARNEL_OPEN_BROWSER", "false"}}), RunMode::Watchdog, false},
      {"TARNEL_OPEN_BROWSER=FALSE keeps -open", {}, with({{"TARNEL_OPEN_BROWSER", "FALSE"}}), RunMode::Watchdog, true},
      {"TARNEL_OPEN_BROWSER=00 keeps -open", {}, with({{"TARNEL_OPEN_BROWSER", "00"}}), RunMode::Watchdog, true},
      {"TARNEL_OPEN_BROWSER=no keeps -open=false",
       {"-open=false"},
       with({{"TARNEL_OPEN_BROWSER", "no"}}),
       RunMode::Watchdog,
       false},
      {"--tls-trust keeps the console", {"--tls-trust"}, home, RunMode::TLSTrust, true, true},
      {"-tls-trust detaches first", {"-tls-trust"}, home, RunMode::TLSTrust, true, false},
      {"trust wins over password", {"-tls-trust", "-set-password", "abcd"}, home, RunMode::TLSTrust},
      {"--set-password=x keeps the console",
       {"--set-password=abcd"},
       home,
       RunMode::Password,
       true,
       true,
       true,
       "abcd"},
      {"password from the environment",
       {},
       with({{"TARNEL_WEBUI_PASSWORD", "envpw"}}),
       RunMode::Password,
       true,
       false,
       true,
       "envpw"},
      {"the flag's password wins",
       {"-set-password", "flagpw"},
       with({{"TARNEL_WEBUI_PASSWORD", "envpw"}}),
       RunMode::Password,
       true,
       false,
       true,
       "flagpw"},
      {"the password mode also wins over -no-watchdog",
       {"-no-watchdog"},
       with({{"TARNEL_WEBUI_PASSWORD", "pw12"}}),
       RunMode::Password,
       true,
       false,
       true,
       "pw12"},
  };
  for (const auto& c : cases) {
    std::string usage;
    auto cl = ParseCommandLine("p", c.args, &usage);
    ASSERT_TRUE(cl.ok()) << c.name;
    auto env = c.env;
    // A missing key reads as an empty string, the same answer Main's lookup gives for an unset
    // variable.
    auto plan = PlanStart(
        *cl, c.args, [&](const std::string& k) { return env.count(k) ? env.at(k) : std::string(); }, "1.2.3");
    ASSERT_TRUE(plan.ok()) << c.name;
    EXPECT_EQ(plan->mode, c.mode) << c.name;
    EXPECT_EQ(plan->settings.open, c.open) << c.name;
    EXPECT_EQ(plan->keep_console, c.keep_console) << c.name;
    EXPECT_EQ(plan->probe_port, c.probe) << c.name;
    // Other modes may carry a password as well: in the row where trust wins, the plan holds abcd
    // while the row leaves its field empty.
    if (c.mode == RunMode::Password) {
      EXPECT_EQ(plan->password, c.password) << c.name;
    }
    EXPECT_EQ(plan->settings.version, "1.2.3");
  }
}

TEST(PlanStart, DataDirectory) {
  std::string usage;
  auto cl = ParseCommandLine("p", {"-port", "0"}, &usage);
  ASSERT_TRUE(cl.ok());
  std::map<std::string, std::string> env{{"HOME", "/home/u"}};
  // Captures the map by reference, so the changes to env below take effect in the next call.
  auto get = [&](const std::string& k) { return env.count(k) ? env.at(k) : std::string(); };
  auto p = PlanStart(*cl, {}, get, "v");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->settings.data_dir, "/home/u/.tarnel-backup");
  // Port 0 is passed on as given and not taken for a missing value.
  EXPECT_EQ(p->settings.port, 0);
  env["TARNEL_DATA_DIR"] = "/srv/data";
  p = PlanStart(*cl, {}, get, "v");
  ASSERT_TRUE(p.ok());
  // The explicit directory wins although HOME is still set.
  EXPECT_EQ(p->settings.data_dir, "/srv/data");
  // Without a home folder only an explicit data directory works.
  env.erase("HOME");
  EXPECT_TRUE(PlanStart(*cl, {}, get, "v").ok());
  env.erase("TARNEL_DATA_DIR");
  EXPECT_FALSE(PlanStart(*cl, {}, get, "v").ok());
}

TEST(HidePassword, ValueLeavesTheArgumentMemory) {
  // The third row ends with the flag itself, so there is no value to mask and nothing behind it
  // may be touched. The last row shows that -- ends the search, as it ends parsing.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"p", "-set-password", "hunter22"}, {"p", "-set-password", "xxxxxxxx"}},
      {{"p", "--set-password=hunter22", "-port", "1"}, {"p", "--set-password=xxxxxxxx", "-port", "1"}},
      {{"p", "-port", "1", "-set-password"}, {"p", "-port", "1", "-set-password"}},
      {{"p", "-set-passwordy", "keep"}, {"p", "-set-passwordy", "keep"}},
      {{"p", "--", "-set-password", "keep"}, {"p", "--", "-set-password", "keep"}},
  };
  for (const auto& [in, want] : cases) {
    // The function writes through its pointers, so it gets a copy of the constant table row.
    std::vector<std::string> storage = in;
    std::vector<char*> argv;
    // The pointers stay valid because storage is not changed in size or reassigned afterwards.
    for (auto& s : storage) argv.push_back(s.data());
    hidePasswordArgument(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> got(argv.begin(), argv.end());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace tarnel::bootstrap
