// staging push and staging push-ai: hand changed files to the server's
// staging area. Every check the client makes comes before any request.
#include <memory>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/cli/commands.h"
#include "pkg/cli/output.h"

namespace tarnel::cli {
namespace {

// Filled by the flags of newPushCmd and read by pushBody. The files string holds a JSON array and
// paths holds the comma-separated shorthand; both may be given in one push, and their entries are
// joined.
struct PushOpts {
  int64_t source = 0;
  std::string message, files, paths, sessionID;
};

// Both limits are inclusive: 500 entries pass and 501 fail. The count covers --files and --paths
// together.
constexpr size_t kMaxPushFiles = 500;
constexpr size_t kMaxPushMessage = 1000;

// The request body of a push, or the first failing check.
base::Result<base::Json> pushBody(const PushOpts& o) {
  // 0 is the flag's default, so this catches an omitted --source. newPushCmd does not mark the
  // flag as required, which leaves the check to this line.
  if (o.source == 0) return base::Error("--source is required");
  base::Json entries = base::Json::array();
  // "[]" is the default of --files, so an unused flag skips decoding just as an empty one does.
  if (!o.files.empty() && o.files != "[]") {
    auto decoded = decodeObjectList(o.files);
    if (!decoded.ok()) return base::Errorf("invalid --files JSON: %w", decoded.error());
    entries = std::move(*decoded);
  }
  if (!o.paths.empty()) {
    std::string_view rest = o.paths;
    while (true) {
      // When no comma is left, comma is npos and substr takes the whole remainder, which makes the
      // last piece go through the same steps before the loop breaks.
      const size_t comma = rest.find(',');
      std::string_view piece = base::TrimSpace(rest.substr(0, comma));
      // Blank pieces are dropped, so "a.go, ,b.go" gives two entries and a trailing comma does no
      // harm.
      if (!piece.empty()) {
        std::string action = "modify";
        // Only one leading sign is taken off: "+a.go" becomes add a.go, "-b.go" becomes delete
        // b.go and "c.go" stays modify. A lone "+" leaves an empty path, which the rel_path check
        // below rejects.
        if (piece.front() == '+' || piece.front() == '-') {
          action = piece.front() == '+' ? "add" : "delete";
          piece.remove_prefix(1);
        }
        entries.push_back(base::Json{{"rel_path", std::string(piece)}, {"action", action}});
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Checked after both sources are merged, so --paths "," also ends here: it is not empty but
  // yields no entry.
  if (entries.empty()) return base::Error("at least one file is required (--files or --paths)");
  if (entries.size() > kMaxPushFiles) {
    return base::Error(base::Format("too many files: %d (max %d)", entries.size(), kMaxPushFiles));
  }
  // Checks and normalises in place, for both sources alike. The index in the messages starts at 0
  // and runs through the --files entries first, then those from --paths.
  for (size_t i = 0; i < entries.size(); ++i) {
    base::Json& e = entries[i];
    std::string rel = textOf(e, "rel_path");
    if (rel.empty()) return base::Error(base::Format("file[%d]: rel_path is required", i));
    // Turns Windows separators into slashes, so src\x.go is sent as src/x.go.
    for (char& ch : rel) {
      if (ch == '\\') ch = '/';
    }
    e["rel_path"] = rel;
    std::string action = textOf(e, "action");
    // An entry from --files may leave out its action; it is written back as modify so that the
    // server receives an explicit value.
    if (action.empty()) {
      action = "modify";
      e["action"] = action;
    }
    if (action != "add" && action != "modify" && action != "delete") {
      return base::Error(base::Format("file[%d]: invalid action %q (use add/modify/delete)", i, action));
    }
  }
  if (o.message.size() > kMaxPushMessage) return base::Error("message too long (max 1000 characters)");
  // entries is moved from here and must not be read afterwards, which is why the checks on it
  // stand above.
  base::Json body{{"source_id", o.source}, {"message", o.message}, {"files", std::move(entries)}, {"trigger", "cli"}};
  if (!o.sessionID.empty()) body["session_id"] = o.sessionID;
  return body;
}

// Builds both push commands, which differ only in name, endpoint and help text. Flags, checks,
// request body and output are shared, so a change here affects push and push-ai alike.
std::unique_ptr<Command> newPushCmd(const std::string& name, const std::string& endpoint, const std::string& shortHelp,
                                    const std::string& longHelp) {
  auto o = std::make_shared<PushOpts>();
  auto cmd = std::make_unique<Command>(name, shortHelp, longHelp);
  // endpoint is captured by copy because the parameter is a reference that may be gone when the
  // command runs. SetRun is used directly so that pushBody comes before getAPIClient: a bad flag
  // is reported without a client being set up.
  cmd->SetRun([o, endpoint](Command& c, const Args&) -> base::Status {
    base::Json body = BASE_TRY(pushBody(*o));
    APIClient api = BASE_TRY(getAPIClient(c));
    // A push may carry much data: the long client, and a second attempt
    // only where the first cannot have reached the server.
    base::Json r = BASE_TRY(decodeObject(BASE_TRY(api.doRequest("POST", endpoint, &body, true, 1))));
    Output& out = c.runtime().out;
    out.Printf("Staged: %s files (%s) → session %s\n", valueOf(r, "file_count"), formatBytes(wholeOf(r, "total_size")),
               valueOf(r, "session_id"));
    out.Print("Files are protected. Backup will run in background.\n");
    return base::OkStatus();
  });
  cmd->Flag("source", &o->source, 0, "Source ID (required)");
  cmd->Flag("message", &o->message, "", "Backup note/description");
  cmd->Flag("files", &o->files, "[]", "JSON array of file pushes");
  cmd->Flag("paths", &o->paths, "", "Comma-separated file paths (prefix +add, -delete)");
  cmd->Flag("session-id", &o->sessionID, "",
            "Append files to an existing staging session (for batched/continued uploads)");
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newStagingCmd() {
  auto cmd = std::make_unique<Command>("staging", "COW staging area operations");
  cmd->Add(newPushCmd(
      "push", "/staging/push", "Push files to COW staging area (fire-and-forget)",
      "Push changed files to the copy-on-write staging area.\n\n"
      "The files are copied into the staging area at once, so they are protected\n"
      "immediately, and are backed up in the background afterwards. This avoids\n"
      "SQLite deadlocks and keeps the data safe.\n\n"
      "--session-id appends the files to a staging session returned by an earlier\n"
      "push, for uploading a large set of files in batches.\n\n"
      "Examples:\n"
      "  tarnel staging push --source 1 --message \"fix: login check\" --paths \"src/auth.go,src/login.go\"\n"
      "  tarnel staging push --source 1 --message \"update config\" --files '[{\"rel_path\":\"config.yaml\","
      "\"action\":\"modify\"}]'\n"
      "  tarnel staging push --source 1 --files '[{\"rel_path\":\"notes.txt\",\"action\":\"add\","
      "\"content\":\"aGVsbG8K\"}]'\n"
      "  tarnel staging push --source 1 --session-id SESSION --paths \"src/more.go\""));
  // Sends the same body as push, including the "cli" trigger; the endpoint alone tells the server
  // that this is an AI push.
  cmd->Add(newPushCmd(
      "push-ai", "/staging/push-ai", "Push files to staging area (AI-only, forces note_source=ai)",
      "Push changed files to the staging area as written by an AI coding tool.\n\n"
      "The server files the push's commit message as an AI note. This command is\n"
      "meant for AI coding tools, which call it through their skill files; manual\n"
      "pushes use 'tarnel staging push'.\n\n"
      "--session-id appends the files to a staging session returned by an earlier\n"
      "push, for uploading a large set of files in batches.\n\n"
      "Examples:\n"
      "  tarnel staging push-ai --source 1 --message \"feat: add X\" --paths \"src/x.go,src/x_test.go\"\n"
      "  tarnel staging push-ai --source 1 --message \"feat: add X\" --files '[{\"rel_path\":\"src/x.go\","
      "\"action\":\"add\"}]'\n"
      "  tarnel staging push-ai --source 1 --message \"feat: add X\" --session-id SESSION --paths \"src/y.go\""));
  return cmd;
}

}  // namespace tarnel::cli
