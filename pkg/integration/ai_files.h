// The AI coding-tool files in a project folder: written from the generated
// templates, their status, a short diagnosis, and the labels of the web
// interface's set-up prompt.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/integration/ai_templates.h"

namespace tarnel::integration {

struct AIToolStatus {
  std::string ToolName;
  bool Installed = false;
  std::string FilePath;  // relative, only when installed
  std::string Version;   // never filled
};
base::Json ToJson(const AIToolStatus& s);

struct AIIntegrationResult {
  std::vector<std::string> GeneratedFiles;
  std::vector<AIToolStatus> ToolStatuses;
  std::vector<std::string> Warnings;
};
base::Json ToJson(const AIIntegrationResult& r);

struct AIDiagnostics {
  std::string APIEndpoint;
  bool APITokenSet = false;
  bool CLIInstalled = false;
  std::string ProjectDir;
  std::vector<AIToolStatus> ToolStatuses;
  std::vector<std::string> Suggestions;
};
base::Json ToJson(const AIDiagnostics& d);

struct PromptLabels {
  std::string PromptPrefix;
  std::string PromptConfig;
  std::string PromptAPIEndpoint;
  std::string PromptSourceID;
  std::string PromptSourceName;
  std::string PromptLocalMode;
  std::string PromptToken;
  std::string NoteLanguage;
  std::string NoteLangMustWrite;
  std::string PromptFileTarget;
};
base::Json ToJson(const PromptLabels& l);

// Writes the ten tool files into the project folder. Only a refused folder
// fails the sync; every file-level problem is a warning of the result.
// Nothing is written through a symbolic link, and a file already there that
// an earlier sync did not write is kept.
base::Result<AIIntegrationResult> SyncAIToolIntegrations(const std::string& projectDir, const WorkflowTemplates& t);
// The ten tools in table order; a missing folder gives ten absent entries.
std::vector<AIToolStatus> CheckAIToolStatus(const std::string& projectDir);
AIDiagnostics GetDiagnostics(const std::string& projectDir, const std::string& apiBase, bool apiTokenSet,
                             bool cliInstalled);
PromptLabels GeneratePromptLabels(const std::string& language);
// A program named `tarnel` on the PATH.
bool IsCLIInstalled();

// The folder check of a sync: no traversal or unclean spelling, not in a
// system folder, an existing folder.
base::Status ValidateProjectDir(const std::string& projectDir);

}  // namespace tarnel::integration
