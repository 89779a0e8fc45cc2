// The OAuth2 provider table, with its deployment values from the build and
// the environment.
#include "pkg/infra/cloud/providers.h"

#include <cstdlib>

#include "pkg/base/format.h"
#include "pkg/infra/cloud/url.h"

namespace tarnel::cloud {
namespace {

// A non-empty environment value wins over the built-in one.
std::string setting(const std::function<std::string(const char*)>& getenv, const char* name, const char* builtIn) {
  // An empty answer stands for an unset variable, so the environment can replace a built-in value
  // but cannot blank it.
  std::string v = getenv(name);
  return v.empty() ? builtIn : v;
}

// A host setting without the trailing "/" that would double the paths'.
std::string host(const std::function<std::string(const char*)>& getenv, const std::string& name,
                 const char* published) {
  std::string v = setting(getenv, name.c_str(), published);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// The endpoint and host settings of one provider.
void applyHostSettings(const std::function<std::string(const char*)>& getenv, const std::string& prefix,
                       OAuth2ProviderConfig* row) {
  // The row's present value is the fallback. The pointer leads into the very field being assigned,
  // which works because setting returns a new string before the assignment changes the field.
  row->AuthURL = setting(getenv, (prefix + "_AUTH_URL").c_str(), row->AuthURL.c_str());
  row->TokenURL = setting(getenv, (prefix + "_TOKEN_URL").c_str(), row->TokenURL.c_str());
  row->DeviceAuthURL = setting(getenv, (prefix + "_DEVICE_URL").c_str(), row->DeviceAuthURL.c_str());
  // Hosts lose their trailing slashes, while the endpoints above are full addresses and are kept
  // as given.
  row->APIURL = host(getenv, prefix + "_API_URL", row->APIURL.c_str());
  row->ContentURL = host(getenv, prefix + "_CONTENT_URL", row->ContentURL.c_str());
  row->UploadURL = host(getenv, prefix + "_UPLOAD_URL", row->UploadURL.c_str());
}

}  // namespace

base::Error NoClientIDError(const std::string& provider, const OAuth2ProviderConfig& row) {
  return base::Errorf("oauth2: no client id configured for %s (set %s)", provider, row.ClientIDVariable);
}

bool redirectAllowed(const std::string& from, const std::string& location) {
  auto to = ParseURL(location);
  if (!to.ok() || to->Host.empty()) return false;
  if (to->Scheme == "https") return true;
  if (to->Scheme != "http") return false;
  auto src = ParseURL(from);
  return src.ok() && src->Scheme == "http" && isLoopbackHost(to->Hostname()) &&
         asciiLower(src->Host) == asciiLower(to->Host);
}

std::map<std::string, OAuth2ProviderConfig> buildOAuth2Providers(
    const std::function<std::string(const char* name)>& getenv) {
  std::map<std::string, OAuth2ProviderConfig> t;
  // The values are matched to the struct's fields by position, so a field added or moved there
  // must be added or moved in the three rows too.
  t["onedrive"] = OAuth2ProviderConfig{
      setting(getenv, "TARNEL_ONEDRIVE_CLIENT_ID", TARNEL_ONEDRIVE_CLIENT_ID),
      "",
      "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
      "https://login.microsoftonline.com/common/oauth2/v2.0/token",
      "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
      "Files.ReadWrite offline_access",
      {{"response_mode", "query"}},
      0,
      false,
      "https://graph.microsoft.com",
      "",
      "",
      "TARNEL_ONEDRIVE_CLIENT_ID",
  };
  // Must follow the row's assignment: it reads the built-in addresses from the row, and assigning
  // afterwards would wipe out the overrides.
  applyHostSettings(getenv, "TARNEL_ONEDRIVE", &t["onedrive"]);
  t["googledrive"] = OAuth2ProviderConfig{
      setting(getenv, "TARNEL_GOOGLE_CLIENT_ID", TARNEL_GOOGLE_CLIENT_ID),
      setting(getenv, "TARNEL_GOOGLE_CLIENT_SECRET", TARNEL_GOOGLE_CLIENT_SECRET),
      "https://accounts.google.com/o/oauth2/v2/auth",
      "https://oauth2.googleapis.com/token",
      "https://oauth2.googleapis.com/device/code",
      "https://www.googleapis.com/auth/drive",
      {{"access_type", "offline"}, {"prompt", "consent"}},
      0,
      false,
      "https://www.googleapis.com",
      "",
      "https://www.googleapis.com",
      "TARNEL_GOOGLE_CLIENT_ID",
  };
  // The variables start with TARNEL_GOOGLE although the table key is googledrive, as in
  // TARNEL_GOOGLE_API_URL.
  applyHostSettings(getenv, "TARNEL_GOOGLE", &t["googledrive"]);
  t["dropbox"] = OAuth2ProviderConfig{
      setting(getenv, "TARNEL_DROPBOX_CLIENT_ID", TARNEL_DROPBOX_CLIENT_ID),
      "",
      "https://www.dropbox.com/oauth2/authorize",
      "https://api.dropboxapi.com/oauth2/token",
      "",
      "files.metadata.read files.content.read files.content.write",
      {{"token_access_type", "offline"}},
      19721,
      true,
      "https://api.dropboxapi.com",
      "https://content.dropboxapi.com",
      "",
      "TARNEL_DROPBOX_CLIENT_ID",
  };
  applyHostSettings(getenv, "TARNEL_DROPBOX", &t["dropbox"]);
  return t;
}

const std::map<std::string, OAuth2ProviderConfig>& OAuth2Providers() {
  // Built once, at the first call, and C++ guards that against concurrent callers. Later changes
  // to the environment are not seen; buildOAuth2Providers gives a fresh table from a lookup of the
  // caller's choice.
  static const std::map<std::string, OAuth2ProviderConfig> table = buildOAuth2Providers([](const char* name) {
    const char* v = std::getenv(name);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    return std::string(v != nullptr ? v : "");
  });
  return table;
}

}  // namespace tarnel::cloud
