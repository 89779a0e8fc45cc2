// Helpers of the tests of plugins, database sources, reliability, the
// emergency kit, mounts and logs, and AI assistance, over the
// installations of admin_api_fixture.h.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/api/testing/admin_api_fixture.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::api::testing {

// Starts the installation's server again, so that its routes are filled
// from the container as it is now (after a test replaced a service).
inline void RestartServer(AdminInstall& a) {
  ASSERT_TRUE(a.srv->Stop().ok());
  ASSERT_TRUE(a.srv->Start().ok());
  a.chain = a.srv->mainChain();
}

// A folder beside the installation's data folder (repositories and
// restore destinations may not lie inside it).
inline std::string Beside(AdminInstall& a, const std::string& name) {
  auto p = a.root().parent_path() / (a.root().filename().string() + "-" + name);
  std::filesystem::create_directories(p);
  return p.string();
}

// A source over a new folder beside the installation's data folder.
inline source::Source AddSource(AdminInstall& a, const std::string& name) {
  source::Source s;
  s.Path = Beside(a, "src-" + name);
  s.Name = name;
  s.Enabled = true;
  s.Schedule = "daily";
  s.Retention = "keep_all";
  s.WatchMode = "disabled";
  EXPECT_TRUE(a.ctr->SourceRepo->Create(a.bg, &s).ok());
  return s;
}

// A snapshot record of the source at the time (microseconds).
inline void AddSnapshotRecord(AdminInstall& a, int64_t sourceID, int64_t time, int64_t files = 3) {
  snapshot::Snapshot s;
  s.SourceID = sourceID;
  s.Timestamp = time;
  s.FileCount = files;
  s.TotalSize = files * 100;
  s.Status = "complete";
  s.Trigger = "manual";
  s.CreatedAt = time;
  EXPECT_TRUE(a.ctr->SnapshotRepo->Create(a.bg, &s).ok());
}

// A request from this machine's user with the given credential headers.
inline Answer CallLocal(AdminInstall& a, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  auto r = Local(method, target);
  for (const auto& [k, v] : headers) r.header.Set(k, v);
  return Serve(a.chain, r);
}

}  // namespace tarnel::api::testing
