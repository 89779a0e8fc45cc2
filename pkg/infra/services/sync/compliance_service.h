// The 3-2-1 compliance check over the source store: a cloud:// path is a
// cloud copy, a local folder holding a repository at the moment of the
// check a local copy, anything else (a missing drive, peer:// and the old
// s3://, webdav:// and sftp:// paths) no copy. Keeps no state and only
// reads; safe from any number of tasks at once.
#pragma once

#include <memory>

#include "pkg/domain/compliance/service.h"
#include "pkg/domain/source/source.h"

namespace tarnel::services {

std::shared_ptr<compliance::Service> NewComplianceService(std::shared_ptr<source::SourceRepo> sources);

}  // namespace tarnel::services
