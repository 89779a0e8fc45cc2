// Small facts and files that every role of the server program shares: the
// user's home folder, the debug log in it, the process-wide server URL, the
// URL file through which a server run reports its address, the expected URL
// of a run, the single-instance port probe and the browser opener.
//
// All functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace tarnel::bootstrap {

inline constexpr int kDefaultAPIPort = 9275;

// The user's home folder ($HOME); an error when it is not set.
base::Result<std::string> UserHomeDir();

// ~/tarnel-debug.log, or the bare name when the home folder is unknown.
std::string debugLogPath();
// Appends "HH:MM:SS <message>\n" (local time) to the debug log with one
// write; a line that cannot be written is dropped.
void debugLog(const std::string& message);

// The process-wide server URL, empty until set.
void setServerURL(const std::string& url);
std::string getServerURL();

// The API port given on the command line, kept for the start-up failure
// report.
void setRecordedAPIPort(int64_t port);
int64_t recordedAPIPort();

// ~/.tarnel-backup/server-url.txt; empty when the home folder is unknown.
std::string urlFilePath();
// Writes the URL file (folder 0700, file 0600, no line end); the outcome
// goes to the debug log.
void writeURLFile(const std::string& url);
// The URL file's content, trimmed, when it begins with http:// or https://;
// else "".
std::string readURLFile();
// The same for a file of the caller's choosing.
std::string readURLFileAt(const std::string& path);

struct RunSettings {
  bool open = true;
  std::string data_dir;
  int64_t port = kDefaultAPIPort;
  std::string tls_cert_file;
  std::string tls_key_file;
  bool tls_auto = false;
  std::string version;
  // Started by a restart of its predecessor: keeps trying to open its port
  // while the predecessor lets go of it.
  bool successor = false;
};

// "<scheme>://127.0.0.1:<port>" for a scheme and port.
std::string ServerURL(const std::string& scheme, int64_t port);
// The URL a server run with these settings is expected to have.
std::string defaultServerURL(const RunSettings& s);

// True when a TCP connection to 127.0.0.1:port is made within `timeout`.
bool isPortInUse(int64_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// Marks every descriptor beyond the standard three close-on-exec, so that
// a program started next inherits none of this process's sockets and files
// (a browser or a successor holding the API port would keep it taken).
void markDescriptorsCloseOnExec();

// Asks the desktop to open the URL in the default browser (xdg-open, when a
// display is present), without waiting for it. Failures are logged only.
void openBrowserURL(const std::string& url);

}  // namespace tarnel::bootstrap
