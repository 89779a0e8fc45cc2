// The Notion sync service.
#include "pkg/infra/datasync/notion_service.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/infra/datasync/notion.h"
#include "pkg/platform/host.h"

namespace tarnel::datasync {

namespace {

// Keeps Notion accounts and runs their syncs. Settings and the last run's state sit in the config
// repository under per-source keys, the token encrypted; the account itself is a source row. A
// sync enters runSyncLocked, which claims the source, reads the stored state, hands the work to a
// NotionSyncer and writes the new state back, while progress reports land in a map that
// GetSyncState reads from other tasks. Title look-ups go straight to the API from a small worker
// pool. Init moves settings from the legacy single-account keys and needs the service to be owned
// by a shared_ptr.
base::Logger notionSvcLog() { return base::Log().With({{"component", "notion"}}); }

// Builds the per-source config key: id 7 and name "token" give "notion:7:token". DeleteAccount
// lists the names by hand, so a new name has to be added there too or its value outlives the
// account.
std::string notionKey(int64_t id, const char* name) { return base::Format("notion:%d:%s", id, name); }

// Marks a title-request failure that is not worth another attempt.
inline const base::ErrorKind ErrNotionNonRetryable{"notion non-retryable"};

// syncMu_ guards syncing_ and progressMu_ guards progress_. No method holds both at once: the
// release step in runSyncLocked drops the first before it takes the second, and GetSyncState lets
// IsSyncing finish before it locks the progress. Keep it so, since two methods nesting them in
// opposite order could deadlock.
class notionService final : public notion::NotionService, public std::enable_shared_from_this<notionService> {
 public:
  // The defaults are filled in order: apiURL comes before httpClient because the client built here
  // is given that address.
  explicit notionService(NotionServiceDeps d) : d_(std::move(d)) {
    if (!d_.clock) d_.clock = base::SystemClock();
    if (d_.apiURL.empty()) d_.apiURL = notionHosts().APIURL;
    if (!d_.httpClient) d_.httpClient = newNotionHTTPClient(std::chrono::seconds(30), false, d_.resolve, d_.apiURL);
  }

  // shared_from_this needs a shared_ptr that already owns the object, so this cannot move into the
  // constructor and the service has to come from NewNotionService.
  void Init() override {
    // The task keeps the service alive until its one pass is done.
    base::Go(base::Context::Background(),
             [self = shared_from_this()](const base::Context& ctx) { self->migrateLegacyConfig(ctx); });
  }

  std::string DataDir() const override { return d_.dataDir; }

  // A failed read of the token is an error, but unreadable settings are not: auto_sync stays at
  // its default and the interval falls back to 60. A source without a token gives an empty
  // AccessToken, which callers test for themselves.
  base::Result<notion::NotionConfig> GetConfig(const base::Context& ctx, int64_t id) override {
    notion::NotionConfig c;
    c.SourceID = id;
    auto tok = d_.configRepo->GetEncrypted(ctx, notionKey(id, "token"));
    if (!tok.ok()) return base::Error::Wrap("get notion token", tok.error());
    if (*tok) c.AccessToken = normalizeNotionToken(base::AsString((*tok)->view()));
    if (auto v = d_.configRepo->Get(ctx, notionKey(id, "auto_sync")); v.ok()) c.AutoSync = *v == "1";
    if (auto v = d_.configRepo->Get(ctx, notionKey(id, "interval")); v.ok() && !v->empty()) {
      char* end = nullptr;
      // The whole text has to be a number: "30" gives 30, while "30m" stops strtol at the m and
      // gives 0, which the check below turns into 60. Negative values end up as 60 as well.
      const long n = std::strtol(v->c_str(), &end, 10);
      c.IntervalMin = (end != nullptr && *end == '\0') ? static_cast<int>(n) : 0;
    }
    if (c.IntervalMin <= 0) c.IntervalMin = 60;
    return c;
  }

