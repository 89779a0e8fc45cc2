/*
 * Drives the AI tool integration through its public functions against real temporary folders, then
 * compares return values, file contents, modes and JSON with fixed expectations. Most tests follow
 * one path: generate the templates, prepare a project folder, sync into it, then check the result
 * object and the disk. A sync that can't write one of its files is still expected to succeed,
 * reporting that file as a warning and leaving it out of the generated list. Status entries are
 * looked up by position, so the tests rely on a fixed order of tools.
 */
#include "pkg/integration/ai_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"

namespace tarnel::integration {
namespace {

namespace fs = std::filesystem;

// Order matters: the sync test compares the whole generated list with this one, and other tests
// index the statuses by the same positions, such as 2 for CLAUDE.md, 3 for .windsurfrules and 7
// for .codex/skills/backup.md.
const char* const kFiles[] = {".cursorrules",
                              ".trae/skills/tarnel-backup/SKILL.md",
                              "CLAUDE.md",
                              ".windsurfrules",
                              ".cline/rules",
                              "AGENTS.md",
                              ".agent/workflows/backup.md",
                              ".codex/skills/backup.md",
                              "tarnel-push.ps1",
                              "tarnel-push.sh"};

// Binary mode keeps the bytes unchanged for exact comparison. A file that can't be opened yields
// an empty string rather than a failure.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the missing parent folders and overwrites an existing file. The temporary stream closes
// at the end of its statement, so the text is on disk before the caller goes on.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits: 0100644 becomes 0644.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The same arguments give the same text, so a test can call this again to get the expected
// contents of a file. The empty last argument makes the documents show plain curl without
// --cacert.
WorkflowTemplates templates() { return GenerateWorkflowTemplates("https://127.0.0.1:9275/api/v1", "en", ""); }

// Matches a part of a warning, so a caller can leave out a tail that varies, such as the system's
// reason after "failed to create dir .codex/skills: ".
bool hasWarning(const AIIntegrationResult& r, const std::string& text) {
  for (const auto& w : r.Warnings) {
    if (w.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(AIFiles, ProjectFolderCheck) {
  base::testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  writeFile(tmp.path() / "file", "x");
  // A std::string must not be built from a null pointer, so an unset HOME becomes empty and the
  // home check below is skipped.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The rows also fix the order of the checks: "/sub/.." is reported as traversal although "sub"
  // was never created, so the spelling of the path is judged before its existence.
  struct Row {
    std::string path;
    std::string error;  // "" = accepted
  } rows[] = {
      {dir, ""},
      {dir + "/sub/..", "project_dir contains path traversal: " + dir + "/sub/.."},
      {dir + "/", "project_dir contains path traversal: " + dir + "/"},
      {dir + "//x", "project_dir contains path traversal: " + dir + "//x"},
      {dir + "/./x", "project_dir contains path traversal: " + dir + "/./x"},
      {"", "project_dir contains path traversal: "},
      {"/etc/x", "project_dir cannot be inside system directory: /etc/x"},
      {"/var/lib/x", "project_dir cannot be inside system directory: /var/lib/x"},
      {dir + "/missing", "project_dir does not exist: " + dir + "/missing"},
      {dir + "/file", "project_dir is not a directory: " + dir + "/file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto st = ValidateProjectDir(r.path);
    if (r.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      // ASSERT leaves the test here, because error() is read next and needs a failed result.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), r.error);
    }
  }
  // A relative folder is taken from the working folder.
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it must be put back before the temporary
  // folder goes away. The check in between is an EXPECT, which lets the restoring line run even
  // when it fails.
  fs::current_path(tmp.path());
  fs::create_directories(tmp.path() / "rel");
  EXPECT_TRUE(ValidateProjectDir("rel").ok());
  fs::current_path(cwd);
  // The server user's home is never a system folder.
  if (!home.empty() && home != "/" && fs::is_directory(home)) EXPECT_TRUE(ValidateProjectDir(home).ok());

  auto sync = SyncAIToolIntegrations(dir + "/", templates());
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error().message(), "invalid project_dir: project_dir contains path traversal: " + dir + "/");
}

TEST(AIFiles, SyncWritesTheTenFilesWithTheirModes) {
  base::testing::TempDir tmp;
  const auto t = templates();
  auto r = SyncAIToolIntegrations(tmp.path().string(), t);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The streamed message is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(r->Warnings.empty()) << r->Warnings.front();
  EXPECT_EQ(r->GeneratedFiles, std::vector<std::string>(std::begin(kFiles), std::end(kFiles)));
  // Must stop the test on a mismatch, since entries 0 and 9 are read below.
  ASSERT_EQ(r->ToolStatuses.size(), 10u);
  for (const auto& s : r->ToolStatuses) EXPECT_TRUE(s.Installed) << s.ToolName;
  EXPECT_EQ(r->ToolStatuses[0].ToolName, "cursor");
  EXPECT_EQ(r->ToolStatuses[9].ToolName, "tarnel-push-sh");
  EXPECT_EQ(readFile(tmp.path() / "CLAUDE.md"), t.ClaudeMd);
  EXPECT_EQ(readFile(tmp.path() / ".trae/skills/tarnel-backup/SKILL.md"), t.TraeSkill);
  EXPECT_EQ(readFile(tmp.path() / "tarnel-push.sh"), t.PushScriptSh);
  for (const char* f : kFiles) {
    const bool script = std::string(f).starts_with("tarnel-push");
    // The two push scripts are readable by their owner alone and carry no execute bit; the other
    // eight files are readable by everyone.
    EXPECT_EQ(modeOf(tmp.path() / f), script ? 0600u : 0644u) << f;
  }
  EXPECT_EQ(modeOf(tmp.path() / ".trae/skills"), 0755u);
  // No staging file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  // A second sync replaces its own files (they carry the marker).
  const auto zh = GenerateWorkflowTemplates("https://127.0.0.1:9275/api/v1", "zh", "");
  auto again = SyncAIToolIntegrations(tmp.path().string(), zh);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Warnings.empty());
  // The Chinese document differs from the English one of the first sync, so equality shows that
  // the file was rewritten.
  EXPECT_EQ(readFile(tmp.path() / "CLAUDE.md"), zh.ClaudeMd);
  EXPECT_EQ(readFile(tmp.path() / "tarnel-push.sh"), zh.PushScriptSh);

  auto j = ToJson(*r);
  // Without warnings the key is left out altogether, not written as an empty array.
  EXPECT_FALSE(j.contains("warnings"));
  EXPECT_EQ(j["tool_statuses"][2]["file_path"], "CLAUDE.md");
}

TEST(AIFiles, HandWrittenFilesAreKept) {
  base::testing::TempDir tmp;
  writeFile(tmp.path() / "AGENTS.md", "# our own agents file\n");
  // The marker counts only when it stands alone on its line. Here other text follows it, so the
  // file is treated as hand-written.
  writeFile(tmp.path() / ".cursorrules", "be nice\n<!-- tarnel-backup:generated --> not alone on its line\n");
  // An earlier sync's file is replaced.
  writeFile(tmp.path() / "CLAUDE.md", "old text\n<!-- tarnel-backup:generated -->\n");
  auto r = SyncAIToolIntegrations(tmp.path().string(), templates());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(readFile(tmp.path() / "AGENTS.md"), "# our own agents file\n");
  EXPECT_TRUE(hasWarning(*r, "kept AGENTS.md: not written by Sync AI Tool Integrations"));
  EXPECT_TRUE(hasWarning(*r, "kept .cursorrules: not written by Sync AI Tool Integrations"));
  EXPECT_EQ(readFile(tmp.path() / "CLAUDE.md"), templates().ClaudeMd);
  // Ten files less the two that were kept.
  EXPECT_EQ(r->GeneratedFiles.size(), 8u);
  // Both count as installed.
  for (const auto& s : r->ToolStatuses) EXPECT_TRUE(s.Installed) << s.ToolName;
}

TEST(AIFiles, NothingIsWrittenThroughALink) {
  base::testing::TempDir tmp, outside;
  const fs::path victim = outside.path() / "authorized_keys";
  writeFile(victim, "ssh-ed25519 AAAA\n");
  fs::create_symlink(victim, tmp.path() / "CLAUDE.md");
  // A folder on the way that is a link to elsewhere.
  fs::create_directories(outside.path() / "elsewhere");
  // The link is a parent folder here, not the file itself, so the sync has to examine the folders
  // along the path too.
  fs::create_directory_symlink(outside.path() / "elsewhere", tmp.path() / ".trae");
  // A dangling link at a script's name.
  fs::create_symlink(outside.path() / "nothing", tmp.path() / "tarnel-push.sh");
  auto r = SyncAIToolIntegrations(tmp.path().string(), templates());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(readFile(victim), "ssh-ed25519 AAAA\n");
  EXPECT_TRUE(fs::is_empty(outside.path() / "elsewhere"));
  // exists() follows links, so this asks whether the dangling link's target was created.
  EXPECT_FALSE(fs::exists(outside.path() / "nothing"));
  EXPECT_TRUE(hasWarning(*r, "refusing to write through a symbolic link: CLAUDE.md"));
  EXPECT_TRUE(hasWarning(*r, "refusing to write through a symbolic link: .trae/skills/tarnel-backup/SKILL.md"));
  EXPECT_TRUE(hasWarning(*r, "refusing to write through a symbolic link: tarnel-push.sh"));
  // Ten files less the three refused ones; a refusal doesn't stop the remaining files.
  EXPECT_EQ(r->GeneratedFiles.size(), 7u);
}

TEST(AIFiles, AFolderThatCannotBeMadeIsAWarning) {
  base::testing::TempDir tmp;
  // A regular file named .codex makes it impossible to create .codex/skills beneath it.
  writeFile(tmp.path() / ".codex", "a file where a folder belongs\n");
  auto r = SyncAIToolIntegrations(tmp.path().string(), templates());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(hasWarning(*r, "failed to create dir .codex/skills: ")) << ::testing::PrintToString(r->Warnings);
  EXPECT_EQ(r->GeneratedFiles.size(), 9u);
  EXPECT_FALSE(r->ToolStatuses[7].Installed);
  EXPECT_EQ(ToJson(*r)["warnings"].size(), 1u);
}

TEST(AIFiles, StatusAndDiagnostics) {
  base::testing::TempDir tmp;
  // A project folder that doesn't exist still gives the full list, with each tool marked as not
  // installed.
  auto missing = CheckAIToolStatus((tmp.path() / "none").string());
  ASSERT_EQ(missing.size(), 10u);
  for (const auto& s : missing) {
    EXPECT_FALSE(s.Installed);
    EXPECT_TRUE(s.FilePath.empty());
  }
  // The two flags come back in the JSON below as api_token_set and cli_installed.
  auto d = GetDiagnostics(tmp.path().string(), "https://127.0.0.1:9275/api/v1", true, false);
  EXPECT_EQ(d.Suggestions,
            std::vector<std::string>{"Run 'Sync AI Tool Integrations' to generate Skill files for your AI tools"});
  // Presence is enough to count as installed: "x" carries no marker. One installed tool also
  // clears the suggestion.
  writeFile(tmp.path() / ".windsurfrules", "x");
  d = GetDiagnostics(tmp.path().string(), "https://127.0.0.1:9275/api/v1", true, false);
  EXPECT_TRUE(d.Suggestions.empty());
  EXPECT_TRUE(d.ToolStatuses[3].Installed);
  EXPECT_EQ(d.ToolStatuses[3].FilePath, ".windsurfrules");
  auto j = ToJson(d);
  EXPECT_EQ(j["api_endpoint"], "https://127.0.0.1:9275/api/v1");
  EXPECT_TRUE(j["api_token_set"].get<bool>());
  EXPECT_FALSE(j["cli_installed"].get<bool>());
  // An empty suggestion list is still written as an array, unlike the warnings of a sync result.
  EXPECT_TRUE(j["suggestions"].is_array());
  EXPECT_FALSE(j["tool_statuses"][0].contains("file_path"));
}

TEST(AIFiles, PromptLabelsByLanguage) {
  // Any language starting with lower-case "zh" gets Chinese labels, so "zh-TW" matches while "ZH"
  // falls back to English.
  struct Row {
    const char* language;
    const char* config;
  } rows[] = {{"zh-TW", "配置信息"}, {"zh", "配置信息"}, {"ZH", "Configuration"}, {"en", "Configuration"}};
  for (const auto& r : rows) {
    auto j = ToJson(GeneratePromptLabels(r.language));
    EXPECT_EQ(j["prompt_config"], r.config) << r.language;
    EXPECT_EQ(j["note_lang_must_write"], "") << r.language;
    EXPECT_EQ(j.size(), 10u);
  }
  EXPECT_EQ(GeneratePromptLabels("en").PromptLocalMode, "Local access mode (no Token required)");
}

}  // namespace
}  // namespace tarnel::integration
