// The notification service: the topic listeners, the eight notification
// kinds with their texts, the desktop step, and the test sends.
#include "pkg/infra/services/notify/notify_service.h"

#include <atomic>
#include <mutex>

#include "pkg/base/escape.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/infra/services/notify/notify_internal.h"

namespace tarnel::services {

// Turns each event from the bus into one notification and tries it on every delivery road. A
// listener per topic passes the payload to a handler, which checks its type and, for six of the
// eight topics, a settings flag, then calls the matching Send method; that method writes all texts
// into one record and hands it to deliver. The test sends and ShowDesktopNotification go straight
// to a single road instead. The listeners share the settings, the bus and a stop context, so Start
// must set the bus before they run, and Close ends them through the context.
std::string formatBytes(int64_t n) {
  if (n < 1024) return base::Format("%d B", n);
  int64_t div = 1024;
  int exp = 0;
  while (n / div >= 1024) {
    div *= 1024;
    ++exp;
  }
  return base::Format("%.1f %cB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

// Whole units only, the remainder dropped: 90500 ms becomes 90 s and prints "1 min 30 s". There is
// no hour step, so 3600000 ms prints "60 min 0 s".
std::string formatDuration(int64_t ms) {
  if (ms < 1000) return base::Format("%d ms", ms);
  const int64_t s = ms / 1000;
  if (s < 60) return base::Format("%d s", s);
  return base::Format("%d min %d s", s / 60, s % 60);
}

namespace {

// Go's unicode.IsSpace.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // The wide and narrow typographic spaces U+2000 to U+200A form one unbroken run; the other
    // space characters are listed singly above.
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// Works in two passes: the first folds white space into a new string, the second finds the byte
// position where the cut falls.
std::string desktopText(std::string_view title, std::string_view body) {
  std::string folded;
  bool pendingSpace = false;
  auto fold = [&](std::string_view text) {
    for (size_t i = 0; i < text.size();) {
      size_t n = 0;
      const char32_t r = base::DecodeRune(text, i, &n);
      if (isSpaceRune(r)) {
        // A run of white space only sets a flag, and the single space is written when the next
        // visible character arrives. Leading white space is dropped because nothing has been
        // written yet, trailing white space because nothing follows: " a \n b " becomes "a b".
        pendingSpace = !folded.empty();
      } else {
        if (pendingSpace) folded += ' ';
        pendingSpace = false;
        folded.append(text.substr(i, n));
      }
      i += n;
    }
  };
  fold(body);
  // A blank body leaves both the string empty and the flag unset, so the title starts without a
  // stray space.
  if (folded.empty()) fold(title);
  size_t pos = 0;
  // Counts decoded characters, not bytes, so the cut never falls inside a multi-byte character;
  // 300 Chinese characters of three bytes each keep all 900 bytes.
  for (int count = 0; pos < folded.size() && count < 300; ++count) {
    size_t n = 0;
    base::DecodeRune(folded, pos, &n);
    pos += n;
  }
  return folded.substr(0, pos);
}

std::string desktopTitle(std::string_view event) {
  static const std::pair<std::string_view, std::string_view> titles[] = {
      {"verify_alert", "备份校验发现问题"},  {"agent_offline", "设备离线"},
      {"backup_failed", "备份失败"},         {"backup_complete", "备份完成"},
      {"drill_completed", "恢复演练完成"},   {"anomaly_detected", "检测到异常变更"},
      {"cloud_sync_failed", "云端同步失败"}, {"storage_pool_alert", "存储空间告警"},
  };
  // The key must match exactly; a key outside the table, such as "test", gets the product name as
  // its heading.
  for (const auto& [k, v] : titles) {
    if (k == event) return std::string(v);
  }
  return "Tarnel Backup";
}

namespace {

// The process logger of the moment (tests swap it), with the component.
base::Logger notifyLog() { return base::Log().With({{"component", "notify"}}); }

// One notification on every road: the texts of the e-mail, the legacy
// webhook payload and the message of the desktop notice and channels.
struct notification {
  std::string subject;
  // Names, paths and error texts are HTML-escaped before they are formatted in, while the payload
  // and the message keep them raw. A new field placed here needs the same escaping.
  std::string html;
  // Carries the event key as an entry of its own, whereas the message holds it in Event and leaves
  // it out of Data.
  NotifyData payload;
  notifyMessage msg;
};

// Each listener holds a shared pointer to the service, so the object must be owned by a shared_ptr
// before Start is called.
class notifyService final : public notify::Service, public std::enable_shared_from_this<notifyService> {
 public:
  explicit notifyService(NotifyServiceDeps d)
      : roads_{std::move(d.Settings), std::move(d.Endpoints)},
        sourceRepo_(std::move(d.SourceRepo)),
        snapshotRepo_(std::move(d.SnapshotRepo)),
        desktop_(std::move(d.Desktop)) {
    // The stop context exists from construction on, so Close works even when Start was never
    // called.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stopCtx_ = ctx;
    stop_ = cancel;
  }

  void Close() override {
    // Later calls do nothing. The stop signal has to come before the wait, since an idle listener
    // sits in Receive and would otherwise use up the whole five seconds.
    std::call_once(closed_, [this] {
      stop_();
      // Idle listeners end at once; one in the middle of a delivery ends
      // when that delivery does (it holds the service alive), so shutdown
      // waits only a little for it.
      (void)listeners_.WaitFor(std::chrono::seconds(5));
    });
  }

  // Subscribes to every topic before returning, so that nothing published
  // after Start is missed; the listeners then run in the background.
  void Start(std::shared_ptr<notify::EventSubscriber> events) override {
    // Set before the first subscription, because subscribe and every listener reach the bus
    // through this field.
    events_ = std::move(events);
    for (const auto& row : topics()) {
      // A topic whose subscription fails is skipped and the remaining topics still get their
      // listeners.
      if (auto q = subscribe(row)) startListener(row, std::move(q));
    }
  }

  base::Status SendBackupComplete(const base::Context& ctx, const std::string& name,
                                  const notify::BackupNotifyResult& r) override {
    notification n;
    n.subject = base::Format("[Tarnel Backup] Backup completed: %s", name);
    n.html = base::Format(
        "<h2>Backup Completed</h2>\n<p><strong>Source:</strong> %s</p>\n<p><strong>Files:</strong> %d</p>\n"
        "<p><strong>Data:</strong> %s</p>\n<p><strong>New files:</strong> %d</p>\n<p><strong>Duration:</strong> "
        "%s</p>",
        base::HTMLEscape(name), r.FileCount, base::HTMLEscape(formatBytes(r.TotalBytes)), r.NewFiles,
        base::HTMLEscape(formatDuration(r.DurationMs)));
    n.payload = {{"event", std::string("backup_complete")},
                 {"source_name", name},
                 {"file_count", r.FileCount},
                 {"total_bytes", r.TotalBytes},
                 {"new_files", r.NewFiles},
                 {"duration_ms", r.DurationMs}};
    // The plain text leaves out the data size, which goes only into the e-mail and the webhook
    // payload.
    n.msg = {"backup_complete",
             "info",
             n.subject,
             base::Format("源: %s\n文件数: %d\n新增: %d\n耗时: %s", name, r.FileCount, r.NewFiles,
                          formatDuration(r.DurationMs)),
             {{"source_name", name}, {"file_count", r.FileCount}, {"new_files", r.NewFiles}}};
    return deliver(ctx, n);
  }

  base::Status SendBackupFailed(const base::Context& ctx, const std::string& name, const base::Error& err) override {
    // A reference is enough: err outlives the call, even when a handler passes a temporary.
    const std::string& e = err.message();
    notification n;
    n.subject = base::Format("[Tarnel Backup] Backup failed: %s", name);
    n.html =
        base::Format("<h2>Backup Failed</h2>\n<p><strong>Source:</strong> %s</p>\n<p><strong>Error:</strong> %s</p>",
                     base::HTMLEscape(name), base::HTMLEscape(e));
    n.payload = {{"event", std::string("backup_failed")}, {"source_name", name}, {"error", e}};
    n.msg = {"backup_failed",
             "critical",
             n.subject,
             base::Format("源: %s\n错误: %s", name, e),
             {{"source_name", name}, {"error", e}}};
    return deliver(ctx, n);
  }

  base::Status SendCloudSyncFailed(const base::Context& ctx, const std::string& name, const std::string& repo,
                                   const base::Error& err) override {
    const std::string& e = err.message();
    notification n;
    n.subject = base::Format("[Tarnel Backup] Cloud sync failed: %s", name);
    n.html = base::Format(
        "<h2>Cloud Sync Failed</h2>\n<p><strong>Source:</strong> %s</p>\n<p><strong>Repo:</strong> %s</p>\n"
        "<p><strong>Error:</strong> %s</p>",
        base::HTMLEscape(name), base::HTMLEscape(repo), base::HTMLEscape(e));
    n.payload = {{"event", std::string("cloud_sync_failed")}, {"source_name", name}, {"repo_path", repo}, {"error", e}};
    // Sent as "warning", one rank below the "critical" of a failed backup.
    n.msg = {"cloud_sync_failed",
             "warning",
             n.subject,
             base::Format("源: %s\n存储: %s\n错误: %s", name, repo, e),
             {{"source_name", name}, {"repo_path", repo}, {"error", e}}};
    return deliver(ctx, n);
  }

  // Reports the two counts only; the blob lists that the handler also passes along reach none of
  // the roads.
  base::Status SendVerifyAlert(const base::Context& ctx, const notify::VerifyAlertNotify& a) override {
    notification n;
    n.subject = base::Format("[Tarnel Backup] Verify alert: %s", a.RepoPath);
    n.html = base::Format(
        "<h2>Verify Alert</h2>\n<p><strong>Repo:</strong> %s</p>\n<p><strong>Missing blobs:</strong> %d</p>\n"
        "<p><strong>Corrupt blobs:</strong> %d</p>",
        base::HTMLEscape(a.RepoPath), a.MissingCount, a.CorruptCount);
    n.payload = {{"event", std::string("verify_alert")},
                 {"repo_path", a.RepoPath},
                 {"missing_count", a.MissingCount},
                 {"corrupt_count", a.CorruptCount}};
    n.msg = {"verify_alert",
             "critical",
             n.subject,
             base::Format("存储: %s\n缺失块: %d\n损坏块: %d", a.RepoPath, a.MissingCount, a.CorruptCount),
             {{"repo_path", a.RepoPath}, {"missing_count", a.MissingCount}, {"corrupt_count", a.CorruptCount}}};
    return deliver(ctx, n);
  }

  base::Status SendAgentOffline(const base::Context& ctx, const std::string& device, int64_t lastSeenAt) override {
    // The time is in Unix seconds and is shown in the server's local zone; zero or a negative
    // value reads "unknown". The payload carries both the raw number and this text, so a receiver
    // can tell the cases apart.
    const std::string lastSeen =
        lastSeenAt > 0 ? base::Time::FromUnix(lastSeenAt).Local().FormatRFC3339() : std::string("unknown");
    notification n;
    n.subject = base::Format("[Tarnel Backup] Agent offline: %s", device);
    // The 300 seconds are a fixed part of the text, taken neither from the event nor from the
    // settings.
    n.html = base::Format(
        "<h2>Agent Offline</h2>\n<p><strong>Device:</strong> %s</p>\n<p><strong>Last seen:</strong> %s</p>\n"
        "<p><strong>Timeout:</strong> no heartbeat within %d seconds</p>",
        base::HTMLEscape(device), base::HTMLEscape(lastSeen), 300);
    n.payload = {{"event", std::string("agent_offline")},
                 {"device_name", device},
                 {"last_seen_at", lastSeenAt},
                 {"last_seen", lastSeen}};
    n.msg = {"agent_offline",
             "warning",
             n.subject,
             base::Format("设备: %s\n最后在线: %s", device, lastSeen),
             {{"device_name", device}, {"last_seen_at", lastSeenAt}}};
    return deliver(ctx, n);
  }

  base::Status SendStoragePoolAlert(const base::Context& ctx, const std::string& path, double used, uint64_t freeB,
                                    uint64_t totalB, const std::string& severity) override {
    const std::string freeText = formatBytes(static_cast<int64_t>(freeB));
    const std::string totalText = formatBytes(static_cast<int64_t>(totalB));
    notification n;
    n.subject = base::Format("[Tarnel Backup] Storage pool %s: %s", severity, path);
    // The used value is already a percentage and is printed as it comes, so 85.3 gives "85.3%";
    // the anomaly ratios, by contrast, are fractions.
    n.html = base::Format(
        "<h2>Storage Pool Alert</h2>\n<p><strong>Path:</strong> %s</p>\n<p><strong>Severity:</strong> %s</p>\n"
        "<p><strong>Used:</strong> %.1f%%</p>\n<p><strong>Free:</strong> %s</p>\n<p><strong>Total:</strong> "
        "%s</p>",
        base::HTMLEscape(path), base::HTMLEscape(severity), used, base::HTMLEscape(freeText),
        base::HTMLEscape(totalText));
    n.payload = {{"event", std::string("storage_pool_alert")},
                 {"path", path},
                 {"severity", severity},
                 {"used_percent", used},
                 {"free_bytes", freeB},
                 {"total_bytes", totalB}};
    // The severity is the caller's own text, passed through unchecked into the subject, the
    // payload and the message.
    n.msg = {"storage_pool_alert",
             severity,
             n.subject,
             base::Format("路径: %s\n已用: %.1f%%\n剩余: %s / %s", path, used, freeText, totalText),
             {{"path", path}, {"used_percent", used}, {"free_bytes", freeB}, {"total_bytes", totalB}}};
    return deliver(ctx, n);
  }

  base::Status SendAnomalyAlert(const base::Context& ctx, const std::string& name, const std::string& rules,
                                double modified, double extShift) override {
    notification n;
    n.subject = base::Format("[Tarnel Backup] 检测到异常修改: %s", name);
    // Both ratios arrive as fractions and are multiplied by 100 for reading: 0.256 prints as
    // "25.6%". The payload and the message data keep the fraction.
    n.html = base::Format(
        "<h2>Anomaly Detected</h2>\n<p><strong>Source:</strong> %s</p>\n<p><strong>Rules:</strong> %s</p>\n"
        "<p><strong>Modified ratio:</strong> %.1f%%</p>\n<p><strong>Extension shift ratio:</strong> %.1f%%</p>\n"
        "<p>本次快照未计入常规版本链，请到「可靠性」页面确认或忽略。</p>",
        base::HTMLEscape(name), base::HTMLEscape(rules), modified * 100, extShift * 100);
    n.payload = {{"event", std::string("anomaly_detected")},
                 {"source_name", name},
                 {"rules", rules},
                 {"modified_ratio", modified},
                 {"ext_shift_ratio", extShift}};
    n.msg = {"anomaly_detected",
             "critical",
             n.subject,
             base::Format("源: %s\n触发规则: %s\n修改占比: %.1f%%\n扩展名突变占比: %.1f%%", name, rules, modified * 100,
                          extShift * 100),
             {{"source_name", name}, {"rules", rules}, {"modified_ratio", modified}, {"ext_shift_ratio", extShift}}};
    return deliver(ctx, n);
  }

  base::Status SendDrillAlert(const base::Context& ctx, const std::string& name, const std::string& status,
                              int64_t sampled, int64_t failed) override {
    // Only the exact text "passed" counts as success; every other status is worded as a failure
    // and sent as critical. The payload still carries the status as received.
    const bool passed = status == "passed";
    const std::string word = passed ? "通过" : "失败";
    notification n;
    n.subject = base::Format("[Tarnel Backup] 恢复演练%s: %s", word, name);
    // The status word goes in without escaping because it is one of the two fixed words chosen
    // above, never the caller's text.
    n.html = base::Format(
        "<h2>Recovery Drill</h2>\n<p><strong>Source:</strong> %s</p>\n<p><strong>Status:</strong> %s</p>\n"
        "<p><strong>Sampled files:</strong> %d</p>\n<p><strong>Failed files:</strong> %d</p>",
        base::HTMLEscape(name), word, sampled, failed);
    n.payload = {{"event", std::string("drill_completed")},
                 {"source_name", name},
                 {"status", status},
                 {"sampled_count", sampled},
                 {"failed_count", failed}};
    n.msg = {"drill_completed",
             passed ? "info" : "critical",
             n.subject,
             base::Format("源: %s\n状态: %s\n抽样: %d 个文件\n失败: %d 个文件", name, word, sampled, failed),
             {{"source_name", name}, {"status", status}, {"sampled_count", sampled}, {"failed_count", failed}}};
    return deliver(ctx, n);
  }

  // Shows the given texts as they are, without the settings switch, the folding or the cut that
  // dispatchDesktop applies, and returns the failure to the caller instead of logging it.
  base::Status ShowDesktopNotification(const std::string& title, const std::string& message) override {
    return platform::ShowDesktopNotice({"Tarnel Backup", title, message}, desktop_);
  }

  base::Status TestChannel(const base::Context& ctx, const std::string& channelID) override {
    return testChannel(ctx, roads_, channelID);
  }
  // The test sends use one road each, whatever the event flags say, and return the sender's error
  // without the prefix that deliver adds.
  base::Status TestEmail(const base::Context& ctx) override {
    return sendEmail(ctx, roads_, "[Tarnel Backup] Test Email",
                     "<h2>Test Email</h2><p>Email configuration is correct.</p>");
  }
  base::Status TestWebhook(const base::Context& ctx) override {
    return sendWebhook(ctx, roads_,
                       {{"event", std::string("test")}, {"message", std::string("Webhook configuration is correct.")}});
  }

 private:
  using handlerFn = void (notifyService::*)(const event::Payload&);
  struct topicRow {
    const char* topic;
    handlerFn handler;
  };
  static const std::vector<topicRow>& topics() {
    // Start takes its topics from this table alone, so a new event kind needs a row here as well
    // as its handler.
    static const std::vector<topicRow> rows = {
        {event::kBackupCompleted, &notifyService::handleBackupCompleted},
        {event::kBackupFailed, &notifyService::handleBackupFailed},
        {event::kCloudSyncFailed, &notifyService::handleCloudSyncFailed},
        {event::kVerifyAlert, &notifyService::handleVerifyAlert},
        {event::kHomeAgentOffline, &notifyService::handleAgentOffline},
        {event::kStoragePoolAlert, &notifyService::handleStoragePoolAlert},
        {event::kAnomalyDetected, &notifyService::handleAnomalyDetected},
        {event::kDrillCompleted, &notifyService::handleDrillCompleted},
    };
    return rows;
  }

  // The topic's queue, or none (logged) when the subscription failed.
  event::QueuePtr subscribe(const topicRow& row) {
    auto q = events_->Subscribe(row.topic);
    if (!q.ok()) {
      notifyLog().Error("notify subscribe failed", {{"topic", row.topic}, {"error", q.error()}});
      // No queue means no listener: neither Start nor startListener tries the topic a second time.
      return nullptr;
    }
    return *q;
  }

  // A listener on the queue; without one it subscribes anew first.
  void startListener(const topicRow& row, event::QueuePtr queue = nullptr) {
    // The captured pointer keeps the service alive while the listener runs. Dropping the last
    // outside pointer therefore does not stop a listener; Close does, through the stop signal.
    auto self = shared_from_this();
    listeners_.Go(base::Context::Background(), [self, row, queue](const base::Context&) {
      // Start passes a queue it has already subscribed; a restart after a crash passes none, and
      // the subscription then happens on the new task.
      event::QueuePtr q = queue ? queue : self->subscribe(row);
      if (q) self->consumeTopic(row, q);
    });
  }

  // consumeTopic: one topic's events, one at a time, until the stop signal
  // or the bus closes the queue. A crashing handler is replaced by a fresh
  // listener at once, which subscribes anew.
  void consumeTopic(const topicRow& row, const event::QueuePtr& queue) {
    // The handler delivers on this same task, so a slow road holds up later events of its own
    // topic but not those of the other topics.
    while (true) {
      auto v = queue->Receive(stopCtx_);
      // An empty result means the stop signal or a closed queue. The second test covers a stop
      // that arrives together with an event: that event is dropped rather than starting a delivery
      // during shutdown.
      if (!v || stopCtx_.Done()) break;
      auto crash = base::CatchPanic([&] { (this->*row.handler)(*v); });
      if (crash) {
        // The old queue is given up before the replacement subscribes, so the topic does not keep
        // a queue that nobody reads. The event that caused the crash is not tried again.
        events_->Unsubscribe(row.topic, queue);
        notifyLog().Error("notify listener panic recovered, restarting", {{"topic", row.topic}, {"panic", *crash}});
        // No replacement once the stop signal is given, or Close would be waiting for a listener
        // that had only just begun.
        if (!stopCtx_.Done()) startListener(row);
        return;
      }
    }
    events_->Unsubscribe(row.topic, queue);
  }

  // Whether the gated topic's flag is on; a failed read counts as off.
  bool gate(bool config::NotifyEvents::*flag) {
    auto ev = roads_.Settings->GetNotifyEvents(base::Context::Background());
    // The order matters: the result may be dereferenced only after ok() has held.
    return ev.ok() && (*ev).*flag;
  }

  // Always yields a usable name. Without a repository, on a failed lookup or for an id with no
  // record, source 12 is called "Source #12".
  std::string sourceName(int64_t id) {
    if (sourceRepo_) {
      auto s = sourceRepo_->GetByID(base::Context::Background(), id);
      // Two separate checks: the lookup can succeed and still find no record.
      if (s.ok() && s->has_value()) return (*s)->Name;
    }
    return base::Format("Source #%d", id);
  }

  // The snapshot record of the run; zeros when there is none.
  notify::BackupNotifyResult runFigures(int64_t sourceID, int64_t snapshotTime) {
    notify::BackupNotifyResult r;
    if (!snapshotRepo_ || snapshotTime == 0) return r;
    // Searches one page of at most 20 records of the source; a run that is not on it keeps the
    // zeros.
    auto page = snapshotRepo_->List(base::Context::Background(), sourceID, {.Limit = 20, .Offset = 0});
    if (!page.ok()) return r;
    for (const auto& s : page->Items) {
      // The snapshot's timestamp is the only link between event and record, so it must match
      // exactly.
      if (s.Timestamp != snapshotTime) continue;
      r.FileCount = s.FileCount;
      r.TotalBytes = s.TotalSize;
      r.DurationMs = s.DurationMs;
      r.NewFiles = s.NewFiles;
      break;
    }
    return r;
  }

  // The handlers drop the returned status because deliver has already logged whatever failed.
  void handleBackupCompleted(const event::Payload& p) {
    // The pointer form of any_cast gives null for a payload of another type instead of throwing,
    // so a foreign payload is ignored and does not count as a crash.
    const auto* e = std::any_cast<event::BackupCompletedEvent>(&p);
    if (e == nullptr || !gate(&config::NotifyEvents::BackupComplete)) return;
    (void)SendBackupComplete(base::Context::Background(), sourceName(e->SourceID),
                             runFigures(e->SourceID, e->SnapshotTime));
  }
  void handleBackupFailed(const event::Payload& p) {
    const auto* e = std::any_cast<event::BackupFailedEvent>(&p);
    // The type is checked first, which spares the settings read for a payload that would be
    // ignored anyway.
    if (e == nullptr || !gate(&config::NotifyEvents::BackupFailed)) return;
    (void)SendBackupFailed(base::Context::Background(), sourceName(e->SourceID), base::Error(e->Error));
  }
  void handleCloudSyncFailed(const event::Payload& p) {
    // The event holds the error as text; it is wrapped into an Error only to fit the Send method,
    // which takes the message out again.
    const auto* e = std::any_cast<event::CloudSyncFailedEvent>(&p);
    if (e == nullptr || !gate(&config::NotifyEvents::CloudSyncFailed)) return;
    (void)SendCloudSyncFailed(base::Context::Background(), sourceName(e->SourceID), e->RepoPath, base::Error(e->Error));
  }
  void handleVerifyAlert(const event::Payload& p) {
    const auto* e = std::any_cast<event::VerifyAlertEvent>(&p);
    if (e == nullptr || !gate(&config::NotifyEvents::VerifyAlert)) return;
    (void)SendVerifyAlert(base::Context::Background(),
                          {e->RepoPath, e->MissingCount, e->CorruptCount, e->MissingBlobs, e->CorruptBlobs});
  }
  void handleAgentOffline(const event::Payload& p) {
    const auto* e = std::any_cast<event::HomeAgentOfflineEvent>(&p);
    if (e == nullptr || !gate(&config::NotifyEvents::AgentOffline)) return;
    (void)SendAgentOffline(base::Context::Background(), e->DeviceName, e->LastSeenAt);
  }
  void handleStoragePoolAlert(const event::Payload& p) {
    const auto* e = std::any_cast<event::StoragePoolAlertEvent>(&p);
    if (e == nullptr || !gate(&config::NotifyEvents::StoragePoolAlert)) return;
    (void)SendStoragePoolAlert(base::Context::Background(), e->Path, e->UsedPercent, e->FreeBytes, e->TotalBytes,
                               e->Severity);
  }
  void handleAnomalyDetected(const event::Payload& p) {
    const auto* e = std::any_cast<event::AnomalyDetectedEvent>(&p);
    // No settings flag for this topic: every anomaly event of the right type is sent. The drill
    // handler below does the same.
    if (e == nullptr) return;
    (void)SendAnomalyAlert(base::Context::Background(), e->SourceName, e->Rules, e->ModifiedRatio, e->ExtShiftRatio);
  }
  void handleDrillCompleted(const event::Payload& p) {
    const auto* e = std::any_cast<event::DrillCompletedEvent>(&p);
    if (e == nullptr) return;
    (void)SendDrillAlert(base::Context::Background(), e->SourceName, e->Status, e->SampledCount, e->FailedCount);
  }

  // dispatchDesktop: the folded text under the event's title; failures are
  // logged at debug level only. The desktop_notify switch turns it off.
  void dispatchDesktop(const notifyMessage& msg) {
    if (!roads_.Settings->GetDesktopNotify(base::Context::Background())) return;
    // All eight kinds fill the body, so the notice shows the body under a heading chosen by event,
    // and the subject line does not appear in it.
    auto st = platform::ShowDesktopNotice({"Tarnel Backup", desktopTitle(msg.Event), desktopText(msg.Title, msg.Body)},
                                          desktop_);
    if (!st.ok()) notifyLog().Debug("desktop notification failed", {{"event", msg.Event}, {"error", st.error()}});
  }

  // Every road in order, whatever the earlier ones gave. A road that is not
  // configured only adds its "not configured" error to the result; a road
  // that failed is also logged.
  base::Status deliver(const base::Context& ctx, const notification& n) {
    std::vector<base::Error> errs;
    if (auto st = sendEmail(ctx, roads_, n.subject, n.html); !st.ok()) {
      // The prefix is more than wording: the filter below recognises an unconfigured road by the
      // complete text, prefix included.
      errs.push_back(base::Error::Wrap("email", st.error()));
    }
    if (auto st = sendWebhook(ctx, roads_, n.payload); !st.ok()) {
      errs.push_back(base::Error::Wrap("webhook", st.error()));
    }
    // Returns nothing, so a failed desktop notice never shows in the result.
    dispatchDesktop(n.msg);
    // Added without a prefix of its own, unlike the two roads above.
    if (auto st = dispatchChannels(ctx, roads_, n.msg); !st.ok()) errs.push_back(st.error());
    if (errs.empty()) return base::OkStatus();
    for (const auto& e : errs) {
      const std::string& m = e.message();
      // Compared as whole texts, so these must stay in step with the prefixes above and with the
      // senders' wording; if either changes, every notification on an unconfigured road writes a
      // warning.
      if (m == "email: email not configured" || m == "webhook: webhook not configured") continue;
      notifyLog().Warn("notify delivery failed", {{"event", n.msg.Event}, {"error", e}});
    }
    // Moves the list away, so it has to come after the logging loop. With neither road set up the
    // text is "notify: [email: email not configured webhook: webhook not configured]".
    return joinErrors("notify: ", std::move(errs));
  }

  // Filled by the constructor and not reassigned afterwards; all listeners read it at the same
  // time.
  NotifyRoads roads_;
  // This and the snapshot repository may be null; sourceName and runFigures then fall back to
  // "Source #id" and zeros.
  std::shared_ptr<source::SourceRepo> sourceRepo_;
  std::shared_ptr<snapshot::SnapshotRepo> snapshotRepo_;
  platform::DesktopBus desktop_;
  // Null until Start; only the listeners and subscribe use it, so the Send methods work without a
  // bus.
  std::shared_ptr<notify::EventSubscriber> events_;
  // The background context is only a starting value, which the constructor replaces with the one
  // that stop_ cancels.
  base::Context stopCtx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::once_flag closed_;
  // Counts replacement listeners too, since they start through the same startListener.
  base::WaitGroup listeners_;
};

}  // namespace

std::shared_ptr<notify::Service> NewNotifyService(NotifyServiceDeps deps) {
  // make_shared sets up the ownership that shared_from_this needs in startListener; an object
  // created in another way, without a shared_ptr, would fail there.
  return std::make_shared<notifyService>(std::move(deps));
}

}  // namespace tarnel::services