  // Normalizes the token in the caller's object, so c holds the stored form afterwards. An empty
  // token deletes the stored one. The values are separate writes, and the first that fails returns
  // at once with the earlier ones already in place.
  base::Status SaveConfig(const base::Context& ctx, notion::NotionConfig* c) override {
    c->AccessToken = normalizeNotionToken(c->AccessToken);
    if (!c->AccessToken.empty()) {
      if (auto st = d_.configRepo->SetEncrypted(ctx, notionKey(c->SourceID, "token"), base::AsBytes(c->AccessToken));
          !st.ok()) {
        return base::Error::Wrap("save notion token", st.error());
      }
    } else {
      (void)d_.configRepo->Delete(ctx, notionKey(c->SourceID, "token"));
    }
    if (auto st = d_.configRepo->Set(ctx, notionKey(c->SourceID, "auto_sync"), c->AutoSync ? "1" : "0"); !st.ok()) {
      return base::Error::Wrap("save notion auto_sync", st.error());
    }
    // The interval is stored as given; GetConfig replaces zero and negative values when it reads
    // them.
    if (auto st = d_.configRepo->Set(ctx, notionKey(c->SourceID, "interval"), std::to_string(c->IntervalMin));
        !st.ok()) {
      return base::Error::Wrap("save notion interval", st.error());
    }
    return base::OkStatus();
  }

  // Config and state are read for each source, and a failure in either does not drop the account:
  // it is listed with default settings, or with the status "never".
  base::Result<std::vector<notion::NotionAccount>> ListAccounts(const base::Context& ctx) override {
    auto sources = d_.sourceRepo->List(ctx);
    if (!sources.ok()) return base::Error::Wrap("list sources", sources.error());
    std::vector<notion::NotionAccount> out;
    for (const auto& s : *sources) {
      if (s.SourceType != "notion") continue;
      notion::NotionAccount a;
      a.SourceID = s.ID;
      a.Name = s.Name;
      if (auto c = GetConfig(ctx, s.ID); c.ok()) {
        a.HasToken = !c->AccessToken.empty();
        a.AutoSync = c->AutoSync;
        a.Interval = c->IntervalMin;
      }
      auto st = GetSyncState(ctx, s.ID);
      if (st.ok() && *st) {
        const auto& x = **st;
        a.LastSync = x.LastSyncAt;
        a.SyncCount = x.LastSyncCount;
        a.SyncError = x.LastSyncError;
        a.TotalSync = x.TotalSynced;
        a.ItemCount = x.ItemCount;
        a.FailedPageIDs = x.FailedPageIDs;
        a.Status = x.Status;
      } else {
        a.Status = "never";
      }
      // GetSyncState already reports a running sync, but if it failed, the status was set to
      // "never" above; asking again here corrects that.
      if (IsSyncing(s.ID)) a.Status = "syncing";
      out.push_back(std::move(a));
    }
    return out;
  }

  base::Result<int64_t> AutoSetup(const base::Context& ctx, const std::string& name,
                                  const std::vector<std::string>& repos) override {
    const std::string path = "notion://" + (name.empty() ? std::string("sync") : name);
    if (auto found = d_.sourceRepo->GetByPath(ctx, path); found.ok() && *found) return (*found)->ID;
    source::CreateSourceRequest req;
    req.Path = path;
    req.Name = name.empty() ? "Notion Sync" : name;
    req.Group = "DataSync";
    req.Subgroup = "Notion";
    req.Enabled = true;
    req.Schedule = "daily";
    req.Retention = "smart";
    req.WatchMode = "disabled";
    req.SourceType = "notion";
    req.RepoPaths = repos;
    auto created = d_.sourceService->Create(ctx, req);
    if (!created.ok()) return base::Error::Wrap("create notion source", created.error());
    notionSvcLog().Info("notion auto-setup created source",
                        {{"source_id", created->ID}, {"name", req.Name}, {"path", path}});
    return created->ID;
  }

  // The request sets nothing but the repository paths. The method has no result, so a failed
  // update shows up in the log alone.
  void SetRepoPaths(const base::Context& ctx, int64_t id, const std::vector<std::string>& repos) override {
    source::UpdateSourceRequest req;
    req.RepoPaths = repos;
    if (auto st = d_.sourceService->Update(ctx, id, req); !st.ok()) {
      notionSvcLog().Warn("failed to set repo paths for notion source", {{"source_id", id}, {"error", st.error()}});
    }
  }

