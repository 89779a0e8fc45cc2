// A tiny program that the watchdog and process tests start as a child, so
// the real spawn, pipe and signal paths run. Its behaviour per start comes
// from TEST_CHILD_SCRIPT, a comma-separated list of actions; start number k
// (counted in TEST_CHILD_DIR/count) takes the k-th action, the last one
// repeating. Each start records its arguments and marker variables in
// TEST_CHILD_DIR/run-<k>.txt and its pid in TEST_CHILD_DIR/pid-<k>.
//
// Actions:
//   exit:N       exit with code N
//   crash        die of SIGKILL sent to itself
//   url          print the two URL lines, then wait for SIGTERM
//   urlfile      write TEST_URL_FILE, then wait for SIGTERM
//   wait         wait for SIGTERM (then write term-<k> and exit 0)
//   ignore-term  ignore SIGTERM, write ignoring-<k>, then sleep until killed
//   longline     print a line longer than the reader takes, then more
//                output than a pipe holds, then exit 0
//   crashlog     direct the crash report to TEST_CHILD_DIR/crash.log, start
//                a second thread, then fault
//   parent       start this program again as a child bound to us
//                (TEST_CHILD_SCRIPT=bound), write its pid to grandchild.pid,
//                then sleep until killed
//   bound        bind to the parent's lifetime, write bound-ready, wait for
//                SIGTERM (then write bound-term and exit 0)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/process.h"
#include "pkg/platform/signal.h"

namespace {

std::string Env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

// Written aside and renamed into place, so a test that sees the file sees
// all of it.
void WriteFile(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    out << text;
  }
  std::rename(part.c_str(), path.c_str());
}

std::atomic<bool> g_term{false};
void OnTerm(int) { g_term.store(true); }

void CatchTerm() {
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  sigaction(SIGTERM, &sa, nullptr);
}

void WaitForTerm(const std::string& marker) {
  while (!g_term.load()) usleep(5000);
  WriteFile(marker, "term");
  std::exit(0);
}

int NextRun(const std::string& dir) {
  int k = 0;
  std::ifstream in(dir + "/count");
  in >> k;
  in.close();
  ++k;
  WriteFile(dir + "/count", std::to_string(k));
  return k;
}

[[noreturn]] void Fault() {
  // A wild address rather than null, which the sanitizers of a test build
  // would report themselves.
  volatile int* p = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(16));
  *p = 1;
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // Caught before anything is recorded, so a test that reacts to a record
  // at once never meets the default action.
  CatchTerm();
  std::string dir = Env("TEST_CHILD_DIR");
  std::string script = Env("TEST_CHILD_SCRIPT");
  int k = NextRun(dir);
  std::vector<std::string> actions;
  std::stringstream ss(script);
  for (std::string a; std::getline(ss, a, ',');) actions.push_back(a);
  if (actions.empty()) return 3;
  std::string action = actions[std::min<size_t>(static_cast<size_t>(k - 1), actions.size() - 1)];

  std::string info;
  for (int i = 1; i < argc; ++i) info += std::string("arg=") + argv[i] + "\n";
  info += "TARNEL_CHILD=" + Env("TARNEL_CHILD") + "\n";
  info += "TARNEL_OPEN_BROWSER=" + Env("TARNEL_OPEN_BROWSER") + "\n";
  info += "TARNEL_PARENT_PID=" + Env("TARNEL_PARENT_PID") + "\n";
  info += "action=" + action + "\n";
  WriteFile(dir + "/run-" + std::to_string(k) + ".txt", info);
  WriteFile(dir + "/pid-" + std::to_string(k), std::to_string(getpid()));
  std::string term_marker = dir + "/term-" + std::to_string(k);

  if (action.rfind("exit:", 0) == 0) return std::atoi(action.c_str() + 5);
  if (action == "crash") {
    kill(getpid(), SIGKILL);
    pause();
  }
  if (action == "url") {
    std::printf("Tarnel Backup server\n  API: %s\n  Web UI: %s\n", Env("TEST_URL").c_str(), Env("TEST_URL").c_str());
    std::fflush(stdout);
    WaitForTerm(term_marker);
  }
  if (action == "urlfile") {
    WriteFile(Env("TEST_URL_FILE"), "  " + Env("TEST_URL") + " \n");
    WaitForTerm(term_marker);
  }
  if (action == "wait") WaitForTerm(term_marker);
  if (action == "ignore-term") {
    signal(SIGTERM, SIG_IGN);
    WriteFile(dir + "/ignoring-" + std::to_string(k), "ignoring");
    for (;;) pause();
  }
  if (action == "longline") {
    std::string big(70000, 'x');
    std::printf("%s\n", big.c_str());
    for (int i = 0; i < 50; ++i) std::printf("%s\n", std::string(8000, 'y').c_str());
    std::printf("  API: http://127.0.0.1:1\n");
    return 0;
  }
  if (action == "crashlog") {
    int fd = open((dir + "/crash.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || !platform::SetCrashOutput(fd).ok()) return 4;
    close(fd);
    std::atomic<bool> started{false};
    std::thread t([&] {
      started.store(true);
      for (;;) pause();
    });
    while (!started.load()) usleep(1000);
    usleep(20000);
    Fault();
  }
  if (action == "parent") {
    auto env = platform::WithEnv(platform::Environment(),
                                 {"TEST_CHILD_SCRIPT=bound", "TARNEL_PARENT_PID=" + std::to_string(getpid())});
    auto child = platform::Spawn({argv[0], {argv[0]}, env, false});
    if (!child.ok()) return 5;
    WriteFile(dir + "/grandchild.pid", std::to_string((*child)->pid()));
    for (;;) pause();
  }
  if (action == "bound") {
    pid_t parent = static_cast<pid_t>(std::atoll(Env("TARNEL_PARENT_PID").c_str()));
    if (!platform::BindLifetimeToParent(parent, SIGTERM).ok()) return 6;
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    WriteFile(dir + "/bound-ready", "ready");
    while (!g_term.load()) usleep(5000);
    WriteFile(dir + "/bound-term", "term");
    return 0;
  }
  return 3;
}
