// Records of Notion sync and the Notion sync service as its callers see it.
//
// The item, page and path records are the files of a Notion backup tree
// (`.notion-items.json`, the page records, the item cache): the sync run
// writes them and the Notion viewer reads them, live and from snapshots.
// The settings, state and account records are what the service answers;
// instants in them are Unix seconds.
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
#include "pkg/base/time.h"
#include "pkg/domain/backup/service.h"

namespace tarnel::notion {

// One Notion page, database or data source. Its JSON keys are `id`,
// `title`, `last_edited_time`, `parent_type`, `parent_id`, `object_type`,
// `properties`, `url`, `cover_url`, `icon_url`, the optional ones left out
// when empty.
struct NotionItemExport {
  std::string ID;  // without hyphens
  std::string Title;
  base::Time LastEditedTime;
  std::string ParentType;
  std::string ParentID;
  std::string ObjectType;                // "page", "database" or "data_source"
  std::optional<base::Json> Properties;  // as Notion sent it; absent when empty
  std::string URL;
  std::string CoverURL;
  std::string IconURL;

  bool IsDatabase() const { return ObjectType == "database" || ObjectType == "data_source"; }
};

// The record of one page (item and blocks) or database (item and schema).
struct NotionPageDataExport {
  NotionItemExport Item;
  std::vector<base::Json> Blocks;
  std::optional<base::Json> Schema;
};

// Where an item lives in the tree, relative to its root, "/" between
// components: its file stem, its folder, and whether other items name it as
// their parent.
struct PathInfo {
  std::string FilePath;
  std::string ChildDir;
  bool HasChildren = false;
};

// The JSON of an item; `legacy` also fills empty fields from the legacy
// keys (`ID`, `Title`, ...) when parent type, object type or time is
// missing, as older trees wrote them ("notion unmarshal legacy item: ...").
base::Json ToJson(const NotionItemExport& it);
base::Result<NotionItemExport> ItemFromJson(const base::Json& j, bool legacy = true);
base::Json ToJson(const NotionPageDataExport& p);
base::Result<NotionPageDataExport> PageDataFromJson(const base::Json& j, bool legacy = true);
base::Json ToJson(const PathInfo& p);
// A JSON array of items (a tree's item list or the item cache).
base::Result<std::vector<NotionItemExport>> ItemsFromJson(const base::Json& j, bool legacy = true);
base::Json ToJson(const std::vector<NotionItemExport>& items);

// The settings of one Notion source.
struct NotionConfig {
  std::string AccessToken;
  int64_t SourceID = 0;
  bool AutoSync = false;
  int IntervalMin = 60;
};

// One running sync.
struct NotionLiveProgress {
  int Processed = 0;
  int Total = 0;
  std::string Current;
};

// The outcome of a source's last sync, with live additions in answers.
struct NotionSyncState {
  int64_t LastSyncAt = 0;  // Unix seconds
  int LastSyncCount = 0;
  std::string LastSyncError;
  std::string Status = "idle";
  int TotalSynced = 0;
  int ItemCount = 0;
  std::vector<std::string> FailedPageIDs;
  std::shared_ptr<const NotionLiveProgress> SyncProgress;  // answers only, never stored
};

// One Notion source as listed.
struct NotionAccount {
  int64_t SourceID = 0;
  std::string Name;
  bool HasToken = false;
  bool AutoSync = false;
  int Interval = 0;
  int64_t LastSync = 0;
  int SyncCount = 0;
  std::string SyncError;
  std::string Status;  // "never", "idle" or "syncing"
  int TotalSync = 0;
  int ItemCount = 0;
  std::vector<std::string> FailedPageIDs;
};

base::Json ToJson(const NotionConfig& c);
base::Json ToJson(const NotionLiveProgress& p);
base::Json ToJson(const NotionSyncState& s);
base::Result<NotionSyncState> SyncStateFromJson(const base::Json& j);
base::Json ToJson(const NotionAccount& a);

// The Notion sync service: accounts (sources of type "notion") with their
// token and settings, one sync per source at a time, its state and live
// progress. All methods may be called from any task at once.
class NotionService : public backup::VirtualSourceSyncer {
 public:
  // Starts the one-time migration of the legacy single-account keys in the
  // background and returns at once.
  virtual void Init() = 0;
  virtual std::string DataDir() const = 0;
  virtual base::Result<NotionConfig> GetConfig(const base::Context& ctx, int64_t source_id) = 0;
  // Stores the token (white space removed, sealed), switch and interval.
  virtual base::Status SaveConfig(const base::Context& ctx, NotionConfig* cfg) = 0;
  virtual base::Result<std::vector<NotionAccount>> ListAccounts(const base::Context& ctx) = 0;
  // The source of path "notion://<name>" ("notion://sync" without a name),
  // created when there is none.
  virtual base::Result<int64_t> AutoSetup(const base::Context& ctx, const std::string& name,
                                          const std::vector<std::string>& repo_paths) = 0;
  // A failure is only logged.
  virtual void SetRepoPaths(const base::Context& ctx, int64_t source_id,
                            const std::vector<std::string>& repo_paths) = 0;
  virtual base::Status DeleteAccount(const base::Context& ctx, int64_t source_id) = 0;
  // The number of items the token can see; stores nothing.
  virtual base::Result<int> TestConnection(const base::Context& ctx, const std::string& token) = 0;
  // One sync run that hands the changed files to the staging service.
  virtual base::Result<int> Sync(const base::Context& ctx, int64_t source_id) = 0;
  // Writes a Markdown copy of a backup tree; no network access.
  virtual base::Result<int> ReRender(const base::Context& ctx, int64_t source_id, const std::string& src_dir,
                                     const std::string& out_dir) = 0;
  // Stored state with live additions; nothing when never synced and idle.
  virtual base::Result<std::optional<NotionSyncState>> GetSyncState(const base::Context& ctx, int64_t source_id) = 0;
  virtual bool IsSyncing(int64_t source_id) = 0;
  // Forgets the incremental window: the next run lists everything.
  virtual void ResetSyncState(const base::Context& ctx, int64_t source_id) = 0;
  // Titles and paths of the source's item cache; nothing when unreadable.
  virtual std::optional<std::pair<std::map<std::string, std::string>, std::map<std::string, PathInfo>>>
  BuildTitlePathMaps(int64_t source_id) = 0;
  // Titles asked of Notion for items outside the backup; ids whose title
  // did not come back are missing.
  virtual std::optional<std::map<std::string, std::string>> FetchParentTitles(const base::Context& ctx,
                                                                              int64_t source_id,
                                                                              const std::vector<std::string>& ids) = 0;
};

}  // namespace tarnel::notion
