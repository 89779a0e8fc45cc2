// A base for fakes of the settings service in tests: every method answers an
// error that is base::ErrNotImplemented, with the text "not implemented:
// <Method>"; a method without a Result or Status answers an empty value (a
// void one does nothing). A fake derives from it and overrides only what its
// test uses. Holds no state: safe from any task.
#pragma once

#include "pkg/base/error.h"
#include "pkg/domain/config/settings.h"

namespace tarnel::config {

// config::SettingsService with nothing implemented.
class UnimplementedSettingsService : public SettingsService {
 public:
  // The empty braces value-initialise the return type, so one body serves strings, numbers, bools
  // and lists alike. A caller cannot tell such an answer from a real empty setting, so a fake
  // whose test depends on the value must override the getter.
  std::string GetLanguage(const base::Context&) override { return {}; }
  base::Status SetLanguage(const base::Context&, const std::string&) override {
    // The text repeats the method's name by hand, so it has to be changed along with the name. It
    // tells a failing test which call its fake has to override.
    return base::NotImplemented("SetLanguage");
  }
  std::string GetTheme(const base::Context&) override { return {}; }
  base::Status SetTheme(const base::Context&, const std::string&) override { return base::NotImplemented("SetTheme"); }
  // Answers 0, which is not a usable port to connect to. A test that builds an address from it
  // needs an override.
  int GetAPIPort(const base::Context&) override { return {}; }
  base::Status SetAPIPort(const base::Context&, int) override { return base::NotImplemented("SetAPIPort"); }
  // Answers 0 days, and the caller decides what zero means. Override it when the code under test
  // computes a cutoff from the number.
  int GetLogRetentionDays(const base::Context&) override { return {}; }
  base::Status SetLogRetentionDays(const base::Context&, int) override {
    return base::NotImplemented("SetLogRetentionDays");
  }
  int GetAINoteRetentionDays(const base::Context&) override { return {}; }
  base::Status SetAINoteRetentionDays(const base::Context&, int) override {
    return base::NotImplemented("SetAINoteRetentionDays");
  }
  // Answers 0. Code that sizes a pool or a semaphore from this number would get no slots unless it
  // handles zero itself.
  int GetMaxConcurrentBackups(const base::Context&) override { return {}; }
  base::Status SetMaxConcurrentBackups(const base::Context&, int) override {
    return base::NotImplemented("SetMaxConcurrentBackups");
  }
  // The callback is dropped and never run, so a test that waits for a change of the limit to be
  // announced must override this method.
  void SetConcurrencyCallback(ConcurrencyCallback) override {}
  // The rate limits are 64-bit, unlike the int settings above, and an override must keep that type
  // to match the base signature.
  int64_t GetUploadRateLimit(const base::Context&) override { return {}; }
  base::Status SetUploadRateLimit(const base::Context&, int64_t) override {
    return base::NotImplemented("SetUploadRateLimit");
  }
  int64_t GetDiskWriteRateLimit(const base::Context&) override { return {}; }
  base::Status SetDiskWriteRateLimit(const base::Context&, int64_t) override {
    return base::NotImplemented("SetDiskWriteRateLimit");
  }
  // A bool getter answers false, so a feature that depends on it looks switched off rather than
  // failing.
  bool GetDesktopNotify(const base::Context&) override { return {}; }
  base::Status SetDesktopNotify(const base::Context&, bool) override {
    return base::NotImplemented("SetDesktopNotify");
  }
  bool GetCatchUpEnabled(const base::Context&) override { return {}; }
  base::Status SetCatchUpEnabled(const base::Context&, bool) override {
    return base::NotImplemented("SetCatchUpEnabled");
  }
  std::string GetBackupWindow(const base::Context&) override { return {}; }
  base::Status SetBackupWindow(const base::Context&, const std::string&) override {
    return base::NotImplemented("SetBackupWindow");
  }
  // False makes the code under test see an installation that has been started before. A test of
  // the first-run path has to override it.
  bool IsFirstRun(const base::Context&) override { return {}; }
  bool GetAutoStart(const base::Context&) override { return {}; }
  base::Status SetAutoStart(const base::Context&, bool) override { return base::NotImplemented("SetAutoStart"); }
  // The return type has three outcomes: an error, success with no value, and success with a value.
  // This base gives the error, so a fake that means "not configured" must override the method and
  // return an empty optional.
  base::Result<std::optional<CrossRepoBackupConfig>> GetCrossRepoBackup(const base::Context&) override {
    return base::NotImplemented("GetCrossRepoBackup");
  }
  // The setter takes an optional too, so a fake that records calls should expect both a value and
  // an empty one.
  base::Status SetCrossRepoBackup(const base::Context&, const std::optional<CrossRepoBackupConfig>&) override {
    return base::NotImplemented("SetCrossRepoBackup");
  }
  base::Result<std::optional<CacheLimits>> GetCacheLimits(const base::Context&) override {
    return base::NotImplemented("GetCacheLimits");
  }
  base::Status SetCacheLimits(const base::Context&, const std::optional<CacheLimits>&) override {
    return base::NotImplemented("SetCacheLimits");
  }
  // Unlike the setter below, the getter has no optional inside its Result: on success there is
  // always a NotifyEvents value.
  base::Result<NotifyEvents> GetNotifyEvents(const base::Context&) override {
    return base::NotImplemented("GetNotifyEvents");
  }
  base::Status SetNotifyEvents(const base::Context&, const std::optional<NotifyEvents>&) override {
    return base::NotImplemented("SetNotifyEvents");
  }
  std::vector<std::string> GetTLSExtraSANs(const base::Context&) override { return {}; }
  base::Status SetTLSExtraSANs(const base::Context&, const std::vector<std::string>&) override {
    return base::NotImplemented("SetTLSExtraSANs");
  }
  // Gives a value-initialised AppInfo and no error, so a caller goes on with whatever defaults
  // that type has.
  AppInfo GetAppInfo(const base::Context&) override { return {}; }
  base::Result<std::string> GetAPIToken(const base::Context&) override { return base::NotImplemented("GetAPIToken"); }
  base::Status SetAPIToken(const base::Context&, const std::string&) override {
    return base::NotImplemented("SetAPIToken");
  }
  // Answers an error instead of an empty token, so a caller that checks the result cannot take ""
  // for a new token.
  base::Result<std::string> RegenerateAPIToken(const base::Context&) override {
    return base::NotImplemented("RegenerateAPIToken");
  }
  base::Result<std::string> GetWebUIPassword(const base::Context&) override {
    return base::NotImplemented("GetWebUIPassword");
  }
  base::Status SetWebUIPassword(const base::Context&, const std::string&) override {
    return base::NotImplemented("SetWebUIPassword");
  }
  // This question can fail, unlike the plain bool getters above. The answer is an error and not
  // false, so code that checks for a password takes its error path until a fake overrides this.
  base::Result<bool> HasWebUIPassword(const base::Context&) override {
    return base::NotImplemented("HasWebUIPassword");
  }
  base::Result<std::string> GetWebUITOTPSecret(const base::Context&) override {
    return base::NotImplemented("GetWebUITOTPSecret");
  }
  base::Status SetWebUITOTPSecret(const base::Context&, const std::string&) override {
    return base::NotImplemented("SetWebUITOTPSecret");
  }
  base::Result<bool> HasWebUITOTP(const base::Context&) override { return base::NotImplemented("HasWebUITOTP"); }
  base::Status ClearWebUITOTP(const base::Context&) override { return base::NotImplemented("ClearWebUITOTP"); }
  // An empty list reads as no secret lost, so code that warns about lost secrets stays quiet by
  // default.
  std::vector<std::string> LostLoginSecrets(const base::Context&) override { return {}; }
  base::Result<std::optional<EmailConfig>> GetEmailConfig(const base::Context&) override {
    return base::NotImplemented("GetEmailConfig");
  }
  base::Status SaveEmailConfig(const base::Context&, const EmailConfig&) override {
    return base::NotImplemented("SaveEmailConfig");
  }
  base::Result<std::optional<WebhookConfig>> GetWebhookConfig(const base::Context&) override {
    return base::NotImplemented("GetWebhookConfig");
  }
  base::Status SetWebhookConfig(const base::Context&, const std::optional<WebhookConfig>&) override {
    return base::NotImplemented("SetWebhookConfig");
  }
  base::Result<NotifyChannelsConfig> GetNotifyChannels(const base::Context&) override {
    return base::NotImplemented("GetNotifyChannels");
  }
  base::Status SetNotifyChannels(const base::Context&, const std::optional<NotifyChannelsConfig>&) override {
    return base::NotImplemented("SetNotifyChannels");
  }
  // Fails like the setters. Code that runs the migration and stops on an error needs a fake that
  // overrides this with success.
  base::Status MigrateLegacySecrets(const base::Context&) override {
    return base::NotImplemented("MigrateLegacySecrets");
  }
};

}  // namespace tarnel::config
