// The cloud-backend service: the stored backend records through the cloud
// backend store, their plain and credential forms, creation that reuses a
// record of the same storage, changes that keep what a request leaves out,
// connection tests with a probe for repository data, and the provider
// presets.
//
// The service holds no state of its own and takes no locks: every call
// reads and writes the store, whose connection pool orders the writes. A
// token refreshed during a connection test is written back into the record
// from the backend's own task (last writer wins). Safe from any number of
// tasks at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/cloud/service.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/cloud/providers.h"

namespace tarnel::services {

struct CloudServiceDeps {
  std::shared_ptr<repository::CloudBackendRepo> cloudRepo;
  std::shared_ptr<cloud::BackendFactory> factory;  // absent: connection tests fail in their result
  // The OAuth2 defaults of new and changed backends; the process's table
  // (cloud::OAuth2Providers) when unset.
  std::optional<std::map<std::string, cloud::OAuth2ProviderConfig>> providers;
  // Creation times; the system clock when unset.
  std::shared_ptr<base::Clock> clock;
  // The source store, whose repository paths follow a merge of duplicate
  // backends: the merge rewrites the database, and a store that keeps the
  // sources in memory (the configuration mirror) is given the new paths
  // too, so that it neither shows nor writes back the removed ids. Absent:
  // nothing follows.
  std::shared_ptr<source::SourceRepo> sourceRepo;
};

std::shared_ptr<cloud::Service> NewCloudService(CloudServiceDeps deps);

}  // namespace tarnel::services
