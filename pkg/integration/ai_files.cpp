/*
 * Installs generated instruction files and scripts for AI coding tools in a project folder and
 * reports which are present. One table names each file, its template, mode and kind, and both the
 * sync and the status check walk it. A sync validates the folder, opens it as a confined root,
 * writes file by file and then reads the statuses afresh. Before replacing a file it looks for the
 * generated marker line, so users' own files stay. Problems with single files are collected as
 * warnings and do not stop the rest.
 */
#include "pkg/integration/ai_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/errno.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/platform/confined_root.h"
#include "pkg/platform/process.h"

namespace tarnel::integration {
namespace {

// One row of the table. text is a pointer to a member of WorkflowTemplates, so a row selects its
// template without holding a copy; script selects the marker to look for and whether a failed
// chmod is reported.
struct ToolFile {
  const char* tool;
  const char* file;
  std::string WorkflowTemplates::*text;
  mode_t mode;
  bool script;
};

// Table order drives the status check and the sync.
const ToolFile kToolFiles[] = {
    {"cursor", ".cursorrules", &WorkflowTemplates::CursorRules, 0644, false},
    {"trae", ".trae/skills/tarnel-backup/SKILL.md", &WorkflowTemplates::TraeSkill, 0644, false},
    {"claude", "CLAUDE.md", &WorkflowTemplates::ClaudeMd, 0644, false},
    {"windsurf", ".windsurfrules", &WorkflowTemplates::WindsurfRules, 0644, false},
    {"cline", ".cline/rules", &WorkflowTemplates::ClineRules, 0644, false},
    {"agents", "AGENTS.md", &WorkflowTemplates::AgentsMd, 0644, false},
    {"agent_workflow", ".agent/workflows/backup.md", &WorkflowTemplates::AgentWorkflow, 0644, false},
    {"codex_skill", ".codex/skills/backup.md", &WorkflowTemplates::CodexSkill, 0644, false},
    {"tarnel-push-ps", "tarnel-push.ps1", &WorkflowTemplates::PushScriptPS, 0600, true},
    {"tarnel-push-sh", "tarnel-push.sh", &WorkflowTemplates::PushScriptSh, 0600, true},
};

// A generated file is recognised by its marker line; a larger file than any
// sync writes is taken as the user's.
constexpr size_t kMaxGeneratedSize = 4 << 20;

// The part before the last slash, or empty for a file directly in the project folder:
// ".cline/rules" gives ".cline", "CLAUDE.md" gives "".
std::string parentOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// Whether the file at rel carries a generated marker line. Any doubt (it
// cannot be read, it is too large) answers false: the file is kept.
bool carriesMarker(const platform::ConfinedRoot& root, const std::string& rel, bool script) {
  auto fd = root.OpenFile(rel, O_RDONLY, 0);
  if (!fd.ok()) return false;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A read interrupted by a signal is repeated; otherwise a generated file could be mistaken for
    // the user's.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each block, so the text held in memory exceeds the limit by at most one
    // buffer.
    if (text.size() > kMaxGeneratedSize) return false;
  }
  const std::string marker = script ? kGeneratedScriptMarker : kGeneratedMarkdownMarker;
  // The marker must fill a whole line. One quoted inside a sentence does not count, and the search
  // goes on one character further. A carriage return may follow it, so a file saved with Windows
  // line ends is still recognised.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const bool lineStart = at == 0 || text[at - 1] == '\n';
    const size_t end = at + marker.size();
    const bool lineEnd = end == text.size() || text[end] == '\n' || text[end] == '\r';
    if (lineStart && lineEnd) return true;
  }
  return false;
}

