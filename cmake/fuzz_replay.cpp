// Runs a fuzz target's entry point once over every file of the folders (or
// files) named on the command line, without fuzzing: the seed check of the
// test build. The first argument names the target (one of the build's table,
// cmake/fuzz_replay.h). A folder without files fails, so that a target whose
// seeds went missing is seen.
#include "cmake/fuzz_replay.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int replayFile(const FuzzTarget& target, const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so that reading past it is caught.
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  std::fprintf(stderr, "seed %s (%zu bytes)\n", p.c_str(), exact.size());
  target.run(exact.data(), exact.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const FuzzTarget* target = nullptr;
  for (const FuzzTarget* t = kFuzzTargets; argc > 1 && t->name != nullptr; ++t) {
    if (std::string(t->name) == argv[1]) target = t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: fuzz_seeds <target> <seed folder or file>...; no target %s\n",
                 argc > 1 ? argv[1] : "named");
    return 1;
  }
  size_t runs = 0;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        if (replayFile(*target, f) != 0) return 1;
        ++runs;
      }
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      if (replayFile(*target, arg) != 0) return 1;
      ++runs;
    } else {
      std::fprintf(stderr, "no seed folder %s\n", argv[i]);
      return 1;
    }
  }
  if (runs == 0) {
    std::fprintf(stderr, "no seeds\n");
    return 1;
  }
  std::fprintf(stderr, "%zu seeds ran\n", runs);
  return 0;
}
