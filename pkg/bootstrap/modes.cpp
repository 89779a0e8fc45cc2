// The one-shot modes and the server run (see modes.h).
//
// The functions at the top are where the start-up sequence, the settings
// service and the local certificate authority plug in. Until they exist
// each returns an error saying so; the modes below them are complete.
#include "pkg/bootstrap/modes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkg/base/format.h"

namespace tarnel::bootstrap {

// --- Seams for the services that are built later -------------------------

base::Status ensureLocalCert(const std::string&) { return ErrLocalCANotBuilt; }

base::Status trustLocalCA(const std::string&) { return ErrLocalCANotBuilt; }

base::Status setWebUIPassword(const std::string&, const std::string&, const std::string&) {
  return base::Error::WithCause(std::string(ErrStartupNotBuilt.message()), base::Error(ErrPasswordStoreOpen));
}

int runServer(const RunSettings&) {
  // Bootstrap, the URL report ("  API: ...", the URL file), the signal wait
  // and Shutdown go here once the start-up sequence exists.
  base::Error err(ErrStartupNotBuilt);
  debugLog(base::Format("runServer: bootstrap failed: %v", err.message()));
  std::fprintf(stderr, "tarnel-server: %s; nothing is served\n", err.message().c_str());
  return 1;
}

// --- Modes ----------------------------------------------------------------

namespace {

void Line(FILE* f, const std::string& s) { std::fprintf(f, "%s\n", s.c_str()); }

bool MkdirAll(const std::string& path, mode_t mode) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string cur = path.substr(0, pos);
    if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

int runTLSTrustMode(const std::string& data_dir) {
  std::string dir = data_dir + "/certs";
  // A failure to create the folder surfaces as the certificate failure.
  MkdirAll(dir, 0700);
  if (auto st = ensureLocalCert(dir); !st.ok()) {
    Line(stderr, base::Format("failed to generate certs: %v", st.message()));
    return 1;
  }
  if (auto st = trustLocalCA(dir); !st.ok()) {
    Line(stderr, base::Format("failed to trust CA: %v", st.message()));
    Line(stderr, base::Format("You can manually install %s/ca.crt into your system trust store", dir));
    return 1;
  }
  Line(stdout, "Local CA installed to system trust store.");
  Line(stdout, base::Format("CA certificate: %s/ca.crt", dir));
  return 0;
}

int runPasswordMode(const std::string& data_dir, const std::string& version, const std::string& password) {
  if (password.size() < 4) {
    Line(stderr, "password must be at least 4 characters");
    return 1;
  }
  std::string db = data_dir + "/db/tarnel.db";
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0) {
    Line(stderr,
         base::Format("database not found at %s: %v", db, base::Format("stat %s: %s", db, std::strerror(errno))));
    return 1;
  }
  auto set = setWebUIPassword(data_dir, version, password);
  if (!set.ok()) {
    if (base::Is(set.error(), ErrPasswordStoreOpen)) {
      Line(stderr, base::Format("failed to initialize: %v", set.message()));
    } else {
      Line(stderr, base::Format("failed to set password: %v", set.message()));
    }
    return 1;
  }
  Line(stdout, "Web UI password set successfully.");
  return 0;
}

}  // namespace tarnel::bootstrap
