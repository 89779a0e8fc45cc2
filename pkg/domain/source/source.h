// Backup sources: the record of one source, its enumerations, the requests
// that create and change it, its errors and its storage interface.
//
// Records are plain values; copy them freely. A SourceRepo implementation is
// shared by every task and must be safe to call from several at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::source {

// Enumerations are stored and written as their text values.
using SchedulePolicy = std::string;
using RetentionPolicy = std::string;
using WatchMode = std::string;
using BackupStatus = std::string;

inline constexpr const char* kScheduleManual = "manual";
inline constexpr const char* kScheduleHourly = "hourly";
inline constexpr const char* kScheduleDaily = "daily";
inline constexpr const char* kScheduleWeekly = "weekly";
inline constexpr const char* kScheduleMonthly = "monthly";

inline constexpr const char* kRetentionKeepAll = "keep_all";
inline constexpr const char* kRetentionCustom = "custom";
inline constexpr const char* kRetentionSmart = "smart";

inline constexpr const char* kWatchDisabled = "disabled";
inline constexpr const char* kWatchAuto = "auto";
inline constexpr const char* kWatchPoll = "poll";

inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusPartial = "partial";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusCancelled = "cancelled";

// True for "failed" and "cancelled"; false for "", "success" and "partial".
bool IsFailure(const BackupStatus& s);
// Whether a run's outcome keeps its text as LastError: a failure, and a
// partial run (its text says which files were left out and why).
bool KeepsLastError(const BackupStatus& s);

// Throttling of a source's backups; 0 means no limit.
struct ResourceLimits {
  int64_t MaxCPUPercent = 0;  // 0..100
  int64_t MaxMemoryMB = 0;    // 0, or at least 256
  bool operator==(const ResourceLimits&) const = default;
};

struct Source {
  int64_t ID = 0;
  std::string CloudID;
  std::string DeviceID;
  std::string Hostname;
  std::string OS;
  std::string Path;
  std::string Name;
  std::string Group;
  std::string Subgroup;
  bool Enabled = false;
  SchedulePolicy Schedule;
  std::string ScheduleConfig;
  RetentionPolicy Retention;
  std::string RetentionCustom;
  int32_t RetentionMinCount = 0;
  std::vector<std::string> ExcludePatterns;
  bool EnableAI = false;
  std::string WatchMode;
  std::string CompressionType;
  int64_t CompressionLvl = 0;
  int64_t ChunkConcurrency = 0;
  ::tarnel::source::ResourceLimits ResourceLimits;
  std::string IndexStatus;
  std::string ChangeCursor;
  int64_t LastBackupAt = 0;
  BackupStatus LastStatus;
  std::string LastError;
  // The kind of LastError (see errkind), kept where LastError is.
  std::string LastErrorKind;
  int64_t LastFinishedAt = 0;
  // Symbolic links the last run left out of its snapshot.
  int64_t LastSkippedLinks = 0;
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  std::vector<std::string> RepoPaths;
  std::string SourceType;
  std::string PluginID;
  bool Starred = false;
  bool ReadOnly = false;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t LastLockedFiles = 0;
  std::vector<std::string> LastLockedPaths;
  int64_t LastLockedAt = 0;
  bool VolumeBackupEnabled = false;
  std::string VolumeSerial;
  std::string VolumeLabel;

  bool operator==(const Source&) const = default;
};

// The input of source creation from the API and from plugins.
struct CreateSourceRequest {
  std::string Path;
  std::string Name;
  std::string Group;
  std::string Subgroup;
  bool Enabled = false;
  SchedulePolicy Schedule;
  std::string ScheduleConfig;
  RetentionPolicy Retention;
  std::string RetentionCustom;
  std::vector<std::string> ExcludePatterns;
  bool EnableAI = false;
  std::string WatchMode;
  std::string CompressionType;
  int64_t CompressionLvl = 0;
  int64_t ChunkConcurrency = 0;
  ::tarnel::source::ResourceLimits ResourceLimits;
  std::vector<std::string> RepoPaths;
  std::string SourceType;
  std::string PluginID;

