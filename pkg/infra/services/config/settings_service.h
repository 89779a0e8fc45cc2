// The settings service over the configuration key/value store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/domain/config/config.h"
#include "pkg/domain/config/settings.h"
#include "pkg/infra/autostart/autostart.h"

namespace tarnel::services {

// The launcher beside the server, started in its place at session start.
inline constexpr const char* kLauncherFileName = "tarnel-backup-launcher";

// The program that the session start should run, or none when the running
// program's own path cannot be determined.
using AutostartTargetFunc = std::function<std::optional<std::string>()>;
// The launcher when it exists beside the running program, else the program.
std::optional<std::string> resolveAutostartExe();
// The same for a given program path.
std::string autostartTargetFor(const std::string& self);

// Plain getters such as GetLanguage return a bare value, so they cannot report a store failure and
// give the default instead. Setters return a Status, and the store's error reaches the caller
// unchanged.
class settingsService final : public config::SettingsService {
 public:
  settingsService(std::shared_ptr<config::ConfigRepo> repo, std::shared_ptr<autostart::Manager> mgr,
                  AutostartTargetFunc target);

  std::string GetLanguage(const base::Context& ctx) override;
  base::Status SetLanguage(const base::Context& ctx, const std::string& lang) override;
  std::string GetTheme(const base::Context& ctx) override;
  base::Status SetTheme(const base::Context& ctx, const std::string& theme) override;
  // A stored value of zero or below gives 9275, and so does text that does not fit an integer,
  // because it scans as 0 first.
  int GetAPIPort(const base::Context& ctx) override;
  // Stores the number without a bounds check; saving -3 keeps "-3" in the store and the next read
  // gives 9275.
  base::Status SetAPIPort(const base::Context& ctx, int port) override;
  int GetLogRetentionDays(const base::Context& ctx) override;
  base::Status SetLogRetentionDays(const base::Context& ctx, int days) override;
  int GetAINoteRetentionDays(const base::Context& ctx) override;
  base::Status SetAINoteRetentionDays(const base::Context& ctx, int days) override;
  // An absent key gives 4, while a stored value is clamped to 2 through 8. Text such as "abc"
  // therefore gives 2, not 4: it scans as 0 and is then raised.
  int GetMaxConcurrentBackups(const base::Context& ctx) override;
  // Clamps, saves, then calls the callback with the clamped number, so 20 is stored as "8" and
  // reported as 8. If the save fails the callback is not called, which keeps the running limit in
  // step with the store.
  base::Status SetMaxConcurrentBackups(const base::Context& ctx, int n) override;
  void SetConcurrencyCallback(config::ConcurrencyCallback cb) override;
  int64_t GetUploadRateLimit(const base::Context& ctx) override;
  base::Status SetUploadRateLimit(const base::Context& ctx, int64_t bps) override;
  // Negative values read as 0. The 64-bit type matters, since a limit such as 9000000000 does not
  // fit in 32 bits.
  int64_t GetDiskWriteRateLimit(const base::Context& ctx) override;
  base::Status SetDiskWriteRateLimit(const base::Context& ctx, int64_t bps) override;
  bool GetDesktopNotify(const base::Context& ctx) override;
  base::Status SetDesktopNotify(const base::Context& ctx, bool on) override;
  // Both "0" and "false" read as off, and other text reads as on. The setter writes "0" or "1",
  // unlike SetDesktopNotify, which writes words.
  bool GetCatchUpEnabled(const base::Context& ctx) override;
  base::Status SetCatchUpEnabled(const base::Context& ctx, bool on) override;
  std::string GetBackupWindow(const base::Context& ctx) override;
  base::Status SetBackupWindow(const base::Context& ctx, const std::string& window) override;
  bool IsFirstRun(const base::Context& ctx) override;
  // The session-start entry decides, not the stored key, and a key that disagrees is rewritten, so
  // this getter can write to the store. With no target path there is nothing to look up, and the
  // key alone answers: "true" is on, "yes" is off.
  bool GetAutoStart(const base::Context& ctx) override;
  // Changes the session entry first and the key second, so a failed change leaves the key as it
  // was. ErrUnsupportedPlatform is the exception: the key is still saved, then enabling returns
  // that error while disabling succeeds.
  base::Status SetAutoStart(const base::Context& ctx, bool on) override;

