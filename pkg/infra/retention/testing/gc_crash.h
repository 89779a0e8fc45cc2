// The crash scenario of local garbage collection, run by the crash test on
// a small repository and by its benchmark on a large one: a repository of
// blobs, half referenced by four manifests over two sources (one of them
// trashed), half old orphans; one collection in a child process is timed,
// then collections are killed with SIGKILL at seeded random moments of
// that time and paused and killed at each phase boundary. After every kill
// every referenced blob must exist and decode to its hash, and the
// pending-GC markers must still be there; a last run must take every
// orphan and only them.
//
// Header-only and free of the test framework: a fault is a text in the
// outcome, which the test asserts empty and the benchmark prints.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/infra/retention/testing/child.h"
#include "pkg/infra/retention/testing/gc_referenced.h"
#include "pkg/platform/process.h"

namespace tarnel::retention::testing {

// The phase boundaries of a local collection, in order.
inline const std::vector<std::string> kGCPhases = {"leased",   "computing_alive", "listing_blobs", "verifying",
                                                   "deleting", "post_verify",     "finishing"};

// The lines of the collector child that end a run or pause it.
inline const std::vector<std::string> kGCChildOutcomes = {"gc-child: done", "gc-child: failed", "gc-child: paused"};

// Sets a file's modification time (whole seconds); false when it failed.
inline bool SetFileMTime(const std::string& path, base::Time at) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(at.Unix());
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  return ::utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

// A plain blob of `plain`, stored as the engine stores a plaintext that
// needs no frame, last written at `mtime`; answers its hash.
inline std::string WritePlainBlob(const ombrel::simple::LocalBlobStore& store, const std::string& plain,
                                  base::Time mtime) {
  const std::string hash = base::Sha256Hex(plain);
  const std::string path = store.BlobPath(hash);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << plain;
  (void)SetFileMTime(path, mtime);
  return hash;
}

// A manifest of `cloudID` at unix second `secs` whose files reference the
// hashes, one small file each; answers its path.
inline base::Result<std::string> SaveManifestOfHashes(const std::string& meta, const std::string& cloudID, int64_t secs,
                                                      const std::vector<std::string>& hashes) {
  base::FakeClock at(base::Time::FromUnix(secs, 0));
  const std::string device = cloudID.substr(0, cloudID.find('/'));
  auto m = ombrel::simple::NewManifest(1, cloudID, "docs", "/home/u/docs", device, at);
  for (size_t i = 0; i < hashes.size(); ++i) {
    ombrel::simple::FileEntry f;
    f.Name = "d" + std::to_string(i % 16) + "/f" + std::to_string(i);
    f.ContentHash = hashes[i];
    f.Size = 20;
    m->AddFile(f);
  }
  return ombrel::simple::SaveManifestWithKey(meta, *m, {}, at);
}

// What the crash scenario runs on.
struct GCCrashSetup {
  std::string childPath;  // the collector program (testing/gc_child.cpp)
  std::string dataDir, dbPath;
  std::string probeRepo;  // the timed run's repository, removed after it
  std::string repo;       // the repository of the kills
  std::string id1, id2;   // the cloud ids of the two sources on it
  // Writes the pending-GC markers of both sources; answers how many of the
  // two are there.
  std::function<void()> markPending;
  std::function<int()> pendingMarkers;
  base::Time now;  // the blobs are written three hours before
  int blobs = 1'000;
  int randomKills = 20;
  uint64_t seed = 0x5eedc0ffeeULL;
};

struct GCCrashOutcome {
  double measuredSeconds = 0;
  int kills = 0;
  int64_t referencedMissing = 0;  // over every check after a kill
  std::vector<std::string> faults;
};

// Runs the scenario; the outcome's faults say what did not hold.
inline GCCrashOutcome RunGCCrashScenario(const GCCrashSetup& s) {
  namespace fs = std::filesystem;
  GCCrashOutcome out;
  auto fault = [&](const std::string& where, const std::string& what) { out.faults.push_back(where + ": " + what); };
  std::string repo;
  std::vector<std::string> referenced, orphans;
  std::map<std::string, std::string> orphanText;
  const base::Time written = s.now.Add(-std::chrono::hours(3));
  auto build = [&] {
    ombrel::simple::LocalBlobStore store(repo);
    const std::string meta = ombrel::simple::MetaDir(repo);
    referenced.clear();
    orphans.clear();
    for (int i = 0; i < s.blobs; ++i) {
      const std::string text = "crash-blob-" + std::to_string(i);
      const std::string h = WritePlainBlob(store, text, written);
      if (i < s.blobs / 2) {
        referenced.push_back(h);
      } else {
        orphans.push_back(h);
        orphanText[h] = text;
      }
    }
    const size_t quarter = referenced.size() / 4;
    auto part = [&](size_t k) {
      return std::vector<std::string>(referenced.begin() + static_cast<long>(k * quarter),
                                      referenced.begin() + static_cast<long>((k + 1) * quarter));
    };
    const std::pair<const std::string*, int64_t> manifests[] = {{&s.id1, 1000}, {&s.id1, 2000}, {&s.id2, 3000}};
    for (size_t k = 0; k < 3; ++k) {
      auto saved = SaveManifestOfHashes(meta, *manifests[k].first, manifests[k].second, part(k));
      if (!saved.ok()) fault("build", saved.error().message());
    }
    auto last = SaveManifestOfHashes(meta, s.id2, 4000, part(3));
    if (!last.ok()) return fault("build", last.error().message());
    auto trashed = ombrel::simple::TrashManifestFile(meta, s.id2, fs::path(*last).filename().string());
    if (!trashed.ok()) fault("build", trashed.error().message());
  };
  auto blobsOnDisk = [&] {
    ombrel::simple::LocalBlobStore store(repo);
    auto listed = store.List(base::Context::Background(), "");
    if (!listed.ok()) fault("list", listed.error().message());
    return listed.ok() ? std::set<std::string>(listed->begin(), listed->end()) : std::set<std::string>{};
  };
  auto collector = [&](const std::string& pauseAt = "") {
    auto c = std::make_unique<Child>(
        s.childPath, std::vector<std::string>{"retention_gc_child", "collect", s.dataDir, s.dbPath, repo},
        platform::WithEnv(platform::Environment(), {"GC_PAUSE_AT=" + pauseAt}));
    if (!c->ok()) fault("start collector", c->error());
    return c;
  };
  auto checkInvariant = [&](const std::string& where) {
    auto r = CheckReferenced(repo);
    if (!r.unreadable.empty()) fault(where, "unreadable manifest " + r.unreadable.front());
    if (!r.missing.empty()) {
      fault(where, std::to_string(r.missing.size()) + " referenced blob(s) missing, first " + r.missing.front());
    }
    if (!r.undecodable.empty()) fault(where, "undecodable blob " + r.undecodable.front());
    out.referencedMissing += static_cast<int64_t>(r.missing.size() + r.undecodable.size());
  };
  auto afterKill = [&](const std::string& where) {
    checkInvariant(where);
    if (s.pendingMarkers() != 2) fault(where, "a killed run left the pending-GC markers");
  };

  // The run to measure, on a repository built the same way.
  repo = s.probeRepo;
  build();
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto c = collector();
    if (!c->ok()) return out;
    if (!c->WaitForLine(kGCChildOutcomes) || c->line().rfind("gc-child: done", 0) != 0 || !c->Wait().Success()) {
      fault("measured run", c->output());
      return out;
    }
  }
  const auto measured = std::chrono::steady_clock::now() - t0;
  out.measuredSeconds = std::chrono::duration<double>(measured).count();
  if (blobsOnDisk().size() != referenced.size()) fault("measured run", "did not collect every orphan");
  fs::remove_all(repo);

