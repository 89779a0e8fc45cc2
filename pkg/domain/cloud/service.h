// The cloud-backend service as its callers see it.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::cloud {

// A backend to create: its type, name and connection settings.
struct CloudBackendCreateRequest {
  std::string Type;
  std::string Name;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  std::string URL;
  std::string Username;
  std::string Password;
};

// Safe to call from several tasks at once.
class Service {
 public:
  virtual ~Service() = default;
  // Merges backend records that describe the same storage; returns how many
  // were removed.
  virtual base::Result<int64_t> DeduplicateBackends(const base::Context& ctx) = 0;
  // Removes the backend record; an unknown id is no error, as for
  // repository::CloudBackendRepo::Delete.
  virtual base::Status Delete(const base::Context& ctx, int64_t backend_id) = 0;
  // Stores a new backend record, or returns the stored one that is the same
  // backend; the result's ID is the backend id.
  virtual base::Result<repository::CloudBackend> Create(const base::Context& ctx,
                                                        const CloudBackendCreateRequest& req) = 0;
};

}  // namespace tarnel::cloud
