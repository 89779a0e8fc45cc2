// The launcher's one run: find the server beside it, start it detached.
#include "launcher/launcher.h"

#include <sys/stat.h>

#include "pkg/base/format.h"
#include "pkg/platform/process.h"

namespace tarnel::launcher {

int Launch(const std::string& selfPath, const std::vector<std::string>& env, std::ostream& err) {
  const size_t slash = selfPath.rfind('/');
  if (slash == std::string::npos) return 1;
  const std::string server = selfPath.substr(0, slash + 1) + kServerName;
  struct stat st {};
  if (::stat(server.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    err << "Tarnel Backup: " << kServerName << " not found next to the launcher. Please reinstall Tarnel Backup.\n";
    return 1;
  }
  platform::SpawnOptions opts;
  opts.path = server;
  opts.argv = {server};
  opts.env = env;
  opts.new_session = true;
  opts.close_other_fds = true;
  auto child = platform::Spawn(opts);
  if (!child.ok()) {
    err << base::Format("Tarnel Backup: Failed to start %s (error %d). Please reinstall Tarnel Backup.\n", kServerName,
                        platform::SpawnErrno(child.error()));
    return 1;
  }
  // The server runs on in its own session; this process ends without
  // waiting, and the server is then reaped by whoever adopts it.
  return 0;
}

}  // namespace tarnel::launcher
