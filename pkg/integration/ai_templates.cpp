#include "pkg/integration/ai_templates.h"

#include <string_view>

#include "pkg/base/json.h"

namespace tarnel::integration {
namespace {

constexpr std::string_view kTitle = "Tarnel Backup — Auto Push After Coding";
constexpr std::string_view kAgentsTitle = "Agent Instructions — Backup Protocol";

constexpr std::string_view kFrontMatterLong =
    "---\n"
    "name: tarnel-backup\n"
    "description: Pushes code changes to the Tarnel Backup server after completing coding tasks. Invoke it after "
    "every code modification.\n"
    "type: workflow\n"
    "---\n";
constexpr std::string_view kFrontMatterShort =
    "---\n"
    "name: tarnel-backup\n"
    "description: Pushes code changes to the Tarnel Backup server after completing coding tasks.\n"
    "type: workflow\n"
    "---\n";

constexpr std::string_view kWhenLong =
    "Invoke this skill:\n"
    "- after any coding task that creates, modifies or deletes files;\n"
    "- after refactoring or fixing a defect;\n"
    "- after adding a feature or tests;\n"
    "- never skip it, however small the change.\n"
    "\n"
    "### Prerequisites\n"
    "- The Tarnel Backup server is running on this machine.\n"
    "- You know the SOURCE_ID of the backup source that holds this project (`tarnel sources --tls`).\n";
constexpr std::string_view kWhenSentence =
    "After completing any coding task, which means creating, modifying or deleting files.\n";
constexpr std::string_view kWhenShort = "After completing any coding task.\n";
constexpr std::string_view kWhenMustPush =
    "After any coding task in this project you must push the changes to the backup server.\n";
constexpr std::string_view kWhenGeneric =
    "After any coding task in this project you must push the changes to the backup server. This file can be "
    "placed as `TARNEL_BACKUP.md` in a project root for any AI coding tool.\n";

enum class FrontMatter { kNone, kShort, kLong };

struct DocSpec {
  FrontMatter front;
  std::string_view title;
  std::string_view when;
  bool apiTable;
  bool config;
};

// The curl command line up to the URL: the CA certificate when the server
// speaks HTTPS, so the server's identity is checked.
std::string curlPrefix(const std::string& caFile) {
  return caFile.empty() ? "curl" : "curl --cacert \"" + caFile + "\"";
}

std::string apiPushExampleCurl(const std::string& api, const std::string& caFile, bool zh) {
  const std::string msg = zh ? "feat: 添加用户登录\\n\\n- 新增登录表单\\n- 新增会话校验"
                             : "feat: add user login\\n\\n- Add login form\\n- Add session check";
  return curlPrefix(caFile) + " -X POST \"" + api +
         "/staging/push-ai\" \\\n"
         "  -H \"Content-Type: application/json; charset=utf-8\" \\\n"
         "  -d '{\"source_id\": SOURCE_ID, \"message\": \"" +
         msg +
         "\", \"files\": [\n"
         "    {\"rel_path\": \"src/login.ts\", \"action\": \"modify\"},\n"
         "    {\"rel_path\": \"src/session.ts\", \"action\": \"add\"}\n"
         "  ]}'\n";
}

std::string apiPushAppendExampleCurl(const std::string& api, const std::string& caFile) {
  return curlPrefix(caFile) + " -X POST \"" + api +
         "/staging/push-ai\" \\\n"
         "  -H \"Content-Type: application/json; charset=utf-8\" \\\n"
         "  -d '{\"source_id\": SOURCE_ID, \"session_id\": \"SESSION_ID\", \"files\": [\n"
         "    {\"rel_path\": \"src/login.test.ts\", \"action\": \"add\"}\n"
         "  ]}'\n";
}

std::string apiPushPatchExampleCurl(const std::string& api, const std::string& caFile, bool zh) {
  const std::string msg = zh ? "fix: 修正会话过期判断" : "fix: correct session expiry check";
  return curlPrefix(caFile) + " -X POST \"" + api +
         "/staging/push-ai\" \\\n"
         "  -H \"Content-Type: application/json; charset=utf-8\" \\\n"
         "  -d '{\"source_id\": SOURCE_ID, \"message\": \"" +
         msg +
         "\", \"files\": [\n"
         "    {\"rel_path\": \"src/session.ts\", \"action\": \"modify\",\n"
         "     \"patch\": \"--- a/src/session.ts\\n+++ b/src/session.ts\\n@@ -1 +1 @@\\n-const ttl = 60\\n+const "
         "ttl = 3600\\n\",\n"
         "     \"patch_base\": \"<sha256 hex of the file before the change>\"}\n"
         "  ]}'\n";
}

std::string buildSkillTemplate(const DocSpec& d, const std::string& api, const std::string& caFile, bool zh) {
  std::string s;
  // 1-3: front matter, title, when to invoke.
  if (d.front == FrontMatter::kLong) s += std::string(kFrontMatterLong) + "\n";
  if (d.front == FrontMatter::kShort) s += std::string(kFrontMatterShort) + "\n";
  s += "# " + std::string(d.title) + "\n\n";
  if (!d.when.empty()) s += "## When to Invoke\n\n" + std::string(d.when) + "\n";

  // 4: quick start.
  s += "## Quick Start\n\n"
       "After a coding task, push the files you changed to the backup server:\n\n"
       "```bash\n"
       "tarnel staging push-ai --tls --source SOURCE_ID --message \"feat: short summary\" --paths "
       "\"src/app.ts,src/util.ts\"\n"
       "```\n\n"
       "In `--paths`, prefix a path with `+` for a new file and with `-` for a deleted one "
       "(`+src/new.ts,-src/old.ts`).\n\n"
       "Watch the backup with:\n\n"
       "```bash\n"
       "tarnel progress --tls\n"
       "```\n\n"
       "The backup runs in the background; you can go on working.\n\n";

  // 5: common commands.
  s += "## Common Commands\n\n";
  s += zh ? "每个命令行调用都需要 `--tls`，因为服务器使用自签名证书的 HTTPS；也可以一次性设置环境变量 "
            "`TARNEL_TLS=1`。\n\n"
          : "Every command-line call needs `--tls`, because the server speaks HTTPS with a self-signed certificate; "
            "or set the environment variable `TARNEL_TLS=1` once.\n\n";
  s += "| command | what it does |\n"
       "|---|---|\n"
       "| `tarnel sources --tls` | list the sources; find SOURCE_ID |\n"
       "| `tarnel staging push-ai --tls` | push changed files |\n"
       "| `tarnel progress --tls` | show the running backup |\n"
       "| `tarnel checkpoint --tls --source N --message \"before refactor\"` | full backup that blocks until done |\n"
       "| `tarnel snapshots --tls --source N` | list the snapshots |\n"
       "| `tarnel restore <file> --tls --source N --snapshot T` | restore one file |\n\n";

  // 6: message format.
  s += "## Message Format (Git Commit Style)\n\n"
       "- Line 1: a summary with a type prefix, at most 72 characters.\n"
       "- Line 2: empty.\n"
       "- Then one bullet point per significant change.\n\n"
       "Prefixes: feat, fix, refactor, docs, style, test, chore.\n\n";
  if (zh) {
    s += "消息必须用中文书写。示例：\n\n"
         "```\n"
         "feat: 添加用户认证\n"
         "\n"
         "- 新增登录和注销接口\n"
         "- 使用 bcrypt 保存密码哈希\n"
         "- 为认证流程添加测试\n"
         "```\n\n";
  } else {
    s += "Example:\n\n"
         "```\n"
         "feat: add user authentication\n"
         "\n"
         "- Add login and logout endpoints\n"
         "- Store password hashes with bcrypt\n"
         "- Add tests for the authentication flow\n"
         "```\n\n";
  }
  s += "Rules: write the first line in the imperative, one bullet per significant change, and say what changed.\n\n";

  // 7: checkpoint before refactoring.
  s += "## Pre-Refactoring Checkpoint\n\n";
  s += zh ? "在进行重大重构之前，务必先创建检查点。\n\n" : "Always make a checkpoint before a major refactoring.\n\n";
  s += "```bash\n"
       "tarnel checkpoint --tls --source SOURCE_ID --message \"before refactor\"\n"
       "```\n\n"
       "It blocks until the backup completes (up to 600 s); do not start refactoring before it returns.\n\n";

  // 8: authentication.
  s += "## Authentication\n\n"
       "- On the same machine the command-line client and the installed push scripts need no token: the loopback "
       "API needs no token header.\n"
       "- Remotely both read the environment variable `TARNEL_TOKEN`; the scripts fall back to `api_token` of the "
       "client's settings file `~/.tarnel-backup/cli.json` (or of `~/.tarnel-backup/config.json` when `cli.json` "
       "is absent).\n"
       "- curl sends the header `X-Tarnel-Token`, and only for remote use.\n"
       "- Never write a token into a project file.\n";
  if (caFile.empty()) {
    s += "- With HTTPS the client needs `--tls` (or `TARNEL_TLS=1`) and curl needs `--cacert` with the server's CA "
         "certificate.\n\n";
  } else {
    s += "- With HTTPS and the server's self-signed certificate the client needs `--tls` (or `TARNEL_TLS=1`) and "
         "curl needs `--cacert \"" +
         caFile + "\"`.\n\n";
  }

  // 9: file path rules.
  s += "## File Path Rules (CRITICAL)\n\n"
       "- `source_id` must be the source whose `path` contains the edited files; find it with `GET " +
       api +
       "/sources`.\n"
       "  - Example: a source with path `/home/me/project` and the file `/home/me/project/src/a.ts` gives "
       "`rel_path` `src/a.ts`.\n"
       "  - Example: a source with the parent folder `/home/me` and the same file gives `rel_path` "
       "`project/src/a.ts`.\n"
       "- `rel_path` is relative to the source's configured path, not to the project subfolder.\n"
       "- Use forward slashes, also on Windows.\n"
       "- Never push anything outside the source folder.\n"
       "- Never push anything in `.git/`, `node_modules/`, `__pycache__/`, `.venv/`, `dist/`, `build/`, `.next/` "
       "or `target/`.\n"
       "- Never push binary or generated files, secrets or credentials.\n\n";

  // 10: fallback.
  s += "## Fallback: Inline curl\n\n";
  s += zh ? "只有在命令行客户端无法完成任务时才使用 curl，并且直接内联运行，绝不要保存为脚本。适用情况：\n\n"
          : "Use curl only when the command-line client cannot do the job; run it inline and never save it as a "
            "script. The cases:\n\n";
  s += "- you cannot write files: use `content` mode;\n"
       "- you want to send a unified diff: use `patch` mode;\n"
       "- you append files to a session: send `session_id`;\n"
       "- the command-line client is not installed.\n\n";

  // 11: push options.
  s += "## Push Options\n\n"
       "Each file has one content mode; the priority is `content` over `patch` over `source_read`:\n"
       "- `source_read` (the default): the server reads the file from the source folder.\n"
       "- `content`: the file's bytes, base64 for binary files, UTF-8 text otherwise.\n"
       "- `patch`: a unified diff, only with action `modify`; an optional `patch_base` (the SHA-256 hex digest of "
       "the file before the change) makes the push fail with a conflict when the file has changed.\n\n"
       "Append to an earlier push with the `session_id` of its answer: only while that session is still "
       "\"staged\", and only for the same `source_id`.\n\n"
       "The patch format is the one a diff tool writes (`diff -u`, `git diff`). `content` and `patch` exclude "
       "each other.\n\n";

  // 12: curl examples.
  s += "## curl Examples\n\n"
       "```bash\n" +
       apiPushExampleCurl(api, caFile, zh) + "```\n\n```bash\n" + apiPushAppendExampleCurl(api, caFile) +
       "```\n\n```bash\n" + apiPushPatchExampleCurl(api, caFile, zh) +
       "```\n\n"
       "The header `Content-Type: application/json; charset=utf-8`, charset included, is mandatory for curl.\n\n";

  // 13: rules.
  s += "## Rules\n\n"
       "- Always push after a coding task.\n"
       "- Always give a message in the message format above.\n"
       "- Never push files outside the source folder.\n"
       "- Prefer the command-line client to curl.\n"
       "- Never create, generate or rewrite `.ps1` or `.sh` scripts to make a backup; call the installed "
       "`tarnel-push.ps1` or `tarnel-push.sh` when present.\n\n";

  // 14: API endpoints.
  if (d.apiTable) {
    s += "## API Endpoints\n\n"
         "Base: `" +
         api +
         "`\n\n"
         "| method and path | what |\n"
         "|---|---|\n"
         "| `GET /sources` | list the sources |\n"
         "| `POST /staging/push-ai` | push changed files |\n"
         "| `POST /backup/run` | full backup (`force_full: true`) |\n"
         "| `GET /backup/progress` | progress of the running backup |\n"
         "| `GET /snapshots?source_id=ID` | list snapshots |\n"
         "| `GET /files?source_id=ID&snapshot=T&dir=/` | browse a snapshot |\n"
         "| `POST /restore` | restore files |\n"
         "| `GET /notes?source_id=ID` | snapshot notes |\n\n";
  }

  // 15: configuration.
  if (d.config) {
    s += "## Configuration\n\n"
         "- API: " +
         api +
         "\n"
         "- SOURCE_ID: find it with `tarnel sources --tls`.\n\n";
  }

  // 16: recovery.
  s += "## Recovery & Rollback\n\n"
       "- List snapshots: `tarnel snapshots --tls --source SOURCE_ID --limit 20`, or `" +
       curlPrefix(caFile) + " \"" + api +
       "/snapshots?source_id=SOURCE_ID\"`.\n"
       "- A file's version history: `tarnel history <file> --tls --source SOURCE_ID`.\n"
       "- The difference between the last two snapshots: `tarnel diff --tls --source SOURCE_ID`.\n"
       "- Restore one file: `tarnel restore <file> --tls --source SOURCE_ID --snapshot SNAPSHOT_TIME --dest "
       "<folder>`.\n"
       "- Restore several files or folders:\n\n"
       "```bash\n" +
       curlPrefix(caFile) + " -X POST \"" + api +
       "/restore\" \\\n"
       "  -H \"Content-Type: application/json; charset=utf-8\" \\\n"
       "  -d '{\"source_id\": SOURCE_ID, \"snapshot_time\": \"SNAPSHOT_TIME\", \"repo_path\": \"REPO_PATH\", "
       "\"target_dir\": \"/tmp/restore\", \"paths\": [\"src/a.ts\", \"docs\"]}'\n"
       "```\n\n"
       "- Restore progress: `GET " +
       api +
       "/restore/tasks`.\n"
       "- Browse a snapshot: `GET " +
       api +
       "/files` with the query keys `source_id`, `snapshot` and `dir`.\n"
       "- Roll back when the build broke, files were deleted by mistake, you need to compare with a good version, "
       "or one file must be recovered.\n\n";

  // 17: diagnostics.
  s += "## Diagnostics\n\n";
  if (zh) {
    s += "- 推送返回 400 `files_not_found`：source id 与文件所在目录不匹配。\n"
         "- 返回 404 `source_not_found`：source id 不存在。两者都用 `tarnel sources --tls` 找到正确的 ID。\n"
         "- 找不到 `tarnel` 命令：重新安装并勾选“添加到 PATH”，或在安装目录中直接运行。\n"
         "- 备份失败后，用 `tarnel progress --tls` 查看原因。\n\n";
  } else {
    s += "- A push answered 400 `files_not_found`: the source id does not match the folder of the files.\n"
         "- 404 `source_not_found`: the source id does not exist. Fix both with `tarnel sources --tls`.\n"
         "- `tarnel` is not found on the PATH: reinstall with the \"Add to PATH\" option ticked, or run it from its "
         "installation folder.\n"
         "- After a failed backup, check `tarnel progress --tls`.\n\n";
  }
  s += kGeneratedMarkdownMarker;
  s += "\n";
  return s;
}

// Replaces every occurrence of `from` in s.
std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The CA file's path as a literal of each script language, so that no
// character of it is ever read as code.
std::string singleQuoted(const std::string& v) { return "'" + replaceAll(v, "'", "'\\''") + "'"; }
std::string psQuoted(const std::string& v) { return "'" + replaceAll(v, "'", "''") + "'"; }

// The Bash push script. Values reach python3 only as its arguments, never
// pasted into the code it runs, and no value is ever evaluated by the shell.
constexpr std::string_view kPushScriptSh = R"SH(#!/usr/bin/env bash
# tarnel-push.sh: generated by "Sync AI Tool Integrations". Call it; never rewrite it.
# The token comes from TARNEL_TOKEN, else from api_token of ~/.tarnel-backup/cli.json
# (or ~/.tarnel-backup/config.json when cli.json is absent). Never hard-code a token here.
# Best listed in the project's .gitignore.
#
# Usage: tarnel-push.sh [--checkpoint] PROJECT_DIR [MESSAGE] [FILE...]
#   Without files (or with --checkpoint) it runs a full checkpoint backup and waits for it.
set -u

API_BASE="${TARNEL_API_BASE:-__API_BASE__}"
CA_FILE=__CA_FILE__
CHECKPOINT_TIMEOUT=600

for tool in curl python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "ERROR: $tool is required" >&2
    exit 1
  fi
done

WORK="$(mktemp -d)" || exit 1
trap 'rm -rf "$WORK"' EXIT
HEADERS="$WORK/headers"
: >"$HEADERS"
chmod 600 "$HEADERS"

# The token, read by python3 from the settings file named in its arguments.
TOKEN="${TARNEL_TOKEN:-}"
if [ -z "$TOKEN" ]; then
  TOKEN="$(python3 -c '
import json, os, sys
home = sys.argv[1]
cli = os.path.join(home, ".tarnel-backup", "cli.json")
cfg = os.path.join(home, ".tarnel-backup", "config.json")
path = cli if os.path.exists(cli) else cfg
try:
    with open(path, encoding="utf-8") as f:
        tok = json.load(f).get("api_token", "")
    print(tok if isinstance(tok, str) else "")
except Exception:
    print("")
' "${HOME:-}")"
fi
# The token goes to curl through a header file, not its command line.
if [ -n "$TOKEN" ]; then
  printf 'X-Tarnel-Token: %s\n' "$TOKEN" >"$HEADERS"
fi

CURL=(curl -sS -H @"$HEADERS")
if [ -n "$CA_FILE" ]; then
  CURL+=(--cacert "$CA_FILE")
fi

# api METHOD PATH [BODY_FILE] [MAX_TIME]: the answer's body in $WORK/answer, the status on stdout.
api() {
  local method="$1" path="$2" body="${3:-}" max="${4:-}"
  local args=("${CURL[@]}" -X "$method" -o "$WORK/answer" -w '%{http_code}')
  if [ -n "$max" ]; then args+=(--max-time "$max"); fi
  if [ -n "$body" ]; then
    args+=(-H "Content-Type: application/json; charset=utf-8" --data-binary @"$body")
  fi
  "${args[@]}" "$API_BASE$path"
}

# field NAME...: the first of the named keys of the JSON answer (empty when absent).
field() {
  python3 -c '
import json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
except Exception:
    sys.exit(0)
if isinstance(doc, list):
    doc = doc[0] if doc else {}
if isinstance(doc, dict):
    for key in sys.argv[2:]:
        v = doc.get(key)
        if v not in (None, ""):
            print(v)
            break
' "$WORK/answer" "$@"
}

CHECKPOINT=0
if [ "${1:-}" = "--checkpoint" ]; then
  CHECKPOINT=1
  shift
fi
if [ $# -lt 1 ]; then
  echo "usage: tarnel-push.sh [--checkpoint] PROJECT_DIR [MESSAGE] [FILE...]" >&2
  exit 1
fi
PROJECT_DIR="$1"
shift
MESSAGE="${1:-}"
if [ $# -gt 0 ]; then shift; fi
if [ $# -eq 0 ]; then CHECKPOINT=1; fi
if [ "$CHECKPOINT" = 0 ] && [ -z "$MESSAGE" ]; then
  echo "ERROR: a message is required when pushing files" >&2
  exit 1
fi
if [ "${#MESSAGE}" -gt 1000 ]; then
  echo "ERROR: the message is longer than 1000 characters" >&2
  exit 1
fi

# 1. The server must answer.
status="$(api GET /health)"
if [ "$status" != "200" ]; then
  echo "ERROR: the backup server is unreachable at $API_BASE" >&2
  exit 1
fi

# 2. The source that holds the project folder: an equal path, else the
#    longest path that is a prefix of it (letter case and trailing "/" ignored).
status="$(api GET /sources)"
if [ "$status" != "200" ]; then
  echo "ERROR: listing sources failed (HTTP $status)" >&2
  exit 1
fi
CHOICE="$(python3 -c '
import json, os, sys
project = os.path.abspath(sys.argv[2])
def norm(p):
    p = p.rstrip("/\\")
    return (p or "/").lower()
with open(sys.argv[1], encoding="utf-8") as f:
    doc = json.load(f)
sources = doc.get("sources", doc) if isinstance(doc, dict) else doc
sources = [s for s in (sources or []) if isinstance(s, dict)]
p = norm(project)
best = None
for s in sources:
    sp = norm(str(s.get("path", "")))
    if sp == p:
        best = s
        break
    if p.startswith(sp if sp.endswith("/") else sp + "/"):
        if best is None or len(sp) > len(norm(str(best.get("path", "")))):
            best = s
if best is None:
    sys.stderr.write("ERROR: no source holds %s. Sources:\n" % project)
    for s in sources:
        sys.stderr.write("  id=%s path=%s\n" % (s.get("id"), s.get("path")))
    sys.exit(1)
print("%s\t%s\t%s" % (best.get("id"), best.get("path"), project))
' "$WORK/answer" "$PROJECT_DIR")" || exit 1
SOURCE_ID="${CHOICE%%$'\t'*}"
REST="${CHOICE#*$'\t'}"
SOURCE_PATH="${REST%%$'\t'*}"
PROJECT_ABS="${REST#*$'\t'}"

# 3. Checkpoint: a full backup, waited for.
if [ "$CHECKPOINT" = 1 ]; then
  if [ -z "$MESSAGE" ]; then MESSAGE="checkpoint: pre-change backup"; fi
  SESSION=""
  # The state is the server's as a whole: a running backup is waited for
  # only when it is this source's, whose end is then the checkpoint.
  RUNNING=0
  api GET /backup/state >/dev/null
  if [ "$(field state)" = "running" ]; then
    api GET "/backup/progress?source_id=$SOURCE_ID" >/dev/null
    case "$(field status phase)" in
      "" | complete | error | cancelled) ;;
      *)
        RUNNING=1
        SESSION="$(field session_id)"
        ;;
    esac
  fi
  if [ "$RUNNING" = 1 ]; then
    echo "A backup is already running; waiting for it."
  else
    python3 -c '
import json, sys
json.dump({"source_id": int(sys.argv[1]), "message": sys.argv[2], "force_full": True}, sys.stdout)
' "$SOURCE_ID" "$MESSAGE" >"$WORK/body"
    status="$(api POST /backup/run "$WORK/body" 120)"
    case "$status" in
      2??) ;;
      *)
        echo "CHECKPOINT FAILED: the backup did not start (HTTP $status): $(field message error)"
        exit 1
        ;;
    esac
    SESSION="$(field session_id)"
    echo "Backup started, session $SESSION"
  fi
  polls=$((CHECKPOINT_TIMEOUT / 2))
  for ((i = 0; i < polls; i++)); do
    sleep 2
    api GET "/backup/progress?source_id=$SOURCE_ID" >/dev/null
    seen="$(field session_id)"
    state="$(field status phase)"
    # A record of an earlier run is not this checkpoint's outcome.
    if [ -n "$SESSION" ] && [ -n "$seen" ] && [ "$seen" != "$SESSION" ]; then state="queued"; fi
    # The server keeps a finished run's progress only for a moment; once it
    # is gone the run's session tells how it ended.
    if [ -z "$state" ] && [ -n "$SESSION" ]; then
      api GET "/sessions/$SESSION" >/dev/null
      case "$(field status)" in
        completed) state="complete" ;;
        failed)
          echo "CHECKPOINT FAILED: $(field error_message error)"
          exit 1
          ;;
        cancelled) state="cancelled" ;;
        running | queued | "") ;;
        *)
          echo "CHECKPOINT FAILED: the backup ended $(field status)"
          exit 1
          ;;
      esac
    fi
    case "$state" in
      complete)
        echo "CHECKPOINT OK"
        exit 0
        ;;
      error)
        echo "CHECKPOINT FAILED: $(field error warning)"
        exit 1
        ;;
      cancelled)
        echo "CHECKPOINT FAILED: the backup was cancelled"
        exit 1
        ;;
      *) echo "running: ${state:-waiting}" ;;
    esac
  done
  echo "CHECKPOINT FAILED: no result after $CHECKPOINT_TIMEOUT s"
  exit 1
