// Fuzz target: cli.json, the client's settings file. Any content loads to
// settings or to none without failing; settings saved load back as saved.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/base/testing/fuzz.h"
#include "pkg/cli/config.h"
#include "pkg/cli/env.h"

// Writes the input where configPath expects the settings, loads it, and when settings come out
// saves and loads them again to compare token and port. One home folder serves the whole process,
// so an input overwrites whatever the one before it left there, including a file that SaveConfig
// rewrote.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::cli;
  struct cliFuzzHome {
    std::string path;
    ~cliFuzzHome() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  // Made on the first input and removed by the destructor at a normal exit; a crash leaves the
  // folder behind.
  static const cliFuzzHome homeDir{[] {
    // In memory where the machine has it: saving syncs the file.
    std::string dir =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string tmpl = dir + "/cli-config-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) base::fuzz::Broken("make a home folder");
    std::filesystem::create_directories(tmpl + "/.tarnel-backup");
    return tmpl;
  }()};
  static const std::string& home = homeDir.path;
  Env env;
  // Answers HOME alone, so variables set on the machine cannot change the path or the settings.
  env.getenv = [](const std::string& name) { return name == "HOME" ? home : std::string(); };
  const std::string path = configPath(env);
  {
    // The block closes the stream, which flushes the bytes before loadConfig opens the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto cfg = loadConfig(env);
  if (!cfg) return 0;
  base::fuzz::Check(cfg->path == path, "settings tell the file they came from");
  base::fuzz::Check(SaveConfig(env, cfg->APIToken, cfg->APIPort).ok(), "loaded settings save");
  auto again = loadConfig(env);
  base::fuzz::Check(again.has_value(), "saved settings load");
  base::fuzz::Check(again->APIToken == cfg->APIToken && again->APIPort == cfg->APIPort,
                    "settings keep their values through saving");
  return 0;
}
