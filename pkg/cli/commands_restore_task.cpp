// restore-task (start, list, get, cancel) and mount.
#include <memory>

#include "pkg/base/json.h"
#include "pkg/cli/commands.h"
#include "pkg/cli/output.h"

namespace tarnel::cli {
namespace {

// A --snapshot below 10^12 is Unix seconds; 0, negative and larger values
// are sent as the microseconds the API uses.
int64_t restoreSnapshotMicros(int64_t v) { return v >= 1 && v < 1000000000000 ? v * 1000000 : v; }

// The id as one path segment: "restore-task get ../../sources" stays on
// the restore-task route.
std::string restoreTaskPath(const std::string& id) { return "/restore/" + escapePathSegment(id); }

// Looks two levels down, into the task's nested "request" object, and falls back to "-" when that
// object, the key or a string value is missing. The list table relies on this to keep its Mode and
// Dest columns filled. An empty string counts as present and comes back empty.
std::string requestText(const base::Json& task, std::string_view key) {
  const base::Json* req = member(task, "request");
  const base::Json* v = req != nullptr ? member(*req, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : "-";
}

std::unique_ptr<Command> newRestoreTaskStartCmd() {
  struct Opts {
    int64_t source = 0, snapshot = 0;
    std::string dest, mode, paths, conflict;
    bool preservePerms = false;
  };
  // The flags below bind raw pointers into this struct and the handler runs only after this
  // function has returned. The copy of the shared_ptr captured by the lambda keeps the struct
  // alive until then, so the capture must stay by value.
  auto o = std::make_shared<Opts>();
  auto cmd = apiCommand(
      "start", "Start a restore task (snapshot, folder, or file mode)",
      [o](Command& c, APIClient& api, const Args&) -> base::Status {
        // For example, --snapshot 1700000000 goes out as 1700000000000000, while 1700000000000000
        // itself is passed through unchanged.
        base::Json body{{"source_id", o->source},
                        {"snapshot_time", restoreSnapshotMicros(o->snapshot)},
                        {"dest_path", o->dest},
                        {"mode", o->mode},
                        {"preserve_perms", o->preservePerms}};
        // The flag defaults to "overwrite", so the key is left out only when the user passes an
        // explicitly empty --conflict.
        if (!o->conflict.empty()) body["conflict"] = o->conflict;
        if (!o->paths.empty()) {
          // Splits at commas and sends each piece exactly as typed: spaces are kept, and "a,,b"
          // yields "a", "" and "b". This differs from the --paths of the staging commands, which
          // trims pieces and drops empty ones.
          base::Json paths = base::Json::array();
          size_t start = 0;
          while (true) {
            const size_t comma = o->paths.find(',', start);
            // With "docs,photos" the first pass finds the comma at 4 and takes 4 characters, then
            // start becomes 5. The second pass finds no comma and takes the rest, so the last
            // piece is added before the loop breaks.
            paths.push_back(o->paths.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
          }
          // Paths are sent whatever the mode is; the client does not compare the two flags.
          body["paths"] = std::move(paths);
        }
        // The answer describes a task that has only been started. A failed request leaves the
        // handler here, before anything is printed.
        base::Json r = BASE_TRY(api.postObject("/restore", &body));
        Output& out = c.runtime().out;
        out.Printf("Restore task started: %s\n", textOf(r, "task_id"));
        out.Printf("  Status: %s\n", textOf(r, "status"));
        out.Printf("  Mode:   %s\n", textOf(r, "mode"));
        out.Print("Use 'tarnel restore-task get <task-id>' to track progress.\n");
        return base::OkStatus();
      },
      "Start an asynchronous restore task.\n\n"
      "Modes:\n"
      "  snapshot  restore the whole snapshot (default; --paths is ignored)\n"
      "  folder    restore the folders named by --paths\n"
      "  file      restore the files named by --paths\n\n"
      "Conflict resolution:\n"
      "  overwrite  replace existing files (default)\n"
      "  skip       keep existing files\n"
      "  rename     save the restored file under a new name\n\n"
      "Examples:\n"
      "  tarnel restore-task start --source 1 --snapshot 1700000000 --dest /restore\n"
      "  tarnel restore-task start --source 1 --snapshot 1700000000 --dest /restore --mode folder --paths "
      "\"docs,photos\" --conflict skip\n\n"
      "--snapshot accepts Unix seconds or microseconds: values below 1e12 are taken as\n"
      "seconds and converted, because the API uses microsecond timestamps as\n"
      "'tarnel snapshots' reports them.");
  cmd->Flag("source", &o->source, 0, "Source ID (required)");
  cmd->Flag("snapshot", &o->snapshot, 0, "Snapshot timestamp in Unix seconds or microseconds (required)");
  cmd->Flag("dest", &o->dest, "", "Destination directory (required)");
  cmd->Flag("mode", &o->mode, "snapshot", "Restore mode: snapshot, folder, file");
  cmd->Flag("paths", &o->paths, "", "Comma-separated paths (required for folder/file mode)");
  cmd->Flag("conflict", &o->conflict, "overwrite", "Conflict resolution: skip, overwrite, rename");
  cmd->Flag("preserve-perms", &o->preservePerms, false, "Preserve file permissions");
  // The handler does not check these three values itself. Without the marks, an omitted flag would
  // go out as its default, 0 or an empty string.
  cmd->MarkRequired("source");
  cmd->MarkRequired("snapshot");
  cmd->MarkRequired("dest");
  return cmd;
}

}  // namespace

// Parent command for the four subcommands. Only start has flags and therefore shared options; the
// handlers of list, get and cancel capture nothing and work from the arguments and the API answer
// alone.
std::unique_ptr<Command> newRestoreTaskCmd() {
  auto cmd =
      std::make_unique<Command>("restore-task", "Manage snapshot/folder restore tasks",
                                "Manage asynchronous restore tasks for whole snapshots or folders.\n\n"
                                "Unlike 'tarnel restore <path>', which restores one file's historical version,\n"
                                "a restore task restores a snapshot, folders or files into a destination folder.\n\n"
                                "Workflow:\n"
                                "  1. tarnel restore-task start ...        start a task\n"
                                "  2. tarnel restore-task get <task-id>    repeat until the status is completed\n"
                                "  3. tarnel restore-task list             list all tasks\n"
                                "  4. tarnel restore-task cancel <task-id> cancel a task\n\n"
                                "Example:\n"
                                "  tarnel restore-task start --source 1 --snapshot 1700000000 --dest /restore");
  cmd->Add(newRestoreTaskStartCmd());

  cmd->Add(apiCommand("list", "List all restore tasks", [](Command& c, APIClient& api, const Args&) -> base::Status {
    base::Json tasks = BASE_TRY(api.getObjectList("/restore/tasks"));
    Output& out = c.runtime().out;
    // Returns before the header, so an empty list prints one sentence and no bare table.
    if (tasks.empty()) {
      out.Print("No restore tasks\n");
      return base::OkStatus();
    }
    // The widths here must match those of the row format below, or the columns drift apart. Dest
    // comes last and has no width, so a long path cannot push another column out of place.
    out.Printf("%-24s %-10s %-8s %-12s %-12s %s\n", "Task ID", "Status", "Mode", "Restored", "Total", "Dest");
    out.Print(repeat("─", 90) + "\n");
    for (const auto& t : tasks) {
      // The id, status and counters sit on the task itself, while mode and destination belong to
      // the request that started it, hence the two kinds of lookup.
      out.Printf("%-24s %-10s %-8s %-12d %-12d %s\n", textOf(t, "id"), textOf(t, "status"), requestText(t, "mode"),
                 wholeOf(t, "restored_files"), wholeOf(t, "total_files"), requestText(t, "dest_path"));
    }
    return base::OkStatus();
  }));

  auto get = apiCommand(
      "get <task-id>", "Show details of a restore task",
      [](Command& c, APIClient& api, const Args& args) -> base::Status {
        // args[0] is present because of the ExactArgs(1) set on this command below.
        base::Json t = BASE_TRY(api.getObject(restoreTaskPath(args[0])));
        Output& out = c.runtime().out;
        out.Printf("Task ID:    %s\n", args[0]);
        out.Printf("Status:     %s\n", textOf(t, "status"));
        // The request is echoed line by line, and a field that is missing or of another type loses
        // its line. The list command shows "-" in that case because a table cell has to be filled.
        if (const base::Json* req = member(t, "request"); req != nullptr && req->is_object()) {
          const base::Json* v = member(*req, "source_id");
          if (v != nullptr && v->is_number()) out.Printf("Source ID:  %d\n", toInt64(v));
          v = member(*req, "snapshot_time");
          if (v != nullptr && v->is_number()) out.Printf("Snapshot:   %s\n", formatTime(toInt64(v)));
          v = member(*req, "mode");
          if (v != nullptr && v->is_string()) out.Printf("Mode:       %s\n", v->get<std::string>());
          v = member(*req, "dest_path");
          if (v != nullptr && v->is_string()) out.Printf("Dest:       %s\n", v->get<std::string>());
        }
        // The line break is held back so that failures can join the same line, as in "8 restored /
        // 10 total (2 failed)".
        out.Printf("Files:      %d restored / %d total", wholeOf(t, "restored_files"), wholeOf(t, "total_files"));
        if (wholeOf(t, "failed_files") > 0) out.Printf(" (%d failed)", wholeOf(t, "failed_files"));
        out.Print("\n");
        out.Printf("Bytes:      %s / %s\n", formatBytes(wholeOf(t, "restored_bytes")),
                   formatBytes(wholeOf(t, "total_bytes")));
        // Speed, ETA and the two times below are printed only when above zero, so a task without a
        // value for one of them shows no line for it.
        if (wholeOf(t, "bytes_per_second") > 0) {
          out.Printf("Speed:      %s/s\n", formatBytes(wholeOf(t, "bytes_per_second")));
        }
        if (wholeOf(t, "estimated_eta_sec") > 0) {
          out.Printf("ETA:        %ds\n", wholeOf(t, "estimated_eta_sec"));
        }
        if (const std::string cur = textOf(t, "current_file"); !cur.empty()) {
          out.Printf("Current:    %s\n", cur);
        }
        if (wholeOf(t, "started_at") > 0) {
          out.Printf("Started:    %s\n", formatTime(wholeOf(t, "started_at")));
        }
        if (wholeOf(t, "finished_at") > 0) {
          out.Printf("Finished:   %s\n", formatTime(wholeOf(t, "finished_at")));
        }
        // The heading and its leading blank line appear only for a non-empty array. Entries that
        // are not objects are passed over, since the path and message are read by key.
        if (const base::Json* errs = member(t, "errors"); errs != nullptr && errs->is_array() && !errs->empty()) {
          out.Printf("\nErrors (%d):\n", errs->size());
          for (const auto& e : *errs) {
            if (!e.is_object()) continue;
            out.Printf("  %s: %s\n", textOf(e, "rel_path"), textOf(e, "error"));
          }
        }
        return base::OkStatus();
      });
  get->ExactArgs(1);
  // Add takes ownership, and get is null after the move. Settings such as ExactArgs must therefore
  // be made before this line; the same holds for cancel.
  cmd->Add(std::move(get));

  auto cancel = apiCommand("cancel <task-id>", "Cancel a restore task",
                           [](Command& c, APIClient& api, const Args& args) -> base::Status {
                             // Uses the same path as get, with the DELETE method and no body. Only
                             // success or failure matters here: the answer's content is not read,
                             // and the id printed is the one the user typed.
                             BASE_RETURN_IF_ERROR(api.doRequest("DELETE", restoreTaskPath(args[0]), nullptr, false, 2));
                             c.runtime().out.Printf("Restore task cancelled: %s\n", args[0]);
                             return base::OkStatus();
                           });
  cancel->ExactArgs(1);
  cmd->Add(std::move(cancel));
  return cmd;
}

std::unique_ptr<Command> newMountCmd() {
  struct Opts {
    int64_t source = 0, snapshot = 0;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = apiCommand(
      "mount", "Mount a snapshot as a read-only filesystem",
      [o](Command& c, APIClient& api, const Args&) -> base::Status {
        // The snapshot value goes out as typed, without the seconds conversion that restore-task
        // start applies. The Timestamp column of the snapshots command prints the number in the
        // form meant for this flag.
        base::Json body{{"source_id", o->source}, {"snapshot_time", o->snapshot}};
        base::Json r = BASE_TRY(api.postObject("/mount/mount", &body));
        Output& out = c.runtime().out;
        out.Printf("Mounted: %s\n", textOf(r, "path"));
        // The type line depends on the answer: an empty mount_type drops it, while the path is
        // printed in either case.
        if (const std::string type = textOf(r, "mount_type"); !type.empty()) out.Printf("Type:   %s\n", type);
        out.Print("Mount persists after this command. Unmount via Web UI or server restart.\n");
        return base::OkStatus();
      },
      "Mount a snapshot read-only.\n\n"
      "The server creates and manages the mount point and returns its path. The mount\n"
      "persists after this command returns; remove it through the web interface or by\n"
      "restarting the server. The command only triggers the mount and does not block.");
  cmd->Flag("source", &o->source, 0, "Source ID (required)");
  cmd->Flag("snapshot", &o->snapshot, 0, "Snapshot timestamp (required)");
  cmd->MarkRequired("source");
  cmd->MarkRequired("snapshot");
  return cmd;
}

}  // namespace tarnel::cli
