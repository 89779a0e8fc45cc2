// The current user's certificate store on Linux: the NSS database that
// browsers of the desktop read (normally ~/.pki/nssdb), reached only through
// the `certutil` program of libnss3-tools.
//
// certutil is started with an argument vector (never a shell) and every run
// has a time limit; a run that outlives it is killed. Standard output and
// standard error of a run are collected together, so a failure carries the
// tool's own message.
//
// Nicknames: NSS files certificates under a nickname, and certificates with
// the same subject share one. Export by nickname therefore yields every
// certificate of that subject, and Delete removes one of them per call.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/platform/process.h"

namespace platform {

// No database (or no certutil) for the current user.
inline const base::ErrorKind ErrNSSUnavailable{"user certificate database not available"};

// One line of the database's listing.
struct NSSCertEntry {
  std::string nickname;
  std::string trust;  // "SSL,S/MIME,JAR/XPI" flags, e.g. "C,,"
  bool operator==(const NSSCertEntry&) const = default;
};

// Parses the table that `certutil -L` prints.
std::vector<NSSCertEntry> ParseNSSListing(std::string_view output);

struct NSSStoreOptions {
  // The database folder; empty means $HOME/.pki/nssdb.
  std::string dbDir;
  // The certutil program; empty means the one found in $PATH.
  std::string certutil;
  // Time limit of each certutil run.
  base::Duration timeout = std::chrono::seconds(8);
};

class NSSStore {
 public:
  explicit NSSStore(NSSStoreOptions opts = {});

  const std::string& dbDir() const { return dbDir_; }

  // Nil when certutil exists and the folder holds a database in the SQL
  // format (cert9.db); otherwise ErrNSSUnavailable with the reason.
  base::Status Available() const;

  // Every certificate of the database with its trust flags.
  base::Result<std::vector<NSSCertEntry>> List() const;
  // Every certificate filed under nickname, as PEM text (one block each).
  base::Result<std::string> ExportPEM(const std::string& nickname) const;
  // Adds the PEM or DER certificate in certFile under nickname with the
  // given trust flags ("C,," trusts it to issue server certificates).
  base::Status Add(const std::string& nickname, const std::string& trust, const std::string& certFile) const;
  // Removes one certificate filed under nickname.
  base::Status Delete(const std::string& nickname) const;

 private:
  // Runs certutil with args after "-d sql:<dir>"; a failed exit is an error
  // "certutil: <output>: <exit status>".
  base::Result<CommandResult> Run(const std::vector<std::string>& args) const;

  std::string dbDir_;
  std::string certutil_;
  base::Duration timeout_;
};

}  // namespace platform
