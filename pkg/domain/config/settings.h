// The settings service: typed access to the user settings kept in the
// configuration key/value store, with defaults and bounds applied on read,
// the start-with-session entry kept in step with "auto_start", and the
// secrets (API token, web-interface password and one-time-password secret,
// notification credentials) kept sealed under the machine key or hashed.
//
// The service keeps no copy of any setting; every call reads or writes the
// store, so it may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::config {

// Setting keys. Their names and text forms are also part of the
// configuration snapshot that the cross-repository guard copies.
inline constexpr const char* kKeyLanguage = "language";
inline constexpr const char* kKeyAutoStart = "auto_start";
inline constexpr const char* kKeyTheme = "theme";
inline constexpr const char* kKeyAPIPort = "api_port";
inline constexpr const char* kKeyLogRetentionDays = "log_retention_days";
inline constexpr const char* kKeyAINoteRetentionDays = "ai_note_retention_days";
inline constexpr const char* kKeyMaxConcurrentBackups = "max_concurrent_backups";
inline constexpr const char* kKeyUploadRateLimit = "upload_rate_limit";
inline constexpr const char* kKeyDiskWriteRateLimit = "disk_write_rate_limit";
inline constexpr const char* kKeyDesktopNotify = "desktop_notify";
inline constexpr const char* kKeyCatchUpEnabled = "catchup_enabled";
inline constexpr const char* kKeyBackupWindow = "backup_window";
inline constexpr const char* kKeyFirstRunDone = "first_run_done";
inline constexpr const char* kKeyCrossRepoBackup = "cross_repo_backup";
inline constexpr const char* kKeyCacheLimits = "cache_limits";
inline constexpr const char* kKeyNotifyEvents = "notify_events";
inline constexpr const char* kKeyTLSExtraSANs = "tls_extra_sans";
inline constexpr const char* kKeyAPIToken = "api_token";
inline constexpr const char* kKeyWebUIPasswordHash = "web_ui_password_hash";
inline constexpr const char* kKeyWebUIPassword = "web_ui_password";  // older versions; read and removed only
inline constexpr const char* kKeyWebUITOTPSecret = "web_ui_totp_secret";
// Plain records that a password, a TOTP secret and the API token were set
// ("true"); they reach the configuration mirror, the secrets do not, so a
// restore from the mirror can tell that a secret went missing.
inline constexpr const char* kKeyWebUIPasswordSet = "web_ui_password_set";
inline constexpr const char* kKeyWebUITOTPSet = "web_ui_totp_set";
inline constexpr const char* kKeyAPITokenSet = "api_token_set";
inline constexpr const char* kKeyEmailConfig = "email_config";
inline constexpr const char* kKeyWebhookConfig = "webhook_config";
inline constexpr const char* kKeyNotifyChannels = "notify_channels";

// Settings of the cross-repository copies (the guard applies its own
// defaults to a missing record).
struct CrossRepoBackupConfig {
  bool Enabled = false;
  int64_t HourlyKeep = 0;
  int64_t DailyKeep = 0;
  int64_t AutoRecoverMax = 0;
  int64_t AutoRecoverPct = 0;
  bool operator==(const CrossRepoBackupConfig&) const = default;
};

struct CacheLimits {
  int64_t PacksSoftLimitMB = 0;
  int64_t PacksHardLimitMB = 0;
  int64_t BlobsSoftLimitMB = 0;
  int64_t BlobsHardLimitMB = 0;
  int64_t PackMinSweepAgeH = 0;
  int64_t BlobMinSweepAgeH = 0;
  bool operator==(const CacheLimits&) const = default;
};

// Which events send notifications. A stored record reads as stored (a
// missing field is off); DefaultNotifyEvents applies only to an absent key.
struct NotifyEvents {
  bool BackupComplete = false;
  bool BackupFailed = false;
  bool CloudSyncFailed = false;
  bool VerifyAlert = false;
  bool AgentOffline = false;
  bool StoragePoolAlert = false;
  bool operator==(const NotifyEvents&) const = default;
};
NotifyEvents DefaultNotifyEvents();

