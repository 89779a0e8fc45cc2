/*
 * Maps a repository's settings to config.json and back, recognises an existing repository and
 * creates a new one. A RepoConfig is written as indented JSON, and LoadConfig runs that path in
 * reverse; recognition and the polynomial lookup both start from LoadConfig. Creation checks,
 * locks the metadata folder, checks again, makes the folders, and writes config.json as its last
 * step. State lives on disk, not in memory, so each call reads the file afresh.
 */
#include "ombrel-core/simple/repo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/cdc_polynomial.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace ombrel::simple {

// Keys are set in the order config.json shows them; the init test matches the full text in this
// sequence.
base::Json RepoConfigToJson(const RepoConfig& c) {
  base::Json j = base::Json::object();
  j["version"] = c.Version;
  j["format"] = c.Format;
  j["repositoryId"] = c.RepositoryID;
  j["encrypted"] = c.Encrypted;
  j["hashAlgorithm"] = c.HashAlgorithm;
  j["cipherAlgorithm"] = c.CipherAlgorithm;
  j["chunkSize"] = c.ChunkSize;
  if (c.DisableCDC) j["disable_cdc"] = true;
  // A zero polynomial is left out, so loading gives 0 again, which LoadCDCPolynomial takes as
  // "none yet".
  if (c.CDCPolynomial != 0) j["cdcPolynomial"] = c.CDCPolynomial;
  j["created"] = c.Created;
  j["deviceId"] = c.DeviceID;
  return j;
}

base::Result<RepoConfig> RepoConfigFromJson(const base::Json& j) {
  if (!j.is_object()) {
    // The JSON text null gives an all-zero config, while an array, string or number is an error.
    if (j.is_null()) return RepoConfig{};
    return base::Error(
        base::Format("json: cannot unmarshal %s into Go value of type simple.RepoConfig", base::JsonKindName(j)));
  }
  RepoConfig c;
  // The first key of the wrong type ends the reading, and the partly filled c is dropped.
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "version", &c.Version));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "format", &c.Format));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "repositoryId", &c.RepositoryID));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "encrypted", &c.Encrypted));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "hashAlgorithm", &c.HashAlgorithm));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "cipherAlgorithm", &c.CipherAlgorithm));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "chunkSize", &c.ChunkSize));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "disable_cdc", &c.DisableCDC));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "cdcPolynomial", &c.CDCPolynomial));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "created", &c.Created));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "deviceId", &c.DeviceID));
  return c;
}

// CDCPolynomial stays 0 here; initRepoLocked fills it in before the config is written.
RepoConfig DefaultConfig(const std::string& deviceID, const base::Clock& clock) {
  RepoConfig c;
  c.Version = 1;
  c.Format = "ombrel";
  c.RepositoryID = base::NewUUID();
  c.Encrypted = false;
  c.HashAlgorithm = "sha256";
  c.CipherAlgorithm = "aes-256-gcm";
  c.ChunkSize = kChunkSize;
  c.Created = clock.Now().Local().FormatRFC3339();
  c.DeviceID = deviceID;
  return c;
}

// Replaces an existing config.json, which LoadCDCPolynomial relies on; creation uses
// WriteFileNoReplace instead.
base::Status SaveConfig(const std::string& root, const RepoConfig& cfg) {
  std::string text = base::JsonEncodeIndent(RepoConfigToJson(cfg), 2);
  base::Status st = fsutil::WriteFileAtomic(ConfigPath(root), base::AsBytes(text));
  if (!st.ok()) return base::Errorf("write config: %w", st.error());
  return base::OkStatus();
}

base::Result<RepoConfig> LoadConfig(const std::string& root) {
  auto data = fsutil::ReadFile(ConfigPath(root));
  // %w keeps the cause inside the prefixed message, so a caller can still ask fsutil::IsNotExist
  // about it.
  if (!data.ok()) return base::Errorf("read: %w", data.error());
  auto j = base::JsonParse(base::AsString(*data));
  if (!j.ok()) return base::Errorf("unmarshal: %w", j.error());
  auto cfg = RepoConfigFromJson(*j);
  if (!cfg.ok()) return base::Errorf("unmarshal: %w", cfg.error());
  return cfg;
}

namespace {

// Stops at the first entry other than "." and "..", whatever its name or type. A folder that
// cannot be opened counts as having none.
bool DirHasEntry(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    any = true;
    break;
  }
  ::closedir(d);
  return any;
}

}  // namespace

