// The upload of a backup's blobs to a repository on a peer: 256 MiB of
// incompressible 4 MiB records sent through the peer storage backend to a
// second real server on loopback (4 workers, as the upload pass runs for a
// peer), against writing the same records into a local repository's blob
// store in the same run. Prints
//   target peer_upload_vs_local <ratio> 0.35 met|missed
// where the ratio is the peer's MB/s over the local store's.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_targets.h"
#include "bench/bench_tasks.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/peer/testing/peer_server.h"

namespace {

using namespace tarnel;

constexpr int kRecords = 64;
constexpr size_t kRecordSize = 4u << 20;
constexpr int kWorkers = 4;
constexpr double kTarget = 0.35;

int run() {
  base::testing::TempDir dir{"peer-bench"};
  auto peer = peerinfra::testing::StartPeerServer(TARNEL_SERVER_PATH, (dir.path() / "peer").string(), "bench-token");
  if (!peer.ok()) {
    std::fprintf(stderr, "peer server: %s\n", peer.error().message().c_str());
    return 1;
  }
  auto backend = peer->Offer("bench");
  if (!backend.ok()) {
    std::fprintf(stderr, "receive repo: %s\n", backend.error().message().c_str());
    return 1;
  }
  std::vector<std::pair<std::string, base::Bytes>> records;
  for (int i = 0; i < kRecords; ++i) {
    auto b = base::RandomBytes(kRecordSize);
    records.emplace_back(base::Sha256Hex(*b), std::move(*b));
  }
  const double mib = static_cast<double>(kRecords) * kRecordSize / (1 << 20);
  const auto ctx = base::Context::Background();

  auto local = ombrel::simple::NewLocalBlobStore((dir.path() / "local-repo").string());
  const auto l0 = std::chrono::steady_clock::now();
  const bool localOK = bench::RunParallel(kRecords, kWorkers, [&](int i) {
    return local->Put(ctx, records[static_cast<size_t>(i)].first, records[static_cast<size_t>(i)].second).ok();
  });
  const double localSec = bench::Seconds(l0, std::chrono::steady_clock::now());

  const auto p0 = std::chrono::steady_clock::now();
  const bool peerOK = bench::RunParallel(kRecords, kWorkers, [&](int i) {
    const auto& [hash, data] = records[static_cast<size_t>(i)];
    auto st = (*backend)->Put(ctx, ombrel::simple::BlobKey(hash), data);
    if (!st.ok()) std::fprintf(stderr, "peer put: %s\n", st.message().c_str());
    return st.ok();
  });
  const bool closed = (*backend)->Close().ok();
  const double peerSec = bench::Seconds(p0, std::chrono::steady_clock::now());
  if (!localOK || !peerOK || !closed) {
    std::fprintf(stderr, "upload failed (local %d, peer %d, commit %d)\n", localOK, peerOK, closed);
    return 1;
  }
  const double localRate = mib / localSec, peerRate = mib / peerSec;
  std::printf("local blob store: %.1f MiB/s, peer upload: %.1f MiB/s (%.0f MiB, %d workers)\n", localRate, peerRate,
              mib, kWorkers);
  bench::Target("peer_upload_vs_local", peerRate / localRate, kTarget, false);
  return bench::misses == 0 ? 0 : 1;
}

}  // namespace

int main() { return run(); }