  bool operator==(const CreateSourceRequest&) const = default;
};

// A partial update: an absent field leaves the source's value unchanged.
struct UpdateSourceRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Group;
  std::optional<std::string> Subgroup;
  std::optional<bool> Enabled;
  std::optional<SchedulePolicy> Schedule;
  std::optional<std::string> ScheduleConfig;
  std::optional<RetentionPolicy> Retention;
  std::optional<std::string> RetentionCustom;
  std::optional<std::vector<std::string>> ExcludePatterns;
  std::optional<bool> EnableAI;
  std::optional<std::string> WatchMode;
  std::optional<std::string> CompressionType;
  std::optional<int64_t> CompressionLvl;
  std::optional<int64_t> ChunkConcurrency;
  std::optional<::tarnel::source::ResourceLimits> ResourceLimits;
  std::optional<std::vector<std::string>> RepoPaths;
  std::optional<bool> Starred;
  std::optional<bool> ReadOnly;
  std::optional<std::string> Hostname;
  std::optional<std::string> DeviceID;
  std::optional<std::string> OS;
  std::optional<std::string> Path;
  std::optional<std::string> SourceType;
  std::optional<std::string> PluginID;

  bool operator==(const UpdateSourceRequest&) const = default;
};

base::Json ToJson(const ResourceLimits& r);
base::Json ToJson(const Source& s);
base::Json ToJson(const CreateSourceRequest& r);
base::Json ToJson(const UpdateSourceRequest& r);
// Readers: malformed input is an error, never a crash; keys that are absent
// leave the record's value as it was.
base::Status FromJson(const base::Json& j, ResourceLimits* out);
base::Status FromJson(const base::Json& j, Source* out);
base::Status FromJson(const base::Json& j, CreateSourceRequest* out);
base::Status FromJson(const base::Json& j, UpdateSourceRequest* out);

// Sentinels, compared by identity.
inline const base::ErrorKind ErrSourceExists{"source already exists"};
// A create or update the service refuses as given (a field out of range, a
// missing folder, a repository that is not registered): the message says why.
inline const base::ErrorKind ErrInvalidSource{"invalid source"};
inline const base::ErrorKind ErrNotReadOnly{"source is not read-only"};
inline const base::ErrorKind ErrOSMismatch{"OS mismatch"};
inline const base::ErrorKind ErrPathConflict{"path conflict"};
// GetByID of an id without a row; the message names the id ("source 7 not
// found").
inline const base::ErrorKind ErrSourceNotFound{"source not found"};

// Refuses deleting a source while one of its remote copies uploads.
struct CloudSyncConflictError {
  std::vector<std::string> RepoPaths;
  std::string Message() const;
};
// The error value carrying a CloudSyncConflictError payload.
base::Error NewCloudSyncConflictError(std::vector<std::string> repo_paths);

// Storage of sources and their repository paths. Every method takes the
// caller's context first and may be called from several tasks at once.
// Instants are microseconds since the Unix epoch; "now" is the store's clock
// at the call. The typed suite SourceRepoContract
// (source_repo_contract.h) checks what is said here on every
// implementation.
class SourceRepo {
 public:
  virtual ~SourceRepo() = default;

  // Every source, in ascending id.
  virtual base::Result<std::vector<Source>> List(const base::Context& ctx) = 0;
  // The enabled sources, in ascending id.
  virtual base::Result<std::vector<Source>> ListEnabled(const base::Context& ctx) = 0;
  // The number of enabled sources; 0 when there are none.
  virtual base::Result<int64_t> CountEnabled(const base::Context& ctx) = 0;
  // An id without a source fails with an error of kind ErrSourceNotFound
  // whose message names the id; a found source is never an empty optional.
  virtual base::Result<std::optional<Source>> GetByID(const base::Context& ctx, int64_t id) = 0;
  // Exact, byte-for-byte match of the path; nothing and no error when no
  // source has it.
  virtual base::Result<std::optional<Source>> GetByPath(const base::Context& ctx, const std::string& path) = 0;
  // Nothing and no error when no source has the cloud id.
  virtual base::Result<std::optional<Source>> GetByCloudID(const base::Context& ctx, const std::string& cloud_id) = 0;

