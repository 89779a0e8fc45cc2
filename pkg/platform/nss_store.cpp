// certutil runs against the user's NSS database, each with a time limit.
#include "pkg/platform/nss_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "pkg/base/strings.h"

namespace platform {

// Walks the text line by line and keeps a row only if its last word looks like trust flags. The
// output holds standard error as well as the table, so a message among the rows is dropped here,
// not reported. "my peer   CT,C,C" splits at its last blank into "my peer" and "CT,C,C"; blanks
// inside the nickname stay.
std::vector<NSSCertEntry> ParseNSSListing(std::string_view output) {
  std::vector<NSSCertEntry> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    std::string line(base::TrimSpace(output.substr(start, nl - start)));
    // For a last line without a newline, nl is the text's size, so start passes the end and the
    // loop stops.
    start = nl + 1;
    if (line.empty()) continue;
    // The two header lines of the table.
    if (line.rfind("Certificate Nickname", 0) == 0 || line == "SSL,S/MIME,JAR/XPI") continue;
    // TrimSpace has already removed trailing blanks, so the last blank is the one before the
    // flags. A line of one word has no nickname column and is skipped.
    size_t sp = line.find_last_of(" \t");
    if (sp == std::string::npos) continue;
    std::string trust = line.substr(sp + 1);
    // Trust flags are three comma-separated fields.
    if (std::count(trust.begin(), trust.end(), ',') != 2) continue;
    std::string nick(base::TrimSpace(std::string_view(line).substr(0, sp)));
    if (nick.empty()) continue;
    out.push_back({std::move(nick), std::move(trust)});
  }
  return out;
}

// Never fails: a missing HOME or an unsuccessful search leaves the member empty, and Available
// turns that into an error later.
NSSStore::NSSStore(NSSStoreOptions opts) : dbDir_(std::move(opts.dbDir)), certutil_(std::move(opts.certutil)) {
  timeout_ = opts.timeout;
  if (dbDir_.empty()) {
    const char* home = std::getenv("HOME");
    if (home && *home) dbDir_ = std::string(home) + "/.pki/nssdb";
  }
  if (certutil_.empty()) {
    auto found = LookPath("certutil");
    if (found.ok()) certutil_ = *found;
  }
}

// Each reason has its own message but the same kind, so callers can test for ErrNSSUnavailable
// alone. The stat call follows symbolic links, so a link to a regular cert9.db is accepted.
base::Status NSSStore::Available() const {
  if (certutil_.empty() || ::access(certutil_.c_str(), X_OK) != 0) {
    return base::Error::OfKind(ErrNSSUnavailable,
                               "user certificate database not available: certutil not found (install libnss3-tools)");
  }
  if (dbDir_.empty()) {
    return base::Error::OfKind(ErrNSSUnavailable, "user certificate database not available: home folder unknown");
  }
  struct stat st {};
  std::string db = dbDir_ + "/cert9.db";
  if (::stat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Error::OfKind(ErrNSSUnavailable, base::Format("user certificate database not available: no %s", db));
  }
  return base::OkStatus();
}

// Checks availability on every run, since the tool or database may vanish after construction.
// RunCollect treats a non-zero exit as a result, so it is turned into an error here; start
// failures and timeouts pass through unchanged.
base::Result<CommandResult> NSSStore::Run(const std::vector<std::string>& args) const {
  BASE_RETURN_IF_ERROR(Available());
  std::vector<std::string> argv = {certutil_, "-d", "sql:" + dbDir_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = RunCollect(certutil_, argv, Environment(), timeout_);
  if (!res.ok()) return res.error();
  if (!res->status.Success()) {
    return base::Error(base::Format("certutil: %s: %s", base::TrimSpace(res->output), res->status.String()));
  }
  return res;
}

base::Result<std::vector<NSSCertEntry>> NSSStore::List() const {
  auto res = Run({"-L"});
  if (!res.ok()) return res.error();
  return ParseNSSListing(res->output);
}

// The nickname is one argument of its own, so blanks in it need no quoting.
base::Result<std::string> NSSStore::ExportPEM(const std::string& nickname) const {
  auto res = Run({"-L", "-n", nickname, "-a"});
  if (!res.ok()) return res.error();
  return res->output;
}

base::Status NSSStore::Add(const std::string& nickname, const std::string& trust, const std::string& certFile) const {
  auto res = Run({"-A", "-n", nickname, "-t", trust, "-i", certFile});
  if (!res.ok()) return res.error();
  return base::OkStatus();
}

base::Status NSSStore::Delete(const std::string& nickname) const {
  auto res = Run({"-D", "-n", nickname});
  if (!res.ok()) return res.error();
  return base::OkStatus();
}

}  // namespace platform
