// The commands of `tarnel` other than the root and configuration commands,
// one constructor each (added by NewRootCmd in this order), and the small
// helpers they share for reading decoded answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json_fwd.h"
#include "pkg/cli/api.h"
#include "pkg/cli/root.h"

namespace tarnel::cli {

// Status, sources, snapshots, restore of one file, history, diff, init,
// version (commands_status.cpp).
std::unique_ptr<Command> newStatusCmd();
std::unique_ptr<Command> newSourcesCmd();
std::unique_ptr<Command> newSnapshotsCmd();
std::unique_ptr<Command> newRestoreCmd();
std::unique_ptr<Command> newHistoryCmd();
std::unique_ptr<Command> newDiffCmd();
std::unique_ptr<Command> newInitCmd();
std::unique_ptr<Command> newVersionCmd();
// Backups, checkpoints and their progress (commands_backup.cpp).
std::unique_ptr<Command> newBackupCmd();
std::unique_ptr<Command> newCheckpointCmd();
std::unique_ptr<Command> newProgressCmd();
// Staging pushes (commands_staging.cpp).
std::unique_ptr<Command> newStagingCmd();
// Restore tasks and mounts (commands_restore_task.cpp).
std::unique_ptr<Command> newRestoreTaskCmd();
std::unique_ptr<Command> newMountCmd();
// Keys and recovery codes (commands_keys.cpp).
std::unique_ptr<Command> newRecoveryCodeCmd();
std::unique_ptr<Command> newKeysCmd();
// Retention, database maintenance, AI notes (commands_maintenance.cpp).
std::unique_ptr<Command> newRetentionCmd();
std::unique_ptr<Command> newDBCmd();
std::unique_ptr<Command> newGenerateNoteCmd();
// Logs, sessions, oversight (commands_logs.cpp).
std::unique_ptr<Command> newLogsCmd();
std::unique_ptr<Command> newSessionsCmd();
std::unique_ptr<Command> newCompletionCmd();
std::unique_ptr<Command> newOversightCmd();

using Args = std::vector<std::string>;
using APIRun = std::function<base::Status(Command& cmd, APIClient& api, const Args& args)>;
// A command whose run action starts by building the run's API client.
std::unique_ptr<Command> apiCommand(const std::string& use, const std::string& shortHelp, APIRun run,
                                    const std::string& longHelp = "");

// Members of a decoded answer. An object that is not an object, or a key
// that is absent, reads as nothing.
const base::Json* member(const base::Json& obj, std::string_view key);
// Present and not null.
bool present(const base::Json& obj, std::string_view key);
// The member when it is text, else "".
std::string textOf(const base::Json& obj, std::string_view key);
// True only for the JSON value true.
bool isTrue(const base::Json& obj, std::string_view key);
// formatValue, toFloat64 and toInt64 of a member.
std::string valueOf(const base::Json& obj, std::string_view key);
double numberOf(const base::Json& obj, std::string_view key);
int64_t wholeOf(const base::Json& obj, std::string_view key);

// GET /backup/progress (with "?source_id=%d" when source > 0) as a list of
// objects: an object is a list of one, the objects of an array in order,
// anything else an empty list.
base::Result<base::Json> fetchBackupProgressList(APIClient& c, int64_t source);
// Its first entry, or {"status": ""} when it is empty.
base::Result<base::Json> fetchBackupProgress(APIClient& c, int64_t source);

}  // namespace tarnel::cli