  // Stores a new source under a new id and sets the record's ID, CreatedAt
  // and UpdatedAt. A path, or a non-empty cloud id, that another source has
  // fails and stores nothing.
  virtual base::Status Create(const base::Context& ctx, Source* s) = 0;
  // Rewrites the source with the record's ID (its creation time and last
  // backup result stay) and sets the record's UpdatedAt; an unknown id
  // changes nothing and succeeds.
  virtual base::Status Update(const base::Context& ctx, Source* s) = 0;
  // Removes the source and its repository paths; an unknown id succeeds.
  virtual base::Status Delete(const base::Context& ctx, int64_t id) = 0;

  // The source's repository paths (their order is the implementation's);
  // empty for a source without paths.
  virtual base::Result<std::vector<std::string>> GetRepoPaths(const base::Context& ctx, int64_t id) = 0;
  // The paths of every source that has some, by source id. A source without
  // paths maps to nothing or to an empty list.
  virtual base::Result<std::map<int64_t, std::vector<std::string>>> GetAllRepoPaths(const base::Context& ctx) = 0;
  // Replaces the source's whole list.
  virtual base::Status SetRepoPaths(const base::Context& ctx, int64_t id, const std::vector<std::string>& paths) = 0;
  // SetRepoPaths with an empty list.
  virtual base::Status ClearRepoPaths(const base::Context& ctx, int64_t id) = 0;

  // Narrow updates: each changes only the fields it names and UpdatedAt. An
  // unknown id changes nothing.
  // FileCount and TotalBytes, and LastBackupAt to now.
  virtual base::Status UpdateStats(const base::Context& ctx, int64_t id, int64_t file_count, int64_t total_bytes) = 0;
  // LastBackupAt, FileCount and TotalBytes as given.
  virtual base::Status UpdateRecoveryStats(const base::Context& ctx, int64_t id, int64_t last_backup_at,
                                           int64_t file_count, int64_t total_bytes) = 0;
  // LastBackupAt to now.
  virtual base::Status UpdateLastBackupAt(const base::Context& ctx, int64_t id) = 0;
  // LastStatus, LastError, LastErrorKind, LastFinishedAt and
  // LastSkippedLinks. The error text and kind are kept only where
  // KeepsLastError (a failure or a partial run), else stored empty; a
  // finish instant of 0 or less becomes now.
  virtual base::Status UpdateLastBackupResult(const base::Context& ctx, int64_t id, const BackupStatus& status,
                                              const std::string& error_text, int64_t finished_at,
                                              const std::string& error_kind = "", int64_t skipped_links = 0) = 0;
  // LastLockedFiles (the count of paths), LastLockedPaths and LastLockedAt.
  virtual base::Status UpdateLockedFiles(const base::Context& ctx, int64_t id, const std::vector<std::string>& paths,
                                         int64_t at) = 0;
  // CloudID as given.
  virtual base::Status UpdateCloudID(const base::Context& ctx, int64_t id, const std::string& cloud_id) = 0;
  // With the flag off the serial and label are stored empty.
  virtual base::Status SetVolumeBinding(const base::Context& ctx, int64_t id, bool enabled, const std::string& serial,
                                        const std::string& label) = 0;
};

// The cloud id of a source: its stored CloudID, else its device id (or
// "unknown") and the source id joined by "/"; "unknown/<id>" when the source
// cannot be found. Stores nothing.
std::string ResolveCloudID(SourceRepo& repo, const base::Context& ctx, int64_t source_id);
// The same for a source at hand: its stored CloudID, else "<device id or
// unknown>/<id>".
std::string CloudIDOf(const Source& s);

}  // namespace tarnel::source
