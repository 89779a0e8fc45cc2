// tarnel-server: the backup server program. Everything it does is chosen
// and run by the entry of package bootstrap.
#include "pkg/bootstrap/entry.h"
#include "pkg/platform/memory.h"

int main(int argc, char** argv) {
  platform::LimitHeapArenas();
  platform::FixMmapThreshold();
  return tarnel::bootstrap::Main(argc, argv, TARNEL_VERSION);
}
