// The OAuth2 provider table, with its deployment values from the build and
// the environment.
#include "pkg/infra/cloud/providers.h"

#include <cstdlib>

namespace tarnel::cloud {
namespace {

// A non-empty environment value wins over the built-in one.
std::string setting(const std::function<std::string(const char*)>& getenv, const char* name, const char* builtIn) {
  std::string v = getenv(name);
  return v.empty() ? builtIn : v;
}

}  // namespace

std::map<std::string, OAuth2ProviderConfig> buildOAuth2Providers(
    const std::function<std::string(const char* name)>& getenv) {
  std::map<std::string, OAuth2ProviderConfig> t;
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
  };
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
  };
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
  };
  return t;
}

const std::map<std::string, OAuth2ProviderConfig>& OAuth2Providers() {
  static const std::map<std::string, OAuth2ProviderConfig> table = buildOAuth2Providers([](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  });
  return table;
}

}  // namespace tarnel::cloud