fi

# 4. Push: the request body is built by python3 from the arguments alone.
python3 -c '
import base64, json, os, stat, sys
source_id, source_path, project, message = sys.argv[1:5]
files = sys.argv[5:]
MAX_FILES, MAX_FILE, MAX_TOTAL = 500, 52428800, 524288000
if len(files) > MAX_FILES:
    sys.exit("ERROR: %d files given; at most %d per push" % (len(files), MAX_FILES))
def inside(path, folder):
    p, f = path.lower(), folder.rstrip("/").lower()
    return p == f or p.startswith(f + "/")
# Every limit is checked before any file is read.
planned, total = [], 0
for name in files:
    path = os.path.abspath(name)
    if not inside(path, project):
        sys.exit("ERROR: %s is outside the project folder %s" % (path, project))
    rel = os.path.relpath(path, source_path).replace(os.sep, "/")
    try:
        st = os.stat(path)
        regular = stat.S_ISREG(st.st_mode)
    except OSError:
        regular = False
    if not regular:
        planned.append((rel, None, None))
        continue
    if st.st_size > MAX_FILE:
        sys.exit("ERROR: %s is larger than 50 MiB" % path)
    total += st.st_size
    if total > MAX_TOTAL:
        sys.exit("ERROR: the files add up to more than 500 MiB")
    planned.append((rel, path, st))
