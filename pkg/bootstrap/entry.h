// The server program's entry: its flags, the choice of run mode from the
// flags and the environment, and Main, which carries the choice out.
//
// One executable plays four roles: a one-shot run (certificate trust or
// password), a stand-alone server run (-debug, -no-watchdog), the watchdog
// parent (the default), and the watchdog's child (a server run marked by
// TARNEL_CHILD=1).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/bootstrap/host.h"

namespace tarnel::bootstrap {

struct CommandLine {
  bool debug = false;
  int64_t port = kDefaultAPIPort;
  std::string addr;
  bool open = true;
  std::string tls_cert;
  std::string tls_key;
  bool tls_auto = false;
  bool tls_trust = false;
  std::string set_password;
  bool no_watchdog = false;
};

// Parses the arguments after the program name. ErrHelp for -h / -help;
// other errors carry the parser's message. `usage` receives the usage text.
base::Result<CommandLine> ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                           std::string* usage);

enum class RunMode { TLSTrust, Password, Server, Watchdog };

struct StartPlan {
  RunMode mode = RunMode::Watchdog;
  RunSettings settings;  // open, data directory, port, TLS files, version
  std::string password;  // for RunMode::Password
  bool keep_console = false;
  bool is_child = false;   // TARNEL_CHILD is "1"
  bool probe_port = true;  // the single-instance probe runs
  std::string api_addr;    // TARNEL_API_ADDR to set, when not empty
};

using GetEnv = std::function<std::string(const std::string&)>;

// The run-mode decision. Errors only when the data directory cannot be
// determined (no home folder).
base::Result<StartPlan> PlanStart(const CommandLine& cl, const std::vector<std::string>& args, const GetEnv& getenv,
                                  const std::string& version);

// Overwrites the value of -set-password in the process's argument memory,
// so that other local users cannot read the password from the process list.
// Stops at "--", like the parser.
void hidePasswordArgument(int argc, char** argv);

// The process's entry: parses, decides and runs; returns the exit code.
int Main(int argc, char** argv, const std::string& version);

}  // namespace tarnel::bootstrap
