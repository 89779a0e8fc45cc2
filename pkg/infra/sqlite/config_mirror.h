// The configuration mirror document, <data>/config.json: the sources, the
// repositories, the cloud backends and the plain settings of the database,
// repeated in one JSON file so that a lost or newly created database can be
// rebuilt from it. DualWriteConfigRepo writes it after every change and reads
// it at start-up; this file holds the document's records, its encoding and
// the conversion of source entries.
//
// Cloud-backend configurations appear exactly as the database stores them,
// sealed under the machine key. Sealed settings and the secret setting keys
// (IsSecretSettingKey) never appear in the document.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/source/source.h"

namespace tarnel::sqlite {

// The version every write carries; readers accept 1 and 2.
inline constexpr int64_t kConfigMirrorVersion = 2;
inline constexpr const char* kConfigMirrorFile = "config.json";

// One row of the repositories table as the mirror holds it.
struct MirrorRepo {
  int64_t ID = 0;
  std::string Path;
  std::string DisplayName;
  std::string Type;
  bool Encrypted = false;
  bool operator==(const MirrorRepo&) const = default;
};

// One row of the cloud_backends table; ConfigEncrypted is the sealed text.
struct MirrorCloud {
  int64_t ID = 0;
  std::string Type;
  std::string Name;
  std::string ConfigEncrypted;
  bool operator==(const MirrorCloud&) const = default;
};

struct ConfigDocument {
  int64_t Version = 0;  // 0 when the document has none
  std::string UpdatedAt;
  std::vector<source::Source> Sources;
  std::vector<MirrorRepo> Repositories;
  std::vector<MirrorCloud> CloudBackends;
  std::map<std::string, std::string> Settings;
};

// Settings whose values are secrets (tokens, passwords, secrets and the
// notification configurations that carry credentials). The settings service
// keeps them sealed; the configuration store never caches or mirrors them,
// not even a plain value an older version left behind.
bool IsSecretSettingKey(std::string_view key);

// The source entry: 43 keys in their fixed order, empty values left out
// where the format allows it; the exclusion list and the resource limits as
// JSON text ("null" for no list, "{}" for no limits).
base::Json modelToSourceJSON(const source::Source& s);
// A new record from an entry. A missing key gives the zero value. Exclusion
// text that does not decode logs "parse exclude patterns failed" and gives
// no patterns; limits that do not decode log "parse resource limits failed"
// and give zero limits; every other field still loads. A key of the wrong
// JSON type is an error.
base::Result<source::Source> sourceJSONToModel(const base::Json& entry);

// The document indented by two spaces, without a trailing newline; keys of
// empty lists and of empty settings are left out.
std::string EncodeConfigDocument(const ConfigDocument& doc);
// Decodes a document; unknown keys are ignored, missing lists count as
// empty. The version is not checked here.
base::Result<ConfigDocument> ParseConfigDocument(std::string_view text);

}  // namespace tarnel::sqlite