  // Both an absent record and a failed read give an empty optional; stored text that does not
  // parse is an error.
  base::Result<std::optional<config::CrossRepoBackupConfig>> GetCrossRepoBackup(const base::Context& ctx) override;
  base::Status SetCrossRepoBackup(const base::Context& ctx,
                                  const std::optional<config::CrossRepoBackupConfig>& c) override;
  base::Result<std::optional<config::CacheLimits>> GetCacheLimits(const base::Context& ctx) override;
  base::Status SetCacheLimits(const base::Context& ctx, const std::optional<config::CacheLimits>& c) override;
  // The defaults stand in for an absent key alone. A failed read is an error here, unlike in
  // GetCrossRepoBackup.
  base::Result<config::NotifyEvents> GetNotifyEvents(const base::Context& ctx) override;
  base::Status SetNotifyEvents(const base::Context& ctx, const std::optional<config::NotifyEvents>& e) override;
  // Anything other than a JSON array of strings reads as an empty list; one number among the names
  // drops the whole list.
  std::vector<std::string> GetTLSExtraSANs(const base::Context& ctx) override;
  base::Status SetTLSExtraSANs(const base::Context& ctx, const std::vector<std::string>& sans) override;
  config::AppInfo GetAppInfo(const base::Context& ctx) override;

  base::Result<std::string> GetAPIToken(const base::Context& ctx) override;
  base::Status SetAPIToken(const base::Context& ctx, const std::string& token) override;
  base::Result<std::string> RegenerateAPIToken(const base::Context& ctx) override;
  base::Result<std::string> GetWebUIPassword(const base::Context& ctx) override;
  base::Status SetWebUIPassword(const base::Context& ctx, const std::string& password) override;
  base::Result<bool> HasWebUIPassword(const base::Context& ctx) override;
  base::Result<std::string> GetWebUITOTPSecret(const base::Context& ctx) override;
  base::Status SetWebUITOTPSecret(const base::Context& ctx, const std::string& secret) override;
  base::Result<bool> HasWebUITOTP(const base::Context& ctx) override;
  base::Status ClearWebUITOTP(const base::Context& ctx) override;
  std::vector<std::string> LostLoginSecrets(const base::Context& ctx) override;
  base::Result<std::optional<config::EmailConfig>> GetEmailConfig(const base::Context& ctx) override;
  base::Status SaveEmailConfig(const base::Context& ctx, const config::EmailConfig& c) override;
  base::Result<std::optional<config::WebhookConfig>> GetWebhookConfig(const base::Context& ctx) override;
  base::Status SetWebhookConfig(const base::Context& ctx, const std::optional<config::WebhookConfig>& c) override;
  base::Result<config::NotifyChannelsConfig> GetNotifyChannels(const base::Context& ctx) override;
  base::Status SetNotifyChannels(const base::Context& ctx,
                                 const std::optional<config::NotifyChannelsConfig>& c) override;
  base::Status MigrateLegacySecrets(const base::Context& ctx) override;

  // E-mail tests belong to the notification service.
  base::Status TestEmailConnection(const base::Context& ctx, const config::EmailConfig& c);
  base::Status SendTestEmail(const base::Context& ctx, const config::EmailConfig& c);

 private:
  std::string getText(const base::Context& ctx, const char* key);
  int64_t getInt(const base::Context& ctx, const char* key);
  base::Status setJSON(const base::Context& ctx, const char* key, const char* what, const base::Json* value);
  base::Result<std::string> sealedRead(const base::Context& ctx, const char* key);
  base::Status sealedWrite(const base::Context& ctx, const char* key, const std::string& value);

  std::shared_ptr<config::ConfigRepo> configRepo_;
  // Unset until SetConcurrencyCallback is called, and saving a new limit has to work without it.
  config::ConcurrencyCallback onConcurrencyChanged_;
  std::shared_ptr<autostart::Manager> autostartMgr_;
  // Asked when the autostart state is needed, not once at construction, so a path that becomes
  // unknown later is noticed.
  AutostartTargetFunc target_;
};

// The service over the store, with the session-start manager. An empty
// target function uses resolveAutostartExe.
std::shared_ptr<settingsService> NewSettingsService(std::shared_ptr<config::ConfigRepo> repo,
                                                    std::shared_ptr<autostart::Manager> mgr,
                                                    AutostartTargetFunc target = {});

// Go's Sscanf("%d") on a stored setting: leading blanks skipped, an
// optional sign, digits up to the first other character; text that does
// not begin with a number (or does not fit) reads as 0.
int64_t scanLeadingInt(std::string_view text);

}  // namespace tarnel::services
