// The server program's entry (see entry.h).
#include "pkg/bootstrap/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/base/format.h"
#include "pkg/bootstrap/flags.h"
#include "pkg/bootstrap/modes.h"
#include "pkg/bootstrap/restart.h"
#include "pkg/bootstrap/watchdog.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/platform/process.h"
#include "pkg/platform/tray.h"

namespace tarnel::bootstrap {

namespace {

// Linux programs have no console window of their own to free: a start from
// a terminal keeps the terminal's output, a start from the desktop has none.
void detachConsole() {}

}  // namespace

// Works in place on argv, the memory the system shows as the command line. Each occurrence is
// masked, as the flag may be repeated. The length stays the same: hunter22 becomes xxxxxxxx.
void hidePasswordArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* a = argv[i];
    if (std::strcmp(a, "--") == 0) return;
    for (const char* name : {"-set-password", "--set-password"}) {
      size_t len = std::strlen(name);
      // A matching prefix is not enough, the character behind it decides: '=' means the value
      // follows in this argument, the end of the string means it is the next argument, and
      // anything else, as in -set-passwordy, is a different flag and stays.
      if (std::strncmp(a, name, len) != 0) continue;
      if (a[len] == '=') {
        std::memset(a + len + 1, 'x', std::strlen(a + len + 1));
      } else if (a[len] == '\0' && i + 1 < argc) {
        // The bound on i + 1 matters for a trailing flag without a value, because argv[argc] is a
        // null pointer.
        std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
      }
    }
  }
}

base::Result<CommandLine> ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                           std::string* usage) {
  FlagSet fs(program);
  bool* debug = fs.Bool("debug", false, "debug mode: keep console, log to stderr for foreground diagnosis");
  int64_t* port = fs.Int("port", kDefaultAPIPort, "API listen port (env: TARNEL_API_PORT)");
  std::string* addr = fs.String("addr", "", "API listen address (env: TARNEL_API_ADDR, default 0.0.0.0)");
  bool* open = fs.Bool("open", true, "open browser on startup (env: TARNEL_OPEN_BROWSER)");
  std::string* cert = fs.String("tls-cert", "", "TLS certificate file (env: TARNEL_TLS_CERT)");
  std::string* key = fs.String("tls-key", "", "TLS private key file (env: TARNEL_TLS_KEY)");
  bool* tls_auto = fs.Bool("tls-auto", false, "auto-generate local CA + server cert (env: TARNEL_TLS_AUTO)");
  bool* trust = fs.Bool("tls-trust", false, "install local CA into system trust store (run separately)");
  std::string* password =
      fs.String("set-password", "", "set Web UI login password and exit (env: TARNEL_WEBUI_PASSWORD)");
  bool* no_watchdog = fs.Bool("no-watchdog", false, "disable auto-restart watchdog (env: TARNEL_NO_WATCHDOG)");
  // Filled before parsing, so the caller has the text for a help request or a parse error too.
  if (usage) *usage = fs.Usage();
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  // The flag pointers lead into fs, so their values are copied out before fs is destroyed.
  CommandLine cl;
  cl.debug = *debug;
  cl.port = *port;
  cl.addr = *addr;
  cl.open = *open;
  cl.tls_cert = *cert;
  cl.tls_key = *key;
  cl.tls_auto = *tls_auto;
  cl.tls_trust = *trust;
  cl.set_password = *password;
  cl.no_watchdog = *no_watchdog;
  return cl;
}

