// completion: the shell-completion scripts of the command tree (bash, zsh,
// fish, PowerShell), made from the commands and flags the program has.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/cli/commands.h"
#include "pkg/cli/output.h"

namespace tarnel::cli {
namespace {

// Every command below the root with its path of names ("" for the root,
// "backup cancel" for a sub-command), parents before children.
struct completionNode {
  std::string path;
  // subs holds bare names for the next word. flags holds the names as FlagNames gives them, with
  // the leading dashes that the bash and PowerShell scripts offer unchanged.
  std::vector<std::string> subs, flags;
};

// Walks the tree depth first and adds each command before going into its children, so the root
// with its empty path is the first entry. All the script writers take their data from this list.
std::vector<completionNode> completionTree(const Command& root) {
  std::vector<completionNode> out;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const Command&, const std::string&)> walk = [&](const Command& c, const std::string& path) {
    completionNode n{path, {}, c.FlagNames()};
    for (const Command* s : c.Subcommands()) n.subs.push_back(s->Name());
    out.push_back(n);
    // Children of the root get their bare name, so no path starts with a space; deeper ones are
    // appended, as "backup" and "cancel" become "backup cancel". The scripts rebuild the same text
    // from the typed words and use it as a key.
    for (const Command* s : c.Subcommands()) walk(*s, path.empty() ? s->Name() : path + " " + s->Name());
  };
  walk(root, "");
  return out;
}

// An empty list gives an empty string. The shell splits the result at spaces again, so a word must
// not contain one.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string bashScript(const Command& root) {
  std::string subs, flags;
  for (const auto& n : completionTree(root)) {
    // Commands without children get no case arm; the shell function then prints nothing and the
    // path cannot grow any further.
    if (!n.subs.empty()) subs += "    \"" + n.path + "\") echo \"" + joinWords(n.subs) + "\" ;;\n";
    flags += "    \"" + n.path + "\") echo \"" + joinWords(n.flags) + "\" ;;\n";
  }
  // The script walks the words before the cursor, skips those starting with a dash and extends the
  // path when a word is a sub-command of the path so far. For "tarnel backup --source 1 cancel --"
  // the 1 matches nothing, the path becomes "backup cancel" and its flags are offered. The spaces
  // around the list make only whole words match.
  return "# bash completion for tarnel\n"
         "_tarnel_subs() {\n  case \"$1\" in\n" +
         subs +
         "  esac\n}\n"
         "_tarnel_flags() {\n  case \"$1\" in\n" +
         flags +
         "  esac\n}\n"
         "_tarnel() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" w i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=\"${COMP_WORDS[i]}\"\n"
         "    case \"$w\" in -*) continue ;; esac\n"
         "    case \" $(_tarnel_subs \"$path\") \" in *\" $w \"*) path=\"${path:+$path }$w\" ;; esac\n"
         "  done\n"
         "  if [[ \"$cur\" == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$(_tarnel_flags \"$path\")\" -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -W \"$(_tarnel_subs \"$path\")\" -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o default -F _tarnel tarnel\n";
}

// Writes one complete line per sub-command and per flag, each with a condition. The root has its
// own condition; the others use the last name of the path. For a path of one word rfind finds no
// space, and npos + 1 wraps to 0, so the whole path is taken.
std::string fishScript(const Command& root) {
  std::string out = "# fish completion for tarnel\n";
  for (const auto& n : completionTree(root)) {
    // The condition: the words typed so far are exactly this path.
    const std::string cond = n.path.empty() ? "__fish_use_subcommand"
                                            : "__fish_seen_subcommand_from " + n.path.substr(n.path.rfind(' ') + 1);
    // The -f keeps file names out of the list where a sub-command is expected.
    for (const auto& s : n.subs) out += "complete -c tarnel -f -n '" + cond + "' -a '" + s + "'\n";
    // fish's -l takes a long option without its dashes, so the first two characters are cut off.
    // Each flag name must have at least two, as substr throws otherwise.
    for (const auto& f : n.flags) out += "complete -c tarnel -n '" + cond + "' -l '" + f.substr(2) + "'\n";
  }
  return out;
}

