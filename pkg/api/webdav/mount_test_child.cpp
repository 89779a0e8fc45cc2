// A process that mounts a small tree on the folder named by its argument
// through the FUSE host, says "mounted" on its standard output and waits to
// be killed: the mount tests kill it to leave a stale slot mount behind.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "pkg/platform/fuse_host.h"
#include "pkg/platform/testing/tree_fs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mount_test_child <folder>\n");
    return 2;
  }
  auto host = platform::FuseHost::Mount(std::make_shared<platform::testing::treeFS>(), argv[1], nullptr);
  if (!host.ok()) {
    std::fprintf(stderr, "mount: %s\n", host.error().message().c_str());
    return 1;
  }
  std::printf("mounted\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
