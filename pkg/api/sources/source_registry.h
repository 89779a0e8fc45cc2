// A source's registry as the pins and notes handlers see it: where the
// registry of one repository path lies, and the rewrite of one registry
// with the pins and notes the configuration database holds now.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/context.h"

namespace tarnel::snapshot {
class Service;
}
namespace tarnel::source {
class Service;
}

namespace tarnel::api {

// The metadata folder that holds a source's registry for one repository
// path: the local copy <dataDir>/cloud-manifests/<cloudID> for a path that
// begins with "cloud://", the repository's own "<path>/.tarnel-backup" for
// every other path ("peer://" included, which yields no registry).
std::string sourceRegistryFolder(const std::string& dataDir, const std::string& repoPath, const std::string& cloudID);

struct SourceRegistryDeps {
  std::shared_ptr<source::Service> sources;
  std::shared_ptr<snapshot::Service> snapshots;
  std::string dataDir;
};

// Rewrites the first registry of the source's repository paths (in their
// stored order) that can be read: its pins and notes become the source's
// current ones, each list only when it could be listed. A cloud
// repository's registry is rewritten in its local copy only. Failures are
// logged; the caller is never told.
void refreshSourceRegistry(const SourceRegistryDeps& d, const base::Context& ctx, int64_t source_id);

}  // namespace tarnel::api
