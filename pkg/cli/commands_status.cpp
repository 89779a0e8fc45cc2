// status, sources, version, init, snapshots, restore, history, diff.
#include <chrono>
#include <memory>

#include "pkg/base/escape.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/cli/commands.h"
#include "pkg/cli/output.h"

namespace tarnel::cli {

// Everything shown comes from a single request, so the figures belong to one answer of the server.
// The last line reduces the backup_running flag to one of two fixed texts.
std::unique_ptr<Command> newStatusCmd() {
  return apiCommand(
      "status", "Show backup status overview", [](Command& c, APIClient& api, const Args&) -> base::Status {
        base::Json s = BASE_TRY(api.getObject("/status"));
        Output& out = c.runtime().out;
        out.Printf("Sources:    %s\n", valueOf(s, "source_count"));
        out.Printf("Enabled:    %s\n", valueOf(s, "enabled_count"));
        out.Printf("Snapshots:  %s\n", valueOf(s, "snapshot_count"));
        out.Printf("Storage:    %s\n", formatBytes(wholeOf(s, "storage_used")));
        out.Print(isTrue(s, "backup_running") ? "Status:     Backup in progress\n" : "Status:     Idle\n");
        return base::OkStatus();
      });
}

std::unique_ptr<Command> newSourcesCmd() {
  return apiCommand("sources", "List all backup sources", [](Command& c, APIClient& api, const Args&) -> base::Status {
    base::Json list = BASE_TRY(api.getObjectList("/sources"));
    Output& out = c.runtime().out;
    if (list.empty()) {
      out.Print("No backup sources configured\n");
      return base::OkStatus();
    }
    // Path and Name are 30 and 15 columns wide here and must agree with the padCell widths in the
    // rows. The row format has a plain %s for those two because padCell has already padded them.
    out.Printf("%-4s %-30s %-15s %-8s %-10s %s\n", "ID", "Path", "Name", "Enabled", "Schedule", "Last Backup");
    out.Print(repeat("─", 90) + "\n");
    for (const auto& s : list) {
      // A source without a last_backup value gets "-", so that no time is made up for a backup
      // that is not recorded.
      const std::string last = present(s, "last_backup") ? formatTime(wholeOf(s, "last_backup")) : "-";
      // Path and name by display width: a CJK name takes two columns a character.
      out.Printf("%-4v %s %s %-8v %-10v %s\n", valueOf(s, "id"), padCell(valueOf(s, "path"), 30),
                 padCell(valueOf(s, "name"), 15), valueOf(s, "enabled"), valueOf(s, "schedule"), last);
    }
    return base::OkStatus();
  });
}

// Meant to succeed without a server. It therefore uses SetRun and handles a client or request
// error itself, where apiCommand handlers pass such errors on as the command's failure.
std::unique_ptr<Command> newVersionCmd() {
  auto cmd = std::make_unique<Command>("version", "Show version");
  cmd->SetRun([](Command& c, const Args&) -> base::Status {
    Output& out = c.runtime().out;
    auto client = getAPIClient(c);
    // The client may be dereferenced only when ok. Its error is wrapped in the type of the
    // request's result, so one check below covers both a client that could not be made and a
    // health request that failed.
    base::Result<base::Json> health =
        client.ok() ? client->getObject("/health") : base::Result<base::Json>(client.error());
    if (health.ok()) {
      out.Printf("Tarnel Backup CLI v%s (server v%s)\n", clientVersion(), valueOf(*health, "version"));
    } else {
      out.Printf("Tarnel Backup CLI v%s (server unreachable)\n", clientVersion());
    }
    return base::OkStatus();
  });
  return cmd;
}

namespace {

// A folder as this client means it: absolute against the client's working
// folder (the server would resolve it against its own), and clean.
std::string clientFolder(const Command& c, std::string path) {
  // With the working folder /home/u, "docs" becomes /home/u/docs, and the default "." of init
  // becomes /home/u once cleaned. A path that starts with a slash is only cleaned.
  if (!path.starts_with("/")) path = c.runtime().env.workingDir + "/" + path;
  return base::CleanPath(path);
}

// The repositories a new source backs up to: those named with --repo (a
// local folder made absolute, a "scheme://" path kept as written), else the
// server's only repository.
base::Result<base::Json> initRepoPaths(const Command& c, APIClient& api, const std::vector<std::string>& named) {
  base::Json out = base::Json::array();
  for (const auto& r : named) out.push_back(r.find("://") != std::string::npos ? r : clientFolder(c, r));
  // Any --repo settles the matter, and the server is asked for its repositories only when none was
  // named.
  if (!out.empty()) return out;
  base::Json list = BASE_TRY(api.getObjectList("/repositories"));
  // The default applies only when there is no choice to make: exactly one repository, and one that
  // has a path. With several, the user has to decide, so the function returns an error instead of
  // picking one.
  if (list.size() == 1 && present(list[0], "path")) {
    out.push_back(valueOf(list[0], "path"));
    return out;
  }
  if (list.empty()) return base::Error("the server has no repository: add one, then name it with --repo");
  return base::Error(
      base::Format("the server has %d repositories: name the ones to back up to with --repo", list.size()));
}

}  // namespace

// Resolves the folder and the repositories first, then creates the source with one POST, and
// finally reports what the server stored rather than what was sent.
std::unique_ptr<Command> newInitCmd() {
  struct Opts {
    std::string schedule;
    std::vector<std::string> repos;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = apiCommand("init [path]", "Initialize a backup source for a directory",
                        [o](Command& c, APIClient& api, const Args& args) -> base::Status {
                          // The argument is optional, with at most one allowed by MaximumNArgs
                          // below, so args may be empty and must be tested before args[0] is read.
                          const std::string path = clientFolder(c, args.empty() ? "." : args[0]);
                          // Must precede the POST: when no repository can be chosen, the command
                          // ends here and no source is created.
                          base::Json repos = BASE_TRY(initRepoPaths(c, api, o->repos));
                          base::Json body{{"path", path}, {"schedule", o->schedule}, {"repo_paths", repos}};
                          base::Json r = BASE_TRY(api.postObject("/sources", &body));
                          // With automatic exclusions the server nests the source.
                          const base::Json* nested = member(r, "source");
                          // s refers into r without copying, either to the nested object or to r
                          // itself, so r has to outlive it. The lines below then work for both
                          // shapes of the answer.
                          const base::Json& s = nested != nullptr && nested->is_object() ? *nested : r;
                          Output& out = c.runtime().out;
                          out.Printf("Source created: ID=%s, Path=%s, Schedule=%s\n", valueOf(s, "id"),
                                     valueOf(s, "path"), valueOf(s, "schedule"));
                          // Read from r and not from s, because the exclusions stand beside the
                          // nested source and not inside it.
                          if (const base::Json* excluded = member(r, "auto_excluded_paths");
                              excluded != nullptr && excluded->is_array()) {
                            for (const auto& p : *excluded) out.Printf("Auto-excluded: %s\n", formatValue(&p));
                          }
                          return base::OkStatus();
                        });
  cmd->Flag("schedule", &o->schedule, "daily", "Backup schedule (manual/hourly/daily/weekly)");
  cmd->Flag("repo", &o->repos, "Repository to back up to (repeatable; default: the server's only repository)");
  cmd->MaximumNArgs(1);
  return cmd;
}

std::unique_ptr<Command> newSnapshotsCmd() {
  struct Opts {
    int64_t source = 0, limit = 20;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = apiCommand("snapshots", "List snapshots", [o](Command& c, APIClient& api, const Args&) -> base::Status {
    // The server lists one source's snapshots: without --source, each
    // source's in turn, under its name.
    std::vector<std::pair<int64_t, std::string>> which;
    // The name stays empty for a chosen source because no heading is printed for it. 0, the flag's
    // default, and negative values select all sources.
    if (o->source >= 1) {
      which.emplace_back(o->source, "");
    } else {
      base::Json list = BASE_TRY(api.getObjectList("/sources"));
      for (const auto& s : list) which.emplace_back(toInt64(member(s, "id")), valueOf(s, "name"));
    }
    Output& out = c.runtime().out;
    bool any = false;
    for (const auto& [id, name] : which) {
      // The limit applies to each source separately: with the default of 20 and three sources, up
      // to 60 snapshots can be listed. A failed request ends the command, though tables of earlier
      // sources are already printed by then.
      base::Json r = BASE_TRY(api.getObject(base::Format("/snapshots?limit=%d&source_id=%d", o->limit, id)));
      const base::Json* items = member(r, "items");
      // A source without snapshots is skipped before its heading, and any stays unchanged, so that
      // the closing message can tell whether anything was listed at all.
      if (items == nullptr || !items->is_array() || items->empty()) continue;
      // any still tells here whether an earlier source was printed, which puts a blank line
      // between tables but none before the first. It must be set only after this line.
      if (o->source < 1) out.Printf("%sSource %d (%s):\n", any ? "\n" : "", id, name);
      any = true;
      out.Printf("%-4s %-20s %-17s %-8s %-10s %-10s %s\n", "ID", "Time", "Timestamp", "Files", "Size", "New Bytes",
                 "Status");
      out.Print(repeat("─", 88) + "\n");
      for (const auto& s : *items) {
        // The raw microseconds, as restore-task start and mount take them.
        const base::Json* ts = member(s, "timestamp");
        // A number is printed as plain whole digits, ready to be passed to --snapshot. Anything
        // else, including a missing value, is left to formatValue.
        const std::string raw = ts != nullptr && ts->is_number() ? std::to_string(toInt64(ts)) : formatValue(ts);
        out.Printf("%-4v %-20v %-17v %-8v %-10v %-10v %v\n", valueOf(s, "id"), formatTime(wholeOf(s, "timestamp")), raw,
                   valueOf(s, "file_count"), formatBytes(wholeOf(s, "total_size")),
                   formatBytes(wholeOf(s, "new_bytes")), valueOf(s, "status"));
      }
    }
    // Reached with any still false when the chosen source has no snapshots, when none of the
    // sources has one, or when there are no sources.
    if (!any) out.Print("No snapshots found\n");
    return base::OkStatus();
  });
  cmd->Flag("source", &o->source, 0, "Filter by source ID");
  cmd->Flag("limit", &o->limit, 20, "Number of snapshots to show");
  return cmd;
}

namespace {

// The history restore takes Unix seconds; 'tarnel snapshots' prints the
// snapshot's microseconds. A value of 10^12 or more is those microseconds.
int64_t historySnapshotSeconds(int64_t v) { return v >= 1000000000000 ? v / 1000000 : v; }

// Follows a restore task until it ends; an end other than "completed" is
// the command's failure, naming the task's errors.
base::Status waitForRestoreTask(Command& c, APIClient& api, const std::string& id) {
  using namespace std::chrono_literals;
  Output& out = c.runtime().out;
  // There is no time limit. The loop ends on completed, failed or cancelled, or when a request
  // fails; any other status means another round. Leaving it does not stop the task, since this
  // function only reads.
  while (true) {
    base::Json t = BASE_TRY(api.getObject("/restore/" + escapePathSegment(id)));
    const std::string status = textOf(t, "status");
    if (status == "completed") {
      out.Printf("Restore task %s completed: %d files restored\n", id, wholeOf(t, "restored_files"));
      return base::OkStatus();
    }
    if (status == "failed" || status == "cancelled") {
      // The task's own error text wins. Only when it is empty are the entries of errors joined,
      // giving for example "a.txt: denied; b.txt: missing".
      std::string why = textOf(t, "error");
      // why.empty() is tested once, before the loop, so filling why inside does not cut the list
      // short.
      if (const base::Json* errs = member(t, "errors"); why.empty() && errs != nullptr && errs->is_array()) {
        for (const auto& e : *errs) {
          if (e.is_object()) why += (why.empty() ? "" : "; ") + textOf(e, "rel_path") + ": " + textOf(e, "error");
        }
      }
      // Reads like "restore task 7 failed: a.txt: denied", or stops after the status when the task
      // gives no reason.
      return base::Error(base::Format("restore task %s %s%s", id, status, why.empty() ? "" : ": " + why));
    }
    // The pause comes after the status check, so a task that has already ended is reported without
    // delay. It goes through the runtime's env, not straight to the system's sleep.
    c.runtime().env.sleep(1s);
  }
}

}  // namespace

// Restores one file through the history endpoint, which works as a restore task too. Without
// --wait the command succeeds once the task exists; with it, the result of the task decides.
std::unique_ptr<Command> newRestoreCmd() {
  struct Opts {
    int64_t source = 0, snapshot = 0;
    std::string dest;
    bool wait = false;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = apiCommand(
      "restore <file_path>", "Restore a file from snapshot",
      [o](Command& c, APIClient& api, const Args& args) -> base::Status {
        // A value copied from the snapshots table is cut to whole seconds: 1700000000123456
        // becomes 1700000000. An entry already in seconds, such as 1700000000, is sent unchanged.
        base::Json body{{"source_id", o->source}, {"path", args[0]}, {"snapshot", historySnapshotSeconds(o->snapshot)}};
        // Without --dest the key is left out entirely, so no empty destination is sent.
        if (!o->dest.empty()) body["dest"] = o->dest;
        base::Json r = BASE_TRY(api.postObject("/history/restore", &body));
        const std::string id = valueOf(r, "task_id");
        // A successful answer without an id is treated as a failure, since there would be nothing
        // to print or to follow with --wait.
        if (id.empty()) return base::Error("the server started no restore task");
        c.runtime().out.Printf("Restore task created: %s\n", id);
        // The id is printed before the wait begins, so the user can still look the task up if the
        // wait is interrupted.
        if (o->wait) return waitForRestoreTask(c, api, id);
        return base::OkStatus();
      });
  cmd->Flag("source", &o->source, 0, "Source ID (required)");
  cmd->Flag("snapshot", &o->snapshot, 0,
            "Snapshot timestamp: Unix seconds, or the microseconds 'tarnel snapshots' shows (required)");
  cmd->Flag("dest", &o->dest, "", "Destination path");
  cmd->Flag("wait", &o->wait, false, "Wait for the restore to finish; fail when it does not complete");
  cmd->MarkRequired("source");
  cmd->MarkRequired("snapshot");
  cmd->ExactArgs(1);
  return cmd;
}

std::unique_ptr<Command> newHistoryCmd() {
  // A single option needs no struct, but the lifetime rule is the same: the flag writes through
  // the raw pointer, and the lambda's shared_ptr keeps the number alive until the command runs.
  auto source = std::make_shared<int64_t>();
  auto cmd = apiCommand("history <file_path>", "Show file version history",
                        [source](Command& c, APIClient& api, const Args& args) -> base::Status {
                          // The path has to be escaped because it sits in the query string: a file
                          // named "a&b" would otherwise end the path value at "a" and start a new
                          // parameter.
                          base::Json list = BASE_TRY(api.getObjectList(
                              base::Format("/history?path=%s&source_id=%d", base::QueryEscape(args[0]), *source)));
                          Output& out = c.runtime().out;
                          if (list.empty()) {
                            out.Print("No history found\n");
                            return base::OkStatus();
                          }
                          out.Printf("%-20s %-10s %-10s %s\n", "Snapshot", "Size", "Hash", "Deleted");
                          out.Print(repeat("─", 55) + "\n");
                          for (const auto& v : list) {
                            // A version's first snapshot, in milliseconds.
                            const int64_t firstSeen = wholeOf(v, "first_seen") * 1000;
                            // The hash is shortened to its first 12 characters for display; substr
                            // accepts a shorter or empty value as well.
                            out.Printf("%-20s %-10s %-10s %v\n", formatTime(firstSeen), formatBytes(wholeOf(v, "size")),
                                       valueOf(v, "content_hash").substr(0, 12), valueOf(v, "is_deleted"));
                          }
                          return base::OkStatus();
                        });
  cmd->Flag("source", source.get(), 0, "Source ID (required)");
  cmd->MarkRequired("source");
  cmd->ExactArgs(1);
  return cmd;
}

// Compares nothing itself. The server keeps the change counts with each snapshot, and this command
// prints those of the first one returned, so a source with a single snapshot still gets a result.
std::unique_ptr<Command> newDiffCmd() {
  auto source = std::make_shared<int64_t>();
  auto cmd = apiCommand("diff", "Show diff between last two snapshots",
                        [source](Command& c, APIClient& api, const Args&) -> base::Status {
                          base::Json r =
                              BASE_TRY(api.getObject(base::Format("/snapshots?source_id=%d&limit=2", *source)));
                          Output& out = c.runtime().out;
                          const base::Json* items = member(r, "items");
                          // Covers a missing list, a value of another type and an empty list
                          // alike, which makes the access to element 0 below valid.
                          if (items == nullptr || !items->is_array() || items->empty()) {
                            out.Print("No snapshots found\n");
                            return base::OkStatus();
                          }
                          // The newer of the two: what its run changed since the one before.
                          const base::Json& newer = (*items)[0];
                          out.Printf("New:     %s\n", valueOf(newer, "new_files"));
                          out.Printf("Changed: %s\n", valueOf(newer, "changed_files"));
                          out.Printf("Deleted: %s\n", valueOf(newer, "deleted_count"));
                          out.Printf("New data: %s\n", formatBytes(wholeOf(newer, "new_bytes")));
                          return base::OkStatus();
                        });
  cmd->Flag("source", source.get(), 0, "Source ID (required)");
  cmd->MarkRequired("source");
  return cmd;
}

}  // namespace tarnel::cli