  // The type check comes first so that a source of another kind cannot be deleted through here.
  // The source row goes before its keys: if that delete fails, the token and settings are still
  // there and the call can be repeated.
  base::Status DeleteAccount(const base::Context& ctx, int64_t id) override {
    if (auto s = d_.sourceRepo->GetByID(ctx, id); s.ok() && *s) {
      if ((*s)->SourceType != "notion") return base::Errorf("source %d is not a notion source", id);
      if (auto st = d_.sourceRepo->Delete(ctx, id); !st.ok()) return base::Error::Wrap("delete source", st.error());
    }
    for (const char* k : {"token", "auto_sync", "interval", "sync_state"})
      (void)d_.configRepo->Delete(ctx, notionKey(id, k));
    // With an empty dataDir the path would start at the file system root, as in /virtual/7, so the
    // clean-up is skipped.
    if (!d_.dataDir.empty()) {
      const std::string dir = d_.dataDir + "/virtual/" + std::to_string(id);
      std::error_code ec;
      if (std::filesystem::exists(dir, ec)) {
        std::filesystem::remove_all(dir, ec);
        notionSvcLog().Info("cleaned up virtual source directory", {{"source_id", id}, {"dir", dir}});
      }
    }
    notionSvcLog().Info("notion account deleted", {{"source_id", id}});
    return base::OkStatus();
  }

  // Tests the token's prefix before a request goes out, then walks the whole search listing. The
  // result is the number of items the token can see, and the call takes longer on a large
  // workspace.
  base::Result<int> TestConnection(const base::Context& ctx, const std::string& token0) override {
    const std::string token = normalizeNotionToken(token0);
    if (token.empty()) return base::Error("notion access token is empty");
    if (token.rfind("secret_", 0) != 0 && token.rfind("ntn_", 0) != 0) {
      return base::Error(
          "notion access token format is invalid; expected a token starting with \"secret_\" or \"ntn_\"");
    }
    // Source ID 0 goes with an empty cache folder: the syncer then has no item cache path, so a
    // test leaves no cache file behind.
    NotionSyncer s(syncerDeps(token, 0, ""));
    auto items = s.listAllItems(ctx);
    if (!items.ok()) return base::Error::Wrap("notion test connection failed", items.error());
    return static_cast<int>(items->size());
  }

  // Both sync entries go through runSyncLocked and so exclude each other for one source. The last
  // argument picks the target: a folder here, the staging service in Sync.
  base::Result<int> SyncToDir(const base::Context& ctx, int64_t id, const std::string& dir) override {
    return runSyncLocked(ctx, id, dir, true);
  }

  base::Result<int> Sync(const base::Context& ctx, int64_t id) override { return runSyncLocked(ctx, id, "", false); }

  base::Result<int> ReRender(const base::Context& ctx, int64_t id, const std::string& src,
                             const std::string& out) override {
    auto c = GetConfig(ctx, id);
    if (!c.ok()) return base::Error::Wrap("get notion config", c.error());
    if (c->AccessToken.empty()) return base::Errorf("notion access token not configured for source %d", id);
    NotionSyncer s(syncerDeps(c->AccessToken, id, d_.dataDir));
    return s.ReRender(ctx, src, out);
  }

  // No stored state and no running sync give an empty optional. Stored text that does not parse is
  // an error, which runSyncLocked treats as having no earlier state.
  base::Result<std::optional<notion::NotionSyncState>> GetSyncState(const base::Context& ctx, int64_t id) override {
    auto v = d_.configRepo->Get(ctx, notionKey(id, "sync_state"));
    if (!v.ok()) return v.error();
    std::optional<notion::NotionSyncState> st;
    if (!v->empty()) {
      auto j = base::JsonParse(*v);
      if (!j.ok()) return j.error();
      auto s = notion::SyncStateFromJson(*j);
      if (!s.ok()) return s.error();
      st = *s;
    }
    // While a sync runs, the stored state is still that of an earlier run, so the status is
    // replaced in the copy handed out. A source on its first sync gets a blank state to carry the
    // status and progress.
    if (IsSyncing(id)) {
      if (!st) st = notion::NotionSyncState{};
      st->Status = "syncing";
      std::shared_lock l(progressMu_);
      if (auto p = progress_.find(id); p != progress_.end()) st->SyncProgress = p->second;
    }
    return st;
  }

