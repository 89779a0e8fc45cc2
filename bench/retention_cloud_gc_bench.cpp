// The cloud collections on the in-memory fake backend, each limit measured
// in the same run:
// - a full collection of a repository of 1,000,000 listed blobs, 10,000 of
//   them orphans, as a ratio to the store's listing of those blobs plus the
//   download of the same alive files; target at most 3;
// - a fast collection of 10,000 directive hashes, 5,000 of them orphans:
//   backend requests per orphan; target at most 3.
// It prints one line per target: "target <name> <ratio> <limit> met|missed",
// and exits 1 when one is missed. TARNEL_BENCH_CLOUD_GC_BLOBS sets the
// number of listed blobs of the first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_targets.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/domain/source/testing/fake_source_repo.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/retention/service.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"

namespace {

using namespace tarnel;
using Clock = std::chrono::steady_clock;
const base::Context bg = base::Context::Background();
using tarnel::bench::misses;
using tarnel::bench::Seconds;
using tarnel::bench::Target;
const std::string kCloudID = "d1/1";

std::string Hex64(uint64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return std::string(buf) + std::string(buf) + std::string(buf) + std::string(buf);
}

// A repository on the fake backend of one source whose manifest (named by
// its per-source alive file) references `alive` of the blobs.
struct Repo {
  services::testing::TestDB tdb;
  base::testing::TempDir data;
  // Shared by the backend and the service, so one Advance in Fill moves time for both.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Now());
  std::shared_ptr<cloud::testing::FakeBackendFactory> factory = std::make_shared<cloud::testing::FakeBackendFactory>();
  std::shared_ptr<cloud::testing::FakeBackend> backend;
  std::unique_ptr<cloudstore::CloudBlobStore> store;
  std::shared_ptr<retention::RetentionService> svc;
  int64_t id = 0;

  Repo() {
    auto backends = sqlite::NewCloudBackendRepo(tdb.db, [] { return base::SecretBytes(base::Bytes(32, 7)); });
    repository::CloudBackend b;
    b.Type = "s3";
    b.Name = "bench";
    b.Config.Type = "s3";
    // Has to agree with the path given to BackendFor below, so that the service works on the same
    // objects that Fill writes.
    b.Config.BasePath = "r";
    (void)backends->Create(bg, &b);
    // Read only after Create, which takes `b` by pointer; the benches pass this id to the
    // collection and use it as the directive key.
    id = b.ID;
    backend = factory->BackendFor("bench", "r");
    backend->clock = clock;
    store = std::make_unique<cloudstore::CloudBlobStore>(backend, "");
    auto sources = std::make_shared<source::testing::FakeSourceRepo>();
    retention::ServiceDeps d;
    d.sourceRepo = sources;
    d.cloudBackendRepo = backends;
    d.backendFactory = factory;
    d.clock = clock;
    d.dataDir = data.path().string();
    d.hostname = [] { return std::string("bench"); };
    svc = std::make_shared<retention::RetentionService>(bg, d);
  }

