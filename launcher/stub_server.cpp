// A stand-in for tarnel-server in the launcher's tests: it writes what it
// was started with into the file named by $STUB_RECORD (one "key value"
// line each: its pid, its session id, its working folder, each argument,
// and each open descriptor with its target), then waits until the file
// named by $STUB_RELEASE exists (at most 60 s), so that the test sees it
// still running after the launcher ended. Tests only.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const char* record = std::getenv("STUB_RECORD");
  const char* release = std::getenv("STUB_RELEASE");
  if (record == nullptr || release == nullptr) return 2;
  std::string out = "pid " + std::to_string(::getpid()) + "\nsid " + std::to_string(::getsid(0)) + "\n";
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) out += std::string("cwd ") + cwd + "\n";
  for (int i = 0; i < argc; ++i) out += "arg " + std::string(argv[i]) + "\n";
  // The descriptor of the listing itself is left out.
  DIR* d = ::opendir("/proc/self/fd");
  if (d != nullptr) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name == std::to_string(own)) continue;
      char target[4096];
      const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
      out += "fd " + name + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?")) + "\n";
    }
    ::closedir(d);
  }
  const std::string tmp = std::string(record) + ".tmp";
  std::ofstream(tmp) << out;
  std::rename(tmp.c_str(), record);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::access(release, F_OK) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
