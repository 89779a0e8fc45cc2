/*
 * Stops a handler whenever the source cannot be shown to be writable: a failed lookup counts as a
 * refusal, and a null service is turned into such an error so that one branch answers both.
 */
#include "pkg/api/sources/source_readonly.h"

#include "pkg/base/log.h"
#include "pkg/domain/source/service.h"

namespace tarnel::api {

bool checkSourceReadOnly(source::Service* sources, http::ResponseWriter& w, const http::Request& r, int64_t source_id) {
  base::Result<std::optional<source::Source>> src =
      sources ? sources->GetByID(r.ctx, source_id) : base::Error("source service unavailable");
  if (!src.ok()) {
    base::Log().Error("checkSourceReadOnly: failed to get source",
                      {{"component", "api"}, {"source_id", source_id}, {"error", src.error().message()}});
    writeError(w, 500, "internal_error", "Failed to verify source read-only status");
    return true;
  }
  // An empty optional means no such source; nothing is written then, and the caller goes on.
  if (src->has_value() && (*src)->ReadOnly) {
    writeError(w, 403, "read_only", "This source is read-only on this device");
    return true;
  }
  return false;
}

}  // namespace tarnel::api
