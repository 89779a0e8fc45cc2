// backup (and backup cancel), progress and checkpoint.
//
// The outcome of a run is read from its backup sessions, never guessed
// from an empty progress answer: progress records of finished runs are
// handed out once and then dropped, so only GET /sessions/<id> says for
// sure whether a run completed, failed or was cancelled.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "pkg/base/json.h"
#include "pkg/cli/commands.h"
#include "pkg/cli/output.h"

namespace tarnel::cli {
namespace {

using namespace std::chrono_literals;

// The phases after which a run does no more work. Any other text counts as still running, the
// empty string too, so callers drop entries with an empty phase before they rely on this or on
// entryStatus.
bool finalPhase(const std::string& phase) { return phase == "complete" || phase == "error" || phase == "cancelled"; }

// What a progress entry's run is doing: "running", or its last phase.
std::string entryStatus(const base::Json& e) {
  const std::string phase = textOf(e, "phase");
  return finalPhase(phase) ? phase : "running";
}

// Seconds since the entry's start: until its end, or until now.
double entrySeconds(const base::Json& e, int64_t nowMicros) {
  // Both times are in microseconds. Without a positive start there is nothing to measure from, and
  // the result is 0 instead of a huge span counted from time zero.
  const int64_t started = wholeOf(e, "started_at");
  if (started <= 0) return 0;
  // A finished_at that is not positive means the run has not ended, so the caller's clock is used
  // as the end. A start of 1699999900000000 and an end of 1699999930000000 give 30000000 / 1e6 =
  // 30 seconds, however late the question is asked.
  int64_t end = wholeOf(e, "finished_at");
  if (end <= 0) end = nowMicros;
  return static_cast<double>(end - started) / 1e6;
}

// A failed read counts as not idle. A caller that waits for idle therefore polls again after an
// error and does not take the error for the end of the work.
bool stateIdle(APIClient& api) {
  auto st = api.getObject("/backup/state");
  return st.ok() && textOf(*st, "state") == "idle";
}

// How a wait for backup sessions ended.
struct Verdict {
  // NoSession is the starting value, so a Verdict returned before any session was seen already
  // says that the outcome is unknown. Completed is the only kind that both commands turn into an
  // OK status.
  enum Kind { Completed, Failed, Cancelled, Unfinished, NoSession } kind = NoSession;
  base::Json session;                 // the deciding session record
  std::vector<std::string> sessions;  // every session followed
  std::string pending;                // those not ended, ", " between them
  // Set as soon as one running phase has been drawn. checkpoint reads it to end that line before
  // its error text; backup prints a line end after every wait and does not need it.
  bool lineOpen = false;              // a progress line is on the screen without its line end
};

// What a command hands to followSessions. Either sessions holds an id from the start or learn must
// be true; with neither, no session is ever followed and the wait runs through all its polls to
// end as NoSession.
struct FollowSpec {
  int64_t source = 0;                 // 0: all sources
  std::vector<std::string> sessions;  // known at the start
  // Take the session ids of the progress entries seen (all sources, or a
  // run that was joined rather than started).
  bool learn = false;
  // The upper bound of the wait. Each poll that settles nothing is followed by a sleep of 2 s, so
  // 600 polls stand for 1200 seconds; 0 polls means that no session is looked at.
  int polls = 0;
  // Filled with the phase and then the elapsed seconds, so the format must keep a %s before a
  // floating-point conversion.
  std::string runningLine;  // "  Phase: %s  Elapsed: %.0fs", after a carriage return
};

// Polls every 2 s: the progress entries (shown as one line that each poll
// overwrites) and each followed session until all have ended. With all
// sources, the verdict also waits for the server to report no backup held,
// so that runs which start later are followed too.
Verdict followSessions(Command& c, APIClient& api, FollowSpec f) {
  Runtime& rt = c.runtime();
  Verdict v;
  v.sessions = f.sessions;
  // Final records by session id. An id found here is not requested again, and comparing the size
  // of this map with v.sessions tells whether all the followed sessions have ended.
  std::map<std::string, base::Json> ended;
  // Progress comes before the session lookups in each poll, so an id learned from an entry is
  // looked up in the same round. A poll either returns a verdict or sleeps.
  for (int i = 0; i < f.polls; ++i) {
    // A failed progress read is passed over: it costs the display and any new ids for this round,
    // while the sessions already known are still checked below.
    if (auto list = fetchBackupProgressList(api, f.source); list.ok()) {
      bool shown = false;
      for (const auto& e : *list) {
        const std::string phase = textOf(e, "phase");
        // An entry without a phase describes no run. The server's "No backup in progress" answer
        // has this form.
        if (phase.empty()) continue;
        const std::string id = textOf(e, "session_id");
        // Ids are taken from finished entries as well, because such an entry may be seen only
        // once. The same id is never added twice, which the size comparison below depends on. For
        // a single source only the first id is taken; for all sources the list keeps growing while
        // the wait goes on.
        if (f.learn && !id.empty() && std::find(v.sessions.begin(), v.sessions.end(), id) == v.sessions.end() &&
            (f.source == 0 || v.sessions.empty())) {
          v.sessions.push_back(id);
        }
        // Only the first running entry of a poll is drawn. A second one would overwrite it at
        // once, since both start with a carriage return on the same line.
        if (!shown && !finalPhase(phase)) {
          rt.out.Raw("\r");
          rt.out.Printf(f.runningLine, phase, entrySeconds(e, rt.env.nowMicros()));
          shown = v.lineOpen = true;
        }
      }
    }
    for (const auto& id : v.sessions) {
      if (ended.count(id) != 0) continue;
      auto s = api.getObject("/sessions/" + escapePathSegment(id));
      // A read that fails gives an empty status, which is not final, so the session is asked for
      // again in the next poll. The same holds for any status other than the three below: it keeps
      // the wait going.
      const std::string status = s.ok() ? textOf(*s, "status") : "";
      if (status == "completed" || status == "failed" || status == "cancelled") ended[id] = std::move(*s);
    }
    // The order of the tests matters: the state is requested only when sessions are known, all of
    // them have ended and all sources are followed. For a single source its own session is enough
    // and /backup/state is not asked here.
    if (!v.sessions.empty() && ended.size() == v.sessions.size() && (f.source != 0 || stateIdle(api))) {
      // Starts from success with the last session's record and lets worse results replace it. The
      // first failed session wins over everything; a cancelled one only replaces Completed.
      // Sessions that ended completed, cancelled, failed give Failed with the third record, and
      // failed, cancelled stays Failed with the first.
      v.kind = Verdict::Completed;
      v.session = ended[v.sessions.back()];
      for (const auto& id : v.sessions) {
        const std::string status = textOf(ended[id], "status");
        if (status == "failed" && v.kind != Verdict::Failed) {
          v.kind = Verdict::Failed;
          v.session = ended[id];
        } else if (status == "cancelled" && v.kind == Verdict::Completed) {
          v.kind = Verdict::Cancelled;
          v.session = ended[id];
        }
      }
      return v;
    }
    // A run to learn about that showed no session for a while, with
    // nothing held by the server any more, will never show one.
    if (f.learn && v.sessions.empty() && i > 5 && stateIdle(api)) return v;
    // Reached only when this poll settled nothing. The check above needs i > 5, so a run without
    // any session is given up at the seventh poll at the earliest, after six sleeps or 12 seconds.
    rt.env.sleep(2s);
  }
  // The polls are used up. With sessions known the result is Unfinished, and pending names those
  // without a final record, for the caller's message.
  v.kind = v.sessions.empty() ? Verdict::NoSession : Verdict::Unfinished;
  for (const auto& id : v.sessions) {
    if (ended.count(id) == 0) v.pending += (v.pending.empty() ? "" : ", ") + id;
  }
  return v;
}

constexpr const char* kNoSession = "no backup session found: outcome unknown";

}  // namespace

std::unique_ptr<Command> newBackupCmd() {
  struct Opts {
    int64_t source = 0;
    std::string message;
    bool wait = false;
  };
  // The flags are given raw pointers into this object, and they are filled after this function has
  // returned. The copy of the shared pointer held by the run function keeps it alive until then.
  auto o = std::make_shared<Opts>();
  auto cmd = apiCommand("backup", "Trigger a backup (fire-and-forget by default)",
                        [o](Command& c, APIClient& api, const Args&) -> base::Status {
                          base::Json body = base::Json::object();
                          // Zero and negative values both mean all sources, which the request
                          // expresses by leaving source_id out.
                          if (o->source > 0) body["source_id"] = o->source;
                          if (!o->message.empty()) body["message"] = o->message;
                          base::Json r = BASE_TRY(api.postObject("/backup/run", &body));
                          Output& out = c.runtime().out;
                          out.Printf("Backup queued: session %s\n", valueOf(r, "session_id"));
                          // Without --wait the command succeeds once the server has accepted the
                          // request; it says nothing about how the backup ends.
                          if (!o->wait) {
                            out.Print("Use --wait to track progress, or 'tarnel progress' to check status\n");
                            return base::OkStatus();
                          }
                          out.Print("Waiting for backup to complete...\n");
                          FollowSpec f;
                          // Negative input is folded to 0 because followSessions compares the
                          // source with 0 exactly to recognise all sources.
                          f.source = std::max<int64_t>(o->source, 0);
                          const std::string id = textOf(r, "session_id");
                          if (!id.empty()) f.sessions.push_back(id);
                          // With one source and a known id, that session alone decides and the
                          // progress entries serve only for display. For all sources one id is not
                          // enough, as each source may have a session of its own.
                          f.learn = f.source == 0 || id.empty();
                          f.polls = 600;
                          f.runningLine = "  Phase: %s  Elapsed: %.0fs";
                          const Verdict v = followSessions(c, api, f);
                          if (v.kind == Verdict::Completed) {
                            out.Print("\nBackup completed successfully\n");
                            return base::OkStatus();
                          }
                          // Ends the progress line before the error text. The success message
                          // above brings its own leading line end.
                          out.Print("\n");
                          switch (v.kind) {
                            case Verdict::Failed: return base::Error("backup error");
                            case Verdict::Cancelled: return base::Error("backup cancelled");
                            case Verdict::Unfinished:
                              // 600 polls of 2 s each are reported as 1200 seconds.
                              return base::Error(base::Format("backup not finished after %d seconds (session %s)",
                                                              f.polls * 2, v.pending));
                            default: return base::Error(kNoSession);
                          }
                        });
  cmd->Flag("source", &o->source, 0, "Source ID (0 = all)");
  cmd->Flag("message", &o->message, "", "Backup note/description");
  cmd->Flag("wait", &o->wait, false, "Wait for backup completion");

  auto source = std::make_shared<int64_t>();
  auto cancel = apiCommand(
      "cancel", "Cancel an in-progress backup",
      [source](Command& c, APIClient& api, const Args&) -> base::Status {
        Output& out = c.runtime().out;
        // Sends one cancel request. The source printed is the one in the server's answer, not the
        // one that was asked for.
        auto cancelOne = [&](int64_t id) -> base::Status {
          base::Json body = base::Json::object();
          if (id > 0) body["source_id"] = id;
          base::Json r = BASE_TRY(api.postObject("/backup/cancel", &body));
          out.Printf("Backup cancelled. Source: %d\n", wholeOf(r, "source_id"));
          return base::OkStatus();
        };
        // A named source is cancelled without looking at the progress first, so it is the server
        // that decides whether anything is running there.
        if (*source > 0) return cancelOne(*source);
        // The server cancels by source: one request for each running one.
        base::Json list = BASE_TRY(fetchBackupProgressList(api, 0));
        std::vector<int64_t> running;
        for (const auto& e : list) {
          const std::string phase = textOf(e, "phase");
          const int64_t id = wholeOf(e, "source_id");
          // Keeps each source once, even if several entries name it, so that it gets one request.
          // Entries without a positive id are skipped, since cancelOne would send no source_id for
          // them. With source 1 chunking, 2 complete and 3 scanning, the list becomes 1, 3.
          if (!phase.empty() && !finalPhase(phase) && id > 0 &&
              std::find(running.begin(), running.end(), id) == running.end()) {
            running.push_back(id);
          }
        }
        if (running.empty()) return base::Error("no running backup");
        // The first request that fails ends the command with its error. Sources before it are
        // already cancelled by then, and those after it are not asked for.
        for (int64_t id : running) BASE_RETURN_IF_ERROR(cancelOne(id));
        return base::OkStatus();
      },
      "Cancel an in-progress backup by source ID.\n\n"
      "If --source is 0 (default), cancels the currently running backup regardless of\n"
      "source. Otherwise cancels only the backup for the specified source.\n\n"
      "The server returns 400 if no backup is running for the given source.");
  cancel->Flag("source", source.get(), 0, "Source ID (0 = cancel whatever is running)");
  cmd->Add(std::move(cancel));
  return cmd;
}

std::unique_ptr<Command> newProgressCmd() {
  auto source = std::make_shared<int64_t>();
  auto cmd = apiCommand("progress", "Show current backup progress",
                        [source](Command& c, APIClient& api, const Args&) -> base::Status {
                          base::Json list = BASE_TRY(fetchBackupProgressList(api, *source));
                          std::vector<base::Json> shown;
                          for (auto& e : list) {
                            // Filtering comes first so that the count and the numbering below
                            // cover only real runs. The entries are moved out, so list must not be
                            // read after this loop.
                            if (!textOf(e, "phase").empty()) shown.push_back(std::move(e));
                          }
                          Runtime& rt = c.runtime();
                          if (shown.empty()) {
                            rt.out.Print("No backup in progress\n");
                            return base::OkStatus();
                          }
                          for (size_t i = 0; i < shown.size(); ++i) {
                            const base::Json& e = shown[i];
                            if (shown.size() > 1) rt.out.Printf("--- Backup %d ---\n", i + 1);
                            rt.out.Printf("Status:       %s\n", entryStatus(e));
                            rt.out.Printf("Phase:        %s\n", textOf(e, "phase"));
                            // Without a start time the line is left out, as entrySeconds would
                            // return 0 and look like a run that has just begun.
                            if (wholeOf(e, "started_at") > 0) {
                              rt.out.Printf("Elapsed:      %.0f seconds\n", entrySeconds(e, rt.env.nowMicros()));
                            }
                            if (present(e, "source_id")) rt.out.Printf("Source ID:    %s\n", valueOf(e, "source_id"));
                            if (present(e, "processed_files")) {
                              rt.out.Printf("Files backed up: %s\n", valueOf(e, "processed_files"));
                            }
                            if (present(e, "total_bytes")) {
                              rt.out.Printf("Total bytes:  %s\n", formatBytes(wholeOf(e, "total_bytes")));
                            }
                            if (present(e, "new_bytes")) {
                              rt.out.Printf("New data:     %s\n", formatBytes(wholeOf(e, "new_bytes")));
                            }
                          }
                          return base::OkStatus();
                        });
  cmd->Flag("source", source.get(), 0, "Source ID (0 = all)");
  return cmd;
}

std::unique_ptr<Command> newCheckpointCmd() {
  struct Opts {
    int64_t source = 0, timeout = 600;
    std::string message;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = apiCommand(
      "checkpoint", "Create a backup checkpoint before major changes (waits for completion)",
      [o](Command& c, APIClient& api, const Args&) -> base::Status {
        Output& out = c.runtime().out;
        base::Json body = base::Json::object();
        if (o->source > 0) body["source_id"] = o->source;
        // An explicitly empty --message also gets the standard text, so a checkpoint request
        // always carries a message.
        body["message"] = o->message.empty() ? "checkpoint: pre-change backup" : o->message;
        body["trigger"] = "checkpoint";
        FollowSpec f;
        f.source = std::max<int64_t>(o->source, 0);
        auto started = api.doRequest("POST", "/backup/run", &body, false, 2);
        if (started.ok()) {
          base::Json r = BASE_TRY(decodeObject(*started));
          out.Printf("Checkpoint backup started: session %s\n", valueOf(r, "session_id"));
          out.Print("Waiting for backup to complete...\n");
          const std::string id = textOf(r, "session_id");
          if (!id.empty()) f.sessions.push_back(id);
          f.learn = f.source == 0 || id.empty();
        } else {
          // Only a run of this source that is already going is joined:
          // the checkpoint is confirmed by that run's session.
          const APIError* e = base::As<APIError>(started.error());
          if (e == nullptr || e->status != 409 ||
              (e->code != "backup_already_running" && e->code != "backup_running")) {
            return base::Errorf("failed to trigger backup: %w", started.error());
          }
          out.Print("Backup already in progress, waiting for it to complete...\n");
          f.learn = true;
        }
        // A timeout below 1 falls back to 600 seconds instead of giving a wait without polls.
        const int64_t limit = o->timeout < 1 ? 600 : o->timeout;
        // Two seconds per poll, rounded down: 7 gives 3 polls and 1 gives none, which times out at
        // once. The cap keeps a very large value within the range of int.
        f.polls = static_cast<int>(std::min<int64_t>(limit / 2, 1 << 30));
        // A carriage return does not erase the old line. The two trailing spaces cover up to two
        // characters left over from a longer one.
        f.runningLine = "  Phase: %s  Elapsed: %.0fs  ";
        const Verdict v = followSessions(c, api, f);
        if (v.kind == Verdict::Completed) {
          out.Print("\n✓ Checkpoint confirmed: backup completed successfully\n");
          // The details belong to one record. With several sessions v.session would be just the
          // last of them, so they are left out.
          if (v.sessions.size() == 1) {
            const base::Json& s = v.session;
            if (present(s, "source_id")) out.Printf("  Source ID: %s\n", valueOf(s, "source_id"));
            if (present(s, "total_files")) out.Printf("  Files:     %s\n", valueOf(s, "total_files"));
            if (present(s, "total_bytes")) out.Printf("  Size:      %s\n", formatBytes(wholeOf(s, "total_bytes")));
          }
          return base::OkStatus();
        }
        if (v.lineOpen) out.Print("\n");
        switch (v.kind) {
          case Verdict::Failed: {
            std::string why = textOf(v.session, "error_message");
            if (why.empty()) why = "unknown error";
            return base::Error(base::Format("checkpoint failed: backup error: %s", why));
          }
          case Verdict::Cancelled: return base::Error("checkpoint failed: backup was cancelled");
          case Verdict::Unfinished: return base::Error(base::Format("checkpoint timed out after %d seconds", limit));
          default: return base::Error(kNoSession);
        }
      },
      "Create a backup checkpoint before making major changes.\n"
      "This command triggers a backup and waits for it to complete successfully,\n"
      "ensuring you have a verified restore point before proceeding.\n\n"
      "Use this before risky operations like refactoring, deleting files,\n"
      "or making architectural changes. The AI should call this before\n"
      "major modifications to ensure the current state is safely backed up.");
  cmd->Flag("source", &o->source, 0, "Source ID (0 = all sources)");
  cmd->Flag("message", &o->message, "checkpoint: pre-change backup", "Backup note/description");
  cmd->Flag("timeout", &o->timeout, 600, "Maximum wait time in seconds");
  return cmd;
}

}  // namespace tarnel::cli
