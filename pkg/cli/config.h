// The client's own settings file and the server's files it reads.
//
// The settings live in <home>/.tarnel-backup/cli.json (file 0600, folder
// 0700 when the client makes it), the keys "api_token" and "api_port".
// That folder is also the default data folder of the server, whose
// configuration mirror config.json is never written here and is read only
// for those two top-level keys when cli.json does not exist. The server's
// URL file (server-url.txt, same folder) and its local CA certificate
// (<data>/certs/ca.crt) tell a client on the same machine the scheme and
// port of a running server and whom to trust.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/cli/env.h"

namespace tarnel::cli {

struct CLIConfig {
  std::string APIToken;  // "api_token"
  std::string APIPort;   // "api_port"
  std::string path;      // the file it was read from
};

// <home>/.tarnel-backup/cli.json, or "" when there is no home folder.
std::string configPath(const Env& env);

// The settings file's place as messages show it: ~/.tarnel-backup/cli.json.
std::string configDisplayPath();

// The settings from cli.json, else the two keys of the server's
// config.json beside it (when it holds one of them); none when no such
// file exists, can be read and holds a JSON object. Never an error.
std::optional<CLIConfig> loadConfig(const Env& env);

// Writes cli.json with both keys (two-blank indent, api_token first, no
// line end after the brace), through a temporary file renamed over it.
base::Status SaveConfig(const Env& env, const std::string& token, const std::string& port);

// The server's URL file, when it holds an http or https URL of a loopback
// host with a port.
struct ServerURL {
  std::string scheme;  // "http" or "https"
  std::string port;
};
std::optional<ServerURL> readServerURLFile(const Env& env);

// The whole content of a file; "open <path>: <reason>" or "read <path>:
// <reason>" when it cannot be read.
base::Result<std::string> readFile(const std::string& path);

// The local CA certificate of a server on this machine:
// $TARNEL_DATA_DIR/certs/ca.crt, else <home>/.tarnel-backup/certs/ca.crt;
// "" when there is no such file.
std::string localCAFile(const Env& env);

}  // namespace tarnel::cli