entries = []
for rel, path, st in planned:
    if path is None:
        entries.append({"rel_path": rel, "action": "delete"})
        continue
    with open(path, "rb") as f:
        data = f.read()
    entries.append({"rel_path": rel, "action": "modify", "content": base64.b64encode(data).decode("ascii"),
                    "size": len(data), "mtime": int(st.st_mtime * 1000000)})
json.dump({"source_id": int(source_id), "message": message, "files": entries}, sys.stdout)
' "$SOURCE_ID" "$SOURCE_PATH" "$PROJECT_ABS" "$MESSAGE" "$@" >"$WORK/body" || exit 1

status="$(api POST /staging/push-ai "$WORK/body" 120)"
case "$status" in
  2??) ;;
  *)
    echo "ERROR: push failed (HTTP $status): $(field message error)" >&2
    exit 1
    ;;
esac
SUMMARY="$(python3 -c '
import json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
except Exception:
    print("Push completed.")
    sys.exit(0)
size = int(doc.get("total_size", 0) or 0)
if size > 1048576:
    shown = "%.1f MB" % (size / 1048576.0)
elif size > 1024:
    shown = "%.1f KB" % (size / 1024.0)
else:
    shown = "%d bytes" % size
print("Pushed %s file(s), %s, session %s" % (doc.get("file_count", 0), shown, doc.get("session_id", "")))
' "$WORK/answer")"
echo "$SUMMARY"
exit 0
# tarnel-backup:generated
)SH";

