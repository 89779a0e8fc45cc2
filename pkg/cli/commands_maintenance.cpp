// retention (apply, gc), db (vacuum, integrity-check) and generate-note.
#include <algorithm>
#include <memory>

#include "pkg/base/json.h"
#include "pkg/cli/commands.h"
#include "pkg/cli/output.h"

namespace tarnel::cli {
namespace {

// Has the server carry out upkeep work (pruning snapshots, collecting unused blobs, maintaining
// the database, writing a note) and prints a short account of each reply. The commands only send
// options and format results: what gets deleted is decided by the server, and a dry run is just a
// flag in the request. Most run functions are wrapped by apiCommand and receive a ready client,
// while the note command creates its own after checking its option. Garbage collection and the
// database commands call doRequest directly, as they set the client and the number of attempts
// themselves.
std::unique_ptr<Command> newRetentionApplyCmd() {
  struct Opts {
    int64_t source = 0;
    std::string policy, custom;
    bool dryRun = false;
  };
  auto o = std::make_shared<Opts>();
  auto cmd =
      apiCommand("apply", "Apply retention policy", [o](Command& c, APIClient& api, const Args&) -> base::Status {
        // The custom configuration travels as a string, exactly as typed. It is not parsed here,
        // so broken JSON is not noticed before the request is sent.
        base::Json body{{"source_id", o->source}, {"policy", o->policy}, {"custom", o->custom}, {"dry_run", o->dryRun}};
        base::Json r = BASE_TRY(api.postObject("/retention/apply", &body));
        Output& out = c.runtime().out;
        if (o->dryRun) out.Print("Dry run - no snapshots will be deleted\n");
        const base::Json* deleted = member(r, "deleted_snapshots");
        // A missing or mistyped list counts as 0. This also protects the loop below, which
        // dereferences the pointer and must not run when it is null.
        const size_t n = deleted != nullptr && deleted->is_array() ? deleted->size() : 0;
        out.Printf("Snapshots to delete: %d\n", n);
        // One line per snapshot: its time, the Timestamp the other commands
        // take, why it goes, its size and files when known.
        for (size_t i = 0; i < n; ++i) {
          const base::Json& s = (*deleted)[i];
          std::string line =
              base::Format("  - %s  %d  %s", formatTime(wholeOf(s, "snapshot_time")), wholeOf(s, "snapshot_time"),
                           textOf(s, "reason").empty() ? std::string("-") : textOf(s, "reason"));
          // Size and file count are left out when the reply lacks them, since printing 0 would
          // claim that the snapshot is empty.
          if (present(s, "total_size")) line += "  " + formatBytes(wholeOf(s, "total_size"));
          if (present(s, "file_count")) line += base::Format("  %d files", wholeOf(s, "file_count"));
          out.Printf("%s\n", line);
        }
        return base::OkStatus();
      });
  cmd->Flag("source", &o->source, 0, "Source ID (required)");
  cmd->Flag("policy", &o->policy, "smart", "Retention policy: keep_all, smart, custom");
  cmd->Flag("custom", &o->custom, "", "Custom GFS config as JSON (e.g. '{\"hourly\":48,\"yearly\":0}')");
  cmd->Flag("dry-run", &o->dryRun, false, "Show what would be deleted");
  cmd->MarkRequired("source");
  return cmd;
}

// Sends one collection request and reports deleted blobs, trashed blobs and freed bytes. Because
// the request is made only once, an error doesn't prove that nothing was collected: the server may
// have started the work before the reply was lost.
std::unique_ptr<Command> newRetentionGCCmd() {
  struct Opts {
    std::string repo, preset;
    bool dryRun = false, force = false, fullScan = false;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = apiCommand(
      "gc", "Run garbage collection on a repository",
      [o](Command& c, APIClient& api, const Args&) -> base::Status {
        // All options are sent on every call, including the false ones. The preset name is passed
        // on as typed, without a check against the three names in the help.
        base::Json body{{"repo_path", o->repo},
                        {"dry_run", o->dryRun},
                        {"force", o->force},
                        {"full_scan", o->fullScan},
                        {"safety_preset", o->preset}};
        // A collection can run for minutes: the long client, and no second
        // run of it after the first may have reached the server.
        base::Json r = BASE_TRY(decodeObject(BASE_TRY(api.doRequest("POST", "/retention/gc", &body, true, 1))));
        Output& out = c.runtime().out;
        if (o->dryRun) out.Print("Dry run - no blobs will be deleted\n");
        // A dry run counts what would go; a real one what went: the blobs
        // the server names as deleted (a local or cloud collection leaves
        // its confirmed-deletion count at 0).
        int64_t deleted = wholeOf(r, "orphan_blobs");
        // Takes the larger of the two figures instead of their sum, as both describe the same
        // deletions. Three listed hashes with a confirmed count of 0 give 3; no list with a
        // confirmed count of 5 gives 5.
        if (!o->dryRun) {
          const base::Json* hashes = member(r, "deleted_blob_hashes");
          // The cast is needed because std::max accepts only two arguments of the same type, and
          // size() is unsigned. A missing list gives 0 and leaves the decision to the confirmed
          // count.
          deleted = hashes != nullptr && hashes->is_array() ? static_cast<int64_t>(hashes->size()) : 0;
          deleted = std::max(deleted, wholeOf(r, "confirmed_deletions"));
        }
        out.Printf("Deleted blobs: %d\n", deleted);
        // Blobs in the trash are waiting for a later deletion, so they are reported apart from the
        // deleted ones.
        out.Printf("Trashed blobs: %d\n", wholeOf(r, "pending_deletions"));
        out.Printf("Reclaimed space: %d bytes\n", wholeOf(r, "bytes_freed"));
        return base::OkStatus();
      },
      "Run garbage collection to delete orphaned blobs and reclaim storage space.\n\n"
      "Deletion has two phases (blobs go to the trash first) and safety presets guard\n"
      "against accidental data loss. The server applies:\n\n"
      "  Preset       MinBlobAge  TrashRetention  MarginBetweenGC\n"
      "  aggressive   5m          4h              1h\n"
      "  normal       5m          24h             4h   (default)\n"
      "  paranoid     5m          72h             24h\n\n"
      "WARNING: --force bypasses the margin between collections.");
  cmd->Flag("repo", &o->repo, "", "Repository path (required)");
  cmd->Flag("dry-run", &o->dryRun, false, "Show what would be deleted without actually deleting");
  cmd->Flag("force", &o->force, false, "Bypass MarginBetweenGC protection (WARNING: use with caution)");
  cmd->Flag("full-scan", &o->fullScan, false, "Perform full scan instead of incremental");
  // The default "normal" is set on the client side and sent explicitly, so a changed default on
  // the server would not affect this command.
  cmd->Flag("safety-preset", &o->preset, "normal", "Safety preset: aggressive, normal, paranoid");
  cmd->MarkRequired("repo");
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newRetentionCmd() {
  auto cmd = std::make_unique<Command>("retention", "Retention policy and garbage collection operations");
  cmd->Add(newRetentionApplyCmd());
  cmd->Add(newRetentionGCCmd());
  return cmd;
}

// Both sub-commands post without a body and pass false and 2 where the collection passes true and
// 1: the ordinary client, and a second attempt allowed, since repeating a vacuum or a check does
// no damage.
std::unique_ptr<Command> newDBCmd() {
  auto cmd = std::make_unique<Command>("db", "Database maintenance operations",
                                       "Maintain the server's internal SQLite metadata database.\n\n"
                                       "  vacuum           reclaim free space (incremental vacuum and WAL checkpoint)\n"
                                       "  integrity-check  run the database's integrity check and report its status\n\n"
                                       "Run vacuum periodically on long-running instances, and integrity-check when\n"
                                       "corruption is suspected (unexpected errors, missing data).");
  cmd->Add(
      apiCommand("vacuum", "Reclaim database free space", [](Command& c, APIClient& api, const Args&) -> base::Status {
        // Only success or failure matters here; the content of the reply is dropped.
        BASE_RETURN_IF_ERROR(api.doRequest("POST", "/database/vacuum", nullptr, false, 2));
        c.runtime().out.Print("Database vacuumed successfully.\n");
        return base::OkStatus();
      }));
  cmd->Add(apiCommand(
      "integrity-check", "Run database integrity check", [](Command& c, APIClient& api, const Args&) -> base::Status {
        base::Json r =
            BASE_TRY(decodeObject(BASE_TRY(api.doRequest("POST", "/database/integrity-check", nullptr, false, 2))));
        Output& out = c.runtime().out;
        // Printed before the status is judged, so that the details of a failed check are seen and
        // not just the error.
        out.Printf("Status: %s\nResult: %s\n", textOf(r, "status"), textOf(r, "result"));
        // Anything other than exactly "ok" makes the command fail, including a reply without a
        // status. Scripts can thus rely on the command's result without reading the text.
        if (textOf(r, "status") != "ok") return base::Error("integrity check reported errors");
        return base::OkStatus();
      }));
  return cmd;
}

// Uses SetRun instead of apiCommand, so the source is checked before a client is created. The
// server stores the note; the text printed here is only a copy for the user.
std::unique_ptr<Command> newGenerateNoteCmd() {
  auto source = std::make_shared<int64_t>();
  auto cmd = std::make_unique<Command>("generate-note", "Generate an AI backup note from recent changes",
                                       "Generate an AI backup note from the latest snapshot data.\n\n"
                                       "The note is saved automatically and shown in the snapshot's AI notes section.");
  cmd->SetRun([source](Command& c, const Args&) -> base::Status {
    // Marking the flag as required covers leaving it out; this test also catches an explicit
    // --source 0, which names no source.
    if (*source == 0) return base::Error("--source is required");
    APIClient api = BASE_TRY(getAPIClient(c));
    base::Json body{{"source_id", *source}};
    base::Json r = BASE_TRY(api.postObject("/ai/generate-note", &body));
    const std::string note = textOf(r, "note");
    // An empty note is not an error: the request went through but produced no text, and the
    // command says so and succeeds.
    c.runtime().out.Print(note.empty() ? "No note generated\n" : note + "\n");
    return base::OkStatus();
  });
  cmd->Flag("source", source.get(), 0, "Source ID (required)");
  cmd->MarkRequired("source");
  return cmd;
}

}  // namespace tarnel::cli
