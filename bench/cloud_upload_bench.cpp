// The upload of one finished snapshot to a cloud repository on the S3 server
// of the fixtures (s3rver on 127.0.0.1), one run: a new snapshot of 2,000
// files of 100 KiB each (about 200 MiB) in an unencrypted local repository,
// brought into a fresh folder of the bucket by the blob step alone
// (SyncOMBRELToCloud), then into another fresh folder by the whole upload
// pass (backend from its record, config.json, blobs, manifest copy and
// upload, source registry, alive index). Target: the pass takes at most
// 1.2 times the blob step.
// It prints one line per target: "target <name> <value> <limit> met|missed",
// and exits 1 when one is missed. TARNEL_BENCH_CLOUD_UPLOAD_FILES changes
// the file count.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_tasks.h"
#include "bench/cloud_sync_once.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/log.h"
#include "pkg/base/sha256.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/infra/cloud/factory.h"
#include "pkg/infra/cloud/s3.h"
#include "pkg/infra/cloudstore/cloud_sync.h"
#include "pkg/infra/services/backup/backup_cloud_sync.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/source_repo.h"
#include "tests/fixtures/cloud_servers.h"

namespace {

using namespace tarnel;
using Clock = std::chrono::steady_clock;

const auto bg = base::Context::Background();
constexpr const char* kDevice = "bench-device";

// Ends the run after its message is printed; main catches it, so the S3
// server is stopped on the way out.
struct Failed {};

void fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "cloud_upload_bench: %s: %s\n", what.c_str(), why.c_str());
  throw Failed{};
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The snapshot's blobs in the local repository and its manifest saved there.
ombrel::simple::Manifest writeSnapshot(const std::string& repo, const source::Source& src, int files) {
  if (auto st = ombrel::simple::InitRepo(repo, kDevice); !st.ok()) fail("init local repository", st.message());
  auto local = ombrel::simple::NewLocalBlobStore(repo);
  ombrel::simple::Manifest m;
  m.SourceID = src.ID;
  m.CloudID = services::engineCloudID(src, kDevice);
  m.SourceName = src.Name;
  m.SourcePath = src.Path;
  m.DeviceID = kDevice;
  m.Timestamp = base::Time::FromUnixMicro(int64_t{1760000000} * 1000000).UTC().FormatRFC3339();
  auto& dir = m.Dirs[""].emplace();
  for (int i = 0; i < files; ++i) {
    const base::Bytes data = bench::Pattern(size_t{100} << 10, static_cast<uint64_t>(i) + 1);
    ombrel::simple::FileEntry f;
    f.Name = "f" + std::to_string(i);
    f.ContentHash = base::Sha256Hex(data);
    f.Size = static_cast<int64_t>(data.size());
    if (auto st = local->Put(bg, f.ContentHash, data); !st.ok()) fail("local put", st.message());
    m.Stats.TotalSize += f.Size;
    dir.Files.push_back(std::move(f));
  }
  m.Stats.FileCount = files;
  m.Stats.NewFiles = files;
  ombrel::simple::Manifest saved = m;
  if (auto st = ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), saved, {}); !st.ok()) {
    fail("save manifest", st.error().message());
  }
  return m;
}

double blobStepAlone(fixtures::S3Server& s, const std::string& data, const std::string& repo,
                     const ombrel::simple::Manifest& m) {
  auto b = cloud::NewS3Backend(
      cloud::S3Config{s.endpoint(), s.region(), s.bucket(), s.accessKey(), s.secretKey(), "blobs", "bench", "", 0});
  if (!b.ok()) fail("open S3", b.error().message());
  const std::string path = "cloud://1/blobs";
  const auto t = Clock::now();
  auto out = bench::SyncBlobsOnce(*b, data, path, repo, m);
  const double secs = since(t);
  if (!out.err.ok()) fail("blob step", out.err.message());
  std::printf("blob step: %d blobs (%.0f MiB) in %.2f s\n", out.result.Uploaded,
              static_cast<double>(out.result.Bytes) / (1 << 20), secs);
  return secs;
}

int run() {
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Warn))));
  const char* n = std::getenv("TARNEL_BENCH_CLOUD_UPLOAD_FILES");
  const int files = n && std::atoi(n) > 0 ? std::atoi(n) : 2000;
  setenv("TARNEL_ALLOW_INTERNAL_ENDPOINTS", "1", 1);  // the fixture listens on 127.0.0.1
  auto server = fixtures::StartS3Server();
  if (!server.ok()) fail("start S3 server", server.error().message());
  auto& s = **server;

  services::testing::TestDB db;
  auto mk = [] { return base::SecretBytes(base::Bytes(32, 9)); };
  auto sources = sqlite::NewSourceRepo(db.db);
  auto clouds = sqlite::NewCloudBackendRepo(db.db, mk);
  repository::CloudBackend rec;
  rec.Type = "s3";
  rec.Name = "bench s3";
  rec.Config = s.BackendConfig();
  if (auto st = clouds->Create(bg, &rec); !st.ok()) fail("backend record", st.message());
  const std::string local = (db.dir.path() / "local").string();
  const std::string data = (db.dir.path() / "data").string();
  const std::string remote = "cloud://" + std::to_string(rec.ID) + "/pass";
  source::Source src;
  src.Name = "bench";
  src.Path = "/bench";
  src.DeviceID = kDevice;
  src.RepoPaths = {local, remote};
  if (auto st = sources->Create(bg, &src); !st.ok()) fail("source", st.message());
  if (auto st = sources->SetRepoPaths(bg, src.ID, src.RepoPaths); !st.ok()) fail("source paths", st.message());
  const auto m = writeSnapshot(local, src, files);

  const double blobs = blobStepAlone(s, data, local, m);

  services::CloudSyncPassDeps d;
  d.DataDir = data;
  d.DeviceID = kDevice;
  d.PeerRepo = sqlite::NewPeerRepoSQLite(db.db, mk);
  d.CloudBackendRepo = clouds;
  d.BackendFactory = cloud::NewBackendFactory();
  d.SourceRepo = sources;
  services::CloudSyncPass pass(d);
  const auto t = Clock::now();
  auto out = pass.SyncToRemoteRepo(bg, src, m, local, remote, {}, "bench-session");
  const double whole = since(t);
  if (!out.err.ok()) fail("upload pass", out.err.message());
  std::printf("upload pass: %d blobs in %.2f s\n", out.result ? out.result->Uploaded : 0, whole);
  const double ratio = whole / blobs;
  const bool met = ratio <= 1.2;
  std::printf("target cloud_upload_pass_vs_blob_step %.3f %.3f %s\n", ratio, 1.2, met ? "met" : "missed");
  return met ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const Failed&) {
    return 1;
  }
}