// The PowerShell push script: JSON through ConvertTo-Json and
// ConvertFrom-Json, no Invoke-Expression, values never evaluated.
constexpr std::string_view kPushScriptPS =
    R"PS(# tarnel-push.ps1: generated by "Sync AI Tool Integrations". Call it; never rewrite it.
# The token comes from TARNEL_TOKEN, else from api_token of ~/.tarnel-backup/cli.json
# (or ~/.tarnel-backup/config.json when cli.json is absent). Never hard-code a token here.
# Best listed in the project's .gitignore.
#
# Usage: tarnel-push.ps1 -ProjectDir <folder> [-Message <text>] [-Files <path>,...] [-Checkpoint] [-Timeout <s>]
#   Without files (or with -Checkpoint) it runs a full checkpoint backup and waits for it.
param(
  [Parameter(Mandatory = $true)][string]$ProjectDir,
  [string]$Message = "",
  [string[]]$Files = @(),
  [switch]$Checkpoint,
  [int]$Timeout = 600
)
$ErrorActionPreference = "Stop"

$ApiBase = if ($env:TARNEL_API_BASE) { $env:TARNEL_API_BASE } else { "__API_BASE__" }
$CaFile = __CA_FILE__
$MaxFiles = 500
$MaxFileBytes = 52428800
$MaxTotalBytes = 524288000

