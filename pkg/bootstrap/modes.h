// The run modes that need the server's start-up sequence, the configuration
// database or the local certificate authority. Each is one function that the
// start-up code fills in; until it exists, each says so and fails, and no
// mode pretends to serve.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/bootstrap/host.h"

namespace tarnel::bootstrap {

inline const base::ErrorKind ErrStartupNotBuilt{"the server start-up sequence is not built yet"};
inline const base::ErrorKind ErrLocalCANotBuilt{"the local certificate authority is not built yet"};

// Creates or keeps the local CA and server certificate in `cert_dir`.
base::Status ensureLocalCert(const std::string& cert_dir);
// Places `cert_dir`/ca.crt in the user's trust store.
base::Status trustLocalCA(const std::string& cert_dir);
// Marks an error of setWebUIPassword that happened while opening the
// database or the settings (as opposed to storing the password).
inline const base::ErrorKind ErrPasswordStoreOpen{"cannot open the settings"};

// Opens only the configuration database and the settings of `data_dir`,
// stores the web-interface password and closes both again.
base::Status setWebUIPassword(const std::string& data_dir, const std::string& version, const std::string& password);
// The server run: hosts the server in this process until SIGINT or SIGTERM.
// Returns the exit code (1 when start-up fails).
int runServer(const RunSettings& settings);

// The certificate-trust and password modes; each returns the exit code.
int runTLSTrustMode(const std::string& data_dir);
int runPasswordMode(const std::string& data_dir, const std::string& version, const std::string& password);

}  // namespace tarnel::bootstrap
