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
// Every host the flows and backends of a provider reach is a setting too,
// with the published one as its default: TARNEL_<P>_AUTH_URL,
// TARNEL_<P>_TOKEN_URL and TARNEL_<P>_DEVICE_URL replace the whole endpoint,
// TARNEL_<P>_API_URL, TARNEL_<P>_CONTENT_URL and TARNEL_<P>_UPLOAD_URL the
// scheme, host and port that the service paths are appended to, with <P>
// one of DROPBOX, ONEDRIVE and GOOGLE. Test servers are reached that way.
//
// The table is built once, at its first use, and never changes; it is read
// from any task without a lock.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "pkg/base/error.h"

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
  // The service hosts ("https://graph.microsoft.com"), without a trailing
  // "/"; empty where the provider has no such host.
  std::string APIURL;
  std::string ContentURL;
  std::string UploadURL;
  // The environment variable that sets ClientID ("TARNEL_DROPBOX_CLIENT_ID").
  std::string ClientIDVariable;
};

// The process's table.
const std::map<std::string, OAuth2ProviderConfig>& OAuth2Providers();

// The table with the environment read through `getenv` (empty for unset).
std::map<std::string, OAuth2ProviderConfig> buildOAuth2Providers(
    const std::function<std::string(const char* name)>& getenv);

// The error of a flow or backend started for a provider without a client
// id: "oauth2: no client id configured for %s (set %s)".
base::Error NoClientIDError(const std::string& provider, const OAuth2ProviderConfig& row);

// Whether a redirect from a request to `from` may be followed to
// `location`: only to https, or to plain http on the loopback origin that
// `from` itself has (a test server set through the settings above). The
// bearer header goes along only when the origin stays the same.
bool redirectAllowed(const std::string& from, const std::string& location);

}  // namespace tarnel::cloud