  repo = s.repo;
  build();
  s.markPending();
  auto restoreOrphans = [&] {
    ombrel::simple::LocalBlobStore store(repo);
    for (const auto& h : orphans) {
      if (!fs::exists(store.BlobPath(h))) WritePlainBlob(store, orphanText[h], written);
    }
  };
  // Seeded random moments over the measured run; the orphans a killed run
  // deleted are put back, so that every run has the whole work to do.
  std::mt19937_64 rng(s.seed);
  std::uniform_int_distribution<int64_t> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(measured).count());
  int randomKills = 0;
  for (int attempts = 0; randomKills < s.randomKills && attempts < 3 * s.randomKills; ++attempts) {
    auto c = collector();
    if (!c->ok()) return out;
    // The kill moment itself is what is under test, not a wait for a state.
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    c->Kill();
    const auto st = c->Wait();
    c->Drain();
    const std::string where = "random kill " + std::to_string(randomKills + 1);
    // Past its last phase boundary the run may have cleared the markers
    // before the kill came.
    const bool pastEnd = c->output().find("gc-child: phase finishing") != std::string::npos;
    if (st.signaled) {
      ++randomKills;
      if (pastEnd) {
        checkInvariant(where);
      } else {
        afterKill(where);
      }
    } else {
      // Finished before the moment came: a complete run.
      if (!st.Success()) fault("unkilled run", c->output());
      checkInvariant("unkilled run");
    }
    s.markPending();
    restoreOrphans();
  }
  if (randomKills < s.randomKills) fault("random kills", "the runs outlasted their measured time too rarely");
  out.kills = randomKills;
  // At each phase boundary.
  for (const auto& phase : kGCPhases) {
    auto c = collector(phase);
    if (!c->ok()) return out;
    if (!c->WaitForLine(kGCChildOutcomes) || c->line() != "gc-child: paused " + phase) {
      fault("pause at " + phase, c->output());
      continue;
    }
    c->Kill();
    if (!c->Wait().signaled) fault("kill at " + phase, "the child was not killed");
    ++out.kills;
    afterKill("killed at " + phase);
  }
  // The orphans the last kills left are there for the last run to take.
  restoreOrphans();
  {
    auto c = collector();
    if (!c->ok()) return out;
    if (!c->WaitForLine(kGCChildOutcomes) || c->line().rfind("gc-child: done", 0) != 0 || !c->Wait().Success()) {
      fault("last run", c->output());
    }
  }
  if (s.pendingMarkers() != 0) fault("last run", "the finished run left the pending-GC markers");
  if (blobsOnDisk() != std::set<std::string>(referenced.begin(), referenced.end())) {
    fault("last run", "not every orphan and only they went");
  }
  checkInvariant("last run");
  return out;
}

}  // namespace tarnel::retention::testing
