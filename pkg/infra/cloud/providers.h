// The OAuth2 provider table: for each of the three services that sign in
// with OAuth2 ("onedrive", "googledrive", "dropbox", the backend type
// strings), its client identity, endpoints, scopes and the peculiarities of
// its authorisation request.
//
// The client ids and the Google client secret are deployment values, never
// written in the source: the CMake cache settings TARNEL_ONEDRIVE_CLIENT_ID,
// TARNEL_GOOGLE_CLIENT_ID, TARNEL_GOOGLE_CLIENT_SECRET and
// TARNEL_DROPBOX_CLIENT_ID (empty by default), each overridden by the
// environment variable of the same name when that is set and not empty.
// The table is built once, at its first use, and never changes; it is read
// from any task without a lock.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace tarnel::cloud {

struct OAuth2ProviderConfig {
  std::string ClientID;
  std::string ClientSecret;  // empty for a public client: no secret is sent
  std::string AuthURL;
  std::string TokenURL;
  std::string DeviceAuthURL;  // empty when the provider has no device flow
  std::string Scope;          // separated by single spaces
  std::map<std::string, std::string> ExtraParams;
  int FixedRedirectPort = 0;  // 0: any free loopback port
  bool ManualCodeOnly = false;
};

// The process's table.
const std::map<std::string, OAuth2ProviderConfig>& OAuth2Providers();

// The table with the environment read through `getenv` (empty for unset).
std::map<std::string, OAuth2ProviderConfig> buildOAuth2Providers(
    const std::function<std::string(const char* name)>& getenv);

}  // namespace tarnel::cloud
