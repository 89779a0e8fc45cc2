// Snapshot note synchronisation over a cloud repository's notes folder.
#include "pkg/infra/services/sync/note_sync_service.h"

#include <charconv>
#include <chrono>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"

namespace tarnel::services {
namespace {

// The limit covers one push or one pull. SyncNotes runs both, so each half gets its own 30 s, not
// a share of one.
constexpr auto kNoteSyncTimeout = std::chrono::seconds(30);
constexpr std::string_view kJSONExt = ".json";

base::Logger NoteLog() { return base::Log().With({{"component", "note-sync"}}); }

// The notes folder below the metadata prefix: one object per snapshot time.
std::string notesKeyPrefix() { return ombrel::simple::MetaKeyPrefix() + "notes/"; }

// The pull reads the time back out of this name through timeOfKey, so the two must keep the same
// form: time 100 becomes "notes/100.json" below the metadata prefix.
std::string noteKey(int64_t snapshot_time) { return notesKeyPrefix() + std::to_string(snapshot_time) + ".json"; }

// The snapshot time a note object's name gives: the text between its last
// "/" and ".json" as a base-10 signed 64-bit number.
base::Result<int64_t> timeOfKey(const std::string& key) {
  // The caller must have checked that the key ends in ".json". The suffix is cut off by length
  // alone, and for a key of fewer than five characters the unsigned subtraction would wrap.
  std::string name = key.substr(0, key.size() - kJSONExt.size());
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  int64_t v = 0;
  const char* first = name.data();
  const char* last = name.data() + name.size();
  // std::from_chars takes a leading minus but no plus, so a plus is stepped over by hand.
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, v, 10);
  // The ptr check turns away trailing text: "12x" parses as 12 but stops at the "x". A number too
  // large for 64 bits sets ec and gets the same error text.
  if (name.empty() || ec != std::errc() || ptr != last) {
    return base::Errorf("strconv.ParseInt: parsing %s: invalid syntax", base::Quote(name));
  }
  return v;
}

// Ends its context after the timeout on the given clock, or when dropped.
class clockDeadline {
 public:
  // The timer task sleeps under the derived context, not the parent, so that cancelling the
  // derived one also ends the sleep. The deadline error is passed to cancel only when Sleep
  // reports true.
  clockDeadline(const base::Context& parent, std::shared_ptr<base::Clock> clock, base::Duration timeout) {
    auto derived = base::WithCancel(parent);
    ctx_ = derived.first;
    cancel_ = derived.second;
    timer_.Go(ctx_, [clock, timeout, cancel = derived.second](const base::Context& c) {
      if (clock->Sleep(c, timeout)) cancel(base::Error::OfKind(base::ErrDeadlineExceeded, "context deadline exceeded"));
    });
  }
  ~clockDeadline() {
    // Cancel has to come before Wait; the other way round, a push that finished early would sit
    // here until the timeout ran out.
    cancel_();
    timer_.Wait();
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::WaitGroup timer_;
};

}  // namespace

base::Json ToJson(const NoteSyncResult& r) {
  base::Json j = base::Json::object();
  j["pushed"] = r.Pushed;
  j["pulled"] = r.Pulled;
  return j;
}

NoteSyncService::NoteSyncService(NoteSyncDeps deps) : d_(std::move(deps)) {
  // With the default filled in here, clockDeadline can use the clock without a null check.
  if (!d_.clock) d_.clock = base::SystemClock();
}

// An empty answer stands for no source store, a failed lookup and an unknown source alike, so none
// of them fails a sync. The push then writes no cloud id, and the pull can match only notes that
// carry none.
std::string NoteSyncService::cloudIDOf(const base::Context& ctx, int64_t source_id) const {
  if (!d_.sourceRepo) return "";
  auto s = d_.sourceRepo->GetByID(ctx, source_id);
  if (!s.ok() || !*s) return "";
  return source::CloudIDOf(**s);
}

base::Result<NoteSyncResult> NoteSyncService::SyncNotes(const base::Context& ctx, int64_t source_id,
                                                        const std::string& repo_path) {
  NoteSyncResult r;
  // The push goes first, so this server's own notes are already in the folder when the pull lists
  // it and are counted again there: one local note gives Pushed 1 and Pulled 1.
  auto pushed = PushNotesToCloud(ctx, source_id, repo_path);
  if (!pushed.ok()) return base::Error::Wrap("push notes", pushed.error());
  r.Pushed = *pushed;
  auto pulled = PullNotesFromCloud(ctx, source_id, repo_path);
  if (!pulled.ok()) return base::Error::Wrap("pull notes", pulled.error());
  r.Pulled = *pulled;
  return r;
}

base::Result<int> NoteSyncService::PushNotesToCloud(const base::Context& parent, int64_t source_id,
                                                    const std::string& repo_path) {
  clockDeadline deadline(parent, d_.clock, kNoteSyncTimeout);
  const base::Context& ctx = deadline.ctx();
  auto backend = cloud::CreateBackendFromCloudPath(ctx, d_.cloudBackendRepo, d_.backendFactory.get(), repo_path, "");
  if (!backend.ok()) return base::Error::Wrap("create backend for note sync", backend.error());
  // Declared after the backend and the deadline, so it is destroyed before them: Close runs while
  // the backend still exists and before the deadline cancels its context.
  struct Closer {
    cloud::Backend* b;
    ~Closer() { (void)b->Close(); }
  } closer{backend->get()};
  if (!d_.noteRepo) return base::Error::Wrap("list local notes", base::Error("note store not available"));
  auto notes = d_.noteRepo->List(ctx, source_id);
  if (!notes.ok()) return base::Error::Wrap("list local notes", notes.error());
  const std::string cloudID = cloudIDOf(ctx, source_id);
  int pushed = 0;
  for (const auto& n : *notes) {
    // The author is filled in on a copy, so the push itself leaves the stored note as it was; only
    // the cloud object names this device.
    snapshot::SnapshotNote copy = n;
    if (copy.AuthorDeviceID.empty()) {
      copy.AuthorDeviceID = d_.deviceID;
      copy.AuthorName = d_.deviceName;
    } else if (copy.AuthorDeviceID != d_.deviceID) {
      continue;  // another server's note comes back from there
    }
    base::Json j = snapshot::ToJson(copy);
    // The key is left out, not written empty, when no cloud id is known; the pull then falls back
    // to comparing source ids.
    if (!cloudID.empty()) j["cloud_id"] = cloudID;
    const std::string key = noteKey(n.SnapshotTime);
    auto st = (*backend)->Put(ctx, key, base::AsBytes(base::JsonEncode(j)));
    if (!st.ok()) {
      NoteLog().Warn("failed to push note to cloud", {{"path", key}, {"error", st.error()}});
      continue;
    }
    ++pushed;
  }
  // The total counts every local note, those of other devices included: four notes with one of
  // them foreign log pushed 3, total 4.
  NoteLog().Info("pushed notes to cloud",
                 {{"source_id", source_id}, {"pushed", pushed}, {"total", static_cast<int64_t>(notes->size())}});
  return pushed;
}

// An object passes its checks in order of cost: suffix, time in the name, download, parsing,
// owner. Only what passes them all is stored.
base::Result<int> NoteSyncService::PullNotesFromCloud(const base::Context& parent, int64_t source_id,
                                                      const std::string& repo_path) {
  clockDeadline deadline(parent, d_.clock, kNoteSyncTimeout);
  const base::Context& ctx = deadline.ctx();
  auto backend = cloud::CreateBackendFromCloudPath(ctx, d_.cloudBackendRepo, d_.backendFactory.get(), repo_path, "");
  if (!backend.ok()) return base::Error::Wrap("create backend for note pull", backend.error());
  struct Closer {
    cloud::Backend* b;
    ~Closer() { (void)b->Close(); }
  } closer{backend->get()};
  auto objects = (*backend)->List(ctx, notesKeyPrefix());
  if (!objects.ok()) return base::Error::Wrap("list cloud notes", objects.error());
  const std::string cloudID = cloudIDOf(ctx, source_id);
  int pulled = 0;
  for (const auto& o : *objects) {
    // The size is compared first because the offset in the second test would wrap for a shorter
    // key. Other file types are passed over without a log line.
    if (o.Key.size() < kJSONExt.size() || o.Key.compare(o.Key.size() - kJSONExt.size(), kJSONExt.size(), kJSONExt) != 0)
      continue;
    // The time from the name only decides whether the object is taken and appears in the upsert
    // warning; the stored SnapshotTime is the one inside the JSON.
    auto t = timeOfKey(o.Key);
    if (!t.ok()) {
      base::Log().Warn("skipping note with invalid timestamp", {{"key", o.Key}, {"error", t.error()}});
      continue;
    }
    auto data = (*backend)->Get(ctx, o.Key);
    if (!data.ok()) {
      base::Log().Warn("failed to get note from cloud", {{"key", o.Key}, {"error", data.error()}});
      continue;
    }
    snapshot::SnapshotNote n;
    std::string noteCloudID;
    auto parsed = base::JsonParse(base::AsString(*data));
    base::Status st = parsed.ok() ? snapshot::FromJson(*parsed, &n) : base::Status(parsed.error());
    // Reached with an ok status only if the parse succeeded, which is what makes reading *parsed
    // valid here.
    if (st.ok()) st = base::JsonGet(*parsed, "cloud_id", &noteCloudID);
    if (!st.ok()) {
      base::Log().Warn("failed to unmarshal cloud note", {{"key", o.Key}, {"error", st.error()}});
      continue;
    }
    // A cloud id outranks the source id, because source numbers mean nothing across servers:
    // source 42 with our cloud id is ours, while our own number with the cloud id "dev-z/5" is
    // not.
    const bool ours = noteCloudID.empty() ? n.SourceID == source_id : noteCloudID == cloudID;
    if (!ours) continue;
    // Both fields still hold the pushing server's values and must be replaced before the upsert,
    // or the note would be filed under that server's numbering.
    n.SourceID = source_id;
    n.RepoPath = repo_path;
    // Without a note store each matching note ends here with a warning, so the pull still succeeds
    // and counts 0.
    if (auto up = d_.noteRepo ? d_.noteRepo->Upsert(ctx, n) : base::Status(base::Error("note store not available"));
        !up.ok()) {
      base::Log().Warn("failed to upsert cloud note", {{"snapshot_time", *t}, {"error", up.error()}});
      continue;
    }
    ++pulled;
  }
  NoteLog().Info(
      "pulled notes from cloud",
      {{"source_id", source_id}, {"pulled", pulled}, {"total_objects", static_cast<int64_t>(objects->size())}});
  return pulled;
}

}  // namespace tarnel::services