// Writes one tool file: folders made without following links, the text
// staged beside its name and renamed over it. Returns false (with a
// warning added) when the file was not written.
bool writeToolFile(const platform::ConfinedRoot& root, const ToolFile& f, const std::string& text,
                   std::vector<std::string>& warnings) {
  const std::string rel = f.file;
  const std::string dir = parentOf(rel);
  if (!dir.empty()) {
    // A link among the folders is refused by the root itself.
    if (auto st = root.MkdirAll(dir, 0755); !st.ok()) {
      // The error alone may not tell that dir itself is a link, so its kind is looked up too. A
      // failed lookup counts as "no link" and leads to the general warning.
      if (base::Is(st.error(), platform::ErrPathEscapesRoot) ||
          root.Stat(dir).value_or(platform::EntryKind::kNone) == platform::EntryKind::kLink) {
        warnings.push_back(base::Format("refusing to write through a symbolic link: %s", rel));
      } else {
        warnings.push_back(base::Format("failed to create dir %s: %v", dir, st.error().message()));
      }
      return false;
    }
  }
  auto kind = root.Stat(rel);
  if (!kind.ok()) {
    if (base::Is(kind.error(), platform::ErrPathEscapesRoot)) {
      warnings.push_back(base::Format("refusing to write through a symbolic link: %s", rel));
    } else {
      warnings.push_back(base::Format("failed to write %s: %v", rel, kind.error().message()));
    }
    return false;
  }
  // Renaming over a link would replace the link itself, so it is refused and left as it is.
  if (*kind == platform::EntryKind::kLink) {
    warnings.push_back(base::Format("refusing to write through a symbolic link: %s", rel));
    return false;
  }
  // Has to come before the rename, which would replace the user's file. A name not yet taken needs
  // no marker. A folder under this name is kept as well, since it cannot be read as a file.
  if (*kind != platform::EntryKind::kNone && !carriesMarker(root, rel, f.script)) {
    warnings.push_back(base::Format("kept %s: not written by Sync AI Tool Integrations", rel));
    return false;
  }
  // Staged in the target's own folder because a rename works only within one file system. The
  // random name and O_EXCL keep it from reusing an existing file.
  const std::string tmp = (dir.empty() ? "" : dir + "/") + ".tarnel-" + base::NewUUID() + ".tmp";
  auto fd = root.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, f.mode);
  if (!fd.ok()) {
    warnings.push_back(base::Format("failed to write %s: %v", rel, fd.error().message()));
    return false;
  }
  base::Status st = platform::WriteAll(fd->get(), text.data(), text.size());
  // The mode given at creation is reduced by the umask: with 077, 0644 would become 0600. fchmod
  // sets the exact mode. It runs only after a complete write, and its failure does not stop the
  // rename.
  if (st.ok() && ::fchmod(fd->get(), f.mode) != 0 && f.script) {
    // The scripts hold no secret but must not be changed by others: their
    // mode is set once more, and a failure there is only a warning.
    warnings.push_back(base::Format("failed to chmod %s: %v", rel, base::ErrnoText(errno)));
  }
  // Closed before the rename so that an error reported only on closing keeps the old file in
  // place.
  if (st.ok()) st = fd->Close();
  if (st.ok()) st = root.Rename(tmp, rel);
  // The target is untouched when any step up to the rename failed; only the staged file has to go.
  if (!st.ok()) {
    (void)root.Unlink(tmp);
    warnings.push_back(base::Format("failed to write %s: %v", rel, st.error().message()));
    return false;
  }
  return true;
}

}  // namespace

base::Json ToJson(const AIToolStatus& s) {
  base::Json j = base::Json::object();
  j["tool_name"] = s.ToolName;
  j["installed"] = s.Installed;
  if (!s.FilePath.empty()) j["file_path"] = s.FilePath;
  if (!s.Version.empty()) j["version"] = s.Version;
  return j;
}

namespace {
base::Json statusList(const std::vector<AIToolStatus>& list) {
  base::Json a = base::Json::array();
  for (const auto& s : list) a.push_back(ToJson(s));
  return a;
}
}  // namespace

base::Json ToJson(const AIIntegrationResult& r) {
  base::Json j = base::Json::object();
  j["generated_files"] = r.GeneratedFiles;
  j["tool_statuses"] = statusList(r.ToolStatuses);
  // warnings appears only when there are some, while the two lists above are set in every result.
  if (!r.Warnings.empty()) j["warnings"] = r.Warnings;
  return j;
}

base::Json ToJson(const AIDiagnostics& d) {
  base::Json j = base::Json::object();
  j["api_endpoint"] = d.APIEndpoint;
  j["api_token_set"] = d.APITokenSet;
  j["cli_installed"] = d.CLIInstalled;
  j["project_dir"] = d.ProjectDir;
  j["tool_statuses"] = statusList(d.ToolStatuses);
  j["suggestions"] = d.Suggestions;
  return j;
}

base::Json ToJson(const PromptLabels& l) {
  base::Json j = base::Json::object();
  j["prompt_prefix"] = l.PromptPrefix;
  j["prompt_config"] = l.PromptConfig;
  j["prompt_api_endpoint"] = l.PromptAPIEndpoint;
  j["prompt_source_id"] = l.PromptSourceID;
  j["prompt_source_name"] = l.PromptSourceName;
  j["prompt_local_mode"] = l.PromptLocalMode;
  j["prompt_token"] = l.PromptToken;
  // Written even when empty, as GeneratePromptLabels leaves this label blank in both languages.
  j["note_language"] = l.NoteLanguage;
  j["note_lang_must_write"] = l.NoteLangMustWrite;
  j["prompt_file_target"] = l.PromptFileTarget;
  return j;
}

