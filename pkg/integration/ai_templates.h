// The instruction documents and push scripts that ask AI coding tools to
// push every file they change to this server after each task. They are
// built anew on every call from fixed text, the server's API base URL, the
// local CA certificate (so that curl and the scripts check the server
// instead of switching the check off) and the user's language.
#pragma once

#include <string>

#include "pkg/base/json_fwd.h"

namespace tarnel::integration {

struct WorkflowTemplates {
  std::string AgentWorkflow;
  std::string CursorRules;
  std::string AgentsMd;
  std::string CodexSkill;
  std::string TraeSkill;
  std::string ClaudeMd;
  std::string WindsurfRules;
  std::string ClineRules;
  std::string GenericRules;
  std::string PushScriptPS;
  std::string PushScriptSh;
};
base::Json ToJson(const WorkflowTemplates& t);

// The last line of every generated file: a later sync replaces only files
// that carry it.
inline constexpr const char* kGeneratedMarkdownMarker = "<!-- tarnel-backup:generated -->";
inline constexpr const char* kGeneratedScriptMarker = "# tarnel-backup:generated";

// A language text beginning with "zh" (lower case) selects Chinese.
bool IsChineseLanguage(const std::string& language);

// apiBase is "<scheme>://127.0.0.1:<port>/api/v1"; caFile the local CA
// certificate that signed the server's certificate ("" without TLS).
WorkflowTemplates GenerateWorkflowTemplates(const std::string& apiBase, const std::string& language,
                                            const std::string& caFile);

}  // namespace tarnel::integration