struct AppInfo {
  std::string Name;
  std::string Version;
  std::string DataDir;
  bool StorageUnlocked = false;
  std::string Platform;
  bool operator==(const AppInfo&) const = default;
};

// SMTP settings of e-mail notifications; stored sealed.
struct EmailConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string From;
  std::string To;
  bool UseTLS = false;
  bool operator==(const EmailConfig&) const = default;
};

// The single webhook of older versions; stored sealed.
struct WebhookConfig {
  std::string URL;
  std::string Secret;
  std::string Format;
  bool Enabled = false;
  bool operator==(const WebhookConfig&) const = default;
};

// "bark", "discord", "webhook", "dingtalk", "telegram", "serverchan".
using ChannelType = std::string;

struct NotifyChannel {
  std::string ID;
  ChannelType Type;
  std::string Name;
  bool Enabled = false;
  std::map<std::string, std::string> Config;  // carries the channel's secrets
  std::map<std::string, bool> Events;
  std::string MinSeverity;
  bool operator==(const NotifyChannel&) const = default;
};

// Stored sealed as a whole, since the channel tables carry secrets.
struct NotifyChannelsConfig {
  std::vector<NotifyChannel> Channels;
  bool operator==(const NotifyChannelsConfig&) const = default;
};

// JSON forms with the stored keys. FromJson reads like Go's Unmarshal into
// the given record: missing keys leave fields as they are, a value of the
// wrong type is an error.
base::Json ToJson(const CrossRepoBackupConfig& c);
base::Json ToJson(const CacheLimits& c);
base::Json ToJson(const NotifyEvents& e);
base::Json ToJson(const AppInfo& a);
base::Json ToJson(const EmailConfig& c);
base::Json ToJson(const WebhookConfig& c);
base::Json ToJson(const NotifyChannel& c);
base::Json ToJson(const NotifyChannelsConfig& c);
base::Status FromJson(const base::Json& j, CrossRepoBackupConfig* out);
base::Status FromJson(const base::Json& j, CacheLimits* out);
base::Status FromJson(const base::Json& j, NotifyEvents* out);
base::Status FromJson(const base::Json& j, EmailConfig* out);
base::Status FromJson(const base::Json& j, WebhookConfig* out);
base::Status FromJson(const base::Json& j, NotifyChannel* out);
base::Status FromJson(const base::Json& j, NotifyChannelsConfig* out);

// Called with the new maximum of parallel backups after it was saved.
using ConcurrencyCallback = std::function<void(int)>;

class SettingsService {
 public:
  virtual ~SettingsService() = default;

  // Plain settings. The getters never fail: a store failure reads as an
  // unset key and gives the default. The setters store the value as given
  // (unless a comment says otherwise) and answer the store's error.