std::string powershellScript(const Command& root) {
  std::string table;
  for (const auto& n : completionTree(root)) {
    table += "  '" + n.path + "' = @(";
    std::vector<std::string> words = n.subs;
    words.insert(words.end(), n.flags.begin(), n.flags.end());
    // The comma goes before every word but the first. A command without words gives @(), so its
    // key still exists and the path lookup in the script can step into it.
    for (size_t i = 0; i < words.size(); ++i) table += (i ? ", '" : "'") + words[i] + "'";
    table += ")\n";
  }
  // The script rebuilds the path as the bash one does, but checks each longer path against the
  // table's keys. The word being completed is skipped, so it does not become part of the path
  // whose words are offered.
  return "# powershell completion for tarnel\n"
         "$__tarnelWords = @{\n" +
         table +
         "}\n"
         "Register-ArgumentCompleter -Native -CommandName tarnel -ScriptBlock {\n"
         "  param($wordToComplete, $commandAst, $cursorPosition)\n"
         "  $path = ''\n"
         "  foreach ($e in $commandAst.CommandElements | Select-Object -Skip 1) {\n"
         "    $w = $e.ToString()\n"
         "    if ($w -eq $wordToComplete -or $w.StartsWith('-')) { continue }\n"
         "    $next = if ($path) { \"$path $w\" } else { $w }\n"
         "    if ($__tarnelWords.ContainsKey($next)) { $path = $next }\n"
         "  }\n"
         "  $__tarnelWords[$path] | Where-Object { $_ -like \"$wordToComplete*\" } |\n"
         "    ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) }\n"
         "}\n";
}

// Takes a function instead of finished text, so the script is made when the command runs, from the
// whole tree under the root as it is then.
std::unique_ptr<Command> shellCmd(const std::string& shell, std::function<std::string(const Command&)> script,
                                  const std::string& howTo) {
  auto cmd = std::make_unique<Command>(shell, "Generate the autocompletion script for " + shell,
                                       "Generate the autocompletion script for the " + shell + " shell.\n\n" + howTo);
  // script is copied into the lambda, because the parameter is gone by the time the command runs.
  cmd->SetRun([script](Command& c, const std::vector<std::string>&) -> base::Status {
    c.runtime().out.Print(script(c.Root()));
    return base::OkStatus();
  });
  cmd->ExactArgs(0);
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newCompletionCmd() {
  auto cmd = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell",
                                       "Generate the autocompletion script for tarnel for the specified shell.\n"
                                       "See each sub-command's help for details on how to use the generated script.");
  cmd->Add(shellCmd("bash", bashScript,
                    "To load completions in your current shell session:\n\n"
                    "  source <(tarnel completion bash)\n"));
  cmd->Add(shellCmd(
      "zsh",
      [](const Command& root) {
        // bashcompinit gives zsh the bash commands complete and compgen. It has to run before the
        // bash script, whose last line calls complete.
        return "# zsh completion for tarnel\nautoload -U +X bashcompinit && bashcompinit\n" + bashScript(root);
      },
      "To load completions in your current shell session:\n\n"
      "  source <(tarnel completion zsh)\n"));
  cmd->Add(shellCmd("fish", fishScript,
                    "To load completions in your current shell session:\n\n"
                    "  tarnel completion fish | source\n"));
  // Out-String joins the output into one string, so that Invoke-Expression receives the script as
  // a whole and not line by line.
  cmd->Add(shellCmd("powershell", powershellScript,
                    "To load completions in your current shell session:\n\n"
                    "  tarnel completion powershell | Out-String | Invoke-Expression\n"));
  return cmd;
}

}  // namespace tarnel::cli
