// tarnel-backup-launcher: starts tarnel-server from its own folder and
// exits. Its arguments are ignored.
#include <iostream>

#include "launcher/launcher.h"
#include "pkg/platform/process.h"

int main() {
  auto self = platform::ExecutablePath();
  if (!self.ok()) return 1;
  return tarnel::launcher::Launch(*self, platform::Environment(), std::cerr);
}
