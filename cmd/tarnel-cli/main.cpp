// tarnel: the command-line client of Tarnel Backup. It drives a running
// server through its HTTP API and never starts one.
#include <string>
#include <vector>

#include "pkg/cli/env.h"
#include "pkg/cli/root.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnel::cli::Main(args, tarnel::cli::ProcessEnv());
}
