// Secrets (API token, passwords, recovery codes) never come from the
// command line, where every local user can read them in /proc/<pid>/cmdline:
// they are read from the first line of a file named by a flag, "-" meaning
// standard input, or asked for on the terminal.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/cli/env.h"

namespace tarnel::cli {

class SecretSource {
 public:
  explicit SecretSource(Env& env) : env_(&env) {}
  // The first line of the file (without its line end), or of standard
  // input for "-". Standard input can serve one flag of a run only; a
  // second fails with "only one of <first> and <flag> can read standard
  // input".
  base::Result<std::string> FirstLine(const std::string& flag, const std::string& path);
  // Asks on the terminal, without echo.
  base::Result<std::string> Ask(const std::string& prompt) { return env_->askSecret(prompt); }

 private:
  Env* env_;
  std::string stdinFlag_;  // the flag that read standard input
};

// "<flag> on the command line is visible to other users: use <flag>-file,
// standard input or the prompt": the refusal of a secret given as a value.
base::Error secretOnCommandLine(const std::string& flag);

}  // namespace tarnel::cli