base::Status ValidateProjectDir(const std::string& projectDir) {
  const std::string cleaned = base::CleanPath(projectDir);
  // The test for an empty path also protects front() below, which needs at least one character.
  if (projectDir.empty() || cleaned != projectDir) {
    return base::Errorf("project_dir contains path traversal: %s", projectDir);
  }
  std::string abs = projectDir;
  if (abs.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Errorf("invalid project_dir: %s", base::ErrnoText(errno));
    // The system folder check needs a path from the root: "app" under "/srv" becomes "/srv/app".
    abs = base::CleanPath(std::string(cwd) + "/" + projectDir);
  }
  if (restore::InSystemDirectory(abs)) return base::Errorf("project_dir cannot be inside system directory: %s", abs);
  struct stat st {};
  // stat follows links, so a link to a folder passes here; the sync meets it later when opening
  // the root.
  if (::stat(abs.c_str(), &st) != 0) return base::Errorf("project_dir does not exist: %s", abs);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("project_dir is not a directory: %s", abs);
  return base::OkStatus();
}

// A folder refused by the check is an error of the call. If opening the root fails afterwards, the
// call still succeeds, with one warning per file and an empty GeneratedFiles.
base::Result<AIIntegrationResult> SyncAIToolIntegrations(const std::string& projectDir, const WorkflowTemplates& t) {
  if (auto st = ValidateProjectDir(projectDir); !st.ok()) return base::Errorf("invalid project_dir: %w", st.error());
  AIIntegrationResult res;
  auto root = platform::ConfinedRoot::Open(projectDir);
  if (!root.ok()) {
    // The folder itself is a link or vanished after the check: nothing is
    // written, each file says why.
    for (const auto& f : kToolFiles) {
      res.Warnings.push_back(base::Format("failed to write %s: %v", f.file, root.error().message()));
    }
  } else {
    for (const auto& f : kToolFiles) {
      // t.*(f.text) reads the template this row points to. A file that was kept or failed is
      // missing from GeneratedFiles and has its reason in Warnings.
      if (writeToolFile(**root, f, t.*(f.text), res.Warnings)) res.GeneratedFiles.push_back(f.file);
    }
  }
  // Read after writing, so new files show as installed, and so do files of the user's that were
  // kept.
  res.ToolStatuses = CheckAIToolStatus(projectDir);
  return res;
}

std::vector<AIToolStatus> CheckAIToolStatus(const std::string& projectDir) {
  std::vector<AIToolStatus> out;
  for (const auto& f : kToolFiles) {
    AIToolStatus s;
    s.ToolName = f.tool;
    struct stat st {};
    const std::string path = projectDir + "/" + f.file;
    // lstat does not follow links, so even a link to nothing counts as installed. The marker is
    // not checked: presence alone decides. Any failure, a missing folder included, means absent.
    s.Installed = ::lstat(path.c_str(), &st) == 0;
    if (s.Installed) s.FilePath = f.file;
    out.push_back(std::move(s));
  }
  return out;
}

AIDiagnostics GetDiagnostics(const std::string& projectDir, const std::string& apiBase, bool apiTokenSet,
                             bool cliInstalled) {
  AIDiagnostics d;
  d.APIEndpoint = apiBase;
  d.APITokenSet = apiTokenSet;
  d.CLIInstalled = cliInstalled;
  d.ProjectDir = projectDir;
  d.ToolStatuses = CheckAIToolStatus(projectDir);
  bool any = false;
  for (const auto& s : d.ToolStatuses) any = any || s.Installed;
  // Suggested only when no tool file is present; a single one is enough to leave the list empty.
  if (!any) d.Suggestions.push_back("Run 'Sync AI Tool Integrations' to generate Skill files for your AI tools");
  return d;
}

// Both lists are filled by position and must keep the field order of PromptLabels. All fields are
// strings, so the compiler would accept two swapped labels. The blank ninth entry is
// NoteLangMustWrite and holds the place before PromptFileTarget.
PromptLabels GeneratePromptLabels(const std::string& language) {
  if (IsChineseLanguage(language)) {
    return {"请在当前项目目录中安装 Tarnel Backup 自动备份 Skill。创建以下文件并写入指定内容：",
            "配置信息",
            "API 地址",
            "备份源 ID",
            "备份",
            "本地访问模式（无需 Token）",
            "认证 Token",
            "AI 备注语言",
            "",
            "目标文件"};
  }
  // Any language not recognised as Chinese gets the English labels, an empty or unknown one too,
  // unless IsChineseLanguage accepts it.
  return {
      "Please install the Tarnel Backup auto-backup Skill in the current project directory. Create the following "
      "file with the specified content:",
      "Configuration",
      "API Endpoint",
      "Source ID",
      "Backup Source",
      "Local access mode (no Token required)",
      "Auth Token",
      "AI Note Language",
      "",
      "Target File"};
}

// Looked up anew on each call, so a program installed later is found without a restart.
bool IsCLIInstalled() { return platform::LookPath("tarnel").ok(); }

}  // namespace tarnel::integration
