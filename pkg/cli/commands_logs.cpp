// logs (list, stats, raw), sessions (list, stats) and oversight (health,
// alerts): read-only queries.
#include <memory>

#include "pkg/base/json.h"
#include "pkg/cli/commands.h"
#include "pkg/cli/output.h"

namespace tarnel::cli {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// Returns the bare path when there are no parameters, so no stray "?" is sent. The health command
// relies on this, as all its filters are optional; the list commands and the session statistics
// start with at least one parameter. The path must not contain a "?" already, since one is added
// without looking.
std::string withQuery(const std::string& path, const Query& q) {
  return q.empty() ? path : path + "?" + encodeQuery(q);
}

// Collects the flags into a query, fetches one page and prints it as a table. There is no loop
// over pages: to see more, the user runs the command again with a higher --offset.
std::unique_ptr<Command> newLogsListCmd() {
  struct Opts {
    // The defaults 50 and 0 appear again in the Flag calls below, so a change has to be made in
    // both places.
    int64_t source = 0, limit = 50, offset = 0;
    std::string level, stage, search;
  };
  auto o = std::make_shared<Opts>();
  auto cmd =
      apiCommand("list", "List structured log entries", [o](Command& c, APIClient& api, const Args&) -> base::Status {
        // Limit and offset are sent on every call, even when the offset is 0. The filters that
        // follow are added only when set, because an empty filter value would be a different
        // request from no filter.
        Query q{{"limit", std::to_string(o->limit)}, {"offset", std::to_string(o->offset)}};
        // Zero stands for all sources, so only a positive ID becomes a filter.
        if (o->source > 0) q.emplace_back("source_id", std::to_string(o->source));
        if (!o->level.empty()) q.emplace_back("level", o->level);
        if (!o->stage.empty()) q.emplace_back("stage", o->stage);
        if (!o->search.empty()) q.emplace_back("search", o->search);
        base::Json page = BASE_TRY(api.getObject(withQuery("/logs", q)));
        Output& out = c.runtime().out;
        const base::Json* items = member(page, "items");
        // A missing list, a value of another type and an empty list all count as no result. The
        // null test must stay first, as the others dereference the pointer. A page past the last
        // entry also ends here, so no total is printed for it.
        if (items == nullptr || !items->is_array() || items->empty()) {
          out.Print("No log entries\n");
          return base::OkStatus();
        }
        // The widths 20, 7 and 12 must match those in the row format below, or the headings no
        // longer stand over their columns. The message comes last without a width because its
        // length varies.
        out.Printf("%-20s %-7s %-12s %s\n", "Time", "Level", "Stage", "Message");
        out.Print(repeat("─", 80) + "\n");
        for (const auto& e : *items) {
          std::string when = formatTime(wholeOf(e, "timestamp"));
          // A "-" from formatTime is taken to mean that the entry has no usable timestamp, so the
          // creation time is tried instead. If that gives "-" as well, the dash stays in the
          // column.
          if (when == "-") when = formatTime(wholeOf(e, "created_at"));
          std::string stage = textOf(e, "stage");
          // Keeps the column visibly filled, so that the message doesn't appear to belong to an
          // entry whose stage was cut off.
          if (stage.empty()) stage = "-";
          out.Printf("%-20s %-7s %-12s %s\n", when, textOf(e, "level"), stage, textOf(e, "message"));
        }
        // The total is the figure the server reports, not the number of rows printed above: with a
        // limit of 50 and 120 matching entries, 50 rows can stand over a total of 120.
        out.Printf("\nTotal: %d, has_more: %v\n", wholeOf(page, "total"), isTrue(page, "has_more"));
        return base::OkStatus();
      });
  cmd->Flag("source", &o->source, 0, "Filter by source ID");
  cmd->Flag("limit", &o->limit, 50, "Max entries to return");
  cmd->Flag("offset", &o->offset, 0, "Pagination offset");
  cmd->Flag("level", &o->level, "", "Filter by level (debug/info/warn/error)");
  cmd->Flag("stage", &o->stage, "", "Filter by stage (backup/restore/gc/...)");
  cmd->Flag("search", &o->search, "", "Full-text search in message");
  return cmd;
}

std::unique_ptr<Command> newLogsStatsCmd() {
  // A single option needs no struct. make_shared sets the integer to 0, and the copy captured by
  // the lambda keeps it alive for the raw pointer that the flag gets from source.get().
  auto source = std::make_shared<int64_t>();
  auto cmd = apiCommand("stats", "Show aggregated log statistics",
                        [source](Command& c, APIClient& api, const Args&) -> base::Status {
                          std::string path = "/logs/stats";
                          // The parameter is an integer and needs no escaping, so it is appended
                          // directly: source 7 gives "/logs/stats?source_id=7", and 0 leaves the
                          // path without a query.
                          if (*source > 0) path += base::Format("?source_id=%d", *source);
                          base::Json r = BASE_TRY(api.getObject(path));
                          c.runtime().out.Print(encodeSorted(r) + "\n");
                          return base::OkStatus();
                        });
  cmd->Flag("source", source.get(), 0, "Filter by source ID (0 = all sources)");
  return cmd;
}

// Uses getRaw instead of getObject, because the reply is plain text that would fail to parse as
// JSON.
std::unique_ptr<Command> newLogsRawCmd() {
  auto bytes = std::make_shared<int64_t>();
  auto cmd = apiCommand(
      "raw", "Show raw tail of the rotating log file",
      [bytes](Command& c, APIClient& api, const Args&) -> base::Status {
        std::string path = "/logs/raw";
        // With 0 or a negative number no size is sent, and the server chooses how much to return.
        if (*bytes > 0) path += base::Format("?bytes=%d", *bytes);
        // Printed exactly as received, without an added newline, so that piped output equals the
        // server's text.
        c.runtime().out.Print(BASE_TRY(api.getRaw(path)));
        return base::OkStatus();
      },
      "Show the raw tail of the server's on-disk rotating log file.\n\n"
      "The result is plain text, not JSON: useful when the structured log store is\n"
      "unavailable, or for literal lines to search or pipe. Default 64 KB, maximum\n"
      "512 KB.");
  // 65536 is 64 * 1024 and 524288 is 512 * 1024, the 64 KB and 512 KB of the help text. The
  // maximum is not checked here: a larger number is sent on as given.
  cmd->Flag("bytes", bytes.get(), 65536, "Bytes to read from tail (max 524288)");
  return cmd;
}

// Follows the same steps as newLogsListCmd, with its own filters and a default page of 20. The
// status and trigger words in the flag help are not checked here but sent as typed.
std::unique_ptr<Command> newSessionsListCmd() {
  struct Opts {
    int64_t source = 0, limit = 20, offset = 0;
    std::string status, trigger;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = apiCommand("list", "List backup sessions", [o](Command& c, APIClient& api, const Args&) -> base::Status {
    Query q{{"limit", std::to_string(o->limit)}, {"offset", std::to_string(o->offset)}};
    if (o->source > 0) q.emplace_back("source_id", std::to_string(o->source));
    if (!o->status.empty()) q.emplace_back("status", o->status);
    if (!o->trigger.empty()) q.emplace_back("trigger", o->trigger);
    base::Json page = BASE_TRY(api.getObject(withQuery("/sessions", q)));
    Output& out = c.runtime().out;
    const base::Json* items = member(page, "items");
    // Treats a missing, mistyped or empty list alike, and leaves before the heading so that no
    // table without rows is printed.
    if (items == nullptr || !items->is_array() || items->empty()) {
      out.Print("No sessions found\n");
      return base::OkStatus();
    }
    out.Printf("%-24s %-10s %-8s %-20s %-8s %s\n", "Session ID", "Status", "Trigger", "Started", "Duration", "Source");
    out.Print(repeat("─", 90) + "\n");
    for (const auto& s : *items) {
      // Below one second the time stays in whole milliseconds, from there on in seconds with one
      // decimal: 999 gives "999ms", 1000 gives "1.0s" and 90000 gives "90.0s". The cast to double
      // is needed, as the integer division 1500 / 1000 would lose the half second.
      const int64_t ms = wholeOf(s, "duration_ms");
      const std::string duration =
          ms < 1000 ? base::Format("%dms", ms) : base::Format("%.1fs", static_cast<double>(ms) / 1000);
      std::string source = textOf(s, "source_name");
      // A session whose source has no name in the reply is still identifiable by its number: ID 7
      // is shown as "src#7".
      if (source.empty()) source = "src#" + valueOf(s, "source_id");
      // Left-aligned widths pad short values but don't cut long ones, so an ID of more than 24
      // characters is shown in full and pushes the rest of its row to the right.
      out.Printf("%-24s %-10s %-8s %-20s %-8s %s\n", textOf(s, "id"), textOf(s, "status"), textOf(s, "trigger"),
                 formatTime(wholeOf(s, "started_at")), duration, source);
    }
    out.Printf("\nTotal: %d\n", wholeOf(page, "total"));
    return base::OkStatus();
  });
  cmd->Flag("source", &o->source, 0, "Filter by source ID");
  cmd->Flag("status", &o->status, "", "Filter by status (running/completed/failed/cancelled)");
  cmd->Flag("trigger", &o->trigger, "", "Filter by trigger (manual/schedule/watch/api/checkpoint)");
  cmd->Flag("limit", &o->limit, 20, "Max sessions to return");
  cmd->Flag("offset", &o->offset, 0, "Pagination offset");
  return cmd;
}

// Turns the reply into a short readable summary, unlike the log statistics, which are printed as
// JSON.
std::unique_ptr<Command> newSessionsStatsCmd() {
  struct Opts {
    int64_t source = 0, days = 30;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = apiCommand("stats", "Show backup session statistics",
                        [o](Command& c, APIClient& api, const Args&) -> base::Status {
                          Query q{{"days", std::to_string(o->days)}};
                          if (o->source > 0) q.emplace_back("source_id", std::to_string(o->source));
                          base::Json s = BASE_TRY(api.getObject(withQuery("/sessions/stats", q)));
                          Output& out = c.runtime().out;
                          // The number of days is the one requested with --days, not a value from
                          // the reply.
                          out.Printf("Sessions:     %d (last %d days)\n", wholeOf(s, "total_sessions"), o->days);
                          // The rate arrives as a fraction and is shown as a percentage: 0.975
                          // becomes "97.5%". The dedup rate below is treated the same way.
                          out.Printf("Success rate: %.1f%%\n", numberOf(s, "success_rate") * 100);
                          out.Printf("Total new:    %s\n", formatBytes(wholeOf(s, "total_new_bytes")));
                          // The average arrives in milliseconds, so 2500 is printed as "2.5s".
                          out.Printf("Avg duration: %.1fs\n", numberOf(s, "avg_duration_ms") / 1000);
                          out.Printf("Avg dedup:    %.1f%%\n", numberOf(s, "avg_dedup_rate") * 100);
                          return base::OkStatus();
                        });
  cmd->Flag("source", &o->source, 0, "Filter by source ID (0 = all)");
  cmd->Flag("days", &o->days, 30, "Time window in days");
  return cmd;
}

// Each filter is added independently of the others. With none set, the query is empty, withQuery
// returns the bare path and the request is for a full check.
std::unique_ptr<Command> newOversightHealthCmd() {
  struct Opts {
    int64_t source = 0;
    std::string category, repo;
  };
  auto o = std::make_shared<Opts>();
  auto cmd =
      apiCommand("health", "Run oversight health checks", [o](Command& c, APIClient& api, const Args&) -> base::Status {
        Query q;
        if (o->source > 0) q.emplace_back("source_id", std::to_string(o->source));
        if (!o->category.empty()) q.emplace_back("category", o->category);
        if (!o->repo.empty()) q.emplace_back("repo_path", o->repo);
        base::Json r = BASE_TRY(api.getObject(withQuery("/oversight/health", q)));
        // The report is printed whole as JSON, so problems it contains don't turn the command
        // itself into an error.
        c.runtime().out.Print(encodeSorted(r) + "\n");
        return base::OkStatus();
      });
  cmd->Flag("source", &o->source, 0, "Scope to source ID (requires --category)");
  cmd->Flag("category", &o->category, "", "Check category: backup, retention, gc");
  cmd->Flag("repo", &o->repo, "", "Repository path (for category=gc)");
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newLogsCmd() {
  auto cmd = std::make_unique<Command>("logs", "Query application logs",
                                       "Query the structured application log store.\n\n"
                                       "  list   paginated log entries with filters (level, stage, search)\n"
                                       "  stats  aggregated log statistics by source\n"
                                       "  raw    the raw (unstructured) tail of the rotating log file\n\n"
                                       "raw reads the on-disk rotating log file directly: useful when the structured\n"
                                       "store is unavailable, or when the literal log lines are needed.");
  cmd->Add(newLogsListCmd());
  cmd->Add(newLogsStatsCmd());
  cmd->Add(newLogsRawCmd());
  return cmd;
}

// Only adds the two sub-commands; the requests and the printing happen in their run functions.
std::unique_ptr<Command> newSessionsCmd() {
  auto cmd = std::make_unique<Command>("sessions", "Query backup session history",
                                       "Query the history of backup sessions (each run of a backup).\n\n"
                                       "  list   paginated list with filters (source, status, trigger)\n"
                                       "  stats  aggregates (success rate, average duration, dedup rate)\n\n"
                                       "Sessions here are backup execution records, not login sessions. Use them to\n"
                                       "audit backup history, find failed backups and check dedup efficiency.");
  cmd->Add(newSessionsListCmd());
  cmd->Add(newSessionsStatsCmd());
  return cmd;
}

std::unique_ptr<Command> newOversightCmd() {
  auto cmd = std::make_unique<Command>("oversight", "Show health and alerts from the oversight subsystem",
                                       "Query the oversight subsystem for backup health and active alerts.\n\n"
                                       "  health  run a full health check across all sources and repositories\n"
                                       "  alerts  list the active alerts\n\n"
                                       "health without filters runs all checks; --source with --category scopes it to\n"
                                       "one area (backup, retention or gc).");
  cmd->Add(newOversightHealthCmd());
  // This command has no flags, so it needs no options object and its lambda captures nothing.
  cmd->Add(
      apiCommand("alerts", "List active oversight alerts", [](Command& c, APIClient& api, const Args&) -> base::Status {
        base::Json r = BASE_TRY(api.getObject("/oversight/alerts"));
        Output& out = c.runtime().out;
        const base::Json* alerts = member(r, "alerts");
        const int64_t count = wholeOf(r, "count");
        // Both the reported count and the list must show something. A count of 0 ends the command
        // here even if the list has entries, and a positive count without a usable list prints no
        // heading.
        if (count == 0 || alerts == nullptr || !alerts->is_array() || alerts->empty()) {
          out.Print("No active alerts\n");
          return base::OkStatus();
        }
        // This number comes from the reply, while the numbering of the lines below counts the
        // entries actually in the list.
        out.Printf("Active alerts (%d):\n", count);
        out.Print(repeat("─", 60) + "\n");
        int n = 0;
        for (const auto& a : *alerts) {
          std::string severity = textOf(a, "severity");
          if (severity.empty()) severity = "?";
          std::string text = textOf(a, "message");
          // The title is only a substitute: an alert that has both prints its message alone.
          if (text.empty()) text = textOf(a, "title");
          // The increment comes before the use, so the numbering starts at 1.
          out.Printf("%d. [%s] %s\n", ++n, severity, text);
        }
        return base::OkStatus();
      }));
  return cmd;
}

}  // namespace tarnel::cli
