// Pieces of the cloud collection tests and of the child they run: the
// backend factory that opens every backend on one WebDAV server, and the
// engine's manifests uploaded to a cloud store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/infra/cloud/webdav.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"

namespace tarnel::retention::testing {

// Opens every backend on the one WebDAV server, at the configured base
// path.
class WebDAVFactory : public cloud::BackendFactory {
 public:
  WebDAVFactory(std::string url, std::string user, std::string password)
      : url_(std::move(url)), user_(std::move(user)), password_(std::move(password)) {}
  base::Result<std::shared_ptr<cloud::Backend>> Create(const cloud::BackendConfig& cfg, const std::string&) override {
    auto b = cloud::NewWebDAVBackend(url_, user_, password_, cfg.BasePath, cfg.Name, false, {});
    if (!b.ok()) return b.error();
    return std::shared_ptr<cloud::Backend>(*b);
  }

 private:
  std::string url_, user_, password_;
};

// Writes with the engine, in the local folder `metaDir`, a manifest of
// `cloudID` by `device` at unix second `secs` with one file per hash, and
// uploads it with its alive index.
inline base::Status UploadManifest(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                   const std::string& metaDir, const std::string& cloudID, const std::string& device,
                                   int64_t secs, const std::vector<std::string>& hashes) {
  base::FakeClock at(base::Time::FromUnix(secs, 0));
  auto m = ombrel::simple::NewManifest(1, cloudID, "docs", "/home/u/docs", device, at);
  for (size_t i = 0; i < hashes.size(); ++i) {
    ombrel::simple::FileEntry f;
    f.Name = "f" + std::to_string(i);
    f.ContentHash = hashes[i];
    f.Size = 10;
    m->AddFile(f);
  }
  auto saved = ombrel::simple::SaveManifestWithKey(metaDir, *m, {}, at);
  if (!saved.ok()) return saved.error();
  return store.UploadManifestFile(ctx, cloudID, secs, device, *saved);
}

}  // namespace tarnel::retention::testing