  // "zh-CN" when unset.
  virtual std::string GetLanguage(const base::Context& ctx) = 0;
  // Stores the language tag as given.
  virtual base::Status SetLanguage(const base::Context& ctx, const std::string& lang) = 0;
  // "system" when unset.
  virtual std::string GetTheme(const base::Context& ctx) = 0;
  // Stores the theme name as given.
  virtual base::Status SetTheme(const base::Context& ctx, const std::string& theme) = 0;
  // 9275 when unset, unreadable or not positive.
  virtual int GetAPIPort(const base::Context& ctx) = 0;
  // Not range-checked here.
  virtual base::Status SetAPIPort(const base::Context& ctx, int port) = 0;
  // How long activity logs are kept; 90 when unset or not positive.
  virtual int GetLogRetentionDays(const base::Context& ctx) = 0;
  // Stores the days as given.
  virtual base::Status SetLogRetentionDays(const base::Context& ctx, int days) = 0;
  // How long AI notes are kept; 90 when unset or not positive.
  virtual int GetAINoteRetentionDays(const base::Context& ctx) = 0;
  // Stores the days as given.
  virtual base::Status SetAINoteRetentionDays(const base::Context& ctx, int days) = 0;
  // 4 when unset; otherwise clamped to 2..8.
  virtual int GetMaxConcurrentBackups(const base::Context& ctx) = 0;
  // Clamps to 2..8, stores, then calls the concurrency callback (not when
  // the store failed).
  virtual base::Status SetMaxConcurrentBackups(const base::Context& ctx, int n) = 0;
  // Set once at start-up, before any request is served; not synchronised
  // with SetMaxConcurrentBackups.
  virtual void SetConcurrencyCallback(ConcurrencyCallback cb) = 0;
  // Upload bytes per second; 0 (no limit) when unset or negative.
  virtual int64_t GetUploadRateLimit(const base::Context& ctx) = 0;
  // A negative rate is stored as 0 (no limit).
  virtual base::Status SetUploadRateLimit(const base::Context& ctx, int64_t bps) = 0;
  // Disk-write bytes per second; 0 (no limit) when unset or negative.
  virtual int64_t GetDiskWriteRateLimit(const base::Context& ctx) = 0;
  // A negative rate is stored as 0 (no limit).
  virtual base::Status SetDiskWriteRateLimit(const base::Context& ctx, int64_t bps) = 0;
  // True unless "false" is stored.
  virtual bool GetDesktopNotify(const base::Context& ctx) = 0;
  // Stores "true" or "false".
  virtual base::Status SetDesktopNotify(const base::Context& ctx, bool on) = 0;
  // Whether missed scheduled runs are caught up; true unless "0" or
  // "false" is stored.
  virtual bool GetCatchUpEnabled(const base::Context& ctx) = 0;
  // Stores "1" or "0".
  virtual base::Status SetCatchUpEnabled(const base::Context& ctx, bool on) = 0;
  // "HH:MM-HH:MM" or empty (unset); not checked here.
  virtual std::string GetBackupWindow(const base::Context& ctx) = 0;
  // Stored as given; not checked here.
  virtual base::Status SetBackupWindow(const base::Context& ctx, const std::string& window) = 0;
  // True until "first_run_done" holds "true" (also when it cannot be read).
  virtual bool IsFirstRun(const base::Context& ctx) = 0;
  // The session-start entry's state, copied into "auto_start" when they
  // differ; the stored "auto_start" when there is no entry manager or no
  // program path.
  virtual bool GetAutoStart(const base::Context& ctx) = 0;
  // Adds or removes the session-start entry, then stores the choice.
  // Without an entry manager or program path it stores the choice and
  // answers autostart::ErrUnsupportedPlatform for on.
  virtual base::Status SetAutoStart(const base::Context& ctx, bool on) = 0;

  // JSON-valued plain settings; setting none removes the key. A stored value
  // that does not decode is an error ("invalid <key> config: ...").

  // None when unset (or unreadable).
  virtual base::Result<std::optional<CrossRepoBackupConfig>> GetCrossRepoBackup(const base::Context& ctx) = 0;
  // Stores the record as JSON; none removes it.
  virtual base::Status SetCrossRepoBackup(const base::Context& ctx, const std::optional<CrossRepoBackupConfig>& c) = 0;
  // None when unset (or unreadable).
  virtual base::Result<std::optional<CacheLimits>> GetCacheLimits(const base::Context& ctx) = 0;
  // Stores the record as JSON; none removes it.
  virtual base::Status SetCacheLimits(const base::Context& ctx, const std::optional<CacheLimits>& c) = 0;
  // DefaultNotifyEvents() when unset; a store failure is an error ("load
  // notify events: ...").
  virtual base::Result<NotifyEvents> GetNotifyEvents(const base::Context& ctx) = 0;
  // Stores the record as JSON; none removes it, so that the defaults apply.
  virtual base::Status SetNotifyEvents(const base::Context& ctx, const std::optional<NotifyEvents>& e) = 0;
  // Empty when unset or unreadable; setting an empty list removes the key.
  virtual std::vector<std::string> GetTLSExtraSANs(const base::Context& ctx) = 0;
  // Extra names for the server certificate; an empty list removes the key.
  virtual base::Status SetTLSExtraSANs(const base::Context& ctx, const std::vector<std::string>& sans) = 0;
  // The program's name and version; the other fields are left empty.
  virtual AppInfo GetAppInfo(const base::Context& ctx) = 0;