// Decides without side effects: the environment comes in through getenv and the outcome is a plain
// value. The raw args are needed beside the parsed flags because -tls-trust and --tls-trust parse
// alike but differ in keep_console.
base::Result<StartPlan> PlanStart(const CommandLine& cl, const std::vector<std::string>& args, const GetEnv& getenv,
                                  const std::string& version) {
  StartPlan p;
  p.is_child = getenv("TARNEL_CHILD") == "1";

  // Only these double-dash spellings keep the console of a one-shot run.
  bool one_shot_console = false;
  for (const auto& a : args) {
    if (a == "--tls-trust" || a == "--set-password" || a.rfind("--set-password=", 0) == 0) one_shot_console = true;
  }
  p.keep_console = one_shot_console || cl.debug || p.is_child;

  std::string ob = getenv("TARNEL_OPEN_BROWSER");
  // The environment can only switch the browser off. With -open=false it stays off whatever the
  // variable holds, and a value such as FALSE leaves the flag's choice in force.
  p.settings.open = cl.open && !(ob == "0" || ob == "false");

  std::string data = getenv("TARNEL_DATA_DIR");
  if (data.empty()) {
    // HOME matters only while TARNEL_DATA_DIR is unset or empty, so an account without a home
    // folder can still start with an explicit directory.
    std::string home = getenv("HOME");
    if (home.empty()) return base::Error("$HOME is not defined");
    data = repository::DefaultDataDir(home);
  }
  p.settings.data_dir = data;
  p.settings.port = cl.port;
  p.settings.tls_cert_file = cl.tls_cert;
  p.settings.tls_key_file = cl.tls_key;
  p.settings.tls_auto = cl.tls_auto;
  p.settings.version = version;
  p.api_addr = cl.addr;
  p.probe_port = !p.is_child;

  // The flag wins over the environment; an empty flag value counts as not given and falls back to
  // the variable.
  p.password = cl.set_password.empty() ? getenv("TARNEL_WEBUI_PASSWORD") : cl.set_password;
  std::string nw = getenv("TARNEL_NO_WATCHDOG");
  // A child has to count as no_watchdog, otherwise it would plan the watchdog mode itself and
  // become a parent in turn.
  bool no_watchdog = cl.no_watchdog || nw == "1" || nw == "true" || p.is_child;

  // The order is the precedence: trust beats a password, and both one-shot modes beat the server
  // modes, so a password in the environment turns even a -no-watchdog start into a password run.
  if (cl.tls_trust) {
    p.mode = RunMode::TLSTrust;
  } else if (!p.password.empty()) {
    p.mode = RunMode::Password;
  } else if (no_watchdog || cl.debug) {
    p.mode = RunMode::Server;
  } else {
    p.mode = RunMode::Watchdog;
  }
  return p;
}

// Returns 2 for a bad command line, 1 when no data directory can be determined, and 0 for help,
// for a port already in use and after the watchdog ends; the other modes return their own code.
int Main(int argc, char** argv, const std::string& version) {
  std::string program = argc > 0 ? argv[0] : "tarnel-server";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  std::string usage;
  auto parsed = ParseCommandLine(program, args, &usage);
  if (!parsed.ok()) {
    if (base::Is(parsed.error(), ErrHelp)) {
      std::fputs(usage.c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", parsed.error().message().c_str(), usage.c_str());
    return 2;
  }
  const CommandLine& cl = *parsed;
  // Comes after args and cl hold their copies; masking earlier would make a row of x the new
  // password.
  hidePasswordArgument(argc, argv);

  if (cl.debug) ::setenv("TARNEL_DEBUG", "1", 1);
  auto getenv = [](const std::string& name) {
    // std::getenv gives null for an unset variable, which must not reach std::string; unset and
    // empty thus look the same to PlanStart.
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };

  // A watchdog child never outlives its parent: when the parent ends, the
  // child gets the termination signal and runs its orderly shutdown.
  if (getenv("TARNEL_CHILD") == "1") {
    pid_t parent = static_cast<pid_t>(std::atoll(getenv("TARNEL_PARENT_PID").c_str()));
    (void)platform::BindLifetimeToParent(parent, SIGTERM);
  }

  auto plan = PlanStart(cl, args, getenv, version);
  // After a failed plan the console is kept, so the message below has somewhere to go.
  if (plan.ok() && !plan->keep_console) detachConsole();
  debugLog(base::Format("main: process started, pid=%d debug=%s", static_cast<int>(::getpid()),
                        cl.debug ? "true" : "false"));
  if (!plan.ok()) {
    std::fprintf(stderr, "failed to get home dir: %s\n", plan.error().message().c_str());
    return 1;
  }
  StartPlan p = *plan;
  // The one-shot modes leave before the port probe, so they also run while a server holds the
  // port.
  if (p.mode == RunMode::TLSTrust) return runTLSTrustMode(p.settings.data_dir);
  if (p.mode == RunMode::Password) return runPasswordMode(p.settings.data_dir, version, p.password);

  setProcessArguments(args);
  // A successor of a restart waits for its predecessor (its parent) to end
  // instead of leaving at the single-instance probe.
  if (settleAsSuccessor()) {
    p.settings.successor = true;
    p.probe_port = false;
  }
  setRecordedAPIPort(p.settings.port);
  // Without the flag an inherited TARNEL_API_ADDR stays in force.
  if (!p.api_addr.empty()) ::setenv("TARNEL_API_ADDR", p.api_addr.c_str(), 1);
  if (p.probe_port && isPortInUse(p.settings.port)) {
    debugLog(base::Format("single-instance: port %d already in use, exiting silently", p.settings.port));
    return 0;
  }
  if (p.mode == RunMode::Server) return runServer(p.settings);
  auto tray = platform::NewSystemTray();
  // The tray is owned here and lent by reference, so it lives until the watchdog has returned.
  runWatchdogWithTray(p.settings, args, *tray);
  return 0;
}

}  // namespace tarnel::bootstrap