  bool IsSyncing(int64_t id) override {
    std::lock_guard l(syncMu_);
    auto it = syncing_.find(id);
    return it != syncing_.end() && it->second;
  }

  // Overwrites the state with a freshly constructed one, which also forgets the page IDs waiting
  // for another try. A sync running at this moment writes its own state at its end and so replaces
  // this one.
  void ResetSyncState(const base::Context& ctx, int64_t id) override {
    notion::NotionSyncState s;
    if (auto st = d_.configRepo->Set(ctx, notionKey(id, "sync_state"), base::JsonEncode(notion::ToJson(s))); !st.ok()) {
      notionSvcLog().Warn("notion reset sync state failed", {{"source_id", id}, {"error", st.error()}});
    }
  }

  // Reads the item list that a sync left in the data folder. runSyncLocked passes dataDir as the
  // syncer's cache folder, so the file name here has to match NotionSyncer::itemCachePath. A
  // missing and an unreadable list both give nullopt.
  std::optional<std::pair<std::map<std::string, std::string>, std::map<std::string, notion::PathInfo>>>
  BuildTitlePathMaps(int64_t id) override {
    std::error_code ec;
    const std::string path = d_.dataDir + "/" + base::Format("notion-items-%d.json", id);
    std::string text;
    {
      FILE* f = std::fopen(path.c_str(), "rb");
      if (f == nullptr) return std::nullopt;
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    auto j = base::JsonParse(text);
    if (!j.ok()) return std::nullopt;
    auto items = notion::ItemsFromJson(*j);
    if (!items.ok()) return std::nullopt;
    std::map<std::string, std::string> titles;
    for (const auto& it : *items) titles[it.ID] = it.Title;
    return std::make_pair(std::move(titles), BuildPathMap(*items));
  }

  // nullopt means there was nothing to ask or no usable token. Otherwise the map holds the IDs
  // that were resolved; one that failed both ways is logged and left out. Cancelling stops the
  // workers between IDs and returns what they have.
  std::optional<std::map<std::string, std::string>> FetchParentTitles(const base::Context& ctx, int64_t id,
                                                                      const std::vector<std::string>& ids) override {
    if (ids.empty()) return std::nullopt;
    auto c = GetConfig(ctx, id);
    if (!c.ok() || c->AccessToken.empty()) {
      notionSvcLog().Warn("notion FetchParentTitles: no config",
                          {{"source_id", id}, {"error", c.ok() ? std::string("no token") : c.error().message()}});
      return std::nullopt;
    }
    // The channel has room for all IDs and is closed before a worker starts, so an empty receive
    // means the work is done rather than still to come.
    auto queue = std::make_shared<base::Channel<std::string>>(ids.size());
    for (const auto& x : ids) (void)queue->Send(x);
    queue->Close();
    std::mutex mu;
    std::map<std::string, std::string> out;
    base::WaitGroup wg;
    for (int w = 0; w < 5; ++w) {
      // The lambda borrows mu, out and the queue from this frame, which holds because Wait below
      // runs before the return.
      wg.Go(ctx, [&, token = c->AccessToken](const base::Context& wctx) {
        while (!wctx.Done()) {
          auto next = queue->TryReceive();
          if (!next) return;
          std::string pid = *next;
          // The ID does not say what kind of item it names, so the page endpoint is asked first
          // and the database endpoint second. A 404 for the page moves on at once, whereas a 500
          // costs three attempts before the second endpoint is tried.
          auto page = fetchTitleWithRetry(wctx, [&] { return fetchTitle(wctx, token, "pages", pid); });
          if (page.ok()) {
            std::lock_guard l(mu);
            out[pid] = *page;
            continue;
          }
          auto db = fetchTitleWithRetry(wctx, [&] { return fetchTitle(wctx, token, "databases", pid); });
          if (db.ok()) {
            std::lock_guard l(mu);
            out[pid] = *db;
            continue;
          }
          notionSvcLog().Warn("notion FetchParentTitles: failed to fetch title",
                              {{"id", pid}, {"page_err", page.error()}, {"db_err", db.error()}});
        }
      });
    }
    wg.Wait();
    return out;
  }

 private:
  // Each syncer gets clients of its own: 30 seconds for API calls, 30 minutes for file downloads.
  // onProgress stays unset here; runSyncLocked adds it for the runs that report.
  NotionSyncerDeps syncerDeps(const std::string& token, int64_t id, const std::string& cacheDir) {
    NotionSyncerDeps sd;
    sd.accessToken = token;
    sd.stagingSvc = d_.stagingSvc;
    sd.sourceID = id;
    sd.httpClient = newNotionHTTPClient(std::chrono::seconds(30), false, d_.resolve, d_.apiURL);
    sd.downloadClient = newNotionHTTPClient(std::chrono::minutes(30), true, d_.resolve, d_.apiURL);
    sd.apiURL = d_.apiURL;
    sd.cacheDir = cacheDir;
    sd.clock = d_.clock;
    return sd;
  }

  // Does nothing when the legacy token or source ID is empty, or when the source already has a
  // token of its own, so it cannot overwrite a token saved under the new key.
  void migrateLegacyConfig(const base::Context& ctx) {
    auto& cr = *d_.configRepo;
    auto tok = cr.GetEncrypted(ctx, "notion_access_token");
    if (!tok.ok() || !*tok || (*tok)->view().empty()) return;
    auto sidText = cr.Get(ctx, "notion_source_id");
    if (!sidText.ok() || sidText->empty()) return;
    // strtoll gives 0 for text that does not start with a number, so 0 stands for no usable
    // source.
    const int64_t sid = std::strtoll(sidText->c_str(), nullptr, 10);
    if (sid == 0) return;
    auto existing = cr.GetEncrypted(ctx, notionKey(sid, "token"));
    if (!existing.ok() || (*existing && !(*existing)->view().empty())) return;
    notionSvcLog().Info("migrating legacy notion config to per-source keys", {{"source_id", sid}});
    const std::string token(base::AsString((*tok)->view()));
    (void)cr.SetEncrypted(ctx, notionKey(sid, "token"), base::AsBytes(token));
    const std::pair<const char*, const char*> moves[] = {
        {"notion_auto_sync", "auto_sync"}, {"notion_sync_interval", "interval"}, {"notion_sync_state", "sync_state"}};
    for (const auto& [from, to] : moves) {
      if (auto v = cr.Get(ctx, from); v.ok() && !v->empty()) (void)cr.Set(ctx, notionKey(sid, to), *v);
    }
    // The legacy keys go only once the new token reads back equal.
    auto back = cr.GetEncrypted(ctx, notionKey(sid, "token"));
    if (!back.ok() || !*back || base::AsString((*back)->view()) != token) {
      notionSvcLog().Warn("notion legacy token not stored; legacy keys kept", {{"source_id", sid}});
      return;
    }
    for (const char* k :
         {"notion_access_token", "notion_source_id", "notion_auto_sync", "notion_sync_interval", "notion_sync_state"}) {
      (void)cr.Set(ctx, k, "");
    }
    notionSvcLog().Info("notion legacy config migration complete", {{"source_id", sid}});
  }

  // Claims the ID, loads the token and the earlier state, runs the syncer and saves the new state.
  // The claim is released by a destructor, so each return below frees the source, and a finished
  // run frees it after its state is saved.
  base::Result<int> runSyncLocked(const base::Context& ctx, int64_t id, const std::string& dir, bool toDir) {
    {
      std::lock_guard l(syncMu_);
      // Test and mark sit under one lock; with the lock dropped in between, two callers could both
      // see the source free.
      if (syncing_[id]) return base::Errorf("sync already in progress for source %d", id);
      syncing_[id] = true;
    }
    struct release {
      notionService* s;
      int64_t id;
      ~release() {
        {
          std::lock_guard l(s->syncMu_);
          s->syncing_.erase(id);
        }
        std::unique_lock l(s->progressMu_);
        s->progress_.erase(id);
      }
    } releasing{this, id};
    auto c = GetConfig(ctx, id);
    if (!c.ok()) return base::Error::Wrap("get notion config", c.error());
    if (c->AccessToken.empty()) return base::Error("notion access token not configured");
    NotionSyncerDeps sd = syncerDeps(c->AccessToken, id, d_.dataDir);
    // Each report puts a new object behind the shared pointer and leaves the old one unchanged, so
    // GetSyncState can hand its pointer out and drop the lock.
    sd.onProgress = [this, id](int processed, int total, const std::string& current) {
      auto p = std::make_shared<notion::NotionLiveProgress>(notion::NotionLiveProgress{processed, total, current});
      std::unique_lock l(progressMu_);
      progress_[id] = std::move(p);
    };
    std::optional<notion::NotionSyncState> prev;
    // The source is already marked as syncing, so a successful read gives a state even on the
    // first run. Whether there was an earlier sync shows in LastSyncAt, not in prev being set.
    if (auto st = GetSyncState(ctx, id); st.ok()) prev = *st;
    base::Time since;
    // The window reaches back five minutes before the stored time: a LastSyncAt of 10000 asks for
    // items edited after 9700. Without an earlier sync, since keeps its zero value and the syncer
    // lists everything.
    if (prev && prev->LastSyncAt > 0) since = base::Time::FromUnix(prev->LastSyncAt - 300);
    std::vector<std::string> retry;
    if (prev) retry = prev->FailedPageIDs;
    // The window starts where this run's listing starts.
    const base::Time listedAt = d_.clock->Now();
    NotionSyncer s(std::move(sd));
    NotionRunResult partial;
    auto r = toDir ? s.SyncToDir(ctx, since, dir, retry, &partial) : s.Sync(ctx, since, retry, &partial);
    // After an error the figures come from partial, which the syncer fills when a run is cancelled
    // midway.
    const NotionRunResult res = r.ok() ? *r : partial;
    notion::NotionSyncState st;
    st.Status = "idle";
    st.ItemCount = res.items;
    st.FailedPageIDs = res.failed;
    if (!r.ok()) {
      // A failed run leaves the window where it was; its pages, with the
      // ones it failed, are tried again.
      st.LastSyncAt = prev ? prev->LastSyncAt : 0;
      st.LastSyncError = r.error().message();
      if (prev) {
        for (const auto& f : prev->FailedPageIDs) {
          // Carries the earlier run's failed pages over without duplicates: B, C from this run and
          // A, B from the one before give B, C, A.
          if (std::find(st.FailedPageIDs.begin(), st.FailedPageIDs.end(), f) == st.FailedPageIDs.end()) {
            st.FailedPageIDs.push_back(f);
          }
        }
      }
    } else {
      st.LastSyncAt = listedAt.Unix();
      st.LastSyncCount = res.count;
      st.TotalSynced = res.count + (prev ? prev->TotalSynced : 0);
      // Failed pages do not fail the run: the window moves on, and the IDs in FailedPageIDs are
      // handed to the next run as its retry list.
      if (!res.failed.empty()) st.LastSyncError = base::Format("partial failure: %d page(s) failed", res.failed.size());
    }
    if (res.items >= 1 && res.items <= 9) {
      notionSvcLog().Warn("notion sync found very few items — integration may not have access to all pages",
                          {{"item_count", res.items}, {"source_id", id}});
    }
    if (auto w = d_.configRepo->Set(ctx, notionKey(id, "sync_state"), base::JsonEncode(notion::ToJson(st))); !w.ok()) {
      notionSvcLog().Error("save notion sync state", {{"error", w.error()}, {"source_id", id}});
    }
    if (!r.ok()) return r.error();
    return res.count;
  }

  // Makes up to three attempts, with pauses of 1 and 2 seconds between them. A non-retryable error
  // returns at once, and a cancelled pause returns the context's error instead of the request's.
  base::Result<std::string> fetchTitleWithRetry(const base::Context& ctx,
                                                const std::function<base::Result<std::string>()>& once) {
    for (int attempt = 1;; ++attempt) {
      auto r = once();
      if (r.ok() || base::Is(r.error(), ErrNotionNonRetryable) || attempt >= 3) return r;
      if (!d_.clock->Sleep(ctx, std::chrono::seconds(attempt))) return ctx.Err().error();
    }
  }

  // kind is the path segment, "pages" or "databases", and also decides where the title is looked
  // for. The ID is checked after its dashes are gone, because it becomes part of the request path.
  base::Result<std::string> fetchTitle(const base::Context& ctx, const std::string& token, const std::string& kind,
                                       std::string id) {
    std::erase(id, '-');
    if (!isNotionItemID(id)) return base::Error::OfKind(ErrNotionNonRetryable, "malformed notion id");
    httpclient::Request req;
    req.url = d_.apiURL + "/v1/" + kind + "/" + id;
    req.headers = {{"Authorization", "Bearer " + token}, {"Notion-Version", kNotionVersion}};
    auto resp = d_.httpClient->Do(ctx, req, kNotionAPIBodyLimit);
    if (!resp.ok()) return resp.error();
    if (resp->status != 200) {
      std::string msg = base::Format("notion %s API returned %d", kind, resp->status);
      // Client errors other than 429 would come back the same, so they are marked non-retryable;
      // 429 and server errors stay open to another attempt.
      if (resp->status >= 400 && resp->status < 500 && resp->status != 429) {
        return base::Error::OfKind(ErrNotionNonRetryable, msg);
      }
      return base::Error(msg);
    }
    auto j = base::JsonParse(resp->body);
    if (!j.ok()) return j.error();
    if (kind == "pages") {
      const base::Json* props = j->is_object() ? base::JsonFind(*j, "properties") : nullptr;
      if (props != nullptr && props->is_object()) {
        // A page's title property can have any name, so it is found by its type. One with an empty
        // array is passed over, and a page without a usable title ends in the non-retryable error
        // below.
        for (const auto& [k, v] : props->items()) {
          if (!v.is_object() || extractString(v, "type") != "title") continue;
          const base::Json* t = base::JsonFind(v, "title");
          if (t == nullptr || !t->is_array() || t->empty()) continue;
          return extractString((*t)[0], "plain_text");
        }
      }
      return base::Error::OfKind(ErrNotionNonRetryable, "no title property found");
    }
    const base::Json* t = j->is_object() ? base::JsonFind(*j, "title") : nullptr;
    if (t == nullptr || !t->is_array() || t->empty())
      return base::Error::OfKind(ErrNotionNonRetryable, "no title found");
    return extractString((*t)[0], "plain_text");
  }

  NotionServiceDeps d_;
  std::mutex syncMu_;
  // A running sync has a true entry, which is erased at its end, so the map does not grow with the
  // sources synced so far.
  std::map<int64_t, bool> syncing_;
  std::shared_mutex progressMu_;
  std::map<int64_t, std::shared_ptr<const notion::NotionLiveProgress>> progress_;
};

}  // namespace

// Drops white space anywhere in the token, not just at its ends, by matching UTF-8 byte sequences.
// A non-breaking space is C2 A0 and is skipped as two bytes; other bytes are copied one at a time,
// so an ordinary multi-byte character comes through unchanged.
std::string normalizeNotionToken(std::string_view token) {
  std::string out;
  for (size_t i = 0; i < token.size();) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    // U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    if (c == 0xC2 && i + 1 < token.size() &&
        (static_cast<unsigned char>(token[i + 1]) == 0x85 || static_cast<unsigned char>(token[i + 1]) == 0xA0)) {
      i += 2;
      continue;
    }
    if (i + 2 < token.size()) {
      const unsigned char b = static_cast<unsigned char>(token[i + 1]), d = static_cast<unsigned char>(token[i + 2]);
      // E2 80 80 to E2 80 8A are U+2000 to U+200A. The zero-width space U+200B is E2 80 8B, falls
      // just outside that range and is kept.
      const bool ws = (c == 0xE1 && b == 0x9A && d == 0x80) ||
                      (c == 0xE2 && b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) ||
                      (c == 0xE2 && b == 0x81 && d == 0x9F) || (c == 0xE3 && b == 0x80 && d == 0x80);
      if (ws) {
        i += 3;
        continue;
      }
    }
    out += token[i++];
  }
  return out;
}

std::shared_ptr<notion::NotionService> NewNotionService(NotionServiceDeps d) {
  return std::make_shared<notionService>(std::move(d));
}

}  // namespace tarnel::datasync
