// The settings service: typed settings over the key/value store, and the
// sealed and hashed security settings.
#include "pkg/infra/services/config/settings_service.h"

#include <cctype>
#include <climits>
#include <filesystem>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/infra/bcrypt/bcrypt.h"
#include "pkg/infra/services/common/version.h"
#include "pkg/platform/process.h"

namespace tarnel::services {

using base::Json;
namespace cfg = tarnel::config;

namespace {

// GetAPIPort returns this when the stored text is missing, cannot be read as a number, or is zero
// or negative.
constexpr int kDefaultAPIPort = 9275;
constexpr int kDefaultRetentionDays = 90;
constexpr int kDefaultMaxConcurrent = 4;
// The setter and the getter both clamp to 2..8, so a value that reached the store by another way
// is still bounded when it is read.
constexpr int kMinConcurrent = 2;
constexpr int kMaxConcurrent = 8;

// Takes 64 bits so that the comparison comes before the narrowing: a stored 4294967300 gives 8,
// while a plain cast to int would turn it into 4.
int clampConcurrency(int64_t n) {
  if (n < kMinConcurrent) return kMinConcurrent;
  if (n > kMaxConcurrent) return kMaxConcurrent;
  return static_cast<int>(n);
}

// Saturates instead of wrapping: 5000000000 gives 2147483647, where a bare cast would give
// 705032704.
int toInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The readers compare the exact text, so these spellings must stay as they are. SetCatchUpEnabled
// does not use them; it writes "1" and "0".
const char* boolText(bool b) { return b ? "true" : "false"; }

// Copies by pointer and length, so zero bytes inside the value survive.
std::string bytesToString(const base::SecretBytes& b) {
  auto v = b.view();
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

base::ByteView textBytes(const std::string& s) { return base::AsBytes(s); }

base::Logger settingsLog() { return base::Log().With({{"component", "settings"}}); }

// Decodes stored JSON into a new record.
template <class T>
base::Status decodeInto(const std::string& text, T* out) {
  // Broken JSON and JSON of the wrong shape both come back as a status without the name of the
  // setting; the callers that report it add the name. On failure they do not use *out.
  auto j = base::JsonParse(text);
  if (!j.ok()) return j.error();
  return cfg::FromJson(*j, out);
}

}  // namespace

// Reads leading white space, one optional sign and digits, and ignores what follows: " -12abc"
// gives -12, while "", "-" and "abc" give 0. There is no error result, so a caller cannot tell a
// stored 0 from unreadable text.
int64_t scanLeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int d = text[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. The limit depends on the
    // digit: at v = -922337203685477580 a further 8 passes and gives exactly INT64_MIN, while for
    // 9 the limit is -922337203685477579 and the text reads as 0.
    if (v < (INT64_MIN + d) / 10) return 0;  // out of range reads as 0
    v = v * 10 - d;
  }
  if (!neg) {
    // 9223372036854775808 without a minus sign fits only as a negative number. Negating it would
    // overflow, so it reads as 0 like other values out of range.
    if (v == INT64_MIN) return 0;
    return -v;
  }
  return v;
}

// Prefers the launcher lying in the same directory as the program, and falls back to the program
// itself when there is none.
std::string autostartTargetFor(const std::string& self) {
  std::filesystem::path launcher = std::filesystem::path(self).parent_path() / kLauncherFileName;
  std::error_code ec;
  // The overload with an error code does not throw; a lookup that fails counts as "no launcher".
  if (std::filesystem::is_regular_file(launcher, ec)) return launcher.string();
  return self;
}

// An empty result is not an error for the callers: GetAutoStart and SetAutoStart then work with
// the stored flag alone.
std::optional<std::string> resolveAutostartExe() {
  auto self = platform::ExecutablePath();
  if (!self.ok() || self->empty()) return std::nullopt;
  return autostartTargetFor(*self);
}

// The repository is used without a check and must not be null. The autostart manager may be null;
// both autostart methods test for it.
settingsService::settingsService(std::shared_ptr<cfg::ConfigRepo> repo, std::shared_ptr<autostart::Manager> mgr,
                                 AutostartTargetFunc target)
    : configRepo_(std::move(repo)), autostartMgr_(std::move(mgr)), target_(std::move(target)) {
  // Calling an empty std::function throws, so the default takes its place here. The function runs
  // again on each autostart call; its result is not kept.
  if (!target_) target_ = resolveAutostartExe;
}

std::shared_ptr<settingsService> NewSettingsService(std::shared_ptr<cfg::ConfigRepo> repo,
                                                    std::shared_ptr<autostart::Manager> mgr,
                                                    AutostartTargetFunc target) {
  return std::make_shared<settingsService>(std::move(repo), std::move(mgr), std::move(target));
}

// --- Plain settings ------------------------------------------------------

std::string settingsService::getText(const base::Context& ctx, const char* key) {
  // A failed read looks the same as an unset key: both become "", and the plain getters then
  // answer with their defaults. Where the difference matters, read through configRepo_ or
  // sealedRead instead, as GetNotifyEvents and GetAPIToken do.
  auto v = configRepo_->Get(ctx, key);
  return v.ok() ? *v : std::string();
}

int64_t settingsService::getInt(const base::Context& ctx, const char* key) { return scanLeadingInt(getText(ctx, key)); }

std::string settingsService::GetLanguage(const base::Context& ctx) {
  std::string v = getText(ctx, cfg::kKeyLanguage);
  return v.empty() ? "zh-CN" : v;
}

base::Status settingsService::SetLanguage(const base::Context& ctx, const std::string& lang) {
  return configRepo_->Set(ctx, cfg::kKeyLanguage, lang);
}

std::string settingsService::GetTheme(const base::Context& ctx) {
  std::string v = getText(ctx, cfg::kKeyTheme);
  return v.empty() ? "system" : v;
}

base::Status settingsService::SetTheme(const base::Context& ctx, const std::string& theme) {
  return configRepo_->Set(ctx, cfg::kKeyTheme, theme);
}

int settingsService::GetAPIPort(const base::Context& ctx) {
  int64_t v = getInt(ctx, cfg::kKeyAPIPort);
  // The default also covers a failed read, which arrives here as 0 through getText and
  // scanLeadingInt.
  return v <= 0 ? kDefaultAPIPort : toInt(v);
}

base::Status settingsService::SetAPIPort(const base::Context& ctx, int port) {
  return configRepo_->Set(ctx, cfg::kKeyAPIPort, std::to_string(port));
}

int settingsService::GetLogRetentionDays(const base::Context& ctx) {
  int64_t v = getInt(ctx, cfg::kKeyLogRetentionDays);
  // Zero is not a retention of no days: a stored "0" reads back as 90.
  return v <= 0 ? kDefaultRetentionDays : toInt(v);
}

base::Status settingsService::SetLogRetentionDays(const base::Context& ctx, int days) {
  return configRepo_->Set(ctx, cfg::kKeyLogRetentionDays, std::to_string(days));
}

int settingsService::GetAINoteRetentionDays(const base::Context& ctx) {
  int64_t v = getInt(ctx, cfg::kKeyAINoteRetentionDays);
  return v <= 0 ? kDefaultRetentionDays : toInt(v);
}

base::Status settingsService::SetAINoteRetentionDays(const base::Context& ctx, int days) {
  return configRepo_->Set(ctx, cfg::kKeyAINoteRetentionDays, std::to_string(days));
}

int settingsService::GetMaxConcurrentBackups(const base::Context& ctx) {
  std::string text = getText(ctx, cfg::kKeyMaxConcurrentBackups);
  // Unset is told apart from unreadable by looking at the text first: "" gives 4, while "abc" or
  // "0" scans as 0 and is clamped to 2.
  if (text.empty()) return kDefaultMaxConcurrent;
  return clampConcurrency(scanLeadingInt(text));
}

base::Status settingsService::SetMaxConcurrentBackups(const base::Context& ctx, int n) {
  // The store and the callback must see the same number: a request for 20 is stored as "8" and
  // announced as 8.
  int clamped = clampConcurrency(n);
  BASE_RETURN_IF_ERROR(configRepo_->Set(ctx, cfg::kKeyMaxConcurrentBackups, std::to_string(clamped)));
  // Runs on the caller's thread and only after the write succeeded, so a failed write leaves the
  // listener at its old limit.
  if (onConcurrencyChanged_) onConcurrencyChanged_(clamped);
  return base::Status();
}

// Replaces the previous callback and does not call the new one with the current value; the
// listener has to read its starting limit through GetMaxConcurrentBackups.
void settingsService::SetConcurrencyCallback(cfg::ConcurrencyCallback cb) { onConcurrencyChanged_ = std::move(cb); }

int64_t settingsService::GetUploadRateLimit(const base::Context& ctx) {
  int64_t v = getInt(ctx, cfg::kKeyUploadRateLimit);
  // Unset, unreadable and negative all read as 0, the same value SetUploadRateLimit stores for a
  // negative rate. The result stays 64 bits wide.
  return v < 0 ? 0 : v;
}

base::Status settingsService::SetUploadRateLimit(const base::Context& ctx, int64_t bps) {
  return configRepo_->Set(ctx, cfg::kKeyUploadRateLimit, std::to_string(bps < 0 ? 0 : bps));
}

int64_t settingsService::GetDiskWriteRateLimit(const base::Context& ctx) {
  int64_t v = getInt(ctx, cfg::kKeyDiskWriteRateLimit);
  return v < 0 ? 0 : v;
}

base::Status settingsService::SetDiskWriteRateLimit(const base::Context& ctx, int64_t bps) {
  return configRepo_->Set(ctx, cfg::kKeyDiskWriteRateLimit, std::to_string(bps < 0 ? 0 : bps));
}

bool settingsService::GetDesktopNotify(const base::Context& ctx) {
  // On unless the text is exactly "false", so an unset key or a failed read leaves notifications
  // on.
  return getText(ctx, cfg::kKeyDesktopNotify) != "false";
}

base::Status settingsService::SetDesktopNotify(const base::Context& ctx, bool on) {
  return configRepo_->Set(ctx, cfg::kKeyDesktopNotify, boolText(on));
}

bool settingsService::GetCatchUpEnabled(const base::Context& ctx) {
  std::string v = getText(ctx, cfg::kKeyCatchUpEnabled);
  // Two spellings mean off, although SetCatchUpEnabled writes just "0". Other text, and an unset
  // key, mean on.
  return v != "0" && v != "false";
}

base::Status settingsService::SetCatchUpEnabled(const base::Context& ctx, bool on) {
  return configRepo_->Set(ctx, cfg::kKeyCatchUpEnabled, on ? "1" : "0");
}

std::string settingsService::GetBackupWindow(const base::Context& ctx) { return getText(ctx, cfg::kKeyBackupWindow); }

base::Status settingsService::SetBackupWindow(const base::Context& ctx, const std::string& window) {
  return configRepo_->Set(ctx, cfg::kKeyBackupWindow, window);
}

// An unset key, a failed read and text other than "true" all count as a first run.
bool settingsService::IsFirstRun(const base::Context& ctx) { return getText(ctx, cfg::kKeyFirstRunDone) != "true"; }

// The autostart manager decides the answer and the stored flag is a copy of it, so this getter may
// write to the store. Without a manager or a target the flag is all there is.
bool settingsService::GetAutoStart(const base::Context& ctx) {
  std::optional<std::string> target = target_();
  bool stored = getText(ctx, cfg::kKeyAutoStart) == "true";
  if (!target || !autostartMgr_) return stored;
  bool enabled = autostartMgr_->IsEnabled(*target);
  // The result of the write is dropped because the answer does not depend on it; the next call
  // compares again and retries.
  if (enabled != stored) (void)configRepo_->Set(ctx, cfg::kKeyAutoStart, boolText(enabled));
  return enabled;
}

base::Status settingsService::SetAutoStart(const base::Context& ctx, bool on) {
  std::optional<std::string> target = target_();
  // The choice is stored even where it cannot be carried out. Switching on then still returns the
  // unsupported error, while switching off succeeds.
  if (!target || !autostartMgr_) {
    BASE_RETURN_IF_ERROR(configRepo_->Set(ctx, cfg::kKeyAutoStart, boolText(on)));
    if (on) return base::Status(autostart::ErrUnsupportedPlatform);
    return base::Status();
  }
  if (on) {
    base::Status st = autostartMgr_->Enable(*target);
    if (!st.ok()) {
      // Unsupported is the one failure that still records the wish, as in the branch without a
      // manager. After other failures the stored flag keeps its old value.
      if (base::Is(st, autostart::ErrUnsupportedPlatform)) {
        (void)configRepo_->Set(ctx, cfg::kKeyAutoStart, "true");
      }
      return st;
    }
  } else {
    base::Status st = autostartMgr_->Disable();
    // Where autostart is unsupported, switching off goes on to store "false" and succeeds. Another
    // failure returns here, before the flag changes.
    if (!st.ok() && !base::Is(st, autostart::ErrUnsupportedPlatform)) return st;
  }
  // Stored last, so the flag follows a change the manager has accepted. If this write fails,
  // GetAutoStart corrects the flag from the manager at its next call.
  return configRepo_->Set(ctx, cfg::kKeyAutoStart, boolText(on));
}

// --- JSON-valued plain settings -----------------------------------------

base::Status settingsService::setJSON(const base::Context& ctx, const char* key, const char* what, const Json* value) {
  // Null means "unset": the row goes away and the getters see empty text again. `what` serves only
  // to name the setting in an error.
  if (value == nullptr) return configRepo_->Delete(ctx, key);
  std::string text;
  try {
    // Encoding may throw; the exception becomes a status here, and the stored value stays as it
    // was.
    text = base::JsonEncode(*value);
  } catch (const std::exception& e) {
    return base::Errorf("marshal %s: %w", what, base::Error(e.what()));
  }
  return configRepo_->Set(ctx, key, text);
}

base::Result<std::optional<cfg::CrossRepoBackupConfig>> settingsService::GetCrossRepoBackup(const base::Context& ctx) {
  std::string text = getText(ctx, cfg::kKeyCrossRepoBackup);
  // Not configured is a success without a value; text that does not decode is an error. A failed
  // read counts as not configured, because it comes through getText.
  if (text.empty()) return std::optional<cfg::CrossRepoBackupConfig>();
  cfg::CrossRepoBackupConfig c;
  if (auto st = decodeInto(text, &c); !st.ok()) return base::Errorf("invalid cross_repo_backup config: %w", st.error());
  return std::optional<cfg::CrossRepoBackupConfig>(c);
}

base::Status settingsService::SetCrossRepoBackup(const base::Context& ctx,
                                                 const std::optional<cfg::CrossRepoBackupConfig>& c) {
  if (!c) return setJSON(ctx, cfg::kKeyCrossRepoBackup, "cross_repo_backup", nullptr);
  Json j = cfg::ToJson(*c);
  return setJSON(ctx, cfg::kKeyCrossRepoBackup, "cross_repo_backup", &j);
}

base::Result<std::optional<cfg::CacheLimits>> settingsService::GetCacheLimits(const base::Context& ctx) {
  std::string text = getText(ctx, cfg::kKeyCacheLimits);
  if (text.empty()) return std::optional<cfg::CacheLimits>();
  cfg::CacheLimits c;
  if (auto st = decodeInto(text, &c); !st.ok()) return base::Errorf("invalid cache_limits config: %w", st.error());
  return std::optional<cfg::CacheLimits>(c);
}

base::Status settingsService::SetCacheLimits(const base::Context& ctx, const std::optional<cfg::CacheLimits>& c) {
  if (!c) return setJSON(ctx, cfg::kKeyCacheLimits, "cache_limits", nullptr);
  Json j = cfg::ToJson(*c);
  return setJSON(ctx, cfg::kKeyCacheLimits, "cache_limits", &j);
}

base::Result<cfg::NotifyEvents> settingsService::GetNotifyEvents(const base::Context& ctx) {
  auto text = configRepo_->Get(ctx, cfg::kKeyNotifyEvents);
  // Reads the store directly, unlike the two getters above, so a failed read is reported instead
  // of passing for the default events.
  if (!text.ok()) return base::Errorf("load notify events: %w", text.error());
  if (text->empty()) return cfg::DefaultNotifyEvents();
  cfg::NotifyEvents e;
  if (auto st = decodeInto(*text, &e); !st.ok()) return base::Errorf("invalid notify_events config: %w", st.error());
  return e;
}

base::Status settingsService::SetNotifyEvents(const base::Context& ctx, const std::optional<cfg::NotifyEvents>& e) {
  // Removing the row brings back DefaultNotifyEvents at the next read.
  if (!e) return setJSON(ctx, cfg::kKeyNotifyEvents, "notify_events", nullptr);
  Json j = cfg::ToJson(*e);
  return setJSON(ctx, cfg::kKeyNotifyEvents, "notify_events", &j);
}

std::vector<std::string> settingsService::GetTLSExtraSANs(const base::Context& ctx) {
  std::string text = getText(ctx, cfg::kKeyTLSExtraSANs);
  if (text.empty()) return {};
  auto j = base::JsonParse(text);
  if (!j.ok() || !j->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *j) {
    // All or nothing: ["a", 5] gives an empty list, not just "a". The caller is not told that the
    // stored text was malformed.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

base::Status settingsService::SetTLSExtraSANs(const base::Context& ctx, const std::vector<std::string>& sans) {
  // An empty list is stored as no row at all, which GetTLSExtraSANs reads back as an empty list.
  if (sans.empty()) return setJSON(ctx, cfg::kKeyTLSExtraSANs, "tls_extra_sans", nullptr);
  Json j = sans;
  return setJSON(ctx, cfg::kKeyTLSExtraSANs, "tls_extra_sans", &j);
}

cfg::AppInfo settingsService::GetAppInfo(const base::Context&) {
  cfg::AppInfo a;
  a.Name = "Tarnel Backup";
  a.Version = programVersion();
  return a;
}

// --- Sealed and security settings ----------------------------------------

// The sealed value, else the plain value an older version stored.
base::Result<std::string> settingsService::sealedRead(const base::Context& ctx, const char* key) {
  // Three outcomes matter here: a value, success without a value (no sealed row), and an error.
  // The sealed value is asked for first, so a plain copy left beside it does not win.
  auto sealed = configRepo_->GetEncrypted(ctx, key);
  if (sealed.ok() && sealed->has_value()) return bytesToString(**sealed);
  // No sealed value, or one that cannot be opened: the plain value an older
  // version stored. A sealed value that cannot be opened (another or a
  // damaged machine key) with no plain one is an error, never "not set":
  // callers would replace it without a word.
  auto plain = configRepo_->Get(ctx, key);
  // A plain value that does exist is returned even though the sealed one failed. If the plain read
  // fails as well, its own error goes out below.
  if (!sealed.ok() && plain.ok() && plain->empty()) return sealed.error();
  return plain;
}

// Seal first, then remove any plain copy: a reader in between already sees
// the sealed value, and a failed seal leaves the previous value alone and
// never falls back to writing the value in clear.
base::Status settingsService::sealedWrite(const base::Context& ctx, const char* key, const std::string& value) {
  // If sealing fails this returns at once, before the plain copy is touched, so the previous value
  // is still there to read.
  BASE_RETURN_IF_ERROR(configRepo_->SetEncrypted(ctx, key, textBytes(value)));
  (void)configRepo_->DeleteUnencrypted(ctx, key);
  // The result of the delete is dropped: the value is stored by now, sealedRead prefers it to a
  // leftover plain copy, and MigrateLegacySecrets removes such a copy when it runs.
  return base::Status();
}

base::Result<std::string> settingsService::GetAPIToken(const base::Context& ctx) {
  // A sealed row that cannot be opened is already an error from sealedRead. What remains to be
  // told apart is an empty answer, which needs the record.
  auto token = sealedRead(ctx, cfg::kKeyAPIToken);
  // Recorded as set but not stored: the database was emptied and refilled
  // from the mirror, which never holds the token. An error, not "none".
  if (token.ok() && token->empty() && getText(ctx, cfg::kKeyAPITokenSet) == "true") {
    return base::Error("API token was set but is not stored (configuration restored from its mirror?)");
  }
  return token;
}

base::Status settingsService::SetAPIToken(const base::Context& ctx, const std::string& token) {
  // Token first, record second: the other way round, a failed seal would leave a record of a token
  // that was not stored, and GetAPIToken would answer with an error.
  BASE_RETURN_IF_ERROR(sealedWrite(ctx, cfg::kKeyAPIToken, token));
  return configRepo_->Set(ctx, cfg::kKeyAPITokenSet, "true");
}

base::Result<std::string> settingsService::RegenerateAPIToken(const base::Context&) {
  return base::Error("use API server RegenerateToken instead");
}

base::Result<std::string> settingsService::GetWebUIPassword(const base::Context& ctx) {
  // Newest form first: the hash, then a sealed password, then a plain one. The result can
  // therefore be a bcrypt hash or a clear password, and the caller must handle both. A failed read
  // of the hash falls through to the older forms.
  auto hash = configRepo_->Get(ctx, cfg::kKeyWebUIPasswordHash);
  if (hash.ok() && !hash->empty()) return *hash;
  auto sealed = configRepo_->GetEncrypted(ctx, cfg::kKeyWebUIPassword);
  if (sealed.ok() && sealed->has_value()) return bytesToString(**sealed);
  return configRepo_->Get(ctx, cfg::kKeyWebUIPassword);
}

base::Status settingsService::SetWebUIPassword(const base::Context& ctx, const std::string& password) {
  if (!password.empty()) {
    auto hash = bcrypt::Hash(password, bcrypt::kCost);
    if (!hash.ok()) return base::Errorf("bcrypt hash password: %w", hash.error());
    // The hash is written before the older form is deleted, so a stop in between leaves a usable
    // password, and GetWebUIPassword prefers the hash.
    if (auto st = configRepo_->Set(ctx, cfg::kKeyWebUIPasswordHash, *hash); !st.ok()) {
      return base::Errorf("set web_ui_password_hash: %w", st.error());
    }
    (void)configRepo_->Delete(ctx, cfg::kKeyWebUIPassword);
    // The delete above may fail unnoticed, since the hash wins over an older row. The record comes
    // last, once there is a hash for it to vouch for.
    return configRepo_->Set(ctx, cfg::kKeyWebUIPasswordSet, "true");
  }
  // An empty password means removal. These deletes do report failure, because a leftover row would
  // still count as a password. The record goes last: if only that delete fails, LostLoginSecrets
  // names the password as lost.
  if (auto st = configRepo_->Delete(ctx, cfg::kKeyWebUIPasswordHash); !st.ok()) {
    return base::Errorf("delete web_ui_password_hash: %w", st.error());
  }
  BASE_RETURN_IF_ERROR(configRepo_->Delete(ctx, cfg::kKeyWebUIPassword));
  return configRepo_->Delete(ctx, cfg::kKeyWebUIPasswordSet);
}

// Fails closed: "no password" is answered only when both checks succeeded.
base::Result<bool> settingsService::HasWebUIPassword(const base::Context& ctx) {
  auto hash = configRepo_->HasKey(ctx, cfg::kKeyWebUIPasswordHash);
  if (hash.ok() && *hash) return true;
  auto legacy = configRepo_->HasKey(ctx, cfg::kKeyWebUIPassword);
  // With the hash check failed, an older row still proves "yes", but its absence proves nothing
  // and becomes an error. "No" needs both checks to have succeeded without finding a row.
  if (legacy.ok() && (*legacy || hash.ok())) return *legacy;
  base::Error err = legacy.ok() ? hash.error() : legacy.error();
  settingsLog().Error("has_web_ui_password check failed", {{"error", err.message()}});
  return err;
}

base::Result<std::string> settingsService::GetWebUITOTPSecret(const base::Context& ctx) {
  auto sealed = configRepo_->GetEncrypted(ctx, cfg::kKeyWebUITOTPSecret);
  // There is no fallback to a plain value as in sealedRead: a plain secret from an older version
  // is not seen here until MigrateLegacySecrets has sealed it.
  if (!sealed.ok()) return sealed.error();
  if (!sealed->has_value()) return std::string();
  return bytesToString(**sealed);
}

base::Status settingsService::SetWebUITOTPSecret(const base::Context& ctx, const std::string& secret) {
  // Goes through the clearing method so that the record is removed too; otherwise LostLoginSecrets
  // would report a secret that was switched off on purpose.
  if (secret.empty()) return ClearWebUITOTP(ctx);
  BASE_RETURN_IF_ERROR(configRepo_->SetEncrypted(ctx, cfg::kKeyWebUITOTPSecret, textBytes(secret)));
  return configRepo_->Set(ctx, cfg::kKeyWebUITOTPSet, "true");
}

base::Result<bool> settingsService::HasWebUITOTP(const base::Context& ctx) {
  // Asks for the row without opening it, so a secret sealed with another machine key still counts
  // as present. LostLoginSecrets relies on this to tell "cannot be opened" from "not set".
  auto has = configRepo_->HasKey(ctx, cfg::kKeyWebUITOTPSecret);
  if (!has.ok()) {
    settingsLog().Error("has_web_ui_totp check failed", {{"error", has.error().message()}});
    return has.error();
  }
  return *has;
}

base::Status settingsService::ClearWebUITOTP(const base::Context& ctx) {
  // If the second delete fails, the record outlives the secret and LostLoginSecrets reports
  // "totp"; the error returned here tells the caller.
  BASE_RETURN_IF_ERROR(configRepo_->Delete(ctx, cfg::kKeyWebUITOTPSecret));
  return configRepo_->Delete(ctx, cfg::kKeyWebUITOTPSet);
}

// Returns "password" and "totp", in that order, for what was set but cannot be read. A record
// without a row is lost, a row that does not open is lost, and neither of the two means it was not
// set. It may also write a missing record.
std::vector<std::string> settingsService::LostLoginSecrets(const base::Context& ctx) {
  std::vector<std::string> lost;
  // `stored`: a row of the secret is there; `opens`: it can be read (a
  // sealed row may not open with this machine key). A secret is lost when
  // its record or its row says it was set and it cannot be read.
  auto check = [&](const char* name, const char* recordKey, const base::Result<bool>& stored, auto opens) {
    const bool recorded = getText(ctx, recordKey) == "true";
    // A check that failed counts as no row, so a recorded secret is named as lost rather than
    // passed over.
    const bool present = stored.ok() && *stored;
    // The secret is read only when there is a row, since && stops at the first false.
    const bool usable = present && opens();
    // A failed write is ignored here; the record is still missing at the next call, which tries
    // again.
    if (usable && !recorded) (void)configRepo_->Set(ctx, recordKey, "true");
    if ((recorded || present) && !usable) lost.emplace_back(name);
  };
  // The hash is stored unsealed and does not depend on the machine key. A password can fail to
  // open only in its older sealed form.
  check("password", cfg::kKeyWebUIPasswordSet, HasWebUIPassword(ctx), [&] {
    auto pw = GetWebUIPassword(ctx);
    return pw.ok() && !pw->empty();
  });
  check("totp", cfg::kKeyWebUITOTPSet, HasWebUITOTP(ctx), [&] {
    auto secret = GetWebUITOTPSecret(ctx);
    return secret.ok() && !secret->empty();
  });
  return lost;
}

base::Result<std::optional<cfg::EmailConfig>> settingsService::GetEmailConfig(const base::Context& ctx) {
  auto text = sealedRead(ctx, cfg::kKeyEmailConfig);
  if (!text.ok()) return base::Errorf("load email config: %w", text.error());
  if (text->empty()) return std::optional<cfg::EmailConfig>();
  cfg::EmailConfig c;
  if (auto st = decodeInto(*text, &c); !st.ok()) return base::Errorf("invalid email config: %w", st.error());
  return std::optional<cfg::EmailConfig>(std::move(c));
}

base::Status settingsService::SaveEmailConfig(const base::Context& ctx, const cfg::EmailConfig& in) {
  cfg::EmailConfig c = in;
  // An empty password means "keep the stored one", not "none". With h, 25, u stored, saving h, 25,
  // u without a password keeps it; saving h, 587, u without one stores an empty password.
  if (c.Password.empty()) {
    auto stored = GetEmailConfig(ctx);
    // A stored record that cannot be read stops the save; going on would overwrite its password
    // with an empty one.
    if (!stored.ok()) return base::Errorf("load stored email config: %w", stored.error());
    // The stored password goes only to the server and account it was given
    // for; a changed host, port or user name must come with its password.
    bool names_target = !c.Host.empty() || c.Port != 0 || !c.Username.empty();
    // Requiring a named target keeps a blank record from matching a stored one that is blank too
    // and so inheriting its password.
    if (stored->has_value() && !(*stored)->Password.empty() && names_target && (*stored)->Host == c.Host &&
        (*stored)->Port == c.Port && (*stored)->Username == c.Username) {
      c.Password = (*stored)->Password;
    }
  }
  std::string text;
  try {
    text = base::JsonEncode(cfg::ToJson(c));
  } catch (const std::exception& e) {
    return base::Errorf("marshal email config: %w", base::Error(e.what()));
  }
  // The whole record is sealed as one text, so host and user name are covered along with the
  // password.
  return sealedWrite(ctx, cfg::kKeyEmailConfig, text);
}

base::Result<std::optional<cfg::WebhookConfig>> settingsService::GetWebhookConfig(const base::Context& ctx) {
  auto text = sealedRead(ctx, cfg::kKeyWebhookConfig);
  if (!text.ok()) return base::Errorf("load webhook config: %w", text.error());
  if (text->empty()) return std::optional<cfg::WebhookConfig>();
  cfg::WebhookConfig c;
  if (auto st = decodeInto(*text, &c); !st.ok()) return base::Errorf("invalid webhook config: %w", st.error());
  return std::optional<cfg::WebhookConfig>(std::move(c));
}

base::Status settingsService::SetWebhookConfig(const base::Context& ctx, const std::optional<cfg::WebhookConfig>& c) {
  // No record deletes the row. A record with empty fields is still sealed, and reads back as a
  // record rather than as "not configured".
  if (!c) return configRepo_->Delete(ctx, cfg::kKeyWebhookConfig);
  std::string text;
  try {
    text = base::JsonEncode(cfg::ToJson(*c));
  } catch (const std::exception& e) {
    return base::Errorf("marshal webhook config: %w", base::Error(e.what()));
  }
  return sealedWrite(ctx, cfg::kKeyWebhookConfig, text);
}

base::Result<cfg::NotifyChannelsConfig> settingsService::GetNotifyChannels(const base::Context& ctx) {
  auto text = sealedRead(ctx, cfg::kKeyNotifyChannels);
  cfg::NotifyChannelsConfig c;
  // Has the same answer for a failed read as for an unset key, the default record, where the
  // e-mail and webhook getters return an error.
  if (!text.ok() || text->empty()) return c;
  // Returns a new record, since a failed decode may have filled part of c.
  if (!decodeInto(*text, &c).ok()) return cfg::NotifyChannelsConfig();
  return c;
}

base::Status settingsService::SetNotifyChannels(const base::Context& ctx,
                                                const std::optional<cfg::NotifyChannelsConfig>& c) {
  if (!c) return configRepo_->Delete(ctx, cfg::kKeyNotifyChannels);
  std::string text;
  try {
    text = base::JsonEncode(cfg::ToJson(*c));
  } catch (const std::exception& e) {
    return base::Errorf("marshal notify_channels: %w", base::Error(e.what()));
  }
  return sealedWrite(ctx, cfg::kKeyNotifyChannels, text);
}

// Answers with a fixed error and opens no connection.
base::Status settingsService::TestEmailConnection(const base::Context&, const cfg::EmailConfig&) {
  return base::Error("use NotifyService.TestEmail instead");
}

base::Status settingsService::SendTestEmail(const base::Context&, const cfg::EmailConfig&) {
  return base::Error("use NotifyService.TestEmail instead");
}

// --- Legacy plaintext secrets ---------------------------------------------

base::Status settingsService::MigrateLegacySecrets(const base::Context& ctx) {
  // Errors are collected so that one bad key does not stop the others. The whole run can be
  // repeated: keys already done have no plain text left and are skipped.
  std::vector<base::Error> errs;
  int sealed = 0;
  for (const char* key : {cfg::kKeyAPIToken, cfg::kKeyEmailConfig, cfg::kKeyWebhookConfig, cfg::kKeyNotifyChannels,
                          cfg::kKeyWebUITOTPSecret}) {
    auto plain = configRepo_->Get(ctx, key);
    if (!plain.ok()) {
      errs.push_back(base::Errorf("read %s: %w", key, plain.error()));
      continue;
    }
    if (plain->empty()) continue;
    auto existing = configRepo_->GetEncrypted(ctx, key);
    // A sealed value that cannot be opened does not count as existing, so the plain one is sealed
    // over it. This agrees with sealedRead, which returns the plain value in that case.
    if (!(existing.ok() && existing->has_value())) {
      // A sealed value that exists is the newer one; otherwise seal the plain one.
      if (auto st = configRepo_->SetEncrypted(ctx, key, textBytes(*plain)); !st.ok()) {
        errs.push_back(base::Errorf("seal %s: %w", key, st.error()));
        continue;
      }
    }
    // Reached only when a sealed value could be read or has just been written; a failed seal skips
    // this step and keeps the plain copy, which may be the last one.
    if (auto st = configRepo_->DeleteUnencrypted(ctx, key); !st.ok()) {
      errs.push_back(base::Errorf("remove plain %s: %w", key, st.error()));
      continue;
    }
    ++sealed;
  }

  // An older clear password becomes its bcrypt hash (or, if it cannot be
  // hashed, is at least sealed); an existing hash wins over it.
  auto hasLegacy = configRepo_->HasKey(ctx, cfg::kKeyWebUIPassword);
  if (!hasLegacy.ok()) {
    errs.push_back(base::Errorf("read %s: %w", cfg::kKeyWebUIPassword, hasLegacy.error()));
  } else if (*hasLegacy) {
    auto hash = configRepo_->Get(ctx, cfg::kKeyWebUIPasswordHash);
    std::string legacy;
    // Separates "could not be read" from "read and empty", which the text alone cannot show.
    bool legacyRead = true;
    // A sealed password can be here from an earlier run in which hashing failed; it gets another
    // try now.
    if (auto s = configRepo_->GetEncrypted(ctx, cfg::kKeyWebUIPassword); s.ok() && s->has_value()) {
      legacy = bytesToString(**s);
    } else if (auto p = configRepo_->Get(ctx, cfg::kKeyWebUIPassword); p.ok()) {
      legacy = *p;
    } else {
      legacyRead = false;
      errs.push_back(base::Errorf("read %s: %w", cfg::kKeyWebUIPassword, p.error()));
    }
    // A failed read of the hash must not pass for "no hash", or the older password could replace
    // the newer one. Nothing is changed in that case.
    if (!hash.ok()) {
      errs.push_back(base::Errorf("read %s: %w", cfg::kKeyWebUIPasswordHash, hash.error()));
    } else if (legacyRead) {
      base::Status st;
      bool changed = true;
      if (hash->empty() && !legacy.empty()) {
        std::string newHash;
        // A value that is already a bcrypt hash moves over unchanged. Hashing it again would make
        // the real password stop matching.
        if (bcrypt::IsHash(legacy)) {
          newHash = legacy;
        } else if (auto h = bcrypt::Hash(legacy, bcrypt::kCost); h.ok()) {
          newHash = *h;
        }
        if (!newHash.empty()) {
          st = configRepo_->Set(ctx, cfg::kKeyWebUIPasswordHash, newHash);
          // The older row goes only after the hash is stored; a failed write leaves it in place
          // for the next run.
          if (st.ok()) st = configRepo_->Delete(ctx, cfg::kKeyWebUIPassword);
        } else {
          // Hashing failed, so the password keeps its old key but is sealed. The plain copy is
          // removed only if the seal succeeded.
          st = configRepo_->SetEncrypted(ctx, cfg::kKeyWebUIPassword, textBytes(legacy));
          if (st.ok()) st = configRepo_->DeleteUnencrypted(ctx, cfg::kKeyWebUIPassword);
        }
      } else if (!hash->empty()) {
        st = configRepo_->Delete(ctx, cfg::kKeyWebUIPassword);
      } else {
        changed = false;  // an empty legacy value next to no hash: nothing to protect
      }
      if (!st.ok()) {
        errs.push_back(base::Errorf("migrate %s: %w", cfg::kKeyWebUIPassword, st.error()));
      } else if (changed) {
        ++sealed;
      }
    }
  }
  if (sealed > 0) settingsLog().Info("secured legacy plaintext settings", {{"count", sealed}});
  if (errs.empty()) return base::Status();
  base::Status joined = base::Join(errs);
  settingsLog().Warn("legacy secret migration incomplete", {{"error", joined.message()}});
  // The error does not undo anything: keys that were moved stay moved, and a later call handles
  // what is left.
  return base::Errorf("migrate legacy secrets: %w", joined.error());
}

}  // namespace tarnel::services