  // Writes the blobs first, then the registry, the manifest and the alive file that describe them,
  // and moves the clock last. Blobs left out of `alive` become the orphans.
  void Fill(const std::vector<std::string>& blobs, const cloudstore::HashSet& alive) {
    // The body is one byte and does not hash to its name: the benches work on names and counts,
    // not on content.
    for (const auto& h : blobs) (void)backend->Put(bg, store->blobKey(h), base::AsBytes(std::string("x")));
    ombrel::simple::SourceRegistry reg;
    reg.CloudID = kCloudID;
    reg.Name = "bench";
    reg.DeviceID = "d1";
    (void)store->UploadSourceRegistry(bg, reg);
    base::FakeClock at(base::Time::FromUnix(1'700'000'000, 0));
    // No file is added to this manifest; the live hashes are carried by the alive file uploaded
    // below, which lists the manifest by the same file name. That name combines the fake time
    // 1700000000 and the device "d1", so these have to change together.
    auto m = ombrel::simple::NewManifest(1, kCloudID, "docs", "/d", "d1", at);
    backend->SetObject(ombrel::simple::ManifestDirKey(kCloudID) + "1700000000_d1.json.zst",
                       ombrel::simple::MarshalManifest(*m));
    store->UploadSourceAlive(bg, kCloudID, alive, {"1700000000_d1.json.zst"});
    // Has to follow the uploads, so that they lie 25 hours in the past when the collection applies
    // its age limits.
    clock->Advance(std::chrono::hours(25));
  }

  // Sums the backend's counters over these seven operations. The total includes the setup in Fill,
  // so a caller takes the difference of two readings.
  int64_t Requests() {
    int64_t n = 0;
    for (const char* op : {"put", "get", "delete", "exists", "list", "head", "getrange"}) n += backend->Calls(op);
    return n;
  }
};

void FullBench() {
  int64_t total = 1'000'000;
  // Text that is not a number parses as 0 and is raised to 1,000, which still leaves 10 orphans; a
  // total below 100 would leave none.
  if (const char* env = std::getenv("TARNEL_BENCH_CLOUD_GC_BLOBS")) total = std::max<int64_t>(1000, std::atoll(env));
  const int64_t orphans = total / 100;
  Repo r;
  std::vector<std::string> blobs;
  cloudstore::HashSet alive;
  for (int64_t i = 0; i < total; ++i) {
    blobs.push_back(Hex64(static_cast<uint64_t>(i) + 1));
    // The first hundredth stays out of the alive set: with 1,000,000 blobs, indexes 0 to 9,999 are
    // the orphans.
    if (i >= orphans) alive.insert(blobs.back());
  }
  r.Fill(blobs, alive);

  const auto t0 = Clock::now();
  // The baseline uses the same store calls for the listing and the alive files, but deletes
  // nothing.
  auto listed = r.store->ListWithModTime(bg, "");
  auto files = r.store->ListSourceAlive(bg);
  const auto t1 = Clock::now();
  retention::SafetyParams p = retention::DefaultSafetyParams();
  // Only this margin is lifted; the other default limits still apply.
  p.MarginBetweenGC = base::Duration(0);
  auto res = r.svc->RunCloudGCWithParams(bg, r.id, p);
  const auto t2 = Clock::now();
  std::printf("full collection: listed %zu, alive files %zu, %s, deleted %lld of %lld\n",
              listed.ok() ? listed->size() : 0, files.ok() ? files->byCloudID.size() : 0,
              res.ok() ? "ok" : res.error().message().c_str(), static_cast<long long>(res.ok() ? res->OrphanBlobs : 0),
              static_cast<long long>(orphans));
  // A wrong orphan count is a miss of its own, so a collection that skips work cannot pass by
  // being quick.
  if (!res.ok() || res->OrphanBlobs != orphans) ++misses;
  Target("retention_cloud_full_gc_1m", Seconds(t1, t2) / Seconds(t0, t1), 3.0);
}

void FastBench() {
  Repo r;
  std::vector<std::string> blobs;
  cloudstore::HashSet alive;
  for (int i = 0; i < 10'000; ++i) {
    blobs.push_back(Hex64(static_cast<uint64_t>(i) + 1));
    // Even indexes are alive, which leaves the 5,000 odd ones as orphans.
    if (i % 2 == 0) alive.insert(blobs.back());
  }
  r.Fill(blobs, alive);
  // The directive names all 10,000 hashes, live ones included, so the collection must tell them
  // apart itself. It has to be in place before the run: FullBench makes the same call without one.
  r.svc->appendGCDirective(std::to_string(r.id), retention::gcDirectiveEntry{1, "d1", blobs, {}});
  retention::SafetyParams p = retention::DefaultSafetyParams();
  p.MarginBetweenGC = base::Duration(0);
  // Taken after Fill, so its 10,000 blob uploads are not charged to the collection.
  const int64_t before = r.Requests();
  auto res = r.svc->RunCloudGCWithParams(bg, r.id, p);
  const int64_t requests = r.Requests() - before;
  std::printf("fast collection: %s, deleted %lld, %lld requests\n", res.ok() ? "ok" : res.error().message().c_str(),
              static_cast<long long>(res.ok() ? res->OrphanBlobs : 0), static_cast<long long>(requests));
  if (!res.ok() || res->OrphanBlobs != 5'000) ++misses;
  // The limit of 3 allows 15,000 requests for the 5,000 orphans, including those spent on
  // registry, manifest and alive files.
  Target("retention_cloud_fast_gc_requests_per_orphan", static_cast<double>(requests) / 5'000.0, 3.0);
}

}  // namespace

// Each bench builds its own Repo, so neither sees the other's objects or request counts, and a
// miss in the first does not stop the second.
int main() {
  FastBench();
  FullBench();
  return misses == 0 ? 0 : 1;
}
