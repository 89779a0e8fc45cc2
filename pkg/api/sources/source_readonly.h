// The read-only test of the handlers that change or back up one source: a
// source imported from another device is marked read-only and nothing on
// this device may write it.
#pragma once

#include <cstdint>

#include "pkg/api/family.h"

namespace tarnel::source {
class Service;
}

namespace tarnel::api {

// Reads the source through the source service under the request's context.
// A failed read (an absent service included) answers 500 internal_error
// "Failed to verify source read-only status" (logged "checkSourceReadOnly:
// failed to get source"); a read-only source answers 403 read_only "This
// source is read-only on this device". Returns true when it has answered
// and the handler must stop; false otherwise, also for an id that names no
// source.
bool checkSourceReadOnly(source::Service* sources, http::ResponseWriter& w, const http::Request& r, int64_t source_id);

}  // namespace tarnel::api