bool IsQZRepo(const std::string& root) {
  auto cfg = LoadConfig(root);
  // A config that fails to load or names another format does not decide the matter: one entry in
  // the manifests folder still makes it a repository. Format "other" with a manifest gives true,
  // and an unparsable config with empty manifests gives false.
  if (cfg.ok() && (cfg->Format == "ombrel" || cfg->Format == "qz")) return true;
  return DirHasEntry(ManifestsDir(root));
}

int DetectRepoFormat(const std::string& root) {
  struct stat st {};
  // Checked first because IsQZRepo can be true on manifests alone; without config.json such a
  // folder yields 0.
  if (::stat(ConfigPath(root).c_str(), &st) != 0) return 0;
  return IsQZRepo(root) ? 1 : 0;
}

namespace {

// An exclusive flock on a directory, released when the object goes.
class DirLock {
 public:
  static base::Result<DirLock> Take(const std::string& dir) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec, which would otherwise share
    // the lock and hold it longer.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fsutil::PathError("open", dir, errno);
    while (::flock(fd, LOCK_EX) != 0) {
      // A signal can interrupt the blocking wait, so the wait starts again.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return fsutil::PathError("flock", dir, e);
    }
    return DirLock(fd);
  }
  // The source is left with -1, so its destructor closes nothing and the lock survives the move
  // into the Result.
  DirLock(DirLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  DirLock& operator=(DirLock&&) = delete;
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the lock
  }

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_;
};

// The message names the root, while the attached cause lets callers recognise the kind of error.
base::Error AlreadyInitialized(const std::string& root) {
  return base::Error::WithCauses(base::Format("repository already initialized at %s", root),
                                 {base::Error(ErrRepoAlreadyInitialized)});
}

}  // namespace

base::Status initRepoLocked(const std::string& root, const std::string& deviceID,
                            const std::function<base::Status(RepoConfig&)>& prepare) {
  // Turns away an existing repository before any folder is made or lock awaited.
  if (IsQZRepo(root)) return AlreadyInitialized(root);
  const std::string meta = MetaDir(root);
  // The metadata folder must exist before it can be opened and locked.
  if (base::Status st = fsutil::MkdirAll(meta, 0755); !st.ok()) return base::Errorf("mkdir %s: %w", meta, st.error());
  auto lock = DirLock::Take(meta);
  if (!lock.ok()) return base::Errorf("lock %s: %w", meta, lock.error());
  // Another initialisation may have finished while this one waited.
  if (IsQZRepo(root)) return AlreadyInitialized(root);
  for (const std::string& dir : {ManifestsDir(root), BlobDir(root)}) {
    base::Status st = fsutil::MkdirAll(dir, 0755);
    if (!st.ok()) return base::Errorf("mkdir %s: %w", dir, st.error());
  }
  RepoConfig cfg = DefaultConfig(deviceID);
  auto pol = GenerateCDCPolynomial();
  if (!pol.ok()) return base::Errorf("derive cdc polynomial: %w", pol.error());
  cfg.CDCPolynomial = *pol;
  // prepare sees the config with its polynomial set. If it fails, the function returns before
  // config.json is written.
  if (prepare) BASE_RETURN_IF_ERROR(prepare(cfg));
  const std::string text = base::JsonEncodeIndent(RepoConfigToJson(cfg), 2);
  base::Status st = fsutil::WriteFileNoReplace(ConfigPath(root), base::AsBytes(text));
  if (!st.ok()) return base::Errorf("save config: write config: %w", st.error());
  return base::OkStatus();
}

base::Status InitRepo(const std::string& root, const std::string& deviceID) {
  return initRepoLocked(root, deviceID, nullptr);
}

base::Result<uint64_t> GenerateCDCPolynomial() {
  auto p = RandomIrreduciblePolynomial();
  if (!p.ok()) return base::Errorf("derive cdc polynomial: %w", p.error());
  return p;
}

base::Result<uint64_t> LoadCDCPolynomial(const std::string& root) {
  auto cfg = LoadConfig(root);
  if (!cfg.ok()) return base::Errorf("load config for cdc polynomial: %w", cfg.error());
  if (cfg->CDCPolynomial != 0) return cfg->CDCPolynomial;
  auto pol = GenerateCDCPolynomial();
  if (!pol.ok()) return base::Errorf("derive fallback cdc polynomial: %w", pol.error());
  cfg->CDCPolynomial = *pol;
  // Saved before it is returned, so later calls give the same value; a failed save returns an
  // error, not a polynomial that would be lost. The file is rewritten from the RepoConfig, so keys
  // that RepoConfigFromJson does not read are not carried over.
  base::Status st = SaveConfig(root, *cfg);
  if (!st.ok()) return base::Errorf("persist fallback cdc polynomial: %w", st.error());
  return *pol;
}

}  // namespace ombrel::simple
