// tarnel-server: the backup server program.
//
// The server's subsystems are being built one after the other; until the
// start-up sequence exists this program only says what it is and where it
// would keep its data.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/base/format.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  const char* home = std::getenv("HOME");
  std::string data = std::getenv("TARNEL_DATA_DIR") ? std::getenv("TARNEL_DATA_DIR")
                                                    : std::string(home ? home : ".") + "/.tarnel-backup";
  std::printf("%s", base::Format("Tarnel Backup server %s\n", TARNEL_VERSION).c_str());
  std::printf("%s", base::Format("  data directory: %s\n", data).c_str());
  std::printf("  The server's start-up sequence is not built yet; nothing is served.\n");
  return 0;
}
