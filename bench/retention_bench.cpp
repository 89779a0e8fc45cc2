// The retention service against plain work on the same data, each limit
// measured in the same run:
// - keep set and deletion plan of 100,000 snapshots under the "smart"
//   policy with 1,000 pins, as a ratio to converting each snapshot time to
//   local calendar fields once and sorting them; target at most 3;
// - removal of 100 local manifests from a source of 10,000 (into the
//   trash), as a ratio to 100 plain loads of those files and 100 renames;
//   target at most 3;
// - one batch of 100 cloud manifest removals of 10,000 hashes each onto a
//   directive of 1,000 entries: bytes written (the process's write count)
//   as a ratio to the directive's final size; target at most 3.
// It prints one line per target: "target <name> <ratio> <limit> met|missed",
// and exits 1 when one is missed.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "pkg/infra/retention/service.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/pin_repo.h"

namespace {

using namespace tarnel;
using Clock = std::chrono::steady_clock;
const base::Context bg = base::Context::Background();
using tarnel::bench::misses;
using tarnel::bench::Seconds;
using tarnel::bench::Target;

// Bytes this process has handed to write(2) so far.
int64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

std::string Hex64(uint64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return std::string(buf) + std::string(buf) + std::string(buf) + std::string(buf);
}

// The manifest file's bytes: the envelope around the JSON document.
std::string Enveloped(const ombrel::simple::Manifest& m) {
  const std::string json = ombrel::simple::MarshalManifest(m);
  const auto sum = base::Sha256(base::AsBytes(json));
  return std::string("QZR1") + std::string(sum.begin(), sum.end()) + json;
}

std::shared_ptr<ombrel::simple::Manifest> ManifestAt(const std::string& cloudID, int64_t secs, int hashes,
                                                     uint64_t seed) {
  base::FakeClock at(base::Time::FromUnix(secs, 0));
  auto m = ombrel::simple::NewManifest(1, cloudID, "docs", "/d", "d1", at);
  ombrel::simple::FileEntry f;
  f.Name = "data.bin";
  f.ContentHash = Hex64(seed);
  for (int i = 0; i < hashes; ++i) f.Chunks.push_back({Hex64(seed * 1'000'003 + static_cast<uint64_t>(i)), 4096});
  f.Size = 4096LL * hashes;
  m->AddFile(f);
  return m;
}

// Source 1, cloud id "d1/1", in those repositories.
std::shared_ptr<source::testing::FakeSourceRepo> OneSource(std::vector<std::string> repos) {
  auto sources = std::make_shared<source::testing::FakeSourceRepo>();
  source::Source s;
  s.ID = 1;
  s.CloudID = "d1/1";
  sources->Add(s, std::move(repos));
  return sources;
}

void KeepSetBench() {
  services::testing::TestDB tdb;
  auto sources = OneSource({"/r"});
  auto pins = sqlite::NewPinRepo(tdb.db);
  const int64_t now = 1'780'000'000'000'000;
  std::vector<snapshot::Snapshot> snaps;
  for (int i = 0; i < 100'000; ++i) {
    snapshot::Snapshot sn;
    sn.ID = 100'000 - i;
    sn.Timestamp = now - int64_t{i} * 600'000'000;  // one every 10 minutes, newest first
    sn.NewBytes = 1000;
    snaps.push_back(sn);
  }
  for (int i = 0; i < 1000; ++i) {
    snapshot::Pin p;
    p.SourceID = 1;
    p.RepoPath = "/r";
    p.SnapshotTime = snaps[static_cast<size_t>(i) * 100].Timestamp;
    (void)pins->Create(bg, p);
  }
  retention::ServiceDeps d;
  d.sourceRepo = sources;
  d.pinRepo = pins;
  d.clock = std::make_shared<base::FakeClock>(base::Time::FromUnixMicro(now));
  retention::RetentionService svc(bg, d);

  auto t0 = Clock::now();
  struct fields {
    int y, mo, d, h, mi, s;
  };
  std::vector<std::pair<int64_t, fields>> plain;
  plain.reserve(snaps.size());
  for (const auto& sn : snaps) {
    time_t secs = static_cast<time_t>(sn.Timestamp / 1'000'000);
    struct tm tm {};
    localtime_r(&secs, &tm);
    plain.push_back({sn.Timestamp, {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}});
  }
  std::sort(plain.begin(), plain.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  auto t1 = Clock::now();
  auto plan = svc.planRetention(bg, 1, "smart", "", snaps);
  auto t2 = Clock::now();
  if (!plan.ok()) std::fprintf(stderr, "plan: %s\n", plan.error().message().c_str());
  std::printf("keep set: %zu kept, %zu deleted\n", plan.ok() ? plan->decision.keep.size() : 0,
              plan.ok() ? plan->plan.toDelete.size() : 0);
  Target("retention_keep_set_100k", Seconds(t1, t2) / Seconds(t0, t1), 3.0);
}

void LocalRemovalBench() {
  base::testing::TempDir dir;
  const std::string repo = (dir.path() / "repo").string();
  const std::string meta = ombrel::simple::MetaDir(repo);
  const std::string folder = ombrel::simple::ManifestDirIn(meta, "d1/1");
  std::filesystem::create_directories(folder);
  constexpr int64_t kBase = 1'700'000'000;
  for (int i = 0; i < 10'000; ++i) {
    auto m = ManifestAt("d1/1", kBase + i, 20, static_cast<uint64_t>(i));
    std::ofstream(folder + "/" + std::to_string(kBase + i) + "_d1.json.zst", std::ios::binary) << Enveloped(*m);
  }
  auto sources = OneSource({});
  retention::ServiceDeps d;
  d.sourceRepo = sources;
  retention::RetentionService svc(bg, d);

  // The plain work: load 100 files and rename them, in a copy of the source.
  const std::string scratch = (dir.path() / "scratch").string();
  std::filesystem::create_directories(scratch);
  for (int i = 0; i < 100; ++i) {
    const std::string name = std::to_string(kBase + 5000 + i) + "_d1.json.zst";
    std::filesystem::copy_file(folder + "/" + name, scratch + "/" + name);
  }
  auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i) {
    const std::string name = std::to_string(kBase + 5000 + i) + "_d1.json.zst";
    (void)ombrel::simple::LoadManifest(scratch + "/" + name);
    std::filesystem::rename(scratch + "/" + name, scratch + "/" + name + ".moved");
  }
  auto t1 = Clock::now();
  int failed = 0;
  for (int i = 0; i < 100; ++i) {
    failed += !svc.removeLocalManifest(bg, repo, 1, (kBase + i * 50) * 1'000'000).ok();
  }
  auto t2 = Clock::now();
  std::printf("local removal: %d failed\n", failed);
  Target("retention_local_removal_100_of_10k", Seconds(t1, t2) / Seconds(t0, t1), 3.0);
}

void CloudBatchBench() {
  services::testing::TestDB tdb;
  base::testing::TempDir data;
  auto backends = sqlite::NewCloudBackendRepo(tdb.db, [] { return base::SecretBytes(base::Bytes(32, 7)); });
  repository::CloudBackend b;
  b.Type = "s3";
  b.Name = "bench";
  b.Config.Type = "s3";
  (void)backends->Create(bg, &b);
  auto factory = std::make_shared<cloud::testing::FakeBackendFactory>();
  auto backend = factory->BackendFor("bench", "r");
  auto sources = OneSource({});
  retention::ServiceDeps d;
  d.sourceRepo = sources;
  d.cloudBackendRepo = backends;
  d.backendFactory = factory;
  d.dataDir = data.path().string();
  retention::RetentionService svc(bg, d);
  const std::string key = std::to_string(b.ID);

  std::vector<retention::gcDirectiveEntry> earlier;
  for (int i = 0; i < 1000; ++i) {
    earlier.push_back(
        {int64_t{i + 1}, "d1", {Hex64(static_cast<uint64_t>(i)), Hex64(static_cast<uint64_t>(i) + 7)}, {}});
  }
  svc.appendGCDirectives(key, earlier);
  std::vector<retention::cloudRemovalTarget> targets;
  constexpr int64_t kBase = 1'700'000'000;
  for (int i = 0; i < 100; ++i) {
    auto m = ManifestAt("d1/1", kBase + i, 10'000, 1'000'000 + static_cast<uint64_t>(i));
    backend->SetObject(ombrel::simple::ManifestDirKey("d1/1") + std::to_string(kBase + i) + "_d1.json.zst",
                       ombrel::simple::MarshalManifest(*m));
    targets.push_back({1, (kBase + i) * 1'000'000});
  }
  const int64_t before = WrittenBytes();
  auto results = svc.removeCloudManifests(bg, repository::FormatCloudPath(b.ID, "r"), targets);
  const int64_t written = WrittenBytes() - before;
  int failed = 0;
  for (const auto& r : results) failed += !r.ok();
  const auto finalSize = static_cast<double>(std::filesystem::file_size(svc.gcDirectivesPath(key)));
  std::printf("cloud batch: %d failed, %lld bytes written, directive %.0f bytes\n", failed,
              static_cast<long long>(written), finalSize);
  Target("retention_cloud_batch_directive_bytes", static_cast<double>(written) / finalSize, 3.0);
}

}  // namespace

int main() {
  KeepSetBench();
  LocalRemovalBench();
  CloudBatchBench();
  return misses == 0 ? 0 : 1;
}
