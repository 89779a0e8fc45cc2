// recovery-code (export, import) and keys (export, import). Passwords and
// codes never come from the command line: --password and --code stay
// declared only to refuse a value at once.
#include <memory>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/cli/commands.h"
#include "pkg/cli/config.h"
#include "pkg/cli/output.h"

namespace tarnel::cli {
namespace {

// Moves a repository's recovery code or encryption key out of the server and back in, with one
// POST request per command. Each builder makes a shared options object, binds the flags to its
// fields and hands the run function a shared pointer to it, so the values are read when the
// command runs, not when it is built. The run functions keep one order: refuse secrets given as
// flag values, check and read any code or key file, get the password through keyPassword, create
// the client, post, print. A bad code or key file therefore ends the command before the user is
// asked for a password and before a request is made.
constexpr const char* kPasswordFlagHelp =
    "Not accepted: a password on the command line is visible to other users (use --password-file or the prompt)";
constexpr const char* kPasswordFileHelp =
    "Read the repository password from the first line of this file (- for standard input); "
    "asked on the terminal when not given";

// The password field exists only as the target of the --password flag. No run function reads it:
// they send what keyPassword returns. The two import commands derive their own options from this
// struct to add fields.
struct KeyOpts {
  std::string repo, password, passwordFile;
};

// Stores pointers to the fields of o, so o must stay at the same address for as long as the
// command can run. The callers ensure this with a shared_ptr that the run function also holds. An
// options type derived from KeyOpts can be passed as it is, because the pointers then go to its
// base part.
void addKeyFlags(Command& cmd, KeyOpts& o) {
  cmd.Flag("repo", &o.repo, "", "Repository path (required)");
  cmd.Flag("password", &o.password, "", kPasswordFlagHelp);
  cmd.Flag("password-file", &o.passwordFile, "", kPasswordFileHelp);
  cmd.MarkRequired("repo");
}

// The repository password of a key command: from --password-file, else
// asked on the terminal.
base::Result<std::string> keyPassword(Command& c, const KeyOpts& o) {
  // Callers must refuse --password before they come here, since this function looks only at the
  // file option and the terminal.
  Runtime& rt = c.runtime();
  // A file that was named but can't be read is an error. It does not fall back to the prompt, so a
  // script with a wrong path fails instead of waiting for input.
  if (!o.passwordFile.empty()) {
    auto read = rt.secrets.FirstLine("--password-file", o.passwordFile);
    if (!read.ok()) return base::Errorf("read password file: %w", read.error());
    return *read;
  }
  auto asked = rt.secrets.Ask("Password: ");
  // The error from Ask is replaced rather than wrapped, so that the user reads what to do instead,
  // for example in a job that has no terminal.
  if (!asked.ok()) return base::Error("password required: use --password-file or a terminal");
  return *asked;
}

// The run function captures o by value, which copies the shared_ptr. That copy keeps the bound
// flag fields alive after this builder returns; capturing a reference would leave it dangling.
std::unique_ptr<Command> newRecoveryCodeExportCmd() {
  auto o = std::make_shared<KeyOpts>();
  auto cmd = std::make_unique<Command>(
      "export", "Export recovery code for a repository",
      "Export a recovery code for an encrypted repository.\n\n"
      "The code is printed on standard output and can be redirected to a file:\n"
      "  tarnel recovery-code export --repo /path/to/repo --password-file pw.txt > recovery.txt\n\n"
      "WARNING: the recovery code grants access to the repository without the\n"
      "repository password. Store it securely.");
  cmd->SetRun([o](Command& c, const Args&) -> base::Status {
    // Tests whether the flag was given, not what it holds, and comes first so that nothing is read
    // or sent once a password has appeared on the command line.
    if (c.Changed("password")) return secretOnCommandLine("--password");
    const std::string password = BASE_TRY(keyPassword(c, *o));
    APIClient api = BASE_TRY(getAPIClient(c));
    base::Json body{{"repo_path", o->repo}, {"password", password}};
    base::Json r = BASE_TRY(api.postObject("/recovery-code/export", &body));
    const std::string code = textOf(r, "recovery_code");
    // Without this check an empty reply would print a lone newline and report success, and a
    // redirected file would look like a saved code while holding nothing.
    if (code.empty()) return base::Error("server returned empty recovery code");
    // Nothing but the code goes to this output, so a redirected file has the code as its first
    // line, which is the line the import command reads. The added newline does no harm there, as
    // import trims the line.
    c.runtime().out.Print(code + "\n");
    return base::OkStatus();
  });
  addKeyFlags(*cmd, *o);
  return cmd;
}

// Reads the code before the password and rejects an empty one, so the user isn't asked for a
// password when the code file is unusable.
std::unique_ptr<Command> newRecoveryCodeImportCmd() {
  // The code field only receives the refused --code flag. The local variable named code in the run
  // function, read from codeFile, is the one that is sent.
  struct Opts : KeyOpts {
    std::string code, codeFile;
  };
  auto o = std::make_shared<Opts>();
  auto cmd = std::make_unique<Command>("import", "Import a recovery code to unlock a repository",
                                       "Import a recovery code to unlock an encrypted repository.\n\n"
                                       "Use this when the repository password is lost but the recovery code is at\n"
                                       "hand. The code is read from --code-file (- for standard input), so that it\n"
                                       "stays out of shell history and the process list:\n"
                                       "  tarnel recovery-code import --repo /path/to/repo --code-file recovery.txt\n\n"
                                       "The password is the one given when the code was exported.");
  cmd->SetRun([o](Command& c, const Args&) -> base::Status {
    if (c.Changed("password")) return secretOnCommandLine("--password");
    if (c.Changed("code")) return secretOnCommandLine("--code");
    if (o->codeFile.empty()) return base::Error("either --code or --code-file is required");
    // Standard input can be consumed only once, and the code and the password are read by separate
    // calls. The test stands before both reads, so nothing is taken from the input when the
    // combination is refused.
    if (o->codeFile == "-" && o->passwordFile == "-") {
      return base::Error("only one of --password-file and --code-file can read standard input");
    }
    auto line = c.runtime().secrets.FirstLine("--code-file", o->codeFile);
    if (!line.ok()) return base::Errorf("read code file: %w", line.error());
    // Blanks around the code are not part of it, so a line such as "  abc " is sent as "abc". The
    // password gets no such trimming in this file, since spaces can belong to a password.
    const std::string code(base::TrimSpace(*line));
    if (code.empty()) return base::Error("code file is empty");
    const std::string password = BASE_TRY(keyPassword(c, *o));
    APIClient api = BASE_TRY(getAPIClient(c));
    base::Json body{{"repo_path", o->repo}, {"recovery_code", code}, {"password", password}};
    base::Json r = BASE_TRY(api.postObject("/recovery-code/import", &body));
    // The request can succeed and still report false here: the unlocked state is printed as the
    // server gives it and does not change the command's result.
    c.runtime().out.Printf("Recovery code imported. Unlocked: %v\n", isTrue(r, "unlocked"));
    return base::OkStatus();
  });
  addKeyFlags(*cmd, *o);
  cmd->Flag("code", &o->code, "",
            "Not accepted: a code on the command line is visible to other users (use --code-file)");
  cmd->Flag("code-file", &o->codeFile, "",
            "Read the recovery code from the first line of this file (- for standard input)");
  return cmd;
}

// Prints the server's whole reply, so the output can serve directly as the file for the import
// command. A new field in the reply would show up in the output without a change here.
std::unique_ptr<Command> newKeysExportCmd() {
  auto o = std::make_shared<KeyOpts>();
  auto cmd =
      std::make_unique<Command>("export", "Export repository encryption key as JSON",
                                "Export the encryption key of a repository as JSON.\n\n"
                                "The output contains the salt, data and key_hash fields. Redirect it to a file:\n"
                                "  tarnel keys export --repo /path/to/repo --password-file pw.txt > key.json\n\n"
                                "WARNING: the exported key grants access to the repository. Store it securely\n"
                                "and delete the file after importing it on the target machine.");
  cmd->SetRun([o](Command& c, const Args&) -> base::Status {
    if (c.Changed("password")) return secretOnCommandLine("--password");
    const std::string password = BASE_TRY(keyPassword(c, *o));
    APIClient api = BASE_TRY(getAPIClient(c));
    base::Json body{{"repo_path", o->repo}, {"password", password}};
    base::Json r = BASE_TRY(api.postObject("/keys/export", &body));
    // The reply is not checked for salt, data and key_hash at this point; the import command does
    // that when it reads the file.
    c.runtime().out.Print(encodeSorted(r) + "\n");
    return base::OkStatus();
  });
  addKeyFlags(*cmd, *o);
  return cmd;
}

// Checks the key file completely before asking for the password: it must be readable, parse as a
// JSON object and hold three non-empty texts. Other fields in the file are ignored and not sent
// on.
std::unique_ptr<Command> newKeysImportCmd() {
  struct Opts : KeyOpts {
    std::string fromFile;
  };
  auto o = std::make_shared<Opts>();
  auto cmd =
      std::make_unique<Command>("import", "Import repository encryption key from a JSON file",
                                "Import an encryption key from a JSON file produced by 'keys export'.\n\n"
                                "The file must contain salt, data and key_hash. The key is read from a file\n"
                                "because the key material is too large to type and too sensitive for shell\n"
                                "arguments:\n"
                                "  tarnel keys import --repo /path --password-file pw.txt --from-file key.json\n\n"
                                "The password is the one used for the export, not a new one.");
  cmd->SetRun([o](Command& c, const Args&) -> base::Status {
    if (c.Changed("password")) return secretOnCommandLine("--password");
    // Marking the flag as required covers leaving it out; this test also covers a value given as
    // an empty string, which would otherwise go to readFile as a path.
    if (o->fromFile.empty()) return base::Error("--from-file is required");
    auto text = readFile(o->fromFile);
    if (!text.ok()) return base::Errorf("read key file: %w", text.error());
    auto doc = decodeObject(*text);
    if (!doc.ok()) return base::Errorf("parse key file: %w", doc.error());
    const std::string salt = textOf(*doc, "salt"), data = textOf(*doc, "data"), hash = textOf(*doc, "key_hash");
    // One missing field is enough to stop, as the request below sends all three. The message lists
    // all of them and not just the one that is absent.
    if (salt.empty() || data.empty() || hash.empty()) {
      return base::Error("key file missing required fields (salt, data, key_hash)");
    }
    const std::string password = BASE_TRY(keyPassword(c, *o));
    APIClient api = BASE_TRY(getAPIClient(c));
    base::Json body{{"repo_path", o->repo}, {"password", password}, {"salt", salt}, {"data", data}, {"key_hash", hash}};
    base::Json r = BASE_TRY(api.postObject("/keys/import", &body));
    // The hash shown comes from the reply, not from the file, and is cut to its first 12
    // characters: "0123456789abcdef" prints as "0123456789ab". A shorter or empty hash is printed
    // whole, because substr from position 0 accepts any length.
    c.runtime().out.Printf("Key imported. Repo: %s, Key hash: %s\n", o->repo, textOf(r, "key_hash").substr(0, 12));
    return base::OkStatus();
  });
  addKeyFlags(*cmd, *o);
  cmd->Flag("from-file", &o->fromFile, "", "JSON file produced by 'keys export' (required)");
  cmd->MarkRequired("from-file");
  return cmd;
}

}  // namespace

// Has no run function of its own and only groups the two sub-commands, each with its own options
// object, so flags set for one don't reach the other.
std::unique_ptr<Command> newRecoveryCodeCmd() {
  auto cmd = std::make_unique<Command>("recovery-code", "Export or import repository recovery code",
                                       "Export or import the recovery code of an encrypted repository.\n\n"
                                       "A recovery code unlocks a repository when its password is lost. It is the\n"
                                       "disaster-recovery credential: treat it as sensitive as the password.\n\n"
                                       "Sub-commands:\n"
                                       "  export  generate a new recovery code (requires the current password)\n"
                                       "  import  import a recovery code to unlock a repository\n\n"
                                       "Both need the repository path and the password (from --password-file or the\n"
                                       "terminal).");
  cmd->Add(newRecoveryCodeExportCmd());
  cmd->Add(newRecoveryCodeImportCmd());
  return cmd;
}

// Built like newRecoveryCodeCmd, but its import takes the key material itself from a JSON file,
// where the recovery import takes a one-line code.
std::unique_ptr<Command> newKeysCmd() {
  auto cmd = std::make_unique<Command>("keys", "Export or import repository encryption keys",
                                       "Export or import the encryption key of an encrypted repository, for a planned\n"
                                       "migration to another machine: export on the source, copy the JSON, import on\n"
                                       "the target. For a lost password, use 'tarnel recovery-code' instead.\n\n"
                                       "Sub-commands:\n"
                                       "  export  the key as JSON with salt, data and key_hash\n"
                                       "  import  the key from such a JSON file");
  cmd->Add(newKeysExportCmd());
  cmd->Add(newKeysImportCmd());
  return cmd;
}

}  // namespace tarnel::cli
