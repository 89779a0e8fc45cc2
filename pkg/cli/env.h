// What one run of the client sees of its process: variables, streams,
// the terminal, the clock and the working folder. The program fills it
// from the real process (ProcessEnv); tests give their own.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace tarnel::cli {

struct Env {
  // The value of an environment variable, "" when it is not set.
  std::function<std::string(const std::string& name)> getenv;
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Whether standard output and standard error are terminals.
  bool outTerminal = false;
  bool errTerminal = false;
  // Asks for a secret on the terminal without echo, the prompt on standard
  // error; fails when the process has no terminal.
  std::function<base::Result<std::string>(const std::string& prompt)> askSecret;
  std::function<void(base::Duration)> sleep;
  // Now, in microseconds since the epoch.
  std::function<int64_t()> nowMicros;
  // The working folder, absolute.
  std::string workingDir;
};

// The running process's own.
Env ProcessEnv();

}  // namespace tarnel::cli
