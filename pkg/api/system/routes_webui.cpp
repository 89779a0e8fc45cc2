// Routes of the web-interface family.
#include "pkg/api/server.h"
#include "pkg/api/system/webui.h"

namespace tarnel::api {

void registerWebUIRoutes(Server& s) { s.handle("/", serveWebUI); }

}  // namespace tarnel::api
