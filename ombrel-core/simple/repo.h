// The configuration file config.json of a repository and its
// initialisation. Where the files and folders lie is layout.h's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace ombrel::simple {

// Chunk size of fixed-size chunking and of large blob records (4 MiB).
inline constexpr int64_t kChunkSize = 4194304;

struct RepoConfig {
  int64_t Version = 0;
  std::string Format;
  std::string RepositoryID;
  bool Encrypted = false;
  std::string HashAlgorithm;
  std::string CipherAlgorithm;
  int64_t ChunkSize = 0;
  bool DisableCDC = false;     // "disable_cdc", left out when false
  uint64_t CDCPolynomial = 0;  // "cdcPolynomial", left out when 0
  std::string Created;         // RFC 3339, seconds, local offset
  std::string DeviceID;
};

base::Json RepoConfigToJson(const RepoConfig& c);
// Missing keys leave zero values; a key of the wrong type is an error.
base::Result<RepoConfig> RepoConfigFromJson(const base::Json& j);

// A new repository's configuration, created at the clock's time.
RepoConfig DefaultConfig(const std::string& deviceID, const base::Clock& clock = *base::SystemClock());
// Writes config.json (two-space indent, no trailing newline) atomically, 0600.
base::Status SaveConfig(const std::string& root, const RepoConfig& cfg);
base::Result<RepoConfig> LoadConfig(const std::string& root);

// InitRepo and InitRepoWithPassword on a folder that already is a
// repository: "repository already initialized at <root>".
inline const base::ErrorKind ErrRepoAlreadyInitialized{"repository already initialized"};

bool IsQZRepo(const std::string& root);
// 1 when config.json exists and IsQZRepo is true, else 0.
int DetectRepoFormat(const std::string& root);
base::Status InitRepo(const std::string& root, const std::string& deviceID);

// The initialisation both InitRepo and InitRepoWithPassword run: under an
// exclusive lock on the metadata folder (flock, held by the process until
// it returns, so initialisations of one folder by several tasks or
// processes run one after the other) it checks that the folder is no
// repository yet, creates the folders, calls prepare (which may write files
// and change the configuration) and creates config.json without replacing
// one: config.json is what makes the folder a repository, so it comes last.
// The loser of a race gets ErrRepoAlreadyInitialized.
base::Status initRepoLocked(const std::string& root, const std::string& deviceID,
                            const std::function<base::Status(RepoConfig&)>& prepare);

// A new random irreducible polynomial of degree 53 (see cdc_polynomial.h).
base::Result<uint64_t> GenerateCDCPolynomial();
// The repository's polynomial; one is generated and stored when it has none.
base::Result<uint64_t> LoadCDCPolynomial(const std::string& root);

}  // namespace ombrel::simple