# The server's certificate is checked against the local CA that signed it;
# the check is never switched off.
if ($CaFile -and (Test-Path -LiteralPath $CaFile)) {
  $Ca = New-Object System.Security.Cryptography.X509Certificates.X509Certificate2($CaFile)
  [System.Net.ServicePointManager]::ServerCertificateValidationCallback = {
    param($sender, $cert, $chain, $errors)
    if ($errors -eq [System.Net.Security.SslPolicyErrors]::None) { return $true }
    $c = New-Object System.Security.Cryptography.X509Certificates.X509Chain
    $c.ChainPolicy.RevocationMode = "NoCheck"
    $c.ChainPolicy.VerificationFlags = "AllowUnknownCertificateAuthority"
    $c.ChainPolicy.ExtraStore.Add($Ca) | Out-Null
    if (-not $c.Build([System.Security.Cryptography.X509Certificates.X509Certificate2]$cert)) { return $false }
    $root = $c.ChainElements[$c.ChainElements.Count - 1].Certificate
    return $root.Thumbprint -eq $Ca.Thumbprint
  }
}

$Token = $env:TARNEL_TOKEN
if (-not $Token) {
  $HomeDir = if ($env:USERPROFILE) { $env:USERPROFILE } else { $env:HOME }
  $Cli = Join-Path (Join-Path $HomeDir ".tarnel-backup") "cli.json"
  $Cfg = Join-Path (Join-Path $HomeDir ".tarnel-backup") "config.json"
  $Path = if (Test-Path -LiteralPath $Cli) { $Cli } else { $Cfg }
  try {
    $Token = (Get-Content -LiteralPath $Path -Raw -Encoding UTF8 | ConvertFrom-Json).api_token
  } catch { $Token = "" }
}
$Headers = @{}
if ($Token) { $Headers["X-Tarnel-Token"] = $Token }

