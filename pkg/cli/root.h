// The command tree of the `tarnel` program: the Command type every command
// is made of, the root command with its global flags and its list of
// commands, the configuration commands, and the program's entry.
//
// Arguments are parsed by CLI11; every parser refusal and every check made
// before a command runs (flag values, argument counts, required flags) is
// reported with the same texts, mapped in one place (root.cpp). A run
// prints only the failing command's message on standard error and exits 1;
// help output and successful commands exit 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cli/api.h"
#include "pkg/cli/env.h"
#include "pkg/cli/output.h"
#include "pkg/cli/secrets.h"

namespace tarnel::cli {

// What the commands of one run share: the process environment, the two
// output streams, the global connection flags and the secret reader.
struct Runtime {
  explicit Runtime(Env e);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Env env;
  Output out;
  Output err;
  ConnectionFlags conn;
  SecretSource secrets;
};

class Command {
 public:
  using RunFunc = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;

  // `use` is the use line: the name and argument placeholders ("restore
  // <file_path>"); the name is its first word.
  Command(std::string use, std::string shortHelp, std::string longHelp = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a sub-command and returns it.
  Command& Add(std::unique_ptr<Command> sub);
  // Without a run action the command prints its help.
  void SetRun(RunFunc run) { run_ = std::move(run); }

  // Flags of this command, bound to the caller's variables, which hold the
  // default until the command line sets them. Persistent flags are
  // inherited by every descendant.
  void Flag(const std::string& name, std::string* v, const std::string& def, const std::string& help);
  void Flag(const std::string& name, int64_t* v, int64_t def, const std::string& help);
  void Flag(const std::string& name, bool* v, bool def, const std::string& help);
  // A flag that may be repeated; the values in the order given.
  void Flag(const std::string& name, std::vector<std::string>* v, const std::string& help);
  void PersistentFlag(const std::string& name, std::string* v, const std::string& def, const std::string& help);
  void PersistentFlag(const std::string& name, bool* v, bool def, const std::string& help);
  // Refused before the run action when not given: `required flag(s) "a",
  // "b" not set`, the missing names in alphabetical order.
  void MarkRequired(const std::string& name);
  // Positional arguments: exactly n ("accepts %d arg(s), received %d") or
  // at most n ("accepts at most %d arg(s), received %d"); any number when
  // neither is set.
  void ExactArgs(int n);
  void MaximumNArgs(int n);

  // Whether the flag (of this command or a persistent one above) was given.
  bool Changed(const std::string& name) const;
  std::string Name() const;
  // "tarnel backup cancel".
  std::string CommandPath() const;
  const Command& Root() const;
  // The command below this one named by the path of sub-command names.
  const Command* Find(const std::vector<std::string>& path) const;
  // The sub-commands, in the order they were added.
  std::vector<const Command*> Subcommands() const;
  // The flags this command takes ("--name"): its own and the persistent
  // ones of the commands above it.
  std::vector<std::string> FlagNames() const;
  // The run's shared state, kept by the root.
  void SetRuntime(Runtime& rt) { runtime_ = &rt; }
  Runtime& runtime() const;
  // The help text of the command, as -h prints it.
  std::string Help() const;

  // Parses the arguments (without the program name) from the root and runs
  // the chosen command.
  base::Status Execute(const std::vector<std::string>& args);

 private:
  friend class Parser;
  enum class Kind { Text, Int, Bool, TextList };
  struct FlagDef {
    std::string name;
    Kind kind;
    void* target;
    std::string def;  // the default as text
    std::string help;
    bool persistent = false;
    bool changed = false;
  };
  void addFlag(FlagDef f);
  const FlagDef* findFlag(const std::string& name) const;
  std::string flagLines(bool persistent) const;

  std::string use_, short_, long_;
  RunFunc run_;
  Command* parent_ = nullptr;
  Runtime* runtime_ = nullptr;  // set on the root
  std::vector<std::unique_ptr<Command>> subs_;
  std::vector<FlagDef> flags_;
  std::vector<std::string> required_;
  int exactArgs_ = -1, maxArgs_ = -1;
};

// The client's version text, fixed when the program is built.
std::string clientVersion();

// The root command "tarnel" with its global flags and every command.
std::unique_ptr<Command> NewRootCmd(Runtime& rt);

// The client for a command run, from the global flags (getAPIClient).
base::Result<APIClient> getAPIClient(Command& cmd);

// The program: runs the arguments (argv[0] excluded) against `env`, prints
// a failure's message on standard error and returns the exit status.
int Main(const std::vector<std::string>& args, Env env);

}  // namespace tarnel::cli
