// The process's own environment for a run of the client.
#include "pkg/cli/env.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "pkg/base/time.h"

namespace tarnel::cli {
namespace {

// Reads one line from the controlling terminal with echo off.
base::Result<std::string> askOnTerminal(const std::string& prompt) {
  // Opening the terminal by name lets the question work while standard input is redirected.
  // O_NOCTTY keeps the open from changing the process's controlling terminal.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return base::Error("no terminal");
  termios old{};
  const bool hasAttrs = ::tcgetattr(tty, &old) == 0;
  if (hasAttrs) {
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // With ECHO off, ECHONL still shows the line feed, so later output starts on a new line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  std::cerr << prompt << std::flush;
  std::string line;
  char c;
  bool ended = false;
  while (true) {
    const ssize_t n = ::read(tty, &c, 1);
    if (n <= 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line += c;
  }
  // The settings belong to the terminal and not to this descriptor, so they must be put back
  // before it is closed.
  if (hasAttrs) ::tcsetattr(tty, TCSAFLUSH, &old);
  ::close(tty);
  // Enter alone is a valid empty answer; only an end of input or a read error before any character
  // fails.
  if (!ended && line.empty()) return base::Error("no answer on the terminal");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Env ProcessEnv() {
  Env e;
  e.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  e.in = &std::cin;
  e.out = &std::cout;
  e.err = &std::cerr;
  e.outTerminal = ::isatty(1) == 1;
  e.errTerminal = ::isatty(2) == 1;
  e.askSecret = askOnTerminal;
  e.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
  e.nowMicros = [] { return base::Now().UnixMicro(); };
  char buf[4096];
  // When getcwd fails, workingDir stays empty.
  if (::getcwd(buf, sizeof buf) != nullptr) e.workingDir = buf;
  return e;
}

}  // namespace tarnel::cli
