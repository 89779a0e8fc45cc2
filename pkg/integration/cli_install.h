// The command-line client on the user's PATH. On Linux the client `tarnel`
// lies beside the server program; installing puts a symbolic link to it into
// ~/.local/bin, the folder a login shell puts on the PATH, and uninstalling
// removes that link again. Nothing else at that name is ever touched.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::integration {

// Install and uninstall refused because of what is (or is not) on disk: no
// client beside the server, or a file or link of someone else at the link's
// name. The text says what is in the way.
inline const base::ErrorKind ErrCLIInstallRefused{"cli install refused"};

struct CLIInstallStatus {
  bool Installed = false;  // on the PATH, and the client file is there
  std::string Path;        // the client, only when Installed
  bool InPath = false;     // the link points at the client, or AppDir is on $PATH
  std::string AppDir;      // the folder of the running program ("" when unknown)
};
base::Json ToJson(const CLIInstallStatus& s);

// Where the operations look; the public functions below fill it from the
// running process (its program's folder, $HOME and $PATH).
struct CLIInstallPlaces {
  std::string AppDir;   // folder of the running program, links resolved
  std::string Home;     // the user's home folder
  std::string PathVar;  // the server's $PATH
};
CLIInstallPlaces CurrentCLIInstallPlaces();

CLIInstallStatus GetCLIInstallStatus();
base::Status InstallCLI();
base::Status UninstallCLI();

CLIInstallStatus GetCLIInstallStatusAt(const CLIInstallPlaces& p);
base::Status InstallCLIAt(const CLIInstallPlaces& p);
base::Status UninstallCLIAt(const CLIInstallPlaces& p);

// Whether dir is one of the ":"-separated folders of pathVar, as written
// (one trailing "/" of an entry aside).
bool PathListHolds(const std::string& pathVar, const std::string& dir);

}  // namespace tarnel::integration
