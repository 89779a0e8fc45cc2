// The emergency kit: one self-contained HTML page that lists every
// repository with where it lives and carries each encrypted repository's
// master key sealed under a kit password chosen at export time. The
// web interface's kit-restore dialog reads the page back and imports the
// keys through the key import route, one call per key row.
//
// The page's element classes and the header texts "Salt" and "Data" are
// its format; see the page writer in emergency_kit.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/api/family.h"

namespace tarnel::repository {
class Service;
struct Repository;
}  // namespace tarnel::repository
namespace tarnel::config {
class ConfigRepo;
}

namespace tarnel::api {

// The shortest kit password the export takes: the kit lives outside the
// machine, so its keys must not fall to an offline guess.
inline constexpr size_t kMinKitPasswordLength = 12;

// The text set of one page language.
struct kitTexts {
  std::string Lang, Title, GeneratedAtLabel, Warn, StepsTitle, Step1Prefix, Step1Suffix, Step2, Step3, Step4, Step5,
      ReposTitle, ColRepo, ColEncrypted, ColLocation, BadgeEnc, BadgePlain, KeysTitle, KeysDesc, ColSalt, ColData,
      ColKeyHash, ExportFailed, HelpTitle, SupportLabel, Footer;
};

// One repository on the page.
struct kitRepoView {
  std::string Path;
  std::string TypeLabel;
  std::string Location;
  bool Encrypted = false;
  std::string KeySalt, KeyData, KeyHash;
  std::string ExportError;
};

// The whole page.
struct kitPageData {
  kitTexts T;
  std::string GeneratedAt;
  std::vector<kitRepoView> Repos;
  int EncryptedN = 0;
  std::string DownloadURL;
  std::string SupportEmail;
  std::string SupportURL;
};

// The English set when lang lower-cased begins with "en", else Chinese.
const kitTexts& kitTextsFor(const std::string& lang);
// The kind label and the location of a repository in the page language.
std::pair<std::string, std::string> describeRepoLocation(const std::string& lang, const repository::Repository& repo);
// The page; every value but Warn and KeysDesc escaped.
std::string renderEmergencyKit(const kitPageData& page);

struct EmergencyKitDeps {
  std::shared_ptr<repository::Service> repositories;
  std::shared_ptr<config::ConfigRepo> config;
};

class EmergencyKitEndpoints {
 public:
  explicit EmergencyKitEndpoints(EmergencyKitDeps deps) : d_(std::move(deps)) {}
  void handleEmergencyKitExport(http::ResponseWriter& w, http::Request& r);

 private:
  EmergencyKitDeps d_;
};

}  // namespace tarnel::api
