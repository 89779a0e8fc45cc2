/*
 * Checks the generated documents and scripts by searching their text. Each test builds its own set
 * with GenerateWorkflowTemplates from a base URL, a language and a CA path, then looks for parts
 * that must or must not occur. The first tests go through tables of documents and languages; a
 * later one hands a piece of the Bash script to a real shell to see how an odd path is read back.
 * The last two cover a setup without TLS and the key order of the JSON form. The tests share
 * constants but no state, so they can run in any order.
 */
#include "pkg/integration/ai_templates.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/json.h"
#include "pkg/platform/process.h"

namespace tarnel::integration {
namespace {

// Sample inputs. The CA path need not exist, because the tests only look for its text in the
// output.
constexpr const char* kAPI = "https://127.0.0.1:9275/api/v1";
constexpr const char* kCA = "/home/u/.tarnel-backup/certs/ca.crt";

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(AITemplates, EachDocumentHasItsSections) {
  // The rows below hold references into t, so it has to stay a named object that outlives the
  // table.
  const auto t = GenerateWorkflowTemplates(kAPI, "en", kCA);
  // What sets the documents apart. In this table a document has either front matter or the API
  // table, and a configuration block occurs only together with front matter.
  struct Row {
    const char* field;
    const std::string& text;
    bool frontMatter;
    const char* title;
    bool apiTable;
    bool config;
  } rows[] = {
      {"agent_workflow", t.AgentWorkflow, true, "# Tarnel Backup — Auto Push After Coding", false, false},
      {"cursor_rules", t.CursorRules, true, "# Tarnel Backup — Auto Push After Coding", false, true},
      {"agents_md", t.AgentsMd, false, "# Agent Instructions — Backup Protocol", true, false},
      {"codex_skill", t.CodexSkill, true, "# Tarnel Backup — Auto Push After Coding", false, true},
      {"trae_skill", t.TraeSkill, true, "# Tarnel Backup — Auto Push After Coding", false, false},
      {"claude_md", t.ClaudeMd, false, "# Tarnel Backup — Auto Push After Coding", true, false},
      {"windsurf_rules", t.WindsurfRules, true, "# Tarnel Backup — Auto Push After Coding", false, true},
      {"cline_rules", t.ClineRules, true, "# Tarnel Backup — Auto Push After Coding", false, true},
      {"generic_rules", t.GenericRules, false, "# Tarnel Backup — Auto Push After Coding", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.field);
    // rfind with position 0 can match only at the very start, so this is a prefix test. Comparing
    // with the flag also catches front matter where none belongs.
    EXPECT_EQ(r.text.rfind("---\n", 0) == 0, r.frontMatter);
    if (r.frontMatter) {
      EXPECT_TRUE(has(r.text, "name: tarnel-backup\n"));
      EXPECT_TRUE(has(r.text, "type: workflow\n"));
    } else {
      // Without front matter the title has to be the first line, with nothing before it.
      EXPECT_EQ(r.text.rfind(std::string(r.title) + "\n", 0), 0u);
    }
    // Behind front matter the title is searched with a line feed on both sides, so it must fill a
    // line of its own; the second half covers a title that opens the text.
    EXPECT_TRUE(has(r.text, "\n" + std::string(r.title) + "\n") || r.text.rfind(r.title, 0) == 0);
    EXPECT_EQ(has(r.text, "## API Endpoints"), r.apiTable);
    // The base URL is part of the searched text, so a configuration block showing another address
    // fails in the rows that expect one.
    EXPECT_EQ(has(r.text, "## Configuration\n\n- API: " + std::string(kAPI) + "\n"), r.config);
    for (const char* section : {"## Quick Start", "## Common Commands", "## Message Format (Git Commit Style)",
                                "## Pre-Refactoring Checkpoint", "## Authentication", "## File Path Rules (CRITICAL)",
                                "## Fallback: Inline curl", "## Push Options", "## curl Examples", "## Rules",
                                "## Recovery & Rollback", "## Diagnostics"}) {
      EXPECT_TRUE(has(r.text, section)) << section;
    }
    EXPECT_TRUE(has(r.text, std::string(kAPI) + "/staging/push-ai"));
    EXPECT_TRUE(has(r.text, "X-Tarnel-Token"));
    EXPECT_TRUE(has(r.text, "Content-Type: application/json; charset=utf-8"));
    // The server is checked against its CA, never with the check off.
    EXPECT_TRUE(has(r.text, std::string("curl --cacert \"") + kCA + "\""));
    // The spaces around the option keep longer words that merely contain "-k" from matching.
    EXPECT_FALSE(has(r.text, " -k ")) << "curl must not switch the certificate check off";
    EXPECT_FALSE(has(r.text, "--insecure"));
    // The marker has to be the last line, closed by one line feed; text appended after it would
    // fail here.
    EXPECT_TRUE(r.text.ends_with(std::string(kGeneratedMarkdownMarker) + "\n"));
  }
  // The long front matter asks to invoke after every modification, the
  // short one does not; only the generic text names TARNEL_BACKUP.md.
  EXPECT_TRUE(has(t.AgentWorkflow, "Invoke it after every code modification."));
  EXPECT_FALSE(has(t.CursorRules, "Invoke it after every code modification."));
  EXPECT_TRUE(has(t.AgentWorkflow, "### Prerequisites"));
  EXPECT_TRUE(has(t.GenericRules, "`TARNEL_BACKUP.md`"));
  EXPECT_FALSE(has(t.ClaudeMd, "`TARNEL_BACKUP.md`"));
}

TEST(AITemplates, LanguageSelectsTheChineseVariantOnlyForLowerCaseZh) {
  struct Row {
    const char* language;
    bool chinese;
  } rows[] = {{"zh", true}, {"zh-TW", true}, {"zh-Hans", true}, {"ZH", false}, {"en", false}, {"", false}};
  // "zh-TW" and "zh-Hans" show that only the beginning counts, while "ZH" and the empty text fall
  // back to English. The predicate and the generated text are checked against the same flag, so
  // the two cannot drift apart.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.language);
    EXPECT_EQ(IsChineseLanguage(r.language), r.chinese);
    const auto t = GenerateWorkflowTemplates(kAPI, r.language, kCA);
    EXPECT_EQ(has(t.ClaudeMd, "消息必须用中文书写"), r.chinese);
    EXPECT_EQ(has(t.ClaudeMd, "feat: 添加用户认证"), r.chinese);
    // Negated, so a text that mixes the examples of both languages fails as well.
    EXPECT_EQ(has(t.ClaudeMd, "feat: add user authentication"), !r.chinese);
    EXPECT_EQ(has(t.ClaudeMd, "fix: 修正会话过期判断"), r.chinese);
    // Headings stay English in both.
    EXPECT_TRUE(has(t.ClaudeMd, "## Message Format (Git Commit Style)"));
  }
}

TEST(AITemplates, ScriptsCarryTheBaseAndNoPlaceholder) {
  const auto t = GenerateWorkflowTemplates(kAPI, "en", kCA);
  for (const std::string* s : {&t.PushScriptSh, &t.PushScriptPS}) {
    // A placeholder left behind would mean that a value was not filled into the script; the next
    // checks make sure the real values stand there instead.
    EXPECT_FALSE(has(*s, "__API_BASE__"));
    EXPECT_FALSE(has(*s, "__CA_FILE__"));
    EXPECT_TRUE(has(*s, kAPI));
    EXPECT_TRUE(has(*s, kCA));
    EXPECT_TRUE(has(*s, "Sync AI Tool Integrations"));
    EXPECT_TRUE(has(*s, "TARNEL_TOKEN"));
    EXPECT_TRUE(has(*s, "TARNEL_API_BASE"));
    EXPECT_TRUE(has(*s, "X-Tarnel-Token"));
    EXPECT_TRUE(has(*s, "/staging/push-ai"));
    EXPECT_TRUE(has(*s, "CHECKPOINT OK"));
    EXPECT_TRUE(has(*s, "CHECKPOINT FAILED: "));
    EXPECT_TRUE(has(*s, "checkpoint: pre-change backup"));
    EXPECT_TRUE(has(*s, "52428800"));
    EXPECT_TRUE(has(*s, "524288000"));
    EXPECT_TRUE(has(*s, "500"));
    EXPECT_TRUE(s->ends_with(std::string(kGeneratedScriptMarker) + "\n"));
  }
  EXPECT_TRUE(t.PushScriptSh.rfind("#!/usr/bin/env bash\n", 0) == 0);
  // The PowerShell script evaluates nothing it is given.
  EXPECT_FALSE(has(t.PushScriptPS, "Invoke-Expression"));
  EXPECT_FALSE(has(t.PushScriptPS, "iex "));
  EXPECT_TRUE(has(t.PushScriptPS, "ConvertTo-Json"));
  EXPECT_TRUE(has(t.PushScriptPS, "-ProjectDir"));
  EXPECT_TRUE(has(t.PushScriptPS, "[int]$Timeout = 600"));
  EXPECT_FALSE(has(t.PushScriptPS, "SkipCertificateCheck"));
}

// A CA path holding quotes, "$(...)" and a line feed is a literal in the
// Bash script: the shell gives it back byte for byte and runs nothing.
TEST(AITemplates, CAPathIsALiteralOfTheScript) {
  // Every character here would end or change a carelessly quoted shell word: both kinds of quotes,
  // a command substitution, backticks and a line feed.
  const std::string odd = "/tmp/a'b\"c $(touch /tmp/tarnel-pwned-ca) `x`\nd/ca.crt";
  const auto t = GenerateWorkflowTemplates(kAPI, "en", odd);
  const std::string& sh = t.PushScriptSh;
  // The leading line feed ties the match to the start of a line, so a mention of the name inside
  // another line is not taken for the assignment.
  const size_t at = sh.find("\nCA_FILE=");
  ASSERT_NE(at, std::string::npos);
  // The assignment runs to the line that follows it: the next assignment.
  const size_t end = sh.find("\nCHECKPOINT_TIMEOUT=", at);
  ASSERT_NE(end, std::string::npos);
  // Skips the line feed before the name and stops ahead of the one before the next assignment:
  // with at = 10 and end = 30 this takes the 19 characters 11 to 29.
  const std::string assignment = sh.substr(at + 1, end - at - 1);
  // Only the assignment is run, not the whole script. printf %s adds no line feed of its own, so
  // the output can be compared with the path exactly.
  auto run = platform::RunCollect("/bin/bash", {"bash", "-c", assignment + "\nprintf %s \"$CA_FILE\""},
                                  {"PATH=/usr/bin:/bin"}, std::chrono::seconds(30));
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(run->status.Success()) << run->output;
  EXPECT_EQ(run->output, odd);
  // The PowerShell literal doubles its single quotes.
  EXPECT_TRUE(has(t.PushScriptPS, "$CaFile = '/tmp/a''b\"c $(touch /tmp/tarnel-pwned-ca)"));
}

TEST(AITemplates, WithoutTLSNoCAIsNamed) {
  // An empty CA path stands for a server without TLS, so the base URL is plain http too.
  const auto t = GenerateWorkflowTemplates("http://127.0.0.1:9275/api/v1", "en", "");
  EXPECT_FALSE(has(t.ClaudeMd, "--cacert \""));
  EXPECT_TRUE(has(t.ClaudeMd, "curl -X POST \"http://127.0.0.1:9275/api/v1/staging/push-ai\""));
  // The variable is still assigned, as an empty literal, rather than left out of the script.
  EXPECT_TRUE(has(t.PushScriptSh, "\nCA_FILE=''\n"));
}

TEST(AITemplates, JsonKeysInOrder) {
  const auto j = ToJson(GenerateWorkflowTemplates(kAPI, "en", kCA));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical ("cursor_rules" comes before "agents_md"), so this also
  // relies on the JSON object keeping its keys as inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_workflow", "cursor_rules", "agents_md", "codex_skill", "trae_skill",
                                            "claude_md", "windsurf_rules", "cline_rules", "generic_rules",
                                            "push_script_ps", "push_script_sh"}));
}

}  // namespace
}  // namespace tarnel::integration
