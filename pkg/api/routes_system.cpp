// Routes of the system endpoints: health, status, index, update, TOTP,
// settings, token, password, keys and WebDAV sessions.
#include "pkg/api/server.h"

namespace tarnel::api {

void Server::registerSystemRoutes() {}

}  // namespace tarnel::api
