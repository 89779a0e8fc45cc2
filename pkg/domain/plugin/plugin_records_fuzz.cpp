// Fuzz target: the records a plugin hands the host (its description and
// the arguments of the host functions: HTTP requests, commands, file
// entries, backup decisions and results). Each record that reads writes a
// form that reads to the same record.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/domain/plugin/plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::plugin;
  base::fuzz::RoundTripJson<PluginInfo, HTTPRequest, HTTPResponse, CommandRequest, CommandResult, DirEntry, FileInfo,
                            BackupDecision, BackupResult, RestoreOptions, DetectedApp>(
      data, size, "a plugin record keeps its value through writing");
  return 0;
}
