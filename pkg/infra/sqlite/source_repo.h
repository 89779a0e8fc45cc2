// The sources table and the repository paths of each source
// (source_repositories).
//
// One row per source; the record's OS and RepoPaths are not columns: reads
// leave them empty and writes ignore them. A source's
// repository paths are read and written only by the repository-path
// operations, always in the one normal form of normalizeRepoPath and
// without repeats. Every instant is microseconds since the Unix epoch; "now"
// is the repository's clock at the moment of the call.
//
// The object holds only the shared handle and its clock and may be used
// from any number of tasks at once. SetRepoPaths and deleteTx are single
// transactions: no reader sees a half-replaced list or a half-deleted
// source. The dual-write configuration layer is its only direct user.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

class SourceRepo final : public source::SourceRepo {
 public:
  explicit SourceRepo(std::shared_ptr<DB> db, std::shared_ptr<base::Clock> clock = base::SystemClock())
      : db_(std::move(db)), clock_(std::move(clock)) {}

  // Every source, ascending id. A failure that the row cursor reports after
  // the last row is returned as the error (the rows read are dropped).
  base::Result<std::vector<source::Source>> List(const base::Context& ctx) override;
  base::Result<std::vector<source::Source>> ListEnabled(const base::Context& ctx) override;
  base::Result<std::optional<source::Source>> GetByID(const base::Context& ctx, int64_t id) override;
  base::Result<std::optional<source::Source>> GetByPath(const base::Context& ctx, const std::string& path) override;
  base::Result<std::optional<source::Source>> GetByCloudID(const base::Context& ctx,
                                                           const std::string& cloud_id) override;
  base::Result<int64_t> CountEnabled(const base::Context& ctx) override;
  // In normal form, without repeats, in ascending stored order.
  base::Result<std::vector<std::string>> GetRepoPaths(const base::Context& ctx, int64_t id) override;
  // Sources without paths are not keys of the map.
  base::Result<std::map<int64_t, std::vector<std::string>>> GetAllRepoPaths(const base::Context& ctx) override;

  // Inserts a new row (the record's ID is ignored); a taken path or cloud id
  // fails with "source create: ...".
  base::Status Create(const base::Context& ctx, source::Source* s) override;
  // Inserts the whole record, every column, under the record's own ID (the
  // restore of sources from the configuration mirror keeps their ids, which
  // notes, pins and cloud ids refer to). CreatedAt is kept when above 0,
  // else now; UpdatedAt is now; both are set in the record. An ID of 0 or
  // less fails; an id that a row has already fails with "source create: ...".
  base::Status CreateWithID(const base::Context& ctx, source::Source* s);
  // Rewrites every column but created_at and the last-result columns of the
  // row with the record's ID; sets updated_at and the record's UpdatedAt. An
  // unknown id changes nothing and is no error.
  base::Status Update(const base::Context& ctx, source::Source* s) override;
  // deleteTx under the busy retry.
  base::Status Delete(const base::Context& ctx, int64_t id) override;
  // One transaction: removes the source's rows from its 14 dependent tables
  // (a table that does not exist is skipped), then the source row. An
  // unknown id succeeds. Callers that retry on a busy database themselves
  // call this directly.
  base::Status deleteTx(const base::Context& ctx, int64_t id);

  // Replaces the source's list in one transaction: the paths normalised and
  // without repeats, in the given order. Any failure keeps the old list.
  base::Status SetRepoPaths(const base::Context& ctx, int64_t id, const std::vector<std::string>& paths) override;
  base::Status ClearRepoPaths(const base::Context& ctx, int64_t id) override;

  base::Status UpdateStats(const base::Context& ctx, int64_t id, int64_t file_count, int64_t total_bytes) override;
  base::Status UpdateRecoveryStats(const base::Context& ctx, int64_t id, int64_t last_backup_at, int64_t file_count,
                                   int64_t total_bytes) override;
  base::Status UpdateLastBackupAt(const base::Context& ctx, int64_t id) override;
  // Cuts a kept error text to 300 characters.
  base::Status UpdateLastBackupResult(const base::Context& ctx, int64_t id, const source::BackupStatus& status,
                                      const std::string& error_text, int64_t finished_at,
                                      const std::string& error_kind = "", int64_t skipped_links = 0) override;
  base::Status UpdateLockedFiles(const base::Context& ctx, int64_t id, const std::vector<std::string>& paths,
                                 int64_t at) override;
  base::Status UpdateCloudID(const base::Context& ctx, int64_t id, const std::string& cloud_id) override;
  base::Status SetVolumeBinding(const base::Context& ctx, int64_t id, bool enabled, const std::string& serial,
                                const std::string& label) override;

 private:
  int64_t now() const;
  base::Result<std::vector<source::Source>> list(const base::Context& ctx, bool enabled_only);
  base::Result<std::optional<source::Source>> getOne(const base::Context& ctx, std::string_view where, Arg arg,
                                                     const char* op);

  std::shared_ptr<DB> db_;
  std::shared_ptr<base::Clock> clock_;
};

std::shared_ptr<SourceRepo> NewSourceRepo(std::shared_ptr<DB> db,
                                          std::shared_ptr<base::Clock> clock = base::SystemClock());

}  // namespace tarnel::sqlite
