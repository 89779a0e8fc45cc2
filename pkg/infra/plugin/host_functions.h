// The host functions handed to every plugin call: path expansion, file
// access confined away from the server's own state, a filter on sensitive
// environment variables, HTTP to public addresses only (every connection
// pinned to the checked addresses, redirects checked one by one) and an
// allow-list of programs run without a shell, in an environment stripped
// of secrets.
//
// The object holds no changing state: every operation may run on many
// tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/domain/plugin/plugin.h"

namespace tarnel::plugin {

// The allow-list of programs, in order.
const std::vector<std::string>& DefaultAllowedCommands();

struct HostOptions {
  // The server's data directory; files under it are out of reach.
  std::string dataDir;
  std::vector<std::string> allowedCommands = DefaultAllowedCommands();
  // Which address (and port) a plugin request may connect to; public
  // addresses only when unset. Tests admit their local server.
  std::function<bool(const std::string& ip, int port)> addressAllowed;
  // The user's home folder; $HOME, else the password database, when empty.
  std::string home;
};

std::shared_ptr<HostFunctions> NewHostFunctions(HostOptions opts);

// The user's home folder: $HOME, else the password database; empty when
// neither knows it.
std::string UserHomeDir();

// True when the variable's name is sensitive: its upper-cased form holds
// KEY, SECRET, TOKEN, PASSWORD, CREDENTIAL or AUTH, or begins with AWS_,
// AZURE_, GOOGLE_, CREEM_, RESEND_ or STRIPE_.
bool IsSensitiveEnvName(const std::string& name);

// Part of the address guard: the URL's scheme and host, and the addresses
// a request may connect to. Refusal is an error.
struct CheckedURL {
  std::string host;
  int port = 0;
  std::vector<std::string> addresses;
};
base::Result<CheckedURL> CheckPluginURL(const std::string& url,
                                        const std::function<bool(const std::string& ip, int port)>& allowed);

}  // namespace tarnel::plugin