  // Sealed and security settings.

  // The sealed token; a plain one left by an older version is still read.
  // Empty, and no error, when none is stored.
  virtual base::Result<std::string> GetAPIToken(const base::Context& ctx) = 0;
  // Seals the token, then removes any plain copy; never writes it in clear.
  virtual base::Status SetAPIToken(const base::Context& ctx, const std::string& token) = 0;
  // Always fails: the API server makes new tokens and stores them with SetAPIToken.
  virtual base::Result<std::string> RegenerateAPIToken(const base::Context& ctx) = 0;
  // The bcrypt hash, or the password an older version stored; empty when none.
  virtual base::Result<std::string> GetWebUIPassword(const base::Context& ctx) = 0;
  // Non-empty: stores the bcrypt hash (cost 12). Empty: removes the password.
  virtual base::Status SetWebUIPassword(const base::Context& ctx, const std::string& password) = 0;
  // Fails closed: a store failure is an error, which the caller must treat
  // as "cannot tell" and deny, never as "no password".
  virtual base::Result<bool> HasWebUIPassword(const base::Context& ctx) = 0;
  // Empty text without error when no secret is stored; a secret that does
  // not unseal is an error.
  virtual base::Result<std::string> GetWebUITOTPSecret(const base::Context& ctx) = 0;
  // Stores the secret sealed with its record; empty text removes both.
  virtual base::Status SetWebUITOTPSecret(const base::Context& ctx, const std::string& secret) = 0;
  // Fails closed like HasWebUIPassword.
  virtual base::Result<bool> HasWebUITOTP(const base::Context& ctx) = 0;
  // Removes the one-time-password secret and its record; nothing stored is
  // no error.
  virtual base::Status ClearWebUITOTP(const base::Context& ctx) = 0;
  // What the records say was set but is not stored (as after a restore from
  // the mirror, which never holds secrets): "password", "totp", in that
  // order; empty when nothing is missing. A secret set before its record
  // was kept gets its record here. A store failure counts as missing.
  virtual std::vector<std::string> LostLoginSecrets(const base::Context& ctx) = 0;
  // None when not stored; a store failure ("load email config: ...") or a
  // value that does not decode ("invalid email config: ...") is an error.
  virtual base::Result<std::optional<EmailConfig>> GetEmailConfig(const base::Context& ctx) = 0;
  // Stores the settings sealed. An empty password keeps the stored one only
  // when host, port and user name are unchanged.
  virtual base::Status SaveEmailConfig(const base::Context& ctx, const EmailConfig& c) = 0;
  // None when not stored; failures as for GetEmailConfig ("load webhook
  // config: ...", "invalid webhook config: ...").
  virtual base::Result<std::optional<WebhookConfig>> GetWebhookConfig(const base::Context& ctx) = 0;
  // Stores the webhook sealed; none removes it.
  virtual base::Status SetWebhookConfig(const base::Context& ctx, const std::optional<WebhookConfig>& c) = 0;
  // Never fails: anything unset or unreadable gives an empty record.
  virtual base::Result<NotifyChannelsConfig> GetNotifyChannels(const base::Context& ctx) = 0;
  // Stores the channels sealed; none removes them.
  virtual base::Status SetNotifyChannels(const base::Context& ctx, const std::optional<NotifyChannelsConfig>& c) = 0;

  // Run once at start-up: seals secrets that older versions stored in plain
  // (token, notification settings, one-time-password secret) and replaces an
  // older stored web-interface password by its bcrypt hash. Goes on past a
  // failed key and answers them joined ("migrate legacy secrets: ...").
  virtual base::Status MigrateLegacySecrets(const base::Context& ctx) = 0;
};

}  // namespace tarnel::config