function Invoke-Api([string]$Method, [string]$Path, $Body = $null) {
  $params = @{ Uri = "$ApiBase$Path"; Method = $Method; Headers = $Headers; UseBasicParsing = $true }
  if ($Body -ne $null) {
    $params["Body"] = [System.Text.Encoding]::UTF8.GetBytes(($Body | ConvertTo-Json -Depth 6 -Compress))
    $params["ContentType"] = "application/json; charset=utf-8"
    $params["TimeoutSec"] = 120
  } else {
    $params["TimeoutSec"] = 10
  }
  return Invoke-RestMethod @params
}

try { Invoke-Api "GET" "/health" | Out-Null } catch {
  Write-Error "The backup server is unreachable at $ApiBase"
  exit 1
}

# The source holding the project folder: an equal path, else the longest prefix.
$Project = [System.IO.Path]::GetFullPath($ProjectDir).TrimEnd('\', '/')
$Answer = Invoke-Api "GET" "/sources"
$Sources = if ($Answer.sources) { $Answer.sources } else { $Answer }
$Chosen = $null
foreach ($s in $Sources) {
  $sp = ([string]$s.path).TrimEnd('\', '/')
  if ($sp -ieq $Project) { $Chosen = $s; break }
  if ($Project.ToLower().StartsWith($sp.ToLower() + [System.IO.Path]::DirectorySeparatorChar) -or
      $Project.ToLower().StartsWith($sp.ToLower() + "/")) {
    if (-not $Chosen -or $sp.Length -gt ([string]$Chosen.path).TrimEnd('\', '/').Length) { $Chosen = $s }
  }
}
if (-not $Chosen) {
  Write-Host "No source holds $Project. Sources:"
  foreach ($s in $Sources) { Write-Host ("  id={0} path={1}" -f $s.id, $s.path) }
  exit 1
}
$SourceId = [int]$Chosen.id
$SourcePath = ([string]$Chosen.path).TrimEnd('\', '/')

if ($Checkpoint -or $Files.Count -eq 0) {
  if (-not $Message) { $Message = "checkpoint: pre-change backup" }
  $Session = ""
  # The state is the server's as a whole: a running backup is waited for
  # only when it is this source's, whose end is then the checkpoint.
  $Running = $false
  $State = Invoke-Api "GET" "/backup/state"
  if ($State.state -eq "running") {
    $cur = Invoke-Api "GET" "/backup/progress?source_id=$SourceId"
    $ph = if ($cur.status) { $cur.status } else { $cur.phase }
    if ($ph -and @("complete", "error", "cancelled") -notcontains $ph) { $Running = $true; $Session = $cur.session_id }
  }
  if ($Running) {
    Write-Host "A backup is already running; waiting for it."
  } else {
    $Run = Invoke-Api "POST" "/backup/run" @{ source_id = $SourceId; message = $Message; force_full = $true }
    $Session = $Run.session_id
    Write-Host "Backup started, session $Session"
  }
  $Started = Get-Date
  for ($i = 0; $i -lt [int]($Timeout / 2); $i++) {
    Start-Sleep -Seconds 2
    $p = Invoke-Api "GET" "/backup/progress?source_id=$SourceId"
    $st = if ($p.status) { $p.status } else { $p.phase }
    if ($Session -and $p.session_id -and $p.session_id -ne $Session) { $st = "queued" }
    # A finished run's progress is kept only for a moment; then its session
    # tells how it ended.
    if (-not $st -and $Session) {
      $sess = Invoke-Api "GET" "/sessions/$Session"
      switch ($sess.status) {
        "completed" { $st = "complete" }
        "failed" { Write-Host ("CHECKPOINT FAILED: {0}" -f $sess.error_message); exit 1 }
        "cancelled" { $st = "cancelled" }
        { $_ -in @("running", "queued", "", $null) } { }
        default { Write-Host ("CHECKPOINT FAILED: the backup ended {0}" -f $sess.status); exit 1 }
      }
    }
    switch ($st) {
      "complete" { Write-Host "CHECKPOINT OK"; exit 0 }
      "error" { Write-Host ("CHECKPOINT FAILED: {0}" -f $p.error); exit 1 }
      "cancelled" { Write-Host "CHECKPOINT FAILED: the backup was cancelled"; exit 1 }
      default {
        $elapsed = [int]((Get-Date) - $Started).TotalSeconds
        Write-Host ("running: {0} ({1} s)" -f $st, $elapsed)
      }
    }
  }
  Write-Host "CHECKPOINT FAILED: no result after $Timeout s"
  exit 1
}

if ($Files.Count -gt $MaxFiles) {
  Write-Error ("{0} files given; at most {1} per push" -f $Files.Count, $MaxFiles)
  exit 1
}
$Entries = @()
$Total = 0
foreach ($f in $Files) {
  $full = $null
  try { $full = (Resolve-Path -LiteralPath $f -ErrorAction Stop).ProviderPath } catch { $full = $null }
  if (-not $full) {
    $abs = [System.IO.Path]::GetFullPath($f)
    $rel = $abs.Substring([Math]::Min($SourcePath.Length + 1, $abs.Length)).Replace('\', '/')
    $Entries += @{ rel_path = $rel; action = "delete" }
    continue
  }
  if (-not $full.ToLower().StartsWith($Project.ToLower())) {
    Write-Error "$full is outside the project folder $Project"
    exit 1
  }
  $item = Get-Item -LiteralPath $full
  if ($item.Length -gt $MaxFileBytes) { Write-Error "$full is larger than 50 MiB"; exit 1 }
  $Total += $item.Length
  if ($Total -gt $MaxTotalBytes) { Write-Error "The files add up to more than 500 MiB"; exit 1 }
  $bytes = [System.IO.File]::ReadAllBytes($full)
  $rel = $full.Substring($SourcePath.Length + 1).Replace('\', '/')
  $mtime = [int64]([DateTimeOffset]$item.LastWriteTimeUtc).ToUnixTimeMilliseconds() * 1000
  $Entries += @{ rel_path = $rel; action = "modify"; content = [Convert]::ToBase64String($bytes);
                 size = $item.Length; mtime = $mtime }
}
$Res = Invoke-Api "POST" "/staging/push-ai" @{ source_id = $SourceId; message = $Message; files = $Entries }
$size = [int64]$Res.total_size
$shown = if ($size -gt 1048576) { "{0:N1} MB" -f ($size / 1048576) } elseif ($size -gt 1024) { "{0:N1} KB" -f ($size / 1024) } else { "$size bytes" }
Write-Host ("Pushed {0} file(s), {1}, session {2}" -f $Res.file_count, $shown, $Res.session_id)
exit 0
# tarnel-backup:generated
)PS";

}  // namespace

bool IsChineseLanguage(const std::string& language) { return language.rfind("zh", 0) == 0; }

base::Json ToJson(const WorkflowTemplates& t) {
  base::Json j = base::Json::object();
  j["agent_workflow"] = t.AgentWorkflow;
  j["cursor_rules"] = t.CursorRules;
  j["agents_md"] = t.AgentsMd;
  j["codex_skill"] = t.CodexSkill;
  j["trae_skill"] = t.TraeSkill;
  j["claude_md"] = t.ClaudeMd;
  j["windsurf_rules"] = t.WindsurfRules;
  j["cline_rules"] = t.ClineRules;
  j["generic_rules"] = t.GenericRules;
  j["push_script_ps"] = t.PushScriptPS;
  j["push_script_sh"] = t.PushScriptSh;
  return j;
}

WorkflowTemplates GenerateWorkflowTemplates(const std::string& apiBase, const std::string& language,
                                            const std::string& caFile) {
  const bool zh = IsChineseLanguage(language);
  auto doc = [&](const DocSpec& d) { return buildSkillTemplate(d, apiBase, caFile, zh); };
  WorkflowTemplates t;
  t.AgentWorkflow = doc({FrontMatter::kLong, kTitle, kWhenLong, false, false});
  t.CursorRules = doc({FrontMatter::kShort, kTitle, kWhenSentence, false, true});
  t.AgentsMd = doc({FrontMatter::kNone, kAgentsTitle, kWhenMustPush, true, false});
  t.CodexSkill = doc({FrontMatter::kShort, kTitle, kWhenShort, false, true});
  t.TraeSkill = doc({FrontMatter::kLong, kTitle, kWhenLong, false, false});
  t.ClaudeMd = doc({FrontMatter::kNone, kTitle, kWhenMustPush, true, false});
  t.WindsurfRules = doc({FrontMatter::kShort, kTitle, kWhenSentence, false, true});
  t.ClineRules = doc({FrontMatter::kShort, kTitle, kWhenSentence, false, true});
  t.GenericRules = doc({FrontMatter::kNone, kTitle, kWhenGeneric, true, false});
  t.PushScriptSh =
      replaceAll(replaceAll(std::string(kPushScriptSh), "__API_BASE__", apiBase), "__CA_FILE__", singleQuoted(caFile));
  t.PushScriptPS =
      replaceAll(replaceAll(std::string(kPushScriptPS), "__API_BASE__", apiBase), "__CA_FILE__", psQuoted(caFile));
  return t;
}

}  // namespace tarnel::integration
